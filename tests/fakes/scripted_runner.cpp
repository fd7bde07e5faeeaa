#include "tests/fakes/scripted_runner.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/runtime.h"

namespace zox::fakes {
namespace {

// Copies every field of the spec except the stdin bytes; stdin_length stays empty when the spec
// has no stdin at all, and is 0 for an empty one.
RecordedCommand record(const CommandSpec& spec) {
  RecordedCommand call;
  call.argv = spec.argv;
  call.operation = spec.operation;
  call.timeout_ns = spec.timeout_ns;
  call.stdin_max = spec.stdin_max;
  call.stdout_max = spec.stdout_max;
  call.stderr_max = spec.stderr_max;
  if (spec.stdin) call.stdin_length = spec.stdin->size();
  call.notify_path = spec.notify_path;
  call.notify = spec.notify;
  call.private_run = spec.private_run;
  call.stop_at_stdout_max = spec.stop_at_stdout_max;
  call.minimal_environment = spec.minimal_environment;
  call.reap_group = spec.reap_group;
  // A flag nobody sets is as good as none.
  call.has_cancel = spec.cancel != nullptr && spec.cancel != &kNeverCanceled;
  return call;
}

// The same refusals the real runner makes before it starts anything.
Result<void> validate(const CommandSpec& spec) {
  // The checks run in this order and the first failure decides, so an empty argv reports EmptyArgv
  // even if the spec is also canceled.
  if (spec.argv.empty() || spec.argv.front().empty()) return fail(Error::EmptyArgv);
  // front().front() is reached only after the line above has proved argv and its first element
  // non-empty.
  if (spec.argv.front().front() != '/') return fail(Error::UnsafeCommand);
  for (const std::string& arg : spec.argv)
    if (arg.find('\0') != std::string::npos) return fail(Error::UnsafeCommand);
  // Input exactly stdin_max long passes; 65 bytes against a cap of 64 is refused.
  if (spec.stdin && spec.stdin->size() > spec.stdin_max) return fail(Error::InputTooLong);
  if (spec.timeout_ns < 1) return fail(Error::InvalidTimeout);
  // Cancel is checked last, so a bad argv or input is reported ahead of an earlier cancel.
  if (cancel_requested(spec.cancel)) return fail(Error::Canceled);
  return {};
}

// The size test comes first so std::equal never reads past the end of argv; an empty prefix
// matches every argv.
bool starts_with(const std::vector<std::string>& argv, const std::vector<std::string>& prefix) {
  return argv.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), argv.begin());
}

}  // namespace

// Only exact entries are merged here, so on({"a"}) and on_prefix({"a"}) stay two separate entries.
void ScriptedRunner::on(std::vector<std::string> argv, ScriptedReply reply) {
  std::lock_guard guard(lock_);
  for (Entry& entry : entries_) {
    if (!entry.prefix && entry.argv == argv) {
      entry.replies.push_back(std::move(reply));
      return;
    }
  }
  // A new entry always starts with one reply, which run() relies on when it indexes replies.size()
  // - 1.
  entries_.push_back({std::move(argv), false, {std::move(reply)}, 0});
}

void ScriptedRunner::on_prefix(std::vector<std::string> prefix, ScriptedReply reply) {
  std::lock_guard guard(lock_);
  for (Entry& entry : entries_) {
    if (entry.prefix && entry.argv == prefix) {
      entry.replies.push_back(std::move(reply));
      return;
    }
  }
  entries_.push_back({std::move(prefix), true, {std::move(reply)}, 0});
}

// A later call replaces the earlier default; the one default answers every unmatched command, as
// often as needed.
void ScriptedRunner::otherwise(ScriptedReply reply) {
  std::lock_guard guard(lock_);
  otherwise_ = std::move(reply);
}

// An exact entry returns at once, even after a prefix has matched. Otherwise the longest matching
// prefix wins, and the strict > gives ties to the entry added first. For example, {efibootmgr,
// --bootnum, 0002} matches prefixes of length 1 and 2, and the length-2 one is chosen.
ScriptedRunner::Entry* ScriptedRunner::find(const std::vector<std::string>& argv) {
  Entry* best = nullptr;
  for (Entry& entry : entries_) {
    if (!entry.prefix && entry.argv == argv) return &entry;
    if (entry.prefix && starts_with(argv, entry.argv) &&
        (!best || entry.argv.size() > best->argv.size()))
      best = &entry;
  }
  return best;
}

// Plain-function entry point for CommandRunner; context is the this pointer that runner() packs
// in.
Result<CommandResult> ScriptedRunner::run_entry(void* context, const CommandSpec& spec) {
  return static_cast<ScriptedRunner*>(context)->run(spec);
}

