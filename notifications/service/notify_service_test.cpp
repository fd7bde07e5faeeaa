/*
 * Tests the notification service in two layers: the store's pure helpers are called directly on a
 * bare NotificationStore, and the built zox-notifyd program is started on a private bus per test
 * and driven over D-Bus. Each fixture test gets a fresh bus, a fresh daemon and two client
 * connections, so ids, the store and the daemon's standard error start empty. The helpers below
 * build Notify and id-only calls, read List replies into rows, and record the service's signals
 * with arrival times. Assertions check replies, signal order and the daemon's log lines on
 * standard error.
 */
#include "notifications/service/notify_service.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "tests/fakes/private_bus.h"
#include "tests/fakes/test_process.h"

namespace zox {
namespace {

// ---- The store's pure parts -------------------------------------------------

NotificationRecord record_with_id(uint32_t id) {
  // Only the id is set: no owner, no deadline and no origin, which is all the id and wait helpers
  // look at.
  NotificationRecord record;
  record.id = id;
  return record;
}

// Trace: a fresh store hands out 1 and 2 without storing them. With records 1, 2 and UINT32_MAX
// and next_id forced to UINT32_MAX - 1, that free id is returned as is; the next call steps over
// UINT32_MAX, 0, 1 and 2 and returns 3.
TEST(NotificationIds, SkipZeroAndIdsInUseAndWrap) {
  NotificationStore store;
  EXPECT_EQ(allocate_notification_id(store), 1u);
  EXPECT_EQ(allocate_notification_id(store), 2u);
  store.records.push_back(record_with_id(1));
  store.records.push_back(record_with_id(2));
  store.records.push_back(record_with_id(UINT32_MAX));
  // Set directly to reach the wrap without 4 billion allocations.
  store.next_id = UINT32_MAX - 1;
  EXPECT_EQ(allocate_notification_id(store), UINT32_MAX - 1);
  // UINT32_MAX, 0, 1 and 2 are skipped.
  EXPECT_EQ(allocate_notification_id(store), 3u);
  // next_id ends one past the id just returned.
  EXPECT_EQ(store.next_id, 4u);
}

// The 1000 cap holds for an empty store, for a record without a deadline, and for a deadline 4900
// ms away; only a deadline 250 ms away shortens the wait.
TEST(NotificationWait, NearestDeadlineAtMostOneSecond) {
  NotificationStore store;
  EXPECT_EQ(notification_wait_ms(store, 100), 1000u);
  store.records.push_back(record_with_id(1));
  EXPECT_EQ(notification_wait_ms(store, 100), 1000u);
  store.records.back().deadline_ms = 5000;
  EXPECT_EQ(notification_wait_ms(store, 100), 1000u);
  store.records.push_back(record_with_id(2));
  store.records.back().deadline_ms = 350;
  EXPECT_EQ(notification_wait_ms(store, 100), 250u);
  // A deadline already passed (350 at now 400) gives 0 rather than a wrapped huge value.
  EXPECT_EQ(notification_wait_ms(store, 400), 0u);
}

// ---- The service on a private bus --------------------------------------------

struct Hint {
  // Sent as the dict entry's key; duplicates are sent as given.
  std::string key;
  // With no text, append_notify sends the fixed int32 value 5 instead of a string.
  std::optional<std::string> text;  // none: an int32 value
};

// Defaults form a valid Notify; because the tests use designated initializers, they must name
// these fields in this declaration order.
struct NotifyArgs {
  uint32_t replaces = 0;
  std::string summary = "summary";
  std::string body = "body";
  std::vector<std::string> actions;
  std::vector<Hint> hints;
  int32_t expire = 0;
  std::string app_name = "test";
  std::string app_icon;
};

// An empty error_name means the call succeeded; on failure reply stays null.
struct CallResult {
  std::string error_name;
  std::string error_message;
  SdBusMessagePtr reply;
  bool ok() const { return error_name.empty(); }
};

using Appender = std::function<void(sd_bus_message*)>;

// Builds a call to the service's well-known name and path, lets the appender add the arguments
// (none when it is null) and blocks for the reply; the timeout is in microseconds, 10 s by
// default.
CallResult call(sd_bus* bus, const char* interface, const char* member, const Appender& append,
                uint64_t timeout_usec = 10'000'000) {
  sd_bus_message* raw = nullptr;
  EXPECT_GE(sd_bus_message_new_method_call(bus, &raw, kNotificationsBusName, kNotificationsPath,
                                           interface, member),
            0);
  SdBusMessagePtr message(raw);
  if (append) append(raw);
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  CallResult result;
  if (sd_bus_call(bus, raw, timeout_usec, &error, &reply) < 0) {
    // A failed call that carries no error name is recorded as "?" so ok() still reports failure.
    result.error_name = error.name ? error.name : "?";
    result.error_message = error.message ? error.message : "";
  }
  result.reply.reset(reply);
  // The name and message are copied above, so the error's storage can be released here.
  sd_bus_error_free(&error);
  return result;
}

// Appends the Notify arguments in the order of signature "susssasa{sv}i": app name, replaces id,
// icon, summary, body, the actions array, the hints dict and the expire timeout.
void append_notify(sd_bus_message* m, const NotifyArgs& args) {
  sd_bus_message_append(m, "susss", args.app_name.c_str(), args.replaces, args.app_icon.c_str(),
                        args.summary.c_str(), args.body.c_str());
  sd_bus_message_open_container(m, 'a', "s");
  for (const std::string& action : args.actions) sd_bus_message_append(m, "s", action.c_str());
  sd_bus_message_close_container(m);
  sd_bus_message_open_container(m, 'a', "{sv}");
  for (const Hint& hint : args.hints) {
    if (hint.text) {
      sd_bus_message_append(m, "{sv}", hint.key.c_str(), "s", hint.text->c_str());
    } else {
      sd_bus_message_append(m, "{sv}", hint.key.c_str(), "i", 5);
    }
  }
  sd_bus_message_close_container(m);
  sd_bus_message_append(m, "i", args.expire);
}

CallResult notify(sd_bus* bus, const NotifyArgs& args) {
  return call(bus, kStandardInterface, "Notify", [&](sd_bus_message* m) { append_notify(m, args); });
}

uint32_t notify_id(sd_bus* bus, const NotifyArgs& args) {
  CallResult result = notify(bus, args);
  EXPECT_TRUE(result.ok()) << result.error_name;
  uint32_t id = 0;
  if (result.ok()) sd_bus_message_read(result.reply.get(), "u", &id);
  return id;
}

Appender with_id(uint32_t id) {
  return [id](sd_bus_message* m) { sd_bus_message_append(m, "u", id); };
}

// One (ussb) entry of a List reply; the defaulted equality lets whole vectors of rows be compared.
struct Row {
  uint32_t id;
  std::string summary;
  std::string body;
  bool has_source;
  bool operator==(const Row&) const = default;
};

// Reads every entry of the List reply in store order; a failed call yields an empty vector after
// recording a test failure.
std::vector<Row> list(sd_bus* bus) {
  CallResult result = call(bus, kPrivateInterface, "List", nullptr);
  std::vector<Row> rows;
  EXPECT_TRUE(result.ok()) << result.error_name;
  if (!result.ok()) return rows;
  sd_bus_message* m = result.reply.get();
  sd_bus_message_enter_container(m, 'a', "(ussb)");
  uint32_t id;
  const char* summary;
  const char* body;
  int has_source;
  // The read returns 0 once the array has no more entries, which ends the loop; the boolean
  // arrives as an int.
  while (sd_bus_message_read(m, "(ussb)", &id, &summary, &body, &has_source) > 0)
    rows.push_back({id, summary, body, has_source != 0});
  return rows;
}

std::vector<uint32_t> listed_ids(sd_bus* bus) {
  std::vector<uint32_t> ids;
  for (const Row& row : list(bus)) ids.push_back(row.id);
  return ids;
}

// Records the service's signals in arrival order as "closed <id> <reason>"
// and "changed".
class SignalLog {
 public:
  // The match covers every signal on the service's path; on_signal keeps only the two members it
  // knows.
  explicit SignalLog(sd_bus* bus) : bus_(bus) {
    EXPECT_GE(sd_bus_add_match(bus, nullptr,
                               "type='signal',path='/org/freedesktop/Notifications'", on_signal,
                               this),
              0);
  }

