#include "installer/model/backend_event.h"

namespace zox {
namespace {

BackendEvent of_kind(BackendEventKind kind) {
  BackendEvent event;
  event.kind = kind;
  return event;
}

template <size_t N>
std::string_view name_in(const std::string_view (&names)[N], uint8_t value) {
  return value < N ? names[value] : "unknown";
}

}  // namespace

BackendEvent BackendEvent::connect_status(ConnectPhase phase) noexcept {
  BackendEvent event = of_kind(BackendEventKind::connect_status);
  event.payload.connect_phase = phase;
  return event;
}

BackendEvent BackendEvent::network_ready() noexcept { return of_kind(BackendEventKind::network_ready); }

BackendEvent BackendEvent::connect_result(ConnectValidationStage stage) noexcept {
  BackendEvent event = of_kind(BackendEventKind::connect_result);
  event.payload.connect_stage = stage;
  return event;
}

BackendEvent BackendEvent::plan_ready(const PlanSummary& plan) noexcept {
  BackendEvent event = of_kind(BackendEventKind::plan_ready);
  event.payload.plan = plan;
  return event;
}

BackendEvent BackendEvent::retry_status(const RetryStatus& status) noexcept {
  BackendEvent event = of_kind(BackendEventKind::retry_status);
  event.payload.retry = status;
  return event;
}

BackendEvent BackendEvent::stage_step(uint64_t step) noexcept {
  BackendEvent event = of_kind(BackendEventKind::stage_step);
  event.payload.step = step;
  return event;
}

BackendEvent BackendEvent::progress(WorkItem item, bool completed, uint8_t percent) noexcept {
  BackendEvent event = of_kind(BackendEventKind::progress);
  event.payload.progress = ProgressPayload{item, static_cast<uint8_t>(completed ? 1 : 0), percent};
  return event;
}

BackendEvent BackendEvent::completed() noexcept { return of_kind(BackendEventKind::completed); }

BackendEvent BackendEvent::failed(FailureReason reason) noexcept {
  BackendEvent event = of_kind(BackendEventKind::failed);
  event.payload.failure = reason;
  return event;
}

bool backend_event_is_final(BackendEventKind kind) noexcept {
  return kind != BackendEventKind::connect_status && kind != BackendEventKind::stage_step &&
         kind != BackendEventKind::progress;
}

FailureReason failure_reason_for(Error error) noexcept {
  switch (error) {
    case Error::TargetChanged:
    case Error::FirmwareChanged:
    case Error::IdentityChanged:
    case Error::TargetDisappeared:
    case Error::RepartPlanChanged: return FailureReason::validation_changed;
    case Error::ConnectivityLost: return FailureReason::connectivity_lost;
    default: return FailureReason::operation_failed;
  }
}

std::string_view backend_event_kind_name(BackendEventKind kind) noexcept {
  static constexpr std::string_view kNames[] = {"connect_status", "network_ready", "connect_result",
                                                "plan_ready",     "retry_status",  "stage_step",
                                                "progress",       "completed",     "failed"};
  return name_in(kNames, static_cast<uint8_t>(kind));
}

std::string_view connect_phase_name(ConnectPhase phase) noexcept {
  static constexpr std::string_view kNames[] = {"association_auth", "address_route", "dns", "https"};
  return name_in(kNames, static_cast<uint8_t>(phase));
}

std::string_view connect_validation_stage_name(ConnectValidationStage stage) noexcept {
  static constexpr std::string_view kNames[] = {"association_auth", "address_route", "dns",
                                                "tls",              "https",         "http_status"};
  return name_in(kNames, static_cast<uint8_t>(stage));
}

std::string_view failure_reason_name(FailureReason reason) noexcept {
  static constexpr std::string_view kNames[] = {"validation_changed", "connectivity_lost",
                                                "operation_failed"};
  return name_in(kNames, static_cast<uint8_t>(reason));
}

}  // namespace zox
