/*
 * Turns raw evidence into files in a bundle directory. Every stored byte first goes through the
 * medium's filter program, and every item leaves at least one line in status.txt. The collectors
 * (live commands, key/value records, hash records, log tails, pstore folders) all end in
 * write_evidence_file, which runs run_filter and then store_filtered. They share the
 * EvidenceWriter's counters: used is charged for every stored file and status line and checked
 * against budget, refused counts files that were turned away, partial is set by any status other
 * than "available", and bit 0 of session.cancel stops the work. Installed files are reached only
 * through open_confined, which is built on openat2. status.txt is opened without creating it, so
 * it has to exist in the bundle before any item is written.
 */
#include "installer/diagnostics/collect/evidence_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "installer/diagnostics/collect/debug_commands.h"
#include "installer/model/sha256.h"

namespace zox {

namespace {

constexpr std::string_view kAvailable = "available";
constexpr std::string_view kBudgetSpent = "truncated: measured staging/output budget exhausted";
// The error-output cap for every evidence command, filter runs included.
constexpr uint64_t kFilterStderrLimit = 8 * 1024;
// A path of this length or more is refused before the system call, so 4096 bytes already gives
// NameTooLong.
constexpr size_t kPathLimit = 4096;
// The size of the stack buffer a file is hashed through, one pread per block.
constexpr size_t kHashBlock = 8192;
// What a listed name costs beyond its own bytes.
constexpr uint64_t kListingEntryCost = 16;

// Only bit 0 of the cancel word counts. A relaxed load is enough because the flag is polled and no
// other data is read through it.
bool canceled(const EvidenceWriter& writer) noexcept {
  return (writer.session.cancel.load(std::memory_order_relaxed) & 1) != 0;
}

// Once nothing more fits, no further item is read, run or filtered: the
// work would only end in the same status line.
bool budget_spent(const EvidenceWriter& writer) noexcept { return writer.used >= writer.budget; }

// Owns a command's outputs so that every exit wipes them.
struct CommandOutput {
  CommandResult result;
  // Runs on every exit, including a TRY that returns early after the command ran, so command
  // buffers never outlive the step.
  ~CommandOutput() { free_command_result(result); }
};

// Writes at an explicit offset and loops over short writes, retrying after EINTR. The descriptor's
// own file position is never used.
Result<void> write_all_at(int fd, std::string_view bytes, off_t offset) {
  while (!bytes.empty()) {
    ssize_t wrote = pwrite(fd, bytes.data(), bytes.size(), offset);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return fail(error_from_errno(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(wrote));
    offset += wrote;
  }
  return {};
}

Result<void> store_filtered(EvidenceWriter& writer, std::string_view name, std::string_view filtered,
                            bool truncated) {
  // The used <= budget test comes first so that budget - used cannot wrap around. For example,
  // with budget 1000, used 634 and 600 bytes to store, 600 > 366 and the file is refused.
  bool fits = writer.used <= writer.budget && filtered.size() <= writer.budget - writer.used;
  if (fits) {
    // Only the free-space query is done when the budget allows the file. Its failure is returned
    // as an error, not turned into a status line.
    const uint64_t free_bytes = TRY(statvfs_free_bytes(writer.bundle_path));
    // Besides the file itself, one probe bound of headroom has to remain free on the staging file
    // system.
    fits = free_bytes >= filtered.size() + kEvidenceProbeBound;
  }
  if (!fits) {
    // collect_pstore compares this counter to notice that a record was turned away.
    ++writer.refused;
    return append_status_line(writer, name, kBudgetSpent);
  }

  const std::string relative(name);
  // O_EXCL makes an existing name fail the step (PathAlreadyExists) instead of overwriting it, and
  // O_NOFOLLOW refuses a link planted at the name.
  UniqueFd file(openat(writer.bundle_dir.get(), relative.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return fail(error_from_errno(errno));
  struct stat status {};
  if (fstat(file.get(), &status) != 0) return fail(error_from_errno(errno));
  // The umask can strip bits from 0600. The file must end up exactly owner read/write, or nothing
  // is written into it.
  if ((status.st_mode & 07777) != 0600) return fail(Error::UnsafeStaging);
  TRY(write_all_at(file.get(), filtered, 0));
  // Charged only after the whole file is written. The status lines charge their own bytes.
  writer.used += filtered.size();
  TRY(append_status_line(writer, name, kAvailable));
  // The truncation note always follows the item's "available" line.
  if (truncated) TRY(append_status_line(writer, name, "truncated: filtered output exceeded probe bound"));
  return {};
}

Result<void> run_filter(EvidenceWriter& writer, std::string_view name, std::string_view raw) {
  if (writer.session.runner.run == nullptr) return fail(Error::NotSupported);
  CommandOutput filter{TRY(writer.session.runner(
      evidence_command_spec(writer, {"/usr/bin/zox-support", "--debug-filter"}, raw)))};
  const CommandResult& result = filter.result;
  // When the output hit the cap, the filter's exit status is not checked. A filter that prints 600
  // KiB and then exits 3 still yields a stored 512 KiB file.
  const bool truncated = result.stopped_at_stdout_max;
  if (!truncated && !(result.status == SubprocessStatus::exited && result.code == 0)) {
    // A failed filter stores nothing, and the raw bytes are never written in its place.
    return append_status_line(writer, name, "partial: filtering failed; no raw output retained");
  }
  return store_filtered(writer, name, result.stdout.view(), truncated);
}

// An item that could not be opened or read is reported, not returned; only
// a cancel stops the step.
Result<void> status_or_cancel(EvidenceWriter& writer, std::string_view name, Error error) {
  // Any error other than Canceled becomes its error_name as the item's status, for example "name:
  // FileNotFound", and the step goes on.
  if (error == Error::Canceled) return fail(error);
  return append_status_line(writer, name, error_name(error));
}

int openat2_call(int dir_fd, const char* path, const open_how& how) {
  // openat2 is reached through syscall directly with the struct's size, which the kernel needs to
  // read open_how.
  return static_cast<int>(syscall(SYS_openat2, dir_fd, path, &how, sizeof how));
}

// No normalisation is done. Directory entries reach this only after is_safe_package_text, which
// rules out "/", "." and "..".
std::string join(std::string_view directory, std::string_view entry) {
  std::string path(directory);
  path += '/';
  path += entry;
  return path;
}

}  // namespace

CommandSpec evidence_command_spec(EvidenceWriter& writer, std::vector<std::string> argv,
                                  std::optional<std::string_view> stdin) {
  CommandSpec spec =
      debug_command_spec(writer.session, OperationId::debug_collect, std::move(argv), stdin, Cancellable::yes);
  // Standard input gets the same cap as the output, so raw evidence larger than one probe bound is
  // not fed in.
  spec.stdin_max = kEvidenceProbeBound;
  spec.stdout_max = kEvidenceProbeBound;
  // Output past the cap is cut off and returned instead of failing the run, and the runner reports
  // the cut through stopped_at_stdout_max.
  spec.stop_at_stdout_max = true;
  spec.stderr_max = kFilterStderrLimit;
  return spec;
}

Result<void> append_status_line(EvidenceWriter& writer, std::string_view name, std::string_view status) {
  // Set before the write, so a status that fails to be written still marks the export partial.
  if (status != kAvailable) writer.partial = 1;
  std::string line;
  // The extra 3 bytes are for ": " and the newline.
  line.reserve(name.size() + status.size() + 3);
  line.append(name).append(": ").append(status).append("\n");
  // status.txt is not created here. It is appended to by writing at its current size, taken from
  // fstat, rather than by using O_APPEND.
  UniqueFd file(openat(writer.bundle_dir.get(), "status.txt", O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!file) return fail(error_from_errno(errno));
  struct stat status_info {};
  if (fstat(file.get(), &status_info) != 0) return fail(error_from_errno(errno));
  TRY(write_all_at(file.get(), line, status_info.st_size));
  // Status lines count against the budget too, so used can end slightly past budget, as with 1507
  // of 1500 in the pstore test.
  writer.used += line.size();
  return {};
}

Result<void> write_evidence_file(EvidenceWriter& writer, std::string_view name, std::string_view raw) {
  // The order is cancel first, then the budget, then the filter. A canceled export runs no filter,
  // and a spent budget costs only one status line.
  if (canceled(writer)) return fail(Error::Canceled);
  if (budget_spent(writer)) return append_status_line(writer, name, kBudgetSpent);
  return run_filter(writer, name, raw);
}

Result<void> capture_live_command(EvidenceWriter& writer, std::string_view name, std::vector<std::string> argv) {
  // A session without a runner is an error for the caller, checked even before cancel.
  if (writer.session.runner.run == nullptr) return fail(Error::NotSupported);
  if (canceled(writer)) return fail(Error::Canceled);
  if (budget_spent(writer)) return append_status_line(writer, name, kBudgetSpent);
  auto ran = writer.session.runner(evidence_command_spec(writer, std::move(argv), std::nullopt));
  // A command that could not be run is reported on its item, for example "FileNotFound" for a
  // missing program.
  if (!ran) return status_or_cancel(writer, name, ran.error());
  CommandOutput command{std::move(*ran)};
  const CommandResult& result = command.result;
  // The command's output is stored only through the filter, so its cap and the filter's cap both
  // apply.
  TRY(write_evidence_file(writer, name, result.stdout.view()));
  // This note comes after the item's own status lines from write_evidence_file.
  if (result.stopped_at_stdout_max) TRY(append_status_line(writer, name, "truncated: existing 512 KiB probe bound"));
  const bool clean_exit = result.status == SubprocessStatus::exited && result.code == 0;
  // A nonzero exit, a signal or any error output gets the companion file. Its stored content may
  // be empty when the error output was empty.
  if (!clean_exit || result.stderr.size() != 0) {
    TRY(append_status_line(writer, name, "partial/corrupt: reader reported an error; retained readable output"));
    std::string companion(name);
    companion += "-errors.txt";
    // The error output goes through the same filter and budget as any other evidence.
    TRY(write_evidence_file(writer, companion, result.stderr.view()));
  }
  return {};
}

Result<UniqueFd> open_confined(ConfinedRoot root, std::string_view path, WantKind kind) {
  // These are refused before the system call: a NUL would cut c_str short, and an absolute path
  // would ignore dir_fd.
  if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos) {
    return fail(Error::UnsafePath);
  }
  if (path.size() >= kPathLimit) return fail(Error::NameTooLong);
  open_how how{};
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; fstat then rejects the FIFO.
  // O_DIRECTORY makes a regular file fail with ENOTDIR, which maps to ConfinedOpenFailed.
  how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (kind == WantKind::directory ? O_DIRECTORY : 0);
  // os-release is a link into usr/lib on most systems; it alone is followed,
  // and then only inside the root.
  how.resolve = path == "etc/os-release" ? RESOLVE_NO_XDEV | RESOLVE_NO_MAGICLINKS | RESOLVE_IN_ROOT
                                         : RESOLVE_NO_XDEV | RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
  const std::string terminated(path);
  int fd;
  do {
    fd = openat2_call(root.dir_fd, terminated.c_str(), how);
  } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
  if (fd < 0) {
    // A link, an escape or a mount crossing all become UnsafePath.
    if (errno == ELOOP || errno == EXDEV) return fail(Error::UnsafePath);
    if (errno == ENOENT) return fail(Error::FileNotFound);
    return fail(Error::ConfinedOpenFailed);
  }
  UniqueFd opened(fd);
  struct stat status {};
  if (fstat(opened.get(), &status) != 0) return fail(error_from_errno(errno));
  // Anything that is not the wanted kind, such as a FIFO, a device or a directory asked for as a
  // file, is NotRegularFile.
  const bool right_kind = kind == WantKind::directory ? S_ISDIR(status.st_mode) : S_ISREG(status.st_mode);
  if (!right_kind) return fail(Error::NotRegularFile);
  return opened;
}

Result<std::string> read_small_file(ConfinedRoot root, std::string_view path) {
  UniqueFd file = TRY(open_confined(root, path, WantKind::file));
  struct stat status {};
  if (fstat(file.get(), &status) != 0) return fail(error_from_errno(errno));
  // Checked from fstat before allocating. A file of exactly 8192 bytes is read, and one of 9000
  // bytes is refused.
  if (static_cast<uint64_t>(status.st_size) > kSmallFileLimit) return fail(Error::StreamTooLong);
  std::string bytes(static_cast<size_t>(status.st_size), '\0');
  size_t have = 0;
  while (have < bytes.size()) {
    ssize_t got = pread(file.get(), bytes.data() + have, bytes.size() - have, static_cast<off_t>(have));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(error_from_errno(errno));
    // The file shrank after fstat. Bytes added after fstat are not read.
    if (got == 0) return fail(Error::UnexpectedEndOfFile);
    have += static_cast<size_t>(got);
  }
  return bytes;
}

std::optional<std::string_view> parse_env_value(std::string_view text, std::string_view key) noexcept {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  std::optional<std::string_view> found;
  size_t start = 0;
  // The <= test also examines a last line without a newline. After a trailing newline it examines
  // one final empty line, which cannot match.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // The key has to start the line and be followed directly by '='. "IMAGE_ID_LIKE=x", "
    // IMAGE_ID=x" and "IMAGE_ID =x" do not match "IMAGE_ID". The size test keeps line[key.size()]
    // in range.
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=') {
      // A second matching line makes the key unknown, even when both values are equal.
      if (found) return std::nullopt;
      found = line.substr(key.size() + 1);
    }
    start = end + 1;
  }
  if (!found) return std::nullopt;
  std::string_view value = *found;
  // Quotes are removed only as a matching pair at both ends. "'" alone stays as it is, "\"\""
  // gives an empty value, and a trailing '\r' is kept.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  return value;
}

Result<void> write_key_values(EvidenceWriter& writer, std::string_view name, std::string_view text,
                              std::span<const std::string_view> keys) {
  std::string record;
  for (std::string_view key : keys) {
    // The keys come out in the caller's order, and an unparsable value reads "unknown". For
    // example, keys {IMAGE_VERSION, ID, VARIANT} over "ID=zox\nIMAGE_VERSION=\"7\"\n" give
    // "IMAGE_VERSION=7\nID=zox\nVARIANT=unknown\n".
    record.append(key).append("=").append(parse_env_value(text, key).value_or("unknown")).append("\n");
  }
  // All the keys become one file and one status line.
  return write_evidence_file(writer, name, record);
}

Result<void> write_file_hash_record(EvidenceWriter& writer, ConfinedRoot root, std::string_view path,
                                    std::string_view name) {
  if (canceled(writer)) return fail(Error::Canceled);
  if (budget_spent(writer)) return append_status_line(writer, name, kBudgetSpent);
  auto opened = open_confined(root, path, WantKind::file);
  if (!opened) return status_or_cancel(writer, name, opened.error());
  struct stat status {};
  if (fstat(opened->get(), &status) != 0) return fail(error_from_errno(errno));
  // The file's size is compared against the whole budget, not the room left. A file larger than
  // the budget is not read at all.
  if (static_cast<uint64_t>(status.st_size) > writer.budget) {
    return append_status_line(writer, name, "truncated: hash input exceeds measured collection budget");
  }
  Sha256Hasher hasher = TRY(Sha256Hasher::create());
  std::byte block[kHashBlock];
  off_t offset = 0;
  for (;;) {
    // Cancel is polled once per 8 KiB block, so a long hash can be stopped between reads.
    if (canceled(writer)) return fail(Error::Canceled);
    ssize_t got = pread(opened->get(), block, sizeof block, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(error_from_errno(errno));
    if (got == 0) break;
    TRY(hasher.update(std::span<const std::byte>(block, static_cast<size_t>(got))));
    offset += got;
  }
  // The record, not the file's content, goes through the filter and the budget.
  std::string record(path);
  record.append("\nregular-file bytes=").append(std::to_string(status.st_size));
  record.append("\nsha256=").append(TRY(hasher.finish())).append("\n");
  return write_evidence_file(writer, name, record);
}

Result<void> collect_legacy_unit_policy(EvidenceWriter& writer, ConfinedRoot root, std::string_view path,
                                        std::string_view name) {
  auto opened = open_confined(root, path, WantKind::file);
  if (opened) {
    // This descriptor only proved the file opens; write_file_hash_record opens it again itself.
    opened->reset();
    return write_file_hash_record(writer, root, path, name);
  }
  if (opened.error() == Error::FileNotFound) {
    // Absence is a note file with status "available", not a partial mark.
    return write_evidence_file(writer, name, "optional legacy policy absent\n");
  }
  // Only UnsafePath on this one unit path gets the alias check. Every other failure is reported as
  // a status line.
  if (opened.error() != Error::UnsafePath || path != "etc/systemd/system/zox-weston.service") {
    return status_or_cancel(writer, name, opened.error());
  }
  auto directory = open_confined(root, "etc/systemd/system", WantKind::directory);
  if (!directory) return status_or_cancel(writer, name, directory.error());
  char target[64];
  // readlinkat does not NUL-terminate, so length bounds the comparison. A target of 64 bytes or
  // more is cut off and cannot match.
  ssize_t length = readlinkat(directory->get(), "zox-weston.service", target, sizeof target);
  // The link is only read, never followed, and its target file is not opened.
  if (length >= 0 && std::string_view(target, static_cast<size_t>(length)) == "zox-kiosk.service") {
    return write_evidence_file(writer, name,
                               "expected legacy alias deliberately uncollected; target not followed or hashed\n");
  }
  // Any other link target leaves just an UnsafePath status and no file.
  return append_status_line(writer, name, error_name(Error::UnsafePath));
}

Result<void> collect_log_tail(EvidenceWriter& writer, ConfinedRoot root, std::string_view path,
                              std::string_view name) {
  if (canceled(writer)) return fail(Error::Canceled);
  if (budget_spent(writer)) return append_status_line(writer, name, kBudgetSpent);
  auto opened = open_confined(root, path, WantKind::file);
  if (!opened) return status_or_cancel(writer, name, opened.error());
  struct stat status {};
  if (fstat(opened->get(), &status) != 0) return fail(error_from_errno(errno));
  const auto size = static_cast<uint64_t>(status.st_size);
  // At most one probe bound is read. For a 1 MiB file this is bytes 524288 to the end.
  const uint64_t length = std::min(size, kEvidenceProbeBound);
  std::string tail(static_cast<size_t>(length), '\0');
  uint64_t have = 0;
  while (have < length) {
    if (canceled(writer)) return fail(Error::Canceled);
    // The offset counts back from the fstat size, so the bytes read are the file's last length
    // bytes.
    ssize_t got = pread(opened->get(), tail.data() + have, length - have, static_cast<off_t>(size - length + have));
    if (got < 0 && errno == EINTR) continue;
    // A zero read means the file shrank under the read. It fails the step rather than giving a
    // status line.
    if (got <= 0) return fail(Error::LogReadFailed);
    have += static_cast<uint64_t>(got);
  }
  TRY(write_evidence_file(writer, name, tail));
  if (size > kEvidenceProbeBound) {
    // The cut is at a byte, not a line, hence the warning about the first line.
    TRY(append_status_line(writer, name,
                           "truncated: latest bounded file bytes only; first line may be incomplete"));
  }
  return {};
}

Result<std::vector<std::string>> list_confined_directory(EvidenceWriter& writer, ConfinedRoot root,
                                                         std::string_view path, uint64_t* skipped) {
  UniqueFd opened = TRY(open_confined(root, path, WantKind::directory));
  DIR* stream = fdopendir(opened.get());
  if (stream == nullptr) return fail(error_from_errno(errno));
  // fdopendir took ownership of the descriptor, and the Closer below closes both. Before this
  // point, a failed fdopendir leaves the descriptor with opened to close.
  opened.release();
  struct Closer {
    DIR* stream;
    ~Closer() { closedir(stream); }
  } closer{stream};

  // The listing itself is bounded by the smaller of the budget and one probe bound, although
  // nothing is charged to used.
  const uint64_t limit = std::min(writer.budget, kEvidenceProbeBound);
  uint64_t cost = 0;
  std::vector<std::string> names;
  for (;;) {
    if (canceled(writer)) return fail(Error::Canceled);
    // readdir returns null both at the end and on error; only errno tells the two apart.
    errno = 0;
    const dirent* entry = readdir(stream);
    if (entry == nullptr) {
      if (errno != 0) return fail(error_from_errno(errno));
      break;
    }
    std::string_view entry_name(entry->d_name);
    // Every directory lists itself and its parent; they are not content.
    if (entry_name == "." || entry_name == "..") continue;
    if (!is_safe_package_text(entry_name)) {
      writer.partial = 1;
      if (skipped != nullptr) ++*skipped;
      continue;
    }
    // Each name costs its bytes plus 16. With a budget of 20, "dmesg-efi-1" already costs 27 and
    // the listing fails.
    cost += entry_name.size() + kListingEntryCost;
    // An over-long listing fails whole rather than returning a prefix of the names.
    if (cost > limit) return fail(Error::DirectoryListingTruncated);
    names.emplace_back(entry_name);
  }
  return names;
}

Result<void> collect_pstore(EvidenceWriter& writer, ConfinedRoot root, std::string_view directory,
                            std::string_view prefix) {
  std::string item(prefix);
  item += "/pstore";
  uint64_t unsafe = 0;
  auto listed = list_confined_directory(writer, root, directory, &unsafe);
  // A listing failure is reported on prefix/pstore, for example "boot/pstore: FileNotFound".
  if (!listed) return status_or_cancel(writer, item, listed.error());
  // Records whose every name was refused are still records: only an empty
  // directory has none.
  if (listed->empty() && unsafe != 0) {
    return append_status_line(writer, item,
                              "partial: " + std::to_string(unsafe) + " pstore records with unsafe names not collected");
  }
  if (listed->empty()) return append_status_line(writer, item, "missing: no archived pstore records");
  // A change in refused during the loop means some record was turned away by store_filtered.
  const uint64_t refused_before = writer.refused;
  for (size_t index = 0; index < listed->size(); ++index) {
    // A full bundle ends the folder, and so does a record that did not fit:
    // the next ones, of the same kind, would not either. One line says how
    // many are missing instead of one line and one filter run per record.
    if (budget_spent(writer) || writer.refused != refused_before) {
      return append_status_line(writer, item,
                                std::string(kBudgetSpent) + "; " + std::to_string(listed->size() - index) +
                                    " of " + std::to_string(listed->size()) + " records left out");
    }
    // Files are numbered by listing position, so a record's own name never becomes part of a
    // bundle path.
    std::string name = item + "-" + std::to_string(index) + ".txt";
    // A cancel or a hard read error ends the folder with that error, with no summary line.
    TRY(collect_log_tail(writer, root, join(directory, (*listed)[index]), name));
  }
  return {};
}

void close_bundle_dir(EvidenceWriter& writer) noexcept { writer.bundle_dir.reset(); }

// Bytes outside ASCII fail both the letter and the digit tests, so a name such as "ä" is refused.
bool is_safe_package_text(std::string_view text) noexcept {
  if (text.empty() || text == "." || text == "..") return false;
  for (char c : text) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    // The explicit NUL test is needed because strchr finds the string's terminator for '\0' and
    // would accept it.
    if (!letter && !digit && (c == '\0' || std::strchr("._-@~+:", c) == nullptr)) return false;
  }
  return true;
}

}  // namespace zox
