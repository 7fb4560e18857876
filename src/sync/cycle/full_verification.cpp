/*
 * Compares the sessions marked as synced on this device with what the cloud holds, either id by id
 * or by two counts. The full run pins the account, asks about the ids in batches, marks those the
 * cloud reports as deleted and records the ones it does not know as orphans; the quick check only
 * compares totals. Both send their requests through ask_verify_sync, which maps replies to errors.
 * The account can change during any wait, so the full run checks its pins again before it uses the
 * database and ends as Cancelled when they differ. The database lock is not held across a request.
 */
#include "sync/cycle/full_verification.hpp"

#include "core/json.hpp"
#include "core/sync_state.hpp"
#include "core/log_fmt.hpp"
#include "storage/sessions/deletion_marks.hpp"
#include "storage/uploads/orphan_ledger.hpp"
#include "storage/account/session_ownership.hpp"
#include "storage/uploads/sync_bookkeeping.hpp"
#include "storage/account_scope.hpp"
#include "storage/time_text.hpp"
#include "sync/account/auth.hpp"
#include "sync/account/cloud_ownership.hpp"
#include "sync/account/token_health.hpp"
#include "sync/uploads/upload_request.hpp"
#include "core/try.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <unordered_set>

namespace zv::sync {

namespace {

namespace errors = sync_errors;

const auto& verify_log() { return core::log::logger<"sync::full_verification">(); }

constexpr std::string_view kVerifyNotSignedIn = "Not authenticated. Please sign in.";
constexpr std::string_view kVerifyOffline = "Offline — cannot verify sync without connection.";

// The account the run was confirmed for: the auth-scope revision and the
// sign-in generation it pinned.
struct VerificationPins {
    std::uint64_t account_epoch = 0;
    std::uint64_t sign_in_generation = 0;
};

// A change of either counter counts as a move. The answer holds only for the moment of the call,
// so it has to be asked again after a co_await.
bool account_moved(const SyncService& service, const VerificationPins& pins) {
    return service.backend.account_epoch.load() != pins.account_epoch ||
           service.backend.sign_in_generation.load() != pins.sign_in_generation;
}

// Saturates instead of wrapping: 4294967296 entries give 4294967295, where a plain cast would give
// 0.
std::uint32_t clamp_count(std::size_t n) {
    return static_cast<std::uint32_t>(std::min<std::size_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

// Rewrites the account's orphan record: the given ids once each, the earlier
// dismissals that are still orphans, the time of now. Load and save failures
// are logged and leave the record as it was; only a moved account fails.
core::async::Task<std::expected<void, SyncError>> persist_orphan_inventory(SyncService& service,
                                                                           const VerificationPins& pins,
                                                                           const std::string& user_id,
                                                                           std::span<const std::string> orphans) {
    auto db = co_await service.db.lock_async();
    // Checked once the lock is held, because the account may have changed during the wait for it.
    if (account_moved(service, pins)) co_return std::unexpected(errors::Cancelled{});
    const std::string now = storage::now_text(service.backend.clock);
    auto loaded = storage::load_orphan_ledger(*db, user_id);
    if (!loaded) {
        verify_log()->warn("[verify-sync] could not persist the orphan inventory: {}", loaded.error());
        // Saving after a failed load would wipe the dismissals that could not be read, so the
        // record is left alone and the run still counts as successful.
        co_return std::expected<void, SyncError>{};
    }
    storage::OrphanInventoryRecord record;
    std::unordered_set<std::string> seen;
    for (const auto& id : orphans) {
        // insert reports whether the id is new, so a, b, a is stored as a, b in the order of first
        // appearance.
        if (seen.insert(id).second) record.ids.push_back(id);
    }
    // An account without an earlier record has no dismissals to carry over.
    if (*loaded) {
        for (const auto& id : (*loaded)->dismissed) {
            // With dismissals a and c and orphans a and b, only a stays dismissed. c is forgotten,
            // so it would show up undismissed if it became an orphan again.
            if (seen.contains(id)) record.dismissed.push_back(id);
        }
    }
    record.checked_at = now;
    if (auto saved = storage::save_orphan_ledger(*db, user_id, record); !saved) {
        verify_log()->warn("[verify-sync] could not persist the orphan inventory: {}", saved.error());
    }
    co_return std::expected<void, SyncError>{};
}

// The merged replies of the batches. `existing` is a set because it is only searched, while
// `deleted` is also walked to mark the sessions.
struct CloudInventory {
    std::unordered_set<std::string> existing;
    std::vector<std::string> deleted;  // asked ids the cloud holds as deleted, in reply order
};

// One request to the verification function, its reply read by `read`. A
// refused request other than 401 is Api "<refused>: <status> <body>".
template <class Reply>
core::async::Task<std::expected<Reply, SyncError>> ask_verify_sync(
    SyncService& service, const std::string& token, std::string body, std::string_view refused,
    std::expected<Reply, std::string> (*read)(std::string_view)) {
    auto reply = co_await send_backend_json(service, std::string(kVerifySyncPath), token, std::move(body));
    if (!reply) {
        const auto* network = std::get_if<errors::Network>(&reply.error());
        verify_log()->warn("[verify-sync] Network error: {}", network ? network->error : fmt_sync_error(reply.error()));
        co_return std::unexpected(std::move(reply.error()));
    }
    // Any reply, even a refusal, says something about the connection, so it is recorded before the
    // status is judged.
    record_reply_connectivity(service, reply->status);
    const auto text = response_body(*reply);
    // An unreadable body is an error of its own only for a 2xx status. For a refusal the status
    // matters more, and the text is simply left empty.
    const std::string_view readable = text ? *text : std::string_view();
    if (reply->status >= 200 && reply->status <= 299) {
        if (!text) co_return std::unexpected(errors::Api{fmt::format("Failed to parse response: {}", text.error())});
        auto parsed = read(*text);
        // A reply that `read` rejects becomes an Api error, so a malformed answer is not mistaken
        // for an empty inventory or a count of zero.
        if (!parsed) co_return std::unexpected(errors::Api{"Failed to parse response: " + parsed.error()});
        co_return std::move(*parsed);
    }
    // A 401 is classified on its own, so that a sign-in problem does not end up as a general Api
    // error.
    if (reply->status == 401) co_return std::unexpected(classify_unauthorized_response(readable, std::nullopt));
    // With `refused` as "Verify sync failed", a 503 with the body "busy" reads "Verify sync
    // failed: 503 busy".
    co_return std::unexpected(errors::Api{fmt::format("{}: {} {}", refused, reply->status, readable)});
}

// One verification request for a batch of ids.
core::async::Task<std::expected<CloudOwnership, SyncError>> ask_batch(SyncService& service, const std::string& token,
                                                                      std::span<const std::string> batch) {
    co_return co_await ask_verify_sync<CloudOwnership>(service, token, verify_sync_body(batch), "Verify sync failed",
                                                       &parse_cloud_ownership);
}

core::async::Task<std::expected<CloudInventory, SyncError>> ask_cloud_inventory(SyncService& service,
                                                                                const VerificationPins& pins,
                                                                                const std::string& token,
                                                                                std::span<const std::string> ids) {
    CloudInventory inventory;
    std::unordered_set<std::string> deleted_seen;
    for (std::size_t start = 0; start < ids.size(); start += kVerificationBatchSize) {
        // Tested on both sides of the request: here so that no ids are sent after the account
        // moved, and below so that a reply which arrived after a move is not merged.
        if (account_moved(service, pins)) co_return std::unexpected(errors::Cancelled{});
        // The last batch may be shorter, and a subspan past the end would be undefined. With a
        // batch size of 2, five ids go out as 2, 2 and 1.
        const auto batch = ids.subspan(start, std::min(kVerificationBatchSize, ids.size() - start));
        // A failed batch ends the whole run. Going on without its reply would make its sessions
        // look like orphans.
        ZV_CO_TRY(auto ownership, co_await ask_batch(service, token, batch));
        if (account_moved(service, pins)) co_return std::unexpected(errors::Cancelled{});
        inventory.existing.insert(ownership.existing_ids.begin(), ownership.existing_ids.end());
        const std::unordered_set<std::string> asked(batch.begin(), batch.end());
        for (const auto& id : ownership.deleted) {
            // These ids lead to local deletion marks, so an id that was not part of this batch is
            // ignored and a repeated one is kept once. `existing` needs no such filter, since it
            // is only searched for local ids.
            if (asked.contains(id) && deleted_seen.insert(id).second) inventory.deleted.push_back(id);
        }
    }
    co_return inventory;
}

core::async::Task<std::expected<FullVerificationReport, SyncError>> reconcile(SyncService& service,
                                                                              const VerificationPins& pins) {
    if (!service.backend.configured()) co_return std::unexpected(errors::Api{"Supabase not configured"});
    // A running cycle can change which sessions count as synced, so the check steps aside with a
    // report that says so instead of an error.
    if (service.sync_in_progress().load()) {
        verify_log()->info("[verify-sync] Skipped: sync in progress");
        co_return FullVerificationReport{.skipped_busy = true};
    }
    // Only the sign-in generation is pinned for the token. A move of the account epoch during this
    // wait is caught by account_moved below.
    ZV_CO_TRY(auto token,
              co_await require_valid_token(service, AccountPins{.backend = &service.backend,
                                                                .sign_in_generation = pins.sign_in_generation,
                                                                .account_epoch = {}}));
    std::optional<std::string> user_id = *co_await service.user_id().read_async();
    if (!user_id) co_return std::unexpected(errors::NotAuthenticated{});
    // The user id was read after the pins were taken, so it could belong to a newer account. The
    // check under the database lock below catches that before any row is read or marked.
    const storage::AccountScope account{*user_id, std::string(core::production_environment)};

    std::vector<std::string> local;
    {
        auto db = co_await service.db.lock_async();
        if (account_moved(service, pins)) co_return std::unexpected(errors::Cancelled{});
        // Laps the cloud deleted while the account moved kept a note instead of
        // their mark; settling them here is best effort and never fails the check.
        if (auto settled = storage::mark_laps_gone_from_cloud(*db, account); !settled) {
            verify_log()->warn("[verify-sync] Could not mark laps deleted in the cloud: {}", settled.error().text());
        } else if (*settled > 0) {
            verify_log()->info("[verify-sync] Marked {} laps deleted in the cloud", *settled);
        }
        auto synced = storage::synced_session_ids(*db);
        if (!synced) co_return std::unexpected(errors::Database{std::move(synced.error())});
        // The synced ids are narrowed to this account, because a session of another account would
        // be missing from this account's cloud inventory and be reported as an orphan.
        auto owned = storage::owned_session_ids(*db, *synced, account);
        if (!owned) co_return std::unexpected(errors::Database{std::move(owned.error())});
        local = std::move(*owned);
    }
    if (local.empty()) {
        verify_log()->info("[verify-sync] No synced sessions to verify");
        // An empty inventory is still saved, so orphans found by an earlier run do not linger once
        // no synced session is left. No request is sent in this case.
        ZV_CO_TRY_VOID(co_await persist_orphan_inventory(service, pins, *user_id, {}));
        co_return FullVerificationReport{};
    }

    ZV_CO_TRY(auto inventory, co_await ask_cloud_inventory(service, pins, token, local));

    if (!inventory.deleted.empty()) {
        auto db = co_await service.db.lock_async();
        if (account_moved(service, pins)) co_return std::unexpected(errors::Cancelled{});
        for (const auto& id : inventory.deleted) {
            // A mark that fails is only logged and the loop goes on. The id still counts as
            // deleted below, so it does not turn into an orphan.
            if (auto marked = storage::tombstone_session(*db, id, service.backend.clock); !marked) {
                verify_log()->warn("[verify-sync] could not record cloud deletion of {}: {}", id,
                                   marked.error().text());
            }
        }
        verify_log()->info("[verify-sync] {} session(s) were deleted in the cloud; marked locally, never re-uploaded",
                           inventory.deleted.size());
    }

    const std::unordered_set<std::string> deleted(inventory.deleted.begin(), inventory.deleted.end());
    FullVerificationReport report;
    report.checked = static_cast<std::uint32_t>(local.size());
    for (const auto& id : local) {
        // An orphan is a session the cloud neither holds nor reports as deleted. With local a, b,
        // c, d, existing a, b and deleted c, the report has 4 checked and the single orphan d.
        if (!inventory.existing.contains(id) && !deleted.contains(id)) report.orphan_session_ids.push_back(id);
    }
    report.orphans_found = clamp_count(report.orphan_session_ids.size());
    if (report.orphan_session_ids.empty()) {
        verify_log()->info("[verify-sync] All {} synced sessions verified", report.checked);
    } else {
        if (account_moved(service, pins)) co_return std::unexpected(errors::Cancelled{});
        verify_log()->info("[verify-sync] {} local IDs absent in current cloud inventory; preserved",
                           report.orphans_found);
    }
    // The account is checked once more inside this call, and a move ends the run as Cancelled. A
    // failed load or save of the record does not, so the report is still returned.
    ZV_CO_TRY_VOID(co_await persist_orphan_inventory(service, pins, *user_id, report.orphan_session_ids));
    co_return report;
}

// The quick check: the account's locally synced sessions against the
// cloud's count of its sessions.
core::async::Task<std::expected<SyncHealthReport, SyncError>> compare_counts(SyncService& service) {
    if (!service.backend.configured()) co_return std::unexpected(errors::Api{"Supabase not configured"});
    // This check writes nothing to the database, so it runs without pins for whichever account is
    // signed in.
    const AccountPins unpinned{.backend = &service.backend, .sign_in_generation = std::nullopt, .account_epoch = std::nullopt};
    ZV_CO_TRY(auto token, co_await require_valid_token(service, unpinned));
    const auto account = core::current_account(*service.state);
    if (!account) co_return std::unexpected(errors::NotAuthenticated{});

    SyncHealthReport report;
    {
        auto db = co_await service.db.lock_async();
        auto synced = storage::synced_session_ids(*db);
        if (!synced) co_return std::unexpected(errors::Database{std::move(synced.error())});
        auto owned = storage::owned_session_ids(*db, *synced, storage::account_scope_of(*account));
        if (!owned) co_return std::unexpected(errors::Database{std::move(owned.error())});
        // The count covers this account's sessions alone, to match the cloud's count of its own.
        report.local_synced = clamp_count(owned->size());
    }
    ZV_CO_TRY(auto remote,
              co_await ask_verify_sync<std::uint32_t>(service, token, verify_sync_count_body(),
                  "Verify sync count failed", &parse_cloud_session_count));
    report.remote_count = remote;
    // Only a shortfall proves anything. With 10 local and 8 remote, at least 2 sessions are
    // missing; with 10 and 12, some may still be missing, because the cloud can hold sessions this
    // device does not have.
    if (report.remote_count < report.local_synced) {
        verify_log()->warn("[verify-sync] Orphans confirmed: {} local synced vs {} remote — at least {} session(s) no "
                           "longer exist remotely. This is a LOWER BOUND; run the full reconciliation "
                           "(verify_sync_full) for the real set. Nothing resolves these automatically.",
                           report.local_synced, report.remote_count, report.local_synced - report.remote_count);
    } else {
        verify_log()->info("[verify-sync] No orphan evidence from counts ({} local synced, {} remote). Inconclusive "
                           "by construction — only the full reconciliation can clear it.",
                           report.local_synced, report.remote_count);
    }
    co_return report;
}

}  // namespace

// `orphansReset` is a constant 0, since the full run records orphans but does not reset them for
// upload.
std::string full_verification_json(const FullVerificationReport& report) {
    return core::write_json(core::Json{{"checked", report.checked},
                                       {"orphansFound", report.orphans_found},
                                       {"orphansReset", 0},
                                       {"skippedBusy", report.skipped_busy},
                                       {"orphanSessionIds", report.orphan_session_ids}});
}

std::string sync_health_json(const SyncHealthReport& report) {
    // Nothing was compared in this case, yet `matches` is true, so a reader has to look at
    // `skippedBusy` first. `orphansAtLeast` is left out of this form.
    if (report.skipped_busy) {
        return core::write_json(
            core::Json{{"localSynced", 0}, {"remoteCount", 0}, {"matches", true}, {"skippedBusy", true}});
    }
    // More sessions in the cloud than here still counts as a match, since only a shortfall is
    // evidence of orphans.
    const bool matches = report.remote_count >= report.local_synced;
    // The difference is taken only when it is positive. With 3 local and 5 remote, the unsigned
    // subtraction would wrap to 4294967294.
    return core::write_json(core::Json{{"localSynced", report.local_synced},
                                       {"remoteCount", report.remote_count},
                                       {"matches", matches},
                                       {"orphansAtLeast", matches ? 0 : report.local_synced - report.remote_count}});
}

core::async::Task<std::expected<std::string, std::string>> run_sync_health_check(SyncService& service) {
    if (!*co_await service.state->signed_in_flag().read_async()) co_return std::unexpected(std::string("Not authenticated"));
    if (!service.backend.connectivity->is_online()) co_return std::unexpected(std::string("Offline"));
    // A busy cycle is answered as a success with the skipped form, while being signed out or
    // offline is an error.
    if (service.sync_in_progress().load()) co_return sync_health_json(SyncHealthReport{.skipped_busy = true});
    auto report = co_await compare_counts(service);
    if (!report) {
        const std::string text = fmt_sync_error(report.error());
        verify_log()->warn("[cmd:verify-sync-health] {}", text);
        co_return std::unexpected("Verify sync failed: " + text);
    }
    co_return sync_health_json(*report);
}

core::async::Task<std::expected<std::string, std::string>> run_full_sync_verification(SyncService& service,
                                                                                     std::string expected_revision) {
    verify_log()->info("[cmd:verify-sync-full] Requested");
    // The caller names the account revision it asked about. A mismatch ends the command here, and
    // the epoch that matched becomes the pin for the rest of the run.
    ZV_CO_TRY(auto confirmed, ensure_account_unchanged(service.backend.account_epoch.load(), expected_revision));
    if (!*co_await service.state->signed_in_flag().read_async()) co_return std::unexpected(std::string(kVerifyNotSignedIn));
    if (!service.backend.connectivity->is_online()) co_return std::unexpected(std::string(kVerifyOffline));

    const VerificationPins pins{confirmed, service.backend.sign_in_generation.load()};
    // Cancelled is the result unless reconcile runs and replaces it, so a move found before the
    // start takes the same error path as one found later.
    std::expected<FullVerificationReport, SyncError> report = std::unexpected(errors::Cancelled{});
    // The epoch was confirmed before the wait for the signed-in flag, so it is compared again
    // before any work starts.
    if (!account_moved(service, pins)) report = co_await reconcile(service, pins);
    if (!report) {
        const std::string text = fmt_sync_error(report.error());
        verify_log()->warn("[cmd:verify-sync-full] {}", text);
        co_return std::unexpected("Verify sync failed: " + text);
    }
    co_return full_verification_json(*report);
}

}  // namespace zv::sync
