#pragma once
// Runs a function in a child process whose controlling terminal is a fresh
// pseudo-terminal, so code that opens "/dev/tty" meets a real terminal. The
// parent may type into the terminal (or hang it up) while the child runs and
// gets back everything the child wrote to it.

#include <functional>
#include <string>
#include <sys/ioctl.h>

namespace zox::fakes {

struct PtyRun {
  std::string output;
  int status = -1;  // as waitpid reports it
};

// `child` runs in a new session on the pty; its return value is its exit
// status. `driver` runs in the parent with the master side; it may close the
// master (setting it to -1) to hang the terminal up.
PtyRun run_on_pty(const std::function<int()>& child, winsize size = {24, 80, 0, 0},
                  const std::function<void(int& master)>& driver = {});

// Reads from the master until `text` has appeared or `timeout_ms` passed,
// appending what it read to `seen`. True when the text appeared.
bool wait_for_output(int master, std::string& seen, const std::string& text, int timeout_ms = 5000);

}  // namespace zox::fakes
