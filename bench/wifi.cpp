// deps: zox_engine zox_wifi zox_fakes_bus zox_fakes_iwd
// Wi-Fi on a private system bus with the fake iwd.
//
// Discovery: the installer's Wi-Fi discovery as it runs, a connection to
// the system bus of its own and discover_wifi against 500 networks (two
// object trees, the scan and its poll, the ordered list, 500 ids and
// labels), beside the same calls made through sd-bus on one connection kept
// open: GetManagedObjects with its whole reply walked, Scan, the Scanning
// property until it is false, GetManagedObjects again for the networks the
// scan found, and GetOrderedNetworks with every path and signal read. Goal: within 1.5 times the bare calls.
//
// Route wait: a connection whose link never turns routable waits its full
// 5 s for systemd-networkd (a small stand-in on its own thread that answers
// "degraded"). Goal: the waiting thread uses under 5 % of one core, so the
// wait sleeps on the bus between its 100 ms polls and never spins.

#include <benchmark/benchmark.h>

#include <time.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/taking_turns.h"
#include "installer/engine/system_discovery.h"
#include "installer/engine/system_inventory.h"
#include "installer/wifi/wifi_connect.h"
#include "installer/wifi/wifi_discovery.h"
#include "tests/fakes/fake_iwd_session.h"
#include "tests/fakes/private_bus.h"

namespace zox {
namespace {

constexpr const char* kStation = "/net/connman/iwd/0/4";
constexpr int kNetworks = 500;

std::string scenario() {
  std::string text =
      "adapter /net/connman/iwd/0 powered=true\n"
      "device /net/connman/iwd/0/4 adapter=/net/connman/iwd/0 powered=true address=02:00:00:00:00:01 name=wlan0 "
      "station state=disconnected\n";
  for (int i = 0; i < kNetworks; ++i) {
    std::string n = std::to_string(i);
    text += "network /net/connman/iwd/0/4/n" + n + " device=/net/connman/iwd/0/4 name=Network-" + n +
            (i % 5 == 0 ? " type=open" : " type=psk") + " signal=-" + std::to_string(3000 + i * 10) + "\n";
  }
  return text;
}

// One private system bus and one fake iwd for the whole binary.
struct World {
  std::optional<PrivateBus> bus;
  std::optional<FakeIwdSession> iwd;
  bool ready = false;
};

World& world() {
  static World w;
  if (!w.bus) {
    auto bus = PrivateBus::start(BusKind::system);
    if (!bus) return w;
    w.bus.emplace(std::move(*bus));
    w.bus->export_address();
    w.iwd.emplace(scenario());
    w.ready = w.iwd->ready();
  }
  // Repetitions run shuffled, and the route wait exports a bus of its own
  // that is gone when it ends; discovery connects afresh each time.
  if (w.bus) w.bus->export_address();
  return w;
}

// The installer's way: a connection of its own, then discovery.
bool installer_discovery() {
  SystemInventory inventory;
  return discover_wifi_networks(sd_bus_open_system, inventory) && inventory.network_records.size() == kNetworks;
}

// One method call on the kept connection; the reply, or nullptr.
sd_bus_message* call(sd_bus* bus, const char* path, const char* interface, const char* member,
                     const char* types = nullptr, const char* first = nullptr, const char* second = nullptr) {
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  int r = types == nullptr
              ? sd_bus_call_method(bus, "net.connman.iwd", path, interface, member, &error, &reply, nullptr)
              : sd_bus_call_method(bus, "net.connman.iwd", path, interface, member, &error, &reply, types, first,
                                   second);
  sd_bus_error_free(&error);
  return r < 0 ? nullptr : reply;
}

bool managed_objects(sd_bus* bus) {
  sd_bus_message* objects = call(bus, "/", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects");
  bool ok = objects != nullptr && sd_bus_message_skip(objects, "a{oa{sa{sv}}}") >= 0;
  sd_bus_message_unref(objects);
  return ok;
}

// The same calls as discovery's, on one connection opened once.
bool bare_discovery(sd_bus* bus) {
  bool ok = managed_objects(bus);
  sd_bus_message* scan = ok ? call(bus, kStation, "net.connman.iwd.Station", "Scan") : nullptr;
  ok = scan != nullptr;
  sd_bus_message_unref(scan);
  for (int scanning = 1; ok && scanning;) {
    sd_bus_message* property =
        call(bus, kStation, "org.freedesktop.DBus.Properties", "Get", "ss", "net.connman.iwd.Station", "Scanning");
    ok = property != nullptr && sd_bus_message_read(property, "v", "b", &scanning) >= 0;
    sd_bus_message_unref(property);
  }
  ok = ok && managed_objects(bus);
  sd_bus_message* ordered = ok ? call(bus, kStation, "net.connman.iwd.Station", "GetOrderedNetworks") : nullptr;
  ok = ordered != nullptr && sd_bus_message_enter_container(ordered, 'a', "(on)") > 0;
  int networks = 0;
  const char* path = nullptr;
  int16_t signal = 0;
  while (ok && sd_bus_message_read(ordered, "(on)", &path, &signal) > 0) ++networks;
  sd_bus_message_unref(ordered);
  return ok && networks == kNetworks;
}

// The two take turns (bench/taking_turns.h): the fake iwd's scheduling is
// most of either side's time, and moves with the machine's load.
void BM_DiscoverWifiPairs(benchmark::State& state) {
  if (!world().ready) {
    state.SkipWithError("fake iwd did not start");
    return;
  }
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) {
    state.SkipWithError("no bus");
    return;
  }
  bench::TakingTurns turns;
  for (auto _ : state) {
    if (!turns.pair(installer_discovery, [&] { return bare_discovery(bus); })) {
      state.SkipWithError("a discovery did not list every network");
      break;
    }
  }
  sd_bus_flush_close_unref(bus);
  turns.report(state, "installer", "sdbus");
}
BENCHMARK(BM_DiscoverWifiPairs)->Iterations(40)->Unit(benchmark::kMillisecond)->UseRealTime();

// systemd-networkd as far as the route wait sees it: every link is there and
// none is ever routable.
class DegradedNetworkd {
 public:
  explicit DegradedNetworkd(const std::string& address) {
    auto bus = connect_bus(address);
    if (!bus) return;
    bus_ = std::move(*bus);
    sd_bus_add_fallback(bus_.get(), nullptr, "/org/freedesktop/network1", &DegradedNetworkd::on_message, nullptr);
    if (sd_bus_request_name(bus_.get(), "org.freedesktop.network1", 0) < 0) return;
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        if (sd_bus_process(bus_.get(), nullptr) > 0) continue;
        sd_bus_wait(bus_.get(), 50'000);
      }
    });
  }
  ~DegradedNetworkd() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  bool ready() const { return thread_.joinable(); }

