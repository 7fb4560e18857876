#pragma once

// The rows of the historical exercise intentions journal
// ("intentions.sqlite", table `intentions`), a private SQLite store of the
// analysis workspace: its creating statement, its application id and the
// keyed reads and changes of one intention. Every statement is keyed by
// owner, environment and workspace (and the operation where it names one).

#include "storage/connection.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::storage {

// The creating statement; the schema check compares the stored text with it
// byte for byte.
inline constexpr std::string_view kIntentionsTableSql =
    "CREATE TABLE intentions(owner TEXT NOT NULL,environment TEXT NOT NULL,workspace TEXT NOT NULL,operation TEXT "
    "NOT NULL,wire TEXT NOT NULL,digest TEXT NOT NULL,state TEXT NOT NULL CHECK(state IN "
    "('prepared','dispatched')),PRIMARY KEY(owner,environment,workspace,operation))";

// "ZNEX" as a big-endian 32-bit integer.
inline constexpr std::int64_t kIntentionsApplicationId = 1515079000;

// Creates the table with the application id and user version 1 in one
// immediate transaction of its own; a failed batch may leave it open.
Result<void> create_intentions_table(Connection& connection);

// The journal's schema as stored: application id, user version, the table's
// creating text (none without the table) and the number of objects with one.
struct IntentionsSchema {
    Result<std::int64_t> application_id;
    Result<std::int64_t> user_version;
    Result<std::optional<std::optional<std::string>>> table_sql;
    Result<std::int64_t> objects;
};
IntentionsSchema read_intentions_schema(Connection& connection);

struct IntentionKey {
    std::string owner;
    std::string environment;
    std::string workspace;
};

// One intention's columns, each read as text.
struct IntentionRow {
    Result<std::string> wire;
    Result<std::string> digest;
    Result<std::string> state;
};
// None when the operation has no row.
Result<std::optional<IntentionRow>> read_intention_row(Connection& connection, const IntentionKey& key,
                                                       std::string_view operation);

// The rows changed.
Result<int> set_intention_state_row(Connection& connection, const IntentionKey& key, std::string_view operation,
                                    std::string_view state);
Result<int> delete_prepared_intention_row(Connection& connection, const IntentionKey& key, std::string_view operation);
Result<int> delete_intention_row(Connection& connection, const IntentionKey& key, std::string_view operation);

// Every row of the key in operation order, each handed to `take` before the
// next is read; `take` returns false to stop.
Result<void> read_scope_intentions(Connection& connection, const IntentionKey& key,
                                   const std::function<bool(IntentionRow)>& take);
// The rows of the whole journal, all accounts and workspaces together.
Result<std::int64_t> count_intentions(Connection& connection);
// A new row in state "prepared".
Result<int> insert_prepared_intention(Connection& connection, const IntentionKey& key, std::string_view operation,
                                      std::string_view wire, std::string_view digest);

// The dispatched operations of the key in order, each handed to `take` (its
// id as text, or the read failure) before the next row is read; `take`
// returns false to stop.
Result<void> read_dispatched_intentions(Connection& connection, const IntentionKey& key,
                                        const std::function<bool(Result<std::string>)>& take);

}  // namespace zv::storage
