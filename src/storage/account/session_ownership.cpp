/*
 * Answers ownership questions about sessions by comparing the stored owner and environment with an
 * account's, and keeps the record of the last active account. The fingerprint made here is what
 * the ledger and the active account record hold to name an account. The session functions only
 * read, while saving the active account replaces one encrypted setting. Login uses the row maximum
 * and the unowned count around its adoption step.
 */
#include "storage/account/session_ownership.hpp"

#include "core/hash.hpp"
#include "core/try.hpp"
#include "storage/internal/id_list.hpp"
#include "storage/internal/json_object_text.hpp"
#include "storage/internal/row_reader.hpp"

#include <unordered_set>

namespace zv::storage {

namespace {

// MAX over no rows is NULL, which COALESCE turns into 0 so that the value always reads as an
// integer.
constexpr std::string_view kMaxSessionRowid = "SELECT COALESCE(MAX(rowid), 0) FROM sessions";
constexpr std::string_view kUnownedSessions =
    "SELECT COUNT(*) FROM sessions WHERE owner_user_id IS NULL AND is_synced != 2";
constexpr std::string_view kSessionOwner = "SELECT owner_user_id, owner_environment FROM sessions WHERE id = ?1";
// The id list travels as one JSON parameter that json_each unpacks, so the statement text is the
// same for 1 id or 500.
constexpr std::string_view kOwnedAmong =
    "SELECT id FROM sessions WHERE id IN (SELECT value FROM json_each(:ids)) AND owner_user_id = :owner AND "
    "owner_environment = :env";

}  // namespace

std::string account_fingerprint(const AccountScope& account) {
    std::string text = account.owner;
    // The separator keeps the two parts apart: "ab" with "c" and "a" with "bc" would otherwise
    // hash the same text.
    text.push_back('\x1f');
    text += account.environment;
    const auto digest = core::sha256(text);
    return core::to_hex(std::span<const std::uint8_t>(digest.data(), 8));
}

Result<std::int64_t> max_session_rowid(Connection& connection) {
    return connection.query_value<std::int64_t>(kMaxSessionRowid);
}

std::expected<void, std::string> save_active_account(Connection& connection, std::string_view fingerprint,
                                                     std::int64_t max_rowid, const MachineIdSource& machine_id) {
    const std::string record = JsonObjectText().text("entry", fingerprint).integer("max_rowid", max_rowid).finish();
    return write_encrypted_setting(connection, kActiveAccountKey, record, machine_id);
}

Result<std::uint32_t> unowned_session_count(Connection& connection) {
    return connection.query_value<std::uint32_t>(kUnownedSessions);
}

Result<std::optional<bool>> session_is_unowned(Connection& connection, std::string_view session_id) {
    // The expression yields 0 or 1 for an existing row, so false means "owned", while no row gives
    // an empty optional.
    return connection.query_optional<bool>("SELECT owner_user_id IS NULL FROM sessions WHERE id = ?1", session_id);
}

Result<SessionOwnership> session_owner(Connection& connection, std::string_view session_id,
                                       const AccountScope& scope) {
    auto stmt = ZV_TRY(connection.prepare(kSessionOwner));
    ZV_TRY(stmt.bind_all(session_id));
    auto has_row = ZV_TRY(stmt.step());
    if (!has_row) return SessionOwnership::not_found;
    std::optional<std::string> owner;
    std::optional<std::string> environment;
    RowReader r(stmt);
    r.read(0, owner);
    r.read(1, environment);
    if (r.error()) return std::unexpected(*r.error());
    // Tested before the comparison, which dereferences both values. A half-filled owner therefore
    // counts as not adopted, even if the owner id matches.
    if (!owner || !environment) return SessionOwnership::not_adopted;
    if (*owner == scope.owner && *environment == scope.environment) return SessionOwnership::mine;
    return SessionOwnership::other_account;
}

Result<std::vector<std::string>> owned_session_ids(Connection& connection, std::span<const std::string> ids,
                                                   const AccountScope& scope) {
    if (ids.empty()) return std::vector<std::string>{};
    auto stmt = ZV_TRY(connection.prepare(kOwnedAmong));
    std::vector<NamedParam> params = account_scope_params(scope);
    params.push_back({":ids", ids_json(ids)});
    ZV_TRY(stmt.bind_named(params));
    auto owned = ZV_TRY(read_text_column(stmt));
    // The query returns each matching session once and in no set order, so its result serves only
    // as a lookup. Walking the input restores order and repeats: for b, a, b with both owned, the
    // result is b, a, b.
    const std::unordered_set<std::string> set(owned.begin(), owned.end());
    std::vector<std::string> kept;
    for (const std::string& id : ids) {
        if (set.contains(id)) kept.push_back(id);
    }
    return kept;
}

}  // namespace zv::storage
