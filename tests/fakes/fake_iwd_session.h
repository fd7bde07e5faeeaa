#pragma once
// The fake iwd (tests/fakes/bin/fake_iwd.cpp) serving one scenario on the
// system bus that DBUS_SYSTEM_BUS_ADDRESS names, with its transcript read
// back: the calls it received and what the installer's agent answered. It
// runs from the start, or is only activatable: the bus starts it on the
// first call to its name, as it starts iwd.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/fakes/test_process.h"

namespace zox {

class FakeIwdSession {
 public:
  enum class Start : uint8_t { now, on_call };
  // With Start::on_call the session writes the bus's activation file for
  // the name into service_dir(), which the bus must read (PrivateBus's
  // service folder), and starts nothing itself.
  explicit FakeIwdSession(const std::string& scenario, Start start = Start::now);
  ~FakeIwdSession();
  FakeIwdSession(const FakeIwdSession&) = delete;
  FakeIwdSession& operator=(const FakeIwdSession&) = delete;

  // True once the fake owns net.connman.iwd (or, started on a call, once
  // its activation file is written).
  bool ready() const { return ready_; }
  const std::string& service_dir() const { return dir_; }

  // Every transcript line, in order.
  std::vector<std::string> lines() const;
  // The calls received, as (milliseconds since the fake started,
  // "INTERFACE.MEMBER").
  std::vector<std::pair<long, std::string>> calls() const;
  size_t count(std::string_view call) const;

 private:
  std::string dir_;
  std::optional<TestProcess> process_;
  bool ready_ = false;
};

}  // namespace zox
