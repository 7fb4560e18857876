/*
 * Reads and writes the rows of imported_saves, each addressed by four key texts that fill ?1 to ?4
 * in the same order throughout. A save enters as prepared without a dispatch time, an update gives
 * it a later state and time, and a sweep over the whole table turns dispatched rows into uncertain
 * ones. The lengths of a save can be read on their own, so a caller can judge its size before it
 * loads the documents. Updates and deletes answer with the rows changed, and a key without a row
 * gives 0, not an error.
 */
#include "storage/stores/imported_save_rows.hpp"

#include "core/try.hpp"

#include <utility>

namespace zv::storage {

namespace {

// Only context_json needs the cast, since it is text and length() would count characters; the two
// documents are blobs, whose length is in bytes already. The last column joins four tests into one
// flag. Of the states the table admits, 'dispatched' is the longest with exactly 10 characters.
constexpr std::string_view kSaveRowLengths =
    "SELECT length(cast(context_json as blob)),length(original_json),length(original_gzip),length(context_sha256)=64 "
    "AND length(decoded_sha256)=64 AND length(compressed_sha256)=64 AND length(state)<=10 FROM imported_saves WHERE "
    "owner=?1 AND environment=?2 AND workspace=?3 AND operation=?4";
constexpr std::string_view kSaveRowColumns =
    "SELECT context_json,context_sha256,original_json,original_gzip,decoded_sha256,compressed_sha256,sample_count,"
    "state,first_dispatch_ms FROM imported_saves WHERE owner=?1 AND environment=?2 AND workspace=?3 AND operation=?4";
// The sort uses the whole operation, not the cut text. With 40 saves in the scope, the first 33
// come back, and an operation of 50 characters arrives as its first 37.
constexpr std::string_view kListOperationsSql =
    "SELECT substr(operation,1,37) FROM imported_saves WHERE owner=?1 AND environment=?2 AND workspace=?3 ORDER BY "
    "operation LIMIT 33";
// There is no test on the state, so a dispatched or uncertain save is removed as readily as a
// prepared one.
constexpr std::string_view kDeleteSaveSql =
    "DELETE FROM imported_saves WHERE owner=?1 AND environment=?2 AND workspace=?3 AND operation=?4";

// The statement with the save's key bound to ?1 to ?4, stepped to its row.
Result<std::optional<Statement>> keyed_row(Connection& connection, std::string_view sql, const ImportedSaveKey& key) {
    auto statement = ZV_TRY(connection.prepare(sql));
    ZV_TRY(statement.bind_all(key.owner, key.environment, key.workspace, key.operation));
    auto row = ZV_TRY(statement.step());
    if (!row) return std::optional<Statement>{};
    // The statement moves out while it stands on its row, so the caller reads the columns without
    // another step; stepping again would leave the row.
    return std::optional<Statement>(std::move(statement));
}

}  // namespace

Result<void> create_imported_saves_table(Connection& connection) {
    const std::string batch = std::string(kImportedSavesTableSql) +
                              "; PRAGMA application_id=" + std::to_string(kImportedSaveApplicationId) +
                              "; PRAGMA user_version=1;";
    return connection.execute_batch(batch);
}

Result<std::int64_t> read_store_application_id(Connection& connection) {
    return connection.query_value<std::int64_t>("PRAGMA application_id");
}

Result<std::int64_t> read_store_user_version(Connection& connection) {
    return connection.query_value<std::int64_t>("PRAGMA user_version");
}

Result<std::string> read_store_quick_check(Connection& connection) {
    // SQLite answers "ok" when it finds nothing wrong and describes the problem otherwise, so a
    // successful read is not yet a passed check; the caller has to compare the text.
    return connection.query_value<std::string>("PRAGMA quick_check");
}

Result<void> read_store_schema_objects(Connection& connection,
                                       const std::function<bool(const StoreSchemaObject&)>& take) {
    // The primary key of imported_saves brings an automatic index whose name starts with
    // sqlite_autoindex_, and the filter keeps it out of the listing.
    auto statement = ZV_TRY(
        connection.prepare("SELECT type,name,sql FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY name"));
    for (;;) {
        auto row = ZV_TRY(statement.step());
        if (!row) return {};
        // A column that cannot be read stays in its field as an error for `take` to judge, whereas
        // a failed step ends the walk with its own error.
        const StoreSchemaObject object{statement.get<std::optional<std::string>>(0),
                                       statement.get<std::optional<std::string>>(1),
                                       statement.get<std::optional<std::string>>(2)};
        if (!take(object)) return {};
    }
}

Result<std::optional<ImportedSaveLengths>> read_imported_save_lengths(Connection& connection,
                                                                      const ImportedSaveKey& key) {
    auto row = ZV_TRY(keyed_row(connection, kSaveRowLengths, key));
    if (!row) return std::optional<ImportedSaveLengths>{};
    const Statement& statement = *row;
    auto context = ZV_TRY(statement.get<std::int64_t>(0));
    auto original = ZV_TRY(statement.get<std::int64_t>(1));
    auto gzip = ZV_TRY(statement.get<std::int64_t>(2));
    auto fits = ZV_TRY(statement.get<bool>(3));
    return std::optional<ImportedSaveLengths>(ImportedSaveLengths{context, original, gzip, fits});
}

Result<std::optional<ImportedSaveColumns>> read_imported_save_columns(Connection& connection,
                                                                      const ImportedSaveKey& key) {
    auto row = ZV_TRY(keyed_row(connection, kSaveRowColumns, key));
    if (!row) return std::optional<ImportedSaveColumns>{};
    const Statement& statement = *row;
    ImportedSaveColumns columns;
    // The type of the field selects the read: a byte vector for the documents, an optional for the
    // dispatch time so that NULL becomes an empty value. decltype gives a reference here, which
    // remove_cvref_t strips.
    const auto take = [&statement](int column, auto& field) -> Result<void> {
        auto value = ZV_TRY(statement.get<std::remove_cvref_t<decltype(field)>>(column));
        field = std::move(value);
        return {};
    };
    // The list is evaluated from left to right and in full, so all nine columns are read before
    // the first result is tested, and the first failure in column order is returned. `read` is a
    // copy because list elements are const, and its error can therefore be moved out.
    for (auto read : {take(0, columns.context_json), take(1, columns.context_sha256), take(2, columns.original_json),
                      take(3, columns.original_gzip), take(4, columns.decoded_sha256),
                      take(5, columns.compressed_sha256), take(6, columns.sample_count), take(7, columns.state),
                      take(8, columns.first_dispatch_ms)}) {
        if (!read) return std::unexpected(std::move(read.error()));
    }
    return std::optional<ImportedSaveColumns>(std::move(columns));
}

Result<bool> imported_save_operation_exists(Connection& connection, std::string_view operation) {
    return connection.query_value<bool>("SELECT EXISTS(SELECT 1 FROM imported_saves WHERE operation=?1)", operation);
}

Result<std::optional<ImportedSaveTotalsRow>> read_imported_save_totals(Connection& connection) {
    // sum() over no rows is NULL, which coalesce turns into 0 for an empty store. A save with a
    // context of 100 bytes, documents of 1000 and 300 and three digests of 64 adds 1592; its key
    // and state are not counted.
    auto statement = ZV_TRY(connection.prepare(
        "SELECT count(*),coalesce(sum(length(cast(context_json as blob))+length(original_json)+length(original_gzip)+"
        "length(context_sha256)+length(decoded_sha256)+length(compressed_sha256)),0) FROM imported_saves"));
    auto row = ZV_TRY(statement.step());
    if (!row) return std::optional<ImportedSaveTotalsRow>{};
    auto rows = ZV_TRY(statement.get<std::int64_t>(0));
    auto bytes = ZV_TRY(statement.get<std::int64_t>(1));
    return std::optional<ImportedSaveTotalsRow>(ImportedSaveTotalsRow{rows, bytes});
}

Result<int> insert_prepared_imported_save(Connection& connection, const ImportedSaveKey& key,
                                          const NewImportedSave& save) {
    // Without a column list the values go by the table's column order, so a change to the creating
    // statement has to be followed here. A key that already has a row fails on the primary key
    // instead of replacing it, and a sample count outside 1 to 100000 fails the table's check.
    return connection.execute("INSERT INTO imported_saves VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,'prepared',NULL)",
                              key.owner, key.environment, key.workspace, key.operation, save.context_json,
                              save.context_sha256, Blob(save.original_json), Blob(save.original_gzip),
                              save.decoded_sha256, save.compressed_sha256, save.sample_count);
}

Result<int> set_imported_save_state(Connection& connection, const ImportedSaveKey& key, std::string_view state,
                                    std::int64_t first_dispatch_ms) {
    // The table ties 'prepared' to a NULL dispatch time, and this update writes a number, so only
    // 'dispatched' or 'uncertain' with a time above 0 passes its checks.
    return connection.execute(
        "UPDATE imported_saves SET state=?5,first_dispatch_ms=?6 WHERE owner=?1 AND environment=?2 AND workspace=?3 AND "
        "operation=?4",
        key.owner, key.environment, key.workspace, key.operation, state, first_dispatch_ms);
}

Result<int> delete_imported_save_row(Connection& connection, const ImportedSaveKey& key) {
    return connection.execute(kDeleteSaveSql, key.owner, key.environment, key.workspace, key.operation);
}

Result<int> mark_dispatched_imported_saves_uncertain(Connection& connection) {
    // first_dispatch_ms stays as it is, which the table's check requires of a row that is not
    // prepared. A second run finds nothing left to change and returns 0.
    return connection.execute("UPDATE imported_saves SET state='uncertain' WHERE state='dispatched'");
}

Result<void> read_imported_save_operations(Connection& connection, std::string_view owner,
                                           std::string_view environment, std::string_view workspace,
                                           const std::function<bool(Result<std::string>)>& take) {
    auto statement = ZV_TRY(connection.prepare(kListOperationsSql));
    ZV_TRY(statement.bind_all(owner, environment, workspace));
    for (;;) {
        auto more = ZV_TRY(statement.step());
        if (!more) return {};
        // An unreadable operation goes to `take` as an error and the walk goes on if it returns
        // true. Stopping early returns success just as running out of rows does.
        if (!take(statement.get<std::string>(0))) return {};
    }
}

}  // namespace zv::storage