  // Processes the connection for `ms` milliseconds, or until `count` signals
  // have been seen.
  const std::vector<std::string>& pump(int ms, size_t count = SIZE_MAX) {
    // The deadline is fixed once, so the total wait is bounded by ms even when many messages
    // arrive.
    uint64_t end = monotonic_ms() + static_cast<uint64_t>(ms);
    while (events_.size() < count && monotonic_ms() < end) {
      int r = sd_bus_process(bus_, nullptr);
      // A positive result means more may be queued, so process again before sleeping.
      if (r > 0) continue;
      // Sleeps at most until the deadline; sd_bus_wait takes microseconds.
      sd_bus_wait(bus_, ms_until(end) * 1000);
    }
    return events_;
  }
  void clear() { events_.clear(); }
  const std::vector<uint64_t>& times() const { return times_; }

 private:
  // Returning 0 leaves the message to other handlers; unknown signals return before a time is
  // stored, so times_[i] always belongs to events_[i].
  static int on_signal(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<SignalLog*>(userdata);
    if (sd_bus_message_is_signal(m, kStandardInterface, "NotificationClosed")) {
      uint32_t id = 0, reason = 0;
      sd_bus_message_read(m, "uu", &id, &reason);
      self->events_.push_back("closed " + std::to_string(id) + " " + std::to_string(reason));
    } else if (sd_bus_message_is_signal(m, kPrivateInterface, "Changed")) {
      self->events_.push_back("changed");
    } else {
      return 0;
    }
    self->times_.push_back(monotonic_ms());
    return 0;
  }

