// deps: zox_engine zox_fakes_bus
// The connection check of a network already joined (the route wait, the
// repository address, the name lookup and the HTTPS fetch) against its
// local peers (tests/fakes/connect_peers.h: systemd-networkd on a veth pair,
// the testbed's pacman-conf, a bound hosts file, an HTTPS server in Python),
// beside the same four commands run back to back by one /bin/sh, in the same
// run against the same peers. Goal: within 1.2x. Runs inside the testbed (it
// starts itself there when run as root outside it); elsewhere both rows
// report an error.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/runtime.h"
#include "installer/engine/connect_validation.h"
#include "tests/fakes/connect_peers.h"
#include "tests/fakes/testbed_disk.h"

extern char** environ;

namespace {

constexpr const char* kRepository = "https://mirror.zox.invalid/core/os/x86_64";

zox::ConnectPeers* g_peers = nullptr;
std::string g_failure = "needs the testbed";

struct ReadySink {
  bool ready = false;
  static zox::Result<void> push(void* context, const zox::BackendEvent& event) {
    if (event.kind == zox::BackendEventKind::network_ready) static_cast<ReadySink*>(context)->ready = true;
    return {};
  }
};

void BM_ConnectValidation(benchmark::State& state) {
  if (g_peers == nullptr) return state.SkipWithError(g_failure.c_str());
  zox::SystemInventory system;
  system.networks = {zox::ChoiceEntry{"wifi:home", "Home", std::nullopt, 1}};
  zox::EngineReporting reporting;
  ReadySink sink;
  reporting.set_sink({&sink, ReadySink::push, 1});
  zox::ConnectValidationContext context{.runner = zox::system_command_runner(),
                                        .reporting = &reporting,
                                        .networks = system.networks,
                                        .system = &system};
  zox::WifiConnectionRecord record{.connected_network = system.networks[0].id};
  for (auto _ : state) {
    zox::OwnedNetworkChoice request{.mode = zox::NetworkMode::wifi, .network_id = "wifi:home"};
    sink.ready = false;
    auto ran = zox::run_connect_validation(context, request, record);
    reporting.clear_events();
    if (!ran || !sink.ready) return state.SkipWithError("the check did not end ready");
  }
}
BENCHMARK(BM_ConnectValidation)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same four commands with the same arguments, one after the other in
// one shell, each only when the one before succeeded.
void BM_FourCommandsInShell(benchmark::State& state) {
  if (g_peers == nullptr) return state.SkipWithError(g_failure.c_str());
  std::string script = std::string(
                           "/usr/lib/systemd/systemd-networkd-wait-online --any --timeout=15 && "
                           "/usr/bin/pacman-conf --repo core Server && "
                           "/usr/bin/getent ahosts -- mirror.zox.invalid && "
                           "/usr/bin/curl --disable --silent --show-error --proto =https --connect-timeout 8 "
                           "--max-time 20 --output /dev/null --write-out '%{http_code}' ") +
                       kRepository + "/core.db";
  const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    pid_t pid = -1;
    int status = 0;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ) != 0 ||
        waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("the shell's commands failed");
      break;
    }
  }
  posix_spawn_file_actions_destroy(&actions);
}
BENCHMARK(BM_FourCommandsInShell)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (!zox::in_testbed()) zox::run_benchmark_in_testbed(argv);
  (void)zox::runtime_init();
  // The peers move this process into namespaces of its own, which needs it
  // single-threaded: before the benchmark library starts anything.
  if (zox::in_testbed()) {
    g_peers = zox::ConnectPeers::start(g_failure);
    if (g_peers != nullptr) {
      g_peers->set_servers({kRepository});
      if (!g_peers->trust_test_ca(true)) {
        g_failure = "test CA";
        delete g_peers;
        g_peers = nullptr;
      }
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  delete g_peers;
  return 0;
}
