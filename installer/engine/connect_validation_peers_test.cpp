// The connection check against real peers, inside the simulated live medium
// (tests/testbed, for its pacman-conf stand-in) and in a network and mount
// namespace of this process: systemd-networkd on a veth pair, so that
// systemd-networkd-wait-online passes or fails for real; getent over a bound
// /etc/hosts; curl against an HTTPS server in Python whose certificate comes
// from a test CA bound over the system's CA bundle; and the association
// through the fake iwd, which writes the profile files iwd would.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "installer/engine/connect_peers_test.h"
#include "installer/engine/connect_validation.h"
#include "tests/fakes/connect_peers.h"
#include "tests/fakes/fake_iwd_session.h"
#include "tests/fakes/log_capture.h"
#include "tests/fakes/networkd_world.h"
#include "tests/fakes/testbed_disk.h"

namespace zox {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPassphrase = "correct horse 42";

struct Row {
  const char* name;
  std::vector<std::string> servers = {"https://mirror.zox.invalid/core/os/x86_64"};
  int status = 200;
  bool trusted = true;
  bool link_up = true;
  std::string network = "wifi:home";
  std::string writes = "/var/lib/iwd/Home.psk";
  // Starts already joined to the network (a repeated request).
  bool joined = false;
  // More scenario lines for the fake iwd.
  std::string iwd_lines = {};
  // iwd keeps Home's profile from earlier in the session.
  bool known = false;
  std::string result;  // "ready" or the connect_result's stage
  std::string cause = {};
};

std::vector<Row> rows() {
  const std::string mirror = "https://mirror.zox.invalid/core/os/x86_64";
  return {
      {.name = "200", .result = "ready"},
      {.name = "204", .status = 204, .result = "ready"},
      {.name = "404", .status = 404, .result = "http_status"},
      {.name = "no CA", .trusted = false, .result = "tls"},
      {.name = "closed port", .servers = {"https://closed.zox.invalid/core/os/x86_64"}, .result = "https"},
      {.name = "unknown host", .servers = {"https://nowhere.zox.invalid/core/os/x86_64"}, .result = "dns"},
      // A name, not an option, that getent finds in the hosts file; the
      // certificate is not for it.
      {.name = "host beginning with a dash", .servers = {"https://-dash.zox.invalid/core/os/x86_64"},
       .result = "tls"},
      {.name = "address with a port", .servers = {"https://mirror.zox.invalid:443/core/os/x86_64"}, .result = "https"},
      {.name = "address with user information", .servers = {"https://zox@mirror.zox.invalid/core/os/x86_64"},
       .result = "https"},
      {.name = "two addresses", .servers = {mirror, mirror}, .result = "https"},
      {.name = "link down", .link_up = false, .joined = true, .result = "address_route"},
      {.name = "network gone", .network = "wifi:gone", .result = "association_auth", .cause = "network_changed"},
      {.name = "two changed profiles", .writes = "/var/lib/iwd/Home.psk,/var/lib/iwd/Other.psk",
       .result = "association_auth", .cause = "AmbiguousProfileDelta"},
      {.name = "repeated request", .joined = true, .result = "ready"},
      // The installer left and started again while iwd stays connected: the
      // Connect succeeds at once, without the agent, and no file changes.
      {.name = "iwd already connected", .writes = "", .iwd_lines = std::string("connected ") + kPeerHomePath + "\n",
       .known = true, .result = "ready"},
      {.name = "iwd knows the network", .writes = "", .known = true, .result = "ready"},
      {.name = "iwd already connected but keeps no profile", .writes = "",
       .iwd_lines = std::string("connected ") + kPeerHomePath + "\n", .result = "association_auth",
       .cause = "ProfileDeltaNotFound"},
      {.name = "wrong passphrase while a profile is kept", .writes = "",
       .iwd_lines = std::string("connect ") + kPeerHomePath + " steps=ask reply=fail\n", .known = true,
       .result = "association_auth", .cause = "ConnectFailed"},
  };
}

class ConnectValidationPeers : public ConnectPeersTest {
 protected:
  const char* script() const override { return "script.connect_validation_testbed"; }
};

struct Sink {
  std::vector<std::string> words;
  static Result<void> push(void* context, const BackendEvent& event) {
    auto& self = *static_cast<Sink*>(context);
    if (event.kind == BackendEventKind::connect_status)
      self.words.push_back("status:" + std::string(connect_phase_name(event.payload.connect_phase)));
    else if (event.kind == BackendEventKind::network_ready)
      self.words.push_back("ready");
    else if (event.kind == BackendEventKind::connect_result)
      self.words.push_back("result:" + std::string(connect_validation_stage_name(event.payload.connect_stage)));
    return {};
  }
};

void clear_profiles() {
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator("/var/lib/iwd", ignored)) fs::remove(entry.path(), ignored);
}

