#pragma once

// The account scope of the engineer's work and the codes its operations
// answer with. A scope names the account, the backend environment, the
// analysis workspace and the account epoch the work was asked under.

#include "core/uuid.hpp"

#include <cstdint>
#include <optional>
#include <string>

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

}  // namespace zv::engineer
