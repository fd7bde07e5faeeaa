#pragma once
// What the installer's connection check meets on a network, all on this
// machine: the networkd world (tests/fakes/networkd_world.h) with 10.77.0.1
// on the far end of the link, an HTTPS server in Python there whose
// certificate for mirror.zox.invalid comes from a test CA made with
// openssl, hosts and name-service files bound (in the process's own mount
// namespace) so that mirror.zox.invalid, closed.zox.invalid (nothing
// listens) and -dash.zox.invalid resolve and nothing else does, and an empty
// iwd profile folder. The repository addresses come from the testbed's
// pacman-conf stand-in, so this runs inside the testbed, as root, while the
// process is still single-threaded. The testbed's EFI variables and its link
// to the live source stay visible, so an installation can run beside the
// peers.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/fakes/networkd_world.h"
#include "tests/fakes/test_process.h"

namespace zox {

class ConnectPeers {
 public:
  // The peers, or null with `failure` naming the step that failed.
  static ConnectPeers* start(std::string& failure);
  ~ConnectPeers();

  // The HTTP status the server answers with.
  void set_status(int status);
  // Every path the server was asked for, one a line.
  std::string requests() const;
  // The repository addresses pacman-conf prints for core.
  void set_servers(const std::vector<std::string>& servers);
  // Binds the test CA over the system's CA bundle, or takes it away again.
  [[nodiscard]] bool trust_test_ca(bool trusted);
  NetworkdWorld& world() { return *world_; }

 private:
  ConnectPeers() = default;
  std::string set_up();

  std::unique_ptr<NetworkdWorld> world_;
  std::optional<TestProcess> server_;
  std::string dir_;
  std::string knobs_;
  bool trusted_ = false;
};

}  // namespace zox
