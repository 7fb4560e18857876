/*
 * Takes one lap's corner generation from its local row to an acknowledged upload. The row is
 * loaded, adopted if need be, and checked against a fresh build; then come the head binding, the
 * registration, the presigned put, the commit and the local acknowledgement, in that order. One
 * budget runs through all of it and is asked again after waits, because the account, the stop
 * request or the deadline may have changed meanwhile. Two refusals at registration and one at
 * commit lead to a recovery that calls the upload again with recovery switched off, so the mutual
 * recursion ends after one extra run.
 */
#include "sync/uploads/corner_generation_upload.hpp"

#include "core/log_fmt.hpp"
#include "core/try.hpp"
#include "storage/account_scope.hpp"
#include "storage/uploads/corner_generation_transitions.hpp"
#include "storage/uploads/corner_snapshot_payload.hpp"
#include "sync/uploads/corner_generation_documents.hpp"
#include "sync/cycle/generation_probe.hpp"
#include "sync/uploads/lap_upload.hpp"
#include "sync/uploads/object_store.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace zv::sync {

namespace {

namespace e = sync_errors;

const auto& generation_log() { return core::log::logger<"sync::laps">(); }

// Only the Api alternative can match, and its text must be equal to the code. A network, storage
// or database error therefore never starts a recovery.
bool api_code_is(const SyncError& error, std::string_view code) {
    const auto* api = std::get_if<e::Api>(&error);
    return api != nullptr && api->text == code;
}

// Clamped at zero because the deadline may already have passed: 250 ms past it gives 0, not -250.
// The cast drops fractions, so less than a whole millisecond left is also 0.
std::chrono::milliseconds generation_time_left(const SyncService& service, const GenerationBudget& budget) {
    const auto left = budget.deadline - service.backend.clock.monotonic_now();
    return std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(left));
}

// Copies the id out of the read guard, so callers hold a string of their own that a later sign-out
// or account switch cannot change under them. That is also why they check the budget again after
// this call.
core::async::Task<std::optional<std::string>> signed_in_user(SyncService& service) {
    auto user = co_await service.user_id().read_async();
    if (!*user) co_return std::nullopt;
    co_return std::optional<std::string>(**user);
}

// The environment is the same constant that goes into the object key, so the local row and the
// cloud object are always addressed under one environment.
storage::AccountScope generation_scope(const std::string& user_id) {
    return storage::AccountScope{user_id, std::string(kGenerationEnvironment)};
}

// Both parts must match: a row of the same user under another environment counts as not owned. The
// upload answers that with an adoption attempt, the preparation by giving up.
bool row_owned_by(const storage::CornerSnapshotRow& row, const storage::AccountScope& scope) {
    return row.owner_user_id == scope.owner && row.environment == scope.environment;
}

SyncError database_failure(storage::DatabaseError error) { return e::Database{std::move(error)}; }

// What the preparation hands on: the row as checked and the object's bytes.
struct PreparedGeneration {
    storage::CornerSnapshotRow row;
    std::string object;
};

// Inside one read transaction: the row is pending, the account's, still what
// the lap builds to, and its lap waits. None when any of that fails.
storage::Result<std::optional<PreparedGeneration>> prepare_generation(storage::Connection& db, std::string_view lap_id,
                                                                      const storage::AccountScope& scope) {
    using Prepared = std::optional<PreparedGeneration>;
    // The scope and the lap id are checked before the transaction begins; a malformed one comes
    // back as a database error, not as the empty result that means the generation cannot go up
    // now.
    ZV_TRY(storage::validate_corner_generation_keys(scope));
    ZV_TRY(storage::require_canonical_uuid(lap_id));
    // One transaction covers the row, the rebuilt snapshot, the waiting state and the blob, so the
    // bytes returned belong to the same state of the lap as the row that was compared.
    auto tx = ZV_TRY(storage::Transaction::begin(db));
    auto row = ZV_TRY(storage::load_corner_snapshot(db, lap_id));
    // The caller released the lock after its own look at the row, so state and owner are tested
    // again here. A row that has just been adopted passes because it is read afresh.
    if (!row || row->state != "pending" || !row_owned_by(*row, scope)) return Prepared{};
    auto build = ZV_TRY(storage::build_corner_snapshot(db, lap_id));
    if (build.deleted) return Prepared{};
    auto waits = ZV_TRY(storage::lap_waits_for_upload(db, lap_id));
    // The stored row must still equal what the lap builds to now. If the lap was analysed again
    // after staging, the two differ and nothing is sent for the old row.
    if (!waits || !storage::corner_snapshot_matches(*row, build)) return Prepared{};
    auto blob = ZV_TRY(storage::read_lap_telemetry_blob(db, lap_id));
    ZV_TRY(tx.commit());
    return Prepared(PreparedGeneration{std::move(*row), std::string(blob.begin(), blob.end())});
}

