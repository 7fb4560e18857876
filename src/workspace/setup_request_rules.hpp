#pragma once

// The historical setup request as it is read from the front end and from
// the backend's echoes, written as the body the backend receives, and
// checked before anything leaves the machine. The readers never repair:
// anything off the JSON form fails with the reader's message; the check
// only answers valid or not.

#include "core/json.hpp"
#include "workspace/imported_save_records.hpp"
#include "workspace/setup_history_request.hpp"

#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zv::workspace {

inline constexpr std::size_t kMaxSetupRequestBytes = 16'384;

// An object tagged by `kind` (anywhere among its keys) with exactly the
// variant's members; the "or null" members must be present.
std::expected<SetupOperation, core::JsonError> read_setup_operation(const core::Json& value);
// As above from JSON text: one value, a repeated key refused.
std::expected<SetupOperation, core::JsonError> read_setup_operation_text(std::string_view text);

// The five members in any order, all required, `trackConfig` present.
std::expected<SetupWireRequest, core::JsonError> read_setup_wire_request(const core::Json& value);

// Appends the compact JSON text the backend receives.
void write_setup_wire_request(const SetupWireRequest& request, std::string& out);
std::string setup_wire_request_text(const SetupWireRequest& request);

// CommitAssociation, Retire, Reject, PatchSubjective, MeasuredComparison.
bool is_setup_write(const SetupOperation& operation);
// The writes and Abandon: what may change data at the backend once sent.
bool setup_operation_may_change(const SetupOperation& operation);

// The operation id a write, a receipt or an abandon names (an abandon: its
// original request's); none for the reads.
std::optional<std::string> write_operation_id(const SetupOperation& operation);

// 1 to 512 ASCII digits without a leading zero unless the text is "0".
bool is_canonical_revision(std::string_view text);

// Every rule a request must pass before it is sent, its compact text at
// most 16,384 bytes included.
bool validate_setup_wire_request(const SetupWireRequest& request);

// The setup command's argument: the account scope and the request id stay
// on the machine, the rest is the request the backend receives.
struct HistoricalSetupRequest {
    PageScopeInput scope;
    std::string request_id;
    SetupWireRequest wire;
};

// schemaVersion, scope, requestId, sessionId, sim, expectedTrackContext and
// operation, every one required, no other key.
std::expected<HistoricalSetupRequest, core::JsonError> read_historical_setup_request(const core::Json& value);

}  // namespace zv::workspace
