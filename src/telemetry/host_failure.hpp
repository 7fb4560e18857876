#pragma once

// The failure words of the analysis host, the imported-save commands and
// the cloud reads of imported saves and reference laps. The wire strings are
// what those commands report.

#include "core/json.hpp"
#include "telemetry/read_budget.hpp"

#include <cstdint>
#include <string_view>

namespace zv::telemetry {

enum class HostFailureKind : std::uint8_t {
    permission_denied,      // "permissionDenied"
    invalid_data,           // "invalidData"
    busy,                   // "busy"
    scope_changed,          // "scopeChanged"
    content_changed,        // "contentChanged"
    cancelled,              // "cancelled"
    deadline,               // "deadline"
    unavailable,            // "unavailable"
    denied,                 // "denied"
    too_large,              // "tooLarge"
    workspace_unavailable,  // "workspaceUnavailable"
};

std::string_view host_failure_text(HostFailureKind kind);
// The wire word as a JSON string: the "error" of a command's failure reply.
core::Json host_failure_kind_value(HostFailureKind kind);

// A lap read failure met between the steps of a host read: the budget's end,
// a size limit and changed content keep their kind; anything else is data
// that could not be used.
HostFailureKind host_failure_of(LapReadFailure failure);

}  // namespace zv::telemetry
