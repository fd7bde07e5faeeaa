#pragma once
// A program under test, started as a child with its standard output and
// error kept in files that the test reads; killed and reaped when the
// TestProcess goes away.

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/result.h"

namespace zox {

class TestProcess {
 public:
  static Result<TestProcess> start(const std::vector<std::string>& argv);
  TestProcess(TestProcess&& other) noexcept;
  TestProcess& operator=(TestProcess&&) = delete;
  ~TestProcess();

  pid_t pid() const { return pid_; }
  std::string stdout_text() const;
  std::string stderr_text() const;
  // Waits until standard output holds at least `lines` lines.
  bool wait_for_stdout_lines(size_t lines, int timeout_ms) const;
  // Waits for the exit and returns the status (-1 for a signal or timeout).
  int wait_exit(int timeout_ms);
  void stop();

 private:
  TestProcess() = default;
  pid_t pid_ = -1;
  std::string dir_;
};

// Starts argv[0] (searched in PATH) with standard output and error sent to
// the two files and, when fd3 is not -1, that descriptor as descriptor 3. The
// child receives SIGTERM when the test process dies.
Result<pid_t> spawn_test_child(const char* const* argv, const char* stdout_path,
                               const char* stderr_path, int fd3);

// The path of a program built into <build>/bin (from ZOX_BUILD_DIR, else
// found above the running test binary), or empty when there is none.
std::string built_program(const char* name);

}  // namespace zox
