/*
 * Joins an iwd network over D-Bus and then waits until systemd-networkd reports its link routable,
 * all within one deadline taken from the caller's timeout. For a PSK network connect_wifi exports
 * an agent object, registers it with iwd, and gives the passphrase out only in answer to a
 * RequestPassphrase from the sender that answered RegisterAgent, for the expected network path,
 * once. Other networks go straight to Connect. The asynchronous Connect reply and the agent's
 * Cancel or Release both set flags in a shared ConnectWaitState that wait_for_connect_reply polls;
 * after a good reply, wait_wifi_connected checks iwd's objects and polls the link's operational
 * state.
 */
#include "installer/wifi/wifi_connect.h"

#include <algorithm>
#include <cerrno>

#include "base/runtime.h"
#include "installer/model/validators.h"

namespace zox {
namespace {

constexpr std::string_view kAgentManagerPath = "/net/connman/iwd";
constexpr std::string_view kAgentManager = "net.connman.iwd.AgentManager";
constexpr std::string_view kNetworkd = "org.freedesktop.network1";
// The Connect call's own timeout lies past the attempt's deadline, so that the
// deadline, not sd-bus, decides when iwd took too long.
constexpr uint64_t kConnectCallMarginUs = 1'000'000;

// Accepts null because open networks are joined with no passphrase.
void wipe(Secret* passphrase) noexcept {
  if (passphrase != nullptr) passphrase->clear();
}

// All three methods go to iwd_agent_method, which dispatches on the member name. UNPRIVILEGED lets
// any peer call them, which is why the sender is checked there; SENSITIVE asks sd-bus to wipe the
// passphrase request's memory.
const sd_bus_vtable kAgentVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("RequestPassphrase", "o", "s", iwd_agent_method,
                  SD_BUS_VTABLE_UNPRIVILEGED | SD_BUS_VTABLE_SENSITIVE),
    SD_BUS_METHOD("Cancel", "s", "", iwd_agent_method, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Release", "", "", iwd_agent_method, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

// An empty recorded sender matches nobody, so if RegisterAgent's reply named no sender every agent
// call is refused.
bool sent_by_iwd(sd_bus_message* message, const IwdAgentState& agent) {
  const char* sender = sd_bus_message_get_sender(message);
  return sender != nullptr && !agent.iwd_sender.empty() && agent.iwd_sender == sender;
}

// Sends the passphrase in a reply marked sensitive, so that sd-bus wipes the
// message's memory when it frees it, then wipes the agent's copy.
int answer_passphrase(sd_bus_message* call, IwdAgentState& agent) {
  // The passphrase is wiped even when no reply can be built, so one request attempt always
  // consumes it.
  sd_bus_message* raw = nullptr;
  int r = sd_bus_message_new_method_return(call, &raw);
  if (r < 0) {
    wipe(agent.passphrase);
    return r;
  }
  BusMessagePtr reply(raw);
  sd_bus_message_sensitive(reply.get());
  // The reply's string argument is read as a NUL-terminated C string, hence the explicit trailing
  // NUL appended to the copy.
  Secret text;
  if (agent.passphrase == nullptr || !text.append(agent.passphrase->view()) ||
      !text.append(std::string_view("\0", 1))) {
    wipe(agent.passphrase);
    return -ENOMEM;
  }
  r = sd_bus_message_append_basic(reply.get(), 's', text.data());
  if (r >= 0) r = sd_bus_send(nullptr, reply.get(), nullptr);
  // Wiped whether or not the send succeeded; iwd gets no second chance at the passphrase.
  wipe(agent.passphrase);
  return r;
}

// Answers at most once: only for iwd's sender, before any Cancel or Release, for the network being
// joined. A second request or any other caller receives the Canceled error instead of the
// passphrase.
int request_passphrase(sd_bus_message* message, IwdAgentState& agent) {
  sd_bus_message_sensitive(message);
  const char* path = nullptr;
  if (sd_bus_message_read_basic(message, 'o', &path) <= 0 || path == nullptr) return -EINVAL;
  if (sent_by_iwd(message, agent) && !agent.canceled && !agent.released && !agent.answered &&
      agent.expected_network == path) {
    agent.answered = true;
    return answer_passphrase(message, agent);
  }
  return sd_bus_reply_method_errorf(message, kAgentCanceledError, "wrong network");
}

// The order fixes which error wins: an unlisted security first, then a passphrase given for an
// open network, then a missing or invalid PSK passphrase, then a zero timeout. Listed securities
// other than open and psk pass here whatever the passphrase.
Result<void> check_connect_arguments(WifiSecurity security, const Secret* passphrase, uint64_t timeout_us) {
  bool given = passphrase != nullptr && !passphrase->empty();
  if (!wifi_security_listed(security)) return fail(Error::UnsupportedSecurity);
  if (security == WifiSecurity::open && given) return fail(Error::UnexpectedPassphrase);
  if (security == WifiSecurity::psk && (!given || !is_valid_wifi_passphrase(passphrase->view())))
    return fail(Error::InvalidPassphrase);
  if (timeout_us == 0) return fail(Error::InvalidTimeout);
  return {};
}

struct SlotUnref {
  void operator()(sd_bus_slot* slot) const noexcept { sd_bus_slot_unref(slot); }
};
using SlotPtr = std::unique_ptr<sd_bus_slot, SlotUnref>;

// Undoes the agent's registration with iwd when the attempt ends, whether or
// not RegisterAgent itself succeeded.
class AgentRegistration {
 public:
  // Built only after the agent object exists, so its destructor, which unregisters even when
  // RegisterAgent failed, runs before that object is removed. Copying is deleted so the
  // unregistration happens once.
  AgentRegistration(IwdBusHolder& holder, const WifiTiming& timing) : holder_(holder), timing_(timing) {}
  ~AgentRegistration() { unregister_agent_with_retry(holder_, timing_); }
  AgentRegistration(const AgentRegistration&) = delete;
  AgentRegistration& operator=(const AgentRegistration&) = delete;

 private:
  IwdBusHolder& holder_;
  const WifiTiming& timing_;
};

Result<SlotPtr> send_connect(sd_bus* bus, const IwdNetworkRecord& network, ConnectWaitState& wait,
                             uint64_t left_us) {
  const std::string service(kIwdService), interface(kIwdNetwork);
  sd_bus_message* raw = nullptr;
  int r = sd_bus_message_new_method_call(bus, &raw, service.c_str(), network.object_path.c_str(), interface.c_str(),
                                         "Connect");
  if (r < 0) return fail(bus_errno_to_error(r).error());
  BusMessagePtr call(raw);
  sd_bus_slot* slot = nullptr;
  // The call's own timeout is the time left plus one second; with 20,000,000 µs left it is
  // 21,000,000 µs. `wait` is the reply handler's userdata, so it must outlive the returned slot.
  r = sd_bus_call_async(bus, &slot, call.get(), connect_reply_handler, &wait, left_us + kConnectCallMarginUs);
  if (r < 0) return fail(bus_errno_to_error(r).error());
  return SlotPtr(slot);
}

// Processes the bus until iwd answers Connect or interrupts the agent. False
// when the deadline passed or the caller cancelled first.
Result<bool> wait_for_connect_reply(sd_bus* bus, const ConnectWaitState& wait, DeadlineNs deadline,
                                    const WifiTiming& timing) {
  // A positive result from sd_bus_process means work was done, so the loop processes again without
  // waiting; otherwise it sleeps at most poll_us, which bounds how late a cancel request is seen.
  while (!wait.reply_done && !wait.agent_interrupted) {
    if (cancel_requested(timing.cancel)) return false;
    Result<uint64_t> left = remaining_us(deadline, timing.clock);
    if (!left) {
      // A passed deadline is reported as false rather than as an error; other clock failures are
      // returned.
      if (left.error() == Error::Timeout) return false;
      return fail(left.error());
    }
    int r = sd_bus_process(bus, nullptr);
    if (r < 0) return fail(bus_errno_to_error(r).error());
    if (r > 0) continue;
    r = sd_bus_wait(bus, std::min(*left, timing.poll_us));
    if (r < 0) return fail(bus_errno_to_error(r).error());
  }
  return true;
}

// The attempt from the Connect call on; the agent, when there is one, is
// already registered.
Result<void> join_network(IwdBusHolder& holder, sd_bus* bus, std::string_view station_path,
                          const IwdNetworkRecord& network, ConnectWaitState& wait, DeadlineNs deadline,
                          const WifiTiming& timing) {
  uint64_t left = TRY(remaining_us(deadline, timing.clock));
  SlotPtr connect_call = TRY(send_connect(bus, network, wait, left));
  bool answered = TRY(wait_for_connect_reply(bus, wait, deadline, timing));
  IwdAgentState* agent = wait.agent;
  // Checked first, so a Cancel or Release from iwd ends the attempt as Canceled even if a Connect
  // reply also arrived.
  if (wait.agent_interrupted) return fail(Error::Canceled);
  if (!answered) {
    if (agent != nullptr) {
      // Marking the agent canceled makes any later RequestPassphrase fail. Dropping the Connect
      // slot stops a late reply from writing into `wait`; the Disconnect is best effort with its
      // own timeout and its result is ignored.
      agent->canceled = true;
      wipe(agent->passphrase);
    }
    connect_call.reset();
    (void)iwd_call_no_reply(holder, station_path, kIwdStation, "Disconnect", kNoCallArgs, timing.disconnect_us);
    return fail(cancel_requested(timing.cancel) ? Error::Canceled : Error::AssociationTimeout);
  }
  if (!wait.reply_ok) return fail(Error::ConnectFailed);
  if (agent != nullptr) wipe(agent->passphrase);
  connect_call.reset();
  // The time still left becomes the whole budget of wait_wifi_connected, which builds its own
  // deadline from it.
  left = TRY(remaining_us(deadline, timing.clock));
  return wait_wifi_connected(holder, station_path, network, left, timing);
}

// iwd's view: the station is connected, to this network, and has a name.
Result<std::string> check_association(IwdBusHolder& holder, std::string_view station_path,
                                      const IwdNetworkRecord& network, DeadlineNs deadline,
                                      const WifiTiming& timing) {
  Result<uint64_t> left = remaining_us(deadline, timing.clock);
  // An expired deadline or query timeout is reported as AssociationTimeout; other errors pass
  // unchanged.
  if (!left) return fail(left.error() == Error::Timeout ? Error::AssociationTimeout : left.error());
  Result<ManagedObjects> objects = iwd_get_managed_objects(holder, *left);
  if (!objects) return fail(objects.error() == Error::Timeout ? Error::AssociationTimeout : objects.error());
  const ManagedObject* station = find_managed_object(*objects, station_path);
  const ManagedObject* joined = find_managed_object(*objects, network.object_path);
  if (station == nullptr || joined == nullptr) return fail(Error::ConnectionNotVerified);
  // All three must hold: the station is connected, to this network's path, and the network object
  // itself says Connected. Its Device Name becomes the interface name used for networkd.
  if (property_string(*station, kIwdStation, "State") != "connected" ||
      property_object_path(*station, kIwdStation, "ConnectedNetwork") != network.object_path ||
      property_bool(*joined, kIwdNetwork, "Connected") != true)
    return fail(Error::ConnectionNotVerified);
  std::optional<std::string_view> name = property_string(*station, kIwdDevice, "Name");
  if (!name || name->empty()) return fail(Error::ConnectionNotVerified);
  return std::string(*name);
}

Result<std::string> link_of(IwdBusHolder& holder, std::string_view interface_name, DeadlineNs deadline,
                            const WifiTiming& timing) {
  uint64_t left = TRY(remaining_us(deadline, timing.clock));
  const IwdCallArgs args{interface_name, {}, IwdCallArgKind::string};
  BusMessagePtr reply = TRY(bus_call_logged(holder, kNetworkd, "/org/freedesktop/network1",
                                            "org.freedesktop.network1.Manager", "GetLinkByName", args, left));
  int32_t index = 0;
  // GetLinkByName replies with an index and an object path; the index is read only to reach the
  // path.
  TRY(read_result_to_error(sd_bus_message_read_basic(reply.get(), 'i', &index)));
  return std::string(TRY(read_bus_text(reply.get(), 'o')));
}

Result<bool> link_routable(IwdBusHolder& holder, const std::string& link_path, uint64_t timeout_us) {
  BusMessagePtr reply = TRY(bus_call_logged(holder, kNetworkd, link_path, "org.freedesktop.DBus.Properties", "Get",
                                            kLinkOperationalStateArgs, timeout_us));
  // Properties.Get returns a variant, which must be entered with the string signature before the
  // state text can be read.
  TRY(read_result_to_error(sd_bus_message_enter_container(reply.get(), 'v', "s")));
  return TRY(read_bus_text(reply.get(), 's')) == "routable";
}

Result<void> wait_for_route(IwdBusHolder& holder, std::string_view interface_name, DeadlineNs deadline,
                            const WifiTiming& timing) {
  std::string link_path = TRY(link_of(holder, interface_name, deadline, timing));
  // Each round checks cancellation, gives the property query the time still left, and waits on the
  // bus at most poll_us between queries; an expired deadline returns remaining_us's error.
  for (;;) {
    if (cancel_requested(timing.cancel)) return fail(Error::Canceled);
    uint64_t left = TRY(remaining_us(deadline, timing.clock));
    if (TRY(link_routable(holder, link_path, left))) return {};
    left = TRY(remaining_us(deadline, timing.clock));
    sd_bus* bus = TRY(holder_bus(holder));
    TRY(wait_on_bus(bus, std::min(left, timing.poll_us)));
  }
}

}  // namespace

Result<void> iwd_agent_add_vtable(sd_bus* bus, sd_bus_slot** slot, std::string_view path,
                                  ConnectWaitState* userdata) {
  // Copied into strings for NUL termination. `userdata` is handed to every agent call, so it must
  // outlive the returned slot.
  const std::string path_z(path), interface_z(kAgentInterface);
  return bus_errno_to_error(
      sd_bus_add_object_vtable(bus, slot, path_z.c_str(), interface_z.c_str(), kAgentVtable, userdata));
}

int iwd_agent_method(sd_bus_message* message, void* userdata, sd_bus_error*) {
  auto* wait = static_cast<ConnectWaitState*>(userdata);
  if (message == nullptr || wait == nullptr || wait->agent == nullptr) return -EINVAL;
  const char* member = sd_bus_message_get_member(message);
  if (member == nullptr) return -EINVAL;
  IwdAgentState& agent = *wait->agent;
  std::string_view name = member;
  if (name == "RequestPassphrase") return request_passphrase(message, agent);
  // Any member other than the three is refused with ENOSYS.
  if (name != "Cancel" && name != "Release") return -ENOSYS;
  // Anyone on the bus may call the agent; only iwd may end the attempt.
  if (!sent_by_iwd(message, agent))
    return sd_bus_reply_method_errorf(message, SD_BUS_ERROR_ACCESS_DENIED, "not the registered service");
  // Either message stops the wait loop through agent_interrupted and wipes the passphrase; the
  // difference between the two flags only matters to request_passphrase, which refuses after
  // either.
  if (name == "Cancel") agent.canceled = true;
  else agent.released = true;
  wait->agent_interrupted = true;
  wipe(agent.passphrase);
  return sd_bus_reply_method_return(message, "");
}

int connect_reply_handler(sd_bus_message* reply, void* userdata, sd_bus_error*) {
  auto* wait = static_cast<ConnectWaitState*>(userdata);
  if (wait == nullptr) return 0;
  wait->reply_done = true;
  // A null reply or any method error, including a timeout error, counts as a failed Connect;
  // returning 0 keeps sd-bus from treating the handler itself as failed.
  wait->reply_ok = reply != nullptr && sd_bus_message_is_method_error(reply, nullptr) == 0;
  return 0;
}

Result<void> unregister_agent(IwdBusHolder& holder, uint64_t timeout_us) {
  return iwd_call_no_reply(holder, kAgentManagerPath, kAgentManager, "UnregisterAgent", kAgentPathArgs, timeout_us);
}

void unregister_agent_with_retry(IwdBusHolder& holder, const WifiTiming& timing) {
  // After three failed unregistrations it falls back to reopen_system_bus.
  for (int attempt = 0; attempt < 3; ++attempt)
    if (unregister_agent(holder, timing.unregister_us)) return;
  reopen_system_bus(holder);
}

Result<void> connect_wifi(IwdBusHolder& holder, std::string_view station_path, const IwdNetworkRecord& network,
                          Secret* passphrase, uint64_t timeout_us, const WifiTiming& timing) {
  // Declared first so it is destroyed last: the caller's passphrase is cleared on every return,
  // after unregistration and removal of the agent object.
  struct WipeOnReturn {
    Secret* passphrase;
    ~WipeOnReturn() { wipe(passphrase); }
  } wipe_on_return{passphrase};

  TRY(check_connect_arguments(network.security, passphrase, timeout_us));
  DeadlineNs deadline = TRY(deadline_after_us(timeout_us, timing.clock));
  sd_bus* bus = TRY(holder_bus(holder));
  ConnectWaitState wait;
  // Networks without a passphrase join with no agent, so `wait.agent` stays null.
  if (network.security != WifiSecurity::psk)
    return join_network(holder, bus, station_path, network, wait, deadline, timing);

  IwdAgentState agent;
  agent.expected_network = network.object_path;
  agent.passphrase = passphrase;
  agent.in_use = true;
  wait.agent = &agent;
  // Torn down in reverse: the registration is undone before the object goes.
  sd_bus_slot* raw_slot = nullptr;
  TRY(iwd_agent_add_vtable(bus, &raw_slot, kIwdAgentPath, &wait));
  SlotPtr agent_object(raw_slot);
  AgentRegistration registration(holder, timing);

  uint64_t left = TRY(remaining_us(deadline, timing.clock));
  BusMessagePtr registered =
      TRY(iwd_call(holder, kAgentManagerPath, kAgentManager, "RegisterAgent", kAgentPathArgs, left));
  const char* sender = sd_bus_message_get_sender(registered.get());
  // The reply's sender is taken as iwd's identity; a null sender leaves it empty, and sent_by_iwd
  // then refuses every agent call.
  if (sender != nullptr) agent.iwd_sender = sender;
  return join_network(holder, bus, station_path, network, wait, deadline, timing);
}

Result<void> wait_wifi_connected(IwdBusHolder& holder, std::string_view station_path,
                                 const IwdNetworkRecord& network, uint64_t timeout_us, const WifiTiming& timing) {
  // A zero budget fails at once with Timeout, before any bus call.
  if (timeout_us == 0) return fail(Error::Timeout);
  DeadlineNs deadline = TRY(deadline_after_us(timeout_us, timing.clock));
  std::string interface_name = TRY(check_association(holder, station_path, network, deadline, timing));
  Result<void> route = wait_for_route(holder, interface_name, deadline, timing);
  // Cancellation passes through unchanged; a route deadline becomes RouteTimeout and every other
  // route failure RouteUnavailable, while association errors return as check_association reported
  // them.
  if (!route && route.error() == Error::Canceled) return route;
  if (!route) return fail(route.error() == Error::Timeout ? Error::RouteTimeout : Error::RouteUnavailable);
  return {};
}

WifiConnector wifi_connector(IwdBusHolder& holder) noexcept {
  return {&holder,
          [](IwdBusHolder& h, std::string_view station, const IwdNetworkRecord& network, Secret* passphrase,
             uint64_t timeout_us, const std::atomic<uint8_t>* cancel) {
            // Each call builds a WifiTiming with only the cancel flag set and every other field at
            // its default.
            return connect_wifi(h, station, network, passphrase, timeout_us, WifiTiming{.cancel = cancel});
          },
          [](IwdBusHolder& h, std::string_view station, const IwdNetworkRecord& network, uint64_t timeout_us,
             const std::atomic<uint8_t>* cancel) {
            return wait_wifi_connected(h, station, network, timeout_us, WifiTiming{.cancel = cancel});
          },
          true};
}

}  // namespace zox
