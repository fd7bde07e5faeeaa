#pragma once
// A CommandRunner that runs nothing: it answers each command from a table
// keyed by argv and records every CommandSpec it was given, so unit tests can
// script what external programs print and check exactly what was asked of
// them (program, arguments, purpose, deadline, output caps, flags and how
// much standard input was fed).
//
// It applies the real runner's request checks and output caps, so a caller
// that would be refused or cut off by the real runner is here too. A command
// may be scripted to run until another thread cancels it.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "installer/process/command_runner.h"

namespace zox::fakes {

struct ScriptedReply {
  std::string stdout_text;
  std::string stderr_text;
  SubprocessStatus status = SubprocessStatus::exited;
  uint32_t code = 0;
  // When set, the runner itself fails with this error (Timeout, Canceled,
  // a spawn failure...) instead of returning a result.
  Error error = Error::None;
  // Delivered in order to the command's progress callback when it asks for
  // notify progress.
  std::vector<NotifyProgress> progress;
  // The command keeps running until its cancel flag is set (it then fails
  // with Canceled, as the real runner does) or the test calls release()
  // (it then answers as scripted). A command that nothing ends gives up
  // after two minutes with Timeout, so a broken test fails instead of
  // hanging.
  bool runs_until_canceled = false;
  // A cancel request that arrives while the command runs: the runner sets
  // this flag and, when it is the command's own, ends it with Canceled as
  // the real runner kills it; a command carrying another flag (or none)
  // answers as scripted.
  std::atomic<uint8_t>* raises_cancel = nullptr;
};

// Everything about one command except the bytes of its standard input.
struct RecordedCommand {
  std::vector<std::string> argv;
  OperationId operation = OperationId::test_fixture;
  int64_t timeout_ns = 0;
  uint64_t stdin_max = 0;
  uint64_t stdout_max = 0;
  uint64_t stderr_max = 0;
  // Absent when the command had no standard input at all.
  std::optional<size_t> stdin_length;
  std::string notify_path;
  bool notify = false;
  bool private_run = false;
  bool stop_at_stdout_max = false;
  bool minimal_environment = false;
  bool reap_group = false;
  bool has_cancel = false;
};

class ScriptedRunner {
 public:
  // Answers this exact argv. Several replies for one argv are given in turn;
  // the last one keeps answering.
  void on(std::vector<std::string> argv, ScriptedReply reply);
  // Answers any argv that starts with `prefix`; exact entries win, then the
  // longest prefix.
  void on_prefix(std::vector<std::string> prefix, ScriptedReply reply);
  // The answer for a command nothing else matches. Without it such a command
  // exits 127 with "unscripted command" on standard error, and is listed by
  // unscripted().
  void otherwise(ScriptedReply reply);

  CommandRunner runner() noexcept { return {this, &ScriptedRunner::run_entry}; }

  std::vector<RecordedCommand> calls() const;
  // The argv of every call, in order.
  std::vector<std::vector<std::string>> argvs() const;
  // The calls that matched no entry and had no default answer.
  std::vector<std::vector<std::string>> unscripted() const;
  size_t count(const std::vector<std::string>& argv) const;
  // Waits up to `timeout_ms` until a call with this argv has started;
  // false when none did.
  bool wait_for_call(const std::vector<std::string>& argv, uint64_t timeout_ms = 120'000) const;
  // Lets every command that runs until canceled, now or later, end as
  // scripted.
  void release();

 private:
  struct Entry {
    std::vector<std::string> argv;
    bool prefix = false;
    std::vector<ScriptedReply> replies;
    size_t used = 0;
  };

  static Result<CommandResult> run_entry(void* context, const CommandSpec& spec);
  Result<CommandResult> run(const CommandSpec& spec);
  Entry* find(const std::vector<std::string>& argv);

  Result<void> run_until_canceled(const CommandSpec& spec);

  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  bool released_ = false;
  std::vector<Entry> entries_;
  std::optional<ScriptedReply> otherwise_;
  std::vector<RecordedCommand> calls_;
  std::vector<std::vector<std::string>> unscripted_;
};

}  // namespace zox::fakes
