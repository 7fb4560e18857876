#pragma once

// The two private SQLite stores of the analysis side, each in its own folder
// of the application data folder: the imported lap save store
// ("imported-save-private/payloads.sqlite", table `imported_saves`) and the
// historical exercise intentions journal
// ("historical-exercise-private/intentions.sqlite", table `intentions`).
// Each is opened and checked once at start-up; one that fails a check is
// unavailable and is never repaired or recreated automatically. Links
// anywhere on their paths are refused.

#include "workspace/private_store_files.hpp"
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
