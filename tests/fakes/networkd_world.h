#pragma once
// A network namespace of the calling process with a veth pair whose end
// "wlan0" stands in for the Wi-Fi interface, managed by a real
// systemd-networkd on a private system bus (exported to this process and its
// children). The link is routable exactly while the other end, "peer0", is
// up. /sys is mounted read-only, as in a container, so that networkd does not
// wait for udev; /run/systemd and /etc/systemd/network are private tmpfs, so
// nothing of the host's network configuration applies.
//
// The process also gets a mount namespace of its own, so it must still be
// single-threaded when the world starts (a test suite's set-up). Needs root.

#include <optional>
#include <string>

#include "tests/fakes/private_bus.h"
#include "tests/fakes/test_process.h"

namespace zox {

struct NetworkdWorldOptions {
  // An address with prefix (such as "10.77.0.1/24") for peer0, so that a
  // server can listen on the far end of the link; none by default.
  std::string peer_address;
  // Carries what the simulated live medium keeps in the two places the
  // world covers over into it: the mounts below /sys/firmware (its EFI
  // variables) and the /run/systemd/volatile-root link to its source, so
  // that an installation can run in the world.
  bool keep_live_medium = false;
};

class NetworkdWorld {
 public:
  // The world, or null with `failure` naming the step that failed.
  static NetworkdWorld* start(std::string& failure, const NetworkdWorldOptions& options = {});
  ~NetworkdWorld();

  const std::string& address() const { return bus_->address(); }

  // networkd's OperationalState of wlan0, asked on a connection of its own.
  std::string operational_state();
  // Waits (with a generous upper bound) until wlan0 is routable, or not.
  bool wait_for(bool routable);

 private:
  NetworkdWorld() = default;
  std::string set_up(const NetworkdWorldOptions& options);

  std::optional<PrivateBus> bus_;
  std::optional<TestProcess> networkd_;
};

// "ip link set peer0 up|down".
void set_peer_link(bool up);
// Runs a program (absolute path) to its end; its exit status, or -1.
int run_program_status(std::vector<std::string> argv);

}  // namespace zox
