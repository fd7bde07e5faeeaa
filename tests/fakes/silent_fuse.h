#pragma once
// A process that holds open a file on a FUSE file system whose server stops
// answering: what a file on a hung network or FUSE mount looks like to a
// scan of the system's open descriptors. Anything that asks the file system
// about the file (a stat that wants fresh attributes) waits until the server
// goes; asking the kernel's cached answer does not.
//
// The mount lives in a private mount namespace of the server's own, so the
// host's mount table never shows it. Needs root and /dev/fuse.

#include <sys/types.h>

#include <string>

namespace zox {

class SilentFuse {
 public:
  // Returns once the holder has the file open and the server has gone
  // silent; holder() is -1 when that could not be set up (see why()).
  SilentFuse();
  ~SilentFuse();
  SilentFuse(const SilentFuse&) = delete;
  SilentFuse& operator=(const SilentFuse&) = delete;

  pid_t holder() const { return holder_; }
  const std::string& why() const { return why_; }
  // Ends the server: every request still waiting on it fails at once.
  void stop_server();

 private:
  pid_t server_ = -1;
  pid_t holder_ = -1;
  std::string dir_;
  std::string why_;
};

}  // namespace zox
