/*
 * Sets up a FUSE mount that a forked server answers until the one file is opened, and then leaves
 * attribute requests unanswered. The constructor forks a server, which moves into a private mount
 * namespace, mounts a FUSE file system over a temporary directory and forks a holder. The holder
 * opens the file and sends its pid back through a pipe, and the server then runs serve() for good.
 * The parent waits up to 10 seconds for that pid, or for a negative errno, on the pipe.
 * stop_server() and the destructor kill the server and then the holder, and remove the directory.
 */
#include "tests/fakes/silent_fuse.h"

#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace zox {
namespace {

// Node 1 is the root of a FUSE mount; the mount has only one other node, the file.
constexpr uint64_t kRootNode = 1;
constexpr uint64_t kFileNode = 2;
constexpr const char* kFileName = "file";

// An error reply sends the header alone, and its len counts only the header. The result of writev
// is ignored.
void reply(int fd, uint64_t unique, int error, const void* body, size_t size) {
  fuse_out_header out{};
  out.len = static_cast<uint32_t>(sizeof out + (error == 0 ? size : 0));
  out.error = error;
  out.unique = unique;
  iovec parts[2] = {{&out, sizeof out}, {const_cast<void*>(body), error == 0 ? size : 0}};
  (void)!::writev(fd, parts, 2);
}

// The root is a directory with two links; any other node id is reported as a regular one-link
// file.
void fill_attr(fuse_attr& attr, uint64_t node) {
  attr = {};
  attr.ino = node;
  attr.mode = node == kRootNode ? (S_IFDIR | 0755) : (S_IFREG | 0644);
  attr.nlink = node == kRootNode ? 2 : 1;
  attr.blksize = 4096;
}

// Answers what a lookup and an open of the one file need, with attributes
// that are never valid for long; once the file is open, a request for fresh
// attributes is read and never answered. Runs until the connection ends.
[[noreturn]] void serve(int fd) {
  // The 128 KiB buffer is static, which keeps it off the stack of the forked child.
  static char buffer[1 << 17];
  bool silent = false;
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    // These errno values are retried instead of being taken as the end of the connection.
    if (got < 0 && (errno == EINTR || errno == ENOENT)) continue;
    // A read shorter than a header, including 0 or any other error, ends the server process.
    if (got < static_cast<ssize_t>(sizeof(fuse_in_header))) ::_exit(0);
    const auto* in = reinterpret_cast<const fuse_in_header*>(buffer);
    const char* body = buffer + sizeof(fuse_in_header);
    switch (in->opcode) {
      // The reply uses the header's protocol version and echoes the kernel's readahead.
      case FUSE_INIT: {
        const auto* init = reinterpret_cast<const fuse_init_in*>(body);
        fuse_init_out out{};
        out.major = FUSE_KERNEL_VERSION;
        out.minor = FUSE_KERNEL_MINOR_VERSION;
        out.max_readahead = init->max_readahead;
        out.max_background = 16;
        out.congestion_threshold = 12;
        out.max_write = 4096;
        out.time_gran = 1;
        reply(fd, in->unique, 0, &out, sizeof out);
        break;
      }
      case FUSE_LOOKUP: {
        // The body of a lookup is the NUL-terminated name; only "file" under the root exists.
        if (in->nodeid != kRootNode || std::strcmp(body, kFileName) != 0) {
          reply(fd, in->unique, -ENOENT, nullptr, 0);
          break;
        }
        // entry_valid keeps the name cached for an hour, while the zeroed attribute timeouts make
        // any fresh stat go back to the server.
        fuse_entry_out out{};
        out.nodeid = kFileNode;
        out.generation = 1;
        out.entry_valid = 3600;
        fill_attr(out.attr, kFileNode);
        reply(fd, in->unique, 0, &out, sizeof out);
        break;
      }
      case FUSE_GETATTR: {
        // Once silent, a getattr is read and never answered, so the caller waits until the server
        // dies.
        if (silent) break;
        fuse_attr_out out{};
        fill_attr(out.attr, in->nodeid);
        reply(fd, in->unique, 0, &out, sizeof out);
        break;
      }
      case FUSE_OPEN: {
        fuse_open_out out{};
        out.fh = 1;
        reply(fd, in->unique, 0, &out, sizeof out);
        // silent is set only after the open reply has been written, so the holder's own open
        // completes.
        silent = true;
        break;
      }
      // These take no reply; an ignored interrupt keeps the stalled getattr pending.
      case FUSE_FORGET:
      case FUSE_BATCH_FORGET:
      case FUSE_INTERRUPT: break;
      // Any other operation is refused with ENOSYS.
      default: reply(fd, in->unique, -ENOSYS, nullptr, 0); break;
    }
  }
}

