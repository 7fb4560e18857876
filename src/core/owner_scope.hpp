#pragma once

// The scope of cloud and lap operations: which backend environment, which
// workspace, which sign-in (its epoch) and which account, if any. Lap reads
// filter stored sessions by it through two SQL parameter values.

#include "core/uuid.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zv::core {

struct OwnerScope {
    std::string environment;
    Uuid workspace_id;
    std::uint64_t account_epoch = 0;
    std::optional<Uuid> owner_id;  // none while signed out

    friend bool operator==(const OwnerScope&, const OwnerScope&) = default;
};

// The values bound for a scope's owner condition: the owner id as
// lower-case hyphenated text (none, bound as NULL, without an owner), and
// the environment up to its first ':' (all of it when it has none).
struct OwnerScopeQueryKeys {
    std::optional<std::string> owner;
    std::string environment;

    friend bool operator==(const OwnerScopeQueryKeys&, const OwnerScopeQueryKeys&) = default;
};

OwnerScopeQueryKeys owner_scope_query_keys(const OwnerScope& scope);

// 1 to 96 bytes of ASCII letters, digits, '_', '-', '.' and ':'.
bool is_valid_scope_environment(std::string_view environment);

// The one validity check of a scope before anything is read or kept under
// it: an environment of 1 to 96 bytes of ASCII letters, digits, '_', '-',
// '.' and ':'; a workspace id and, when present, an owner id that are not
// nil; an account epoch that is not 0.
bool is_valid_owner_scope(const OwnerScope& scope);

}  // namespace zv::core
