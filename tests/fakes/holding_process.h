#pragma once
// A process that holds files open and waits until it is killed: what a
// command's child left running looks like to a start that scans for it.
// Optionally the leader of a process group of its own, with a forked child
// in that group that holds the same files, as a program that forks leaves.

#include <sys/types.h>

#include <string>
#include <vector>

namespace zox {

struct HoldOptions {
  bool own_group = true;
  bool forked_child = false;
};

class HoldingProcess {
 public:
  // Returns once every file is open (in the forked child too). A path that
  // cannot be opened ends the process at once; pid() is then -1.
  HoldingProcess(const std::vector<std::string>& paths, HoldOptions options = {});
  ~HoldingProcess();
  HoldingProcess(const HoldingProcess&) = delete;
  HoldingProcess& operator=(const HoldingProcess&) = delete;

  pid_t pid() const { return pid_; }
  pid_t forked_child() const { return child_; }
  // Whether the process (or, for the forked child, that one) still runs:
  // neither gone nor only a zombie.
  static bool running(pid_t pid);

 private:
  pid_t pid_ = -1;
  pid_t child_ = -1;
  bool own_group_ = true;
};

}  // namespace zox
