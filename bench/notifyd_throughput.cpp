// deps: zox_notify_protocol zox_fakes_bus
// Notify round trips from 8 concurrent sd-bus clients on a private bus, for
// zox-notifyd and for a minimal sd-bus echo service with a method of the
// same signature that also emits one signal per call (as the service emits
// Changed), in bursts that take turns. Goal: the service reaches at least 0.8x the echo
// service's round trips per second, so it adds little to the bus's own cost.
// A second benchmark stores and dismisses 100 k notifications and reports the
// service's resident memory before and after; it should stay flat because the
// store never holds more than 32.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/taking_turns.h"
#include "notifications/protocol/notify_protocol.h"
#include "tests/fakes/private_bus.h"
#include "tests/fakes/test_process.h"

namespace zox {
namespace {

struct Target {
  const char* destination;
  const char* path;
  const char* interface;
};

constexpr Target kService = {kNotificationsBusName, kNotificationsPath, kStandardInterface};
constexpr Target kEcho = {"org.zox.Bench.Echo", "/org/zox/Bench/Echo", "org.zox.Bench.Echo"};

std::optional<PrivateBus> g_bus;
std::optional<TestProcess> g_service;
pid_t g_echo = -1;

int echo_notify(sd_bus_message* message, void*, sd_bus_error*) {
  int r = sd_bus_reply_method_return(message, "u", 1u);
  if (r < 0) return r;
  return sd_bus_emit_signal(sd_bus_message_get_bus(message), kEcho.path, kEcho.interface,
                            "Changed", "");
}

constexpr sd_bus_vtable kEchoVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", echo_notify, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("Changed", "", 0),
    SD_BUS_VTABLE_END,
};

[[noreturn]] void run_echo_service(const std::string& address) {
  auto bus = connect_bus(address);
  if (!bus || sd_bus_add_object_vtable(bus->get(), nullptr, kEcho.path, kEcho.interface,
                                       kEchoVtable, nullptr) < 0 ||
      sd_bus_request_name(bus->get(), kEcho.destination, 0) < 0)
    _exit(1);
  for (;;) {
    int r = sd_bus_process(bus->get(), nullptr);
    if (r < 0) _exit(0);
    if (r == 0 && sd_bus_wait(bus->get(), UINT64_MAX) < 0) _exit(0);
  }
}

int call_notify(sd_bus* bus, const Target& target, uint32_t replaces, uint32_t* id) {
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  int r = sd_bus_call_method(bus, target.destination, target.path, target.interface, "Notify",
                             &error, &reply, "susssasa{sv}i", "bench", replaces, "",
                             "benchmark summary", "a body of a typical length for a notification",
                             0, 0, 0);
  if (r >= 0 && id) sd_bus_message_read(reply, "u", id);
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  return r;
}

// Eight clients, each a thread with a connection of its own, that make
// their calls in bursts to the target they are given: one burst is every
// client's kCallsPerBurst round trips, all eight at once, timed from the
// start of the first to the end of the last.
class Clients {
 public:
  static constexpr int kClients = 8;
  static constexpr int kCallsPerBurst = 32;

  explicit Clients(const std::string& address) {
    for (int i = 0; i < kClients; ++i) threads_.emplace_back([this, address] { serve(address); });
  }
  ~Clients() {
    stopping_ = true;
    start_.arrive_and_wait();
    for (std::thread& thread : threads_) thread.join();
  }
  Clients(const Clients&) = delete;
  Clients& operator=(const Clients&) = delete;

  // False when any call of the burst failed.
  bool burst(const Target& target) {
    target_ = &target;
    start_.arrive_and_wait();
    done_.arrive_and_wait();
    return !failed_;
  }

 private:
  void serve(const std::string& address) {
    auto bus = connect_bus(address);
    uint32_t id = 0;
    // Each client replaces its own notification, so the store stays small.
    if (!bus || call_notify(bus->get(), kService, 0, &id) < 0) failed_ = true;
    for (;;) {
      start_.arrive_and_wait();
      if (stopping_) break;
      const Target& target = *target_.load();
      for (int i = 0; i < kCallsPerBurst && !failed_; ++i)
        if (call_notify(bus->get(), target, &target == &kService ? id : 0, nullptr) < 0) failed_ = true;
      done_.arrive_and_wait();
    }
    // Keep the service's store as empty as it was.
    if (bus && id != 0)
      sd_bus_call_method(bus->get(), kService.destination, kService.path, kPrivateInterface, "Dismiss", nullptr,
                         nullptr, "u", id);
  }

