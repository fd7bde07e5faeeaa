/*
 * Tests the bus helpers against a private system bus on which a peer thread owns iwd's name and
 * answers each method call by its member name. Each fixture test starts that bus and makes its
 * address known before the peer connects and before sd_bus_open_system runs, so both the peer and
 * the holder's connection land on it. The peer counts every call it handles, which lets a test
 * prove that a call never went out. The remaining tests cover the errno and read-result mapping,
 * the deadline arithmetic at fixed instants, argument passing, what failed calls write to the log,
 * timeouts, a closed connection and a poisoned holder.
 */
#include "installer/wifi/iwd_bus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/fakes/log_capture.h"
#include "tests/fakes/private_bus.h"

namespace zox {
namespace {

// A peer on its own thread that owns iwd's name and answers by member name,
// counting every call it sees.
class BusPeer {
 public:
  // Registers one fallback handler at "/" so that a call to any object path reaches on_message.
  // The thread then processes messages until none is left, and only then waits at most 20 ms. That
  // wait also bounds how long the destructor takes to see stop_.
  explicit BusPeer(const std::string& address) {
    bus_ = std::move(*connect_bus(address));
    sd_bus_request_name(bus_.get(), "net.connman.iwd", 0);
    sd_bus_add_fallback(bus_.get(), nullptr, "/", &BusPeer::on_message, this);
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        // A result above 0 means a message was handled and more may be queued; waiting at that
        // point would return at once anyway.
        if (sd_bus_process(bus_.get(), nullptr) > 0) continue;
        sd_bus_wait(bus_.get(), 20'000);
      }
    });
  }
  // The thread leaves its loop within one 20 ms wait of the store, so the join does not hang.
  ~BusPeer() {
    stop_.store(true);
    thread_.join();
  }
  int calls() const { return calls_.load(); }

 private:
  // Signals that are not method calls return 0 and are not counted. Busy replies with an
  // *.InProgress error, and Fail and Secret reply with texts that the logger must redact. The
  // three org.freedesktop.DBus.Error names come back under their own names, and Echo joins its two
  // string arguments with '|'. Any other member gets an empty success reply.
  static int on_message(sd_bus_message* m, void* data, sd_bus_error*) {
    auto* self = static_cast<BusPeer*>(data);
    if (sd_bus_message_is_method_call(m, nullptr, nullptr) <= 0) return 0;
    self->calls_.fetch_add(1);
    std::string member = sd_bus_message_get_member(m);
    if (member == "Busy") return sd_bus_reply_method_errorf(m, "net.connman.iwd.InProgress", "scan running");
    if (member == "Fail")
      return sd_bus_reply_method_errorf(m, "net.connman.iwd.Failed", "cannot join HomeNet at /dev/sda1");
    if (member == "Secret")
      return sd_bus_reply_method_errorf(m, "net.connman.iwd.Failed", "bad passphrase hunter22");
    if (member == "NotFound" || member == "UnknownObject" || member == "UnknownMethod")
      return sd_bus_reply_method_errorf(m, ("org.freedesktop.DBus.Error." + member).c_str(), "not registered yet");
    // Returning 1 marks the call as handled without sending a reply, so the caller can only end by
    // timing out.
    if (member == "Silent") return 1;  // never answered
    if (member == "Echo") {
      const char* a = nullptr;
      const char* b = nullptr;
      sd_bus_message_read(m, "ss", &a, &b);
      return sd_bus_reply_method_return(m, "s", (std::string(a) + "|" + b).c_str());
    }
    return sd_bus_reply_method_return(m, "");
  }

  SdBusPtr bus_;
  std::atomic<bool> stop_{false};
  std::atomic<int> calls_{0};
  std::thread thread_;
};

class IwdBusTest : public ::testing::Test {
 protected:
  // The order matters: the peer must be connected and own iwd's name before the holder's
  // connection exists. Otherwise the first calls could find no service.
  void SetUp() override {
    auto started = PrivateBus::start(BusKind::system);
    ASSERT_TRUE(started);
    bus_.emplace(std::move(*started));
    bus_->export_address();
    peer_.emplace(bus_->address());
    sd_bus* raw = nullptr;
    ASSERT_GE(sd_bus_open_system(&raw), 0);
    holder_.bus.reset(raw);
  }
  // Closes the holder's connection while the peer and the private bus still exist.
  void TearDown() override { holder_.bus.reset(); }

  std::optional<PrivateBus> bus_;
  std::optional<BusPeer> peer_;
  IwdBusHolder holder_;
};

