/*
 * Keeps one record file per command's process group in the runtime directory, holding the leader's
 * start time and session. A later start uses these records to find and kill groups left behind.
 * g_runtime_dir, set once recording is enabled and read under g_lock, decides whether write
 * records anything. end_recorded_commands lists the records and the process table, then sorts each
 * group with living members through settle. It kills the group only if is_recorded_command
 * confirms it is still the recorded command, then removes or keeps each record according to the
 * group's fate.
 */
#include "installer/process/command_groups.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <mutex>
#include <optional>

#include "base/clock.h"
#include "base/fd_util.h"
#include "installer/log/diagnostic_log.h"

namespace zox {
namespace {

// Delay between polls while waiting for a killed group to empty.
constexpr uint64_t kPollMs = 10;

std::mutex g_lock;
std::string g_runtime_dir;  // empty: nothing is recorded

std::string record_name(pid_t pgid) { return std::string(kCommandGroupPrefix) + std::to_string(pgid); }

// 20 characters cover the longest uint64 in decimal. from_chars rejects overflow, and the end
// check rejects trailing characters.
std::optional<uint64_t> parse_decimal(std::string_view text) noexcept {
  if (text.empty() || text.size() > 20) return std::nullopt;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "command-1234" gives 1234. "command-0", "command-12x" and values above INT32_MAX give nothing,
// so such files are skipped.
std::optional<pid_t> pgid_of(std::string_view name) noexcept {
  if (!name.starts_with(kCommandGroupPrefix)) return std::nullopt;
  auto value = parse_decimal(name.substr(kCommandGroupPrefix.size()));
  if (!value || *value == 0 || *value > INT32_MAX) return std::nullopt;
  return static_cast<pid_t>(*value);
}

}  // namespace

void enable_command_group_records(std::string_view runtime_dir) {
  std::lock_guard guard(g_lock);
  g_runtime_dir = runtime_dir;
}

CommandGroupRecord CommandGroupRecord::write(pid_t leader) {
  CommandGroupRecord record;
  std::string runtime_dir;
  {
    std::lock_guard guard(g_lock);
    // The directory is copied under the lock so the file work below runs without holding it.
    runtime_dir = g_runtime_dir;
  }
  if (runtime_dir.empty()) return record;
  std::string name = record_name(leader);
  auto written = [&]() -> Result<void> {
    // The leader's start time and session are what later prove a group is still this command's, so
    // a leader that cannot be read gives no record.
    auto leader_stat = read_process_stat(leader);
    if (!leader_stat) return fail(Error::ProcessNotFound);
    UniqueFd dir = TRY(open_runtime_dir(runtime_dir));
    // O_NOFOLLOW refuses a symlink in place of the record, and O_TRUNC replaces a leftover record
    // of the same number.
    UniqueFd file(::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) return fail(error_from_errno(errno));
    auto done = write_all_fd(file.get(), std::to_string(leader_stat->start_time) + " " +
                                             std::to_string(leader_stat->session) + "\n");
    if (!done) {
      (void)::unlinkat(dir.get(), name.c_str(), 0);
      return done;
    }
    record.dir_ = std::move(dir);
    return {};
  }();
  if (!written) {
    // The command runs all the same; only a killed installer's next start
    // could not end what it leaves behind.
    diagnostic_log(DiagnosticLevel::warn, {"command_group_record=unavailable pgid=", LogNumber(int64_t{leader}),
                                           " cause=", log_error(written.error())});
    return record;
  }
  // The name is set only on success; otherwise the returned record has no directory, and written()
  // reports false.
  record.name_ = std::move(name);
  return record;
}

void CommandGroupRecord::remove() noexcept {
  // A record that was never written, or that keep() released, is left alone.
  if (!dir_) return;
  (void)::unlinkat(dir_.get(), name_.c_str(), 0);
  dir_.reset();
}

Result<std::vector<RecordedGroup>> list_command_groups(std::string_view runtime_dir) {
  std::vector<RecordedGroup> groups;
  for (const NumberFile& file : TRY(list_number_files(runtime_dir, kCommandGroupPrefix))) {
    auto pgid = pgid_of(file.name);
    // Files with a bad name or more than two numbers are skipped. One number is a record without a
    // session.
    if (!pgid || file.values.size() > 2) continue;
    RecordedGroup group{.pgid = *pgid, .start_time = file.values[0]};
    if (file.values.size() == 2) {
      if (file.values[1] > INT32_MAX) continue;
      group.session = static_cast<pid_t>(file.values[1]);
    }
    groups.push_back(group);
  }
  return groups;
}

Result<void> forget_command_group(pid_t pgid, std::string_view runtime_dir) {
  UniqueFd dir = TRY(open_runtime_dir(runtime_dir));
  if (::unlinkat(dir.get(), record_name(pgid).c_str(), 0) != 0 && errno != ENOENT)
    return fail(error_from_errno(errno));
  return {};
}

std::vector<ProcessStat> living_members(pid_t pgid, std::span<const ProcessStat> processes) {
  std::vector<ProcessStat> members;
  for (const ProcessStat& process : processes)
    if (process.pgid == pgid && !process.zombie) members.push_back(process);
  return members;
}

bool is_recorded_command(const RecordedGroup& group, std::span<const ProcessStat> members) {
  // The runner makes each command's group inside the installer's session,
  // so a command's group is never a session of its own.
  if (!group.session || *group.session == group.pgid) return false;
  // Every living member must be in the recorded session. The leader must have the exact recorded
  // start time, and any other member must have started no earlier.
  return std::ranges::all_of(members, [&](const ProcessStat& member) {
    if (member.session != *group.session) return false;
    return member.pid == group.pgid ? member.start_time == group.start_time : member.start_time >= group.start_time;
  });
}

std::string_view recorded_group_fate_name(RecordedGroupFate fate) noexcept {
  switch (fate) {
    case RecordedGroupFate::ended: return "ended";
    case RecordedGroupFate::held: return "held";
    case RecordedGroupFate::not_the_command: return "not_the_command";
    case RecordedGroupFate::own_group: return "own_group";
    case RecordedGroupFate::old_record: return "old_record";
  }
  // Reached only for a value outside the enum, which is then named like a held group.
  return "held";
}

Result<void> end_process_group(pid_t pgid, uint64_t limit_ms, std::string_view proc_dir) {
  // Group 1 and below, and the caller's own group, are refused: kill(-pgid) would hit far more
  // than the command.
  if (pgid <= 1 || pgid == ::getpgrp()) return fail(Error::InvalidRequest);
  (void)::kill(-pgid, SIGKILL);
  uint64_t until = monotonic_ms() + limit_ms;
  for (;;) {
    // ESRCH means no process at all is left in the group.
    if (::kill(-pgid, 0) != 0 && errno == ESRCH) return {};
    // Zombies answer the signal too: what counts is whether a living member
    // is left, and a table that cannot be read proves nothing.
    auto processes = list_processes(proc_dir);
    if (processes && living_members(pgid, *processes).empty()) return {};
    // With a 500 ms limit the loop polls about 50 times. On timeout a readable table gives
    // Timeout, and an unreadable one gives the listing's error.
    if (monotonic_ms() >= until) return fail(processes ? Error::Timeout : processes.error());
    sleep_for_ms(kPollMs);
  }
}

namespace {

// What becomes of one recorded group with living members.
EndedCommand settle(const RecordedGroup& group, std::span<const ProcessStat> members, uint64_t limit_ms,
                    std::string_view proc_dir) {
  // This process's own group (started in a pipeline, say, with a record of
  // that number left over) holds this installer and its partners, never the
  // earlier run's command: that group had emptied before its number could be
  // handed out again.
  if (group.pgid == ::getpgrp()) return {group.pgid, RecordedGroupFate::own_group};
  // Without a session, a reused group number cannot be told from the command's, so nothing is
  // killed and the record stays.
  if (!group.session) return {group.pgid, RecordedGroupFate::old_record};
  if (!is_recorded_command(group, members)) return {group.pgid, RecordedGroupFate::not_the_command};
  auto gone = end_process_group(group.pgid, limit_ms, proc_dir);
  // A group not shown gone is held, and its record is kept for the next start.
  if (!gone) return {group.pgid, RecordedGroupFate::held, gone.error()};
  return {group.pgid, RecordedGroupFate::ended};
}

}  // namespace

Result<EarlierCommands> end_recorded_commands(uint64_t limit_ms, std::string_view runtime_dir,
                                              std::string_view proc_dir) {
  EarlierCommands found;
  std::vector<RecordedGroup> groups = TRY(list_command_groups(runtime_dir));
  // No record at all leaves `recorded` false and the list empty.
  if (groups.empty()) return found;
  found.recorded = true;
  auto processes = list_processes(proc_dir);
  if (!processes) {
    // Every group may still be there: each record stays, as after a
    // failed end.
    for (const RecordedGroup& group : groups)
      found.ended.push_back({group.pgid, RecordedGroupFate::held, processes.error()});
    return found;
  }
  for (const RecordedGroup& group : groups) {
    std::vector<ProcessStat> members = living_members(group.pgid, *processes);
    // A group with no living members is gone already; its record is dropped without a list entry.
    bool forget = members.empty();
    if (!members.empty()) {
      EndedCommand ended = settle(group, members, limit_ms, proc_dir);
      // held and old_record keep their records; every other fate removes the record.
      forget = ended.fate == RecordedGroupFate::ended || ended.fate == RecordedGroupFate::not_the_command ||
               ended.fate == RecordedGroupFate::own_group;
      found.ended.push_back(ended);
    }
    // A failed removal ends the whole call with that error, and the groups after it are not
    // visited.
    if (forget) TRY(forget_command_group(group.pgid, runtime_dir));
  }
  return found;
}

}  // namespace zox
