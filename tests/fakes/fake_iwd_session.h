#pragma once
// The fake iwd (tests/fakes/bin/fake_iwd.cpp) serving one scenario on the
// system bus that DBUS_SYSTEM_BUS_ADDRESS names, with its transcript read
// back: the calls it received and what the installer's agent answered.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/fakes/test_process.h"

namespace zox {

class FakeIwdSession {
 public:
  explicit FakeIwdSession(const std::string& scenario);
  ~FakeIwdSession();
  FakeIwdSession(const FakeIwdSession&) = delete;
  FakeIwdSession& operator=(const FakeIwdSession&) = delete;

  // True once the fake owns net.connman.iwd.
  bool ready() const { return ready_; }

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
