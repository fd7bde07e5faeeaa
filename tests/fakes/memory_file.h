#pragma once
// A memory file that a renderer writes its frames into with write(), as it
// would write them to a terminal, read back piece by piece.

#include <sys/types.h>

#include <string>

#include "base/result.h"
#include "base/unique_fd.h"

namespace zox::testing {

class MemoryFile {
 public:
  // Unexpected when no memory file can be made.
  static Result<MemoryFile> create(const char* name);

  int fd() const { return fd_.get(); }

  // What was written since the last take (empty when it cannot be read).
  std::string take();

  // Forgets everything written so far, so that long timing runs do not grow
  // the file without bound; the next write lands at its start.
  void discard();

  // Bytes written and not yet taken or discarded.
  off_t pending() const;

 private:
  explicit MemoryFile(UniqueFd fd) : fd_(std::move(fd)) {}

  UniqueFd fd_;
  off_t read_at_ = 0;
};

}  // namespace zox::testing
