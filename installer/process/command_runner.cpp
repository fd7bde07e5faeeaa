#include "installer/process/command_runner.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "base/clock.h"
#include "base/fd_util.h"
#include "base/runtime.h"
#include "installer/log/diagnostic_log.h"
#include "installer/process/command_groups.h"
#include "installer/process/notify_socket.h"
#include "installer/log/redaction.h"

extern char** environ;

namespace zox {
namespace {

constexpr uint64_t ns_per_ms = 1'000'000;
// With a cancel flag or a notify socket the read loop looks at them this often.
constexpr int watch_slice_ms = 50;
// The exit wait and the group waits look at cancel and the deadline this often.
constexpr uint64_t poll_slice_ms = 10;
constexpr uint64_t signal_grace_ms = 250;
constexpr size_t read_chunk = 64 * 1024;
constexpr size_t tail_capacity = 2048;
constexpr size_t tail_part = 512;

constexpr std::string_view sensitive_stdin_tail = "[REDACTED subprocess accepted sensitive stdin]";

constexpr const char* minimal_environment_entries[] = {
    "PATH=/usr/bin", "LC_ALL=C", "SYSTEMD_COLORS=0", "SYSTEMD_PAGER=cat", nullptr,
};

enum class RunPhase : uint8_t { preparing, starting, reading, waiting, finishing, done };

SubprocessFailureClass classify(Error error, RunPhase phase) noexcept {
  switch (error) {
    case Error::EmptyArgv:
    case Error::InputTooLong:
    case Error::InvalidTimeout: return SubprocessFailureClass::invalid_request;
    case Error::Timeout: return SubprocessFailureClass::timeout;
    case Error::Canceled: return SubprocessFailureClass::canceled;
    case Error::StreamTooLong: return SubprocessFailureClass::overflow;
    case Error::BrokenPipe: return SubprocessFailureClass::stdin_write;
    default: break;
  }
  switch (phase) {
    case RunPhase::preparing: return SubprocessFailureClass::invalid_request;
    case RunPhase::starting: return SubprocessFailureClass::spawn;
    case RunPhase::reading: return SubprocessFailureClass::read;
    case RunPhase::waiting: return SubprocessFailureClass::wait;
    case RunPhase::finishing: return SubprocessFailureClass::stdin_write;
    case RunPhase::done: break;
  }
  return SubprocessFailureClass::internal;
}

struct OutputTail {
  size_t length = 0;
  char text[tail_capacity];
  bool truncated = false;

  std::string_view view() const noexcept { return {text, length}; }
};

struct TerminationReport {
  bool status_known = false;
  SubprocessStatus status = SubprocessStatus::unknown;
  uint32_t code = 0;
  bool term_sent = false;
  bool kill_sent = false;
  bool leader_reaped = false;
  bool group_accounted = false;
};

// Writes the command's standard input from its own task, so that a child
// that fills its output pipes before it reads its input cannot deadlock
// against the runner. The pipe end is non-blocking so that the writer can
// be stopped even when the child never reads.
Result<void> write_stdin(int fd, std::string_view bytes, const CancelToken& token) {
  size_t done = 0;
  Result<void> outcome;
  while (done < bytes.size()) {
    size_t chunk = std::min(bytes.size() - done, read_chunk);
    ssize_t n = ::write(fd, bytes.data() + done, chunk);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      if (token.canceled()) {
        outcome = fail(Error::BrokenPipe);
        break;
      }
      pollfd writable{fd, POLLOUT, 0};
      ::poll(&writable, 1, static_cast<int>(poll_slice_ms));
      continue;
    }
    outcome = fail(n < 0 ? error_from_errno(errno) : Error::BrokenPipe);
    break;
  }
  ::close(fd);
  return outcome;
}

// What a private run prints, or what a command that was handed a secret
// echoes, may hold that secret.
Sensitivity capture_sensitivity(const CommandSpec& spec) noexcept {
  return spec.private_run || spec.stdin ? Sensitivity::sensitive : Sensitivity::plain;
}

class SubprocessRun {
 public:
  explicit SubprocessRun(const CommandSpec& spec) noexcept
      : spec_(spec),
        quiet_(operation_is_quiet(spec.operation)),
        stdout_(capture_sensitivity(spec)),
        stderr_(capture_sensitivity(spec)) {}
  ~SubprocessRun() { stop_stdin_writer(); }

  Result<CommandResult> execute();

