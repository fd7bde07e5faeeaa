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

namespace zox {
namespace {

constexpr uint64_t kPollMs = 10;

std::mutex g_lock;
std::string g_runtime_dir;  // empty: nothing is recorded

std::string record_name(pid_t pgid) { return std::string(kCommandGroupPrefix) + std::to_string(pgid); }

std::optional<uint64_t> parse_decimal(std::string_view text) noexcept {
  if (text.empty() || text.size() > 20) return std::nullopt;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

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
    runtime_dir = g_runtime_dir;
  }
  if (runtime_dir.empty()) return record;
  auto leader_stat = read_process_stat(leader);
  auto dir = open_runtime_dir(runtime_dir);
  if (!leader_stat || !dir) return record;
  std::string name = record_name(leader);
  UniqueFd file(::openat(dir->get(), name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return record;
  if (!write_all_fd(file.get(), std::to_string(leader_stat->start_time) + "\n")) {
    (void)::unlinkat(dir->get(), name.c_str(), 0);
    return record;
  }
  record.dir_ = std::move(*dir);
  record.name_ = std::move(name);
  return record;
}

void CommandGroupRecord::remove() noexcept {
  if (!dir_) return;
  (void)::unlinkat(dir_.get(), name_.c_str(), 0);
  dir_.reset();
}

Result<std::vector<RecordedGroup>> list_command_groups(std::string_view runtime_dir) {
  std::vector<RecordedGroup> groups;
  for (const NumberFile& file : TRY(list_number_files(runtime_dir, kCommandGroupPrefix)))
    if (auto pgid = pgid_of(file.name)) groups.push_back({*pgid, file.value});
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
  return std::ranges::all_of(members, [&](const ProcessStat& member) {
    return member.pid == group.pgid ? member.start_time == group.start_time : member.start_time >= group.start_time;
  });
}

bool end_process_group(pid_t pgid, uint64_t limit_ms, std::string_view proc_dir) {
  if (pgid <= 1) return false;
  (void)::kill(-pgid, SIGKILL);
  uint64_t until = monotonic_ms() + limit_ms;
  for (;;) {
    if (::kill(-pgid, 0) != 0 && errno == ESRCH) return true;
    if (living_members(pgid, list_processes(proc_dir)).empty()) return true;
    if (monotonic_ms() >= until) return false;
    sleep_for_ms(kPollMs);
  }
}

Result<EarlierCommands> end_recorded_commands(uint64_t limit_ms, std::string_view runtime_dir,
                                              std::string_view proc_dir) {
  EarlierCommands found;
  std::vector<RecordedGroup> groups = TRY(list_command_groups(runtime_dir));
  if (groups.empty()) return found;
  found.recorded = true;
  std::vector<ProcessStat> processes = list_processes(proc_dir);
  for (const RecordedGroup& group : groups) {
    std::vector<ProcessStat> members = living_members(group.pgid, processes);
    bool gone = true;
    if (!members.empty() && is_recorded_command(group, members)) {
      gone = end_process_group(group.pgid, limit_ms, proc_dir);
      found.ended.push_back({group.pgid, gone});
    }
    if (gone) TRY(forget_command_group(group.pgid, runtime_dir));
  }
  return found;
}

}  // namespace zox
