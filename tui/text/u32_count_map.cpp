/*
 * Implements the linear-probing count map. home picks a start slot, and probe walks forward to the
 * key or to the first empty slot; get_or_put, find and erase all build on probe. Growth doubles
 * the table and reinserts every used entry, while erase shifts later run members back so no
 * tombstones exist. Each method that probes checks size_ first, since an unallocated table has no
 * arrays to read.
 */
#include "tui/text/u32_count_map.h"

#include <algorithm>
#include <new>
#include <utility>

namespace zox {

// The source is left with capacity 0 and null arrays, which is a valid empty map.
U32CountMap::U32CountMap(U32CountMap&& other) noexcept
    : keys_(std::move(other.keys_)),
      counts_(std::move(other.counts_)),
      used_(std::move(other.used_)),
      capacity_(std::exchange(other.capacity_, 0)),
      size_(std::exchange(other.size_, 0)) {}

U32CountMap& U32CountMap::operator=(U32CountMap&& other) noexcept {
  if (this != &other) {
    keys_ = std::move(other.keys_);
    counts_ = std::move(other.counts_);
    used_ = std::move(other.used_);
    capacity_ = std::exchange(other.capacity_, 0);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

size_t U32CountMap::home(uint32_t key) const {
  // Fibonacci hashing spreads the packed id fields (slot, generation, class)
  // over the table; the mask keeps the high product bits' mix.
  const uint64_t h = static_cast<uint64_t>(key) * 0x9E3779B97F4A7C15ull;
  return static_cast<size_t>(h >> 32) & (capacity_ - 1);
}

size_t U32CountMap::probe(uint32_t key) const {
  size_t i = home(key);
  while (used_[i] && keys_[i] != key) i = (i + 1) & (capacity_ - 1);
  return i;
}

uint32_t* U32CountMap::find(uint32_t key) {
  if (size_ == 0) return nullptr;
  const size_t i = probe(key);
  return used_[i] ? &counts_[i] : nullptr;
}

const uint32_t* U32CountMap::find(uint32_t key) const {
  return const_cast<U32CountMap*>(this)->find(key);
}

Result<void> U32CountMap::grow() {
  const size_t new_capacity = capacity_ == 0 ? 16 : capacity_ * 2;
  // All three arrays are allocated before any member changes, so an OutOfMemory return leaves the
  // map as it was.
  std::unique_ptr<uint32_t[]> keys(new (std::nothrow) uint32_t[new_capacity]);
  std::unique_ptr<uint32_t[]> counts(new (std::nothrow) uint32_t[new_capacity]);
  std::unique_ptr<bool[]> used(new (std::nothrow) bool[new_capacity]());
  if (!keys || !counts || !used) return fail(Error::OutOfMemory);

  std::swap(keys_, keys);
  std::swap(counts_, counts);
  std::swap(used_, used);
  const size_t old_capacity = std::exchange(capacity_, new_capacity);
  // The old arrays, now swapped into the locals, are reinserted by probing the new table and freed
  // on return.
  for (size_t i = 0; i < old_capacity; ++i) {
    if (!used[i]) continue;
    const size_t j = probe(keys[i]);
    used_[j] = true;
    keys_[j] = keys[i];
    counts_[j] = counts[i];
  }
  return {};
}

Result<U32CountMap::Slot> U32CountMap::get_or_put(uint32_t key) {
  if (size_ != 0) {
    const size_t i = probe(key);
    if (used_[i]) return Slot{&counts_[i], false};
  }
  // Keep the table at most three quarters full so probe runs stay short.
  if ((size_ + 1) * 4 > capacity_ * 3) TRY(grow());
  // Probed again because growth moves entries. The first insert grows the table from 0 to 16. At
  // capacity 16 the 13th key triggers growth, since 13*4 = 52 exceeds 48.
  const size_t i = probe(key);
  used_[i] = true;
  keys_[i] = key;
  counts_[i] = 0;
  ++size_;
  return Slot{&counts_[i], true};
}

bool U32CountMap::erase(uint32_t key) {
  if (size_ == 0) return false;
  size_t hole = probe(key);
  if (!used_[hole]) return false;
  // Backward-shift deletion: pull later members of the run into the hole
  // when their home lies at or before it, so lookups never need tombstones.
  const size_t mask = capacity_ - 1;
  size_t next = (hole + 1) & mask;
  while (used_[next]) {
    const size_t want = home(keys_[next]);
    // Moves the entry when the hole lies cyclically between its home and its position. With hole
    // 5, next 7 and home 4, 3 >= 2, so it moves; with home 6, 1 < 2, so it stays.
    if (((next - want) & mask) >= ((next - hole) & mask)) {
      keys_[hole] = keys_[next];
      counts_[hole] = counts_[next];
      hole = next;
    }
    next = (next + 1) & mask;
  }
  used_[hole] = false;
  --size_;
  return true;
}

void U32CountMap::clear() {
  if (used_) std::fill(used_.get(), used_.get() + capacity_, false);
  size_ = 0;
}

}  // namespace zox
