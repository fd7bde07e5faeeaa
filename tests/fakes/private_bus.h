#pragma once
// A private message bus for one C++ test or benchmark: a dbus-daemon of its
// own with the configuration in tests/dbus (own socket directory, allow-all
// policy, no service directories unless one is given), stopped and reaped by
// its pid when the PrivateBus goes away. It stands in for the user bus or, of
// type system, for the system bus.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include <systemd/sd-bus.h>

#include "base/result.h"

namespace zox {

enum class BusKind : uint8_t { session, system };

class PrivateBus {
 public:
  // With a service folder the bus starts the services whose activation
  // files it holds on the first call to their names.
  static Result<PrivateBus> start(BusKind kind = BusKind::session, const std::string& service_dir = {});
  PrivateBus(PrivateBus&& other) noexcept;
  PrivateBus& operator=(PrivateBus&&) = delete;
  ~PrivateBus();

  const std::string& address() const { return address_; }
  // Sets DBUS_SESSION_BUS_ADDRESS (or DBUS_SYSTEM_BUS_ADDRESS for a system
  // bus), so that bus of this process and of the children it starts
  // afterwards is this one.
  void export_address() const;

 private:
  PrivateBus() = default;
  BusKind kind_ = BusKind::session;
  pid_t pid_ = -1;
  std::string dir_;
  std::string address_;
};

struct SdBusUnref {
  void operator()(sd_bus* bus) const noexcept { sd_bus_flush_close_unref(bus); }
};
using SdBusPtr = std::unique_ptr<sd_bus, SdBusUnref>;

struct SdBusMessageUnref {
  void operator()(sd_bus_message* message) const noexcept { sd_bus_message_unref(message); }
};
using SdBusMessagePtr = std::unique_ptr<sd_bus_message, SdBusMessageUnref>;

// A new client connection to the bus at `address`.
Result<SdBusPtr> connect_bus(const std::string& address);

// Waits until `name` has an owner on the bus, up to `timeout_ms`.
bool wait_for_name(sd_bus* bus, const char* name, int timeout_ms);

}  // namespace zox
