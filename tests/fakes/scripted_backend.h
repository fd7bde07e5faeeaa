#pragma once
// A backend whose answers a test writes down in advance: the snapshot it
// lists, which of the optional operations exist, what each request answers
// and the events poll_event hands out one at a time. It records what the
// screens asked, so a test can check the request they built, and whether a
// secret reached it as a view of the screens' own field rather than a copy.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "installer/model/backend_interface.h"

namespace zox::fakes {

// Holds the scripted backend inside an operation until the test opens it, so
// a test can act while a request is running on another thread.
class ScriptedGate {
 public:
  // Called inside the operation: waits until the gate is open.
  void pass();
  // Whether an operation is waiting at the gate.
  bool waiting() const;
  // Waits until an operation is waiting at the gate.
  void wait_until_waiting() const;
  void open();

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool open_ = false;
  bool waiting_ = false;
};

struct ScriptedBackend {
  InventorySnapshot snapshot;
  uint64_t describe_flags = 0;
  // Which of the slots that may be empty are filled.
  bool has_start_worker = true;
  bool has_review_target = true;
  bool has_retry_boot_setup = true;

  Error start_worker_error = Error::None;
  Error connect_error = Error::None;
  Error begin_error = Error::None;
  Error review_error = Error::None;
  Error retry_error = Error::None;
  ValidationResult validation;

  // Handed out by poll_event in order; a PolledEvent with an error reports a
  // polling failure.
  std::deque<PolledEvent> events;
  // Once start_worker was called, this snapshot replaces the first one on the
  // poll after `ready_after_polls` polls (discovery finishing on the worker).
  std::optional<InventorySnapshot> discovered;
  uint32_t ready_after_polls = 0;
  // When set, discovery also goes on until this answers true, so a test can
  // look at the screens of a discovery that is still running for as long as
  // it needs, however slowly a loaded machine draws them.
  std::function<bool()> discovery_finished;

  // With the set_event_sink slot filled, the sink the caller installed; on
  // each poll the events of `sink_bursts`' first entry go through it before
  // the poll answers (as interim events of an engine do), and the results
  // of those pushes are kept.
  bool has_set_event_sink = false;
  EventSink sink;
  std::deque<std::vector<BackendEvent>> sink_bursts;
  std::vector<Error> sink_results;
  // When set, poll_event waits at it before it answers.
  ScriptedGate* poll_gate = nullptr;
  uint32_t resets = 0;

  // What the screens asked.
  uint32_t start_worker_calls = 0;
  uint32_t connect_calls = 0;
  uint32_t review_calls = 0;
  uint32_t begin_calls = 0;
  uint32_t validate_calls = 0;
  uint32_t retry_calls = 0;
  uint32_t polls = 0;
  std::string last_network_id;
  std::string last_disk_id;
  std::optional<ReviewRequest> last_review;  // its disk id view is cleared
  // Where the secret views pointed and how long they were; the bytes
  // themselves are never copied.
  const char* last_wifi_passphrase_data = nullptr;
  size_t last_wifi_passphrase_size = 0;
  const char* last_user_password_data = nullptr;
  const char* last_root_password_data = nullptr;
  const char* last_encryption_passphrase_data = nullptr;
  bool last_request_encrypted = false;
  bool last_retry_had_passphrase = false;
  std::string last_keymap;
  std::string last_timezone;
  std::string last_hostname;
  std::string last_username;
  uint64_t last_plan_id = 0;
  uint8_t last_free_space = 0;
  BootOrder last_boot_order = BootOrder::zox_first;
  uint8_t last_voice = 0;
  std::optional<GptRegion> last_region;
  NetworkMode last_network_mode = NetworkMode::wired;
};

BackendInterface scripted_backend_interface(ScriptedBackend& backend) noexcept;

}  // namespace zox::fakes
