#pragma once
// The backend the screens talk to in --media: a proxy that answers every call
// at once and lets one worker thread run discovery and then each request on
// the installer engine. The screens only ever try the context's lock once;
// the worker sends its events back through a ring and wakes them with a
// byte on a non-blocking pipe, written only while none is outstanding.
//
// The adopted inventory snapshot is read by the screens without the lock.
// Every adopted copy is an immutable generation published through an atomic
// pointer and kept until the context goes away, so a reader never sees a
// half-swapped snapshot or a freed list.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <variant>
#include <vector>

#include "base/runtime.h"
#include "base/fd_util.h"
#include "installer/engine/request_copy.h"
#include "installer/engine/snapshot_generation.h"
#include "installer/model/backend_event_queue.h"
#include "installer/model/backend_interface.h"

namespace zox {

// Builds the engine on the worker thread (discover_system in --media).
// `cancel` is the worker's cancel flag: discovery's commands carry it, and
// the engine it builds hands it to every command of the work it runs.
struct DiscoverFunction {
  void* context = nullptr;
  Result<BackendInterface> (*discover)(void* context, const std::atomic<uint8_t>* cancel) = nullptr;
};

enum class BackendRequestKind : uint8_t {
  begin_installation = 0,
  connect_network = 1,
  review_target = 2,
  retry_boot_setup = 3,
};

// The one request slot: which request and the private copy of its texts.
// The retry's passphrase may be absent.
using PendingRequest =
    std::variant<std::monostate, OwnedInstallRequest, OwnedNetworkChoice, OwnedReviewRequest, std::optional<Secret>>;

class BackendContext {
 public:
  // Creates the wake pipe (WakePipeFailed when it cannot be made).
  [[nodiscard]] static Result<std::unique_ptr<BackendContext>> create(DiscoverFunction discover);
  // Stops the worker first.
  ~BackendContext();
  BackendContext(const BackendContext&) = delete;
  BackendContext& operator=(const BackendContext&) = delete;

  BackendInterface interface() noexcept;

  // Asks the worker to end after what it is doing; it pushes no further
  // final event.
  void request_stop();
  // Asks the worker to end, cancels its task and waits for it, then wipes a
  // request that is still pending. Answers the worker's result (success when
  // it never ran). Calling it again answers success.
  //
  // The task's cancel flag is the one the engine hands to every command, so
  // work in progress (discovery, a review, a connection check, an
  // installation, a boot retry) ends at its running command with Canceled,
  // after the clean-ups that run with cancellation blocked: nothing of the
  // target stays mounted, mapped or locked when this returns.
  Result<void> stop_worker();

  // How request texts are copied; tests make it refuse.
  TextCopier& copier() noexcept { return copier_; }
  // Holds the lock as the worker does while it pushes (tests).
  [[nodiscard]] std::unique_lock<std::mutex> hold_lock() { return std::unique_lock(lock_); }
  // Whether the worker has ended on its own (tests).
  bool worker_ended() const noexcept { return worker_.valid() && worker_.done(); }
  // Generations adopted so far (tests, benchmarks).
  size_t generation_count() const;

  // The worker's side, also used by the engine's sink.
  [[nodiscard]] Result<void> push_event(const BackendEvent& event);

 private:
  BackendContext(DiscoverFunction discover, Pipe wake);

  // Slots of the table.
  static BackendDescription op_describe(void* context);
  static InventorySnapshot op_snapshot(void* context);
  static ValidationResult op_validate(void* context, const InstallRequest& request);
  static Result<void> op_connect(void* context, const NetworkRequest& request);
  static Result<void> op_begin(void* context, const InstallRequest& request);
  static PolledEvent op_poll(void* context);
  static void op_reset(void* context);
  static int op_wake_fd(void* context);
  static Result<void> op_start_worker(void* context);
  static Result<void> op_review(void* context, const ReviewRequest& request);
  static Result<void> op_retry(void* context, std::optional<std::string_view> passphrase);
  static Result<void> forward_engine_event(void* context, const BackendEvent& event);
  static const BackendOps kOps;

  // Takes the lock on a single try and checks that a request may be stored.
  [[nodiscard]] Result<std::unique_lock<std::mutex>> lock_for_request();
  [[nodiscard]] Result<void> store_request(std::unique_lock<std::mutex> held, Result<PendingRequest> copy);

  Result<void> worker_loop(const CancelToken& token);
  [[nodiscard]] Result<void> adopt_snapshot();
  // Runs one request on the engine and answers its final event.
  BackendEvent run_request(PendingRequest& request);
  void fail_discovery(Error error);
  void log_discovery_completed();
  void wake_screens() noexcept;

  DiscoverFunction discover_;
  Pipe wake_;
  TextCopier copier_;

  std::mutex lock_;
  // The worker sleeps on it until a request is stored or it is asked to
  // stop; both notify it, so it needs no polling that would contend for
  // the lock the screens only try.
  std::condition_variable wake_cond_;
  // Guarded by lock_.
  BackendEventRing ring_;
  PendingRequest pending_;
  bool executing_ = false;

  // Written by the worker before ready_ is set, read after.
  BackendInterface engine_;
  std::atomic<bool> ready_{false};
  std::atomic<bool> discovery_failed_{false};
  std::atomic<bool> stop_{false};
  // Set by the worker just before it writes a wake byte, taken by a poll.
  std::atomic<bool> wake_pending_{false};
  // Wake bytes whose flag a poll took and which it has not read yet (the
  // screens' side only; wake_screens tells the protocol).
  std::atomic<uint32_t> wake_owed_{0};
  std::atomic<const SnapshotGeneration*> current_{nullptr};
  // Every generation adopted; appended by the worker under generations_lock_,
  // released only when the context goes away.
  mutable std::mutex generations_lock_;
  std::vector<std::unique_ptr<const SnapshotGeneration>> generations_;

  // Main thread only.
  Task<Result<void>> worker_;
  bool worker_started_ = false;
};

}  // namespace zox
