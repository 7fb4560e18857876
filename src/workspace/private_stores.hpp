#pragma once

// The two private SQLite stores of the analysis side, each in its own folder
// of the application data folder: the imported lap save store
// ("imported-save-private/payloads.sqlite", table `imported_saves`) and the
// historical exercise intentions journal
// ("historical-exercise-private/intentions.sqlite", table `intentions`).
// Each is opened and checked once at start-up; one that fails a check is
// unavailable and is never repaired or recreated automatically. Links
// anywhere on their paths are refused.

#include "workspace/workspace_identity.hpp"
#include "core/async.hpp"
#include "core/clock.hpp"
#include "storage/connection.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace zv::workspace {

inline constexpr std::string_view kImportedSaveFolder = "imported-save-private";
inline constexpr std::string_view kImportedSaveDatabase = "payloads.sqlite";
inline constexpr std::string_view kIntentionsFolder = "historical-exercise-private";
inline constexpr std::string_view kIntentionsDatabase = "intentions.sqlite";

// The creating statements; the schema checks compare the stored text with
// these byte for byte.
inline constexpr std::string_view kImportedSavesTableSql =
    "CREATE TABLE imported_saves (owner TEXT NOT NULL, environment TEXT NOT NULL, workspace TEXT NOT NULL, "
    "operation TEXT NOT NULL, context_json TEXT NOT NULL, context_sha256 TEXT NOT NULL, original_json BLOB NOT NULL, "
    "original_gzip BLOB NOT NULL, decoded_sha256 TEXT NOT NULL, compressed_sha256 TEXT NOT NULL, sample_count "
    "INTEGER NOT NULL CHECK(sample_count BETWEEN 1 AND 100000), state TEXT NOT NULL CHECK(state IN "
    "('prepared','dispatched','uncertain')), first_dispatch_ms INTEGER CHECK(first_dispatch_ms > 0), PRIMARY "
    "KEY(owner,environment,workspace,operation), CHECK((state='prepared')=(first_dispatch_ms IS NULL)))";
inline constexpr std::string_view kIntentionsTableSql =
    "CREATE TABLE intentions(owner TEXT NOT NULL,environment TEXT NOT NULL,workspace TEXT NOT NULL,operation TEXT "
    "NOT NULL,wire TEXT NOT NULL,digest TEXT NOT NULL,state TEXT NOT NULL CHECK(state IN "
    "('prepared','dispatched')),PRIMARY KEY(owner,environment,workspace,operation))";

// "ZNIM" and "ZNEX" as big-endian 32-bit integers.
inline constexpr std::int64_t kImportedSaveApplicationId = 1515080013;
inline constexpr std::int64_t kIntentionsApplicationId = 1515079000;

// The largest database or side file ("-journal", "-wal", "-shm") of each store.
inline constexpr std::uint64_t kImportedSaveStoreMaxBytes = 167'772'160;
inline constexpr std::uint64_t kIntentionsJournalMaxBytes = 2'097'152;
// What the imported lap save store may hold when it opens.
inline constexpr std::int64_t kImportedSaveMaxRows = 32;
inline constexpr std::int64_t kImportedSaveMaxPayloadBytes = 134'217'728;

// Why a store is unavailable: a connection that could not open because the
// database was busy or locked, or the disk full; anything else (a link on
// the path, a file over its limit, a failed schema or content check).
enum class PrivateStoreFailureKind : std::uint8_t { busy, disk_full, other };

struct PrivateStoreFailure {
    PrivateStoreFailureKind kind = PrivateStoreFailureKind::other;
    std::string detail;
};

using PrivateStoreResult = std::expected<storage::Connection, PrivateStoreFailure>;

// Opens (creating when new) and checks the imported lap save store, then
// marks every save whose dispatch was under way as "uncertain". A failure
// logs the warning "divuved_imported_save_journal_unavailable".
PrivateStoreResult open_imported_save_store(const std::filesystem::path& data_folder);

// Opens (creating when new) and proves the intentions journal; the
// journal's own operations open it again each time.
PrivateStoreResult open_intentions_journal_at_startup(const std::filesystem::path& data_folder);

// A store's connection, used by one caller at a time.
using PrivateStore = core::async::Mutex<storage::Connection>;

// The three durable pieces the analysis hosts share, prepared once at
// start-up and kept in the application state. A store that did not open is
// null; the operations that need it refuse.
struct AnalysisWorkspace {
    WorkspaceIdentity identity;
    std::shared_ptr<PrivateStore> imported_saves;
    std::shared_ptr<PrivateStore> intentions;
};

// Establishes the identity and opens both stores; each piece fails alone.
AnalysisWorkspace open_analysis_workspace(const std::filesystem::path& data_folder, core::Clock& clock);

}  // namespace zv::workspace