 private:
  Result<void> validate() const;
  void prepare_environment() noexcept;
  void prepare_notify_socket();
  Result<void> start_child();
  Result<void> start_stdin_writer();
  // Returns an error that ends the run, or nothing when both outputs ended.
  Result<void> read_outputs();
  Result<void> read_stream(UniqueFd& fd, CaptureBuffer& into, uint64_t limit, bool& eof);
  Result<void> wait_for_exit();
  Result<void> finish_stdin_writer();

  bool cancel_requested() const noexcept {
    return zox::cancel_requested(spec_.cancel);
  }
  uint64_t elapsed_ms() const noexcept { return (monotonic_ns() - start_ns_) / ns_per_ms; }
  bool past_deadline() const noexcept { return monotonic_ns() >= deadline_ns_; }
  uint64_t ms_to_deadline() const noexcept {
    uint64_t now = monotonic_ns();
    return now >= deadline_ns_ ? 0 : (deadline_ns_ - now - 1) / ns_per_ms + 1;
  }

  void record_leader_status(int raw) noexcept;
  bool reap_group_members() noexcept;
  bool group_gone() noexcept;
  bool wait_for_group_gone(uint64_t limit_ms, bool unlimited) noexcept;
  void terminate_process_group() noexcept;
  void stop_stdin_writer() noexcept;

  void prepare_output_tails(bool stdout_over_limit, bool stderr_over_limit) noexcept;
  void prepare_output_tails() noexcept {
    prepare_output_tails(stdout_.size() > spec_.stdout_max, stderr_.size() > spec_.stderr_max);
  }
  void describe_output_tail(const CaptureBuffer& stream, bool over_limit, OutputTail& tail) noexcept;
  void log_output_tails() const noexcept;
  void log_tail(std::string_view stream, const OutputTail& tail) const noexcept;

  Result<CommandResult> terminate(Error error);
  Result<CommandResult> early_stop();
  Result<CommandResult> failure(Error error);
  Result<CommandResult> finish(CommandResult result);
  void log_end_line(const CommandResult& result) const noexcept;

  const CommandSpec& spec_;
  const bool quiet_;
  RunPhase phase_ = RunPhase::preparing;
  uint64_t start_ns_ = 0;
  uint64_t deadline_ns_ = 0;
  uint64_t timeout_ms_ = 0;

  std::vector<std::string> environment_storage_;
  std::vector<char*> environment_;
  char** envp_ = environ;
  NotifySocket notify_;

  pid_t pid_ = -1;
  UniqueFd pidfd_;
  CommandGroupRecord group_record_;
  UniqueFd stdout_fd_;
  UniqueFd stderr_fd_;
  UniqueFd stdin_pipe_;
  bool stdout_eof_ = false;
  bool stderr_eof_ = false;
  Task<Result<void>> stdin_writer_;
  std::optional<Result<void>> stdin_outcome_;
  CaptureBuffer stdout_;
  CaptureBuffer stderr_;

