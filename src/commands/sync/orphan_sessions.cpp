/*
 * Lists and repairs two kinds of stored sessions: orphans, kept in a ledger per user, and sessions
 * that belong to no account. Commands start by checking the expected revision against the account
 * epoch. Those that change data keep the confirmed epoch and compare it again under the database
 * lock, since the sign-in may change while they wait. Orphan commands then work on the ledger, and
 * the adopt commands share assign_unowned. When a change leaves something to upload, the sync loop
 * is woken after the lock is released.
 */
#include "commands/sync/orphan_sessions.hpp"

#include "commands/history/history_rows.hpp"
#include "commands/files/ibt_queue.hpp"
#include "core/log_fmt.hpp"
#include "core/try.hpp"
#include "storage/uploads/orphan_ledger.hpp"
#include "storage/uploads/requeue.hpp"
#include "storage/session_data_revision.hpp"
#include "storage/account/session_ownership.hpp"
#include "storage/sessions/session_queries.hpp"
#include "storage/account/unowned_sessions.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <unordered_set>

namespace zv::commands {

namespace {

using core::log::logger;

// Copies the text into an owned string, since the refusal outlives the call. The result converts
// to both result types used here, a command reply and a count.
std::unexpected<std::string> orphan_refusal(std::string_view text) { return std::unexpected(std::string(text)); }

// Copies the user id out while the read lock is held, so callers keep no lock on the state while
// they wait for the database.
core::async::Task<std::optional<std::string>> signed_in_user(const LocalRead& local) {
    auto user = co_await local.state->user_id_lock().read_async();
    co_return *user;
}

// Whether the sign-in confirmed by the revision check is still the current one.
bool same_confirmed_account(const LocalRead& local, std::uint64_t confirmed) {
    return local.account_epoch->load() == confirmed;
}

// A null checkedAt tells the front end that there is no check to show, which differs from a check
// time with an empty list.
std::string orphan_list_text(const std::optional<std::string>& checked_at, std::span<const SessionHistoryRow> rows) {
    return core::write_json(
        core::Json{{"checkedAt", core::optional_json(checked_at)}, {"sessions", session_history_rows_json(rows)}});
}

// The ledger's ids in order without the dismissed ones.
std::vector<std::string> pending_orphans(const storage::OrphanInventoryRecord& ledger) {
    // The dismissed ids go into a set so that each lookup is quick, and the ledger's own order is
    // kept: ids A, B, C with B dismissed give A, C.
    const std::unordered_set<std::string> dismissed(ledger.dismissed.begin(), ledger.dismissed.end());
    std::vector<std::string> pending;
    for (const auto& id : ledger.ids) {
        if (!dismissed.contains(id)) pending.push_back(id);
    }
    return pending;
}

// Writes an array even for no rows, so the signed-out answer is [] and not null.
std::string unowned_list_text(std::span<const storage::UnownedSessionRecord> rows) {
    core::Json array = core::Json::array();
    for (const auto& row : rows) {
        array.push_back(core::Json{{"id", row.id},
                                   {"trackName", row.track_name},
                                   {"carName", row.car_name},
                                   {"startedAt", row.started_at},
                                   {"totalLaps", row.total_laps},
                                   {"isSynced", row.uploaded}});
    }
    return core::write_json(array);
}

// Gives the account the listed unowned sessions in one transaction; the
// rows changed, or the command's refusal. Wakes the sync loop once the
// database is released when any session got an owner.
core::async::Task<std::expected<std::uint32_t, std::string>> assign_unowned(const LocalRead& local,
                                                                            std::span<const std::string> ids,
                                                                            std::uint64_t confirmed, bool batch) {
    // The account is read before the wait for the lock, so it counts only once the epoch check
    // under the lock has passed. Moving that check ahead of the lock would let sessions go to an
    // account that has since signed out.
    const auto account = core::current_account(*local.state);
    if (!account) co_return orphan_refusal(kNotSignedIn);
    std::uint32_t assigned = 0;
    {
        auto db = co_await local.db.lock_async();
        if (!same_confirmed_account(local, confirmed)) co_return orphan_refusal(kAccountChangedRefreshHistory);
        auto adopted = storage::adopt_sessions_held_in_cloud(*db, storage::account_scope_of(*account), ids, {});
        if (!adopted) co_return std::unexpected(database_error_text(std::move(adopted.error())));
        assigned = adopted->adopted;
        // The data revision moves on only when a row changed, and while the lock is still held, so
        // a call that assigned nothing does not signal new data.
        if (assigned > 0) ++storage::session_data_revision();
    }
    // The batch flag affects only this log line; single and batch calls assign in the same way.
    // The account appears as a fingerprint, not as its id.
    if (batch) {
        logger<"commands::sessions">()->info(
            "[ownership] the driver assigned {} of {} listed unowned session(s) to account {}", assigned, ids.size(),
            storage::account_fingerprint(storage::account_scope_of(*account)));
    }
    if (assigned > 0) local.state->wake_sync_loop();
    co_return assigned;
}

}  // namespace

core::async::Task<CommandReply> get_orphan_sessions(LocalRead local, std::string expected_revision) {
    ZV_CO_TRY_VOID(sync::ensure_account_unchanged(local.account_epoch->load(), expected_revision));
    const auto user = co_await signed_in_user(local);
    // Signed out is an ordinary state for this list, so it answers an empty one; the commands that
    // change data refuse instead.
    if (!user) co_return orphan_list_text(std::nullopt, {});

    auto db = co_await local.db.lock_async();
    ZV_CO_TRY(auto ledger, storage::load_orphan_ledger(*db, *user));
    if (!ledger) co_return orphan_list_text(std::nullopt, {});
    auto pending = pending_orphans(*ledger);
    // Returns early with the check time kept, so no query runs with an empty id list.
    if (pending.empty()) co_return orphan_list_text(ledger->checked_at, {});

    storage::SessionHistoryRequest request;
    // The limit is the number of pending ids, capped at the largest page: 3 ids ask for 3 rows,
    // and ids beyond the cap are not all listed. The size must be read before the next statement
    // moves the list away.
    request.limit = static_cast<std::uint32_t>(std::min<std::size_t>(pending.size(), storage::kMaxHistoryPageSize));
    request.ids = std::move(pending);
    // The ids from this user's ledger already choose the rows, so the query does not filter by
    // owner as well.
    request.owner_filter = false;
    auto sessions = storage::session_history_page(*db, request);
    if (!sessions) co_return std::unexpected(database_error_text(std::move(sessions.error())));
    std::vector<SessionHistoryRow> rows;
    // One clock reading serves the whole list, so rows that fall back on the current time agree
    // with each other.
    const core::WallTime now = local.clock.wall_now();
    for (const auto& session : *sessions) {
        // A ledger entry can be older than the session's present state; one no longer marked as
        // uploaded is not shown as an orphan.
        if (session.uploaded) rows.push_back(session_history_row(session, now));
    }
    ZV_CO_TRY_VOID(fill_upload_complete(*db, rows));
    co_return orphan_list_text(ledger->checked_at, rows);
}

core::async::Task<CommandReply> dismiss_orphan_session(LocalRead local, std::string session_id,
                                                       std::string expected_revision) {
    ZV_CO_TRY(auto confirmed, sync::ensure_account_unchanged(local.account_epoch->load(), expected_revision));
    const auto user = co_await signed_in_user(local);
    if (!user) co_return orphan_refusal(kNotSignedIn);

    auto db = co_await local.db.lock_async();
    // From here to the save the lock stays held, so the ledger that is read, extended and written
    // back cannot be changed in between by another holder of this lock.
    if (!same_confirmed_account(local, confirmed)) co_return orphan_refusal(kAccountChangedRefreshHistory);
    ZV_CO_TRY(auto listed, storage::is_listed_orphan_session(*db, *user, session_id));
    if (!listed) co_return orphan_refusal(kNotListedOrphan);
    ZV_CO_TRY(auto ledger, storage::load_orphan_ledger(*db, *user));
    // Dismissing a session twice succeeds without a second write, and the id is not added again.
    if (!ledger || std::ranges::find(ledger->dismissed, session_id) != ledger->dismissed.end()) co_return std::string(kNullReply);
    // The id stays in the ledger's ids as well; pending_orphans is what hides it from the list.
    ledger->dismissed.push_back(session_id);
    ZV_CO_TRY_VOID(storage::save_orphan_ledger(*db, *user, *ledger));
    co_return std::string(kNullReply);
}

core::async::Task<CommandReply> requeue_orphan_session(LocalRead local, std::string session_id,
                                                       std::string expected_revision) {
    ZV_CO_TRY(auto confirmed, sync::ensure_account_unchanged(local.account_epoch->load(), expected_revision));
    // The flag's read lock is a temporary that ends with this statement, so it is not held during
    // the waits below.
    if (!*co_await local.state->signed_in_flag().read_async()) co_return orphan_refusal(kNotSignedIn);
    const auto user = co_await signed_in_user(local);
    const auto account = core::current_account(*local.state);

    bool requeued = false;
    {
        auto db = co_await local.db.lock_async();
        auto refusal = require_session_owner(*db, session_id, account);
        // The ownership check has three outcomes: an error means the database failed, a value
        // holding text is a refusal to pass on, and an empty value lets the command go on.
        if (!refusal) co_return std::unexpected(database_error_text(std::move(refusal.error())));
        if (*refusal) co_return std::unexpected(std::move(**refusal));
        if (!same_confirmed_account(local, confirmed)) co_return orphan_refusal(kAccountChangedRefreshHistory);
        if (!user) co_return orphan_refusal(kNotSignedIn);
        ZV_CO_TRY(auto listed, storage::is_listed_orphan_session(*db, *user, session_id));
        if (!listed) co_return orphan_refusal(kNotListedOrphan);

        auto changed = storage::requeue_session_upload(*db, session_id);
        if (!changed) co_return std::unexpected(database_error_text(std::move(changed.error())));
        // False means that the storage call requeued nothing. The ledger is still tidied below,
        // but the sync loop is not woken and the front end is told false.
        requeued = *changed;
        // The requeue stays even when the record cannot be rewritten.
        ZV_CO_TRY(auto ledger, storage::load_orphan_ledger(*db, *user));
        if (ledger) {
            // The id leaves both lists. If only ids were cleared, the remaining dismissal would
            // make pending_orphans hide the session should it be listed in this ledger again.
            std::erase(ledger->ids, session_id);
            std::erase(ledger->dismissed, session_id);
            ZV_CO_TRY_VOID(storage::save_orphan_ledger(*db, *user, *ledger));
        }
    }
    // Woken outside the block, so the loop does not start by waiting for the database lock this
    // command holds.
    if (requeued) local.state->wake_sync_loop();
    co_return core::write_json(core::Json(requeued));
}

core::async::Task<CommandReply> get_unowned_sessions(LocalRead local, std::string expected_revision) {
    ZV_CO_TRY_VOID(sync::ensure_account_unchanged(local.account_epoch->load(), expected_revision));
    // Only the presence of a user matters here; the id is not used, because the rows belong to
    // nobody.
    if (!co_await signed_in_user(local)) co_return unowned_list_text({});
    auto db = co_await local.db.lock_async();
    auto rows = storage::unowned_session_list(*db);
    if (!rows) co_return std::unexpected(database_error_text(std::move(rows.error())));
    co_return unowned_list_text(*rows);
}

core::async::Task<CommandReply> adopt_unowned_session(LocalRead local, std::string session_id,
                                                      std::string expected_revision) {
    ZV_CO_TRY(auto confirmed, sync::ensure_account_unchanged(local.account_epoch->load(), expected_revision));
    // A one-element array lets the single command use the batch path. It lives in this coroutine's
    // frame, so the span passed on stays valid while assign_unowned is suspended.
    const std::string ids[] = {std::move(session_id)};
    ZV_CO_TRY(auto assigned, co_await assign_unowned(local, ids, confirmed, false));
    // The count becomes a yes or no: 1 gives true, and 0, when the session was not assigned, gives
    // false.
    co_return core::write_json(core::Json(assigned > 0));
}

core::async::Task<CommandReply> adopt_unowned_sessions(LocalRead local, std::vector<std::string> session_ids,
                                                       std::string expected_revision) {
    ZV_CO_TRY(auto confirmed, sync::ensure_account_unchanged(local.account_epoch->load(), expected_revision));
    // Checked before any lock is taken, and the whole request is refused instead of being cut
    // short. A list of exactly kMaxAdoptIds passes.
    if (session_ids.size() > kMaxAdoptIds) {
        co_return std::unexpected(fmt::format("At most {} sessions can be assigned at once.", kMaxAdoptIds));
    }
    ZV_CO_TRY(auto assigned, co_await assign_unowned(local, session_ids, confirmed, true));
    // Answers the number assigned, which may be lower than the number of ids sent; an empty list
    // is not refused by the size check.
    co_return core::write_json(core::Json(assigned));
}

}  // namespace zv::commands
