#include "installer/install/artifact_store.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>

#include "base/fd_util.h"
#include "base/random.h"
#include "base/unique_fd.h"
#include "installer/log/diagnostic_log.h"
#include "installer/model/delete_tree.h"

namespace zox {
namespace {

constexpr std::string_view kAttemptPrefix = "/run/zox/attempt-";
constexpr size_t kAttemptPathSize = kAttemptPrefix.size() + 32;
constexpr const char* kDefinitionsDir = "repart.d";
constexpr const char* kKeyName = "repart.key";
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// The store's directory handles only anchor the calls made relative to them
// and have their status read: O_PATH gives exactly that, and spares the
// kernel setting up (and tearing down) a directory listing on every open.
constexpr int kAnchorFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

Error last_error() { return error_from_errno(errno); }

// The kernel reports a link in place of a directory as ENOTDIR when
// O_DIRECTORY is given; it is named for what it is.
Result<UniqueFd> open_dir_at(int parent_fd, const char* name) {
  UniqueFd fd(openat(parent_fd, name, kAnchorFlags));
  if (fd) return fd;
  int saved = errno;
  struct stat st {};
  if (saved == ENOTDIR && fstatat(parent_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(st.st_mode))
    return fail(Error::SymLinkLoop);
  return fail(error_from_errno(saved));
}

Result<void> check_private_dir(const struct stat& st) {
  if (!S_ISDIR(st.st_mode) || (st.st_mode & 0777) != 0700) return fail(Error::UnsafeArtifactMode);
  return {};
}

Result<void> verify_private_dir(int dir_fd) {
  struct stat st {};
  if (fstat(dir_fd, &st) != 0) return fail(last_error());
  return check_private_dir(st);
}

// The directory that holds `dir_fd` at this moment, found through the
// handle itself rather than by a second walk of a path.
Result<void> verify_private_parent(int dir_fd) {
  struct stat st {};
  if (fstatat(dir_fd, "..", &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(last_error());
  return check_private_dir(st);
}

Result<void> verify_private_file(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return fail(last_error());
  if (!S_ISREG(st.st_mode) || (st.st_mode & 07777) != 0600) return fail(Error::UnsafeArtifactMode);
  return {};
}

Result<UniqueFd> open_private_dir_at(int parent_fd, const char* name) {
  UniqueFd dir = TRY(open_dir_at(parent_fd, name));
  TRY(verify_private_dir(dir.get()));
  return dir;
}

// /run/zox itself, verified like every directory of the store. Only its
// own last component must not be a link, so it is opened in one call.
Result<UniqueFd> open_runtime_root() { return open_private_dir_at(AT_FDCWD, "/run/zox"); }

// The attempt directory is looked up afresh on every call, by one walk of
// its whole path that refuses a link in any component; /run/zox is then
// verified as the attempt's parent through the attempt's own handle. That
// is one directory handle per call instead of two, which the key's shred
// feels. A kernel without openat2 gets the walk one component at a time.
Result<UniqueFd> open_attempt_dir(const AttemptPaths& paths) {
  auto component = parse_attempt_path(paths.attempt_dir);
  if (!component) return fail(Error::InvalidArtifact);
  // The path is copied onto the stack: shredding allocates nothing.
  std::array<char, kAttemptPathSize + 1> path{};
  std::copy(paths.attempt_dir.begin(), paths.attempt_dir.end(), path.begin());
  open_how how{};
  // Without O_NOFOLLOW a link as the last component is refused like any
  // other, as ELOOP (SymLinkLoop), rather than reported as no directory.
  how.flags = kAnchorFlags & ~O_NOFOLLOW;
  how.resolve = RESOLVE_NO_SYMLINKS;
  UniqueFd attempt(static_cast<int>(syscall(SYS_openat2, AT_FDCWD, path.data(), &how, sizeof how)));
  if (!attempt) {
    if (errno != ENOSYS) return fail(last_error());
    UniqueFd runtime = TRY(open_runtime_root());
    return open_private_dir_at(runtime.get(), path.data() + kRuntimeDir.size() + 1);
  }
  TRY(verify_private_dir(attempt.get()));
  TRY(verify_private_parent(attempt.get()));
  return attempt;
}

// Exclusive creation: an existing file or link of that name is an error. A
// file left by a failure stays for the attempt's deletion to remove.
Result<void> create_private_file(int dir_fd, const char* name, std::span<const std::byte> bytes) {
  UniqueFd file(openat(dir_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       kPrivateFileMode));
  if (!file) return fail(last_error());
  TRY(write_all_fd(file.get(), bytes));
  return verify_private_file(file.get());
}

std::span<const std::byte> as_bytes(std::string_view text) {
  return std::as_bytes(std::span(text.data(), text.size()));
}

Result<void> fill_attempt(int runtime_fd, const std::string& name, bool with_key,
                          AttemptPaths& paths) {
  paths.attempt_dir = std::string(kRuntimeDir) + "/" + name;
  UniqueFd attempt = TRY(open_private_dir_at(runtime_fd, name.c_str()));
  if (mkdirat(attempt.get(), kDefinitionsDir, 0700) != 0) return fail(last_error());
  TRY(open_private_dir_at(attempt.get(), kDefinitionsDir));
  paths.definitions_dir = paths.attempt_dir + "/" + kDefinitionsDir;
  if (with_key) paths.key_path = paths.attempt_dir + "/" + kKeyName;
  return {};
}

Result<AttemptPaths> create_attempt(void*, bool with_key) {
  UniqueFd run = TRY(open_dir_at(AT_FDCWD, "/run"));
  if (mkdirat(run.get(), "zox", 0700) != 0 && errno != EEXIST) return fail(last_error());
  UniqueFd runtime = TRY(open_private_dir_at(run.get(), "zox"));
  std::string name;
  for (;;) {
    name = "attempt-" + TRY(random_name_string());
    if (mkdirat(runtime.get(), name.c_str(), 0700) == 0) break;
    if (errno != EEXIST) return fail(last_error());
  }
  AttemptPaths paths;
  if (auto filled = fill_attempt(runtime.get(), name, with_key, paths); !filled) {
    (void)delete_tree(runtime.get(), name);
    return fail(filled.error());
  }
  return paths;
}

Result<void> write_repart_definition(void*, const AttemptPaths& paths, std::string_view name,
                                     std::string_view content, uint16_t mode) {
  if ((name != kEspDefinitionName && name != kRootDefinitionName) || mode != kPrivateFileMode)
    return fail(Error::InvalidArtifact);
  UniqueFd attempt = TRY(open_attempt_dir(paths));
  UniqueFd definitions = TRY(open_private_dir_at(attempt.get(), kDefinitionsDir));
  return create_private_file(definitions.get(), std::string(name).c_str(), as_bytes(content));
}

Result<void> write_repart_key(void*, const AttemptPaths& paths, std::span<const std::byte> key,
                              uint16_t mode) {
  if (mode != kPrivateFileMode || !paths.key_path) return fail(Error::InvalidArtifact);
  UniqueFd attempt = TRY(open_attempt_dir(paths));
  return create_private_file(attempt.get(), kKeyName, key);
}

// One static zero block: shredding allocates nothing. The pieces of a
// key go to the kernel a batch at a time, each piece the whole block (the
// last one shorter), so a key of a few kilobytes takes one system call.
constexpr std::array<std::byte, 4096> kZeros{};
constexpr size_t kPiecesPerWrite = 16;

Result<void> overwrite_with_zeros(int fd, off_t size) {
  std::array<iovec, kPiecesPerWrite> pieces;
  off_t offset = 0;
  while (offset < size) {
    int count = 0;
    for (off_t at = offset; at < size && count < static_cast<int>(pieces.size()); at += kZeros.size())
      pieces[count++] = {const_cast<std::byte*>(kZeros.data()),
                         static_cast<size_t>(std::min<off_t>(size - at, kZeros.size()))};
    ssize_t written = pwritev(fd, pieces.data(), count, offset);
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail(last_error());
    }
    if (written == 0) return fail(Error::WriteFailed);
    // A short write resumes at the first byte not yet overwritten.
    offset += written;
  }
  return {};
}

Result<void> shred_repart_key(void*, const AttemptPaths& paths) {
  if (!paths.key_path) return {};
  UniqueFd attempt = TRY(open_attempt_dir(paths));
  return shred_repart_key_in(attempt.get());
}

void discard_attempt(void* context, const AttemptPaths& paths) {
  UniqueFd runtime(open("/run/zox", kDirFlags));
  if (!runtime) return;
  auto component = parse_attempt_path(paths.attempt_dir);
  if (!component) return;
  if (auto shredded = shred_repart_key(context, paths);
      !shredded && shredded.error() != Error::FileNotFound)
    diagnostic_log(DiagnosticLevel::error,
                   {"artifact=key_shred_failed cause=", log_error(shredded.error())});
  (void)delete_tree(runtime.get(), *component);
}

constexpr bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

// A key that was not overwritten in full is left in place: removing it would
// hide data that is still on the disk.
Result<void> shred_repart_key_in(int attempt_fd) {
  UniqueFd key(openat(attempt_fd, kKeyName, O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (!key) return fail(last_error());
  struct stat st {};
  if (fstat(key.get(), &st) != 0) return fail(last_error());
  if (!S_ISREG(st.st_mode) || (st.st_mode & 07777) != 0600) return fail(Error::UnsafeArtifactMode);
  TRY(overwrite_with_zeros(key.get(), st.st_size));
  if (fsync(key.get()) != 0) return fail(last_error());
  if (unlinkat(attempt_fd, kKeyName, 0) != 0) return fail(last_error());
  return {};
}

std::optional<std::string_view> parse_attempt_path(std::string_view path) noexcept {
  if (path.size() != kAttemptPathSize || !path.starts_with(kAttemptPrefix)) return std::nullopt;
  if (!std::ranges::all_of(path.substr(kAttemptPrefix.size()), is_lower_hex)) return std::nullopt;
  return path.substr(kRuntimeDir.size() + 1);
}

ArtifactStore real_artifact_store() noexcept {
  return {
      .context = nullptr,
      .create_attempt = create_attempt,
      .write_repart_definition = write_repart_definition,
      .write_repart_key = write_repart_key,
      .shred_repart_key = shred_repart_key,
      .discard_attempt = discard_attempt,
  };
}

}  // namespace zox