  std::barrier<> start_{kClients + 1};
  std::barrier<> done_{kClients + 1};
  std::atomic<const Target*> target_{nullptr};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> failed_{false};
  std::vector<std::thread> threads_;
};

// A burst to the echo service and one to zox-notifyd taking turns in one
// loop (bench/taking_turns.h), so that a stretch of load lands on both; the
// figure ("pair_ratio") is the echo service's time for a burst against the
// service's, which is the service's round trips per second against the echo
// service's.
void BM_NotifyTakingTurns(benchmark::State& state) {
  Clients clients(g_bus->address());
  // One untimed burst to each first: connections made, both services warm.
  if (!clients.burst(kEcho) || !clients.burst(kService)) return state.SkipWithError("Notify failed");
  bench::TakingTurns turns;
  for (auto _ : state) {
    if (!turns.pair([&] { return clients.burst(kEcho); }, [&] { return clients.burst(kService); })) {
      state.SkipWithError("Notify failed");
      break;
    }
  }
  turns.report(state, "echo", "zox_notifyd");
  state.counters["calls_per_burst"] = Clients::kClients * Clients::kCallsPerBurst;
}
BENCHMARK(BM_NotifyTakingTurns)->Iterations(16)->UseRealTime()->Unit(benchmark::kMillisecond);

long resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

void BM_MemoryOver100kNotifications(benchmark::State& state) {
  auto bus = connect_bus(g_bus->address());
  if (!bus) {
    state.SkipWithError("cannot connect");
    return;
  }
  long before = 0;
  long after = 0;
  for (auto _ : state) {
    before = resident_kib(g_service->pid());
    for (int i = 0; i < 100'000; ++i) {
      uint32_t id = 0;
      if (call_notify(bus->get(), kService, 0, &id) < 0 ||
          sd_bus_call_method(bus->get(), kService.destination, kService.path, kPrivateInterface,
                             "Dismiss", nullptr, nullptr, "u", id) < 0) {
        state.SkipWithError("Notify or Dismiss failed");
        return;
      }
    }
    after = resident_kib(g_service->pid());
  }
  state.counters["rss_before_kib"] = static_cast<double>(before);
  state.counters["rss_after_kib"] = static_cast<double>(after);
  state.counters["rss_growth_kib"] = static_cast<double>(after - before);
}

// 200 k calls take minutes on a busy machine: once is enough for a memory figure.
BENCHMARK(BM_MemoryOver100kNotifications)->Iterations(1)->Repetitions(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zox

int main(int argc, char** argv) {
  using namespace zox;
  auto bus = PrivateBus::start();
  if (!bus) {
    std::fprintf(stderr, "cannot start a private bus: %s\n", std::string(error_name(bus.error())).c_str());
    return 1;
  }
  g_bus.emplace(std::move(*bus));
  g_bus->export_address();
  std::string program = built_program("zox-notifyd");
  auto service = TestProcess::start({program});
  if (program.empty() || !service) {
    std::fprintf(stderr, "cannot start zox-notifyd\n");
    return 1;
  }
  g_service.emplace(std::move(*service));
  // The echo service forks before any benchmark thread exists.
  pid_t parent = getpid();
  g_echo = fork();
  if (g_echo == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(1);
    run_echo_service(g_bus->address());
  }
  auto probe = connect_bus(g_bus->address());
  if (!probe || !wait_for_name(probe->get(), kNotificationsBusName, 5000) ||
      !wait_for_name(probe->get(), kEcho.destination, 5000)) {
    std::fprintf(stderr, "services did not appear on the bus\n");
    return 1;
  }
  probe->reset();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  kill(g_echo, SIGTERM);
  waitpid(g_echo, nullptr, 0);
  g_service.reset();
  g_bus.reset();
  return 0;
}
