// The connection check against real peers, inside the simulated live medium
// (tests/testbed, for its pacman-conf stand-in) and in a network and mount
// namespace of this process: systemd-networkd on a veth pair, so that
// systemd-networkd-wait-online passes or fails for real; getent over a bound
// /etc/hosts; curl against an HTTPS server in Python whose certificate comes
// from a test CA bound over the system's CA bundle; and the association
// through the fake iwd, which writes the profile files iwd would.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "installer/engine/connect_validation.h"
#include "tests/fakes/fake_iwd_session.h"
#include "tests/fakes/log_capture.h"
#include "tests/fakes/networkd_world.h"
#include "tests/fakes/testbed_disk.h"

namespace zox {
namespace {

namespace fs = std::filesystem;

constexpr const char* kStation = "/net/connman/iwd/0/4";
constexpr const char* kHomePath = "/net/connman/iwd/0/4/home_psk";
constexpr const char* kCafePath = "/net/connman/iwd/0/4/cafe_open";
constexpr const char* kPassphrase = "correct horse 42";
constexpr const char* kCaBundle = "/etc/ssl/certs/ca-certificates.crt";
constexpr const char* kKnobs = "/run/testbed/knobs.json";

// Answers GET with the status in the file "status" beside the script and
// notes each path it was asked for.
constexpr const char* kServer = R"(import http.server, os, ssl, sys
folder = sys.argv[1]
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        with open(os.path.join(folder, "status")) as f:
            status = int(f.read().strip())
        with open(os.path.join(folder, "requests"), "a") as f:
            f.write(self.path + "\n")
        self.send_response(status)
        body = b"" if status == 204 else b"core database\n"
        if status != 204:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(("10.77.0.1", 443), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(os.path.join(folder, "server.crt"), os.path.join(folder, "server.key"))
server.socket = context.wrap_socket(server.socket, server_side=True)
print("ready", flush=True)
server.serve_forever()
)";

void write_file(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool bind_file(const std::string& source, const char* target) {
  return ::mount(source.c_str(), target, nullptr, MS_BIND, nullptr) == 0;
}

// Everything the check meets, set up once for the suite while the process
// is still single-threaded.
class Peers {
 public:
  static Peers* start(std::string& failure) {
    auto* peers = new Peers;
    failure = peers->set_up();
    if (!failure.empty()) {
      delete peers;
      return nullptr;
    }
    return peers;
  }
  ~Peers() {
    server_.reset();
    world_.reset();
    if (!knobs_.empty()) write_file(kKnobs, knobs_);
    std::error_code ignored;
    if (!dir_.empty()) fs::remove_all(dir_, ignored);
  }

  void set_status(int status) { write_file(dir_ + "/status", std::to_string(status) + "\n"); }
  std::string requests() const { return read_file(dir_ + "/requests"); }
  // The repository lines pacman-conf prints for core.
  void set_servers(const std::vector<std::string>& servers) {
    std::string list;
    for (const std::string& server : servers) list += (list.empty() ? "\"" : ", \"") + server + "\"";
    write_file(kKnobs, R"({"cryptsetup_standin": true, "pacman_repositories": {"core": {"Server": [)" + list + "]}}}");
  }
  // The test CA in the system's bundle, or the machine's own bundle.
  bool trust_test_ca(bool trusted) {
    bool bound = trusted_;
    if (bound == trusted) return true;
    bool done = trusted ? bind_file(dir_ + "/ca.crt", kCaBundle) : ::umount2(kCaBundle, MNT_DETACH) == 0;
    if (done) trusted_ = trusted;
    return done;
  }
  NetworkdWorld& world() { return *world_; }

 private:
  std::string set_up() {
    if (!in_testbed()) return "not in the testbed";
    knobs_ = read_file(kKnobs);
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "CURL_CA_BUNDLE",
                             "SSL_CERT_FILE", "SSL_CERT_DIR", "CURL_HOME"})
      ::unsetenv(name);
    std::string failure;
    world_.reset(NetworkdWorld::start(failure, {.peer_address = "10.77.0.1/24"}));
    if (!world_) return "networkd world: " + failure;

    char pattern[] = "/tmp/zox-connect.XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return "temporary folder";
    dir_ = pattern;
    // Only the repository hosts; an unknown name is asked of a name server
    // that is not there (the namespace has only its own addresses).
    write_file(dir_ + "/hosts",
               "127.0.0.1 localhost\n10.77.0.1 mirror.zox.invalid\n10.77.0.2 closed.zox.invalid\n"
               "10.77.0.1 -dash.zox.invalid\n");
    write_file(dir_ + "/resolv.conf", "nameserver 127.0.0.1\noptions attempts:1 timeout:1\n");
    write_file(dir_ + "/nsswitch.conf", "hosts: files dns\n");
    if (!bind_file(dir_ + "/hosts", "/etc/hosts") || !bind_file(dir_ + "/resolv.conf", "/etc/resolv.conf") ||
        !bind_file(dir_ + "/nsswitch.conf", "/etc/nsswitch.conf"))
      return "name service files";
    // iwd's own profile folder, empty and as iwd keeps it.
    if (::mount("tmpfs", "/var/lib/iwd", "tmpfs", 0, "mode=0700") != 0) return "tmpfs /var/lib/iwd";

    write_file(dir_ + "/server.ext", "subjectAltName=DNS:mirror.zox.invalid\n");
    const std::vector<std::vector<std::string>> openssl = {
        {"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", dir_ + "/ca.key", "-out", dir_ + "/ca.crt", "-days", "2", "-subj", "/CN=zox test CA", "-addext",
         "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
        {"/usr/bin/openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         dir_ + "/server.key", "-out", dir_ + "/server.csr", "-subj", "/CN=mirror.zox.invalid"},
        {"/usr/bin/openssl", "x509", "-req", "-in", dir_ + "/server.csr", "-CA", dir_ + "/ca.crt", "-CAkey",
         dir_ + "/ca.key", "-CAcreateserial", "-out", dir_ + "/server.crt", "-days", "2", "-extfile",
         dir_ + "/server.ext"},
    };
    for (const auto& argv : openssl)
      if (run_program_status(argv) != 0) return "openssl " + argv[1];

    write_file(dir_ + "/server.py", kServer);
    set_status(200);
    auto server = TestProcess::start({"/usr/bin/python3", dir_ + "/server.py", dir_});
    if (!server) return "https server";
    server_.emplace(std::move(*server));
    if (!server_->wait_for_stdout_lines(1, 60'000)) return "https server: " + server_->stderr_text();
    set_peer_link(true);
    if (!world_->wait_for(true)) return "wlan0 never routable";
    return "";
  }

  std::unique_ptr<NetworkdWorld> world_;
  std::optional<TestProcess> server_;
  std::string dir_;
  std::string knobs_;
  bool trusted_ = false;
};

std::string station_lines(const std::string& writes) {
  std::string connect = writes.empty() ? "" : std::string("connect ") + kHomePath + " steps=ask writes=" + writes + "\n";
  return std::string("adapter /net/connman/iwd/0 powered=true\n") +
         "device /net/connman/iwd/0/4 adapter=/net/connman/iwd/0 powered=true address=02:00:00:00:00:01 "
         "name=wlan0 station state=disconnected\n" +
         "network " + kHomePath + " device=" + kStation + " name=Home type=psk\n" + "network " + kCafePath +
         " device=" + kStation + " name=Cafe type=open\n" + connect;
}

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
  };
}

class TestbedConnectValidation : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!in_testbed() || ::geteuid() != 0) return;
    peers_ = Peers::start(failure_);
  }
  static void TearDownTestSuite() {
    delete peers_;
    peers_ = nullptr;
  }
  void SetUp() override {
    if (!in_testbed()) GTEST_SKIP() << "runs inside the testbed (script.connect_validation_testbed)";
    ASSERT_NE(peers_, nullptr) << failure_;
  }