  TerminationReport report_;
  bool terminated_ = false;
  bool tails_ready_ = false;
  OutputTail stdout_tail_;
  OutputTail stderr_tail_;
};

Result<void> SubprocessRun::validate() const {
  if (spec_.argv.empty() || spec_.argv.front().empty()) return fail(Error::EmptyArgv);
  // The program is named by absolute path only, so that neither the working
  // directory nor PATH can decide what runs; an argument with a NUL byte
  // would silently lose its end on the way to the program.
  if (spec_.argv.front().front() != '/') return fail(Error::UnsafeCommand);
  for (const std::string& arg : spec_.argv)
    if (arg.find('\0') != std::string::npos) return fail(Error::UnsafeCommand);
  if (spec_.stdin && spec_.stdin->size() > spec_.stdin_max) return fail(Error::InputTooLong);
  if (spec_.timeout_ns < 1) return fail(Error::InvalidTimeout);
  if (cancel_requested()) return fail(Error::Canceled);
  return {};
}

void SubprocessRun::prepare_environment() noexcept {
  if (spec_.private_run || spec_.minimal_environment)
    envp_ = const_cast<char**>(minimal_environment_entries);
}

void SubprocessRun::prepare_notify_socket() {
  if (!spec_.notify) return;
  if (!notify_path_usable(spec_.notify_path)) {
    log_progress_unavailable(error_name(Error::InvalidNotifyPath));
    return;
  }
  auto socket = NotifySocket::bind(spec_.notify_path);
  if (!socket) {
    // The command still runs to its end; it just reports no progress.
    log_progress_unavailable(error_name(socket.error()));
    return;
  }
  // The child's NOTIFY_SOCKET replaces one the installer inherited: getenv
  // finds the first entry, and progress would go to the wrong place.
  try {
    environment_storage_.clear();
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
      if (std::strncmp(*entry, "NOTIFY_SOCKET=", 14) != 0) environment_storage_.emplace_back(*entry);
    environment_storage_.push_back("NOTIFY_SOCKET=" + spec_.notify_path);
    environment_.clear();
    for (std::string& entry : environment_storage_) environment_.push_back(entry.data());
    environment_.push_back(nullptr);
  } catch (const std::bad_alloc&) {
    log_progress_unavailable(error_name(Error::OutOfMemory));
    return;
  }
  envp_ = environment_.data();
  notify_ = std::move(*socket);
}

namespace {

// The C library keeps two signals (32 and 33) for its threads and leaves
// them out of every mask and disposition set through its wrappers. Around a
// vfork they must be blocked and reset like any other, as the library's own
// spawn does, so this file reaches them through the raw system calls, in
// the kernel's own layout (x86-64: the mask is one 64-bit word).
using KernelSigset = uint64_t;
constexpr int kKernelSignals = 64;
struct KernelSigaction {
  void (*handler)(int) = SIG_DFL;
  unsigned long flags = 0;
  void (*restorer)() = nullptr;
  KernelSigset mask = 0;
};

// Sets this thread's whole signal mask; errno's value on failure, else 0.
int set_thread_mask(KernelSigset mask, KernelSigset* previous) noexcept {
  return ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &mask, previous, sizeof mask) == 0 ? 0 : errno;
}

// What the child does between vfork and exec. Only async-signal-safe calls
// that touch no memory the parent relies on: the child runs on the parent's
// memory and stack until its exec, and the parent has other threads, whose
// locks may be held.
struct ChildSetup {
  pid_t parent = -1;
  int stdin_fd = -1;  // -1: /dev/null
  int stdout_fd = -1;
  int stderr_fd = -1;
  int report_fd = -1;  // gets errno when the exec fails
  bool chdir_root = false;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
};

// dup2 onto the same number keeps close-on-exec set, so that case clears it.
bool place_fd(int from, int to) noexcept {
  if (from == to) return ::fcntl(to, F_SETFD, 0) == 0;
  return ::dup2(from, to) == to;
}

[[noreturn]] void child_exec(const ChildSetup& setup) noexcept {
  int error = 0;
  auto fail_with = [&](int code) {
    error = code;
    while (::write(setup.report_fd, &error, sizeof error) < 0 && errno == EINTR) {
    }
    ::_exit(127);
  };
  // The child must not outlive the installer: an installer killed outright
  // (SIGKILL, the out-of-memory killer, a crash) takes its command with it
  // instead of leaving it writing into a target nobody will release. The
  // signal only comes for a parent that is still alive when it is asked
  // for; one that died already shows as a changed parent. (The kernel ties
  // the signal to the thread that forked, which here waits for the command
  // to end, so it fires only when the whole installer goes.)
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail_with(errno);
  if (::getppid() != setup.parent) ::_exit(127);
  // A process group of its own, which the runner can end as a whole.
  if (::setpgid(0, 0) != 0) fail_with(errno);
  // The installer ignores SIGPIPE and blocks the termination signals; the
  // program starts with every disposition at its default and nothing
  // blocked. Every handler goes here, before anything is unblocked, not
  // only at the exec: with all 64 signals blocked from before the vfork
  // until this reset, no handler of the installer can ever run in this
  // child, on the installer's memory. The raw call reaches the C library's
  // own two as well (SIGKILL and SIGSTOP refuse, and are default anyway).
  const KernelSigaction standard{};
  for (int signal = 1; signal <= kKernelSignals; ++signal)
    (void)::syscall(SYS_rt_sigaction, signal, &standard, nullptr, sizeof(KernelSigset));
  int in = setup.stdin_fd;
  if (in < 0) {
    in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (in < 0) fail_with(errno);
  }
  if (!place_fd(in, STDIN_FILENO) || !place_fd(setup.stdout_fd, STDOUT_FILENO) ||
      !place_fd(setup.stderr_fd, STDERR_FILENO))
    fail_with(errno);
  if (setup.chdir_root && ::chdir("/") != 0) fail_with(errno);
  if (set_thread_mask(0, nullptr) != 0) fail_with(errno);
  ::execve(setup.argv[0], setup.argv, setup.envp);
  fail_with(errno);
  ::_exit(127);
}

// Reads what the child reported before its exec: nothing when the exec took
// place (the pipe closed with it), else the errno of the step that failed.
int read_exec_report(int fd) noexcept {
  int error = 0;
  size_t got = 0;
  while (got < sizeof error) {
    ssize_t n = ::read(fd, reinterpret_cast<char*>(&error) + got, sizeof error - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got == sizeof error ? (error != 0 ? error : EIO) : 0;
}

// Starts the child with every signal blocked on this thread, the C
// library's own two included, so that no handler of the installer runs in
// the child before it has reset them. The child shares the installer's
// memory until its exec, as posix_spawn's own child does, so a command's
// start costs no copy of the page tables however large the installer has
// grown; this thread waits meanwhile. Its own mask comes back exactly as it
// was.
Result<pid_t> fork_child(ChildSetup setup) {
  Pipe report = TRY(make_pipe(Blocking::blocking));
  setup.report_fd = report.write_end.get();
  KernelSigset previous = 0;
  if (int error = set_thread_mask(~KernelSigset{0}, &previous); error != 0) return fail(error_from_errno(error));
  pid_t pid = ::vfork();
  if (pid == 0) child_exec(setup);
  int fork_errno = errno;
  (void)set_thread_mask(previous, nullptr);
  if (pid < 0) return fail(error_from_errno(fork_errno));
  report.write_end.reset();
  if (int error = read_exec_report(report.read_end.get()); error != 0) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return fail(error_from_errno(error));
  }
  return pid;
}

}  // namespace

Result<void> SubprocessRun::start_child() {
  Pipe out = TRY(make_pipe(Blocking::blocking));
  Pipe err = TRY(make_pipe(Blocking::blocking));
  std::optional<Pipe> in;
  if (spec_.stdin) in = TRY(make_pipe(Blocking::blocking));

  std::vector<char*> argv;
  try {
    argv.reserve(spec_.argv.size() + 1);
    for (const std::string& arg : spec_.argv) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }

  ChildSetup setup{.parent = ::getpid(),
                   .stdin_fd = in ? in->read_end.get() : -1,
                   .stdout_fd = out.write_end.get(),
                   .stderr_fd = err.write_end.get(),
                   .chdir_root = spec_.private_run != 0,
                   .argv = argv.data(),
                   .envp = envp_};
  pid_t pid = TRY(fork_child(setup));
  pid_ = pid;
  // Children the program forks do not get the parent-death signal; the
  // record lets the next start end them should this installer be killed.
  group_record_ = CommandGroupRecord::write(pid);
  // A pidfd lets the exit wait sleep until the child ends instead of polling;
  // without one the wait falls back to short sleeps.
  pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

  stdout_fd_ = std::move(out.read_end);
  stderr_fd_ = std::move(err.read_end);
  TRY(set_nonblocking(stdout_fd_.get(), true));
  TRY(set_nonblocking(stderr_fd_.get(), true));
  if (in) {
    TRY(set_nonblocking(in->write_end.get(), true));
    stdin_pipe_ = std::move(in->write_end);
  }
  return {};
}


Result<void> SubprocessRun::start_stdin_writer() {
  if (!stdin_pipe_) return {};
  int fd = stdin_pipe_.release();
  std::string_view bytes = *spec_.stdin;
  auto task = Task<Result<void>>::spawn(
      [fd, bytes](CancelToken token) { return write_stdin(fd, bytes, token); });
  if (!task) {
    ::close(fd);
    return fail(task.error());
  }
  stdin_writer_ = std::move(*task);
  return {};
}

Result<void> SubprocessRun::read_stream(UniqueFd& fd, CaptureBuffer& into, uint64_t limit,
                                        bool& eof) {
  // Never read more than one byte past the limit: that byte is enough to
  // know the stream is too long, and memory stays bounded by the limit.
  uint64_t cap = limit == UINT64_MAX ? limit : limit + 1;
  uint64_t room = cap > into.size() ? cap - into.size() : 0;
  if (room == 0) return {};
  size_t chunk = static_cast<size_t>(std::min<uint64_t>(room, read_chunk));
  char* at = TRY(into.prepare(chunk));
  ssize_t n = ::read(fd.get(), at, chunk);
  if (n > 0) {
    into.commit(static_cast<size_t>(n));
  } else if (n == 0) {
    fd.reset();
    eof = true;
  } else if (errno != EAGAIN && errno != EINTR) {
    return fail(error_from_errno(errno));
  }
  return {};
}

Result<void> SubprocessRun::read_outputs() {
  const bool watching = spec_.cancel != nullptr || notify_.valid();
  for (;;) {
    notify_.drain(spec_.progress_callback);
    if (spec_.stop_at_stdout_max && stdout_.size() > spec_.stdout_max) return {};
    if (stdout_.size() > spec_.stdout_max || stderr_.size() > spec_.stderr_max)
      return fail(Error::StreamTooLong);
    // Both outputs ended: the command is done or about to be, and the wait
    // for its exit still honours a cancel request.
    if (!stdout_fd_ && !stderr_fd_) return {};
    if (cancel_requested()) return fail(Error::Canceled);
    if (past_deadline()) return fail(Error::Timeout);

    uint64_t wait_ms = ms_to_deadline();
    if (watching) wait_ms = std::min<uint64_t>(wait_ms, watch_slice_ms);
    pollfd fds[2] = {{stdout_fd_.get(), POLLIN, 0}, {stderr_fd_.get(), POLLIN, 0}};
    int rc = ::poll(fds, 2, static_cast<int>(std::min<uint64_t>(wait_ms, 60'000)));
    if (rc < 0) {
      if (errno == EINTR) continue;
      return fail(error_from_errno(errno));
    }
    if (fds[0].revents != 0) TRY(read_stream(stdout_fd_, stdout_, spec_.stdout_max, stdout_eof_));
    if (fds[1].revents != 0) TRY(read_stream(stderr_fd_, stderr_, spec_.stderr_max, stderr_eof_));
  }
}

void SubprocessRun::record_leader_status(int raw) noexcept {
  DecodedStatus decoded = decode_wait_status(static_cast<uint32_t>(raw));
  report_.status_known = true;
  report_.status = decoded.status;
  report_.code = decoded.code;
  report_.leader_reaped = true;
}

Result<void> SubprocessRun::wait_for_exit() {
  for (;;) {
    int raw = 0;
    pid_t r = ::waitpid(pid_, &raw, WNOHANG);
    if (r == pid_) {
      record_leader_status(raw);
      return {};
    }
    if (r < 0 && errno != EINTR) return fail(Error::Unexpected);
    if (cancel_requested()) return fail(Error::Canceled);
    if (past_deadline()) return fail(Error::Timeout);
    uint64_t slice = std::min(poll_slice_ms, ms_to_deadline());
    if (pidfd_) {
      pollfd exited{pidfd_.get(), POLLIN, 0};
      ::poll(&exited, 1, static_cast<int>(slice));
    } else {
      sleep_for_ms(slice);
    }
  }
}

void SubprocessRun::stop_stdin_writer() noexcept {
  if (!stdin_writer_.valid()) return;
  stdin_writer_.cancel();
  stdin_outcome_ = stdin_writer_.await();
}

Result<void> SubprocessRun::finish_stdin_writer() {
  if (!stdin_writer_.valid()) return {};
  stop_stdin_writer();
  return *stdin_outcome_;
}

// Collects every member of the group that is this process's child (the
// leader, and orphans handed to a subreaper), keeping the leader's status.
// True when the leader has been reaped.
bool SubprocessRun::reap_group_members() noexcept {
  for (;;) {
    int raw = 0;
    pid_t r = ::waitpid(-pid_, &raw, WNOHANG);
    if (r == pid_) {
      record_leader_status(raw);
      continue;
    }
    if (r > 0) continue;
    if (r < 0 && errno == EINTR) continue;
    break;
  }
  if (!report_.leader_reaped) {
    int raw = 0;
    if (::waitpid(pid_, &raw, WNOHANG) == pid_) record_leader_status(raw);
  }
  return report_.leader_reaped;
}

bool SubprocessRun::group_gone() noexcept {
  return reap_group_members() && ::kill(-pid_, 0) != 0 && errno == ESRCH;
}

bool SubprocessRun::wait_for_group_gone(uint64_t limit_ms, bool unlimited) noexcept {
  uint64_t until = monotonic_ms() + limit_ms;
  for (;;) {
    if (group_gone()) return true;
    if (!unlimited && monotonic_ms() >= until) return false;
    sleep_for_ms(poll_slice_ms);
  }
}

void SubprocessRun::terminate_process_group() noexcept {
  stdin_pipe_.reset();
  stdout_fd_.reset();
  stderr_fd_.reset();
  if (terminated_ || pid_ <= 0) return;
  terminated_ = true;
  if (report_.leader_reaped && stdout_eof_ && stderr_eof_) {
    report_.group_accounted = group_gone();
    if (!report_.group_accounted) group_record_.keep();
    return;
  }
  ::kill(-pid_, SIGTERM);
  report_.term_sent = true;
  wait_for_group_gone(signal_grace_ms, /* unlimited= */ false);
  // SIGKILL goes out even when the group already looks empty: a member that
  // escaped the reaping above (not this process's child) may still be there.
  ::kill(-pid_, SIGKILL);
  report_.kill_sent = true;
  bool gone = wait_for_group_gone(signal_grace_ms, /* unlimited= */ false);
  // Commands on disks may sit in uninterruptible I/O; a private run or a
  // caller that asked for it waits until the group is really gone.
  if (!gone && (spec_.private_run || spec_.reap_group))
    gone = wait_for_group_gone(0, /* unlimited= */ true);
  reap_group_members();
  report_.group_accounted = gone;
  // A group that outlived both signals stays recorded for the next start.
  if (!gone) group_record_.keep();
}


void SubprocessRun::describe_output_tail(const CaptureBuffer& stream, bool over_limit,
                                         OutputTail& tail) noexcept {
  if (!stream.empty() && spec_.stdin) {
    // Whatever a command that was handed a secret prints may echo it.
    std::memcpy(tail.text, sensitive_stdin_tail.data(), sensitive_stdin_tail.size());
    tail.length = sensitive_stdin_tail.size();
    tail.truncated = false;
    return;
  }
  bool cut = false;
  std::string_view redacted = redact_diagnostic_text(stream.view(), {tail.text, tail_capacity}, &cut);
  std::memmove(tail.text, redacted.data(), redacted.size());
  tail.length = redacted.size();
  tail.truncated = cut || (!spec_.stdin && over_limit);
}

void SubprocessRun::prepare_output_tails(bool stdout_over_limit, bool stderr_over_limit) noexcept {
  if (tails_ready_) return;
  tails_ready_ = true;
  if (spec_.private_run) return;  // a private run's output never reaches the log
  describe_output_tail(stdout_, stdout_over_limit, stdout_tail_);
  describe_output_tail(stderr_, stderr_over_limit, stderr_tail_);
}

void SubprocessRun::log_tail(std::string_view stream, const OutputTail& tail) const noexcept {
  size_t n = tail.length;
  if (n == 0) return;
  size_t parts = (n + tail_part - 1) / tail_part;
  size_t first = n - tail_part * (parts - 1);
  std::string_view key = stream == "stdout" ? " stdout_tail=" : " stderr_tail=";
  size_t offset = 0;
  for (size_t part = 1; part <= parts; ++part) {
    size_t length = part == 1 ? first : tail_part;
    diagnostic_log(DiagnosticLevel::error,
                   {"subprocess=output operation=", operation_name(spec_.operation), " stream=", stream,
                    " part=", LogNumber(uint64_t{part}), " parts=", LogNumber(uint64_t{parts}),
                    " truncated=", log_bool(tail.truncated), key, tail.view().substr(offset, length)});
    offset += length;
  }
}

void SubprocessRun::log_output_tails() const noexcept {
  if (!tails_ready_) return;
  log_tail("stdout", stdout_tail_);
  log_tail("stderr", stderr_tail_);
}

void SubprocessRun::log_end_line(const CommandResult& result) const noexcept {
  LogNumber duration(elapsed_ms());
  LogNumber timeout(static_cast<int64_t>(timeout_ms_));
  if (result.status == SubprocessStatus::exited && result.code == 0) {
    if (quiet_) return;
    diagnostic_log(DiagnosticLevel::info,
                   {"subprocess=finished operation=", operation_name(spec_.operation),
                    " status=exited exit_code=0 duration_ms=", duration, " timeout_ms=", timeout,
                    " stdout_truncated=false stderr_truncated=false"});
    return;
  }
  std::string_view status_key = " status=exited exit_code=";
  switch (result.status) {
    case SubprocessStatus::exited: break;
    case SubprocessStatus::signal: status_key = " status=signal signal="; break;
    case SubprocessStatus::stopped: status_key = " status=stopped signal="; break;
    case SubprocessStatus::unknown: status_key = " status=unknown raw_status="; break;
  }
  diagnostic_log(DiagnosticLevel::error,
                 {"subprocess=finished operation=", operation_name(spec_.operation), status_key,
                  LogNumber(result.code), " duration_ms=", duration, " timeout_ms=", timeout,
                  " stdout_truncated=", log_bool(stdout_tail_.truncated),
                  " stderr_truncated=", log_bool(stderr_tail_.truncated)});
  log_output_tails();
}

Result<CommandResult> SubprocessRun::failure(Error error) {
  const TerminationReport& r = report_;
  std::string_view term_status = r.status_known ? subprocess_status_name(r.status) : "unavailable";
  LogNumber code(r.code);
  bool exited = r.status_known && r.status == SubprocessStatus::exited;
  bool signalled = r.status_known &&
                   (r.status == SubprocessStatus::signal || r.status == SubprocessStatus::stopped);
  diagnostic_log(DiagnosticLevel::error,
                 {"subprocess=failed operation=", operation_name(spec_.operation),
                  " class=", failure_class_name(classify(error, phase_)), " cause=", error_name(error),
                  " duration_ms=", LogNumber(elapsed_ms()),
                  " timeout_ms=", LogNumber(static_cast<int64_t>(timeout_ms_)),
                  " term_status=", term_status, " exit_code=", exited ? std::string_view(code) : "null",
                  " signal=", signalled ? std::string_view(code) : "null",
                  " stdout_truncated=", log_bool(stdout_tail_.truncated),
                  " stderr_truncated=", log_bool(stderr_tail_.truncated),
                  " term_sent=", log_bool(r.term_sent), " kill_sent=", log_bool(r.kill_sent),
                  " leader_reaped=", log_bool(r.leader_reaped),
                  " group_accounted=", log_bool(r.group_accounted)});
  log_output_tails();
  stdout_.reset();
  stderr_.reset();
  return fail(error);
}

Result<CommandResult> SubprocessRun::terminate(Error error) {
  prepare_output_tails();
  stop_stdin_writer();
  terminate_process_group();
  notify_.close();
  return failure(error);
}

Result<CommandResult> SubprocessRun::early_stop() {
  terminate_process_group();
  bool stderr_over = stderr_.size() > spec_.stderr_max;
  stdout_.truncate(static_cast<size_t>(spec_.stdout_max));
  stderr_.truncate(static_cast<size_t>(std::min<uint64_t>(stderr_.size(), spec_.stderr_max)));
  prepare_output_tails(/* stdout_over_limit= */ true, stderr_over);
  stop_stdin_writer();
  notify_.close();
  CommandResult result;
  result.status = SubprocessStatus::unknown;
  result.code = 0;
  result.stopped_at_stdout_max = true;
  return finish(std::move(result));
}

Result<CommandResult> SubprocessRun::finish(CommandResult result) {
  if (auto shrunk = stdout_.shrink_to_fit(); !shrunk) return failure(shrunk.error());
  if (auto shrunk = stderr_.shrink_to_fit(); !shrunk) return failure(shrunk.error());
  result.stdout = std::move(stdout_);
  result.stderr = std::move(stderr_);
  phase_ = RunPhase::done;
  if (!(result.status == SubprocessStatus::exited && result.code == 0) && !tails_ready_) {
    // Tails come from the result's buffers, which now hold the output.
    tails_ready_ = true;
    if (!spec_.private_run) {
      describe_output_tail(result.stdout, false, stdout_tail_);
      describe_output_tail(result.stderr, false, stderr_tail_);
    }
  }
  log_end_line(result);
  return result;
}

Result<CommandResult> SubprocessRun::execute() {
  start_ns_ = monotonic_ns();
  timeout_ms_ = static_cast<uint64_t>(spec_.timeout_ns / static_cast<int64_t>(ns_per_ms));
  if (!quiet_)
    diagnostic_log(DiagnosticLevel::info,
                   {"subprocess=start operation=", operation_name(spec_.operation),
                    " timeout_ms=", LogNumber(static_cast<int64_t>(timeout_ms_)),
                    " sensitive_stdin=", log_bool(spec_.stdin.has_value())});

  if (auto valid = validate(); !valid) return failure(valid.error());
  prepare_environment();
  prepare_notify_socket();

  uint64_t now = monotonic_ns();
  uint64_t allowed = static_cast<uint64_t>(spec_.timeout_ns);
  deadline_ns_ = allowed > UINT64_MAX - now ? UINT64_MAX : now + allowed;
  phase_ = RunPhase::starting;
  if (auto started = start_child(); !started) {
    if (pid_ > 0) return terminate(started.error());
    notify_.close();
    return failure(started.error());
  }
  if (auto writer = start_stdin_writer(); !writer) return terminate(writer.error());

  phase_ = RunPhase::reading;
  if (auto read = read_outputs(); !read) return terminate(read.error());
  if (spec_.stop_at_stdout_max && stdout_.size() > spec_.stdout_max) return early_stop();

  phase_ = RunPhase::waiting;
  if (auto exited = wait_for_exit(); !exited) return terminate(exited.error());

  phase_ = RunPhase::finishing;
  // The child has exited and its outputs are closed: nothing is signalled.
  // A child it left in the group with its outputs closed may still run
  // there; its group stays recorded, so that the next start can end it
  // should this installer be killed.
  report_.group_accounted = group_gone();
  if (!report_.group_accounted) group_record_.keep();
  notify_.close();
  if (auto written = finish_stdin_writer(); !written) {
    prepare_output_tails();
    return failure(written.error());
  }
  CommandResult result;
  result.status = report_.status;
  result.code = report_.code;
  return finish(std::move(result));
}

}  // namespace

std::string_view subprocess_status_name(SubprocessStatus status) noexcept {
  switch (status) {
    case SubprocessStatus::exited: return "exited";
    case SubprocessStatus::signal: return "signal";
    case SubprocessStatus::stopped: return "stopped";
    case SubprocessStatus::unknown: return "unknown";
  }
  return "unknown";
}

std::string_view failure_class_name(SubprocessFailureClass failure_class) noexcept {
  switch (failure_class) {
    case SubprocessFailureClass::invalid_request: return "invalid_request";
    case SubprocessFailureClass::spawn: return "spawn";
    case SubprocessFailureClass::read: return "read";
    case SubprocessFailureClass::wait: return "wait";
    case SubprocessFailureClass::stdin_write: return "stdin_write";
    case SubprocessFailureClass::timeout: return "timeout";
    case SubprocessFailureClass::canceled: return "canceled";
    case SubprocessFailureClass::overflow: return "overflow";
    case SubprocessFailureClass::internal: return "internal";
  }
  return "internal";
}

std::string_view notify_phase_group_name(NotifyPhaseGroup group) noexcept {
  switch (group) {
    case NotifyPhaseGroup::preparing: return "preparing";
    case NotifyPhaseGroup::copying: return "copying";
    case NotifyPhaseGroup::finishing: return "finishing";
  }
  return "preparing";
}

DecodedStatus decode_wait_status(uint32_t raw) noexcept {
  uint32_t low16 = raw & 0xffffu;
  if ((raw & 0x7fu) == 0) return {SubprocessStatus::exited, (raw >> 8) & 0xffu};
  if (low16 >= 1 && low16 <= 255) return {SubprocessStatus::signal, raw & 0x7fu};
  if ((raw & 0xffu) >= 0x7fu) return {SubprocessStatus::stopped, (raw >> 8) & 0xffu};
  return {SubprocessStatus::unknown, raw};
}

Result<CommandResult> subprocess_run(const CommandSpec& spec) {
  SubprocessRun run(spec);
  return run.execute();
}

void free_command_result(CommandResult& result) noexcept {
  result.stdout.reset();
  result.stderr.reset();
}

void log_progress_unavailable(std::string_view text) noexcept {
  diagnostic_log(DiagnosticLevel::warn, {"progress=unavailable cause=", text});
}

namespace {
Result<CommandResult> run_system_command(void*, const CommandSpec& spec) { return subprocess_run(spec); }
}  // namespace

CommandRunner system_command_runner() noexcept { return {nullptr, run_system_command}; }

CommandRunner CancellableRunner::as_runner() const noexcept {
  auto run = [](void* context, const CommandSpec& spec) -> Result<CommandResult> {
    const auto& self = *static_cast<const CancellableRunner*>(context);
    if (spec.cancel != nullptr || self.cancel == nullptr) return self.runner(spec);
    CommandSpec with_flag = spec;
    with_flag.cancel = self.cancel;
    return self.runner(with_flag);
  };
  // The runner's context is untyped; the adaptor only reads it.
  return {const_cast<CancellableRunner*>(this), run};
}

}  // namespace zox
