/*
 * Receives systemd-repart progress on an AF_UNIX datagram socket and turns each datagram into a
 * phase group and a percentage. bind creates the non-blocking socket with SO_PASSCRED and keeps
 * the bound path. Each drain call then takes up to 128 queued datagrams, drops those from unwanted
 * senders, and passes parsed progress to the callback. close shuts the descriptor and unlinks the
 * path. bind relies on notify_path_usable and drain on parse_notify_datagram.
 */
#include "installer/process/notify_socket.h"

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "installer/process/command_runner.h"

namespace zox {
namespace {

// A datagram longer than this is reported truncated and is skipped in drain.
constexpr size_t datagram_max = 1024;
// Bounds one drain pass, so a steady stream of datagrams cannot keep drain looping. Failed
// receives other than EAGAIN also count toward this limit.
constexpr int receive_attempts = 128;

struct PhaseName {
  std::string_view name;
  NotifyPhaseGroup group;
};
// Maps each accepted phase name to one of three display groups. A name missing here makes the
// whole datagram unparsable.
constexpr std::array<PhaseName, 11> phase_names = {{
    {"loading-definitions", NotifyPhaseGroup::preparing},
    {"loading-table", NotifyPhaseGroup::preparing},
    {"opening-copy-block-sources", NotifyPhaseGroup::preparing},
    {"acquiring-partition-labels", NotifyPhaseGroup::preparing},
    {"placing", NotifyPhaseGroup::preparing},
    {"wiping-disk", NotifyPhaseGroup::preparing},
    {"wiping-partition", NotifyPhaseGroup::preparing},
    {"copying-partition", NotifyPhaseGroup::copying},
    {"formatting-partition", NotifyPhaseGroup::finishing},
    {"adjusting-partition", NotifyPhaseGroup::finishing},
    {"writing-table", NotifyPhaseGroup::finishing},
}};

constexpr std::string_view phase_key = "X_SYSTEMD_PHASE=";
constexpr std::string_view progress_key = "X_SYSTEMD_PHASE_PROGRESS=";

}  // namespace

// Splits at newlines and looks only at the phase and progress lines, so lines such as READY=1 pass
// unread. A repeated key, an unknown phase, or a percentage that is not 1 to 3 digits within
// 0..100 rejects the whole datagram, and so does having no phase at all. For example,
// "X_SYSTEMD_PHASE=placing" alone gives preparing at 0 percent.
std::optional<NotifyProgress> parse_notify_datagram(std::string_view datagram) noexcept {
  std::optional<NotifyPhaseGroup> phase;
  std::optional<uint8_t> percent;
  while (!datagram.empty()) {
    size_t end = datagram.find('\n');
    std::string_view line = datagram.substr(0, end);
    // With no newline left, end is npos and the whole rest is consumed, which ends the loop.
    datagram.remove_prefix(end == std::string_view::npos ? datagram.size() : end + 1);

    if (line.starts_with(phase_key)) {
      if (phase) return std::nullopt;
      std::string_view name = line.substr(phase_key.size());
      for (const PhaseName& known : phase_names)
        if (known.name == name) phase = known.group;
      if (!phase) return std::nullopt;
    } else if (line.starts_with(progress_key)) {
      if (percent) return std::nullopt;
      std::string_view digits = line.substr(progress_key.size());
      // The three-digit cap keeps value small before the range check and rejects padded forms such
      // as "0042".
      if (digits.empty() || digits.size() > 3) return std::nullopt;
      unsigned value = 0;
      for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
      }
      if (value > 100) return std::nullopt;
      percent = static_cast<uint8_t>(value);
    }
  }
  if (!phase) return std::nullopt;
  return NotifyProgress{*phase, percent.value_or(0)};
}

// sun_path must hold the path plus its terminating NUL. An embedded NUL would silently shorten the
// bound name.
bool notify_path_usable(std::string_view path) noexcept {
  return !path.empty() && path.size() < sizeof(sockaddr_un::sun_path) &&
         path.find('\0') == std::string_view::npos;
}

Result<NotifySocket> NotifySocket::bind(std::string_view path) {
  if (!notify_path_usable(path)) return fail(Error::InvalidNotifyPath);
  NotifySocket socket;
  // SO_PASSCRED, set below, makes the kernel attach the sender's credentials to each datagram;
  // drain's uid check needs them.
  socket.fd_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket.fd_) return fail(error_from_errno(errno));
  int on = 1;
  if (::setsockopt(socket.fd_.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0)
    return fail(error_from_errno(errno));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  // The length counts the family field, the path and one NUL byte. address was zero-initialised,
  // so that byte is already NUL.
  socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  if (::bind(socket.fd_.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0)
    return fail(error_from_errno(errno));
  // After a successful bind the file exists. If the path cannot be stored it is unlinked here,
  // because close would no longer know it.
  try {
    socket.path_.assign(path);
  } catch (const std::bad_alloc&) {
    ::unlink(std::string(path).c_str());
    return fail(Error::OutOfMemory);
  }
  return socket;
}

void NotifySocket::drain(const ProgressCallback& callback) noexcept {
  if (!fd_) return;
  const uid_t own_uid = ::geteuid();
  for (int attempt = 0; attempt < receive_attempts; ++attempt) {
    char datagram[datagram_max];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    iovec vector{datagram, sizeof datagram};
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    // MSG_TRUNC makes recvmsg return the datagram's full length even when it exceeded the buffer,
    // which lets the next check drop oversized datagrams.
    ssize_t n = ::recvmsg(fd_.get(), &message, MSG_DONTWAIT | MSG_TRUNC | MSG_CMSG_CLOEXEC);
    if (n < 0) {
      // An empty queue ends the pass; any other error moves on to the next attempt.
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      continue;
    }
    if (static_cast<size_t>(n) > sizeof datagram || (message.msg_flags & MSG_TRUNC)) continue;

    const ucred* sender = nullptr;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
          c->cmsg_len == CMSG_LEN(sizeof(ucred)))
        sender = reinterpret_cast<const ucred*>(CMSG_DATA(c));
      // A sender may pass descriptors along; they are never wanted here.
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
        // Received descriptors now belong to this process, so they are closed at once.
        // MSG_CMSG_CLOEXEC already kept them out of child programs.
        size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        const int* fds = reinterpret_cast<const int*>(CMSG_DATA(c));
        for (size_t i = 0; i < count; ++i) ::close(fds[i]);
      }
    }
    // Drops datagrams that came without credentials or from a user other than root or this
    // process's effective user.
    if (sender == nullptr || (sender->uid != 0 && sender->uid != own_uid)) continue;

    auto progress = parse_notify_datagram({datagram, static_cast<size_t>(n)});
    if (progress && callback.function != nullptr) callback.function(callback.context, *progress);
  }
}

void NotifySocket::close() noexcept {
  // Once both the descriptor and the path are cleared there is nothing left to do, so a later
  // call, such as the one from the destructor, returns at once.
  if (!fd_ && path_.empty()) return;
  // The path must go even while the calling task is being cancelled.
  int old_state = 0;
  // Turning cancellation off keeps a cancellation point inside close or unlink from ending the
  // thread before the path is removed. The previous state is restored at the end.
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old_state);
  fd_.reset();
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
  pthread_setcancelstate(old_state, nullptr);
}

}  // namespace zox
