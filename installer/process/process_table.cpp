#include "installer/process/process_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/unique_fd.h"

namespace zox {
namespace {

constexpr size_t kStatMax = 1024;

struct DirClose {
  void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};
using UniqueDir = std::unique_ptr<DIR, DirClose>;

std::optional<uint64_t> parse_number(std::string_view text) noexcept {
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::optional<pid_t> pid_of(std::string_view name) noexcept {
  auto value = parse_number(name);
  if (!value || *value == 0 || *value > INT32_MAX) return std::nullopt;
  return static_cast<pid_t>(*value);
}

// Reads the next entry; nothing at the end, an error when reading failed.
Result<struct dirent*> next_entry(DIR* listing) {
  errno = 0;
  struct dirent* entry = ::readdir(listing);
  if (entry == nullptr && errno != 0) return fail(error_from_errno(errno));
  return entry;
}

// The entries of a directory that are process ids.
Result<std::vector<pid_t>> pids_in(const std::string& proc_dir) {
  std::vector<pid_t> pids;
  UniqueDir listing(::opendir(proc_dir.c_str()));
  if (!listing) return fail(error_from_errno(errno));
  while (struct dirent* entry = TRY(next_entry(listing.get())))
    if (auto pid = pid_of(entry->d_name)) pids.push_back(*pid);
  return pids;
}

// "pid (name) state ppid pgrp ...": the name may hold blanks and
// parentheses, so the fields are counted from the last ")".
std::optional<ProcessStat> parse_stat(pid_t pid, std::string_view text) {
  size_t close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(close + 1);
  std::string_view fields[20];
  size_t count = 0;
  size_t at = 0;
  while (count < 20) {
    while (at < rest.size() && rest[at] == ' ') ++at;
    if (at >= rest.size()) break;
    size_t end = rest.find_first_of(" \n", at);
    if (end == std::string_view::npos) end = rest.size();
    fields[count++] = rest.substr(at, end - at);
    at = end;
  }
  // Fields 3 (state), 5 (process group), 6 (session) and 22 (start time)
  // of proc(5).
  if (count < 20 || fields[0].size() != 1) return std::nullopt;
  auto pgid = parse_number(fields[2]);
  auto session = parse_number(fields[3]);
  auto start_time = parse_number(fields[19]);
  if (!pgid || *pgid > INT32_MAX || !session || *session > INT32_MAX || !start_time) return std::nullopt;
  return ProcessStat{.pid = pid,
                     .pgid = static_cast<pid_t>(*pgid),
                     .start_time = *start_time,
                     .zombie = fields[0] == "Z",
                     .session = static_cast<pid_t>(*session)};
}

// The block devices among a process's descriptors. Each descriptor's type
// and device number come from the kernel's copy of the file's attributes
// (AT_STATX_DONT_SYNC): a plain stat through the link may ask the file's own
// file system first, and a FUSE or network mount whose server does not
// answer would hold the scan there.
Result<std::vector<dev_t>> open_block_devices(const std::string& fd_dir) {
  std::vector<dev_t> devices;
  int dir_fd = ::open(fd_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return fail(error_from_errno(errno));
  UniqueDir listing(::fdopendir(dir_fd));
  if (!listing) {
    int error = errno;
    ::close(dir_fd);
    return fail(error_from_errno(error));
  }
  char target[16];
  while (struct dirent* entry = TRY(next_entry(listing.get()))) {
    if (entry->d_name[0] == '.') continue;
    // Sockets, pipes and anonymous files link to "type:[...]"; only a path
    // can be a device node, so only those are looked at.
    ssize_t got = ::readlinkat(dir_fd, entry->d_name, target, sizeof target);
    if (got <= 0 || target[0] != '/') continue;
    struct statx st{};
    if (::statx(dir_fd, entry->d_name, AT_STATX_DONT_SYNC, STATX_TYPE, &st) != 0 || !(st.stx_mask & STATX_TYPE) ||
        !S_ISBLK(st.stx_mode))
      continue;
    dev_t device = makedev(st.stx_rdev_major, st.stx_rdev_minor);
    if (std::ranges::find(devices, device) == devices.end()) devices.push_back(device);
  }
  return devices;
}

// A process that ended during the scan holds nothing.
bool process_ended(Error error) noexcept { return error == Error::FileNotFound || error == Error::ProcessNotFound; }

}  // namespace

std::optional<ProcessStat> read_process_stat(pid_t pid, std::string_view proc_dir) {
  std::string path = std::string(proc_dir) + "/" + std::to_string(pid) + "/stat";
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  char text[kStatMax];
  ssize_t got = ::read(fd.get(), text, sizeof text);
  if (got <= 0) return std::nullopt;
  return parse_stat(pid, {text, static_cast<size_t>(got)});
}

Result<std::vector<ProcessStat>> list_processes(std::string_view proc_dir) {
  std::string dir(proc_dir);
  std::vector<ProcessStat> processes;
  pid_t self = ::getpid();
  for (pid_t pid : TRY(pids_in(dir))) {
    if (pid == self) continue;
    if (auto stat = read_process_stat(pid, dir)) processes.push_back(*stat);
  }
  return processes;
}

Result<HolderScan> find_block_holders(std::string_view proc_dir) {
  std::string dir(proc_dir);
  HolderScan scan;
  pid_t self = ::getpid();
  for (pid_t pid : TRY(pids_in(dir))) {
    if (pid == self) continue;
    auto devices = open_block_devices(dir + "/" + std::to_string(pid) + "/fd");
    if (!devices) {
      if (!process_ended(devices.error())) scan.unreadable.push_back({pid, devices.error()});
      continue;
    }
    if (devices->empty()) continue;
    auto stat = read_process_stat(pid, dir);
    if (stat) scan.holders.push_back({*stat, std::move(*devices)});
  }
  return scan;
}

Result<HolderScan> lasting_block_holders(uint64_t settle_ms, std::string_view proc_dir) {
  HolderScan first = TRY(find_block_holders(proc_dir));
  if (first.holders.empty()) return first;
  sleep_for_ms(settle_ms);
  HolderScan lasting;
  HolderScan now = TRY(find_block_holders(proc_dir));
  for (BlockHolder& holder : now.holders) {
    auto before = std::ranges::find(first.holders, holder.process, &BlockHolder::process);
    if (before == first.holders.end()) continue;
    std::erase_if(holder.devices,
                  [&](dev_t device) { return std::ranges::find(before->devices, device) == before->devices.end(); });
    if (!holder.devices.empty()) lasting.holders.push_back(std::move(holder));
  }
  lasting.unreadable = std::move(first.unreadable);
  for (const UnreadableProcess& process : now.unreadable)
    if (std::ranges::find(lasting.unreadable, process.pid, &UnreadableProcess::pid) == lasting.unreadable.end())
      lasting.unreadable.push_back(process);
  return lasting;
}

}  // namespace zox
