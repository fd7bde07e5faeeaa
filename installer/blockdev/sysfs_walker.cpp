/*
 * Finds the whole disks under a block device by walking sysfs depth first from its device number
 * down the "slaves" directories. A device whose slaves directory is missing or empty is a leaf,
 * and its device link is resolved to the disk it belongs to. One Walk per call holds the sysfs
 * root and collects those disk names, each added once. walker_leaf_devices adapts
 * sysfs_leaf_devices to the function-pointer form of SysfsWalker, receiving the context as an
 * untyped pointer.
 */
#include "installer/blockdev/sysfs_walker.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>

#include "base/unique_fd.h"
#include "installer/blockdev/lsblk_json.h"
#include "installer/model/validators.h"

namespace zox {
namespace {

// The start is depth 0, and a call at depth 16 fails, so depths 0 to 15 are walked.
constexpr unsigned kMaxDepth = 16;
// Limit for a slave's "dev" file, which holds its device number.
constexpr size_t kDevFileLimit = 64;

struct DirClose {
  void operator()(DIR* dir) const noexcept { closedir(dir); }
};
using UniqueDir = std::unique_ptr<DIR, DirClose>;

// readlink does not terminate the text. A result that fills the whole buffer may have been cut
// short, so it is refused.
Result<std::string> read_link(const std::string& path) {
  std::array<char, 4096> buffer{};
  ssize_t size = readlink(path.c_str(), buffer.data(), buffer.size());
  if (size < 0) return fail(error_from_errno(errno));
  if (static_cast<size_t>(size) == buffer.size()) return fail(Error::NameTooLong);
  return std::string(buffer.data(), static_cast<size_t>(size));
}

// The whole file, refused past `limit` bytes.
Result<std::string> read_small_file(const std::string& path, size_t limit) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(error_from_errno(errno));
  // One byte past the limit tells a file of exactly `limit` bytes from a longer one. With a limit
  // of 64, a 64-byte file gives used = 64 and passes; a 65-byte file gives 65 and fails.
  std::string content(limit + 1, '\0');
  size_t used = 0;
  while (used < content.size()) {
    ssize_t got = read(fd.get(), content.data() + used, content.size() - used);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(error_from_errno(errno));
    }
    if (got == 0) break;
    used += static_cast<size_t>(got);
  }
  if (used > limit) return fail(Error::StreamTooLong);
  content.resize(used);
  return content;
}

class Walk {
 public:
  explicit Walk(const SysfsContext& context) : root_(context.root) {}

  Result<void> slaves(std::string_view maj_min, unsigned depth);
  std::vector<std::string> take() { return std::move(leaves_); }

 private:
  std::string device_dir(std::string_view maj_min) const { return root_ + "/dev/block/" + std::string(maj_min); }
  Result<void> add_leaf(std::string_view maj_min);
  Result<std::string> disk_of(std::string_view maj_min) const;

  std::string root_;
  std::vector<std::string> leaves_;
};

Result<void> Walk::slaves(std::string_view maj_min, unsigned depth) {
  if (depth >= kMaxDepth) return fail(Error::SysfsAncestryTooDeep);
  // The number becomes part of a path; only digits and one colon may.
  if (!is_maj_min(maj_min)) return fail(Error::InvalidSysfsAncestry);
  // Opened before the device number has been checked against anything but its form; the number was
  // validated just above.
  UniqueDir dir(opendir((device_dir(maj_min) + "/slaves").c_str()));
  if (!dir) {
    // No slaves directory means the device stacks on nothing.
    if (errno == ENOENT || errno == ENOTDIR) return add_leaf(maj_min);
    return fail(error_from_errno(errno));
  }
  bool any = false;
  // readdir returns null both at the end and on error, and only errno tells them apart. errno is
  // cleared again after each recursion, which may leave it set.
  errno = 0;
  while (const dirent* entry = readdir(dir.get())) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    any = true;
    // The slave is named only by its directory entry, so its number is read from
    // class/block/<name>/dev. The trimmed text is then checked by the recursive call before it
    // becomes part of a path.
    std::string dev = TRY(read_small_file(root_ + "/class/block/" + std::string(name) + "/dev", kDevFileLimit));
    TRY(slaves(trim_whitespace(dev), depth + 1));
    errno = 0;
  }
  if (errno != 0) return fail(error_from_errno(errno));
  // An empty slaves directory counts as no slaves.
  if (!any) return add_leaf(maj_min);
  return {};
}

// The disk a device without slaves belongs to, from where its device link
// points: the component after "block" (itself for a whole disk, loop or
// mapping; its disk for a partition). A device whose parent has a class of
// its own (NVMe namespaces below their controller) has no "block" component:
// then a partition's disk is its parent directory and anything else is
// itself.
Result<std::string> Walk::disk_of(std::string_view maj_min) const {
  std::string link = TRY(read_link(device_dir(maj_min)));
  std::vector<std::string_view> parts = split_text(link, '/');
  // For a link such as "../../devices/pci0000:00/.../block/sda/sda1", the component after "block"
  // gives "sda".
  auto block = std::find(parts.begin(), parts.end(), "block");
  if (block != parts.end()) {
    if (block + 1 == parts.end() || (block + 1)->empty()) return fail(Error::InvalidSysfsAncestry);
    return std::string(*(block + 1));
  }
  while (!parts.empty() && parts.back().empty()) parts.pop_back();
  if (parts.empty() || !is_valid_path_component(parts.back())) return fail(Error::InvalidSysfsAncestry);
  // Without a "partition" file the device is its own disk. With one, the parent directory is the
  // disk: ".../nvme0/nvme0n1/nvme0n1p2" gives "nvme0n1".
  if (access((device_dir(maj_min) + "/partition").c_str(), F_OK) != 0) {
    if (errno != ENOENT) return fail(error_from_errno(errno));
    return std::string(parts.back());
  }
  if (parts.size() < 2 || !is_valid_path_component(parts[parts.size() - 2]))
    return fail(Error::InvalidSysfsAncestry);
  return std::string(parts[parts.size() - 2]);
}

Result<void> Walk::add_leaf(std::string_view maj_min) {
  std::string disk = TRY(disk_of(maj_min));
  // A linear check keeps the first-reach order. A mapping over sda1 and sda2 yields "sda" once.
  if (!contains_string(leaves_, disk)) leaves_.push_back(std::move(disk));
  return {};
}

Result<std::vector<std::string>> walker_leaf_devices(const void* context, std::string_view maj_min) {
  return sysfs_leaf_devices(*static_cast<const SysfsContext*>(context), maj_min);
}

}  // namespace

Result<std::vector<std::string>> sysfs_leaf_devices(const SysfsContext& context, std::string_view maj_min) {
  Walk walk(context);
  TRY(walk.slaves(maj_min, 0));
  return walk.take();
}

// Only the address of `context` is stored, not a copy.
SysfsWalker make_sysfs_walker(const SysfsContext& context) noexcept { return {&context, walker_leaf_devices}; }

SysfsWalker system_sysfs_walker() noexcept {
  // Built once on first use, with the default root "/sys", and lives until the program exits.
  static const SysfsContext system_sysfs;
  return make_sysfs_walker(system_sysfs);
}

}  // namespace zox
