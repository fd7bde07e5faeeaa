#pragma once
// Joining a network through iwd and proving the link usable: associated in
// iwd's own view, and "routable" in systemd-networkd's. For a network with a
// passphrase an agent object lives on the bus for the attempt only; it hands
// the passphrase over once, to iwd alone, for the network being joined.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include <systemd/sd-bus.h>

#include "base/result.h"
#include "base/secret.h"
#include "installer/wifi/iwd_bus.h"
#include "installer/wifi/wifi_discovery.h"

namespace zox {

inline constexpr uint64_t kWifiConnectTimeoutUs = 45'000'000;

// The waits of a connection attempt, and the clock its deadline is read
// from; tests shorten them or stand the clock still.
struct WifiTiming {
  MonotonicClock clock = nullptr;
  uint64_t poll_us = 100'000;
  uint64_t disconnect_us = 2'000'000;
  uint64_t unregister_us = 666'666;
  // Bit 0 set by another thread ends the waits for iwd's answer and for the
  // route with Canceled, after the same tidying as a deadline (the pending
  // Connect disconnected, the agent unregistered). Looked at every poll.
  const std::atomic<uint8_t>* cancel = nullptr;
};

// One attempt's agent. The passphrase is the caller's; the agent wipes it
// once it has answered, and every exit of the attempt wipes it too.
struct IwdAgentState {
  std::string_view expected_network;
  Secret* passphrase = nullptr;
  // iwd's unique name on the bus, from the RegisterAgent reply; requests from
  // any other sender are refused.
  std::string iwd_sender;
  bool canceled = false;
  bool released = false;
  bool answered = false;
  bool in_use = false;
};

// Shared by the agent object and the reply callback of the Connect call.
struct ConnectWaitState {
  IwdAgentState* agent = nullptr;  // null for an open network
  bool reply_done = false;
  bool reply_ok = false;
  bool agent_interrupted = false;
};

inline constexpr std::string_view kAgentInterface = "net.connman.iwd.Agent";
inline constexpr const char* kAgentCanceledError = "net.connman.iwd.Agent.Error.Canceled";

// Publishes the agent object with `userdata` (a ConnectWaitState).
[[nodiscard]] Result<void> iwd_agent_add_vtable(sd_bus* bus, sd_bus_slot** slot, std::string_view path,
                                                ConnectWaitState* userdata);
// The agent's method handler (RequestPassphrase, Cancel, Release).
int iwd_agent_method(sd_bus_message* message, void* userdata, sd_bus_error* error);
// The reply callback of the asynchronous Connect.
int connect_reply_handler(sd_bus_message* reply, void* userdata, sd_bus_error* error);

[[nodiscard]] Result<void> unregister_agent(IwdBusHolder& holder, uint64_t timeout_us);
// Up to three tries; when all fail the connection is replaced, so no stale
// registration can outlive the attempt on our side.
void unregister_agent_with_retry(IwdBusHolder& holder, const WifiTiming& timing = {});

// Joins the network and waits until its link is routable. `passphrase` is
// given for psk networks only; it reads all zeros when this returns,
// whatever the outcome.
[[nodiscard]] Result<void> connect_wifi(IwdBusHolder& holder, std::string_view station_path,
                                        const IwdNetworkRecord& network, Secret* passphrase, uint64_t timeout_us,
                                        const WifiTiming& timing = {});

// Checks once that iwd shows the station connected to the network, then
// polls systemd-networkd until the station's link is routable.
[[nodiscard]] Result<void> wait_wifi_connected(IwdBusHolder& holder, std::string_view station_path,
                                               const IwdNetworkRecord& network, uint64_t timeout_us,
                                               const WifiTiming& timing = {});

// The engine's way to the two operations; `present` is false in the default
// table used when iwd is not usable, whose operations are never called.
// Both operations take the caller's cancel flag (or none), which ends their
// waits with Canceled.
struct WifiConnector {
  IwdBusHolder* context = nullptr;
  Result<void> (*connect)(IwdBusHolder& holder, std::string_view station_path, const IwdNetworkRecord& network,
                          Secret* passphrase, uint64_t timeout_us, const std::atomic<uint8_t>* cancel) = nullptr;
  Result<void> (*wait_connected)(IwdBusHolder& holder, std::string_view station_path,
                                 const IwdNetworkRecord& network, uint64_t timeout_us,
                                 const std::atomic<uint8_t>* cancel) = nullptr;
  bool present = false;
};

WifiConnector wifi_connector(IwdBusHolder& holder) noexcept;

}  // namespace zox
