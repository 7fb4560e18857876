#include "storage/account_scope.hpp"

#include <fmt/format.h>

namespace zv::storage {

namespace {

constexpr std::string_view kCreateScopeTable =
    "CREATE TEMP TABLE IF NOT EXISTS account_scope (owner TEXT NOT NULL, env TEXT NOT NULL)";

}  // namespace

Result<void> set_active_account_scope(Connection& connection, const std::optional<AccountScope>& scope) {
    auto tx = Transaction::begin(connection);
    if (!tx) return std::unexpected(tx.error());
    if (auto made = connection.execute(kCreateScopeTable); !made) return std::unexpected(made.error());
    if (auto cleared = connection.execute("DELETE FROM temp.account_scope"); !cleared) {
        return std::unexpected(cleared.error());
    }
    if (scope) {
        auto put = connection.execute("INSERT INTO temp.account_scope (owner, env) VALUES (?1, ?2)", scope->owner,
                                      scope->environment);
        if (!put) return std::unexpected(put.error());
    }
    return tx->commit();
}

Result<void> ensure_account_scope_table(Connection& connection) {
    auto made = connection.execute(kCreateScopeTable);
    if (!made) return std::unexpected(made.error());
    return {};
}

Result<std::optional<AccountScope>> active_account_scope(Connection& connection) {
    if (auto made = connection.execute(kCreateScopeTable); !made) return std::unexpected(made.error());
    auto stmt = connection.prepare("SELECT owner, env FROM temp.account_scope LIMIT 1");
    if (!stmt) return std::unexpected(stmt.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<AccountScope>{};
    auto owner = stmt->get<std::string>(0);
    if (!owner) return std::unexpected(owner.error());
    auto env = stmt->get<std::string>(1);
    if (!env) return std::unexpected(env.error());
    return AccountScope{std::move(*owner), std::move(*env)};
}

std::vector<NamedParam> account_scope_params(const std::optional<AccountScope>& scope) {
    if (!scope) return {};
    return {{":owner", scope->owner}, {":env", scope->environment}};
}

std::string account_scope_clause(std::string_view alias, const std::optional<AccountScope>& scope) {
    if (!scope) return "1=1";
    return fmt::format("{0}.owner_user_id = :owner AND {0}.owner_environment = :env", alias);
}

std::string owner_scope_clause(std::string_view alias, const std::optional<AccountScope>& scope) {
    if (!scope) return fmt::format("{}.owner_user_id IS NULL", alias);
    return account_scope_clause(alias, scope);
}

std::string scoped_session_id_clause(std::string_view column, const std::optional<AccountScope>& scope) {
    if (!scope) return "1=1";
    return fmt::format("{} IN (SELECT id FROM sessions WHERE owner_user_id = :owner AND owner_environment = :env)",
                       column);
}

std::string lap_scope_clause(const std::optional<AccountScope>& scope) {
    if (!scope) return "laps.session_id NOT IN (SELECT id FROM sessions WHERE is_synced = 2)";
    return "laps.session_id IN (SELECT id FROM sessions WHERE owner_user_id = :owner AND owner_environment = :env "
           "AND is_synced <> 2)";
}

}  // namespace zv::storage
