/*
 * Holds the active account for a connection in a temporary table and builds the SQL conditions
 * that limit queries to an account. Setting the scope replaces the table's content, and reading it
 * gives the account back or nothing. The clause builders return text with the named parameters
 * :owner and :env, whose values come from the matching parameter list. Clause and parameters must
 * be built from the same scope, or the names will not match.
 */
#include "storage/account_scope.hpp"

#include "core/try.hpp"

#include <fmt/format.h>

namespace zv::storage {

namespace {

// A TEMP table is private to its connection and disappears when that closes, so each connection
// has to set its own scope.
constexpr std::string_view kCreateScopeTable =
    "CREATE TEMP TABLE IF NOT EXISTS account_scope (owner TEXT NOT NULL, env TEXT NOT NULL)";

}  // namespace

Result<void> set_active_account_scope(Connection& connection, const std::optional<AccountScope>& scope) {
    auto tx = ZV_TRY(Transaction::begin(connection));
    ZV_TRY(connection.execute(kCreateScopeTable));
    // Clearing first keeps the table at one row at most; without a scope it stays empty, which
    // reads back as no active account.
    ZV_TRY(connection.execute("DELETE FROM temp.account_scope"));
    if (scope) {
        ZV_TRY(connection.execute("INSERT INTO temp.account_scope (owner, env) VALUES (?1, ?2)", scope->owner,
                                  scope->environment));
    }
    return tx.commit();
}

Result<void> ensure_account_scope_table(Connection& connection) {
    ZV_TRY(connection.execute(kCreateScopeTable));
    return {};
}

Result<std::optional<AccountScope>> active_account_scope(Connection& connection) {
    // Creating the table here lets the query run on a connection where no scope was ever set.
    ZV_TRY(connection.execute(kCreateScopeTable));
    auto stmt = ZV_TRY(connection.prepare("SELECT owner, env FROM temp.account_scope LIMIT 1"));
    auto row = ZV_TRY(stmt.step());
    if (!row) return std::optional<AccountScope>{};
    auto owner = ZV_TRY(stmt.get<std::string>(0));
    auto env = ZV_TRY(stmt.get<std::string>(1));
    return AccountScope{std::move(owner), std::move(env)};
}

std::vector<NamedParam> account_scope_params(const std::optional<AccountScope>& scope) {
    // Without a scope the clauses below contain no parameters, so there is nothing to bind.
    if (!scope) return {};
    return {{":owner", scope->owner}, {":env", scope->environment}};
}

std::string account_scope_clause(std::string_view alias, const std::optional<AccountScope>& scope) {
    if (!scope) return "1=1";
    return fmt::format("{0}.owner_user_id = :owner AND {0}.owner_environment = :env", alias);
}

std::string owner_scope_clause(std::string_view alias, const std::optional<AccountScope>& scope) {
    // Here no scope means "sessions without an owner", whereas the clause above lets all rows
    // through.
    if (!scope) return fmt::format("{}.owner_user_id IS NULL", alias);
    return account_scope_clause(alias, scope);
}

std::string scoped_session_id_clause(std::string_view column, const std::optional<AccountScope>& scope) {
    if (!scope) return "1=1";
    // For tables that carry a session id but are not joined to sessions; the subquery supplies the
    // account test.
    return fmt::format("{} IN (SELECT id FROM sessions WHERE owner_user_id = :owner AND owner_environment = :env)",
                       column);
}

std::string lap_scope_clause(const std::optional<AccountScope>& scope) {
    // The query must expose the table under the name laps. Without a scope, a lap whose session
    // row is missing still passes; with one, EXISTS demands a session of that account.
    if (!scope) return "laps.session_id NOT IN (SELECT id FROM sessions WHERE is_synced = 2)";
    // Asked per lap rather than as a list of the account's sessions: the
    // counts then read the waiting laps alone, not every session the account has.
    return "EXISTS (SELECT 1 FROM sessions s WHERE s.id = laps.session_id AND s.owner_user_id = :owner "
           "AND s.owner_environment = :env AND s.is_synced <> 2)";
}

}  // namespace zv::storage
