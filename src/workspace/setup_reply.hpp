#pragma once

// The backend's answer to a historical setup request and the failure the
// setup commands report. A reply is read strictly, must echo the request
// it answers and the account it was asked for, and its data is scanned for
// what must never reach the front end (storage paths, tokens, another
// user's id) and checked against the shape of its operation; only then is
// it written out for the front end.

#include "core/json.hpp"
#include "core/owner_scope.hpp"
#include "core/simulator_kind.hpp"
#include "workspace/setup_history_request.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zv::workspace {

inline constexpr std::string_view kSetupReplyContract = "divuved-historical-setup-v1";

// {"revision": canonical decimal text or null, "overflow"}.
struct SetupRevision {
    std::optional<std::string> revision;
    bool overflow = false;
};

struct HistoricalSetupReply {
    std::uint8_t schema_version = 0;
    std::string contract;
    std::string owner_id;
    std::string session_id;
    core::SimulatorKind sim = core::SimulatorKind::iracing;
    telemetry::HistoricalTrackContext track_context;
    SetupOperation operation;
    SetupRevision revision;
    core::Json value;  // the operation's answer
};

// One JSON value, every record's keys required, unknown and repeated keys
// refused (a repeated key anywhere in the text fails it).
std::expected<HistoricalSetupReply, core::JsonError> read_historical_setup_reply(std::string_view text);

// The reply answers `request` for the scope's owner, and its data passes
// the revision rule, the scan and the shape of the operation.
bool check_setup_reply(const HistoricalSetupReply& reply, const SetupWireRequest& request,
                       const core::OwnerScope& scope);

// No non-finite number, no NUL in a text, no key that names a storage path,
// a token or raw setup values, and every user-id key holding `owner_id`.
bool scan_setup_value(const core::Json& value, std::string_view owner_id);

bool check_setup_value_shape(const core::Json& value, const SetupOperation& operation);

// A stored write's record for `expected_id`; null passes only without an
// abandoned request, and with one the record must carry exactly it.
bool check_operation_record(const core::Json& value, std::string_view expected_id,
                            const SetupWireRequest* abandoned);

// The eight keys in their order, objects inside the value with their keys
// in ascending byte order.
core::Json setup_reply_json(const HistoricalSetupReply& reply);

// ---- failures -----------------------------------------------------------------

inline constexpr std::array<std::string_view, 18> kSetupFailureCodes = {
    "authRequired", "invalidData", "tooLarge",   "denied",          "contentChanged",       "conflict",
    "resetPending", "busy",        "unavailable", "cancelled",      "deadline",             "resourceMissing",
    "evaluationConflict", "feedbackRequired", "referenceUnavailable", "scopeChanged", "permissionDenied",
    "workspaceUnavailable"};

struct SetupFailure {
    std::string code;
    bool uncertain = false;  // "uncertain", else "notApplied"

    friend bool operator==(const SetupFailure&, const SetupFailure&) = default;
};

// Exactly {"code": one of the 18 codes, "outcome"}.
std::expected<SetupFailure, core::JsonError> read_setup_failure(std::string_view body);
// {"code", "outcome"}.
core::Json setup_failure_json(const SetupFailure& failure);

}  // namespace zv::workspace
