/*
 * Works through a bounded share of the orphan queue and updates each row by the result of its
 * delete. A pass copies the user id, fixes one deadline, reads candidate rows under the database
 * lock, then handles them one by one with the lock released during each request. The queued key is
 * reduced to a lap id, and that id is what the delete operation is given. Deadline and account are
 * checked before each request and again after a failed one, so an interruption is not charged to
 * the row as a retry.
 */
#include "sync/cycle/orphan_objects.hpp"

#include "core/log_fmt.hpp"
#include "core/try.hpp"
#include "core/uuid.hpp"
#include "storage/uploads/orphan_object_queue.hpp"
#include "sync/uploads/object_store.hpp"

#include <optional>
#include <vector>

namespace zv::sync {

namespace {

namespace errors = sync_errors;

constexpr std::string_view kObjectSuffix = ".json.gz";

const auto& r2_log() { return core::log::logger<"sync::r2">(); }

// The user's rows among the candidates, in their order, at most a pass's worth.
std::vector<storage::QueuedOrphan> rows_of_user(std::vector<storage::QueuedOrphan> candidates,
                                                const std::string& user_id) {
    // The filter runs on rows already read: of 200 candidates with 30 belonging to the user, the
    // first 10 are kept.
    std::vector<storage::QueuedOrphan> kept;
    for (auto& row : candidates) {
        if (kept.size() == kOrphansPerPass) break;
        if (row.user_id == user_id) kept.push_back(std::move(row));
    }
    return kept;
}

core::async::Task<std::expected<void, SyncError>> delete_orphan(SyncService& service, const AccountPins& pins,
                                                                const storage::QueuedOrphan& row,
                                                                core::MonotonicTime deadline) {
    // A key that yields no lap id fails here before any request is made; the caller counts a retry
    // for it as for a failed delete.
    ZV_CO_TRY(auto lap_id, orphan_lap_id(row.r2_key));
    co_return co_await run_r2_operation(service, pins, std::move(lap_id), "delete_orphan", deadline);
}

}  // namespace

std::expected<std::string, SyncError> orphan_lap_id(std::string_view r2_key) {
    const auto slash = r2_key.rfind('/');
    // For "a/b/<uuid>.json.gz" the segment is "<uuid>.json.gz", and removing the suffix leaves the
    // UUID text.
    std::string_view segment = slash == std::string_view::npos ? r2_key : r2_key.substr(slash + 1);
    const bool has_suffix = segment.ends_with(kObjectSuffix);
    if (has_suffix) segment.remove_suffix(kObjectSuffix.size());
    // The suffix is tested on its own because a bare UUID without it would pass the parse.
    if (!has_suffix || !core::parse_uuid(segment)) {
        return std::unexpected(errors::Storage{"Invalid queued telemetry object reference"});
    }
    return std::string(segment);
}

core::async::Task<void> clean_r2_orphans(SyncService& service, AccountPins pins) {
    // The id is copied inside a scope of its own so that the read guard is gone before the pass
    // starts its requests.
    std::string user_id;
    {
        auto user = co_await service.user_id().read_async();
        if (!*user) co_return;
        user_id = **user;
    }
    // One deadline covers the whole pass and is handed to each delete too, so a request started
    // after 80 of the 90 seconds has 10 left.
    const core::MonotonicTime deadline = service.backend.clock.monotonic_now() + kOrphanPassDeadline;
    const auto deadline_passed = [&] {
        if (service.backend.clock.monotonic_now() < deadline) return false;
        r2_log()->warn("[r2-orphan] Cleanup pass hit its deadline; the rest waits for the next cycle");
        return true;
    };

    std::vector<storage::QueuedOrphan> rows;
    {
        auto db = co_await service.db.lock_async();
        auto candidates = storage::queued_orphans(*db, kOrphanCandidateRows);
        if (!candidates) {
            r2_log()->debug("[r2-orphan] Failed to query orphan queue: {}", candidates.error().text());
            co_return;
        }
        rows = rows_of_user(std::move(*candidates), user_id);
    }
    if (rows.empty()) co_return;
    r2_log()->info("[r2-orphan] Processing {} queued orphan(s)", rows.size());

    std::size_t cleaned = 0;
    for (const auto& row : rows) {
        if (deadline_passed()) co_return;
        // The rows are this user's: after a sign-out or a switch they wait for that user.
        if (!ensure_account_epoch_current(service.backend, pins)) co_return;
        auto deleted = co_await delete_orphan(service, pins, row, deadline);
        // An abandoned request says nothing about its object: the row stays as it was.
        if (!deleted && deadline_passed()) co_return;
        // A failure after an account change costs the row no retry. A delete that succeeded skips
        // both checks and still removes its row, because the object is gone whoever is signed in
        // by then.
        if (!deleted && !ensure_account_epoch_current(service.backend, pins)) co_return;
        if (deleted) {
            auto db = co_await service.db.lock_async();
            // A failure here leaves the row for a later pass, whose delete then answers 404.
            (void)storage::remove_queued_orphan(*db, row.id);
            ++cleaned;
            continue;
        }
        r2_log()->warn("[r2-orphan] Cleanup failed (retry {}): {}", row.retry_count + 1,
                       fmt_sync_error(deleted.error()));
        // The lock is taken again for this one update, so other database work can run between two
        // rows.
        auto db = co_await service.db.lock_async();
        (void)storage::count_orphan_retry(*db, row.id);
    }
    if (cleaned > 0) r2_log()->info("[r2-orphan] Cleaned {}/{} orphan(s)", cleaned, rows.size());
}

}  // namespace zv::sync
