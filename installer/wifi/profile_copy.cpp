/*
 * Copies one iwd network profile from the live iwd directory into a target directory, and also
 * takes and checks snapshots of a profile directory. The reference recorded earlier is checked
 * first, and both directories must be root-owned with mode exactly 0700. The source is opened
 * without following links and its status must match the reference both before and after the copy.
 * Its bytes go into a temporary file with a random name, which is synced and then renamed into
 * place without replacing anything. The directory is then synced, and the copy buffer is wiped on
 * every return.
 */
#include "installer/wifi/profile_copy.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <memory>
#include <cerrno>
#include <string>

#include "base/random.h"
#include "base/secret.h"
#include "base/unique_fd.h"

namespace zox {
namespace {

constexpr uint32_t kPrivateDirectoryMode = 0700;
constexpr uint32_t kPrivateFileMode = 0600;
// renameat2's flags value that makes the rename fail with EEXIST rather than replace an existing
// name.
constexpr unsigned kRenameNoReplace = 1;

// Uses 128 bits so that seconds times 1e9 cannot overflow.
__int128 mtime_ns(const struct stat& status) {
  return static_cast<__int128>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec;
}

Result<struct stat> stat_profile_fd(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return fail(Error::ProfileStatFailed);
  return status;
}

// Masks with 07777, so setuid, setgid and sticky bits count: 01700 is refused just as 0755 is.
Result<void> check_profile_dir_fd(int fd) {
  struct stat status = TRY(stat_profile_fd(fd));
  if (!S_ISDIR(status.st_mode) || status.st_uid != 0 || (status.st_mode & 07777) != kPrivateDirectoryMode)
    return fail(Error::UnsafeProfileDirectory);
  return {};
}

Result<void> check_profile_stat(const struct stat& status) {
  if (!S_ISREG(status.st_mode) || status.st_uid != 0 || (status.st_mode & 07777) != kPrivateFileMode ||
      status.st_size < 0 || static_cast<uint64_t>(status.st_size) > kMaxProfileSize)
    return fail(Error::UnsafeProfile);
  return {};
}

// Device, inode, size and mtime down to the nanosecond must all equal the reference. A file that
// was replaced or rewritten since the snapshot fails with ProfileChanged.
Result<void> check_profile_unchanged(const ProfileEntry& entry, const struct stat& status) {
  if (status.st_dev != entry.device || status.st_ino != entry.inode ||
      static_cast<uint64_t>(status.st_size) != entry.size || mtime_ns(status) != entry.mtime_ns)
    return fail(Error::ProfileChanged);
  return {};
}

// Also compares mode and owner, which check_profile_unchanged does not look at. A chmod or chown
// made during the copy is therefore caught.
bool same_status(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size && a.st_mode == b.st_mode &&
         a.st_uid == b.st_uid && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

ssize_t read_retry_eintr(int fd, void* buffer, size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, buffer, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

int fsync_retry_eintr(int fd) {
  for (;;) {
    int r = ::fsync(fd);
    if (r == 0 || errno != EINTR) return r;
  }
}

// A short write continues from where it stopped. A write of 0 counts as failure, so the loop
// cannot spin forever.
Result<void> write_all(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(Error::ProfileCopyFailed);
    data += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

// The name must be plain and carry an iwd suffix, and must equal the entry's name. The entry must
// describe a root-owned 0600 regular file within the size limit.
Result<void> check_reference(const WifiProfileRef& profile) {
  const ProfileEntry& entry = profile.entry;
  if (!is_plain_profile_name(profile.file_name) || !is_iwd_profile_name(profile.file_name) ||
      profile.file_name != entry.name || entry.size > kMaxProfileSize || entry.mode != kPrivateFileMode ||
      entry.uid != 0 || entry.kind != ProfileEntryKind::regular)
    return fail(Error::UnsafeProfile);
  return {};
}

// O_NOFOLLOW refuses a path whose last component is a symbolic link.
Result<UniqueFd> open_directory(std::string_view path) {
  const std::string path_z(path);
  UniqueFd fd(::open(path_z.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(Error::ProfileOpenFailed);
  return fd;
}

// The temporary file in the target directory: closed and removed when it goes
// out of scope unless it was published.
class TemporaryProfile {
 public:
  // The directory descriptor is borrowed and must stay open for the object's whole life. In
  // copy_checked, the UniqueFd that owns it outlives the temporary.
  TemporaryProfile(int directory, std::string name, UniqueFd fd)
      : directory_(directory), name_(std::move(name)), fd_(std::move(fd)) {}
  // The descriptor is closed first. After published(), the temporary name no longer exists and is
  // not removed.
  ~TemporaryProfile() {
    fd_.reset();
    if (!published_) ::unlinkat(directory_, name_.c_str(), 0);
  }
  TemporaryProfile(const TemporaryProfile&) = delete;
  TemporaryProfile& operator=(const TemporaryProfile&) = delete;

  int fd() const { return fd_.get(); }
  const char* name() const { return name_.c_str(); }
  void published() { published_ = true; }

 private:
  int directory_;
  std::string name_;
  UniqueFd fd_;
  bool published_ = false;
};

// O_EXCL with O_NOFOLLOW fails when anything, a link included, already has the name. Any error
// return after the open destroys the temporary and so removes the file.
Result<std::unique_ptr<TemporaryProfile>> create_temporary(int directory) {
  std::string name = ".zox-iwd-" + TRY(random_name_string()) + ".tmp";
  UniqueFd fd(::openat(directory, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       kPrivateFileMode));
  if (!fd) return fail(Error::ProfileCopyFailed);
  auto temporary = std::make_unique<TemporaryProfile>(directory, std::move(name), std::move(fd));
  // The umask may have taken bits away; the file must read 0600 exactly.
  if (::fchmod(temporary->fd(), kPrivateFileMode) != 0) return fail(Error::ProfileCopyFailed);
  return temporary;
}

// Copies what the reference says the source holds, and fails when the source
// turns out longer or shorter than that.
Result<void> copy_contents(int source, int destination, uint64_t expected, std::span<uint8_t> buffer) {
  uint64_t copied = 0;
  while (copied < expected) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(expected - copied, buffer.size()));
    ssize_t n = read_retry_eintr(source, buffer.data(), want);
    if (n < 0) return fail(Error::ProfileCopyFailed);
    if (n == 0) break;
    if (copied + static_cast<uint64_t>(n) > kMaxProfileSize) return fail(Error::ProfileTooLarge);
    TRY(write_all(destination, buffer.data(), static_cast<size_t>(n)));
    copied += static_cast<uint64_t>(n);
  }
  if (copied != expected) return fail(Error::ProfileChanged);
  ssize_t extra = read_retry_eintr(source, buffer.data(), 1);
  if (extra < 0) return fail(Error::ProfileCopyFailed);
  if (extra != 0) return fail(Error::ProfileChanged);
  return {};
}

Result<void> copy_into_target(int source_dir, int target_dir, const WifiProfileRef& profile,
                              std::span<uint8_t> buffer) {
  const ProfileEntry& entry = profile.entry;
  // O_NONBLOCK keeps a fifo put in the file's place from stalling the open;
  // the status check refuses it right after.
  UniqueFd source(::openat(source_dir, profile.file_name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!source) return fail(Error::ProfileOpenFailed);
  // The source descriptor itself is checked, so the file that was opened is the one that was
  // judged.
  struct stat first = TRY(stat_profile_fd(source.get()));
  TRY(check_profile_stat(first));
  TRY(check_profile_unchanged(entry, first));

  std::unique_ptr<TemporaryProfile> temporary = TRY(create_temporary(target_dir));
  TRY(copy_contents(source.get(), temporary->fd(), entry.size, buffer));

  // A second status taken after the copy shows that the file was not altered while it was being
  // read.
  struct stat second = TRY(stat_profile_fd(source.get()));
  TRY(check_profile_unchanged(entry, second));
  if (!same_status(first, second)) return fail(Error::ProfileChanged);

  // The data is synced before its name is published, and the written file is re-checked for owner,
  // mode, type and exact size.
  if (fsync_retry_eintr(temporary->fd()) != 0) return fail(Error::ProfileCopyFailed);
  struct stat written = TRY(stat_profile_fd(temporary->fd()));
  TRY(check_profile_stat(written));
  if (static_cast<uint64_t>(written.st_size) != entry.size) return fail(Error::ProfileChanged);

  // The no-replace rename leaves any existing profile untouched; EEXIST maps to ProfileExists.
  if (renameat_noreplace(target_dir, temporary->name(), target_dir, profile.file_name.c_str()) != 0)
    return fail(errno == EEXIST ? Error::ProfileExists : Error::ProfilePublishFailed);
  // From here the temporary name is gone, so the destructor must not remove anything.
  temporary->published();

  // Syncing the directory makes the new name itself durable.
  if (fsync_retry_eintr(target_dir) != 0) {
    // A profile whose directory entry may not survive a crash is taken back.
    ::unlinkat(target_dir, profile.file_name.c_str(), 0);
    (void)fsync_retry_eintr(target_dir);
    return fail(Error::ProfileCopyFailed);
  }
  return {};
}

// The reference is checked before anything is opened. The later opens are made relative to the two
// directory descriptors that were checked, not by path.
Result<void> copy_checked(std::span<uint8_t> buffer, std::string_view target_directory,
                          const WifiProfileRef& profile) {
  TRY(check_reference(profile));
  UniqueFd source_dir = TRY(open_directory(kLiveIwdDirectory));
  UniqueFd target_dir = TRY(open_directory(target_directory));
  TRY(check_profile_dir_fd(source_dir.get()));
  TRY(check_profile_dir_fd(target_dir.get()));
  return copy_into_target(source_dir.get(), target_dir.get(), profile, buffer);
}

}  // namespace

bool is_iwd_profile_name(std::string_view name) noexcept { return name.ends_with(".psk") || name.ends_with(".open"); }

// At least 5 bytes, the size of the shortest name such as "a.psk", and at most 255. There must be
// no '/', and "." and ".." are refused.
bool is_plain_profile_name(std::string_view name) noexcept {
  return name.size() >= 5 && name.size() <= 255 && name.find('/') == std::string_view::npos && name != "." &&
         name != "..";
}

// Only psk and open networks have a profile file.
std::optional<std::string_view> iwd_profile_suffix(WifiSecurity security) noexcept {
  switch (security) {
    case WifiSecurity::psk:
      return ".psk";
    case WifiSecurity::open:
      return ".open";
    default:
      return std::nullopt;
  }
}

// Example: "Home Net" with psk gives "Home Net.psk". A 3-byte name containing '.' gives '=' plus 6
// lowercase hex digits plus the suffix, 1 + 2n characters before the suffix. An empty name or
// another security kind gives nothing.
std::optional<std::string> iwd_profile_file_name(std::string_view ssid, WifiSecurity security) {
  std::optional<std::string_view> suffix = iwd_profile_suffix(security);
  if (!suffix || ssid.empty()) return std::nullopt;
  // iwd tests the bytes in the C locale, so only ASCII letters and digits
  // count; a byte beyond ASCII sends the whole name to hexadecimal.
  bool verbatim = std::all_of(ssid.begin(), ssid.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '_' ||
           c == '-';
  });
  std::string name;
  if (verbatim) {
    name.assign(ssid);
  } else {
    name.assign(1 + 2 * ssid.size(), '=');
    hex_lower({reinterpret_cast<const uint8_t*>(ssid.data()), ssid.size()}, name.data() + 1);
  }
  name.append(*suffix);
  return name;
}

// A negative size is recorded as 0. The mode keeps only the permission bits, and the kind comes
// from the file type.
Result<ProfileEntry> profile_entry_from_stat(std::string_view name, const struct stat& status) {
  ProfileEntry entry;
  entry.mtime_ns = mtime_ns(status);
  entry.name = name;
  entry.device = status.st_dev;
  entry.inode = status.st_ino;
  entry.size = status.st_size < 0 ? 0 : static_cast<uint64_t>(status.st_size);
  entry.uid = status.st_uid;
  entry.mode = status.st_mode & 07777;
  entry.kind = S_ISDIR(status.st_mode)   ? ProfileEntryKind::directory
               : S_ISREG(status.st_mode) ? ProfileEntryKind::regular
               : S_ISLNK(status.st_mode) ? ProfileEntryKind::symlink
                                         : ProfileEntryKind::other;
  return entry;
}

// The directory's own status is recorded first. closedir closes the descriptor it owns, so the
// listing runs on a dup, which leaves fd free for fstatat. Only names with an iwd suffix are
// recorded, each without following links, so a link is recorded as a symlink and then refused. The
// whole snapshot is checked before it is returned.
Result<ProfileSnapshot> snapshot_profile_dir(void*, std::string_view directory) {
  const std::string path_z(directory);
  UniqueFd fd(::open(path_z.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(error_from_errno(errno));
  ProfileSnapshot snapshot;
  snapshot.directory = TRY(profile_entry_from_stat(directory, TRY(stat_profile_fd(fd.get()))));

  int listing_fd = ::dup(fd.get());
  if (listing_fd < 0) return fail(error_from_errno(errno));
  DIR* listing = ::fdopendir(listing_fd);
  if (listing == nullptr) {
    int saved = errno;
    ::close(listing_fd);
    return fail(error_from_errno(saved));
  }
  std::unique_ptr<DIR, int (*)(DIR*)> listing_owner(listing, ::closedir);
  for (;;) {
    // Cleared so that a null from readdir with errno still 0 means the end of the listing and not
    // a read error.
    errno = 0;
    dirent* item = ::readdir(listing);
    if (item == nullptr) {
      if (errno != 0) return fail(error_from_errno(errno));
      break;
    }
    std::string_view name = item->d_name;
    if (!is_iwd_profile_name(name)) continue;
    struct stat status {};
    if (::fstatat(fd.get(), item->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) return fail(Error::ProfileStatFailed);
    snapshot.entries.push_back(TRY(profile_entry_from_stat(name, status)));
  }
  TRY(check_profile_snapshot(snapshot));
  return snapshot;
}

// One unsafe profile entry fails the whole snapshot. Entries without an iwd suffix are skipped.
Result<void> check_profile_snapshot(const ProfileSnapshot& snapshot) {
  const ProfileEntry& directory = snapshot.directory;
  if (directory.kind != ProfileEntryKind::directory || directory.uid != 0 || directory.mode != kPrivateDirectoryMode)
    return fail(Error::UnsafeProfileDirectory);
  for (const ProfileEntry& entry : snapshot.entries) {
    if (!is_iwd_profile_name(entry.name)) continue;
    if (!is_plain_profile_name(entry.name) || entry.kind != ProfileEntryKind::regular || entry.uid != 0 ||
        entry.mode != kPrivateFileMode || entry.size > kMaxProfileSize)
      return fail(Error::UnsafeProfile);
  }
  return {};
}

// Returns -1 and sets errno on failure, as syscall does.
long renameat_noreplace(int old_directory, const char* old_name, int new_directory, const char* new_name) noexcept {
  return ::syscall(SYS_renameat2, old_directory, old_name, new_directory, new_name, kRenameNoReplace);
}

// The buffer lives on this call's stack. The first parameter is the copier's context and is not
// used.
Result<void> copy_iwd_profile(void*, std::string_view target_directory, const WifiProfileRef& profile) {
  std::array<uint8_t, kProfileCopyBufferSize> buffer;
  return copy_iwd_profile_through(buffer, target_directory, profile);
}

Result<void> copy_iwd_profile_through(std::span<uint8_t, kProfileCopyBufferSize> buffer,
                                      std::string_view target_directory, const WifiProfileRef& profile) {
  // The profile holds the network's secret: whatever happens, the buffer it
  // passed through is wiped before the copy returns.
  Result<void> copied = copy_checked(buffer, target_directory, profile);
  // Runs after success and failure alike, since copy_checked returns every error as a value.
  secure_zero(buffer.data(), buffer.size());
  return copied;
}

// Pairs a null context with copy_iwd_profile.
ProfileCopier iwd_profile_copier() noexcept { return {nullptr, copy_iwd_profile}; }

}  // namespace zox
