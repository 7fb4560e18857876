#pragma once

// How a caller names one stored lap to read: the front end's request (its
// strict JSON form and the checks that turn it into a selection, in a fixed
// order, before anything is read) and the engineer's lap selector with its
// rule. The four command failures of a lap read live here too, since the
// request checks decide one of them.

#include "history/history_blocks.hpp"
#include "core/json.hpp"
#include "core/owner_scope.hpp"
#include "core/simulator_kind.hpp"
#include "core/uuid.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zv::history {

// The account scope as the front end believes it to be, not yet checked.
struct ScopeInput {
    std::optional<std::string> owner_id;
    std::string environment;
    std::string workspace_id;
    std::uint64_t account_epoch = 0;
};

// The request form of an owner scope, as a request made under it carries it.
ScopeInput scope_input_of(const core::OwnerScope& scope);

// The object {"ownerId", "environment", "workspaceId", "accountEpoch"} or
// the array of the four in that order; "ownerId" may be null (or, in the
// object, left out).
std::expected<ScopeInput, core::JsonError> decode_scope_input(const core::Json& value);

// A request as decoded: JSON types only; the values are checked by
// validate_lap_read_request.
struct LapReadRequest {
    std::uint8_t schema_version = 0;
    ScopeInput scope;
    std::string source;
    std::string snapshot_id;
    std::string session_id;
    std::string lap_id;
    std::string sim;
    std::optional<std::string> expected_metadata_revision;
    std::optional<std::string> expected_compressed_sha256;
};

// Unknown, repeated or missing required keys, and wrong types (a fraction or
// a negative epoch, a schema version above 255), make it undecodable.
std::expected<LapReadRequest, core::JsonError> decode_lap_read_request(const core::Json& value);

// "local" or "cloud".
std::string_view lap_source_text(LapSource source);

// A request that passed every check: what a read carries and its reply echoes.
struct LapSelection {
    std::uint8_t schema_version = 1;
    core::OwnerScope scope;
    LapSource source = LapSource::local;
    core::Uuid snapshot_id;
    core::Uuid session_id;
    core::Uuid lap_id;
    core::SimulatorKind sim = core::SimulatorKind::iracing;
    std::optional<std::string> expected_metadata_revision;

    friend bool operator==(const LapSelection&, const LapSelection&) = default;
};

struct ValidatedLapRequest {
    LapSelection selection;
    // Checked and handed to the source read, never echoed.
    std::optional<std::string> expected_compressed_sha256;
};

// What a lap command answers when it gives no reply at all.
enum class LapCommandFailure : std::uint8_t { permission_denied, busy, invalid_selection, workspace_unavailable };

// "permissionDenied", "busy", "invalidSelection" or "workspaceUnavailable".
std::string_view lap_command_failure_text(LapCommandFailure failure);

// The failure as its bare JSON string.
std::string lap_command_failure_value(LapCommandFailure failure);

// Canonical lower-case hyphenated text of a UUID that is not nil.
std::expected<core::Uuid, LapCommandFailure> parse_selection_uuid(std::string_view text);

// Absent, or 1 to 96 bytes of UTF-8 without a control character (C0, DEL, C1).
bool is_valid_revision_text(const std::optional<std::string>& text);

// The lower-case hyphenated text of a present id.
std::optional<std::string> optional_uuid_text(const std::optional<core::Uuid>& id);

// The request checks in their order; the first that fails gives
// "invalidSelection".
std::expected<ValidatedLapRequest, LapCommandFailure> validate_lap_read_request(const LapReadRequest& request);

// How the engineer and its panels name a lap.
struct LapContextSelector {
    std::string source;
    std::string session_id;
    std::string lap_id;
    std::string sim;
    std::optional<std::string> metadata_revision;
    std::string compressed_sha256;
    std::string decoded_sha256;
};

// From an object of exactly its keys or the array of its seven values (the
// revision as null when absent); the source may be any text until the
// selector is checked.
std::expected<LapContextSelector, core::JsonError> decode_lap_context_selector(const core::Json& value);

bool is_valid_lap_context_selector(const LapContextSelector& selector);

}  // namespace zv::history