 private:
  static int on_message(sd_bus_message* m, void*, sd_bus_error*) {
    if (sd_bus_message_is_method_call(m, "org.freedesktop.network1.Manager", "GetLinkByName") > 0)
      return sd_bus_reply_method_return(m, "io", 3, "/org/freedesktop/network1/link/_33");
    if (sd_bus_message_is_method_call(m, "org.freedesktop.DBus.Properties", "Get") > 0)
      return sd_bus_reply_method_return(m, "v", "s", "degraded");
    return 0;
  }

  SdBusPtr bus_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

void BM_RouteWaitCpu(benchmark::State& state) {
  // A bus and an iwd of its own: the connection changes the station's state.
  auto bus = PrivateBus::start(BusKind::system);
  if (!bus) {
    state.SkipWithError("no private bus");
    return;
  }
  bus->export_address();
  FakeIwdSession iwd(
      "adapter /net/connman/iwd/0 powered=true\n"
      "device /net/connman/iwd/0/4 adapter=/net/connman/iwd/0 powered=true address=02:00:00:00:00:01 name=wlan0 "
      "station state=disconnected\n"
      "network /net/connman/iwd/0/4/cafe device=/net/connman/iwd/0/4 name=Cafe type=open\n");
  DegradedNetworkd networkd(bus->address());
  IwdBusHolder holder;
  sd_bus* raw = nullptr;
  if (!iwd.ready() || !networkd.ready() || sd_bus_open_system(&raw) < 0) {
    state.SkipWithError("peers did not start");
    return;
  }
  holder.bus.reset(raw);
  IwdNetworkRecord cafe;
  cafe.object_path = "/net/connman/iwd/0/4/cafe";
  cafe.security = WifiSecurity::open;
  double cpu = 0, wall = 0;
  for (auto _ : state) {
    timespec start{}, end{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    double cpu_start = thread_cpu_seconds();
    auto connected = connect_wifi(holder, kStation, cafe, nullptr, 5'000'000);
    cpu += thread_cpu_seconds() - cpu_start;
    clock_gettime(CLOCK_MONOTONIC, &end);
    wall += static_cast<double>(end.tv_sec - start.tv_sec) + static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e9;
    if (connected || connected.error() != Error::RouteTimeout) {
      state.SkipWithError("the wait did not end with RouteTimeout");
      break;
    }
  }
  state.counters["cpu_percent"] = wall > 0 ? cpu / wall * 100 : 0;
}
BENCHMARK(BM_RouteWaitCpu)->Iterations(1)->Repetitions(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace zox

BENCHMARK_MAIN();
