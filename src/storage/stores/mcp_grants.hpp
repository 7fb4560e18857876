#pragma once

// The rows of the remote engineer's grant vault ("mcp-grants.sqlite" in the
// private folder "mcp-private"): the settings and schema batch every open
// runs, the one grant row of a scope, the row count and the vault's revision
// counter. The tokens reach these rows only sealed; what the columns mean and
// how they are checked is the engineer's (engineer/remote_mcp_grants).

#include "storage/connection.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::storage {

// The creating statements as SQLite keeps them; the open compares the stored
// texts with these byte for byte, so a file of another program (or one
// altered by hand) is refused instead of being written into.
inline constexpr std::string_view kMcpVaultStateTableSql =
    "CREATE TABLE mcp_vault_state(id INTEGER PRIMARY KEY CHECK(id=1),last_revision INTEGER NOT NULL "
    "CHECK(last_revision>=0))";
inline constexpr std::string_view kMcpGrantsTableSql =
    "CREATE TABLE mcp_grants(account_id TEXT NOT NULL,environment TEXT NOT NULL,workspace TEXT NOT NULL,issuer TEXT "
    "NOT NULL,client_id TEXT NOT NULL,scope TEXT NOT NULL,expires_at INTEGER NOT NULL CHECK(expires_at>0),revision "
    "INTEGER NOT NULL CHECK(revision>0),refresh_inflight INTEGER NOT NULL CHECK(refresh_inflight IN (0,1)),nonce BLOB "
    "NOT NULL CHECK(length(nonce)=12),ciphertext BLOB NOT NULL CHECK(length(ciphertext)<=32832),PRIMARY "
    "KEY(account_id,environment,workspace)) WITHOUT ROWID";

// The largest database the vault may grow to, in pages.
inline constexpr std::int64_t kMcpVaultMaxPages = 2048;

// Refuses a database that holds anything but the vault's two tables (in their
// own form), then runs the settings (rollback journal deleted after each
// transaction, full sync, secure delete, untrusted schema off, the page cap)
// and creates the tables and the state row where they are missing. A refused
// schema is an invalid_data error; nothing is written then.
Result<void> prepare_mcp_grants_schema(Connection& connection);

// Opens the existing vault file (no link followed, never created here) with
// the busy time-out and prepares its schema as above.
Result<Connection> open_mcp_grants_database(const std::filesystem::path& file, std::chrono::milliseconds busy_timeout);

// The row address: account, environment and workspace texts.
struct McpGrantKey {
    std::string account_id;
    std::string environment;
    std::string workspace;

    friend bool operator==(const McpGrantKey&, const McpGrantKey&) = default;
};

// The non-key columns as stored.
struct McpGrantRow {
    std::string issuer;
    std::string client_id;
    std::string scope;
    std::int64_t expires_at = 0;
    std::int64_t revision = 0;
    bool refresh_inflight = false;
    std::vector<std::uint8_t> nonce;
    std::vector<std::uint8_t> ciphertext;

    friend bool operator==(const McpGrantRow&, const McpGrantRow&) = default;
};

// None when the scope has no row; a column of another storage class (or a
// marker other than 0 or 1) is an error.
Result<std::optional<McpGrantRow>> select_mcp_grant_row(Connection& connection, const McpGrantKey& key);

// Inserts the scope's row or replaces every non-key column of it.
Result<void> upsert_mcp_grant_row(Connection& connection, const McpGrantKey& key, const McpGrantRow& row);

// Deletes the scope's row; answers whether there was one.
Result<bool> delete_mcp_grant_row(Connection& connection, const McpGrantKey& key);

// The rows of the whole vault, all scopes together.
Result<std::int64_t> count_mcp_grant_rows(Connection& connection);

// The revision counter of the state row.
Result<std::int64_t> select_last_vault_revision(Connection& connection);
Result<void> update_last_vault_revision(Connection& connection, std::int64_t revision);

}  // namespace zv::storage