// The generation object to its presigned URL, only there when absent.
core::async::Task<std::expected<void, SyncError>> put_generation_object(SyncService& service,
                                                                        const GenerationBudget& budget,
                                                                        const std::string& url,
                                                                        const std::string& object) {
    HttpRequest put;
    put.method = "PUT";
    put.url = url;
    // The if-none-match header with "*" makes the put conditional on no object being stored under
    // the key. A repeated put thus does not overwrite the first one but gets 412, which is
    // accepted below.
    put.headers = {{"content-type", "application/gzip"},
                   {"content-length", std::to_string(object.size())},
                   {"if-none-match", "*"}};
    put.body = object;
    // The put gets only what is left of the lap's budget, not a fresh allowance; the stop check
    // ends it earlier if the account moves or the cycle is stopped.
    put.total_timeout = generation_time_left(service, budget);
    auto stop = generation_stop_check(service, budget);
    auto reply = co_await service.backend.client.send(std::move(put), std::move(stop));
    if (!reply) {
        co_return std::unexpected(
            generation_transport_error(service, budget, reply.error(), "corner_generation_put", true));
    }
    // Asked even though a reply arrived: the account may have moved while the bytes were on their
    // way. The caller then sees the budget's error and does not go on to commit, whatever the
    // put's status was.
    ZV_CO_TRY_VOID(check_generation_budget(service, budget));
    // 412: the object is there already, which is what the put was for.
    if (reply->status == 412 || (reply->status >= 200 && reply->status <= 299)) {
        co_return std::expected<void, SyncError>{};
    }
    // Every other status, 403 as well as 500, becomes this one storage error; the status itself is
    // not passed on.
    co_return std::unexpected(e::Storage{std::string(kPutFailedError)});
}

// A request whose 2xx reply is read and must carry the contract.
core::async::Task<std::expected<core::Json, SyncError>> exchange_generation_document(SyncService& service,
                                                                                     const GenerationBudget& budget,
                                                                                     std::string path,
                                                                                     const core::Json& body,
                                                                                     bool contract_required) {
    // Refusals come back from the sender already classified, so the strict read below only ever
    // sees a 2xx reply.
    ZV_CO_TRY(auto reply, co_await send_generation_request(service, budget, std::move(path), body));
    co_return read_generation_reply(service, reply, budget, contract_required);
}

// Used when a rollover finds the object already there. The acknowledgement runs only after a
// successful commit, so the local row is never marked uploaded on the strength of the object
// alone.
core::async::Task<std::expected<bool, SyncError>> commit_and_acknowledge(SyncService& service,
                                                                         const GenerationBudget& budget,
                                                                         const storage::CornerSnapshotRow& row) {
    ZV_CO_TRY_VOID(co_await commit_corner_generation(service, budget, row));
    co_return co_await acknowledge_corner_generation(service, budget, row);
}

}  // namespace

core::async::Task<std::expected<void, SyncError>> commit_corner_generation(SyncService& service,
                                                                           const GenerationBudget& budget,
                                                                           const storage::CornerSnapshotRow& row) {
    const core::Json body = commit_request_body(row);
    ZV_CO_TRY(auto reply,
              co_await exchange_generation_document(service, budget, std::string(kCornerSnapshotPath), body, true));
    // The expected identity comes from the same row as the request, so a reply about another
    // generation is an error. Nothing local changes here: if the run stops after this point, the
    // row stays unacknowledged, and a later registration answered with "completed" goes straight
    // to the acknowledgement.
    co_return check_commit_reply(reply, GenerationIdentity::of(row));
}

