#pragma once

// The account scope of the engineer's work and the codes its operations
// answer with. A scope names the account, the backend environment, the
// analysis workspace and the account epoch the work was asked under.

#include "core/json.hpp"
#include "core/uuid.hpp"

#include <expected>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::engineer {

// The wire values are fixed: the front end and the host reply carry them.
enum class EngineerErrorCode : std::uint8_t {
    permission_denied = 0,
    scope_changed = 1,
    invalid_request = 2,
    invalid_model_choice = 3,
    conflict = 4,
    busy = 5,
    capacity = 6,
    runtime_unresolved = 7,
    storage_unavailable = 8,
    context_unavailable = 9,
    deadline = 10,
    cancelled = 11,
    launch_failed = 12,
    mcp_signed_out = 13,
    mcp_not_connected = 14,
    mcp_reauthorize = 15,
    mcp_unreachable = 16,
    mcp_not_configured = 17,
    proceed = 18,  // no error: go on
};

struct EngineerScope {
    std::string account_id;
    std::string environment;
    core::Uuid workspace_id;
    std::uint64_t account_epoch = 0;

    friend bool operator==(const EngineerScope&, const EngineerScope&) = default;
};

// A workspace id that is not nil, an account epoch of 1 to 2^53-1, a scope
// environment (core::is_valid_scope_environment) and an account id that is
// the workspace id's text or a canonical UUID.
bool is_valid_engineer_scope(const EngineerScope& scope);

// The scope of `account` (the workspace id's text stands for the account
// when there is none); none when the result is not valid.
std::optional<EngineerScope> new_engineer_scope(const std::optional<core::Uuid>& account, std::string environment,
                                                core::Uuid workspace, std::uint64_t account_epoch);

// Any of account epoch, account id, environment or workspace id differs.
bool engineer_scopes_differ(const EngineerScope& a, const EngineerScope& b);

// A non-nil UUID written exactly in its 36-character lower-case hyphenated
// text; any other form (upper case, braces, "urn:uuid:", 32 bare digits) is
// refused.
std::optional<core::Uuid> parse_canonical_uuid(std::string_view text);

// {"accountId","environment","workspaceId","accountEpoch"} in that order.
core::Json write_engineer_scope(const EngineerScope& scope);

// An object of exactly the four keys, or the array of the four values in
// that order; the workspace id in any of the four UUID text forms, either
// case. Reading does not validate: the command frame compares the scope with
// the resolved one.
std::expected<EngineerScope, core::JsonError> read_engineer_scope(const core::Json& value);

// The request of the engineer commands that name nothing but their scope:
// {"scope": EngineerScope} or [scope].
struct ScopedRequest {
    EngineerScope scope;
};

std::expected<ScopedRequest, core::JsonError> deserialize_scoped_request(const core::Json& value);

// The code's camelCase text ("scopeChanged"); a value that is no code the
// front end knows (proceed among them) reads "permissionDenied".
std::string_view engineer_error_name(EngineerErrorCode code);

// The whole error value of an engineer command: the code's text as a JSON string.
core::Json engineer_error_json_value(EngineerErrorCode code);

// The code an engineer request answers for the failure text of a lap read:
// "scopeChanged", "sourceUnavailable" (storage), "deadline" and "cancelled"
// keep their meaning (compared exactly); any other text is context that
// could not be had.
EngineerErrorCode lap_read_state_from_code(std::string_view text);

// As lap_read_state_from_code, with the lap host's refusal "busy" kept as
// busy: what a request answers when one of its laps was refused.
EngineerErrorCode lap_refusal_code(std::string_view text);

// The optional analysis an engineer lap read builds over some of its laps:
// a kind and positions in the request's list of lap selectors (checked by
// the read, commands/engineer_lap_read).
struct LapAnalysisSelection {
    std::uint8_t kind = 0;
    std::vector<std::uint64_t> positions;

    friend bool operator==(const LapAnalysisSelection&, const LapAnalysisSelection&) = default;
};

}  // namespace zv::engineer
