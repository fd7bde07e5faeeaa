#include "installer/blockdev/read_only_marks.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>

#include "base/fd_util.h"

namespace zox {
namespace {

constexpr size_t kMarkMax = 32;

bool all_digits(std::string_view text) noexcept {
  if (text.empty() || text.size() > 10) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// "8:3" as "read-only-8-3"; nothing for anything but two decimal numbers.
std::optional<std::string> mark_name(std::string_view maj_min) {
  size_t colon = maj_min.find(':');
  if (colon == std::string_view::npos || !all_digits(maj_min.substr(0, colon)) ||
      !all_digits(maj_min.substr(colon + 1)))
    return std::nullopt;
  std::string name(kReadOnlyMarkPrefix);
  name.append(maj_min.substr(0, colon)).push_back('-');
  name.append(maj_min.substr(colon + 1));
  return name;
}

// The name a mark is written under before it is renamed into place.
std::string temporary_name(std::string_view name) { return "." + std::string(name); }

std::optional<std::string> maj_min_of(std::string_view name) {
  if (!name.starts_with(kReadOnlyMarkPrefix)) return std::nullopt;
  std::string_view rest = name.substr(kReadOnlyMarkPrefix.size());
  size_t dash = rest.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string maj_min(rest);
  maj_min[dash] = ':';
  if (!mark_name(maj_min)) return std::nullopt;
  return maj_min;
}

std::optional<uint64_t> read_disk_seq(int dir, const char* name) {
  UniqueFd fd(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  char text[kMarkMax];
  ssize_t got = ::read(fd.get(), text, sizeof text);
  if (got <= 1 || static_cast<size_t>(got) >= sizeof text || text[got - 1] != '\n') return std::nullopt;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text, text + got - 1, value);
  if (ec != std::errc{} || end != text + got - 1) return std::nullopt;
  return value;
}

}  // namespace

Result<void> record_read_only_mark(const ReadOnlyMark& mark, std::string_view runtime_dir) {
  auto name = mark_name(mark.maj_min);
  if (!name) return fail(Error::InvalidRequest);
  UniqueFd dir = TRY(open_runtime_dir(runtime_dir));
  std::string temporary = temporary_name(*name);
  (void)::unlinkat(dir.get(), temporary.c_str(), 0);
  UniqueFd file(::openat(dir.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return fail(error_from_errno(errno));
  std::string text = std::to_string(mark.disk_seq) + "\n";
  auto written = write_all_fd(file.get(), text);
  file.reset();
  if (!written || ::renameat(dir.get(), temporary.c_str(), dir.get(), name->c_str()) != 0) {
    Error error = written ? error_from_errno(errno) : written.error();
    (void)::unlinkat(dir.get(), temporary.c_str(), 0);
    return fail(error);
  }
  return {};
}

Result<void> forget_read_only_mark(std::string_view maj_min, std::string_view runtime_dir) {
  auto name = mark_name(maj_min);
  if (!name) return fail(Error::InvalidRequest);
  UniqueFd dir = TRY(open_runtime_dir(runtime_dir));
  if (::unlinkat(dir.get(), name->c_str(), 0) != 0 && errno != ENOENT) return fail(error_from_errno(errno));
  return {};
}

Result<std::vector<ReadOnlyMark>> list_read_only_marks(std::string_view runtime_dir) {
  std::string path(runtime_dir);
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::vector<ReadOnlyMark>{};
    return fail(error_from_errno(errno));
  }
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    int saved = errno;
    ::close(fd);
    return fail(error_from_errno(saved));
  }
  std::vector<ReadOnlyMark> marks;
  while (struct dirent* entry = ::readdir(listing)) {
    auto maj_min = maj_min_of(entry->d_name);
    if (!maj_min) continue;
    auto disk_seq = read_disk_seq(::dirfd(listing), entry->d_name);
    if (disk_seq) marks.push_back({std::move(*maj_min), *disk_seq});
  }
  ::closedir(listing);
  return marks;
}

bool is_unfinished_read_only_mark(std::string_view name) {
  return name.starts_with('.') && maj_min_of(name.substr(1)).has_value();
}

}  // namespace zox
