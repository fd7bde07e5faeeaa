// deps: PkgConfig::SYSTEMD
// fake-ghostty-source: stands in for the Ghostty terminal's source object on
// the user bus. It serves org.zox.Ghostty.Source.Jump on
// /org/zox/Ghostty/Source, prints its unique name as its first line and one
// line per call ("jump source=<id> correlation=<text>"), and answers as its
// mode says:
//   --reply TEXT       reply with TEXT (default "focused")
//   --error NAME       fail with the D-Bus error NAME
//   --delay-ms N       wait N ms before answering
//   --bad-signature    reply with a number instead of a text
//   --oversized N      reply with a text of N bytes
// It runs until it is killed or its bus goes away.

#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct Mode {
  std::string reply = "focused";
  std::string error_name;
  long delay_ms = 0;
  bool bad_signature = false;
};

Mode g_mode;

int on_jump(sd_bus_message* message, void*, sd_bus_error*) {
  uint64_t source_id = 0;
  const char* correlation = nullptr;
  int r = sd_bus_message_read(message, "ts", &source_id, &correlation);
  if (r < 0) return r;
  std::printf("jump source=%llu correlation=%s\n", static_cast<unsigned long long>(source_id),
              correlation);
  std::fflush(stdout);
  if (g_mode.delay_ms > 0) ::usleep(static_cast<useconds_t>(g_mode.delay_ms) * 1000);
  if (!g_mode.error_name.empty())
    return sd_bus_reply_method_errorf(message, g_mode.error_name.c_str(), "fake source failure");
  if (g_mode.bad_signature) return sd_bus_reply_method_return(message, "u", 7u);
  return sd_bus_reply_method_return(message, "s", g_mode.reply.c_str());
}

constexpr sd_bus_vtable kSourceVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Jump", "ts", "s", on_jump, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

int usage() {
  std::fprintf(stderr,
               "usage: fake-ghostty-source [--reply TEXT | --error NAME | --bad-signature | "
               "--oversized N] [--delay-ms N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    bool has_value = i + 1 < argc;
    if (arg == "--reply" && has_value) {
      g_mode.reply = argv[++i];
    } else if (arg == "--error" && has_value) {
      g_mode.error_name = argv[++i];
    } else if (arg == "--delay-ms" && has_value) {
      g_mode.delay_ms = std::strtol(argv[++i], nullptr, 10);
    } else if (arg == "--bad-signature") {
      g_mode.bad_signature = true;
    } else if (arg == "--oversized" && has_value) {
      g_mode.reply.assign(std::strtoul(argv[++i], nullptr, 10), 'x');
    } else {
      return usage();
    }
  }
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0) {
    std::fprintf(stderr, "fake-ghostty-source: cannot open the user bus\n");
    return 1;
  }
  if (sd_bus_add_object_vtable(bus, nullptr, "/org/zox/Ghostty/Source", "org.zox.Ghostty.Source",
                               kSourceVtable, nullptr) < 0) {
    std::fprintf(stderr, "fake-ghostty-source: cannot serve the source object\n");
    return 1;
  }
  const char* unique_name = nullptr;
  if (sd_bus_get_unique_name(bus, &unique_name) < 0) return 1;
  std::printf("%s\n", unique_name);
  std::fflush(stdout);
  for (;;) {
    int r = sd_bus_process(bus, nullptr);
    if (r < 0) break;
    if (r > 0) continue;
    if (sd_bus_wait(bus, UINT64_MAX) < 0) break;
  }
  sd_bus_flush_close_unref(bus);
  return 0;
}
