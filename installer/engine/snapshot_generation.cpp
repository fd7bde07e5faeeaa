/*
 * Builds a frozen copy of an inventory snapshot whose disk and target lists, and every text they
 * refer to, live in memory the copy owns. copy_of sums the text sizes, allocates one block of
 * exactly that size and reserves both vectors, all inside one try. TextBlock then hands out
 * consecutive slices of that block. view_ starts as the source and has its two lists pointed at
 * the owned vectors, while its other lists stay the source's.
 */
#include "installer/engine/snapshot_generation.h"

#include <cstring>
#include <new>

namespace zox {
namespace {

size_t optional_size(const std::optional<std::string_view>& text) { return text ? text->size() : 0; }

size_t text_bytes_of(const InventorySnapshot& source) {
  size_t total = 0;
  // Must count exactly the texts that the loops in copy_of pass to put. The block is sized by this
  // sum, so a field that is copied but not counted would write past the block's end.
  for (const ChoiceEntry& disk : source.disks) total += disk.id.size() + disk.label.size() + optional_size(disk.detail);
  for (const InstallTarget& target : source.targets)
    total += target.disk_id.size() + target.title.size() + target.detail.size() + optional_size(target.reason);
  return total;
}

// Appends texts to one preallocated block and answers views of the copies.
class TextBlock {
 public:
  explicit TextBlock(char* next) : next_(next) {}
  std::string_view put(std::string_view text) {
    // An empty text writes nothing and gets a default view, which also covers a block of zero
    // bytes.
    if (text.empty()) return {};
    std::memcpy(next_, text.data(), text.size());
    std::string_view copy(next_, text.size());
    next_ += text.size();
    return copy;
  }
  std::optional<std::string_view> put(const std::optional<std::string_view>& text) {
    // An absent text stays absent instead of becoming an empty view, so the copy keeps that
    // difference.
    if (!text) return std::nullopt;
    return put(*text);
  }

 private:
  char* next_;
};

}  // namespace

Result<std::unique_ptr<const SnapshotGeneration>> SnapshotGeneration::copy_of(const InventorySnapshot& source) {
  std::unique_ptr<SnapshotGeneration> generation;
  try {
    generation.reset(new SnapshotGeneration());
    generation->text_bytes_ = text_bytes_of(source);
    generation->texts_ = std::make_unique_for_overwrite<char[]>(generation->text_bytes_);
    generation->disks_.reserve(source.disks.size());
    generation->targets_.reserve(source.targets.size());
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
  TextBlock block(generation->texts_.get());
  for (const ChoiceEntry& disk : source.disks) {
    generation->disks_.push_back(ChoiceEntry{.id = block.put(disk.id),
                                             .label = block.put(disk.label),
                                             .detail = block.put(disk.detail),
                                             .needs_passphrase = disk.needs_passphrase});
  }
  for (const InstallTarget& target : source.targets) {
    generation->targets_.push_back(InstallTarget{.disk_id = block.put(target.disk_id),
                                                 .title = block.put(target.title),
                                                 .detail = block.put(target.detail),
                                                 .region = target.region,
                                                 .reason = block.put(target.reason)});
  }
  // The owned vectors are never grown after this point, so the views set here keep pointing at
  // their elements.
  generation->view_ = source;
  generation->view_.disks = generation->disks_;
  generation->view_.targets = generation->targets_;
  return std::unique_ptr<const SnapshotGeneration>(std::move(generation));
}

size_t SnapshotGeneration::owned_bytes() const noexcept {
  return text_bytes_ + disks_.capacity() * sizeof(ChoiceEntry) + targets_.capacity() * sizeof(InstallTarget);
}

}  // namespace zox
