/*
 * Keeps a journal of intentions whose rows start as prepared and can be set to dispatched. The
 * keyed statements are built by one helper that binds the scope to ?1 to ?3 and the operation to
 * ?4, so their SQL has to number its parameters that way. Updates and deletes share a second
 * helper and report the rows changed, while the two listings share a loop that feeds rows to a
 * callback. Column failures travel inside the rows, apart from failures of the statement itself.
 */
#include "storage/stores/intentions_rows.hpp"

#include "core/try.hpp"

#include <utility>

namespace zv::storage {

namespace {

// The key of a statement: ?1 owner, ?2 environment, ?3 workspace and, when
// given, ?4 operation.
Result<Statement> prepare_keyed(Connection& connection, std::string_view sql, const IntentionKey& key,
                                std::optional<std::string_view> operation) {
    auto statement = ZV_TRY(connection.prepare(sql));
    auto bound = statement.bind_all(key.owner, key.environment, key.workspace);
    // The operation is bound only after the scope succeeded, so `bound` keeps the first error and
    // one test covers both bindings.
    if (bound && operation) bound = statement.bind(4, *operation);
    if (!bound) return std::unexpected(std::move(bound.error()));
    return statement;
}

Result<int> change_intention(Connection& connection, std::string_view sql, const IntentionKey& key,
                             std::string_view operation, std::optional<std::string_view> state) {
    auto statement = ZV_TRY(prepare_keyed(connection, sql, key, operation));
    // Only the update has a ?5. The deletes pass no state, because SQLite rejects a binding to a
    // parameter that the statement does not have.
    if (state) {
        ZV_TRY(statement.bind(5, *state));
    }
    return statement.run();
}

// Hands each row in turn to `take` until it returns false or the rows end.
template <class Take>
Result<void> each_row(Statement& statement, Take take) {
    // `take` runs while the statement is still open on its row. SQLite does not define whether
    // rows changed meanwhile over the same connection still turn up, so changes are better made
    // after the walk.
    while (true) {
        auto row = ZV_TRY(statement.step());
        // The test for a row comes first, so `take` is not called once the rows have ended. Both
        // endings return success.
        if (!row || !take(statement)) return {};
    }
}

}  // namespace

Result<void> create_intentions_table(Connection& connection) {
    // BEGIN IMMEDIATE takes the write lock at the start, before anything is changed. The CREATE
    // has no IF NOT EXISTS, so a journal that already holds the table fails here.
    const std::string batch = "BEGIN IMMEDIATE; PRAGMA application_id=" + std::to_string(kIntentionsApplicationId) +
                              "; PRAGMA user_version=1; " + std::string(kIntentionsTableSql) + "; COMMIT;";
    return connection.execute_batch(batch);
}

IntentionsSchema read_intentions_schema(Connection& connection) {
    // None of the four reads returns early: each keeps its own error, so the caller can still see
    // the others when one fails.
    auto application_id = connection.query_value<std::int64_t>("PRAGMA application_id");
    auto user_version = connection.query_value<std::int64_t>("PRAGMA user_version");
    // The outer optional is empty when there is no such table, the inner one when its row has no
    // text.
    auto sql = connection.query_optional<std::optional<std::string>>(
        "SELECT sql FROM sqlite_master WHERE type='table' AND name='intentions'");
    // The automatic index of the primary key has no creating text, so a journal that holds just
    // its table counts 1.
    auto objects = connection.query_value<std::int64_t>("SELECT count(*) FROM sqlite_master WHERE sql IS NOT NULL");
    return IntentionsSchema{std::move(application_id), std::move(user_version), std::move(sql), std::move(objects)};
}

Result<std::optional<IntentionRow>> read_intention_row(Connection& connection, const IntentionKey& key,
                                                       std::string_view operation) {
    auto statement = ZV_TRY(prepare_keyed(
        connection,
        "SELECT wire,digest,state FROM intentions WHERE owner=?1 AND environment=?2 AND workspace=?3 AND operation=?4",
        key, operation));
    auto row = ZV_TRY(statement.step());
    if (!row) return std::optional<IntentionRow>{};
    // Each column carries its own result, so an unreadable digest still leaves the wire and state
    // usable. The call itself fails only when preparing, binding or stepping does.
    return std::optional<IntentionRow>(IntentionRow{statement.get<std::string>(0), statement.get<std::string>(1),
                                                    statement.get<std::string>(2)});
}

Result<int> set_intention_state_row(Connection& connection, const IntentionKey& key, std::string_view operation,
                                    std::string_view state) {
    // The current state is not tested, so the update works in either direction; a state other than
    // the two the table admits fails its check.
    return change_intention(connection,
                            "UPDATE intentions SET state=?5 WHERE owner=?1 AND environment=?2 AND workspace=?3 AND "
                            "operation=?4",
                            key, operation, state);
}

Result<int> delete_prepared_intention_row(Connection& connection, const IntentionKey& key, std::string_view operation) {
    // The state is tested inside the DELETE, so no other writer can dispatch the row between a
    // check and the removal. A result of 0 covers both a missing row and one already dispatched.
    return change_intention(connection,
                            "DELETE FROM intentions WHERE owner=?1 AND environment=?2 AND workspace=?3 AND operation=?4 "
                            "AND state='prepared'",
                            key, operation, std::nullopt);
}

Result<int> delete_intention_row(Connection& connection, const IntentionKey& key, std::string_view operation) {
    return change_intention(connection,
                            "DELETE FROM intentions WHERE owner=?1 AND environment=?2 AND workspace=?3 AND operation=?4",
                            key, operation, std::nullopt);
}

Result<void> read_scope_intentions(Connection& connection, const IntentionKey& key,
                                   const std::function<bool(IntentionRow)>& take) {
    // The operation orders the rows but is not selected, so `take` receives no operation with
    // them.
    auto statement = ZV_TRY(prepare_keyed(
        connection,
        "SELECT wire,digest,state FROM intentions WHERE owner=?1 AND environment=?2 AND workspace=?3 ORDER BY "
        "operation",
        key, std::nullopt));
    return each_row(statement, [&](Statement& row) {
        return take(IntentionRow{row.get<std::string>(0), row.get<std::string>(1), row.get<std::string>(2)});
    });
}

Result<std::int64_t> count_intentions(Connection& connection) {
    return connection.query_value<std::int64_t>("SELECT count(*) FROM intentions");
}

Result<int> insert_prepared_intention(Connection& connection, const IntentionKey& key, std::string_view operation,
                                      std::string_view wire, std::string_view digest) {
    // The values follow the table's column order: the key fills the first four, wire and digest
    // the next two. An operation already present in the scope fails on the primary key and its row
    // stays unchanged.
    auto statement = ZV_TRY(
        prepare_keyed(connection, "INSERT INTO intentions VALUES(?1,?2,?3,?4,?5,?6,'prepared')", key, operation));
    auto bound = statement.bind(5, wire);
    if (bound) bound = statement.bind(6, digest);
    if (!bound) return std::unexpected(std::move(bound.error()));
    return statement.run();
}

Result<void> read_dispatched_intentions(Connection& connection, const IntentionKey& key,
                                        const std::function<bool(Result<std::string>)>& take) {
    auto statement = ZV_TRY(prepare_keyed(
        connection,
        "SELECT operation FROM intentions WHERE owner=?1 AND environment=?2 AND workspace=?3 AND state='dispatched' "
        "ORDER BY operation",
        key, std::nullopt));
    return each_row(statement, [&](Statement& row) { return take(row.get<std::string>(0)); });
}

}  // namespace zv::storage
