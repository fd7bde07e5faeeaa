#include "installer/engine/backend_context.h"

#include <unistd.h>

#include "installer/log/diagnostic_log.h"

namespace zox {
namespace {

BackendContext& of(void* context) { return *static_cast<BackendContext*>(context); }

constexpr BackendDescription kDescription = {.name = {}, .flags = kBackendFlagsAll};

BackendRequestKind kind_of(const PendingRequest& request) {
  return static_cast<BackendRequestKind>(request.index() - 1);
}

// The final event the screens get when the engine refuses a request or ends
// it without one, so that they never wait for an answer that will not come.
BackendEvent substitute_event(BackendRequestKind kind) {
  switch (kind) {
    case BackendRequestKind::begin_installation:
      return BackendEvent::failed(FailureReason::operation_failed);
    case BackendRequestKind::connect_network:
      return BackendEvent::connect_result(ConnectValidationStage::https);
    case BackendRequestKind::review_target:
      return BackendEvent::plan_ready(unavailable_plan_summary(kPlanStatusUnavailable));
    case BackendRequestKind::retry_boot_setup:
      break;
  }
  return BackendEvent::retry_status(RetryStatus{});
}

// Hands the request to the engine's operation for its kind. An empty review
// slot counts as BackendFailure, an empty retry slot as InvalidPlan.
Result<void> start_on_engine(BackendInterface engine, const PendingRequest& request) {
  void* context = engine.context;
  const BackendOps& ops = *engine.ops;
  if (auto* install = std::get_if<OwnedInstallRequest>(&request)) return ops.begin_installation(context, install->view());
  if (auto* network = std::get_if<OwnedNetworkChoice>(&request)) return ops.connect_network(context, network->view());
  if (auto* review = std::get_if<OwnedReviewRequest>(&request)) {
    if (ops.review_target == nullptr) return fail(Error::BackendFailure);
    return ops.review_target(context, review->view());
  }
  const auto& passphrase = std::get<std::optional<Secret>>(request);
  if (ops.retry_boot_setup == nullptr) return fail(Error::InvalidPlan);
  if (passphrase) return ops.retry_boot_setup(context, passphrase->view());
  return ops.retry_boot_setup(context, std::nullopt);
}

Result<PendingRequest> as_pending(Result<OwnedInstallRequest>&& copy) {
  if (!copy) return fail(copy.error());
  return PendingRequest(std::move(*copy));
}

}  // namespace

Result<std::unique_ptr<BackendContext>> BackendContext::create(DiscoverFunction discover) {
  auto wake = make_pipe(Blocking::nonblocking);
  if (!wake) return fail(Error::WakePipeFailed);
  try {
    return std::unique_ptr<BackendContext>(new BackendContext(discover, std::move(*wake)));
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

BackendContext::BackendContext(DiscoverFunction discover, Pipe wake) : discover_(discover), wake_(std::move(wake)) {}

BackendContext::~BackendContext() { (void)stop_worker(); }

BackendInterface BackendContext::interface() noexcept { return {this, &kOps}; }

void BackendContext::request_stop() {
  stop_.store(true, std::memory_order_release);
  std::lock_guard held(lock_);
  wake_cond_.notify_all();
}

Result<void> BackendContext::stop_worker() {
  request_stop();
  Result<void> result;
  if (worker_.valid()) {
    worker_.cancel();
    {
      std::lock_guard held(lock_);
      wake_cond_.notify_all();
    }
    result = worker_.await();
  }
  std::lock_guard held(lock_);
  pending_ = std::monostate{};
  return result;
}

size_t BackendContext::generation_count() const {
  std::lock_guard held(generations_lock_);
  return generations_.size();
}

// ---- the screens' side: every call answers at once ----

BackendDescription BackendContext::op_describe(void*) { return kDescription; }

InventorySnapshot BackendContext::op_snapshot(void* context) {
  BackendContext& self = of(context);
  if (!self.ready_.load(std::memory_order_acquire)) return InventorySnapshot{};
  const SnapshotGeneration* current = self.current_.load(std::memory_order_acquire);
  return current ? current->view() : InventorySnapshot{};
}

ValidationResult BackendContext::op_validate(void* context, const InstallRequest& request) {
  BackendContext& self = of(context);
  if (!self.ready_.load(std::memory_order_acquire)) return ValidationReason::invalid_disk;
  std::unique_lock held(self.lock_, std::try_to_lock);
  if (!held.owns_lock() || self.executing_ || self.pending_.index() != 0) return ValidationReason::invalid_disk;
  return self.engine_.ops->validate_request(self.engine_.context, request);
}

Result<std::unique_lock<std::mutex>> BackendContext::lock_for_request() {
  if (!ready_.load(std::memory_order_acquire)) return fail(Error::Busy);
  std::unique_lock held(lock_, std::try_to_lock);
  if (!held.owns_lock()) return fail(Error::Busy);
  // Events of the previous request still unread keep a new one out, so
  // the screens never mix the answers of two requests.
  if (executing_ || pending_.index() != 0 || !ring_.empty()) return fail(Error::Busy);
  return held;
}

Result<void> BackendContext::store_request(std::unique_lock<std::mutex> held, Result<PendingRequest> copy) {
  // A failed copy has already wiped what it copied; the slot stays free.
  if (!copy) return fail(Error::BackendFailure);
  pending_ = std::move(*copy);
  wake_cond_.notify_one();
  return {};
}

Result<void> BackendContext::op_connect(void* context, const NetworkRequest& request) {
  BackendContext& self = of(context);
  auto held = TRY(self.lock_for_request());
  auto copy = copy_network_choice(self.copier_, request);
  if (!copy) return self.store_request(std::move(held), fail(copy.error()));
  return self.store_request(std::move(held), PendingRequest(std::move(*copy)));
}

Result<void> BackendContext::op_begin(void* context, const InstallRequest& request) {
  BackendContext& self = of(context);
  auto held = TRY(self.lock_for_request());
  if (self.engine_.ops->validate_request(self.engine_.context, request)) return fail(Error::InvalidPlan);
  return self.store_request(std::move(held), as_pending(copy_install_request(self.copier_, request)));
}

Result<void> BackendContext::op_review(void* context, const ReviewRequest& request) {
  BackendContext& self = of(context);
  auto held = TRY(self.lock_for_request());
  auto copy = copy_review_request(self.copier_, request);
  if (!copy) return self.store_request(std::move(held), fail(copy.error()));
  return self.store_request(std::move(held), PendingRequest(std::move(*copy)));
}

Result<void> BackendContext::op_retry(void* context, std::optional<std::string_view> passphrase) {
  BackendContext& self = of(context);
  auto held = TRY(self.lock_for_request());
  std::optional<Secret> copy;
  if (passphrase) {
    auto secret = self.copier_.secret(*passphrase);
    if (!secret) return self.store_request(std::move(held), fail(secret.error()));
    copy = std::move(*secret);
  }
  return self.store_request(std::move(held), PendingRequest(std::move(copy)));
}

PolledEvent BackendContext::op_poll(void* context) {
  BackendContext& self = of(context);
  // An idle poll (no flag, nothing owed) makes no system call. Taking the
  // flag owes the read of one byte; what has not landed yet stays owed for
  // the next poll (wake_screens tells why).
  if (self.wake_pending_.load(std::memory_order_relaxed) &&
      self.wake_pending_.exchange(false, std::memory_order_acq_rel))
    self.wake_owed_.fetch_add(1, std::memory_order_relaxed);
  if (const uint32_t owed = self.wake_owed_.load(std::memory_order_relaxed); owed != 0) {
    char bytes[8];
    const ssize_t got = ::read(self.wake_.read_end.get(), bytes, std::min<size_t>(owed, sizeof bytes));
    if (got > 0) self.wake_owed_.fetch_sub(static_cast<uint32_t>(got), std::memory_order_relaxed);
  }
  std::unique_lock held(self.lock_, std::try_to_lock);
  // A busy lock answers nothing: the screens poll again within 100 ms.
  if (!held.owns_lock()) return {};
  auto event = self.ring_.pop();
  if (!event) return {};
  return PolledEvent{.event = *event, .present = 1, .error = Error::None};
}

void BackendContext::op_reset(void*) {}

int BackendContext::op_wake_fd(void* context) { return of(context).wake_.read_end.get(); }

Result<void> BackendContext::op_start_worker(void* context) {
  BackendContext& self = of(context);
  if (self.discovery_failed_.load(std::memory_order_acquire)) return fail(Error::BackendFailure);
  if (self.worker_started_) return {};
  auto task = Task<Result<void>>::spawn([&self](CancelToken token) { return self.worker_loop(token); });
  if (!task) return fail(Error::BackendFailure);
  self.worker_ = std::move(*task);
  self.worker_started_ = true;
  return {};
}

// ---- the worker's side ----

void BackendContext::wake_screens() noexcept {
  // One unread byte wakes the screens as well as many: while one is
  // outstanding the worker writes none, so a flood of progress events costs
  // the screens one pipe read per wake-up, not one per event, and the
  // worker's writes do not contend with their reads.
  //
  // The flag is set before the byte is written, so a poll woken by the byte
  // always finds the flag (or a read it still owes) and reads the byte: the
  // screens' loop never wakes for nothing while the worker is between the
  // two. A poll may also take the flag before the byte lands; it then owes
  // that byte and reads it at its next poll, which the byte's arrival brings
  // at once. Each flag taken owes exactly one byte and a poll reads at most
  // what it owes, so it never reads a byte whose flag is still to be taken:
  // the descriptor is readable only while the flag is set or a read is owed,
  // and the next poll then reads. (Draining the whole pipe on taking the
  // flag, as before, let a poll empty the pipe ahead of the byte, which then
  // kept the descriptor readable with nothing to read, and the screens'
  // loop woke at once on every pass until the next event.)
  if (wake_pending_.exchange(true, std::memory_order_acq_rel)) return;
  const char byte = 0x01;
  (void)!::write(wake_.write_end.get(), &byte, 1);
}

Result<void> BackendContext::push_event(const BackendEvent& event) {
  {
    std::lock_guard held(lock_);
    TRY(ring_.push(event));
  }
  // Written after the lock is released, so that the screens' single try of
  // the lock does not fail for the length of a system call.
  wake_screens();
  return {};
}

Result<void> BackendContext::forward_engine_event(void* context, const BackendEvent& event) {
  // Final events reach the screens only after the worker has wiped the
  // request, so the worker pushes those itself.
  if (backend_event_is_final(event.kind)) return {};
  return of(context).push_event(event);
}

Result<void> BackendContext::adopt_snapshot() {
  InventorySnapshot source = engine_.ops->snapshot(engine_.context);
  auto generation = TRY(SnapshotGeneration::copy_of(source));
  std::lock_guard held(generations_lock_);
  try {
    generations_.push_back(std::move(generation));
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
  current_.store(generations_.back().get(), std::memory_order_release);
  return {};
}

BackendEvent BackendContext::run_request(PendingRequest& request) {
  BackendRequestKind kind = kind_of(request);
  BackendEvent final_event = substitute_event(kind);
  bool ran = false;
  if (auto started = start_on_engine(engine_, request); !started) {
    diagnostic_log(DiagnosticLevel::error, {"backend=begin_failed cause=", log_error(started.error())});
  } else {
    ran = true;
    while (!stop_.load(std::memory_order_acquire)) {
      PolledEvent polled = engine_.ops->poll_event(engine_.context);
      if (polled.error != Error::None) {
        diagnostic_log(DiagnosticLevel::error, {"backend=execution_failed cause=", log_error(polled.error)});
        break;
      }
      if (!polled.present) break;
      // Interim events have reached the ring through the sink already.
      if (!backend_event_is_final(polled.event.kind)) continue;
      final_event = polled.event;
      break;
    }
  }
  request = std::monostate{};
  // A failed installation may have changed the disks; the screens get the
  // new lists before they can choose again.
  if (ran && final_event.kind == BackendEventKind::failed) {
    if (auto adopted = adopt_snapshot(); !adopted)
      diagnostic_log(DiagnosticLevel::error, {"backend=inventory_refresh_failed cause=", log_error(adopted.error())});
  }
  return final_event;
}

void BackendContext::fail_discovery(Error error) {
  discovery_failed_.store(true, std::memory_order_release);
  diagnostic_log(DiagnosticLevel::error, {"backend=discovery_failed cause=", log_error(error)});
  if (!stop_.load(std::memory_order_acquire)) (void)push_event(BackendEvent::failed(FailureReason::operation_failed));
}

void BackendContext::log_discovery_completed() {
  const InventorySnapshot& snapshot = current_.load(std::memory_order_acquire)->view();
  diagnostic_log(DiagnosticLevel::info,
                 {"backend=discovery_completed disks=", LogNumber(uint64_t{snapshot.disks.size()}),
                  " keymaps=", LogNumber(uint64_t{snapshot.keymaps.size()}),
                  " timezones=", LogNumber(uint64_t{snapshot.timezones.entries.size()}),
                  " wifi_networks=", LogNumber(uint64_t{snapshot.networks.size()}),
                  " wifi_status=", wifi_status_name(snapshot.wifi_status)});
}

Result<void> BackendContext::worker_loop(const CancelToken& token) {
  diagnostic_log(DiagnosticLevel::info, {"backend=discovery_started"});
  auto engine = discover_.discover(discover_.context, token.flag());
  if (!engine) {
    fail_discovery(engine.error());
    return fail(engine.error());
  }
  engine_ = *engine;
  if (auto adopted = adopt_snapshot(); !adopted) {
    fail_discovery(adopted.error());
    engine_.ops->reset(engine_.context);
    return fail(adopted.error());
  }
  if (engine_.ops->set_event_sink)
    engine_.ops->set_event_sink(engine_.context, EventSink{this, forward_engine_event, 1});
  ready_.store(true, std::memory_order_release);
  log_discovery_completed();
  wake_screens();

  Result<void> result;
  while (true) {
    PendingRequest request;
    {
      std::unique_lock held(lock_);
      wake_cond_.wait(held, [&] {
        return pending_.index() != 0 || stop_.load(std::memory_order_acquire) || token.canceled();
      });
      if (stop_.load(std::memory_order_acquire) || token.canceled()) break;
      request = std::move(pending_);
      pending_ = std::monostate{};
      executing_ = true;
    }
    BackendEvent final_event = run_request(request);
    {
      std::lock_guard held(lock_);
      executing_ = false;
    }
    if (stop_.load(std::memory_order_acquire)) break;
    if (auto pushed = push_event(final_event); !pushed) {
      result = pushed;
      break;
    }
  }
  if (engine_.ops->set_event_sink) engine_.ops->set_event_sink(engine_.context, EventSink{});
  engine_.ops->reset(engine_.context);
  return result;
}

const BackendOps BackendContext::kOps = {
    .describe = op_describe,
    .snapshot = op_snapshot,
    .validate_request = op_validate,
    .connect_network = op_connect,
    .begin_installation = op_begin,
    .poll_event = op_poll,
    .reset = op_reset,
    .set_event_sink = nullptr,
    .wake_fd = op_wake_fd,
    .start_worker = op_start_worker,
    .review_target = op_review,
    .retry_boot_setup = op_retry,
};

}  // namespace zox
