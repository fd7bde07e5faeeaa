/*
 * Removes a named entry below a parent handle, depth first, without leaving the parent's mount.
 * delete_tree checks that the name is a single component and takes the parent's mount as the
 * reference. remove_below unlinks anything that is not a directory. For a directory it checks the
 * mount through the opened handle, lists the entries, recurses into each and then removes the
 * directory.
 */
#include "installer/model/delete_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/unique_fd.h"

namespace zox {
namespace {

struct MountPlace {
  uint64_t mount_id;
  dev_t device;
};

// Links are never followed, so a symbolic link reports itself and is later unlinked rather than
// entered.
Result<struct statx> stat_entry(int dir_fd, const char* name, int flags) {
  struct statx st {};
  if (statx(dir_fd, name, flags | AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_MNT_ID, &st) != 0)
    return fail(error_from_errno(errno));
  return st;
}

// The mount id is 0 when the kernel leaves STATX_MNT_ID out of the mask.
MountPlace place_of(const struct statx& st) {
  return {(st.stx_mask & STATX_MNT_ID) ? st.stx_mnt_id : 0,
          makedev(st.stx_dev_major, st.stx_dev_minor)};
}

bool same_mount(const MountPlace& a, const MountPlace& b) {
  return a.mount_id == b.mount_id && a.device == b.device;
}

// Names are collected before anything is removed so that unlinking never
// races the directory stream's position.
Result<std::vector<std::string>> list_entries(int dir_fd) {
  int listing_fd = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing_fd < 0) return fail(error_from_errno(errno));
  DIR* dir = fdopendir(listing_fd);
  // fdopendir did not take the descriptor on failure, so it is closed here.
  if (dir == nullptr) {
    int saved = errno;
    close(listing_fd);
    return fail(error_from_errno(saved));
  }
  std::vector<std::string> names;
  // readdir answers null both at the end and on error; only a nonzero errno afterwards marks the
  // error.
  errno = 0;
  while (struct dirent* entry = readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  int saved = errno;
  closedir(dir);
  if (saved != 0) return fail(error_from_errno(saved));
  return names;
}

Result<void> remove_below(int parent_fd, const MountPlace& parent_place, const std::string& name) {
  auto st = TRY(stat_entry(parent_fd, name.c_str(), 0));
  if (!S_ISDIR(st.stx_mode)) {
    if (unlinkat(parent_fd, name.c_str(), 0) != 0) return fail(error_from_errno(errno));
    return {};
  }
  // O_NOFOLLOW makes the open fail if the name was swapped for a link after the stat.
  UniqueFd dir(openat(parent_fd, name.c_str(),
                      O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return fail(error_from_errno(errno));
  // Checked through the opened handle, so a mount placed between the stat
  // and the open is still seen.
  auto opened = TRY(stat_entry(dir.get(), "", AT_EMPTY_PATH));
  MountPlace place = place_of(opened);
  if (!S_ISDIR(opened.stx_mode) || !same_mount(place, parent_place)) return fail(Error::UnsafePath);
  // Each recursion level keeps its directory open, so open descriptors grow with the tree's depth;
  // the first failing child stops the whole removal.
  for (const auto& child : TRY(list_entries(dir.get()))) TRY(remove_below(dir.get(), place, child));
  dir.reset();
  if (unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) != 0) return fail(error_from_errno(errno));
  return {};
}

}  // namespace

Result<void> delete_tree(int parent_fd, std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos)
    return fail(Error::InvalidArgument);
  auto parent = TRY(stat_entry(parent_fd, "", AT_EMPTY_PATH));
  return remove_below(parent_fd, place_of(parent), std::string(name));
}

}  // namespace zox