// A profile as iwd keeps it: root's, mode 0600.
void keep_profile(const char* path) {
  int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << path;
  static constexpr char kProfile[] = "[Settings]\nAutoConnect=true\n";
  EXPECT_EQ(::write(fd, kProfile, sizeof kProfile - 1), static_cast<ssize_t>(sizeof kProfile - 1));
  EXPECT_EQ(::fchmod(fd, 0600), 0);
  ::close(fd);
}

TEST_F(ConnectValidationPeers, OutcomeTable) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    peers_->set_servers(row.servers);
    peers_->set_status(row.status);
    ASSERT_TRUE(peers_->trust_test_ca(row.trusted));
    set_peer_link(row.link_up);
    ASSERT_TRUE(peers_->world().wait_for(row.link_up));
    clear_profiles();
    if (row.known) keep_profile("/var/lib/iwd/Home.psk");

    FakeIwdSession iwd(peer_station_lines(row.writes) + row.iwd_lines);
    ASSERT_TRUE(iwd.ready());
    IwdBusHolder holder;
    sd_bus* raw = nullptr;
    ASSERT_GE(sd_bus_open_system(&raw), 0);
    holder.bus.reset(raw);
    SystemInventory system;
    add_peer_networks(system);
    system.wifi_connector = wifi_connector(holder);
    Sink sink;
    EngineReporting reporting;
    reporting.set_sink({&sink, Sink::push, 1});
    ConnectValidationContext context{.runner = system_command_runner(),
                                     .reporting = &reporting,
                                     .networks = system.networks,
                                     .system = &system};
    WifiConnectionRecord record;
    if (row.joined) {
      // A first check joined the network; the row's conditions apply to the
      // second.
      set_peer_link(true);
      ASSERT_TRUE(peers_->world().wait_for(true));
      OwnedNetworkChoice first{.mode = NetworkMode::wifi, .network_id = "wifi:home",
                               .wifi_passphrase = std::move(*Secret::from(kPassphrase))};
      ASSERT_TRUE(run_connect_validation(context, first, record));
      ASSERT_EQ(sink.words.back(), "ready");
      sink.words.clear();
      set_peer_link(row.link_up);
      ASSERT_TRUE(peers_->world().wait_for(row.link_up));
    }

    OwnedNetworkChoice request{.mode = NetworkMode::wifi, .network_id = row.network,
                               .wifi_passphrase = std::move(*Secret::from(kPassphrase))};
    LogCapture log;
    ASSERT_TRUE(run_connect_validation(context, request, record));
    std::string text = log.text();
    EXPECT_TRUE(request.wifi_passphrase.wiped());
    EXPECT_EQ(text.find(kPassphrase), std::string::npos);
    ASSERT_FALSE(sink.words.empty()) << text;

    bool associates = !row.joined && row.network != "wifi:gone";
    EXPECT_EQ(sink.words.front() == "status:association_auth", associates) << text;
    // One association per row that reached it: the repeated request's
    // comes from its first check.
    EXPECT_EQ(iwd.count("net.connman.iwd.Network.Connect"), associates || row.joined ? 1u : 0u);
    // The agent is asked only where the scenario has iwd ask.
    size_t asked = 0;
    for (const std::string& line : iwd.lines()) asked += line.find(" agent=RequestPassphrase ") != std::string::npos;
    bool scripted_ask = peer_station_lines(row.writes).find("steps=ask") != std::string::npos ||
                        row.iwd_lines.find("steps=ask") != std::string::npos;
    EXPECT_EQ(asked, scripted_ask && (associates || row.joined) ? 1u : 0u);
    if (row.result == "ready") {
      EXPECT_EQ(sink.words.back(), "ready") << text;
      ASSERT_TRUE(record.profile);
      EXPECT_EQ(record.profile->file_name, "Home.psk");
      struct stat status {};
      ASSERT_EQ(::stat("/var/lib/iwd/Home.psk", &status), 0);
      EXPECT_EQ(record.profile->entry.inode, status.st_ino);
      EXPECT_NE(peers_->requests().find("/core/os/x86_64/core.db\n"), std::string::npos);
      continue;
    }
    EXPECT_EQ(sink.words.back(), "result:" + row.result) << text;
    std::string cause = row.cause.empty() ? row.result : row.cause;
    EXPECT_NE(text.find("ERROR connect_validation=result failure=" + row.result + " cause=" + cause + "\n"),
              std::string::npos)
        << text;
  }
  set_peer_link(true);
  ASSERT_TRUE(peers_->trust_test_ca(false));
}

}  // namespace
}  // namespace zox
