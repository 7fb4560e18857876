#pragma once

// The payload store of imported lap saves ("imported-save-private/
// payloads.sqlite"): one row per save from its preparation until its
// terminal outcome is acknowledged. Nothing read back is trusted: every read
// checks the row's lengths and digests, decodes both stored forms of the
// sample document again and requires them to agree. Writes run in immediate
// transactions, and every step runs inside the caller's read budget.

#include "workspace/imported_sample_codec.hpp"
#include "workspace/private_store_files.hpp"
#include "core/uuid.hpp"
#include "storage/connection.hpp"
#include "telemetry/host_failure.hpp"
#include "telemetry/imported_save_upload.hpp"
#include "telemetry/read_budget.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zv::workspace {

// The store's one connection; every step takes it with a non-waiting try.
using ImportedSaveStore = PrivateStore;

enum class ImportedSaveStoreFailure : std::uint8_t {
    invalid_request,     // a scope, id, text or document given by the caller is invalid
    incompatible_store,  // foreign application id, user version or schema
    unsafe_file,         // a store file is a folder or a link, or cannot be inspected
    storage,             // any other SQLite or file failure
    busy,                // SQLite busy or locked, or the store in use
    full,                // a size or count limit, or the disk
    other_scope,         // the operation is stored under another scope
    content_mismatch,    // a stored row fails its checks, or a prepare meets other content
    cancelled,
    deadline,
    not_found,
    wrong_state,  // an uncertain outcome for a save never dispatched
};

// The word the commands report for a store failure.
telemetry::HostFailureKind imported_save_failure_kind(ImportedSaveStoreFailure failure);
// Busy and locked are busy, a full disk is full, anything else storage.
ImportedSaveStoreFailure map_sqlite_failure(const storage::DatabaseError& error);

// "prepared" (stored, never sent), "dispatched" (sent in this run of the program),
// "uncertain" (sent, outcome unknown): the same states the upload carries.
using ImportedSaveState = telemetry::ImportedSaveState;

std::string_view imported_save_state_text(ImportedSaveState state);

// A row read back and proved.
struct StoredImportedSave {
    std::optional<std::int64_t> first_dispatch_ms;
    ImportedSaveContext context;
    std::vector<std::uint8_t> original_json;
    std::vector<std::uint8_t> original_gzip;
    std::string decoded_sha256;
    std::string compressed_sha256;
    std::uint32_t sample_count = 0;
    ImportedSaveState state = ImportedSaveState::prepared;
};

struct ImportedSavePrepareRequest {
    JournalScope scope;
    core::Uuid operation_id;
    core::Uuid anchor_session_id;
    std::string filename;
    std::string track_name;
    std::optional<std::string> track_config;
    std::optional<std::string> expected_car;
    std::span<const std::uint8_t> document;  // the sample JSON exactly as received
};

struct ImportedSaveTotals {
    std::int64_t rows = 0;
    std::int64_t payload_bytes = 0;
};

// A canonical id: RFC 4122 variant and a version other than 0.
bool is_canonical_uuid(const core::Uuid& id);
bool is_valid_journal_scope(const JournalScope& scope);
bool is_valid_imported_save_context(const ImportedSaveContext& context);
bool journal_scopes_differ(const ImportedSaveContext& context, const JournalScope& scope);

// The main file or a side file: not a folder, not a link, at most 160 MiB
// (full beyond).
std::expected<void, ImportedSaveStoreFailure> check_imported_save_file(const std::filesystem::path& file);
// Application id, user version, exactly the one table, then quick_check.
std::expected<void, ImportedSaveStoreFailure> validate_imported_save_store(storage::Connection& connection);
std::expected<std::string, ImportedSaveStoreFailure> read_quick_check(storage::Connection& connection);
// At most 32 rows and 128 MiB of payload, else full.
std::expected<ImportedSaveTotals, ImportedSaveStoreFailure> check_imported_save_totals(storage::Connection& connection);

// The row of `operation` under `scope`, proved; none when there is no row
// for it anywhere.
std::expected<std::optional<StoredImportedSave>, ImportedSaveStoreFailure> read_imported_save_row(
    storage::Connection& connection, const JournalScope& scope, const core::Uuid& operation,
    const telemetry::ReadBudget& budget);
// The read every command uses: request checks, the store's identity and
// totals, then the row (notFound when there is none).
std::expected<StoredImportedSave, ImportedSaveStoreFailure> load_imported_save(storage::Connection& connection,
                                                                               const JournalScope& scope,
                                                                               const core::Uuid& operation,
                                                                               const telemetry::ReadBudget& budget);

// Takes the store without waiting (busy when it is held or poisoned), then
// checks the budget.
std::expected<ImportedSaveStore::Guard, ImportedSaveStoreFailure> take_imported_save_store(
    ImportedSaveStore& store, const telemetry::ReadBudget& budget);

// Stores a save as "prepared"; the same content prepared again returns the
// stored row unchanged, whatever its state.
std::expected<StoredImportedSave, ImportedSaveStoreFailure> store_prepared_imported_save(
    ImportedSaveStore& store, const ImportedSavePrepareRequest& request, const telemetry::ReadBudget& budget);

// Records a dispatch ("dispatched") or a dispatch of unknown outcome
// ("uncertain"); the first dispatch time never changes once set.
std::expected<StoredImportedSave, ImportedSaveStoreFailure> record_imported_save_dispatch(
    storage::Connection& connection, const JournalScope& scope, const core::Uuid& operation, bool dispatched,
    std::int64_t dispatch_ms, const telemetry::ReadBudget& budget);

}  // namespace zv::workspace
