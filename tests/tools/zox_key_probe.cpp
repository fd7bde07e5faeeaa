// deps: zox_console zox_input
// Opens the controlling terminal as the installer does (signal pipe, raw
// mode, alternate screen) and prints one line per decoded key, so a script
// can type into a real terminal and read what the decoder made of it. A
// poll timeout feeds key_decoder_pending, as the readers do. Ends on "q" or
// on SIGHUP, SIGINT or SIGTERM, restoring the terminal and the handlers.

#include <cerrno>
#include <cstdio>
#include <poll.h>
#include <string>
#include <unistd.h>

#include "tui/input/key_decoder.h"
#include "tui/term/signal_pipe.h"
#include "tui/term/terminal.h"

namespace {

std::string describe(const zox::DecodedKey& key) {
  std::string line = "key=";
  line += zox::decoded_key_kind_name(key.kind);
  if (key.kind == zox::DecodedKeyKind::text) {
    line += " text=";
    line.append(reinterpret_cast<const char*>(key.text_bytes.data()), key.text_length);
  }
  return line + "\r\n";
}

}  // namespace

int main() {
  auto pipe = zox::install_signal_pipe();
  if (!pipe) return 2;
  zox::TerminalHandle terminal;
  if (!zox::open_raw_terminal(terminal)) return 3;
  (void)zox::write_all_terminal(terminal.fd, "probe ready\r\n");

  zox::KeyDecoder decoder;
  bool quit = false;
  while (!quit && !zox::signal_pending()) {
    pollfd fds[2] = {{.fd = terminal.fd, .events = POLLIN}, {.fd = pipe->read_fd, .events = POLLIN}};
    int ready = ::poll(fds, 2, 100);
    if (ready < 0 && errno != EINTR) break;
    std::string out;
    if (ready == 0) {
      zox::DecodedKey key = zox::key_decoder_pending(decoder);
      if (key.present) out += describe(key);
    } else if (fds[0].revents & POLLIN) {
      uint8_t bytes[64];
      ssize_t n = ::read(terminal.fd, bytes, sizeof bytes);
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i) {
        zox::DecodedKey key = zox::key_decoder_feed(decoder, bytes[i]);
        if (!key.present) continue;
        if (key.kind == zox::DecodedKeyKind::text && key.text_bytes[0] == 'q') quit = true;
        out += describe(key);
      }
    } else if (fds[0].revents) {
      break;
    }
    if (!out.empty() && !zox::write_all_terminal(terminal.fd, out)) break;
  }
  zox::console_restore_terminal(terminal);
  zox::console_restore_signals(*pipe);
  std::printf("probe ended signal=%d\n", zox::last_signal());
  return 0;
}
