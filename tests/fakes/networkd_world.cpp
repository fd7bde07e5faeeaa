/*
 * Builds a private network world inside the calling process. set_up runs its steps in order and
 * returns the name of the first that fails; start then deletes the partial world. The steps are:
 * new mount and network namespaces with private propagation, tmpfs over /run/systemd and
 * /etc/systemd/network, a read-only sysfs with /sys/firmware optionally carried over, a .network
 * file for wlan0, a veth pair, and a private system bus exported in the environment. Last,
 * networkd is started and the code waits for its bus name. operational_state and wait_for then
 * query networkd over fresh connections.
 */
#include "tests/fakes/networkd_world.h"

#include <pwd.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

extern char** environ;

namespace zox {

// posix_spawn does no PATH search, so argv[0] must be an absolute path. Returns -1 when spawning
// or waiting fails or the child died from a signal; an interrupted waitpid is retried.
int run_program_status(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The exit status is not looked at.
void set_peer_link(bool up) { run_program_status({"/usr/sbin/ip", "link", "set", "peer0", up ? "up" : "down"}); }

NetworkdWorld* NetworkdWorld::start(std::string& failure, const NetworkdWorldOptions& options) {
  auto* world = new NetworkdWorld;
  failure = world->set_up(options);
  if (!failure.empty()) {
    delete world;
    return nullptr;
  }
  return world;
}

NetworkdWorld::~NetworkdWorld() {
  // networkd goes before the bus it is connected to.
  networkd_.reset();
  bus_.reset();
}

std::string NetworkdWorld::operational_state() {
  auto client = connect_bus(address());
  // An empty state, also returned when any call fails, never equals "routable".
  if (!client) return "";
  sd_bus_message* reply = nullptr;
  std::string state;
  if (sd_bus_call_method(client->get(), "org.freedesktop.network1", "/org/freedesktop/network1",
                         "org.freedesktop.network1.Manager", "GetLinkByName", nullptr, &reply, "s", "wlan0") >= 0) {
    int index = 0;
    const char* path = nullptr;
    // The reply carries the link's index and its object path.
    sd_bus_message_read(reply, "io", &index, &path);
    char* value = nullptr;
    if (sd_bus_get_property_string(client->get(), "org.freedesktop.network1", path, "org.freedesktop.network1.Link",
                                   "OperationalState", nullptr, &value) >= 0)
      state = value;
    free(value);
  }
  sd_bus_message_unref(reply);
  return state;
}

bool NetworkdWorld::wait_for(bool routable) {
  // Up to a minute: networkd reacts within milliseconds, but a loaded
  // machine may keep it from running for a while.
  for (int i = 0; i < 2400; ++i) {
    if ((operational_state() == "routable") == routable) return true;
    ::usleep(25'000);
  }
  return false;
}

// Empty on success, else the step that failed.
std::string NetworkdWorld::set_up(const NetworkdWorldOptions& options) {
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return "unshare";
  // Recursive private propagation keeps the mounts below out of the host's namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "private /";
  std::error_code missing;
  // The link is read before the tmpfs covers /run/systemd; a missing link yields an empty path
  // through the error_code overload, and then no link is recreated.
  const std::filesystem::path volatile_root =
      options.keep_live_medium ? std::filesystem::read_symlink("/run/systemd/volatile-root", missing)
                               : std::filesystem::path();
  if (::mount("tmpfs", "/run/systemd", "tmpfs", 0, "mode=0755") != 0) return "tmpfs /run/systemd";
  if (!volatile_root.empty() && ::symlink(volatile_root.c_str(), "/run/systemd/volatile-root") != 0)
    return "volatile-root link";
  std::string firmware;
  if (options.keep_live_medium) {
    // /sys/firmware is bind-mounted aside before the fresh sysfs hides it, then moved back over
    // the new /sys/firmware.
    char pattern[] = "/tmp/zox-firmware.XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return "firmware holder";
    firmware = pattern;
    if (::mount("/sys/firmware", firmware.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
      return "hold /sys/firmware";
  }
  if (::mount("sysfs", "/sys", "sysfs", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
    return "read-only /sys";
  if (!firmware.empty()) {
    if (::mount(firmware.c_str(), "/sys/firmware", nullptr, MS_MOVE, nullptr) != 0) return "move /sys/firmware";
    ::rmdir(firmware.c_str());
  }
  if (::mount("tmpfs", "/etc/systemd/network", "tmpfs", 0, "mode=0755") != 0) return "tmpfs network folder";
  std::filesystem::create_directories("/run/systemd/netif");
  std::filesystem::create_directories("/run/systemd/network");
  // /run/systemd/netif is handed to systemd-network, the user networkd runs as.
  const passwd* user = ::getpwnam("systemd-network");
  if (user == nullptr || ::chown("/run/systemd/netif", user->pw_uid, user->pw_gid) != 0)
    return "systemd-network user";
  // A static address and gateway on wlan0, with no link-local addressing and no router
  // advertisements; the write itself is not checked.
  std::ofstream("/run/systemd/network/10-wlan0.network")
      << "[Match]\nName=wlan0\n\n[Network]\nAddress=10.77.0.2/24\nGateway=10.77.0.1\n"
         "LinkLocalAddressing=no\nIPv6AcceptRA=no\n";
  if (run_program_status({"/usr/sbin/ip", "link", "set", "lo", "up"}) != 0) return "loopback";
  if (run_program_status({"/usr/sbin/ip", "link", "add", "wlan0", "type", "veth", "peer", "name", "peer0"}) != 0)
    return "veth pair";
  if (!options.peer_address.empty() &&
      run_program_status({"/usr/sbin/ip", "address", "add", options.peer_address, "dev", "peer0"}) != 0)
    return "peer address";

  auto bus = PrivateBus::start(BusKind::system);
  if (!bus) return "private system bus";
  bus_.emplace(std::move(*bus));
  // Exported so that networkd, started as a child, finds the private bus as its system bus.
  bus_->export_address();
  // networkd drops to its own user before it connects.
  std::string socket = address().substr(address().find("path=") + 5);
  socket = socket.substr(0, socket.find(','));
  ::chmod(std::filesystem::path(socket).parent_path().c_str(), 0755);

  auto networkd = TestProcess::start({"/lib/systemd/systemd-networkd"});
  if (!networkd) return "networkd start";
  networkd_.emplace(std::move(*networkd));
  auto watcher = connect_bus(address());
  // networkd counts as started once its name has an owner, waited for up to 60 s; the failure text
  // carries its stderr.
  if (!watcher || !wait_for_name(watcher->get(), "org.freedesktop.network1", 60'000))
    return "networkd on the bus: " + networkd_->stderr_text();
  return "";
}

}  // namespace zox
