#pragma once
// The process groups of the commands the installer runs. While a command
// runs, a record in the runtime directory ("command-<pgid>", holding the
// leader's start time and session) names its group; the runner removes it
// once the group is gone, and keeps it while a member the command left is
// still there. A program that forks (systemd-repart running mkfs, a wrapper
// running the real tool) leaves children that the parent-death signal does
// not reach, so an installer killed outright can leave them running on a
// disk: its records are how the next start tells them from every other
// process and ends them.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/runtime_dir.h"
#include "base/unique_fd.h"
#include "installer/process/process_table.h"

namespace zox {

inline constexpr std::string_view kCommandGroupPrefix = "command-";

// From here on the runner records the groups of the commands it starts in
// `runtime_dir`. Until then (tests, --demo) it records nothing.
void enable_command_group_records(std::string_view runtime_dir = kRuntimeDir);

// One command's record, removed when it goes unless it was kept.
class CommandGroupRecord {
 public:
  CommandGroupRecord() = default;
  ~CommandGroupRecord() { remove(); }
  CommandGroupRecord(CommandGroupRecord&& other) noexcept = default;
  CommandGroupRecord& operator=(CommandGroupRecord&& other) noexcept {
    if (this != &other) {
      remove();
      dir_ = std::move(other.dir_);
      name_ = std::move(other.name_);
    }
    return *this;
  }

  // Records the group that `leader` leads, when recording is on. A record
  // that cannot be written is left out with a warning: the command still
  // runs.
  static CommandGroupRecord write(pid_t leader);
  // Leaves the record in place for the next start: the runner could not end
  // the group.
  void keep() noexcept { dir_.reset(); }
  bool written() const noexcept { return dir_.valid(); }

 private:
  void remove() noexcept;

  UniqueFd dir_;
  std::string name_;
};

struct RecordedGroup {
  pid_t pgid = 0;
  uint64_t start_time = 0;  // the leader's
  // The leader's session, which every member keeps; none in a record of an
  // earlier version, which did not write it. 0 is a session like any other:
  // the kernel's number for one whose leader is outside this pid namespace
  // (an installer started in a container).
  std::optional<pid_t> session;
  bool operator==(const RecordedGroup&) const = default;
};

// Every well-formed record, in no particular order; a runtime directory that
// does not exist holds none.
[[nodiscard]] Result<std::vector<RecordedGroup>> list_command_groups(std::string_view runtime_dir = kRuntimeDir);
// Removes the record; one that is not there is no error.
[[nodiscard]] Result<void> forget_command_group(pid_t pgid, std::string_view runtime_dir = kRuntimeDir);

// The members of the group among `processes` that are not only zombies.
std::vector<ProcessStat> living_members(pid_t pgid, std::span<const ProcessStat> processes);

// Whether the living members of the recorded group are still the recorded
// command's: every one is in the recorded session and started no earlier
// than the recorded leader, and the leader, while it lives, is the process
// that started at the recorded time. A group number used again by an
// unrelated program fails this: a daemon has a session of its own, and a
// group made in the same session later has a leader that started later.
bool is_recorded_command(const RecordedGroup& group, std::span<const ProcessStat> members);

// What a start did with a recorded group that still had living members.
enum class RecordedGroupFate : uint8_t {
  ended,            // the command's, and now gone
  held,             // the command's, or not known to be gone: `cause` says why; the record stays
  not_the_command,  // its number now names another group, left alone; the record goes
  own_group,        // the caller's own group, left alone; the record goes
  old_record,       // a record without a session cannot prove whose the group is: left alone, the record stays
};
std::string_view recorded_group_fate_name(RecordedGroupFate fate) noexcept;

struct EndedCommand {
  pid_t pgid = 0;
  RecordedGroupFate fate = RecordedGroupFate::ended;
  Error cause = Error::Unexpected;  // held: Timeout, or why the process table could not be read
  bool operator==(const EndedCommand&) const = default;
};
// Whether any record was there, and each recorded group that still had
// living members, or whose members could not be listed.
struct EarlierCommands {
  bool recorded = false;
  std::vector<EndedCommand> ended;
};

// Ends every recorded group whose living members are still its command's,
// waiting for each at most `limit_ms`, and forgets the record of each group
// that is gone, or whose number now names another group. Only for records
// of a run that no longer exists: the caller holds the single-instance lock.
[[nodiscard]] Result<EarlierCommands> end_recorded_commands(uint64_t limit_ms,
                                                            std::string_view runtime_dir = kRuntimeDir,
                                                            std::string_view proc_dir = kProcDir);

// Sends SIGKILL to the group and waits, at most `limit_ms`, until nothing of
// it is left but zombies (whose parent reaps them): Timeout when something
// is still there, the listing's error when the process table could not be
// read. Never for the caller's own group (InvalidRequest).
[[nodiscard]] Result<void> end_process_group(pid_t pgid, uint64_t limit_ms, std::string_view proc_dir = kProcDir);

}  // namespace zox
