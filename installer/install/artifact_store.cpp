#include "installer/install/artifact_store.h"

#include <fcntl.h>
#include <sys/stat.h>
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

Error last_error() { return error_from_errno(errno); }

// The kernel reports a link in place of a directory as ENOTDIR when
// O_DIRECTORY is given; it is named for what it is.
Result<UniqueFd> open_dir_at(int parent_fd, const char* name) {
  UniqueFd fd(openat(parent_fd, name, kDirFlags));
  if (fd) return fd;
  int saved = errno;
  struct stat st {};
  if (saved == ENOTDIR && fstatat(parent_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(st.st_mode))
    return fail(Error::SymLinkLoop);
  return fail(error_from_errno(saved));
}

Result<void> verify_private_dir(int dir_fd) {
  struct stat st {};
  if (fstat(dir_fd, &st) != 0) return fail(last_error());
  if (!S_ISDIR(st.st_mode) || (st.st_mode & 0777) != 0700) return fail(Error::UnsafeArtifactMode);
  return {};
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
Result<UniqueFd> open_runtime_dir() { return open_private_dir_at(AT_FDCWD, "/run/zox"); }

Result<UniqueFd> open_attempt_dir(const AttemptPaths& paths) {
  auto component = parse_attempt_path(paths.attempt_dir);
  if (!component) return fail(Error::InvalidArtifact);
  // The name is copied onto the stack: shredding allocates nothing.
  std::array<char, kAttemptPathSize> name{};
  std::copy(component->begin(), component->end(), name.begin());
  UniqueFd runtime = TRY(open_runtime_dir());
  return open_private_dir_at(runtime.get(), name.data());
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

// One static zero block: shredding allocates nothing.
constexpr std::array<std::byte, 4096> kZeros{};

Result<void> overwrite_with_zeros(int fd, off_t size) {
  off_t offset = 0;
  while (offset < size) {
    size_t chunk = static_cast<size_t>(std::min<off_t>(size - offset, kZeros.size()));
    ssize_t written = pwrite(fd, kZeros.data(), chunk, offset);
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail(last_error());
    }
    if (written == 0) return fail(Error::WriteFailed);
    offset += written;
  }
  return {};
}

// A key that was not overwritten in full is left in place: removing it would
// hide data that is still on the disk.
Result<void> shred_repart_key(void*, const AttemptPaths& paths) {
  if (!paths.key_path) return {};
  UniqueFd attempt = TRY(open_attempt_dir(paths));
  UniqueFd key(openat(attempt.get(), kKeyName, O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (!key) return fail(last_error());
  struct stat st {};
  if (fstat(key.get(), &st) != 0) return fail(last_error());
  if (!S_ISREG(st.st_mode) || (st.st_mode & 07777) != 0600) return fail(Error::UnsafeArtifactMode);
  TRY(overwrite_with_zeros(key.get(), st.st_size));
  if (fsync(key.get()) != 0) return fail(last_error());
  if (unlinkat(attempt.get(), kKeyName, 0) != 0) return fail(last_error());
  return {};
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
