#pragma once
// Recursive removal of a private directory (an attempt's staging directory,
// a diagnostics export) relative to an already verified parent handle.

#include <string_view>

#include "base/result.h"

namespace zox {

// Removes `name` below the directory `parent_fd` and everything beneath it,
// depth first. A symbolic link is removed as an entry, never followed. A
// directory that lies on another mount stops the removal with UnsafePath
// before anything inside it is touched: a file system mounted into the tree
// belongs to someone else. A `name` that is not a directory is unlinked.
[[nodiscard]] Result<void> delete_tree(int parent_fd, std::string_view name);

}  // namespace zox
