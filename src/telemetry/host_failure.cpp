/*
 * Maps failure kinds to their wire words and lap read failures to host failure kinds. A read
 * failure passes through host_failure_of first, and the resulting kind becomes text in
 * host_failure_text, which host_failure_kind_value wraps as a JSON string.
 */
#include "telemetry/host_failure.hpp"

#include <string>

namespace zv::telemetry {

std::string_view host_failure_text(HostFailureKind kind) {
    switch (kind) {
        case HostFailureKind::permission_denied: return "permissionDenied";
        case HostFailureKind::invalid_data: return "invalidData";
        case HostFailureKind::busy: return "busy";
        case HostFailureKind::scope_changed: return "scopeChanged";
        case HostFailureKind::content_changed: return "contentChanged";
        case HostFailureKind::cancelled: return "cancelled";
        case HostFailureKind::deadline: return "deadline";
        case HostFailureKind::unavailable: return "unavailable";
        case HostFailureKind::denied: return "denied";
        case HostFailureKind::too_large: return "tooLarge";
        case HostFailureKind::workspace_unavailable: return "workspaceUnavailable";
    }
    // Reached only by a value outside the listed enumerators, since every case above returns.
    return "unavailable";
}

core::Json host_failure_kind_value(HostFailureKind kind) { return core::Json(std::string(host_failure_text(kind))); }

HostFailureKind host_failure_of(LapReadFailure failure) {
    switch (failure) {
        case LapReadFailure::cancelled: return HostFailureKind::cancelled;
        case LapReadFailure::deadline: return HostFailureKind::deadline;
        case LapReadFailure::too_large: return HostFailureKind::too_large;
        case LapReadFailure::content_changed: return HostFailureKind::content_changed;
        // Any failure not listed above lands here, so a new LapReadFailure value silently becomes
        // invalid_data until it gets its own case.
        default: return HostFailureKind::invalid_data;
    }
}

}  // namespace zv::telemetry
