#pragma once

// The rows of the imported lap save store ("payloads.sqlite", table
// `imported_saves`), a private SQLite store of the analysis workspace: its
// creating statement, its application id, the schema objects it holds, and
// the keyed reads and writes of one save. A column that does not read as its
// type fails the read with that error.

#include "storage/connection.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zv::storage {

// The creating statement; the schema check compares the stored text with it
// byte for byte.
inline constexpr std::string_view kImportedSavesTableSql =
    "CREATE TABLE imported_saves (owner TEXT NOT NULL, environment TEXT NOT NULL, workspace TEXT NOT NULL, "
    "operation TEXT NOT NULL, context_json TEXT NOT NULL, context_sha256 TEXT NOT NULL, original_json BLOB NOT NULL, "
    "original_gzip BLOB NOT NULL, decoded_sha256 TEXT NOT NULL, compressed_sha256 TEXT NOT NULL, sample_count "
    "INTEGER NOT NULL CHECK(sample_count BETWEEN 1 AND 100000), state TEXT NOT NULL CHECK(state IN "
    "('prepared','dispatched','uncertain')), first_dispatch_ms INTEGER CHECK(first_dispatch_ms > 0), PRIMARY "
    "KEY(owner,environment,workspace,operation), CHECK((state='prepared')=(first_dispatch_ms IS NULL)))";

// "ZNIM" as a big-endian 32-bit integer.
inline constexpr std::int64_t kImportedSaveApplicationId = 1515080013;

// Creates the table and sets the application id and user version 1, inside
// the caller's transaction.
Result<void> create_imported_saves_table(Connection& connection);

// The store's application id and user version, and SQLite's quick check.
Result<std::int64_t> read_store_application_id(Connection& connection);
Result<std::int64_t> read_store_user_version(Connection& connection);
Result<std::string> read_store_quick_check(Connection& connection);

// One schema object of the store other than SQLite's own, as stored.
struct StoreSchemaObject {
    Result<std::optional<std::string>> type;
    Result<std::optional<std::string>> name;
    Result<std::optional<std::string>> sql;
};
// The objects by name, each handed to `take` before the next is read;
// `take` returns false to stop.
Result<void> read_store_schema_objects(Connection& connection,
                                       const std::function<bool(const StoreSchemaObject&)>& take);

// The key of a save: owner, environment, workspace and operation texts.
struct ImportedSaveKey {
    std::string owner;
    std::string environment;
    std::string workspace;
    std::string operation;
};

// The byte lengths of a save's context, plain and gzip documents, and
// whether its three digests are 64 bytes and its state at most 10.
struct ImportedSaveLengths {
    std::int64_t context = 0;
    std::int64_t original = 0;
    std::int64_t gzip = 0;
    bool digests_and_state_fit = false;
};
// None when the key has no row.
Result<std::optional<ImportedSaveLengths>> read_imported_save_lengths(Connection& connection,
                                                                      const ImportedSaveKey& key);

// A save's stored columns.
struct ImportedSaveColumns {
    std::string context_json;
    std::string context_sha256;
    std::vector<std::uint8_t> original_json;
    std::vector<std::uint8_t> original_gzip;
    std::string decoded_sha256;
    std::string compressed_sha256;
    std::int64_t sample_count = 0;
    std::string state;
    std::optional<std::int64_t> first_dispatch_ms;
};
// None when the key has no row.
Result<std::optional<ImportedSaveColumns>> read_imported_save_columns(Connection& connection,
                                                                      const ImportedSaveKey& key);

// Whether any scope holds a save of the operation.
Result<bool> imported_save_operation_exists(Connection& connection, std::string_view operation);

// The store's rows and the bytes of their texts and documents; none when
// the count gives no row.
struct ImportedSaveTotalsRow {
    std::int64_t rows = 0;
    std::int64_t payload_bytes = 0;
};
Result<std::optional<ImportedSaveTotalsRow>> read_imported_save_totals(Connection& connection);

// A new save in state "prepared" without a dispatch time.
struct NewImportedSave {
    std::string_view context_json;
    std::string_view context_sha256;
    std::span<const std::uint8_t> original_json;
    std::span<const std::uint8_t> original_gzip;
    std::string_view decoded_sha256;
    std::string_view compressed_sha256;
    std::int64_t sample_count = 0;
};
Result<int> insert_prepared_imported_save(Connection& connection, const ImportedSaveKey& key,
                                          const NewImportedSave& save);
// The save's state and first dispatch time; the rows changed.
Result<int> set_imported_save_state(Connection& connection, const ImportedSaveKey& key, std::string_view state,
                                    std::int64_t first_dispatch_ms);
Result<int> delete_imported_save_row(Connection& connection, const ImportedSaveKey& key);
// Every save whose dispatch was under way becomes "uncertain".
Result<int> mark_dispatched_imported_saves_uncertain(Connection& connection);

// The operations of a scope's saves in order, at most 33, each cut to 37
// bytes and handed to `take` (or the read failure) before the next row is
// read; `take` returns false to stop.
Result<void> read_imported_save_operations(Connection& connection, std::string_view owner,
                                           std::string_view environment, std::string_view workspace,
                                           const std::function<bool(Result<std::string>)>& take);

}  // namespace zv::storage