  static Peers* peers_;
  static std::string failure_;
};
Peers* TestbedConnectValidation::peers_ = nullptr;
std::string TestbedConnectValidation::failure_;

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

TEST_F(TestbedConnectValidation, OutcomeTable) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    peers_->set_servers(row.servers);
    peers_->set_status(row.status);
    ASSERT_TRUE(peers_->trust_test_ca(row.trusted));
    set_peer_link(row.link_up);
    ASSERT_TRUE(peers_->world().wait_for(row.link_up));
    clear_profiles();

    FakeIwdSession iwd(station_lines(row.writes));
    ASSERT_TRUE(iwd.ready());
    IwdBusHolder holder;
    sd_bus* raw = nullptr;
    ASSERT_GE(sd_bus_open_system(&raw), 0);
    holder.bus.reset(raw);
    SystemInventory system;
    system.station_path = kStation;
    system.network_records = {
        IwdNetworkRecord{.id = "wifi:home", .object_path = kHomePath, .ssid = "Home", .security = WifiSecurity::psk},
        IwdNetworkRecord{.id = "wifi:cafe", .object_path = kCafePath, .ssid = "Cafe", .security = WifiSecurity::open}};
    system.networks = {ChoiceEntry{"wifi:home", "Home", std::nullopt, 1},
                       ChoiceEntry{"wifi:cafe", "Cafe", std::nullopt, 0}};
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