// Both 0 and positive results are success. Each listed negative errno maps to exactly one of
// IwdUnavailable, Timeout or BusFailure.
TEST(IwdBusErrors, ErrnoTable) {
  struct Case {
    int r;
    std::optional<Error> error;
  };
  const Case cases[] = {
      {0, std::nullopt},           {5, std::nullopt},
      {-ENOENT, Error::IwdUnavailable}, {-ENXIO, Error::IwdUnavailable},
      {-ENOTCONN, Error::IwdUnavailable}, {-ECONNREFUSED, Error::IwdUnavailable},
      {-EHOSTUNREACH, Error::IwdUnavailable}, {-ETIMEDOUT, Error::Timeout},
      {-ECONNRESET, Error::BusFailure}, {-ENOBUFS, Error::BusFailure},
      {-EPIPE, Error::BusFailure},   {-EACCES, Error::BusFailure},
  };
  for (const Case& c : cases) {
    Result<void> mapped = bus_errno_to_error(c.r);
    if (c.error) {
      ASSERT_FALSE(mapped) << c.r;
      EXPECT_EQ(mapped.error(), *c.error) << c.r;
    } else {
      EXPECT_TRUE(mapped) << c.r;
    }
  }
  // Unlike bus_errno_to_error, a read result of 0 is an error here. enter_container_result(0)
  // reports "not entered" but no error.
  EXPECT_EQ(read_result_to_error(0).error(), Error::InvalidBusMessage);
  EXPECT_EQ(read_result_to_error(-ETIMEDOUT).error(), Error::Timeout);
  EXPECT_TRUE(read_result_to_error(1));
  EXPECT_TRUE(enter_container_result(1).entered);
  EXPECT_FALSE(enter_container_result(0).entered);
  EXPECT_TRUE(enter_container_result(0).error);
}

// The instant that fixed_clock reports; each test sets it before reading the clock.
timespec g_now{};
int fixed_clock(timespec* now) {
  *now = g_now;
  return 0;
}
int broken_clock(timespec*) { return -1; }

// At 100 s, a timeout of 2,000,000 µs gives a deadline of 102e9 ns. With 400 ns left the result is
// still 1 µs, and with 1,500 ns left it is 1 µs as well. So the remainder is whole microseconds
// but never 0 before the deadline, and Timeout from the deadline on.
TEST(IwdBusDeadlines, RemainingTimeAtChosenInstants) {
  g_now = {100, 0};
  EXPECT_EQ(deadline_after_us(0, fixed_clock).error(), Error::InvalidTimeout);
  DeadlineNs deadline = *deadline_after_us(2'000'000, fixed_clock);
  EXPECT_EQ(deadline, DeadlineNs{102} * 1'000'000'000);
  EXPECT_EQ(*remaining_us(deadline, fixed_clock), 2'000'000u);
  g_now = {101, 999'999'600};  // 400 ns left
  EXPECT_EQ(*remaining_us(deadline, fixed_clock), 1u);
  g_now = {101, 999'998'500};
  EXPECT_EQ(*remaining_us(deadline, fixed_clock), 1u);
  g_now = {102, 0};
  EXPECT_EQ(remaining_us(deadline, fixed_clock).error(), Error::Timeout);
  g_now = {103, 0};
  EXPECT_EQ(remaining_us(deadline, fixed_clock).error(), Error::Timeout);
  // A clock that returns nonzero makes both the clock read and the deadline fail with ClockFailed.
  EXPECT_EQ(monotonic_now_ns(broken_clock).error(), Error::ClockFailed);
  EXPECT_EQ(deadline_after_us(5, broken_clock).error(), Error::ClockFailed);
}

// kLinkOperationalStateArgs sends two strings; the peer's Echo sends them back joined by '|'.
TEST_F(IwdBusTest, ReplyCarriesTheArguments) {
  auto reply = iwd_call(holder_, "/net/connman/iwd/0", "org.zox.Test", "Echo", kLinkOperationalStateArgs, 2'000'000);
  ASSERT_TRUE(reply);
  EXPECT_EQ(*read_bus_text(reply->get(), 's'), "org.freedesktop.network1.Link|OperationalState");
}

// The first call shows the peer is answering before the count is taken. The zero-timeout call then
// adds nothing, so only the last call moves the count by one, and none of the three leaves a log
// line.
TEST_F(IwdBusTest, ZeroTimeoutSendsNothing) {
  LogCapture log;
  ASSERT_TRUE(iwd_call_no_reply(holder_, "/", "org.zox.Test", "Ping", kNoCallArgs, 2'000'000));
  int before = peer_->calls();
  EXPECT_EQ(iwd_call(holder_, "/", "org.zox.Test", "Ping", kNoCallArgs, 0).error(), Error::Timeout);
  ASSERT_TRUE(iwd_call_no_reply(holder_, "/", "org.zox.Test", "Ping", kNoCallArgs, 2'000'000));
  EXPECT_EQ(peer_->calls(), before + 1);
  EXPECT_TRUE(log.lines().empty());
}

// Each case gives the error a failed call maps to, a piece that its single log line must contain,
// and optionally a piece that must never appear. On the Network interface the path is replaced. A
// Station error text keeps its words but has the device path and the secret-looking text redacted.
TEST_F(IwdBusTest, FailedCallsAreLoggedAndMapped) {
  struct Case {
    std::string_view interface;
    std::string_view member;
    Error error;
    std::string_view expected_line;
    std::string_view never;
  };
  const Case cases[] = {
      {"net.connman.iwd.Station", "Busy", Error::RemoteBusy,
       "wifi=dbus_call_failed destination=net.connman.iwd path=/net/connman/iwd/0/4 "
       "interface=net.connman.iwd.Station method=Busy errno=",
       ""},
      {"net.connman.iwd.Network", "Fail", Error::BusFailure,
       "path=[network_object_redacted] interface=net.connman.iwd.Network method=Fail errno=",
       "/net/connman/iwd/0/4"},
      {"net.connman.iwd.Station", "Fail", Error::BusFailure,
       "error_name=net.connman.iwd.Failed message=cannot join HomeNet at [REDACTED_IDENTIFIER]", "/dev/sda1"},
      {"net.connman.iwd.Station", "Secret", Error::BusFailure,
       "error_name=net.connman.iwd.Failed message=[REDACTED sensitive subprocess output]", "hunter22"},
      {"org.freedesktop.DBus.ObjectManager", "NotFound", Error::NotFound,
       "method=NotFound errno=", ""},
      {"org.freedesktop.DBus.ObjectManager", "UnknownObject", Error::NotFound,
       "error_name=org.freedesktop.DBus.Error.UnknownObject message=not registered yet", ""},
      {"org.freedesktop.DBus.ObjectManager", "UnknownMethod", Error::NotFound,
       "error_name=org.freedesktop.DBus.Error.UnknownMethod message=not registered yet", ""},
  };
  // A fresh capture per case, so each failed call is shown to leave exactly one line.
  for (const Case& c : cases) {
    LogCapture log;
    auto reply = iwd_call(holder_, "/net/connman/iwd/0/4", c.interface, c.member, kNoCallArgs, 2'000'000);
    ASSERT_FALSE(reply) << c.member;
    EXPECT_EQ(reply.error(), c.error) << c.member;
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u) << c.member;
    EXPECT_NE(lines[0].find(c.expected_line), std::string::npos) << lines[0];
    if (!c.never.empty()) {
      EXPECT_EQ(lines[0].find(c.never), std::string::npos) << lines[0];
    }
  }
}

