/*
 * Runs a private dbus-daemon for tests. start makes a temporary folder and picks the test
 * configuration, optionally wrapping it with a service folder. It spawns the daemon listening in
 * that folder and reads the address it prints through a pipe. The destructor terminates and reaps
 * the daemon and removes the folder. A move leaves the source with pid -1 and no folder, so only
 * one object cleans up. connect_bus and wait_for_name then work against that address.
 */
#include "tests/fakes/private_bus.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <utility>

#include "base/fd_util.h"
#include "tests/fakes/test_process.h"

namespace zox {
namespace {

// The test configuration in the source tree. ctest hands the tree's place
// in ZOX_SOURCE_DIR and runs tests from it; the compiler cache may record
// this file's own path relative to the build folder, so __FILE__ is only
// the last resort.
std::string config_path(BusKind kind) {
  const char* name = kind == BusKind::system ? "private-system-bus.conf" : "private-bus.conf";
  const std::filesystem::path relative = std::filesystem::path("tests") / "dbus" / name;
  if (const char* root = std::getenv("ZOX_SOURCE_DIR"); root != nullptr && *root != '\0')
    return (std::filesystem::path(root) / relative).string();
  std::filesystem::path here(__FILE__);
  // __FILE__ names tests/fakes/private_bus.cpp, so two parent steps reach tests/, which holds
  // dbus/.
  if (here.is_absolute()) return (here.parent_path().parent_path() / "dbus" / name).string();
  // The relative path resolves against the working directory.
  return relative.string();
}

}  // namespace

Result<PrivateBus> PrivateBus::start(BusKind kind, const std::string& service_dir) {
  char pattern[] = "/tmp/zox-bus.XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return fail(error_from_errno(errno));
  PrivateBus bus;
  bus.dir_ = pattern;
  bus.kind_ = kind;
  // --print-address=3 has the daemon write its address to descriptor 3; this pipe's write end is
  // passed to spawn_test_child for it.
  Pipe pipe = TRY(make_pipe(Blocking::blocking));
  std::string config = "--config-file=" + config_path(kind);
  if (!service_dir.empty()) {
    // The test configuration with the service folder added. Without a
    // service helper in it the bus starts the services itself.
    const std::string path = bus.dir_ + "/bus.conf";
    std::ofstream out(path);
    out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
        << " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        << "<busconfig>\n  <include>" << config_path(kind) << "</include>\n  <servicedir>" << service_dir
        << "</servicedir>\n</busconfig>\n";
    if (!out.good()) return fail(Error::DBusFailed);
    config = "--config-file=" + path;
  }
  std::string listen = "--address=unix:dir=" + bus.dir_;
  std::string log = bus.dir_ + "/daemon.log";
  const char* argv[] = {"dbus-daemon", config.c_str(), listen.c_str(), "--nofork",
                        "--print-address=3", nullptr};
  bus.pid_ = TRY(spawn_test_child(argv, /* stdout_path= */ "/dev/null", log.c_str(),
                                  pipe.write_end.get()));
  // With our write end closed, the read loop sees end of file if the daemon exits before printing,
  // instead of blocking.
  pipe.write_end.reset();
  char c;
  while (::read(pipe.read_end.get(), &c, 1) == 1 && c != '\n') bus.address_.push_back(c);
  // On this or any later early return, the local bus's destructor still kills the daemon and
  // removes the folder, since pid_ and dir_ are already set.
  if (bus.address_.empty()) return fail(Error::DBusFailed);
  return bus;
}

PrivateBus::PrivateBus(PrivateBus&& other) noexcept
    : kind_(other.kind_),
      pid_(std::exchange(other.pid_, -1)),
      dir_(std::move(other.dir_)),
      address_(std::move(other.address_)) {
  // Cleared so that the moved-from destructor removes nothing.
  other.dir_.clear();
}

PrivateBus::~PrivateBus() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

void PrivateBus::export_address() const {
  const char* variable = kind_ == BusKind::system ? "DBUS_SYSTEM_BUS_ADDRESS" : "DBUS_SESSION_BUS_ADDRESS";
  ::setenv(variable, address_.c_str(), 1);
}

Result<SdBusPtr> connect_bus(const std::string& address) {
  sd_bus* raw = nullptr;
  if (sd_bus_new(&raw) < 0) return fail(Error::DBusFailed);
  SdBusPtr bus(raw);
  // Bus-client mode registers with the daemon like a normal bus client; any failed step drops the
  // connection through SdBusPtr.
  if (sd_bus_set_address(raw, address.c_str()) < 0 || sd_bus_set_bus_client(raw, 1) < 0 ||
      sd_bus_start(raw) < 0)
    return fail(Error::DBusFailed);
  return bus;
}

bool wait_for_name(sd_bus* bus, const char* name, int timeout_ms) {
  // Polls every 20 ms; a failed call counts as no owner, so a 60000 ms timeout allows up to 3001
  // tries.
  for (int waited = 0; waited <= timeout_ms; waited += 20) {
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "NameHasOwner", nullptr, &reply, "s", name);
    int has_owner = 0;
    if (r >= 0) sd_bus_message_read(reply, "b", &has_owner);
    sd_bus_message_unref(reply);
    if (has_owner) return true;
    ::usleep(20'000);
  }
  return false;
}

}  // namespace zox
