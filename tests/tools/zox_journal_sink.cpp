// deps:
// zox-journal-sink PATH: stands where journald's native socket would be,
// inside a test's private mount namespace. It binds a datagram socket at
// PATH and prints one line per entry received: the PRIORITY value, a space
// and the MESSAGE value. Fields in the binary (length-prefixed) form are
// skipped. It runs until it is killed.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: zox-journal-sink PATH\n");
    return 2;
  }
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (fd < 0 || std::strlen(argv[1]) >= sizeof address.sun_path) return 1;
  std::strcpy(address.sun_path, argv[1]);
  ::unlink(argv[1]);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::perror("bind");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  static char datagram[1 << 16];
  for (;;) {
    ssize_t got = ::recv(fd, datagram, sizeof datagram, 0);
    if (got < 0) continue;
    std::string_view entry(datagram, static_cast<size_t>(got));
    std::string priority, message;
    while (!entry.empty()) {
      size_t end = entry.find('\n');
      std::string_view field = entry.substr(0, end);
      if (field.starts_with("PRIORITY=")) priority = field.substr(9);
      if (field.starts_with("MESSAGE=")) message = field.substr(8);
      if (end == std::string_view::npos) break;
      entry.remove_prefix(end + 1);
    }
    std::printf("%s %s\n", priority.c_str(), message.c_str());
    std::fflush(stdout);
  }
}
