#include "tests/fakes/connect_peers.h"

#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "tests/fakes/testbed_disk.h"
#include "tests/fakes/test_files.h"

namespace zox {
namespace {

// The system CA bundle that trust_test_ca bind-mounts the test CA over.
constexpr const char* kCaBundle = "/etc/ssl/certs/ca-certificates.crt";
// set_up saves this file's text, set_servers overwrites it, and the destructor writes the saved
// text back.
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

// A bind mount needs the target to exist already. The mount lives only in this process's mount
// namespace and is false on failure.
bool bind_file(const std::string& source, const char* target) {
  return ::mount(source.c_str(), target, nullptr, MS_BIND, nullptr) == 0;
}

}  // namespace

// The caller owns the result. On failure the partly set-up object is deleted, so its destructor
// undoes whatever steps set_up got through.
ConnectPeers* ConnectPeers::start(std::string& failure) {
  auto* peers = new ConnectPeers;
  failure = peers->set_up();
  if (!failure.empty()) {
    delete peers;
    return nullptr;
  }
  return peers;
}

// The server is stopped before the world it is reached through. The knobs are restored only if
// set_up read something. A failed removal of the folder is ignored.
ConnectPeers::~ConnectPeers() {
  server_.reset();
  world_.reset();
  if (!knobs_.empty()) write_text(kKnobs, knobs_);
  std::error_code ignored;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
}

// The script rereads this file on each request, so a new status applies to the next GET without
// restarting the server.
void ConnectPeers::set_status(int status) { write_text(dir_ + "/status", std::to_string(status) + "\n"); }

// The script appends one path per GET, so this reads the whole log so far.
std::string ConnectPeers::requests() const { return read_text(dir_ + "/requests"); }

void ConnectPeers::set_servers(const std::vector<std::string>& servers) {
  std::string list;
  // Joins each name in quotes, so {"a", "b"} gives "a", "b". The names are placed in the JSON as
  // they are.
  for (const std::string& server : servers) list += (list.empty() ? "\"" : ", \"") + server + "\"";
  // This replaces the whole knobs file, dropping any other keys until the destructor restores the
  // saved text.
  write_text(kKnobs, R"({"cryptsetup_standin": true, "pacman_repositories": {"core": {"Server": [)" + list + "]}}}");
}

// Asking for the state already in force changes no mount. trusted_ follows only a mount or unmount
// that succeeded. MNT_DETACH detaches at once even if the bundle is open.
bool ConnectPeers::trust_test_ca(bool trusted) {
  if (trusted_ == trusted) return true;
  bool done = trusted ? bind_file(dir_ + "/ca.crt", kCaBundle) : ::umount2(kCaBundle, MNT_DETACH) == 0;
  if (done) trusted_ = trusted;
  return done;
}

// Empty on success, else the step that failed.
std::string ConnectPeers::set_up() {
  if (!in_testbed()) return "not in the testbed";
  knobs_ = read_text(kKnobs);
  // With these unset, TLS clients use no proxy and only the system bundle at kCaBundle, which is
  // what trust_test_ca controls.
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "CURL_CA_BUNDLE",
                           "SSL_CERT_FILE", "SSL_CERT_DIR", "CURL_HOME"})
    ::unsetenv(name);
  std::string failure;
  world_.reset(NetworkdWorld::start(failure, {.peer_address = "10.77.0.1/24", .keep_live_medium = true}));
  if (!world_) return "networkd world: " + failure;

  // mkdtemp rewrites the X's of pattern in place, so pattern then holds the created path.
  char pattern[] = "/tmp/zox-connect.XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return "temporary folder";
  dir_ = pattern;
  // Only the repository hosts; an unknown name is asked of a name server
  // that is not there (the namespace has only its own addresses).
  write_text(dir_ + "/hosts",
             "127.0.0.1 localhost\n10.77.0.1 mirror.zox.invalid\n10.77.0.2 closed.zox.invalid\n"
             "10.77.0.1 -dash.zox.invalid\n");
  // The only name server is one that does not answer, with a single one-second try, so unknown
  // names fail quickly.
  write_text(dir_ + "/resolv.conf", "nameserver 127.0.0.1\noptions attempts:1 timeout:1\n");
  // hosts is consulted first, so the names listed above resolve without DNS.
  write_text(dir_ + "/nsswitch.conf", "hosts: files dns\n");
  if (!bind_file(dir_ + "/hosts", "/etc/hosts") || !bind_file(dir_ + "/resolv.conf", "/etc/resolv.conf") ||
      !bind_file(dir_ + "/nsswitch.conf", "/etc/nsswitch.conf"))
    return "name service files";
  // iwd's own profile folder, empty and as iwd keeps it.
  if (::mount("tmpfs", "/var/lib/iwd", "tmpfs", 0, "mode=0700") != 0) return "tmpfs /var/lib/iwd";

  // Server extension: the subjectAltName lets TLS clients match the certificate to
  // mirror.zox.invalid.
  write_text(dir_ + "/server.ext", "subjectAltName=DNS:mirror.zox.invalid\n");
  // In order: a self-signed CA, then a server key and signing request, then the CA signing that
  // request with the extension file. Each step needs the files of the one before.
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
  // The first failing step ends set_up, named by its subcommand, e.g. "openssl x509".
  for (const auto& argv : openssl)
    if (run_program_status(argv) != 0) return "openssl " + argv[1];

  write_text(dir_ + "/server.py", kServer);
  // The status file must exist before the server handles its first request.
  set_status(200);
  auto server = TestProcess::start({"/usr/bin/python3", dir_ + "/server.py", dir_});
  if (!server) return "https server";
  server_.emplace(std::move(*server));
  // The script prints "ready" only after the TLS socket is bound, so one stdout line within 60
  // seconds means it is listening.
  if (!server_->wait_for_stdout_lines(1, 60'000)) return "https server: " + server_->stderr_text();
  set_peer_link(true);
  // Waits until the world reports wlan0 routable after the link comes up.
  if (!world_->wait_for(true)) return "wlan0 never routable";
  return "";
}

}  // namespace zox
