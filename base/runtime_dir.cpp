/*
 * Opens the installer's runtime directory and checks it through the opened handle, and lists small
 * number files in a directory. Checking with fstat on the handle means the directory judged is the
 * one later used through that descriptor. Listing opens each candidate relative to the listing's
 * own descriptor and parses it from one bounded read.
 */
#include "base/runtime_dir.h"

#include <dirent.h>

#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace zox {

Result<UniqueFd> open_runtime_dir(std::string_view path) {
  std::string dir(path);
  // An existing entry is not an error here; the checks that follow decide whether it can be used.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(error_from_errno(errno));
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // A symbolic link or a non-directory in place of the directory.
    if (errno == ELOOP || errno == ENOTDIR) return fail(Error::UnsafeRuntime);
    return fail(error_from_errno(errno));
  }
  UniqueFd handle(fd);
  struct stat st{};
  if (::fstat(handle.get(), &st) != 0) return fail(error_from_errno(errno));
  // 0077 covers every group and other permission bit, so a directory of mode 0750 is refused.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 0077) != 0)
    return fail(Error::UnsafeRuntime);
  return handle;
}

namespace {

constexpr size_t kNumberFileMax = 64;

bool read_number_file(int dir, const char* name, std::vector<uint64_t>& values) {
  // O_NONBLOCK keeps open from hanging on a FIFO that carries the prefix; the S_ISREG test then
  // rejects it.
  UniqueFd fd(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return false;
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  char text[kNumberFileMax];
  ssize_t got = ::read(fd.get(), text, sizeof text);
  // One read must bring the whole file: at least one digit and a line feed, fewer than 64 bytes,
  // and the line feed last. A file of 64 bytes or more fills the buffer and is refused.
  if (got <= 1 || static_cast<size_t>(got) >= sizeof text || text[got - 1] != '\n') return false;
  const char* at = text;
  // end stops before the line feed, so only the digits and blanks are parsed.
  const char* end = text + got - 1;
  for (;;) {
    uint64_t value = 0;
    auto [stop, ec] = std::from_chars(at, end, value);
    // from_chars accepts no sign or leading blank, and a value too large for uint64_t fails here,
    // so "7 18" gives 7 and 18 but "7  18" fails at the second blank.
    if (ec != std::errc{} || stop == at) return false;
    values.push_back(value);
    if (stop == end) return true;
    if (*stop != ' ') return false;
    at = stop + 1;
  }
}

}  // namespace

Result<std::vector<NumberFile>> list_number_files(std::string_view dir, std::string_view prefix) {
  std::string path(dir);
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // A missing directory is an empty listing, not an error.
    if (errno == ENOENT) return std::vector<NumberFile>{};
    return fail(error_from_errno(errno));
  }
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    int saved = errno;
    ::close(fd);
    return fail(error_from_errno(saved));
  }
  std::vector<NumberFile> files;
  while (struct dirent* entry = ::readdir(listing)) {
    std::string_view name = entry->d_name;
    std::vector<uint64_t> values;
    // An entry that cannot be opened or parsed is skipped, so one bad file does not fail the whole
    // listing.
    if (name.starts_with(prefix) && read_number_file(::dirfd(listing), entry->d_name, values))
      files.push_back({std::string(name), std::move(values)});
  }
  ::closedir(listing);
  return files;
}

}  // namespace zox