// The errno is sent as a negative value so the parent can tell it from the holder's positive pid.
[[noreturn]] void fail_setup(int ready, int error) {
  pid_t report = -error;
  (void)!::write(ready, &report, sizeof report);
  ::_exit(1);
}

}  // namespace

SilentFuse::SilentFuse() {
  char pattern[] = "/tmp/zox-fuse-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    why_ = "no scratch directory";
    return;
  }
  dir_ = pattern;
  int fuse = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fuse < 0) {
    why_ = std::string("/dev/fuse: ") + std::strerror(errno);
    return;
  }
  // rootmode is the octal directory type bit, and fd hands the open /dev/fuse connection to the
  // mount.
  std::string options = "fd=" + std::to_string(fuse) + ",rootmode=40000,user_id=0,group_id=0";
  std::string file = dir_ + "/" + kFileName;
  int ready[2];
  // The pipe carries either the holder's pid or a setup error from the child processes to the
  // parent.
  if (::pipe2(ready, O_CLOEXEC) != 0) {
    ::close(fuse);
    why_ = "no pipe";
    return;
  }
  pid_t server = ::fork();
  if (server == 0) {
    // Only calls that are safe after a fork of a threaded program.
    ::close(ready[0]);
    // Recursive private propagation keeps the mount made below from reaching the host's namespace.
    if (::unshare(CLONE_NEWNS) != 0) fail_setup(ready[1], errno);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail_setup(ready[1], errno);
    if (::mount("zox-silent", dir_.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
      fail_setup(ready[1], errno);
    // The holder is forked after the mount, inside the same namespace, so it sees the mounted
    // file.
    if (::fork() == 0) {
      // The holder: without the server's end of the connection, so that
      // the connection ends with the server.
      ::close(fuse);
      // This open drives the LOOKUP and then the OPEN, after which the server goes silent.
      if (::open(file.c_str(), O_RDONLY) < 0) fail_setup(ready[1], errno);
      pid_t self = ::getpid();
      (void)!::write(ready[1], &self, sizeof self);
      ::close(ready[1]);
      // The holder only keeps the descriptor open until it is killed.
      for (;;) ::pause();
    }
    ::close(ready[1]);
    // serve() never returns.
    serve(fuse);
  }
  ::close(fuse);
  ::close(ready[1]);
  // The parent closed its own copies first, so if the children die, the pipe reaches end of file
  // instead of blocking.
  if (server < 0) {
    ::close(ready[0]);
    why_ = "no fork";
    return;
  }
  server_ = server;
  pid_t report = 0;
  pollfd wait{ready[0], POLLIN, 0};
  // Success needs a full pid_t with a positive value. A hangup with no data reads 0 bytes and
  // falls through to "set-up did not finish".
  if (::poll(&wait, 1, 10'000) == 1 && ::read(ready[0], &report, sizeof report) == sizeof report && report > 0) {
    holder_ = report;
  } else {
    why_ = report < 0 ? std::string("set-up: ") + std::strerror(-report) : "set-up did not finish";
  }
  ::close(ready[0]);
}

void SilentFuse::stop_server() {
  if (server_ <= 0) return;
  ::kill(server_, SIGKILL);
  // The wait is retried on EINTR; server_ is set to -1 afterwards so a second call and the
  // destructor do nothing.
  while (::waitpid(server_, nullptr, 0) < 0 && errno == EINTR) {
  }
  server_ = -1;
}

SilentFuse::~SilentFuse() {
  // The server is stopped first, so the holder's pending requests fail and it can be killed and
  // reaped.
  stop_server();
  if (holder_ > 0) {
    ::kill(holder_, SIGKILL);
    // Ours to reap only when this process is a subreaper.
    while (::waitpid(holder_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  if (!dir_.empty()) {
    std::error_code ignored;
    // remove() deletes only an empty directory; the mount lived in the server's namespace, so the
    // host side is plain.
    std::filesystem::remove(dir_, ignored);
  }
}

}  // namespace zox
