#pragma once

// The blocking steps the imported-save commands run on the payload store,
// each taking the store without waiting ("busy" while another step holds
// it): load, prepare and dispatch records under an account scope, the list
// of a scope's saves, the discard of a save never sent, and the delete of a
// save whose terminal outcome the front end acknowledged. Also the outcome
// record that acknowledgement matches, and the upload a stored save gives.

#include "workspace/imported_sample_codec.hpp"
#include "workspace/imported_save_records.hpp"
#include "workspace/imported_save_store.hpp"
#include "core/owner_scope.hpp"
#include "core/uuid.hpp"
#include "telemetry/host_failure.hpp"
#include "telemetry/imported_save_upload.hpp"
#include "telemetry/read_budget.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace zv::workspace {

// The content the backend confirmed as final for an operation.
struct TerminalOutcome {
    ImportedSaveContext context;
    std::string decoded_sha256;
    std::string compressed_sha256;
    std::uint64_t sample_count = 0;
};

TerminalOutcome terminal_outcome_of(const StoredImportedSave& save);

// Whether the stored save is exactly the content of the outcome.
bool stored_save_matches_outcome(const StoredImportedSave& save, const TerminalOutcome& outcome);

// The key columns of a scope with an owner; none without one.
std::optional<JournalScope> journal_scope_of(const core::OwnerScope& scope);

// The upload a stored save sends, copied field by field.
telemetry::ImportedSaveUpload build_imported_save_upload(const StoredImportedSave& save);

std::expected<StoredImportedSave, ImportedSaveStoreFailure> load_imported_save_step(
    ImportedSaveStore& store, const core::OwnerScope& scope, const core::Uuid& operation,
    const telemetry::ReadBudget& budget);

// A dispatch at `dispatch_ms` (at least 1), or with `dispatched` false the
// dispatch's outcome unknown.
std::expected<StoredImportedSave, ImportedSaveStoreFailure> record_dispatch_step(
    ImportedSaveStore& store, const core::OwnerScope& scope, const core::Uuid& operation, bool dispatched,
    std::int64_t dispatch_ms, const telemetry::ReadBudget& budget);

std::expected<StoredImportedSave, ImportedSaveStoreFailure> prepare_imported_save_step(
    ImportedSaveStore& store, const core::OwnerScope& scope, const core::Uuid& operation,
    const core::Uuid& anchor_session, const PrepareSaveRequest& request, const telemetry::ReadBudget& budget);

// The scope's saves in ascending order of the operation id's text, at most
// 32 ("tooLarge" beyond, never a cut list).
std::expected<std::vector<ImportedSaveOperationSummary>, telemetry::HostFailureKind> list_imported_saves(
    ImportedSaveStore& store, const core::OwnerScope& scope, const telemetry::ReadBudget& budget);

// Deletes a save that is still "prepared": "contentChanged" once it was
// dispatched, "denied" when there is no row.
std::expected<void, telemetry::HostFailureKind> discard_prepared_save(ImportedSaveStore& store,
                                                                      const core::OwnerScope& scope,
                                                                      const core::Uuid& operation,
                                                                      const telemetry::ReadBudget& budget);

// Deletes the stored save when it still holds exactly the outcome's content,
// checked before and inside the deleting transaction.
std::expected<void, telemetry::HostFailureKind> delete_acknowledged_save(ImportedSaveStore& store,
                                                                         const core::OwnerScope& scope,
                                                                         const core::Uuid& operation,
                                                                         const telemetry::ReadBudget& budget,
                                                                         const TerminalOutcome& outcome);

}  // namespace zv::workspace
