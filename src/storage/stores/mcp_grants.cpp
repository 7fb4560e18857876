/*
 * Keeps one grant per account, environment and workspace in SQLite, next to a state row with the
 * last revision. Opening checks that the file holds nothing foreign, applies the settings, creates
 * what is missing and checks again before it hands out the connection; the row functions rely on
 * that schema. The nonce and ciphertext pass through as plain bytes. A grant and the last revision
 * are written by separate calls, so a caller that needs both to change together has to put them in
 * one transaction.
 */
#include "storage/stores/mcp_grants.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <utility>

namespace zv::storage {

namespace {

// The settings come first: journal_mode cannot change inside a transaction.
constexpr std::string_view kMcpVaultSettingsSql =
    "PRAGMA journal_mode=DELETE;"
    "PRAGMA synchronous=FULL;"
    "PRAGMA secure_delete=ON;"
    "PRAGMA trusted_schema=OFF;"
    "PRAGMA max_page_count=2048;";

// OR IGNORE skips the insert when it would clash with the row already there, so opening a vault
// again does not set its last revision back to 0.
constexpr std::string_view kStateRowSql = "INSERT OR IGNORE INTO mcp_vault_state VALUES(1,0);";

// select_mcp_grant_row reads these columns by position, so their order is part of its contract.
constexpr std::string_view kSelectRowSql =
    "SELECT issuer,client_id,scope,expires_at,revision,refresh_inflight,nonce,ciphertext FROM mcp_grants WHERE "
    "account_id=?1 AND environment=?2 AND workspace=?3";
// On a conflict every column outside the key takes the new value, so the caller passes the
// complete row; a field left at its default replaces the stored one. The stored revision is not
// compared with the new one.
constexpr std::string_view kUpsertRowSql =
    "INSERT INTO mcp_grants(account_id,environment,workspace,issuer,client_id,scope,expires_at,revision,"
    "refresh_inflight,nonce,ciphertext) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11) "
    "ON CONFLICT(account_id,environment,workspace) DO UPDATE SET issuer=excluded.issuer,"
    "client_id=excluded.client_id,scope=excluded.scope,expires_at=excluded.expires_at,revision=excluded.revision,"
    "refresh_inflight=excluded.refresh_inflight,nonce=excluded.nonce,ciphertext=excluded.ciphertext";

// "CREATE TABLE name(...)" as "CREATE TABLE IF NOT EXISTS name(...)": SQLite
// keeps the text without the clause, which is what the check compares.
std::string create_if_missing(std::string_view stored) {
    // The text has to begin with exactly this prefix, since its 13 characters are cut off
    // unchecked: "CREATE TABLE t(x)" becomes "CREATE TABLE IF NOT EXISTS t(x);".
    constexpr std::string_view kPrefix = "CREATE TABLE ";
    return fmt::format("CREATE TABLE IF NOT EXISTS {};", stored.substr(kPrefix.size()));
}

// Every object with a creating text must be one of the vault's tables in its
// own form; `complete` also requires both to be there.
Result<void> check_vault_objects(Connection& connection, bool complete) {
    // Automatic indexes have no creating text and are passed over, while a view, a trigger or an
    // index made by hand has one and is refused below.
    auto statement = ZV_TRY(connection.prepare("SELECT type,name,sql FROM sqlite_master WHERE sql IS NOT NULL"));
    bool state_table = false;
    bool grants_table = false;
    while (ZV_TRY(statement.step())) {
        const auto type = ZV_TRY(statement.get<std::string>(0));
        const auto name = ZV_TRY(statement.get<std::string>(1));
        const auto sql = ZV_TRY(statement.get<std::string>(2));
        if (type == "table" && name == "mcp_vault_state" && sql == kMcpVaultStateTableSql) {
            state_table = true;
        } else if (type == "table" && name == "mcp_grants" && sql == kMcpGrantsTableSql) {
            grants_table = true;
        } else {
            return std::unexpected(DatabaseError::invalid_data("not a grant vault: unexpected " + type + " " + name));
        }
    }
    // Without `complete` an empty database or one with a single vault table passes, which lets the
    // first check run before the tables are created.
    if (complete && !(state_table && grants_table)) {
        return std::unexpected(DatabaseError::invalid_data("not a grant vault: tables missing"));
    }
    return {};
}

}  // namespace

Result<void> prepare_mcp_grants_schema(Connection& connection) {
    // This comes before the settings because journal_mode can alter the file, and a database that
    // belongs to something else should be refused untouched.
    ZV_TRY(check_vault_objects(connection, false));
    ZV_TRY(connection.execute_batch(kMcpVaultSettingsSql));
    // SQLite reports the mode in force instead of failing when it cannot switch, so the mode is
    // read back. An in-memory database, for one, answers "memory" and is refused.
    const auto journal_mode = ZV_TRY(connection.query_value<std::string>("PRAGMA journal_mode"));
    if (journal_mode != "delete") {
        return std::unexpected(DatabaseError::invalid_data("grant vault journal mode " + journal_mode));
    }
    // The state table has to precede its row in the batch.
    const std::string schema = create_if_missing(kMcpVaultStateTableSql) + std::string(kStateRowSql) +
                               create_if_missing(kMcpGrantsTableSql);
    ZV_TRY(execute_batch_in_transaction(connection, schema, Transaction::Mode::immediate));
    // IF NOT EXISTS passes over an existing table whatever its form, so only this second check
    // shows that both tables are there and have the expected text.
    return check_vault_objects(connection, true);
}

Result<Connection> open_mcp_grants_database(const std::filesystem::path& file, std::chrono::milliseconds busy_timeout) {
    // SQLITE_OPEN_CREATE is left out, so a missing file is an error and the caller has to create
    // it first. NOFOLLOW refuses a path with a symbolic link, and NOMUTEX means that two threads
    // must not use the connection at the same time.
    auto connection =
        ZV_TRY(Connection::open(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX));
    // The timeout is set before the schema work, whose immediate transaction may have to wait for
    // another connection's lock.
    ZV_TRY(connection.set_busy_timeout(busy_timeout));
    ZV_TRY(prepare_mcp_grants_schema(connection));
    return connection;
}

Result<std::optional<McpGrantRow>> select_mcp_grant_row(Connection& connection, const McpGrantKey& key) {
    auto statement = ZV_TRY(connection.prepare(kSelectRowSql));
    ZV_TRY(statement.bind_all(key.account_id, key.environment, key.workspace));
    if (!ZV_TRY(statement.step())) return std::optional<McpGrantRow>{};
    McpGrantRow row;
    row.issuer = ZV_TRY(statement.get<std::string>(0));
    row.client_id = ZV_TRY(statement.get<std::string>(1));
    row.scope = ZV_TRY(statement.get<std::string>(2));
    row.expires_at = ZV_TRY(statement.get<std::int64_t>(3));
    row.revision = ZV_TRY(statement.get<std::int64_t>(4));
    // The marker is read as a number so that a stored 2 is reported as out of range; a plain
    // conversion to bool would turn it into true.
    const auto marker = ZV_TRY(statement.get<std::int64_t>(5));
    if (marker != 0 && marker != 1) {
        return std::unexpected(DatabaseError::other(OtherErrorKind::out_of_range, "refresh marker out of range"));
    }
    row.refresh_inflight = marker == 1;
    row.nonce = ZV_TRY(statement.get<std::vector<std::uint8_t>>(6));
    row.ciphertext = ZV_TRY(statement.get<std::vector<std::uint8_t>>(7));
    return std::optional<McpGrantRow>(std::move(row));
}

Result<void> upsert_mcp_grant_row(Connection& connection, const McpGrantKey& key, const McpGrantRow& row) {
    auto statement = ZV_TRY(connection.prepare(kUpsertRowSql));
    // The eleven values fill ?1 to ?11 in order, so they have to stay in step with the VALUES list
    // of kUpsertRowSql.
    ZV_TRY(statement.bind_all(key.account_id, key.environment, key.workspace, row.issuer, row.client_id, row.scope,
                              row.expires_at, row.revision, row.refresh_inflight, Blob(row.nonce),
                              Blob(row.ciphertext)));
    ZV_TRY(statement.run());
    return {};
}

Result<bool> delete_mcp_grant_row(Connection& connection, const McpGrantKey& key) {
    const int changed =
        ZV_TRY(connection.execute("DELETE FROM mcp_grants WHERE account_id=?1 AND environment=?2 AND workspace=?3",
                                  key.account_id, key.environment, key.workspace));
    // False means that the key had no grant, which is not an error.
    return changed > 0;
}

Result<std::int64_t> count_mcp_grant_rows(Connection& connection) {
    return connection.query_value<std::int64_t>("SELECT COUNT(*) FROM mcp_grants");
}

Result<std::int64_t> select_last_vault_revision(Connection& connection) {
    return connection.query_value<std::int64_t>("SELECT last_revision FROM mcp_vault_state WHERE id=1");
}

Result<void> update_last_vault_revision(Connection& connection, std::int64_t revision) {
    const int changed = ZV_TRY(connection.execute("UPDATE mcp_vault_state SET last_revision=?1 WHERE id=1", revision));
    // An UPDATE that matches no row still succeeds, so the count is the only sign that the state
    // row is gone.
    if (changed != 1) return std::unexpected(DatabaseError::invalid_data("grant vault state row missing"));
    return {};
}

}  // namespace zv::storage
