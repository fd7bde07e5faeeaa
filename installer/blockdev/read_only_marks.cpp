/*
 * Keeps one small file per device number in the runtime directory, named from its major and minor
 * numbers and holding the disk sequence number followed by a newline. record_read_only_mark writes
 * under a dot-prefixed temporary name and renames it into place, so a file under the final name
 * never holds a partly written mark. list_read_only_marks reads the files of that prefix back as
 * marks, and is_unfinished_read_only_mark recognizes a temporary left behind. mark_name and
 * maj_min_of convert between the two forms, and maj_min_of checks its result through mark_name.
 */
#include "installer/blockdev/read_only_marks.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "base/fd_util.h"

namespace zox {
namespace {

bool all_digits(std::string_view text) noexcept {
  // Empty and over-long numbers are refused: "8:" and ":3" fail, and so does any number of 11
  // digits.
  if (text.empty() || text.size() > 10) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// "8:3" as "read-only-8-3"; nothing for anything but two decimal numbers.
std::optional<std::string> mark_name(std::string_view maj_min) {
  // Only the first colon splits; in "8:3:1" the minor part "3:1" is not all digits.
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

// "read-only-8-3" becomes "8:3"; "read-only-8-3-1" becomes "8:3-1", which mark_name refuses.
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
    // When the write succeeded, renameat is what failed and errno holds its cause; otherwise the
    // write's own error is kept.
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
  // ENOENT is no error, so forgetting a mark twice succeeds.
  if (::unlinkat(dir.get(), name->c_str(), 0) != 0 && errno != ENOENT) return fail(error_from_errno(errno));
  return {};
}

Result<std::vector<ReadOnlyMark>> list_read_only_marks(std::string_view runtime_dir) {
  std::vector<ReadOnlyMark> marks;
  // Files whose name does not convert back to a device number, or that hold other than exactly one
  // number, are skipped.
  for (NumberFile& file : TRY(list_number_files(runtime_dir, kReadOnlyMarkPrefix)))
    if (auto maj_min = maj_min_of(file.name); maj_min && file.values.size() == 1)
      marks.push_back({std::move(*maj_min), file.values[0]});
  return marks;
}

bool is_unfinished_read_only_mark(std::string_view name) {
  // ".read-only-8-3" qualifies: after the dot, the rest must be a well-formed mark name.
  return name.starts_with('.') && maj_min_of(name.substr(1)).has_value();
}

}  // namespace zox
