/*
 * Runs the offline diagnostics dialogue on a raw terminal. run_debug_dialogue installs the signal
 * pipe and opens the terminal, then debug_dialogue starts discovery, lists the candidates, reads a
 * selection, a confirmation and perhaps a passphrase, starts the export and shows its result.
 * While a task runs, show_debug_progress polls the terminal and the signal pipe, turns Escape,
 * Ctrl-C, signals, hang-ups and end of input into the session's cancel bit, and prints each new
 * stage until the task is reaped. Every answer goes through one EditBuffer, which
 * read_terminal_line wipes on failure and the dialogue clears right after each use.
 */
#include "installer/diagnostics/debug_front_end.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <string>
#include <unistd.h>

#include "installer/blockdev/lsblk_json.h"
#include "installer/diagnostics/debug_tasks.h"
#include "tui/input/key_decoder.h"

namespace zox {
namespace {

// Bounds each wait, so the signal flags and the stage are checked at least this often. In
// read_terminal_line, a quiet interval of this length also lets the key decoder settle a pending
// lone Escape.
constexpr int kPollTimeoutMs = 100;
// poll reports these conditions in revents without being asked for them; any one of them means the
// terminal can no longer be used.
constexpr short kTerminalGone = POLLERR | POLLHUP | POLLNVAL;
constexpr std::string_view kLineEnd = "\r\n";

// Only bit 0 is set; fetch_or leaves any other bits of cancel as they are.
void request_cancel(DebugSession& session) { session.cancel.fetch_or(1, std::memory_order_release); }

// One write per line, so a line reaches the terminal whole or not at all.
Result<void> write_line(const TerminalHandle& terminal, std::string_view text) {
  std::string line(text);
  line += kLineEnd;
  return write_all_terminal(terminal.fd, line);
}

// A poll interrupted by a signal is no failure: the caller looks at the
// signal flags next, so the signal ends the wait the way it was meant to.
Result<int> poll_terminal_and_signals(pollfd (&fds)[2]) {
  int ready = ::poll(fds, 2, kPollTimeoutMs);
  if (ready >= 0) return ready;
  if (errno == EINTR) {
    // poll returns 0 here, which the callers treat as a timeout; the cleared revents keep stale
    // bits from being read as terminal events.
    fds[0].revents = fds[1].revents = 0;
    return 0;
  }
  return fail(error_from_errno(errno));
}

// Every failing return of read_terminal_line passes through here, so no typed byte survives an
// error, a hidden passphrase included.
Result<void> fail_wiped(EditBuffer& line, Error error) {
  edit_buffer_clear(line);
  return fail(error);
}

}  // namespace

Result<void> show_debug_progress(DebugSession& session, const TerminalHandle& terminal,
                                 const SignalPipe& pipe) {
  // Starts empty, so the first stage seen never compares equal and is always printed.
  std::optional<DebugStage> shown;
  // After a hang-up or the end of input the terminal stays readable for good;
  // polling it further would turn every 100 ms wait into a busy loop while
  // the clean-up waits for disk I/O.
  bool terminal_gone = false;
  for (;;) {
    // Without a task there is nothing to wait for (and reap would never answer).
    if (!session.running || debug_task_reap(session)) return {};

    // poll ignores a negative fd, so once the terminal is gone only the signal pipe and the
    // timeout wake the loop.
    pollfd fds[2] = {{.fd = terminal_gone ? -1 : terminal.fd, .events = POLLIN},
                     {.fd = pipe.read_fd, .events = POLLIN}};
    TRY(poll_terminal_and_signals(fds));

    // A hang-up only requests the cancel; the loop keeps running until the task is reaped, so its
    // clean-up still finishes first.
    if (fds[0].revents & kTerminalGone) {
      request_cancel(session);
      terminal_gone = true;
    }
    // This is checked on every pass, not only when the pipe is readable, because an interrupted
    // poll returns 0 with both revents cleared.
    if (signal_pending()) {
      // The pipe is drained so its leftover bytes do not make every later poll return at once.
      drain_signal_pipe(pipe);
      request_cancel(session);
    }
    if (!terminal_gone && (fds[0].revents & POLLIN)) {
      uint8_t bytes[64];
      // Up to 64 bytes are read and then discarded; a 0x03 or 0x1B anywhere among them cancels. On
      // EINTR or EAGAIN, n is -1, the clamped range is empty and nothing cancels.
      ssize_t n = ::read(terminal.fd, bytes, sizeof bytes);
      if (n < 0 && errno != EINTR && errno != EAGAIN) return fail(error_from_errno(errno));
      // End of input is treated like a hang-up: the terminal is dropped from polling and the task
      // is asked to cancel.
      if (n == 0) terminal_gone = true;
      if (n == 0 || std::any_of(bytes, bytes + std::max<ssize_t>(n, 0),
                                [](uint8_t b) { return b == 0x03 || b == 0x1B; }))
        request_cancel(session);
    }

    // Only the stage current at this moment is printed. For example, if collecting and exporting
    // both pass within one 100 ms wait, only exporting appears.
    DebugStage stage = debug_stage(session);
    if (shown != stage) {
      TRY(write_line(terminal, std::string(debug_stage_name(stage)) +
                                   "... (Esc cancels; cleanup may wait for disk I/O)"));
      shown = stage;
    }
  }
}

Result<void> read_terminal_line(const TerminalHandle& terminal, const SignalPipe& pipe,
                                EditBuffer& line, LineEcho echo) {
  // The decoder keeps its state across single-byte reads, so the two bytes C3 A9 become one text
  // key.
  KeyDecoder decoder;
  // The loop ends only when a signal is pending, and then falls through to Canceled at the end.
  while (!signal_pending()) {
    pollfd fds[2] = {{.fd = terminal.fd, .events = POLLIN}, {.fd = pipe.read_fd, .events = POLLIN}};
    auto ready = poll_terminal_and_signals(fds);
    if (!ready) return fail_wiped(line, ready.error());
    // On a timeout, a held Escape byte with nothing after it is settled into a lone Escape, which
    // cancels.
    if (*ready == 0) {
      if (signal_pending()) break;
      DecodedKey key = key_decoder_pending(decoder);
      if (key.present && key.kind == DecodedKeyKind::escape) return fail_wiped(line, Error::Canceled);
      continue;
    }
    // This is tested before POLLIN, so a hang-up ends the read even while bytes are still
    // readable.
    if (fds[0].revents & kTerminalGone) return fail_wiped(line, Error::TerminalDisconnected);
    // Only the signal pipe woke the poll; the loop condition rechecks the signal flag.
    if (!(fds[0].revents & POLLIN)) continue;

    uint8_t byte = 0;
    // One byte at a time, so nothing typed after Enter is taken from the terminal.
    ssize_t n = ::read(terminal.fd, &byte, 1);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return fail_wiped(line, error_from_errno(errno));
    }
    if (n == 0) return fail_wiped(line, Error::TerminalInputClosed);

    DecodedKey key = key_decoder_feed(decoder, byte);
    if (!key.present) continue;
    switch (key.kind) {
      case DecodedKeyKind::enter: {
        // The line end is written even for hidden input, so the next output starts on a fresh
        // line.
        auto written = write_all_terminal(terminal.fd, kLineEnd);
        if (!written) return fail_wiped(line, written.error());
        return {};
      }
      case DecodedKeyKind::escape:
      case DecodedKeyKind::ctrl_c: return fail_wiped(line, Error::Canceled);
      case DecodedKeyKind::backspace: {
        uint8_t before = line.length;
        edit_buffer_backspace(line);
        // Erase the echo only when a character went, so the prompt stays.
        if (echo == LineEcho::visible && line.length != before) {
          auto written = write_all_terminal(terminal.fd, "\b \b");
          if (!written) return fail_wiped(line, written.error());
        }
        break;
      }
      case DecodedKeyKind::text: {
        // The size is tested before appending. With 127 bytes already stored, a two-byte character
        // fails with InputTooLong and the whole line is wiped.
        if (!edit_buffer_fits(line, key)) return fail_wiped(line, Error::InputTooLong);
        edit_buffer_append(line, key);
        if (echo == LineEcho::visible) {
          auto written = write_all_terminal(
              terminal.fd, {reinterpret_cast<const char*>(key.text_bytes.data()), key.text_length});
          if (!written) return fail_wiped(line, written.error());
        }
        break;
      }
      // Any other decoded key is ignored and reading goes on.
      default: break;
    }
  }
  return fail_wiped(line, Error::Canceled);
}

