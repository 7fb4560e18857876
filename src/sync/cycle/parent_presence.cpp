/*
 * Counts missing-parent refusals per session in memory and, when the count or the upload state
 * calls for it, settles the matter with one cloud query. The same count also is the hold:
 * parent_held_back compares it with kParentHeldBackCount. A present session has its count set to
 * that threshold, while a deleted or absent one gets a database update and loses its count. The
 * table's lock is taken in short scopes that contain no await. When it is poisoned, refusals are
 * not counted and no session is held back.
 */
#include "sync/cycle/parent_presence.hpp"

#include "core/log_fmt.hpp"
#include "core/try.hpp"
#include "storage/sessions/deletion_marks.hpp"
#include "storage/uploads/session_upload_rows.hpp"
#include "storage/uploads/sync_bookkeeping.hpp"
#include "sync/account/cloud_ownership.hpp"
#include "sync/sync_error.hpp"
#include "sync/uploads/upload_request.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <vector>

namespace zv::sync {

namespace {

enum class CloudPresence : std::uint8_t { present, deleted, absent };

const auto& presence_log() { return core::log::logger<"sync::auxiliary">(); }

bool lists_session(const std::vector<std::string>& ids, const std::string& id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The count after this refusal; none when the table's lock is poisoned.
std::optional<std::uint32_t> count_parent_refusal(SyncService& service, const std::string& session_id) {
    auto counts = service.uploads.parent_missing_counts.lock();
    if (counts.poisoned()) return std::nullopt;
    // The index operator inserts a zero for an unknown session, so its first refusal gives 1.
    std::uint32_t& count = (*counts)[session_id];
    // The count stops at the maximum, since wrapping round to 0 would lift the hold.
    if (count < std::numeric_limits<std::uint32_t>::max()) ++count;
    return count;
}

void forget_parent_refusals(SyncService& service, const std::string& session_id) {
    auto counts = service.uploads.parent_missing_counts.lock();
    if (!counts.poisoned()) counts->erase(session_id);
}

core::async::Task<bool> session_uploaded_here(SyncService& service, const std::string& session_id) {
    auto db = co_await service.db.lock_async();
    // A state that could not be read counts as not uploaded, so the look-up then waits for the
    // third refusal.
    const auto state = storage::session_sync_state(*db, session_id);
    co_return state && *state == 1;
}

core::async::Task<std::expected<CloudPresence, SyncError>> ask_cloud_presence(SyncService& service,
                                                                              std::string access_token,
                                                                              const std::string& session_id) {
    // The request body takes a list of ids, so the single session goes in as a list of one.
    const std::vector<std::string> ids{session_id};
    ZV_CO_TRY(auto reply,
              co_await post_backend_json(service, std::string(kVerifySyncPath), std::move(access_token),
                  verify_sync_body(ids)));
    auto ownership = parse_cloud_ownership(reply);
    if (!ownership) co_return std::unexpected(sync_errors::Api{"Failed to parse response: " + ownership.error()});
    // Deleted wins over a listing among the existing ones.
    if (lists_session(ownership->deleted, session_id)) co_return CloudPresence::deleted;
    if (lists_session(ownership->existing_ids, session_id)) co_return CloudPresence::present;
    // A reply that names the session in neither list means absent, which makes the caller clear
    // its cloud acceptance.
    co_return CloudPresence::absent;
}

}  // namespace

bool parent_held_back(SyncService& service, std::string_view session_id) {
    auto counts = service.uploads.parent_missing_counts.lock();
    if (counts.poisoned()) return false;
    // A plain find keeps this query from adding entries for sessions that were never refused.
    const auto found = counts->find(std::string(session_id));
    return found != counts->end() && found->second >= kParentHeldBackCount;
}

core::async::Task<void> resolve_parent_missing(SyncService& service, std::string access_token,
                                               std::string session_id) {
    const auto count = count_parent_refusal(service, session_id);
    // Without a count the refusal cannot be judged, so neither the database nor the cloud is
    // asked.
    if (!count) co_return;
    const bool uploaded = co_await session_uploaded_here(service, session_id);
    // For a session not uploaded here, counts 1 and 2 return and 3 goes on to the cloud; an
    // uploaded one goes on at count 1.
    if (!uploaded && *count < kParentHeldBackCount) co_return;

    auto presence = co_await ask_cloud_presence(service, std::move(access_token), session_id);
    if (!presence) {
        presence_log()->debug("[sync] could not look up session {} in the cloud: {}", session_id,
                              sync_error_reason(presence.error()));
        co_return;
    }
    switch (*presence) {
    case CloudPresence::present: {
        {
            auto counts = service.uploads.parent_missing_counts.lock();
            // An uploaded session may arrive here with a count of 1. Setting it to 3 makes the
            // hold take effect now instead of after two more refusals.
            if (!counts.poisoned()) (*counts)[session_id] = kParentHeldBackCount;
        }
        presence_log()->warn(
            "[sync] Session {} is in the cloud but its children keep missing a parent; held back until restart",
            session_id);
        co_return;
    }
    case CloudPresence::deleted: {
        auto db = co_await service.db.lock_async();
        // The local mark is what keeps the children from being sent; a failed write is logged and
        // does not reach the upload phase that called.
        if (auto marked = storage::tombstone_session(*db, session_id, service.backend.clock); !marked) {
            presence_log()->warn("[sync] could not record the cloud deletion of session {}: {}", session_id,
                                 marked.error().text());
        }
        presence_log()->info("[sync] Session {} was deleted in the cloud; its pending children stay local",
                             session_id);
        forget_parent_refusals(service, session_id);
        co_return;
    }
    case CloudPresence::absent: {
        auto db = co_await service.db.lock_async();
        // Forgetting the acceptance lets the session be registered again ahead of its children.
        // The refusal count has to go as well: left at 3 it would hold the children back even
        // after the session is accepted.
        if (auto cleared = storage::clear_session_cloud_accepted(*db, session_id); !cleared) {
            presence_log()->warn("[sync] could not forget the cloud acceptance of session {}: {}", session_id,
                                 cleared.error().text());
        }
        presence_log()->warn("[sync] Session {} is not in the cloud; its children wait for it to be accepted again",
                             session_id);
        forget_parent_refusals(service, session_id);
        co_return;
    }
    }
}

}  // namespace zv::sync
