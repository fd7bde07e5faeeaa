/*
 * Reads iwd's object tree over D-Bus with sd-bus, picks one powered station, has it scan and waits
 * until the scan ends, then reads the station's ordered networks. Those networks become one record
 * per SSID and security, sorted, each keyed by a hashed id. The message readers pair every
 * container they enter with a leave, so the read cursor stays at the right nesting level for the
 * next read. discover_wifi makes every bus call through an IwdDiscoveryOps table and its holder.
 * The first reading of the tree is repeated while iwd is still starting. The lookup helpers search
 * the parsed tree in list order and return the first match.
 */
#include "installer/wifi/wifi_discovery.h"

#include <algorithm>

#include "base/runtime.h"
#include "installer/log/diagnostic_log.h"
#include "installer/model/sha256.h"
#include "installer/model/target_texts.h"

namespace zox {
namespace {

// An SSID that is empty or longer than these 32 bytes is skipped by discover_wifi rather than
// listed.
constexpr size_t kMaxSsidSize = 32;

// iwd registers its objects a moment after it took its bus name; discovery's
// first call waits that long between tries, and gives up after this many.
constexpr uint64_t kRegistrationPauseUs = 200'000;
// With the 200 ms pause, 25 tries wait about 5 s in all. That is well inside the default 20 s of
// kWifiCallTimeoutUs, though a shorter limit can end the tries earlier.
constexpr unsigned kRegistrationTries = 25;

// Enters the next element of the array the message stands in; false when the
// array has no more.
Result<bool> enter_next(sd_bus_message* m, char type, const char* contents) {
  // sd-bus returns a positive value when it opened the next element, 0 at the end of the array and
  // a negative errno on a malformed message. A negative code leaves through TRY; otherwise entered
  // tells the loop whether to go on.
  ContainerEntry entry = enter_container_result(sd_bus_message_enter_container(m, type, contents));
  TRY(entry.error);
  return entry.entered;
}

// Used where the message's signature fixes that the container must be there, so end-of-array is
// not a case to handle.
Result<void> enter(sd_bus_message* m, char type, const char* contents) {
  return read_result_to_error(sd_bus_message_enter_container(m, type, contents));
}

// Each successful enter or enter_next must be matched by exactly one leave. Any negative code from
// exit_container is reported as EBADMSG.
Result<void> leave(sd_bus_message* m) { return read_result_to_error(sd_bus_message_exit_container(m) >= 0 ? 1 : -EBADMSG); }

// Reads one "sv" dict entry: the property name, then its variant. Only string, object path and
// boolean values are kept. Any other variant is skipped whole, so the cursor still ends just
// before the entry's close, and the caller drops the empty result.
Result<std::optional<ManagedProperty>> read_property(sd_bus_message* m) {
  ManagedProperty property;
  property.name = TRY(read_bus_text(m, 's'));
  char type = 0;
  const char* contents = nullptr;
  TRY(read_result_to_error(sd_bus_message_peek_type(m, &type, &contents)));
  // Anything but a variant here means the reply is not shaped like GetManagedObjects.
  if (type != 'v' || contents == nullptr) return fail(Error::InvalidManagedObjects);
  std::string_view signature = contents;
  if (signature != "s" && signature != "o" && signature != "b") {
    TRY(bus_errno_to_error(sd_bus_message_skip(m, "v")));
    return std::optional<ManagedProperty>();
  }
  TRY(enter(m, 'v', contents));
  if (signature == "b") {
    int flag = 0;
    TRY(read_result_to_error(sd_bus_message_read_basic(m, 'b', &flag)));
    property.flag = flag != 0;
    property.kind = ManagedValueKind::boolean;
  } else {
    // Here the signature is "s" or "o", so its first character is the basic type to read.
    property.text = TRY(read_bus_text(m, signature[0]));
    property.kind = signature == "o" ? ManagedValueKind::object_path : ManagedValueKind::string;
  }
  // Closes the variant only; read_interface closes the dict entry around it.
  TRY(leave(m));
  return std::optional<ManagedProperty>(std::move(property));
}

// Reads the "s a{sv}" body of one interface entry. The caller opens and closes the surrounding
// "sa{sv}" entry.
Result<ManagedInterface> read_interface(sd_bus_message* m) {
  ManagedInterface interface;
  interface.name = TRY(read_bus_text(m, 's'));
  TRY(enter(m, 'a', "{sv}"));
  while (TRY(enter_next(m, 'e', "sv"))) {
    std::optional<ManagedProperty> property = TRY(read_property(m));
    if (property) interface.properties.push_back(std::move(*property));
    TRY(leave(m));
  }
  TRY(leave(m));
  return interface;
}

// Walks a{oa{sa{sv}}}: one object per outer entry, holding one interface per inner entry. Objects
// keep the order of the reply.
Result<ManagedObjects> read_managed_objects(sd_bus_message* m) {
  ManagedObjects objects;
  TRY(enter(m, 'a', "{oa{sa{sv}}}"));
  while (TRY(enter_next(m, 'e', "oa{sa{sv}}"))) {
    ManagedObject object;
    object.path = TRY(read_bus_text(m, 'o'));
    TRY(enter(m, 'a', "{sa{sv}}"));
    while (TRY(enter_next(m, 'e', "sa{sv}"))) {
      object.interfaces.push_back(TRY(read_interface(m)));
      TRY(leave(m));
    }
    // The first leave closes the object's interface array; the second closes the object's own dict
    // entry.
    TRY(leave(m));
    TRY(leave(m));
    objects.push_back(std::move(object));
  }
  TRY(leave(m));
  return objects;
}

// Properties.Get answers with a variant. Entering it as "b" fails unless Scanning is a boolean.
Result<bool> read_scanning(IwdBusHolder& holder, std::string_view station_path, uint64_t timeout_us) {
  const IwdCallArgs args{kIwdStation, "Scanning", IwdCallArgKind::two_strings};
  BusMessagePtr reply =
      TRY(iwd_call(holder, station_path, "org.freedesktop.DBus.Properties", "Get", args, timeout_us));
  TRY(enter(reply.get(), 'v', "b"));
  int scanning = 0;
  TRY(read_result_to_error(sd_bus_message_read_basic(reply.get(), 'b', &scanning)));
  return scanning != 0;
}

// A station qualifies when it and its adapter are powered.
bool is_candidate(const ManagedObjects& objects, const ManagedObject& object) {
  // Both the station and the device interface must be on the same object.
  if (find_managed_interface(object, kIwdStation) == nullptr || find_managed_interface(object, kIwdDevice) == nullptr)
    return false;
  // property_bool gives nullopt when the property is missing or not boolean, and nullopt is never
  // equal to true, so both count as unpowered.
  if (property_bool(object, kIwdDevice, "Powered") != true) return false;
  std::optional<std::string_view> adapter_path = property_object_path(object, kIwdDevice, "Adapter");
  if (!adapter_path) return false;
  const ManagedObject* adapter = find_managed_object(objects, *adapter_path);
  return adapter != nullptr && property_bool(*adapter, kIwdAdapter, "Powered") == true;
}

// Of all candidates, the one with the bytewise smallest path wins, whatever order iwd lists them
// in. Example: "/net/connman/iwd/0/4" beats "/net/connman/iwd/0/5", but "/net/connman/iwd/0/10"
// would beat both, since '1' sorts before '4'.
const ManagedObject* choose_station(const ManagedObjects& objects) {
  const ManagedObject* chosen = nullptr;
  for (const ManagedObject& object : objects)
    if (is_candidate(objects, object) && (chosen == nullptr || object.path < chosen->path)) chosen = &object;
  return chosen;
}

// Any adapter or device object counts, powered or not. This tells the no_powered_station outcome
// from no_hardware.
bool hardware_detected(const ManagedObjects& objects) {
  return std::any_of(objects.begin(), objects.end(), [](const ManagedObject& object) {
    return find_managed_interface(object, kIwdAdapter) != nullptr || find_managed_interface(object, kIwdDevice) != nullptr;
  });
}

// With address "02:00:00:00:00:01" and name "wlan0" the identity is "02:00:00:00:00:01/wlan0". An
// empty or missing part fails instead of yielding a partial identity for the ids.
Result<std::string> station_identity(const ManagedObject& station) {
  std::optional<std::string_view> address = property_string(station, kIwdDevice, "Address");
  std::optional<std::string_view> name = property_string(station, kIwdDevice, "Name");
  if (!address || address->empty() || !name || name->empty()) return fail(Error::InvalidManagedObjects);
  return path_join(*address, *name);
}

// A network without a string Type gives nullopt. Otherwise the result is whatever
// parse_wifi_security makes of the text.
std::optional<WifiSecurity> network_security(const ManagedObject& network) {
  std::optional<std::string_view> type = property_string(network, kIwdNetwork, "Type");
  if (!type) return std::nullopt;
  return parse_wifi_security(*type);
}

// Adds the network to the records, or lets it replace the record of the same
// SSID and security when its signal is stronger (or equal, from the smaller
// object path), so the result does not depend on iwd's order.
Result<void> merge_network(std::vector<IwdNetworkRecord>& records, std::string_view identity,
                           const OrderedNetwork& ordered, std::string_view ssid, WifiSecurity security) {
  // At most one record exists per SSID and security pair, so the first match settles the call.
  for (IwdNetworkRecord& record : records) {
    if (record.security != security || record.ssid != ssid) continue;
    // Example: a record at /y with -5000 is replaced by /x with -4500. With both at -4500, /x
    // replaces /y because its path sorts first. The result is the same whichever comes first.
    if (ordered.signal > record.signal || (ordered.signal == record.signal && ordered.path < record.object_path)) {
      record.label = TRY(format_network_label(ssid, security, ordered.signal));
      record.object_path = ordered.path;
      record.signal = ordered.signal;
    }
    return {};
  }
  IwdNetworkRecord record;
  record.ssid = ssid;
  // The id is set only when the record is created. It depends on the identity, SSID and security,
  // not on the path or signal, so a replacement keeps it.
  record.id = TRY(wifi_network_id(identity, ssid, security));
  record.object_path = ordered.path;
  record.label = TRY(format_network_label(ssid, security, ordered.signal));
  record.signal = ordered.signal;
  record.security = security;
  records.push_back(std::move(record));
  return {};
}

// Whether iwd owns its name on the bus before discovery's first call. No
// owner means that call starts it (bus activation); a failed question is
// taken as an owner, so nothing is waited for on its account.
bool iwd_running(IwdBusHolder& holder, uint64_t timeout_us) {
  Result<BusMessagePtr> reply = bus_call_logged(holder, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner",
                                                {.text1 = kIwdService, .kind = IwdCallArgKind::string}, timeout_us);
  // Starts at 1, so a reply that cannot be read counts as owned.
  int owned = 1;
  if (!reply || sd_bus_message_read_basic(reply->get(), 'b', &owned) <= 0) return true;
  return owned != 0;
}

// The first reading of iwd's tree. An iwd that this very call started (bus
// activation), or one still starting at boot, may answer NotFound until its
// objects are registered; the call is then repeated. Such an iwd lists its
// adapter, device and station only a moment after it took its name: iwd
// 3.12 answers at once with a tree that holds none of them yet, and older
// ones list the adapter and device before the device's station (they make
// the wireless interface anew first). So while an iwd that was not running
// before the call, or that answered NotFound, shows no station the tree is
// read again as well, up to as many times. All tries stay within the one
// call's time limit; when that runs out the last answer stands. An iwd that
// was running and answered at once is taken at its word.
Result<ManagedObjects> first_managed_objects(const IwdDiscoveryOps& ops, uint64_t timeout_us,
                                            const std::atomic<uint8_t>* cancel) {
  IwdBusHolder& holder = *ops.context;
  DeadlineNs deadline = TRY(deadline_after_us(timeout_us));
  // Must be asked before GetManagedObjects, because that call itself may start iwd and make the
  // name owned.
  const bool activated = !iwd_running(holder, timeout_us);
  Result<ManagedObjects> objects = ops.get_managed_objects(holder, TRY(remaining_us(deadline)));
  const auto not_registered = [&] { return !objects && objects.error() == Error::NotFound; };
  // Fixed after the first answer. A running iwd whose first answer is a tree is never read again
  // for a missing station.
  const bool starting = activated || not_registered();
  const auto station_pending = [&] { return starting && objects && choose_station(*objects) == nullptr; };
  // The first reading counts as one registration try, so while iwd answers NotFound there are at
  // most 25 readings in all. The station tries are 25 readings beyond that.
  unsigned registration_tries = 1;
  unsigned station_tries = 0;
  while ((not_registered() && registration_tries < kRegistrationTries) ||
         (station_pending() && station_tries < kRegistrationTries)) {
    if (cancel_requested(cancel)) return fail(Error::Canceled);
    sd_bus* bus = TRY(holder_bus(holder));
    Result<uint64_t> left = remaining_us(deadline);
    // When remaining_us fails, the deadline is over: the loop ends, and the last answer, which may
    // be the NotFound error, is returned.
    if (!left) break;
    TRY(wait_on_bus(bus, std::min(*left, kRegistrationPauseUs)));
    left = remaining_us(deadline);
    if (!left) break;
    // The counter charged is chosen by the answer just read. Example: after one NotFound,
    // registration_tries goes to 2. Each later tree without a station then raises station_tries,
    // up to 25.
    ++(not_registered() ? registration_tries : station_tries);
    objects = ops.get_managed_objects(holder, *left);
  }
  return objects;
}

}  // namespace

const ManagedObject* find_managed_object(const ManagedObjects& objects, std::string_view path) noexcept {
  for (const ManagedObject& object : objects)
    if (object.path == path) return &object;
  return nullptr;
}

const ManagedInterface* find_managed_interface(const ManagedObject& object, std::string_view interface) noexcept {
  for (const ManagedInterface& candidate : object.interfaces)
    if (candidate.name == interface) return &candidate;
  return nullptr;
}

// Takes the first interface of that name, then the first property of that name in it.
const ManagedProperty* find_property(const ManagedObject& object, std::string_view interface,
                                     std::string_view name) noexcept {
  const ManagedInterface* found = find_managed_interface(object, interface);
  if (found == nullptr) return nullptr;
  for (const ManagedProperty& property : found->properties)
    if (property.name == name) return &property;
  return nullptr;
}

std::optional<std::string_view> property_string(const ManagedObject& object, std::string_view interface,
                                                std::string_view name) noexcept {
  const ManagedProperty* property = find_property(object, interface, name);
  if (property == nullptr || property->kind != ManagedValueKind::string) return std::nullopt;
  return std::string_view(property->text);
}

std::optional<std::string_view> property_object_path(const ManagedObject& object, std::string_view interface,
                                                     std::string_view name) noexcept {
  const ManagedProperty* property = find_property(object, interface, name);
  if (property == nullptr || property->kind != ManagedValueKind::object_path) return std::nullopt;
  return std::string_view(property->text);
}

std::optional<bool> property_bool(const ManagedObject& object, std::string_view interface,
                                  std::string_view name) noexcept {
  const ManagedProperty* property = find_property(object, interface, name);
  if (property == nullptr || property->kind != ManagedValueKind::boolean) return std::nullopt;
  return property->flag;
}

// The whole tree comes from the ObjectManager at the root path "/".
Result<ManagedObjects> iwd_get_managed_objects(IwdBusHolder& holder, uint64_t timeout_us) {
  BusMessagePtr reply =
      TRY(iwd_call(holder, "/", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects", kNoCallArgs, timeout_us));
  return read_managed_objects(reply.get());
}

// Works in two phases under one deadline. First Scan is repeated while iwd answers busy. Then the
// station's Scanning property is polled until it reads false. When the deadline runs out,
// remaining_us fails and its error, Timeout, is returned through TRY.
Result<void> iwd_scan_and_wait(IwdBusHolder& holder, std::string_view station_path, uint64_t timeout_us,
                               ScanPacing pacing) {
  DeadlineNs deadline = TRY(deadline_after_us(timeout_us, pacing.clock));
  for (;;) {
    if (cancel_requested(pacing.cancel)) return fail(Error::Canceled);
    uint64_t left = TRY(remaining_us(deadline, pacing.clock));
    Result<void> scan = iwd_call_no_reply(holder, station_path, kIwdStation, "Scan", kNoCallArgs, left);
    if (scan) break;
    // Only a busy answer is retried; any other failure ends the scan at once.
    if (scan.error() != Error::RemoteBusy) return scan;
    sd_bus* bus = TRY(holder_bus(holder));
    left = TRY(remaining_us(deadline, pacing.clock));
    // The pause is the smaller of the time left and busy_retry_us, so it never runs past the
    // deadline.
    TRY(wait_on_bus(bus, std::min(left, pacing.busy_retry_us)));
  }
  for (;;) {
    if (cancel_requested(pacing.cancel)) return fail(Error::Canceled);
    uint64_t left = TRY(remaining_us(deadline, pacing.clock));
    if (!TRY(read_scanning(holder, station_path, left))) break;
    sd_bus* bus = TRY(holder_bus(holder));
    left = TRY(remaining_us(deadline, pacing.clock));
    // Polls every poll_us, at most until the deadline.
    TRY(wait_on_bus(bus, std::min(left, pacing.poll_us)));
  }
  diagnostic_log(DiagnosticLevel::info, {"wifi=scan_completed path=", station_path, " scanning=false"});
  return {};
}

// Each a(on) element holds a network path and an int16 signal. The tests show signals in
// hundredths of dBm: -5000 is labelled -50 dBm.
Result<std::vector<OrderedNetwork>> iwd_get_ordered_networks(IwdBusHolder& holder, std::string_view station_path,
                                                             uint64_t timeout_us) {
  BusMessagePtr reply = TRY(iwd_call(holder, station_path, kIwdStation, "GetOrderedNetworks", kNoCallArgs, timeout_us));
  sd_bus_message* m = reply.get();
  std::vector<OrderedNetwork> networks;
  TRY(enter(m, 'a', "(on)"));
  while (TRY(enter_next(m, 'r', "on"))) {
    OrderedNetwork network;
    network.path = TRY(read_bus_text(m, 'o'));
    TRY(read_result_to_error(sd_bus_message_read_basic(m, 'n', &network.signal)));
    TRY(leave(m));
    networks.push_back(std::move(network));
  }
  TRY(leave(m));
  return networks;
}

// The lambda fits iwd_scan_and_wait to the table's signature. It keeps ScanPacing's defaults, a
// 200 ms busy pause, 100 ms polls and no clock, and passes only the cancel flag.
IwdDiscoveryOps iwd_discovery_ops(IwdBusHolder& holder) noexcept {
  return {&holder, iwd_get_managed_objects,
          [](IwdBusHolder& h, std::string_view station, uint64_t timeout_us, const std::atomic<uint8_t>* cancel) {
            return iwd_scan_and_wait(h, station, timeout_us, ScanPacing{.cancel = cancel});
          },
          iwd_get_ordered_networks};
}

// The NUL separators keep the fields apart: identity "a" with SSID "bc" and identity "ab" with
// SSID "c" hash different bytes.
Result<std::string> wifi_network_id(std::string_view identity, std::string_view ssid, WifiSecurity security) {
  std::string hashed;
  hashed.append(identity).push_back('\0');
  hashed.append(ssid).push_back('\0');
  hashed.append(wifi_security_id_word(security));
  return "wifi:" + TRY(sha256_hex(hashed));
}

// Gives the stable_sort in discover_wifi its order: SSID bytewise, then the security enum, then
// id.
bool network_record_less_than(const IwdNetworkRecord& a, const IwdNetworkRecord& b) noexcept {
  if (a.ssid != b.ssid) return a.ssid < b.ssid;
  if (a.security != b.security) return a.security < b.security;
  return a.id < b.id;
}

Result<WifiDiscovery> discover_wifi(const IwdDiscoveryOps& ops, uint64_t timeout_us,
                                    const std::atomic<uint8_t>* cancel) {
  IwdBusHolder& holder = *ops.context;
  WifiDiscovery result;
  if (cancel_requested(cancel)) return fail(Error::Canceled);
  // May already have waited for iwd to register its objects or its station.
  ManagedObjects objects = TRY(first_managed_objects(ops, timeout_us, cancel));
  // station points into objects, which stays alive until the function returns.
  const ManagedObject* station = choose_station(objects);
  if (station == nullptr) {
    bool hardware = hardware_detected(objects);
    diagnostic_log(DiagnosticLevel::info, {"wifi=station_selection managed_objects=", LogNumber(objects.size()),
                                           " hardware_detected=", log_bool(hardware), " powered_station=false"});
    result.outcome = hardware ? WifiDiscoveryOutcome::no_powered_station : WifiDiscoveryOutcome::no_hardware;
    return result;
  }
  diagnostic_log(DiagnosticLevel::info,
                 {"wifi=station_selection managed_objects=", LogNumber(objects.size()), " path=", station->path,
                  " station_powered=", log_bool(property_bool(*station, kIwdDevice, "Powered").value_or(false)),
                  " adapter_powered=true state=", property_string(*station, kIwdStation, "State").value_or("unknown"),
                  " scanning=", log_bool(property_bool(*station, kIwdStation, "Scanning").value_or(false))});

  // The scan gets the full timeout_us again, not what the first reading left.
  Result<void> scan = ops.scan_and_wait(holder, station->path, timeout_us, cancel);
  if (!scan) {
    // A scan that never ends within the limit is an outcome. Canceled and other errors leave as
    // errors.
    if (scan.error() != Error::Timeout) return fail(scan.error());
    result.outcome = WifiDiscoveryOutcome::scan_timeout;
    return result;
  }
  if (cancel_requested(cancel)) return fail(Error::Canceled);
  // The tree is read again because networks found by the scan appear only in this newer reading.
  ManagedObjects current = TRY(ops.get_managed_objects(holder, timeout_us));
  std::vector<OrderedNetwork> ordered = TRY(ops.get_ordered_networks(holder, station->path, timeout_us));
  std::string identity = TRY(station_identity(*station));

  for (const OrderedNetwork& network : ordered) {
    // A network in the ordered list with no object in the tree is skipped and not counted.
    const ManagedObject* object = find_managed_object(current, network.path);
    if (object == nullptr) continue;
    std::optional<WifiSecurity> security = network_security(*object);
    // Counted before the Device check, so an unsupported network of another station counts too.
    if (security) result.unsupported_count += wifi_security_listed(*security) ? 0 : 1;
    if (property_object_path(*object, kIwdNetwork, "Device") != station->path) continue;
    std::optional<std::string_view> ssid = property_string(*object, kIwdNetwork, "Name");
    // Example: an SSID of 33 bytes, or an empty one, is skipped without a record.
    if (!ssid || ssid->empty() || ssid->size() > kMaxSsidSize) continue;
    if (!security || !wifi_security_listed(*security)) continue;
    TRY(merge_network(result.networks, identity, network, *ssid, *security));
  }
  // Sorts by SSID, then security, then id, so the list does not depend on iwd's order.
  std::stable_sort(result.networks.begin(), result.networks.end(), network_record_less_than);
  result.station_path = station->path;
  result.station_identity = std::move(identity);
  result.outcome = WifiDiscoveryOutcome::listed;
  return result;
}

}  // namespace zox