// Example: "+1_0" drops the sign, skips the underscore and gives 10; "-0" gives 0; "-1" gives
// none.
std::optional<uint64_t> parse_selection_number(std::string_view text) noexcept {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Only the two ends are tested, so interior runs such as "1__0" still parse, as 10.
  if (text.empty() || text.front() == '_' || text.back() == '_') return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c == '_') continue;
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Rejects before overflow. At value 1844674407370955161, digit 5 gives the bound
    // (UINT64_MAX-5)/10 = 1844674407370955161 and passes, producing UINT64_MAX; digit 6 gives a
    // bound one lower and fails.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (negative && value != 0) return std::nullopt;
  return value;
}

namespace {

// Each listed line, its line end included, must fit the 256 bytes the
// dialogue formats it in.
constexpr size_t kListLineCapacity = 256;

// The capacity includes the two-byte line end, so a 254-byte line passes at exactly 256 bytes and
// a 255-byte one fails with NoSpaceLeft.
Result<void> write_list_line(const TerminalHandle& terminal, std::string line) {
  line += kLineEnd;
  if (line.size() > kListLineCapacity) return fail(Error::NoSpaceLeft);
  return write_all_terminal(terminal.fd, line);
}

// The candidates, then each disk that something of an earlier run still
// holds, which offers none: without the line the list would only be shorter.
Result<void> list_candidates(const DebugSession& session, const TerminalHandle& terminal) {
  for (size_t i = 0; i < session.candidates.size(); ++i)
    TRY(write_list_line(terminal, std::to_string(i + 1) + ": " + session.candidates[i].label));
  // Only disks whose reason equals kReasonHeldByEarlierRun are listed; a disk with no reason
  // compares unequal.
  for (const DiskEntry& disk : session.inventory.disks)
    if (disk.reason == kReasonHeldByEarlierRun)
      TRY(write_list_line(terminal, "Not offered: " + sanitize_device_text(disk.path) + " - " + *disk.reason));
  return {};
}

Result<void> show_result(const DebugSession& session, const TerminalHandle& terminal) {
  const DebugExportResult& result = session.result;
  std::string line = "Collection=";
  line += debug_export_outcome_name(result.outcome);
  line += result.saved ? " export=saved" : " export=failed";
  line += result.cleanup_clean ? " cleanup=released" : " cleanup=FAILED";
  TRY(write_line(terminal, line));
  if (result.saved) {
    // The name is clamped to the 96-byte array, so an oversized zip_name_len cannot read past it.
    size_t name_length = std::min<uint64_t>(result.zip_name_len, result.zip_name.size());
    line = "ZOXLOGS/";
    line.append(result.zip_name.data(), name_length);
    line += " (" + std::to_string(result.zip_size) + " bytes)";
    TRY(write_line(terminal, line));
  }
  if (result.receipt_ok) {
    line = "SHA256 ";
    // All 64 characters of the digest are written; no terminator is looked for.
    line.append(result.sha256.data(), result.sha256.size());
    TRY(write_line(terminal, line));
  }
  return {};
}

// The dialogue proper; `line` is wiped by the caller whatever happens.
Result<void> debug_dialogue(DebugSession& session, const TerminalHandle& terminal,
                            const SignalPipe& pipe, EditBuffer& line) {
  TRY(write_line(terminal, "Zox offline Debug. No repairs or uploads. Keep USB connected."));
  TRY(start_debug_discovery(session));
  TRY(show_debug_progress(session, terminal, pipe));
  // The discovery task always returns success and records its error in the result, so the error is
  // read from there.
  if (session.result.error != 0) return fail(error_from_code(session.result.error));
  // The acquire load pairs with the task's release store of the flag.
  if (!session.zoxlogs_available.load(std::memory_order_acquire)) return fail(Error::ZOXLOGSUnavailable);

  TRY(list_candidates(session, terminal));
  TRY(write_all_terminal(terminal.fd, "Select root number (empty cancels): "));
  edit_buffer_clear(line);
  TRY(read_terminal_line(terminal, pipe, line, LineEcho::visible));
  std::optional<uint64_t> number = parse_selection_number(line.view());
  edit_buffer_clear(line);
  if (!number) return {};  // empty or no number: the user chose nothing
  uint64_t index = *number == 0 ? 0 : *number - 1;
  // The index must be below the candidate count. For example, with 3 candidates, "4" gives index 3
  // and fails.
  if (index >= session.candidates.size()) return fail(Error::InvalidSelection);

  TRY(write_line(terminal, "Read without recovery: system logs, image/package/policy, boot facts;"));
  TRY(write_line(terminal, "live hardware and boot-USB logs separately. No home/auth/keys/raw cores."));
  TRY(write_line(terminal, "Logs may contain private data; anyone holding USB can read the ZIP."));
  TRY(write_all_terminal(terminal.fd, "Save to verified ZOXLOGS? [y/N]: "));
  TRY(read_terminal_line(terminal, pipe, line, LineEcho::visible));
  // Only exactly "y" confirms; "Y", "yes" or an empty line end the dialogue quietly.
  bool confirmed = line.view() == "y";
  edit_buffer_clear(line);
  if (!confirmed) return {};

  // An unlocked candidate skips the prompt, and the still-cleared line hands an empty passphrase
  // to the export.
  if (session.candidates[index].locked) {
    TRY(write_all_terminal(terminal.fd, "Existing LUKS passphrase (hidden): "));
    TRY(read_terminal_line(terminal, pipe, line, LineEcho::hidden));
  }
  // The passphrase is copied into the session, and the buffer is wiped before the start result is
  // checked, so the typed text is gone on both paths.
  auto started = start_debug_export(session, index, line.view());
  edit_buffer_clear(line);
  TRY(started);
  TRY(show_debug_progress(session, terminal, pipe));

  TRY(show_result(session, terminal));
  TRY(write_line(terminal, "Saved is not safe to unplug. Review before sharing."));
  TRY(write_line(terminal, "Press Enter to finish."));
  TRY(read_terminal_line(terminal, pipe, line, LineEcho::visible));
  edit_buffer_clear(line);

  // A failed clean-up is reported ahead of any export error.
  if (!session.result.cleanup_clean) return fail(Error::CleanupFailed);
  if (session.result.error != 0) return fail(error_from_code(session.result.error));
  return {};
}

}  // namespace

Result<void> run_debug_dialogue(DebugSession& session) {
  SignalPipe pipe = TRY(install_signal_pipe());
  TerminalHandle terminal;
  // If the terminal cannot be opened, the signal handlers installed just before are restored
  // before returning.
  if (auto opened = open_raw_terminal(terminal); !opened) {
    console_restore_signals(pipe);
    return opened;
  }
  EditBuffer line;
  auto talked = debug_dialogue(session, terminal, pipe, line);
  // The buffer is wiped again whatever the dialogue returned, and the terminal is restored before
  // the signal handlers.
  edit_buffer_clear(line);
  console_restore_terminal(terminal);
  console_restore_signals(pipe);
  return talked;
}

}  // namespace zox
