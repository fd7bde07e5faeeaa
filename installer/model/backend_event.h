#pragma once
// What the backend tells the screens: fixed-size events copied by value, a
// payload (as large as the largest one, the plan summary) followed by the kind
// byte. No event owns memory, and the payload bytes a kind does not use are
// zero, so an event can cross threads and be logged or compared as it is.

#include <array>
#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "installer/model/plan_summary.h"
#include "installer/model/retry_status.h"
#include "installer/model/work_items.h"

namespace zox {

enum class BackendEventKind : uint8_t {
  connect_status = 0,  // interim
  network_ready = 1,
  connect_result = 2,
  plan_ready = 3,
  retry_status = 4,
  stage_step = 5,  // interim
  progress = 6,    // interim
  completed = 7,
  failed = 8,
};

// The part of a Wi-Fi connection check now under way.
enum class ConnectPhase : uint8_t { association_auth = 0, address_route = 1, dns = 2, https = 3 };

// The connection check that failed.
enum class ConnectValidationStage : uint8_t {
  association_auth = 0,
  address_route = 1,
  dns = 2,
  tls = 3,
  https = 4,
  http_status = 5,
};

enum class FailureReason : uint8_t { validation_changed = 0, connectivity_lost = 1, operation_failed = 2 };

struct ProgressPayload {
  WorkItem item;
  uint8_t completed;
  uint8_t percent;  // 0 to 99
};

union BackendEventPayload {
  ConnectPhase connect_phase;
  ConnectValidationStage connect_stage;
  PlanSummary plan;
  RetryStatus retry;
  uint64_t step;  // 1 to 5, an index into the snapshot's step titles
  ProgressPayload progress;
  FailureReason failure;
  std::array<uint8_t, sizeof(PlanSummary)> bytes;

  constexpr BackendEventPayload() : bytes{} {}
};

struct BackendEvent {
  BackendEventPayload payload;
  BackendEventKind kind = BackendEventKind::connect_status;

  static BackendEvent connect_status(ConnectPhase phase) noexcept;
  static BackendEvent network_ready() noexcept;
  static BackendEvent connect_result(ConnectValidationStage stage) noexcept;
  static BackendEvent plan_ready(const PlanSummary& plan) noexcept;
  static BackendEvent retry_status(const RetryStatus& status) noexcept;
  static BackendEvent stage_step(uint64_t step) noexcept;
  static BackendEvent progress(WorkItem item, bool completed, uint8_t percent) noexcept;
  static BackendEvent completed() noexcept;
  static BackendEvent failed(FailureReason reason) noexcept;
};

static_assert(sizeof(BackendEvent) == 192);

// What BackendInterface.poll_event answers; all zero when no event waits.
struct PolledEvent {
  BackendEvent event;
  uint8_t present = 0;
  Error error = Error::None;
};

// Whether the kind ends a request (every kind but connect_status, stage_step
// and progress).
bool backend_event_is_final(BackendEventKind kind) noexcept;

// The reason the screens show for the error that ended an installation: a
// changed disk, firmware, identity or partitioning plan is validation_changed,
// a lost connection connectivity_lost, anything else operation_failed.
FailureReason failure_reason_for(Error error) noexcept;

std::string_view backend_event_kind_name(BackendEventKind kind) noexcept;
std::string_view connect_phase_name(ConnectPhase phase) noexcept;
std::string_view connect_validation_stage_name(ConnectValidationStage stage) noexcept;
std::string_view failure_reason_name(FailureReason reason) noexcept;

}  // namespace zox
