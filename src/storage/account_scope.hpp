#pragma once

// The signed-in account, held inside the connection in the temporary table
// `account_scope` so that any statement can read it, and the SQL conditions
// and named parameters (":owner", ":env") through which account-scoped
// queries filter by it. An absent scope means signed out.

#include "core/sync_state.hpp"
#include "storage/connection.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::storage {

struct AccountScope {
    std::string owner;        // the account's user id at the backend
    std::string environment;  // the backend environment of the account

    friend bool operator==(const AccountScope&, const AccountScope&) = default;
};

// The scope of a signed-in account.
inline AccountScope account_scope_of(const core::AccountKey& account) {
    return AccountScope{account.owner_user_id, account.environment};
}

// Replaces the held scope in one transaction; on failure the previous scope stays.
Result<void> set_active_account_scope(Connection& connection, const std::optional<AccountScope>& scope);
Result<std::optional<AccountScope>> active_account_scope(Connection& connection);
// Creates the (empty) scope table when the connection has none yet, so that
// statements reading it work before any sign-in.
Result<void> ensure_account_scope_table(Connection& connection);

// (":owner", owner), (":env", environment) with a scope; nothing without one.
// Callers append their own parameters and bind the whole list.
std::vector<NamedParam> account_scope_params(const std::optional<AccountScope>& scope);

// The builders take an alias or column that is a constant of the program;
// account values only ever reach SQL through the parameters above.

// The account's rows; signed out: no filter at all.
std::string account_scope_clause(std::string_view alias, const std::optional<AccountScope>& scope);
// The account's rows; signed out: only rows that belong to no account.
std::string owner_scope_clause(std::string_view alias, const std::optional<AccountScope>& scope);
// `column` names a session of the account; signed out: no filter.
std::string scoped_session_id_clause(std::string_view column, const std::optional<AccountScope>& scope);
// Laps of the account's sessions; both forms leave out the laps of sessions
// removed in the cloud.
std::string lap_scope_clause(const std::optional<AccountScope>& scope);

}  // namespace zv::storage