// For the Network interface the whole error message is replaced. Neither the name in the peer's
// text nor the hex-looking segment of the object path may reach the line.
TEST_F(IwdBusTest, NetworkErrorTextIsNeverLogged) {
  LogCapture log;
  ASSERT_FALSE(iwd_call(holder_, "/net/connman/iwd/0/4/486f6d65_psk", "net.connman.iwd.Network", "Fail",
                        kNoCallArgs, 2'000'000));
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("message=[network_error_redacted]"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find("HomeNet"), std::string::npos);
  EXPECT_EQ(lines[0].find("486f6d65"), std::string::npos);
}

// A name nobody owns comes back as ServiceUnknown and maps to IwdUnavailable. The Silent member
// with 50 ms maps to Timeout. Each failure leaves one line.
TEST_F(IwdBusTest, MissingServiceIsUnavailableAndSilentPeerTimesOut) {
  LogCapture log;
  auto missing = bus_call_logged(holder_, "org.zox.Nobody", "/", "org.zox.Test", "Ping", kNoCallArgs, 2'000'000);
  EXPECT_EQ(missing.error(), Error::IwdUnavailable);
  auto silent = iwd_call(holder_, "/", "org.zox.Test", "Silent", kNoCallArgs, 50'000);
  EXPECT_EQ(silent.error(), Error::Timeout);
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("error_name=org.freedesktop.DBus.Error.ServiceUnknown"), std::string::npos);
}

// After sd_bus_close the call fails locally. Its line carries the raw negative errno followed by
// an error_name field.
TEST_F(IwdBusTest, ClosedConnectionIsUnavailable) {
  LogCapture log;
  sd_bus_close(holder_.bus.get());
  auto reply = iwd_call(holder_, "/", "org.zox.Test", "Ping", kNoCallArgs, 2'000'000);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), Error::IwdUnavailable);
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" errno=-107 error_name="), std::string::npos) << lines[0];
}

// An opener that always refuses, so reopen_system_bus cannot get a connection.
int failing_open(sd_bus**) { return -ECONNREFUSED; }

// While the holder is poisoned a call fails with SessionPoisoned and never reaches the peer. A
// later reopen that succeeds clears the flag, and calls go through again.
TEST_F(IwdBusTest, FailedReopenPoisonsUntilAReopenSucceeds) {
  holder_.open = failing_open;
  reopen_system_bus(holder_);
  EXPECT_TRUE(holder_.poisoned);
  int before = peer_->calls();
  EXPECT_EQ(iwd_call(holder_, "/", "org.zox.Test", "Ping", kNoCallArgs, 2'000'000).error(), Error::SessionPoisoned);
  EXPECT_EQ(peer_->calls(), before);

  holder_.open = sd_bus_open_system;
  reopen_system_bus(holder_);
  EXPECT_FALSE(holder_.poisoned);
  EXPECT_TRUE(iwd_call_no_reply(holder_, "/", "org.zox.Test", "Ping", kNoCallArgs, 2'000'000));
  EXPECT_EQ(peer_->calls(), before + 1);
}

}  // namespace
}  // namespace zox
