#pragma once

// Sending processed .ibt files back to the upload queue: the long operation
// behind the sync command. For each selected file whose session belongs to
// the signed-in account, a session that was removed in the cloud is restored
// to local-only together with its laps, corners, engineer reports and
// programme results (their corner generations re-sealed); every queued file
// is reported to the front end. The operation then waits in the upload slot
// while uploads are pending, and the sync loop is woken.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/async.hpp"
#include "core/clock.hpp"
#include "core/operations.hpp"
#include "core/sync_state.hpp"
#include "files/file_events.hpp"
#include "ibt/watcher_state.hpp"
#include "storage/account_scope.hpp"
#include "storage/local_database.hpp"
#include "files/locked_file.hpp"

namespace zv::ibt {

inline constexpr std::string_view kSyncNotSignedIn = "Not authenticated. Please sign in to sync files.";
inline constexpr std::string_view kSessionOwnedByOtherAccount = "SESSION_OWNED_BY_OTHER_ACCOUNT";

struct RequeueServices {
    explicit RequeueServices(storage::LocalDatabase db) : database(std::move(db)) {}

    // Empty: no application; nothing is emitted.
    files::EventEmitter app;
    storage::LocalDatabase database;
    // Signed-in account, upload-operation slot and the sync loop's wake-up.
    core::SharedSyncState sync;
    core::SharedOperationRegistry registry;
    // The start delay and the linger of a finished operation.
    files::LockedFileWait wait = files::runtime_wait();
    const core::Clock* clock = nullptr;  // stamps re-sealed corner generations; the system clock when null
    // Where the command starts the operation.
    core::async::Executor executor;
};

// The operation over `file_ids`, in order. Without `scope` every file that
// has a session is refused.
core::async::Task<void> requeue_files_for_sync(RequeueServices services, std::vector<std::string> file_ids,
                                               core::OperationHandle operation,
                                               std::optional<storage::AccountScope> scope);

// The sync command: refused with kSyncNotSignedIn while nobody is signed in;
// otherwise registers the operation, starts it on `services.executor` and
// answers {"operationId","total","succeeded","failed","errors"}.
std::expected<std::string, std::string> sync_ibt_files(const RequeueServices& services,
                                                       std::vector<std::string> file_ids);

}  // namespace zv::ibt