  sd_bus* bus_;
  std::vector<std::string> events_;
  std::vector<uint64_t> times_;
};

class NotifydTest : public testing::Test {
 protected:
  // The daemon is started only after the private bus address is exported, and every test waits up
  // to 5 s for it to own the well-known name before making calls.
  void SetUp() override {
    std::string program = built_program("zox-notifyd");
    if (program.empty()) GTEST_SKIP() << "zox-notifyd is not built";
    auto bus = PrivateBus::start();
    ASSERT_TRUE(bus.has_value()) << error_name(bus.error());
    bus_.emplace(std::move(*bus));
    bus_->export_address();
    auto daemon = TestProcess::start({program});
    ASSERT_TRUE(daemon.has_value());
    daemon_.emplace(std::move(*daemon));
    a_ = connect();
    b_ = connect();
    ASSERT_TRUE(wait_for_name(a_.get(), kNotificationsBusName, 5000));
  }

  SdBusPtr connect() {
    auto client = connect_bus(bus_->address());
    EXPECT_TRUE(client.has_value());
    // On failure the test is marked failed and an empty pointer is returned.
    return client ? std::move(*client) : SdBusPtr();
  }

  // Yields names like those the daemon writes after sender= in its log; empty if none is known.
  std::string unique_name(sd_bus* bus) {
    const char* name = nullptr;
    sd_bus_get_unique_name(bus, &name);
    return name ? name : "";
  }

