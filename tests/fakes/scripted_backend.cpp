/*
 * Gives tests a backend whose operations read their answers from a ScriptedBackend and record what
 * they were sent into it; each operation recovers the struct from the context pointer.
 * scripted_backend_interface picks one of sixteen constant operation tables by which optional
 * slots the script fills. poll_event drives the scripted life of the backend: it pushes a queued
 * sink burst, waits at an optional gate, swaps in the discovered snapshot and hands out one queued
 * event. ScriptedGate lets a test hold a poll on another thread until it opens the gate.
 */
#include "tests/fakes/scripted_backend.h"

namespace zox::fakes {

void ScriptedGate::pass() {
  std::unique_lock held(mutex_);
  // waiting_ is raised and announced before blocking so wait_until_waiting wakes; open_ is never
  // cleared, so once opened every later pass goes straight through.
  waiting_ = true;
  changed_.notify_all();
  changed_.wait(held, [&] { return open_; });
  waiting_ = false;
}

bool ScriptedGate::waiting() const {
  std::lock_guard held(mutex_);
  return waiting_;
}

void ScriptedGate::wait_until_waiting() const {
  std::unique_lock held(mutex_);
  changed_.wait(held, [&] { return waiting_; });
}

void ScriptedGate::open() {
  std::lock_guard held(mutex_);
  open_ = true;
  changed_.notify_all();
}

namespace {

ScriptedBackend& of(void* context) { return *static_cast<ScriptedBackend*>(context); }

Result<void> answer(Error error) {
  // Error::None maps to success, any other value to a failure carrying it.
  if (error != Error::None) return fail(error);
  return {};
}

BackendDescription op_describe(void* context) { return {"SCRIPTED", of(context).describe_flags}; }

InventorySnapshot op_snapshot(void* context) { return of(context).snapshot; }

void record_install(ScriptedBackend& backend, const InstallRequest& request) {
  backend.last_network_mode = request.network.mode;
  backend.last_network_id = request.network.network_id;
  backend.last_wifi_passphrase_data = request.network.wifi_passphrase.data();
  backend.last_wifi_passphrase_size = request.network.wifi_passphrase.size();
  backend.last_keymap = request.keymap;
  backend.last_timezone = request.timezone;
  backend.last_hostname = request.hostname;
  backend.last_username = request.username;
  backend.last_user_password_data = request.user_password.data();
  backend.last_root_password_data = request.root_password.data();
  backend.last_disk_id = request.disk_id;
  backend.last_request_encrypted = request.encryption_passphrase.has_value();
  // A request without encryption stores null, so no pointer from an earlier request is left
  // behind.
  backend.last_encryption_passphrase_data =
      request.encryption_passphrase ? request.encryption_passphrase->data() : nullptr;
  backend.last_region = request.region;
  backend.last_plan_id = request.plan_id;
  backend.last_free_space = request.free_space;
  backend.last_boot_order = request.boot_order;
  backend.last_voice = request.voice_enabled;
}

ValidationResult op_validate(void* context, const InstallRequest& request) {
  ScriptedBackend& backend = of(context);
  ++backend.validate_calls;
  record_install(backend, request);
  return backend.validation;
}

Result<void> op_connect(void* context, const NetworkRequest& request) {
  ScriptedBackend& backend = of(context);
  ++backend.connect_calls;
  backend.last_network_mode = request.mode;
  backend.last_network_id = request.network_id;
  backend.last_wifi_passphrase_data = request.wifi_passphrase.data();
  backend.last_wifi_passphrase_size = request.wifi_passphrase.size();
  return answer(backend.connect_error);
}

Result<void> op_begin(void* context, const InstallRequest& request) {
  ScriptedBackend& backend = of(context);
  ++backend.begin_calls;
  record_install(backend, request);
  return answer(backend.begin_error);
}

PolledEvent op_poll(void* context) {
  ScriptedBackend& backend = of(context);
  ++backend.polls;
  // Sink bursts go out before the gate and the event queue, one burst per poll; without an
  // installed sink each event is recorded as Error::None.
  if (!backend.sink_bursts.empty()) {
    for (const BackendEvent& event : backend.sink_bursts.front()) {
      Error error = Error::None;
      if (backend.sink.present) {
        auto pushed = backend.sink.push(backend.sink.context, event);
        if (!pushed) error = pushed.error();
      }
      backend.sink_results.push_back(error);
    }
    backend.sink_bursts.pop_front();
  }
  if (backend.poll_gate) backend.poll_gate->pass();
  // Discovery advances only after start_worker was called: with ready_after_polls at 2, polls one
  // and two count it down and the third installs the discovered snapshot, provided
  // discovery_finished is unset or answers true; otherwise each later poll asks it again.
  if (backend.discovered && backend.start_worker_calls > 0) {
    if (backend.ready_after_polls > 0) {
      --backend.ready_after_polls;
    } else if (!backend.discovery_finished || backend.discovery_finished()) {
      backend.snapshot = *backend.discovered;
      backend.discovered.reset();
    }
  }
  // An empty queue answers a default PolledEvent.
  if (backend.events.empty()) return {};
  PolledEvent event = backend.events.front();
  backend.events.pop_front();
  return event;
}

void op_reset(void* context) { ++of(context).resets; }

void op_set_event_sink(void* context, EventSink sink) { of(context).sink = sink; }

Result<void> op_start_worker(void* context) {
  ScriptedBackend& backend = of(context);
  ++backend.start_worker_calls;
  return answer(backend.start_worker_error);
}

Result<void> op_review(void* context, const ReviewRequest& request) {
  ScriptedBackend& backend = of(context);
  ++backend.review_calls;
  backend.last_disk_id = request.disk_id;
  backend.last_review = request;
  // The stored copy's disk id is emptied, leaving last_disk_id as the owned record of it.
  backend.last_review->disk_id = {};
  return answer(backend.review_error);
}

Result<void> op_retry(void* context, std::optional<std::string_view> passphrase) {
  ScriptedBackend& backend = of(context);
  ++backend.retry_calls;
  backend.last_retry_had_passphrase = passphrase.has_value();
  // Only whether a passphrase came and where its bytes live are kept; a retry without one stores
  // null.
  backend.last_encryption_passphrase_data = passphrase ? passphrase->data() : nullptr;
  return answer(backend.retry_error);
}

// wake_fd is empty in every table and set_event_sink starts empty; with_slots fills or clears the
// optional slots from this base.
constexpr BackendOps kAllOps = {
    .describe = op_describe,
    .snapshot = op_snapshot,
    .validate_request = op_validate,
    .connect_network = op_connect,
    .begin_installation = op_begin,
    .poll_event = op_poll,
    .reset = op_reset,
    .set_event_sink = nullptr,
    .wake_fd = nullptr,
    .start_worker = op_start_worker,
    .review_target = op_review,
    .retry_boot_setup = op_retry,
};

// One table for each combination of the four optional slots a test may
// leave empty.
constexpr BackendOps with_slots(bool sink, bool start, bool review, bool retry) {
  BackendOps ops = kAllOps;
  if (sink) ops.set_event_sink = op_set_event_sink;
  if (!start) ops.start_worker = nullptr;
  if (!review) ops.review_target = nullptr;
  if (!retry) ops.retry_boot_setup = nullptr;
  return ops;
}

constexpr BackendOps table_for(unsigned index) {
  // Bit 8 is the event sink, 4 start_worker, 2 review_target, 1 retry_boot_setup; the struct's
  // defaults give index 7, every slot but set_event_sink.
  return with_slots(index & 8u, index & 4u, index & 2u, index & 1u);
}

constexpr BackendOps kTables[16] = {
    table_for(0), table_for(1), table_for(2),  table_for(3),  table_for(4),  table_for(5),
    table_for(6), table_for(7), table_for(8),  table_for(9),  table_for(10), table_for(11),
    table_for(12), table_for(13), table_for(14), table_for(15),
};

}  // namespace

BackendInterface scripted_backend_interface(ScriptedBackend& backend) noexcept {
  unsigned index = (backend.has_set_event_sink ? 8u : 0u) | (backend.has_start_worker ? 4u : 0u) | (backend.has_review_target ? 2u : 0u) |
                   (backend.has_retry_boot_setup ? 1u : 0u);
  // The tables are static constants, so the interface stays usable for as long as the backend it
  // points at.
  return BackendInterface{&backend, &kTables[index]};
}

}  // namespace zox::fakes