Result<CommandResult> ScriptedRunner::run(const CommandSpec& spec) {
  ScriptedReply reply;
  {
    std::lock_guard guard(lock_);
    // The call is recorded before validation, so refused specs still show up in calls(), count()
    // and wait_for_call().
    calls_.push_back(record(spec));
    changed_.notify_all();
    if (Entry* entry = find(spec.argv)) {
      // The index is clamped to the last reply. With two replies, calls 0, 1 and 2 get replies 0,
      // 1 and 1.
      size_t index = std::min(entry->used, entry->replies.size() - 1);
      ++entry->used;
      // The reply is copied so it can be used after the lock is dropped.
      reply = entry->replies[index];
    } else if (otherwise_) {
      reply = *otherwise_;
    } else {
      unscripted_.push_back(spec.argv);
      reply.code = 127;
      reply.stderr_text = "unscripted command: " + spec.argv.front() + "\n";
    }
  }

  // Validation happens after a reply was taken, so a refused call still advances its entry's turn.
  TRY(validate(spec));
  if (reply.runs_until_canceled) TRY(run_until_canceled(spec));
  // The flag named by the reply is set. The call ends with Canceled only if the spec's own flag
  // now reads as canceled; otherwise it goes on as scripted.
  if (reply.raises_cancel != nullptr) {
    reply.raises_cancel->fetch_or(kCancelBit, std::memory_order_acq_rel);
    if (cancel_requested(spec.cancel)) return fail(Error::Canceled);
  }
  // Progress arrives while the command runs, so before it ends in any way.
  if (spec.notify && spec.progress_callback.function) {
    for (const NotifyProgress& step : reply.progress)
      spec.progress_callback.function(spec.progress_callback.context, step);
  }
  if (reply.error != Error::None) return fail(reply.error);

  // Output counts as sensitive when the run is private or any stdin is present, even an empty one.
  Sensitivity sensitivity =
      spec.private_run || spec.stdin ? Sensitivity::sensitive : Sensitivity::plain;
  CommandResult result{CaptureBuffer(sensitivity), CaptureBuffer(sensitivity)};
  result.status = reply.status;
  result.code = reply.code;
  // Truncation happens only when stdout is over its cap and the spec asked to stop there. For
  // example, 40 bytes with a cap of 10 keep the first 10, with status unknown.
  if (reply.stdout_text.size() > spec.stdout_max && spec.stop_at_stdout_max) {
    // The real runner ends the command here; how it would have exited is
    // unknown.
    TRY(result.stdout.append(std::string_view(reply.stdout_text).substr(0, spec.stdout_max)));
    // In this branch stderr is cut to its cap rather than refused.
    TRY(result.stderr.append(std::string_view(reply.stderr_text).substr(0, spec.stderr_max)));
    result.status = SubprocessStatus::unknown;
    result.code = 0;
    result.stopped_at_stdout_max = true;
    return result;
  }
  // Output exactly at the cap is accepted; one byte over on either stream refuses the call.
  if (reply.stdout_text.size() > spec.stdout_max || reply.stderr_text.size() > spec.stderr_max)
    return fail(Error::StreamTooLong);
  TRY(result.stdout.append(reply.stdout_text));
  TRY(result.stderr.append(reply.stderr_text));
  return result;
}

// The lock is held while waiting, but wait_for() releases it during each 1 ms sleep, so other
// callers and release() can still get in.
Result<void> ScriptedRunner::run_until_canceled(const CommandSpec& spec) {
  std::unique_lock held(lock_);
  // The flag is set without a notify, as the screens' thread sets it for
  // the real runner, so it is looked at every millisecond.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  // released_ is never reset, so after release() every command that runs until canceled returns at
  // once.
  while (!released_) {
    if (cancel_requested(spec.cancel)) return fail(Error::Canceled);
    if (std::chrono::steady_clock::now() >= deadline) return fail(Error::Timeout);
    changed_.wait_for(held, std::chrono::milliseconds(1));
  }
  return {};
}

// The predicate also looks at calls recorded before the wait began, so a call that already
// happened returns true at once.
bool ScriptedRunner::wait_for_call(const std::vector<std::string>& argv, uint64_t timeout_ms) const {
  std::unique_lock held(lock_);
  return changed_.wait_for(held, std::chrono::milliseconds(timeout_ms), [&] {
    return std::any_of(calls_.begin(), calls_.end(), [&](const RecordedCommand& c) { return c.argv == argv; });
  });
}

// The notify comes after unlocking, so woken waiters do not block straight away on lock_.
void ScriptedRunner::release() {
  {
    std::lock_guard guard(lock_);
    released_ = true;
  }
  changed_.notify_all();
}

// Returns a copy, taken under the lock, that later calls do not change.
std::vector<RecordedCommand> ScriptedRunner::calls() const {
  std::lock_guard guard(lock_);
  return calls_;
}

std::vector<std::vector<std::string>> ScriptedRunner::argvs() const {
  std::lock_guard guard(lock_);
  std::vector<std::vector<std::string>> out;
  out.reserve(calls_.size());
  for (const RecordedCommand& call : calls_) out.push_back(call.argv);
  return out;
}

std::vector<std::vector<std::string>> ScriptedRunner::unscripted() const {
  std::lock_guard guard(lock_);
  return unscripted_;
}

// Counts calls whose whole argv is equal; it does not match by prefix.
size_t ScriptedRunner::count(const std::vector<std::string>& argv) const {
  std::lock_guard guard(lock_);
  return static_cast<size_t>(std::count_if(calls_.begin(), calls_.end(),
                                           [&](const RecordedCommand& c) { return c.argv == argv; }));
}

}  // namespace zox::fakes