core::async::Task<std::expected<bool, SyncError>> acknowledge_corner_generation(SyncService& service,
                                                                                const GenerationBudget& budget,
                                                                                const storage::CornerSnapshotRow& row) {
    const auto user = co_await signed_in_user(service);
    // A user missing at this stage signed out during the upload, hence Cancelled; the upload's
    // first look at the user reports NotAuthenticated instead.
    if (!user) co_return std::unexpected(e::Cancelled{});
    ZV_CO_TRY_VOID(check_generation_budget(service, budget));
    const auto scope = generation_scope(*user);
    // Handed to the storage call so that the budget can be asked once more around the local
    // change, after any wait for the database lock. It holds references, which is fine as long as
    // it is used only within this coroutine.
    const storage::StillCurrent still_current = [&service, &budget] { return generation_budget_left(service, budget); };
    storage::Result<bool> acknowledged = false;
    {
        auto db = co_await service.db.lock_async();
        acknowledged = storage::acknowledge_corner_generation(*db, scope, storage::GenerationKey::of(row),
                                                              still_current, service.backend.clock);
    }
    if (!acknowledged) co_return std::unexpected(database_failure(std::move(acknowledged.error())));
    // False from the storage call means that the guarded change did not take place. It is turned
    // into Cancelled, so this function returns either true or an error; a plain false is left to
    // mean "no generation" in the upload.
    if (!*acknowledged) co_return std::unexpected(e::Cancelled{});
    generation_log()->info("[sync] Lap {} uploaded with corner generation {}", row.lap_id, row.generation_id);
    co_return true;
}

// Lap id, budget and row are taken by value because the caller moves its own in and this coroutine
// must keep them alive across its requests.
core::async::Task<std::expected<bool, SyncError>> roll_over_missing_generation(SyncService& service,
                                                                               std::string lap_id,
                                                                               GenerationBudget budget,
                                                                               storage::CornerSnapshotRow row) {
    const core::Json body = rollover_request_body(row);
    auto reply = co_await send_generation_request(service, budget, std::string(kCornerSnapshotPath), body);
    if (!reply) {
        // The cloud refuses the rollover because the object exists after all. Nothing needs
        // replacing then, so the same row is committed under its present generation id.
        if (api_code_is(reply.error(), "CORNER_GENERATION_OBJECT_PRESENT")) {
            co_return co_await commit_and_acknowledge(service, budget, row);
        }
        co_return std::unexpected(std::move(reply.error()));
    }
    ZV_CO_TRY(auto value, read_generation_reply(service, *reply, budget, true));
    ZV_CO_TRY(auto replacement, parse_rollover_reply(value, row));

    const auto user = co_await signed_in_user(service);
    if (!user) co_return std::unexpected(e::Cancelled{});
    ZV_CO_TRY_VOID(check_generation_budget(service, budget));
    const storage::StillCurrent still_current = [&service, &budget] { return generation_budget_left(service, budget); };
    storage::Result<bool> rotated = false;
    {
        auto db = co_await service.db.lock_async();
        // The row as it was when the request went out is passed along with the replacement, so a
        // row that changed during the request is not moved to the new id. That case returns false
        // and ends as Cancelled.
        rotated = storage::rotate_corner_generation(*db, generation_scope(*user), row, replacement, still_current,
                                                    service.backend.clock);
    }
    if (!rotated) co_return std::unexpected(database_failure(std::move(rotated.error())));
    if (!*rotated) co_return std::unexpected(e::Cancelled{});
    generation_log()->info("[sync] Corner generation {} of lap {} rolled over to {}", row.generation_id, lap_id,
                           replacement);
    // The whole upload starts over because the row now has another generation id, and identity,
    // object key and request bodies all follow from it. The budget moves along with its old
    // deadline, so the second run gets no extra time, and still_current must not be used after
    // this line.
    co_return co_await upload_corner_generation(service, std::move(lap_id), std::move(budget), false);
}

