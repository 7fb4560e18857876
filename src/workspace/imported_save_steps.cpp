/*
 * Carries out the store side of an imported lap save: prepare, load, record a dispatch, list,
 * discard and delete after acknowledgement. Each of these narrows the caller's scope to the
 * store's key columns first and refuses one without an owner. Prepare, load and dispatch answer
 * with the store's own failure, while the list and the two deletions translate it into a host
 * failure kind. Both deletions share one transaction helper that reads the row again and asks a
 * check from its caller before removing it. The other functions turn a loaded save into an upload,
 * or into the outcome that must match before an acknowledged row is deleted.
 */
#include "workspace/imported_save_steps.hpp"

#include "storage/connection.hpp"

#include <span>
#include <string_view>
#include <utility>

namespace zv::workspace {

namespace {

using telemetry::HostFailureKind;
using StepFailure = ImportedSaveStoreFailure;

// The list reads one row past the limit, so that a full scope is refused
// whole rather than cut.
constexpr std::int64_t kListedSavesLimit = 32;

// Used where the result carries the store's own failure; `kind_refusal` is its counterpart for
// functions that answer with a host failure kind.
std::unexpected<StepFailure> step_refusal(StepFailure failure) { return std::unexpected(failure); }
std::unexpected<HostFailureKind> kind_refusal(StepFailure failure) {
    return std::unexpected(imported_save_failure_kind(failure));
}

// Gives nothing while the budget still stands, so callers can write the check as a single `if`.
// Every budget failure other than cancelled is reported as a deadline.
std::optional<StepFailure> step_budget_end(const telemetry::ReadBudget& budget) {
    auto checked = telemetry::check_read_budget(budget);
    if (checked) return std::nullopt;
    if (checked.error() == telemetry::LapReadFailure::cancelled) return StepFailure::cancelled;
    return StepFailure::deadline;
}

// Copies by length, so zero bytes inside gzip data are kept and do not end the text.
std::string text_of(std::span<const std::uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

// Deletes the row of `operation` inside an immediate transaction once
// `still_deletable` accepts the row read again there.
template <class Check>
std::expected<void, StepFailure> delete_save_row(storage::Connection& connection, const JournalScope& scope,
                                                 const core::Uuid& operation, const telemetry::ReadBudget& budget,
                                                 Check still_deletable) {
    // Immediate mode takes SQLite's write lock at the start. No other connection can then change
    // the row between the read below and the delete, which a check made before the transaction
    // could not promise.
    auto transaction = storage::Transaction::begin(connection, storage::Transaction::Mode::immediate);
    if (!transaction) return step_refusal(map_sqlite_failure(transaction.error()));
    auto row = read_imported_save_row(connection, scope, operation, budget);
    if (!row) return step_refusal(row.error());
    // Two layers are unwrapped here: the outer one says whether the read worked, the inner one
    // whether the row exists. A missing row is a refusal, so deleting the same save twice gives
    // not_found the second time.
    if (!*row) return step_refusal(StepFailure::not_found);
    if (auto refused = still_deletable(**row)) return step_refusal(*refused);
    const std::string operation_text = operation.to_string();
    auto deleted = storage::delete_imported_save_row(
        connection, {scope.owner_id.to_string(), scope.environment, scope.workspace_id.to_string(), operation_text});
    if (!deleted) return step_refusal(map_sqlite_failure(deleted.error()));
    // The last point at which a cancel or deadline can stop the deletion: it returns before the
    // commit. Once the commit has succeeded the budget is not asked again, so a finished deletion
    // is not reported as cancelled.
    if (auto ended = step_budget_end(budget)) return step_refusal(*ended);
    if (auto committed = transaction->commit(); !committed) return step_refusal(map_sqlite_failure(committed.error()));
    return {};
}

}  // namespace

TerminalOutcome terminal_outcome_of(const StoredImportedSave& save) {
    return TerminalOutcome{.context = save.context, .decoded_sha256 = save.decoded_sha256,
                           .compressed_sha256 = save.compressed_sha256, .sample_count = save.sample_count};
}

// Compares the context, both hashes and the sample count, but not the state or the first dispatch
// time. A save that has moved from prepared to another state since the outcome was taken therefore
// still matches it.
bool stored_save_matches_outcome(const StoredImportedSave& save, const TerminalOutcome& outcome) {
    return imported_save_contexts_equal(save.context, outcome.context) &&
           save.decoded_sha256 == outcome.decoded_sha256 && save.compressed_sha256 == outcome.compressed_sha256 &&
           save.sample_count == outcome.sample_count;
}

// An owner is optional in `OwnerScope` but part of the key here, so a scope without one has no
// rows to address. The account epoch is dropped: two scopes that differ only in their epoch reach
// the same rows.
std::optional<JournalScope> journal_scope_of(const core::OwnerScope& scope) {
    if (!scope.owner_id) return std::nullopt;
    return JournalScope{.owner_id = *scope.owner_id, .environment = scope.environment,
                        .workspace_id = scope.workspace_id};
}

// Fills the upload from the stored row alone, without hashing or compressing again, so the hashes
// sent are those kept with the save. The stored state goes along unchanged; whether it permits
// sending is not decided here.
telemetry::ImportedSaveUpload build_imported_save_upload(const StoredImportedSave& save) {
    telemetry::ImportedSaveUpload upload;
    upload.owner_id = save.context.scope.owner_id;
    upload.environment = save.context.scope.environment;
    upload.workspace_id = save.context.scope.workspace_id;
    upload.file_name = save.context.filename;
    upload.expected_track_name = save.context.expected_track_context.track_name;
    upload.expected_track_config = save.context.expected_track_context.track_config;
    upload.expected_car = save.context.expected_car;
    upload.operation_id = save.context.operation_id;
    upload.anchor_session_id = save.context.anchor_session_id;
    // The size is that of the JSON text, while the payload on the next line is its gzip form, so
    // the two lengths normally differ.
    upload.decoded_size = save.original_json.size();
    upload.payload = text_of(save.original_gzip);
    upload.decoded_sha256 = save.decoded_sha256;
    upload.compressed_sha256 = save.compressed_sha256;
    upload.sample_count = save.sample_count;
    upload.state = save.state;
    return upload;
}

// The scope is checked before the store is taken, so a request without an owner never opens or
// waits for it. Failures of taking and of loading come back in the same store failure type.
std::expected<StoredImportedSave, ImportedSaveStoreFailure> load_imported_save_step(
    ImportedSaveStore& store, const core::OwnerScope& scope, const core::Uuid& operation,
    const telemetry::ReadBudget& budget) {
    const auto keys = journal_scope_of(scope);
    if (!keys) return step_refusal(StepFailure::invalid_request);
    auto connection = take_imported_save_store(store, budget);
    if (!connection) return step_refusal(connection.error());
    return load_imported_save(**connection, *keys, operation, budget);
}

std::expected<StoredImportedSave, ImportedSaveStoreFailure> record_dispatch_step(
    ImportedSaveStore& store, const core::OwnerScope& scope, const core::Uuid& operation, bool dispatched,
    std::int64_t dispatch_ms, const telemetry::ReadBudget& budget) {
    // A dispatch needs a time of at least 1. When `dispatched` is false the time is ignored and 0
    // is passed on: false with 500 records 0, while true with 0 is refused here.
    if (dispatched && dispatch_ms < 1) return step_refusal(StepFailure::invalid_request);
    const auto keys = journal_scope_of(scope);
    if (!keys) return step_refusal(StepFailure::invalid_request);
    auto connection = take_imported_save_store(store, budget);
    if (!connection) return step_refusal(connection.error());
    return record_imported_save_dispatch(**connection, *keys, operation, dispatched, dispatched ? dispatch_ms : 0,
                                         budget);
}

// The ids come from the parsed parameters, not from the texts in `request`, so the caller must
// have parsed them from the same request.
std::expected<StoredImportedSave, ImportedSaveStoreFailure> prepare_imported_save_step(
    ImportedSaveStore& store, const core::OwnerScope& scope, const core::Uuid& operation,
    const core::Uuid& anchor_session, const PrepareSaveRequest& request, const telemetry::ReadBudget& budget) {
    const auto keys = journal_scope_of(scope);
    if (!keys) return step_refusal(StepFailure::invalid_request);
    // Views the text as bytes without copying it. `request` must therefore stay alive and
    // unchanged until the store call below returns.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(request.raw_json.data());
    const ImportedSavePrepareRequest prepare{
        .scope = *keys,
        .operation_id = operation,
        .anchor_session_id = anchor_session,
        .filename = request.filename,
        .track_name = request.expected_track_context.track_name,
        .track_config = request.expected_track_context.track_config,
        .expected_car = request.expected_car,
        .document = std::span<const std::uint8_t>(bytes, request.raw_json.size()),
    };
    return store_prepared_imported_save(store, prepare, budget);
}

// Works in two passes: the operation ids are collected first, then each row is read by its id. One
// bad id or unreadable row fails the whole list, so the caller never gets a partial one.
std::expected<std::vector<ImportedSaveOperationSummary>, HostFailureKind> list_imported_saves(
    ImportedSaveStore& store, const core::OwnerScope& scope, const telemetry::ReadBudget& budget) {
    const auto keys = journal_scope_of(scope);
    if (!keys) return std::unexpected(HostFailureKind::invalid_data);
    auto connection = take_imported_save_store(store, budget);
    if (!connection) return kind_refusal(connection.error());
    storage::Connection& db = **connection;
    // The store's validity and totals are checked before any id is read, so a store that fails
    // either check yields no list at all.
    if (auto valid = validate_imported_save_store(db); !valid) return kind_refusal(valid.error());
    if (auto totals = check_imported_save_totals(db); !totals) return kind_refusal(totals.error());

    std::vector<core::Uuid> operations;
    {
        std::optional<HostFailureKind> refused;
        // The callback can only answer whether to go on, so the reason for stopping is left in
        // `refused`. That is why both the call's own result and `refused` are tested afterwards.
        auto listed = storage::read_imported_save_operations(
            db, keys->owner_id.to_string(), keys->environment, keys->workspace_id.to_string(),
            [&](storage::Result<std::string> text) {
                if (!text) {
                    refused = imported_save_failure_kind(map_sqlite_failure(text.error()));
                    return false;
                }
                const auto id = core::parse_rfc4122_uuid(*text);
                if (!id) {
                    // The unparsable text comes from the store and not from the request, hence
                    // content_changed rather than invalid_data.
                    refused = HostFailureKind::content_changed;
                    return false;
                }
                operations.push_back(*id);
                return true;
            });
        if (!listed) return kind_refusal(map_sqlite_failure(listed.error()));
        if (refused) return std::unexpected(*refused);
    }
    // 32 ids pass; 33 give 33 > 32 and refuse the list. The test comes before the second pass, so
    // no save is read for a scope that is over the limit.
    if (static_cast<std::int64_t>(operations.size()) > kListedSavesLimit) {
        return std::unexpected(HostFailureKind::too_large);
    }

    std::vector<ImportedSaveOperationSummary> summaries;
    summaries.reserve(operations.size());
    for (const auto& operation : operations) {
        auto row = read_imported_save_row(db, *keys, operation, budget);
        if (!row) return kind_refusal(row.error());
        // The id was listed a moment ago, so a missing row means the store changed between the two
        // passes. It is reported as such and not skipped.
        if (!*row) return std::unexpected(HostFailureKind::content_changed);
        const StoredImportedSave& save = **row;
        summaries.push_back(ImportedSaveOperationSummary{
            .operation_id = operation,
            .prepared = save.state == ImportedSaveState::prepared,
            .anchor_session_id = save.context.anchor_session_id,
            .filename = save.context.filename,
            .expected_track_context = save.context.expected_track_context,
            .expected_car = save.context.expected_car,
            .decoded_sha256 = save.decoded_sha256,
            .compressed_sha256 = save.compressed_sha256,
            .sample_count = save.sample_count,
            .first_dispatch_ms = save.first_dispatch_ms,
        });
    }
    // A budget that ran out during the last row still refuses the list, even though every summary
    // is ready.
    if (auto ended = step_budget_end(budget)) return kind_refusal(*ended);
    return summaries;
}

// Checks the scope's form and the operation id before taking the store. Only a save that was never
// moved on from prepared can go this way; `delete_acknowledged_save` handles the others by
// matching their outcome.
std::expected<void, HostFailureKind> discard_prepared_save(ImportedSaveStore& store, const core::OwnerScope& scope,
                                                           const core::Uuid& operation,
                                                           const telemetry::ReadBudget& budget) {
    const auto keys = journal_scope_of(scope);
    if (!keys || !is_valid_journal_scope(*keys) || !is_canonical_uuid(operation)) {
        return std::unexpected(HostFailureKind::invalid_data);
    }
    auto connection = take_imported_save_store(store, budget);
    if (!connection) return kind_refusal(connection.error());
    auto deleted = delete_save_row(**connection, *keys, operation, budget,
                                   [](const StoredImportedSave& save) -> std::optional<StepFailure> {
                                       // Judged on the row as read inside the transaction. A save
                                       // dispatched after the user asked for the discard is thus
                                       // refused with wrong_state and kept.
                                       if (save.state != ImportedSaveState::prepared) return StepFailure::wrong_state;
                                       return std::nullopt;
                                   });
    if (!deleted) return kind_refusal(deleted.error());
    return {};
}

// Deletes only the save that `outcome` describes, whatever its state. The match is made twice:
// once on the loaded save, to refuse a mismatch before a write transaction is opened, and once on
// the row inside it.
std::expected<void, HostFailureKind> delete_acknowledged_save(ImportedSaveStore& store, const core::OwnerScope& scope,
                                                              const core::Uuid& operation,
                                                              const telemetry::ReadBudget& budget,
                                                              const TerminalOutcome& outcome) {
    const auto keys = journal_scope_of(scope);
    if (!keys) return std::unexpected(HostFailureKind::invalid_data);
    auto connection = take_imported_save_store(store, budget);
    if (!connection) return kind_refusal(connection.error());
    auto loaded = load_imported_save(**connection, *keys, operation, budget);
    if (!loaded) return kind_refusal(loaded.error());
    if (!stored_save_matches_outcome(*loaded, outcome)) return std::unexpected(HostFailureKind::content_changed);
    auto deleted = delete_save_row(**connection, *keys, operation, budget,
                                   [&outcome](const StoredImportedSave& save) -> std::optional<StepFailure> {
                                       // The row could have been replaced after the first match,
                                       // since that load ran outside this transaction. This second
                                       // match is the one that protects the delete.
                                       if (!stored_save_matches_outcome(save, outcome)) {
                                           return StepFailure::content_mismatch;
                                       }
                                       return std::nullopt;
                                   });
    if (!deleted) return kind_refusal(deleted.error());
    return {};
}

}  // namespace zv::workspace