  // Waits until the service's standard error holds `text`.
  bool log_has(const std::string& text, int timeout_ms = 2000) {
    // Rereads the daemon's whole standard error every 10 ms, because log lines can appear after
    // the reply has already arrived.
    for (int waited = 0; waited <= timeout_ms; waited += 10) {
      if (daemon_->stderr_text().find(text) != std::string::npos) return true;
      usleep(10'000);
    }
    return false;
  }

  // A fake source terminal; returns its origin hint value for `source_id`.
  std::string start_source(std::vector<std::string> args, uint64_t source_id = 42) {
    // The fake source prints its bus name as its first stdout line; the hint is "v1/", that name,
    // "/" and the id as 0x plus 16 hex digits, so 42 becomes 0x000000000000002a.
    args.insert(args.begin(), built_program("fake-ghostty-source"));
    auto source = TestProcess::start(args);
    EXPECT_TRUE(source.has_value());
    sources_.push_back(std::move(*source));
    EXPECT_TRUE(sources_.back().wait_for_stdout_lines(1, 5000));
    std::string name = sources_.back().stdout_text();
    name.resize(name.find('\n'));
    // Room for "0x", 16 digits and the terminating NUL.
    char hex[19];
    std::snprintf(hex, sizeof(hex), "0x%016llx", static_cast<unsigned long long>(source_id));
    return "v1/" + name + "/" + hex;
  }

  // Every rejection shares one generic message, so only the error name tells the cases apart.
  static void expect_rejected(const CallResult& result, const char* name) {
    EXPECT_EQ(result.error_name, name);
    EXPECT_EQ(result.error_message, "Notification request rejected");
  }

  std::optional<PrivateBus> bus_;
  std::optional<TestProcess> daemon_;
  std::vector<TestProcess> sources_;
  SdBusPtr a_;
  SdBusPtr b_;
};

// Signals are watched from the second connection; the two adds each emit one Changed, which is
// drained and cleared before the checks.
TEST_F(NotifydTest, ReplaceAndCloseBelongToTheOwner) {
  SignalLog signals(b_.get());
  uint32_t first = notify_id(a_.get(), {.summary = "one"});
  uint32_t second = notify_id(a_.get(), {.summary = "two"});
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(second, 2u);
  signals.pump(200, 2);
  signals.clear();

  // The owner replaces in place: same id, same position, only Changed.
  EXPECT_EQ(notify_id(a_.get(), {.replaces = first, .summary = "one again"}), first);
  EXPECT_EQ(list(a_.get()), (std::vector<Row>{{1, "one again", "body", false},
                                              {2, "two", "body", false}}));
  EXPECT_EQ(signals.pump(300), std::vector<std::string>{"changed"});
  signals.clear();

  // Another connection may neither replace nor close it.
  expect_rejected(notify(b_.get(), {.replaces = first, .summary = "hijack"}),
                  "org.freedesktop.DBus.Error.AccessDenied");
  expect_rejected(call(b_.get(), kStandardInterface, "CloseNotification", with_id(first)),
                  "org.freedesktop.DBus.Error.AccessDenied");
  // The rejection is logged with the rejected caller's unique name, not the owner's.
  EXPECT_TRUE(log_has("warning: notification stage=request sender=" + unique_name(b_.get()) +
                      " result=rejected error=AccessDenied\n"));
  // The refused replacement left the stored summary untouched.
  EXPECT_EQ(list(a_.get())[0].summary, "one again");

  // The owner closes it: reason 3, NotificationClosed before Changed.
  EXPECT_TRUE(call(a_.get(), kStandardInterface, "CloseNotification", with_id(first)).ok());
  EXPECT_EQ(signals.pump(1000, 2), (std::vector<std::string>{"closed 1 3", "changed"}));
  EXPECT_TRUE(log_has("info: notification stage=close notification=1 reason=3\n"));
  signals.clear();

  // Closing an id that is not stored is refused; dismissing it is a silent
  // success.
  expect_rejected(call(a_.get(), kStandardInterface, "CloseNotification", with_id(first)),
                  "org.freedesktop.DBus.Error.InvalidArgs");
  EXPECT_TRUE(call(b_.get(), kPrivateInterface, "Dismiss", with_id(99)).ok());
  EXPECT_TRUE(signals.pump(200).empty());

  // Anyone may dismiss: reason 2.
  EXPECT_TRUE(call(b_.get(), kPrivateInterface, "Dismiss", with_id(second)).ok());
  EXPECT_EQ(signals.pump(1000, 2), (std::vector<std::string>{"closed 2 2", "changed"}));
  EXPECT_TRUE(list(a_.get()).empty());

  // Ids keep rising after closes; a replaces id that names nothing adds anew.
  EXPECT_EQ(notify_id(a_.get(), {.replaces = 7}), 3u);
}

// Each limit is probed on both sides of its boundary; stored counts the accepted cases, and
// checking the List size after every call shows a rejected call stores nothing. Accepted cases add
// 7 records, well under the cap of 32.
TEST_F(NotifydTest, ArgumentLimits) {
  struct Case {
    const char* what;
    NotifyArgs args;
    bool accepted;
  };
  std::vector<std::string> sixteen(16, "a");
  std::vector<std::string> seventeen(17, "a");
  std::vector<Hint> hints16;
  for (int i = 0; i < 16; ++i) hints16.push_back({"k" + std::to_string(i), "v"});
  std::vector<Hint> hints17 = hints16;
  hints17.push_back({"k16", "v"});
  const Case cases[] = {
      {"16 actions", {.actions = sixteen}, true},
      {"17 actions", {.actions = seventeen}, false},
      {"odd actions", {.actions = {"a", "b", "c"}}, false},
      {"action of 257 bytes", {.actions = {std::string(257, 'a'), "b"}}, false},
      {"16 hints", {.hints = hints16}, true},
      {"17 hints", {.hints = hints17}, false},
      {"hint value 1024", {.hints = {{"k", std::string(1024, 'v')}}}, true},
      {"hint value 1025", {.hints = {{"k", std::string(1025, 'v')}}}, false},
      {"hint key 257", {.hints = {{std::string(257, 'k'), "v"}}}, false},
      {"non-string hint", {.hints = {{"urgency", std::nullopt}}}, true},
      {"summary 256", {.summary = std::string(256, 's')}, true},
      {"summary 257", {.summary = std::string(257, 's')}, false},
      {"body 4096", {.body = std::string(4096, 'b')}, true},
      {"body 4097", {.body = std::string(4097, 'b')}, false},
      {"app name 257", {.app_name = std::string(257, 'n')}, false},
      {"app icon 1025", {.app_icon = std::string(1025, 'i')}, false},
      {"expire -1", {.expire = -1}, true},
      {"expire -2", {.expire = -2}, false},
  };
  // Only accepted cases add a record, since every Notify here uses replaces 0.
  size_t stored = 0;
  for (const Case& c : cases) {
    CallResult result = notify(a_.get(), c.args);
    if (c.accepted) {
      EXPECT_TRUE(result.ok()) << c.what << ": " << result.error_name;
      ++stored;
    } else {
      EXPECT_EQ(result.error_name, "org.freedesktop.DBus.Error.InvalidArgs") << c.what;
      EXPECT_EQ(result.error_message, "Notification request rejected") << c.what;
    }
    EXPECT_EQ(list(a_.get()).size(), stored) << c.what;
  }
}

// Fills the store with ids 1 to 32, shows a 33rd new request is refused while a replacement still
// succeeds, then frees one slot by Dismiss. The new record 33 goes to the end, and the replaced id
// 5 keeps its place at index 3 after 2, 3 and 4.
TEST_F(NotifydTest, StoreHoldsAtMost32) {
  for (uint32_t i = 1; i <= 32; ++i) ASSERT_EQ(notify_id(a_.get(), {}), i);
  expect_rejected(notify(a_.get(), {}), "org.freedesktop.DBus.Error.LimitsExceeded");
  EXPECT_TRUE(log_has("result=rejected error=LimitsExceeded\n"));
  // A replacement is still accepted at 32.
  EXPECT_EQ(notify_id(a_.get(), {.replaces = 5, .summary = "five"}), 5u);
  ASSERT_TRUE(call(b_.get(), kPrivateInterface, "Dismiss", with_id(1)).ok());
  EXPECT_EQ(notify_id(a_.get(), {}), 33u);
  std::vector<uint32_t> ids = listed_ids(a_.get());
  ASSERT_EQ(ids.size(), 32u);
  EXPECT_EQ(ids.front(), 2u);
  EXPECT_EQ(ids[3], 5u);
  EXPECT_EQ(ids.back(), 33u);
}

// Each case adds one record with ids 1 to 7 in order, then checks List's has_source and the tail
// of that id's receive log line. A well-formed hint is associated, no hint is missing, a bus name
// without the ":1." form is invalid, a repeated or non-string key is invalid even next to a good
// one, and a key that differs in letter case counts as missing.
TEST_F(NotifydTest, OriginHintStates) {
  const std::string good = "v1/:1.42/0x000000000000002a";
  struct Case {
    std::vector<Hint> hints;
    bool has_source;
    std::string log_tail;
  };
  const Case cases[] = {
      {{{"x-zox-origin", good}}, true,
       "owner=:1.42 source=0x000000000000002a timeout_ms=0 result=associated"},
      {{}, false, "owner=none source=0x0000000000000000 timeout_ms=0 result=missing"},
      {{{"x-zox-origin", "v1/:42/0x000000000000002a"}}, false,
       "owner=none source=0x0000000000000000 timeout_ms=0 result=invalid"},
      {{{"x-zox-origin", good}, {"x-zox-origin", good}}, false, "result=invalid"},
      {{{"x-zox-origin", std::nullopt}}, false, "result=invalid"},
      {{{"x-zox-origin", std::nullopt}, {"x-zox-origin", good}}, false, "result=invalid"},
      {{{"X-zox-origin", good}}, false, "result=missing"},
  };
  uint32_t id = 0;
  for (const Case& c : cases) {
    ++id;
    ASSERT_EQ(notify_id(a_.get(), {.hints = c.hints}), id);
    EXPECT_EQ(list(a_.get()).back().has_source, c.has_source) << id;
    std::string line_start = "info: origin stage=receive notification=" + std::to_string(id) +
                             " replaces=0 owner=";
    ASSERT_TRUE(log_has(line_start)) << id;
    std::string log = daemon_->stderr_text();
    size_t at = log.find(line_start);
    ASSERT_NE(at, std::string::npos);
    // Cuts out the first line that starts with this id's prefix, up to its newline.
    std::string line = log.substr(at, log.find('\n', at) - at);
    EXPECT_TRUE(line.ends_with(c.log_tail)) << line;
  }
}

// Sanitizing keeps each text's byte length: a newline or tab becomes one space, and each byte of
// the marked multi-byte characters becomes a space, so the 3-byte mark between two spaces leaves 5
// spaces and the 2-byte one leaves 4.
TEST_F(NotifydTest, TextsAreSanitizedForDisplay) {
  notify_id(a_.get(), {.summary = "line\nfeed \xe2\x80\x8f rlm \xc2\x85 nel",
                       .body = "tab\there \xe2\x81\xa6iso\xe2\x81\xa9"});
  std::vector<Row> rows = list(a_.get());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].summary, "line feed     rlm    nel");
  EXPECT_EQ(rows[0].body, "tab here    iso   ");
}

// Every mistyped call gets InvalidArgs. Most carry the generic message and one warning each in the
// log; the two Jump calls carry the usage text instead and are not logged, which the warning count
// below checks.
TEST_F(NotifydTest, MistypedCallsGetTheServiceErrors) {
  struct Case {
    const char* interface;
    const char* member;
    Appender append;
    const char* message;
    bool logged;
  };
  const char* rejected = "Notification request rejected";
  const char* usage = "Usage: notify jump [--json] ID|last";
  auto text = [](sd_bus_message* m) { sd_bus_message_append(m, "s", "7"); };
  auto notify_without_timeout = [](sd_bus_message* m) {
    // The two zeros are the element counts of the empty actions array and the empty hints dict.
    sd_bus_message_append(m, "susssasa{sv}", "app", 0u, "", "s", "b", 0, 0);
  };
  auto notify_with_extra = [](sd_bus_message* m) {
    sd_bus_message_append(m, "susssasa{sv}iu", "app", 0u, "", "s", "b", 0, 0, 0, 1u);
  };
  const Case cases[] = {
      {kStandardInterface, "Notify", notify_without_timeout, rejected, true},
      {kStandardInterface, "Notify", notify_with_extra, rejected, true},
      {kStandardInterface, "Notify", text, rejected, true},
      {kStandardInterface, "CloseNotification", text, rejected, true},
      {kPrivateInterface, "Dismiss", nullptr, rejected, true},
      {kPrivateInterface, "List", with_id(1), rejected, true},
      {kPrivateInterface, "Frobnicate", nullptr, rejected, true},
      {kPrivateInterface, "Notify", notify_without_timeout, rejected, true},
      {kPrivateInterface, "Jump", text, usage, false},
      {kPrivateInterface, "Jump", nullptr, usage, false},
  };
  size_t expected_warnings = 0;
  for (const Case& c : cases) {
    CallResult result = call(a_.get(), c.interface, c.member, c.append);
    EXPECT_EQ(result.error_name, "org.freedesktop.DBus.Error.InvalidArgs") << c.member;
    EXPECT_EQ(result.error_message, c.message) << c.member;
    if (c.logged) ++expected_warnings;
  }
  // Introspection still answers, so generic clients can type their calls.
  CallResult introspection =
      call(a_.get(), "org.freedesktop.DBus.Introspectable", "Introspect", nullptr);
  // Introspection is answered even though the calls above were refused, and it advertises Jump
  // with a single uint32 argument.
  ASSERT_TRUE(introspection.ok());
  const char* xml = nullptr;
  sd_bus_message_read(introspection.reply.get(), "s", &xml);
  EXPECT_NE(std::string(xml).find("<method name=\"Jump\"><arg type=\"u\" direction=\"in\"/>"),
            std::string::npos);
  std::string warning = "warning: notification stage=request sender=" + unique_name(a_.get()) +
                        " result=rejected error=InvalidArgument\n";
  std::string log = daemon_->stderr_text();
  size_t seen = 0;
  // Searching again from at + 1 counts each occurrence once.
  for (size_t at = log.find(warning); at != std::string::npos; at = log.find(warning, at + 1))
    ++seen;
  EXPECT_EQ(seen, expected_warnings) << log;
  // No refused call stored anything.
  EXPECT_TRUE(list(a_.get()).empty());
}

// Adding each record emits Changed; only the record with a 300 ms timeout expires, with reason 1,
// while timeout 0 never expires within the 3 s pumped here. times()[2] is the arrival of the
// NotificationClosed event.
TEST_F(NotifydTest, ExpiryClosesWithReasonOneBeforeChanged) {
  SignalLog signals(b_.get());
  uint64_t start = monotonic_ms();
  notify_id(a_.get(), {.expire = 300});
  notify_id(a_.get(), {.expire = 0});
  const auto& events = signals.pump(3000, 4);
  ASSERT_EQ(events, (std::vector<std::string>{"changed", "changed", "closed 1 1", "changed"}));
  uint64_t closed_after = signals.times()[2] - start;
  EXPECT_GE(closed_after, 300u);
  EXPECT_LT(closed_after, 800u);
  EXPECT_EQ(listed_ids(a_.get()), std::vector<uint32_t>{2});
}

// A timeout of -1 takes the service default of 5000 ms; the 7 s pump leaves room above it.
TEST_F(NotifydTest, ExpireTimeoutMinusOneMeansFiveSeconds) {
  SignalLog signals(b_.get());
  uint64_t start = monotonic_ms();
  uint32_t id = notify_id(a_.get(), {.expire = -1});
  const auto& events = signals.pump(7000, 3);
  ASSERT_EQ(events, (std::vector<std::string>{"changed", "closed " + std::to_string(id) + " 1",
                                              "changed"}));
  uint64_t closed_after = signals.times()[1] - start;
  EXPECT_GE(closed_after, 5000u);
  EXPECT_LT(closed_after, 5600u);
}

// ---- Jump to the source terminal ----------------------------------------------

CallResult jump(sd_bus* bus, uint32_t id) {
  return call(bus, kPrivateInterface, "Jump", with_id(id));
}

// The text points into the reply, which result still owns, and is copied into the returned string;
// a failed call gives an empty string.
std::string jump_text(const CallResult& result) {
  const char* text = "";
  if (result.ok()) sd_bus_message_read(result.reply.get(), "s", &text);
  return text;
}

// The source's reply "focused\tsurface" comes back with the tab turned into a space, so the reply
// passes through the same sanitizing as notification texts. The source's name is the part of the
// hint between "v1/" and the next slash.
TEST_F(NotifydTest, JumpReachesTheSourceAndPassesItsReply) {
  std::string origin = start_source({"--reply", "focused\tsurface"});
  uint32_t id = notify_id(a_.get(), {.hints = {{"x-zox-origin", origin}}});
  std::string source_name = origin.substr(3, origin.find('/', 3) - 3);

  CallResult result = jump(b_.get(), id);
  ASSERT_TRUE(result.ok()) << result.error_name << ": " << result.error_message;
  EXPECT_EQ(jump_text(result), "focused surface");

  ASSERT_TRUE(sources_[0].wait_for_stdout_lines(2, 2000));
  std::string calls = sources_[0].stdout_text();
  std::string service = unique_name(a_.get());
  // The correlation names the service's connection, the time, the requested
  // id and the jump counter.
  size_t at = calls.find("jump source=42 correlation=");
  ASSERT_NE(at, std::string::npos) << calls;
  // 27 is the length of "jump source=42 correlation=", so the rest of that stdout line is the
  // correlation.
  std::string correlation = calls.substr(at + 27, calls.find('\n', at) - at - 27);
  EXPECT_TRUE(correlation.ends_with("/1/1")) << correlation;
  EXPECT_TRUE(correlation.starts_with(":1.")) << correlation;
  EXPECT_TRUE(log_has("info: jump stage=host notification=1 source=" + source_name +
                      "/0x000000000000002a correlation=" + correlation +
                      " result=request elapsed_ms=0 error=none\n"));
  EXPECT_TRUE(log_has("info: jump stage=complete notification=1 source=" + source_name +
                      "/0x000000000000002a correlation=" + correlation + " result=success"));
  // A jump never closes the notification.
  EXPECT_EQ(listed_ids(a_.get()), std::vector<uint32_t>{id});
}

// Jump 0 picks the stored record with a source whose store sequence is highest: the newest record
// without a source is passed over, replacing a refreshes its sequence, and dismissing it falls
// back to b. With no record left that has a source, the call fails with NoSource and logs
// notification=0.
TEST_F(NotifydTest, JumpZeroTakesTheLatestStoredOrReplacedWithSource) {
  std::string first = start_source({"--reply", "one"}, 1);
  std::string second = start_source({"--reply", "two"}, 2);
  uint32_t a = notify_id(a_.get(), {.hints = {{"x-zox-origin", first}}});
  uint32_t b = notify_id(a_.get(), {.hints = {{"x-zox-origin", second}}});
  notify_id(a_.get(), {});  // newest, but without a source
  EXPECT_EQ(jump_text(jump(b_.get(), 0)), "two");
  EXPECT_EQ(notify_id(a_.get(), {.replaces = a, .hints = {{"x-zox-origin", first}}}), a);
  EXPECT_EQ(jump_text(jump(b_.get(), 0)), "one");
  ASSERT_TRUE(call(b_.get(), kPrivateInterface, "Dismiss", with_id(a)).ok());
  EXPECT_EQ(jump_text(jump(b_.get(), 0)), "two");
  ASSERT_TRUE(call(b_.get(), kPrivateInterface, "Dismiss", with_id(b)).ok());
  CallResult none = jump(b_.get(), 0);
  EXPECT_EQ(none.error_name, "org.zox.Notifications.NoSource");
  EXPECT_TRUE(log_has("warning: jump stage=complete notification=0 source=/0x0000000000000000 "
                      "correlation="));
}

// Each case starts its own source and adds a new record. The busy and unavailable errors pass
// through with their own messages; any other error name, a reply of the wrong type or a reply
// longer than 256 bytes maps to Failed; and a source name nobody owns maps to Unavailable. Every
// failure logs its mapped name.
TEST_F(NotifydTest, JumpFailuresMapToTheirNames) {
  struct Case {
    std::vector<std::string> source_args;  // empty: no source started
    std::string origin;                    // used when no source is started
    const char* name;
    const char* message;
  };
  const char* failed = "Source jump failed; focus was not confirmed";
  const Case cases[] = {
      {{"--error", "org.zox.Ghostty.Source.InputBusy"}, "", "org.zox.Ghostty.Source.InputBusy",
       "Source input is busy; try again when ready"},
      {{"--error", "org.zox.Ghostty.Source.Unavailable"}, "", "org.zox.Ghostty.Source.Unavailable",
       "Source is unavailable or closed"},
      {{"--error", "org.freedesktop.DBus.Error.AccessDenied"}, "", "org.zox.Ghostty.Source.Failed",
       failed},
      {{"--error", "com.example.Other"}, "", "org.zox.Ghostty.Source.Failed", failed},
      {{"--bad-signature"}, "", "org.zox.Ghostty.Source.Failed", failed},
      {{"--oversized", "257"}, "", "org.zox.Ghostty.Source.Failed", failed},
      {{}, "v1/:1.9999/0x0000000000000001", "org.zox.Ghostty.Source.Unavailable",
       "Source is unavailable or closed"},
  };
  for (const Case& c : cases) {
    std::string origin = c.source_args.empty() ? c.origin : start_source(c.source_args);
    uint32_t id = notify_id(a_.get(), {.hints = {{"x-zox-origin", origin}}});
    CallResult result = jump(b_.get(), id);
    EXPECT_EQ(result.error_name, c.name) << origin;
    EXPECT_EQ(result.error_message, c.message) << origin;
    EXPECT_TRUE(log_has("error=" + std::string(c.name) + "\n")) << c.name;
  }
  // 256 bytes is still a valid reply.
  std::string origin = start_source({"--oversized", "256"});
  EXPECT_EQ(jump_text(jump(b_.get(), notify_id(a_.get(), {.hints = {{"x-zox-origin", origin}}}))),
            std::string(256, 'x'));

  uint32_t plain = notify_id(a_.get(), {});
  // A record without an origin gives NoSource, and an id that is not stored gives NotFound.
  EXPECT_EQ(jump(b_.get(), plain).error_name, "org.zox.Notifications.NoSource");
  CallResult gone = jump(b_.get(), 4000);
  EXPECT_EQ(gone.error_name, "org.zox.Notifications.NotFound");
  EXPECT_EQ(gone.error_message, "Notification is no longer active");
  EXPECT_TRUE(log_has("warning: jump stage=complete notification=4000 source=/0x0000000000000000"));
}

// The source answers only after 6 s, while the service waits at most about 2 s for it; being
// single-threaded, it answers no other client meanwhile.
TEST_F(NotifydTest, SilentSourceBlocksTheServiceAtMostTwoSeconds) {
  std::string origin = start_source({"--delay-ms", "6000"});
  uint32_t id = notify_id(a_.get(), {.hints = {{"x-zox-origin", origin}}});

  // While the jump waits for the source, another client's call has to wait
  // too, but not longer than the jump's own limit.
  sd_bus_message* raw = nullptr;
  ASSERT_GE(sd_bus_message_new_method_call(a_.get(), &raw, kNotificationsBusName,
                                           kNotificationsPath, kPrivateInterface, "Jump"),
            0);
  SdBusMessagePtr pending_jump(raw);
  sd_bus_message_append(raw, "u", id);
  uint64_t start = monotonic_ms();
  // Sent without waiting for the reply, and flushed so the Jump is queued before the next call is
  // made 100 ms later.
  ASSERT_GE(sd_bus_send(a_.get(), raw, nullptr), 0);
  ASSERT_GE(sd_bus_flush(a_.get()), 0);
  usleep(100'000);
  CallResult info = call(b_.get(), kStandardInterface, "GetServerInformation", nullptr);
  uint64_t blocked = monotonic_ms() - start;
  EXPECT_TRUE(info.ok());
  // The blocked time covers the 100 ms sleep plus the rest of the jump's wait, hence bounds around
  // 2 s.
  EXPECT_LE(blocked, 2600u);
  EXPECT_GE(blocked, 1900u);

  start = monotonic_ms();
  CallResult second = jump(b_.get(), id);
  uint64_t took = monotonic_ms() - start;
  EXPECT_EQ(second.error_name, "org.zox.Notifications.Timeout");
  EXPECT_EQ(second.error_message, "Source jump timed out; focus was not confirmed");
  EXPECT_GE(took, 1900u);
  EXPECT_LE(took, 2600u);
  // Matches an elapsed time from 2000 to 2099 ms, or any longer number starting with 20.
  EXPECT_TRUE(log_has("result=error elapsed_ms=20"));
}

// A second daemon cannot own the name already held by the first, so it exits with status 1 and a
// single DBusFailed line. Destroying the private bus then ends the first daemon the same way,
// appending that line to whatever it had logged.
TEST_F(NotifydTest, SecondInstanceFailsAndBusLossEndsTheService) {
  auto second = TestProcess::start({built_program("zox-notifyd")});
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->wait_exit(5000), 1);
  EXPECT_EQ(second->stderr_text(), "error: DBusFailed\n");

  bus_.reset();
  EXPECT_EQ(daemon_->wait_exit(5000), 1);
  EXPECT_TRUE(daemon_->stderr_text().ends_with("error: DBusFailed\n"));
}

}  // namespace
}  // namespace zox