core::async::Task<std::expected<bool, SyncError>> upload_corner_generation(SyncService& service, std::string lap_id,
                                                                           GenerationBudget budget,
                                                                           bool allow_recovery) {
    ZV_CO_TRY_VOID(check_generation_budget(service, budget));
    const auto user = co_await signed_in_user(service);
    if (!user) co_return std::unexpected(e::NotAuthenticated{});
    ZV_CO_TRY_VOID(check_generation_budget(service, budget));
    const storage::AccountScope scope = generation_scope(*user);

    // Whether the lap has a generation at all, and whose it is.
    std::optional<storage::CornerSnapshotRow> loaded;
    {
        auto db = co_await service.db.lock_async();
        // Checked with the lock held, since waiting for it may have taken long enough for the
        // account to change or the deadline to come.
        ZV_CO_TRY_VOID(check_generation_budget(service, budget));
        auto exists = storage::corner_snapshot_exists(*db, lap_id);
        if (!exists) co_return std::unexpected(database_failure(std::move(exists.error())));
        // False, not an error, tells the caller that this lap has no corner generation. The same
        // answer is given below if the checked load finds no row.
        if (!*exists) co_return false;
        auto row = storage::load_corner_snapshot_checked(*db, lap_id);
        if (!row) co_return std::unexpected(database_failure(std::move(row.error())));
        if (!*row) co_return false;
        loaded = std::move(**row);
    }
    // A row under another owner or environment is adopted only if it still has the generation id
    // loaded above; otherwise the upload is cancelled. The loaded copy is not updated, as the
    // preparation reads the row again.
    if (!row_owned_by(*loaded, scope)) {
        auto db = co_await service.db.lock_async();
        ZV_CO_TRY_VOID(check_generation_budget(service, budget));
        auto adopted = storage::adopt_corner_snapshot_owner(*db, lap_id, loaded->generation_id, scope);
        if (!adopted) co_return std::unexpected(database_failure(std::move(adopted.error())));
        if (!*adopted) co_return std::unexpected(e::Cancelled{});
    }

    storage::Result<std::optional<PreparedGeneration>> prepared = std::nullopt;
    {
        auto db = co_await service.db.lock_async();
        // Row and object come from one locked read and are kept in memory from here on, so the
        // lock is free during the requests that follow.
        prepared = prepare_generation(*db, lap_id, scope);
    }
    if (!prepared) co_return std::unexpected(database_failure(std::move(prepared.error())));
    if (!*prepared) co_return std::unexpected(e::Cancelled{});
    storage::CornerSnapshotRow row = std::move((*prepared)->row);
    const std::string object = std::move((*prepared)->object);

    // Asked only while the row has no bound head. A run that was interrupted after binding keeps
    // the head it learnt then and skips this request.
    if (!row.expected_head_bound) {
        const core::Json query = head_query_body(row);
        ZV_CO_TRY(auto answer,
                  co_await exchange_generation_document(service, budget, std::string(kCornerSnapshotPath), query,
                      true));
        ZV_CO_TRY(auto head, parse_head_reply(answer, row.session_id, row.lap_id));

        // This lock is held to the end of the block, so that binding and reloading happen without
        // another writer in between. It is taken only after the reply has been read.
        auto db = co_await service.db.lock_async();
        ZV_CO_TRY_VOID(check_generation_budget(service, budget));
        auto bound = storage::bind_expected_generation(*db, scope, storage::GenerationKey::of(row), head);
        if (!bound) co_return std::unexpected(database_failure(std::move(bound.error())));
        if (!*bound) co_return std::unexpected(e::Cancelled{});
        // The copy in hand predates the binding, so the row is read back. It replaces the copy
        // only if it is the same generation, still pending and now bound.
        auto reloaded = storage::load_corner_snapshot(*db, lap_id);
        if (!reloaded) co_return std::unexpected(database_failure(std::move(reloaded.error())));
        if (!*reloaded || (*reloaded)->generation_id != row.generation_id || (*reloaded)->state != "pending" ||
            !(*reloaded)->expected_head_bound) {
            co_return std::unexpected(e::Cancelled{});
        }
        row = std::move(**reloaded);
    }

    // Taken after the possible reload, so the registration check, the presign body and the object
    // key all describe the row as it now stands.
    const GenerationIdentity identity = GenerationIdentity::of(row);
    ZV_CO_TRY(auto lap_row, build_generation_lap_row(row, *user));
    auto registered = co_await send_generation_request(service, budget, std::string(kLapUploadPath), lap_row);
    if (!registered) {
        // The cloud has already fenced this generation for a rollover, so registering it again
        // cannot succeed; the rollover is carried through and the lap goes up under the
        // replacement id.
        if (allow_recovery && api_code_is(registered.error(), "CORNER_GENERATION_ROLLOVER_FENCED")) {
            co_return co_await roll_over_missing_generation(service, std::move(lap_id), std::move(budget),
                                                            std::move(row));
        }
        // An invalidated generation is staged anew locally, without asking the cloud for an id.
        // The braces release the database lock before the nested upload, which takes that lock
        // itself.
        if (allow_recovery && api_code_is(registered.error(), "CORNER_GENERATION_INVALIDATED")) {
            storage::Result<std::optional<storage::CornerSnapshotRow>> restaged = std::nullopt;
            {
                auto db = co_await service.db.lock_async();
                ZV_CO_TRY_VOID(check_generation_budget(service, budget));
                restaged = storage::regenerate_corner_generation(*db, lap_id, scope, service.backend.clock);
            }
            if (!restaged) co_return std::unexpected(database_failure(std::move(restaged.error())));
            if (!*restaged) co_return std::unexpected(e::Cancelled{});
            generation_log()->info("[sync] Corner generation of lap {} was invalidated in the cloud; re-staged as {}",
                                   lap_id, (*restaged)->generation_id);
            co_return co_await upload_corner_generation(service, std::move(lap_id), std::move(budget), false);
        }
        co_return std::unexpected(std::move(registered.error()));
    }
    ZV_CO_TRY(auto registration_value, read_generation_reply(service, *registered, budget, true));
    ZV_CO_TRY(auto registration, parse_registration_reply(registration_value, identity));
    // The cloud already finished this generation, for instance in a run that ended between commit
    // and acknowledgement. Presign, put and commit are skipped and only the local marking is made
    // up for.
    if (registration.state == "completed") co_return co_await acknowledge_corner_generation(service, budget, row);

    const core::Json presign_body = generation_presign_body(identity, object.size());
    auto presigned = co_await send_generation_request(service, budget, std::string(kPresignPath), presign_body);
    // Remembers whether this run put the object. It decides below whether a missing object may be
    // answered with a rollover.
    bool uploaded = false;
    if (!presigned) {
        // An expired upload window is not final, because an earlier run may have put the object in
        // time. The commit is tried without a put: if the object is there it succeeds, and if it
        // is missing the rollover follows. Any other refusal ends the upload.
        if (!api_code_is(presigned.error(), "CORNER_GENERATION_UPLOAD_EXPIRED")) {
            co_return std::unexpected(std::move(presigned.error()));
        }
    } else {
        ZV_CO_TRY(auto grant_value, read_generation_reply(service, *presigned, budget, false));
        // The key is worked out from the user and the identity, not taken from the reply, and is
        // given to the parser together with the wall-clock time. The budget, by contrast, runs on
        // the monotonic clock.
        const std::string key = generation_object_key(kGenerationEnvironment, *user, identity);
        ZV_CO_TRY(auto grant, parse_generation_presign(grant_value, key, service.backend.clock.wall_now()));
        ZV_CO_TRY_VOID(check_generation_budget(service, budget));
        ZV_CO_TRY_VOID(co_await put_generation_object(service, budget, grant.url, object));
        uploaded = true;
    }

    auto committed = co_await commit_corner_generation(service, budget, row);
    if (!committed) {
        // Rollover is for an object that this run could not put. If the put was accepted and the
        // commit still reports the object missing, the error goes back to the caller, as it does
        // on the second run, where recovery is off.
        if (!uploaded && allow_recovery && api_code_is(committed.error(), "CORNER_GENERATION_OBJECT_MISSING")) {
            co_return co_await roll_over_missing_generation(service, std::move(lap_id), std::move(budget),
                                                            std::move(row));
        }
        co_return std::unexpected(std::move(committed.error()));
    }
    co_return co_await acknowledge_corner_generation(service, budget, row);
}

core::async::Task<std::expected<bool, SyncError>> upload_lap_corner_generation(SyncService& service,
                                                                               const AccountPins& pins,
                                                                               const LapUploadRecord& lap,
                                                                               core::MonotonicTime deadline) {
    // The account values are captured once per lap, here, so a switch at any later step is
    // measured against the state in which this lap's upload began.
    auto budget = capture_generation_budget(service, pins, deadline);
    // Recovery is allowed on this first run only; both recovery paths pass false when they call
    // the upload again.
    co_return co_await upload_corner_generation(service, lap.id, std::move(budget), true);
}

}  // namespace zv::sync
