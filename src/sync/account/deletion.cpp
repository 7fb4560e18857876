/*
 * Deletes laps, sessions or all of a user's data in the cloud, and reads the inventory shown
 * before such a deletion. A delete is tied to the account epoch it was confirmed for: pins are
 * tested before sending and again after waits, and a moved account ends the work. Lap and session
 * deletes share one sender; after the backend's yes, leftover stored objects are removed, and
 * those that fail go to an orphan queue. For a session, a local mark is written before the request
 * and confirmed after the answer. The inventory is read page by page under one deadline.
 */
#include "sync/account/deletion.hpp"

#include "core/http_status.hpp"
#include "core/log.hpp"
#include "core/log_fmt.hpp"
#include "core/try.hpp"
#include "storage/sessions/deletion_marks.hpp"
#include "storage/account/session_ownership.hpp"
#include "sync/uploads/lap_upload.hpp"
#include "sync/uploads/object_store.hpp"
#include "sync/account/token_health.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>

namespace zv::sync {

namespace {

using core::log::logger;
namespace errors = sync_errors;

// The account a deletion was confirmed for is still the live one.
bool deletion_epoch_holds(const SyncService& service, const AccountPins& pins) {
    // Pins without an account epoch do not hold, so a deletion cannot run unpinned. A missing
    // sign-in generation passes the second test, which leaves the decision to the epoch.
    return pins.account_epoch && service.backend.account_epoch.load() == *pins.account_epoch &&
           ensure_account_epoch_current(service.backend, pins).has_value();
}

// The epoch comes from the caller's confirmation, the generation from now. If the account moved
// from epoch 7 to 8 in between, the pins carry the new generation with 7, and the first
// deletion_epoch_holds refuses them.
AccountPins deletion_pins(const SyncService& service, std::uint64_t account_epoch) {
    return AccountPins{.backend = &service.backend,
                       .sign_in_generation = service.backend.sign_in_generation.load(),
                       .account_epoch = account_epoch};
}

std::string deletion_status_text(long status) {
    // A status without a known phrase still gives a readable text, so the error can be built for
    // whatever number the server sends.
    return fmt::format("{} {}", status, core::http_reason_phrase(status).value_or("<unknown status code>"));
}

// Changes the bytes A to Z alone and ignores the locale, so multi-byte UTF-8 text in a body passes
// through unharmed.
std::string lower_ascii_text(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// The status is not enough, since 409 can have other causes; the body must also name the foreign
// key. "FK_VIOLATION" matches too, as the text is lowered first.
bool is_delete_blocked(long status, std::string_view body) {
    if (status != 409) return false;
    const std::string lower = lower_ascii_text(body);
    return lower.find("fk_violation") != std::string::npos || lower.find("foreign key constraint") != std::string::npos;
}

void record_status_connectivity(const SyncService& service, long status) {
    // A 503 counts as a failed request, while a 404 or 409 counts as a success: the backend was
    // reached and answered, even if it refused.
    if (status >= 500 && status <= 599) {
        service.backend.connectivity->record_request_failure();
    } else {
        service.backend.connectivity->record_request_success();
    }
}

// Uses the monotonic clock, so a change of the system time cannot bend the logged duration.
// Fractions of a millisecond are cut off.
long deletion_elapsed_ms(const SyncService& service, core::MonotonicTime started) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(service.backend.clock.monotonic_now() - started).count());
}

constexpr std::array<std::string_view, 4> kDeleteSessionFields{"deleted", "lap_ids", "laps_deleted",
                                                               "r2_cleanup_failures"};
// Unlike the ownership reply, this one is accepted as an object only; an array fails the record
// check.
constexpr core::RecordShape kDeleteSessionShape{
    .name = "DeleteSessionResponse", .fields = kDeleteSessionFields, .allow_array = false, .ignore_unknown = true};

struct DeleteSessionReply {
    bool deleted = false;
    std::vector<std::string> lap_ids;
    std::uint32_t laps_deleted = 0;
    // Kept optional because absence has its own meaning: the backend said nothing about object
    // cleanup, so delete_cloud_session removes the objects itself. Reading it as 0 would skip that
    // work.
    std::optional<std::uint32_t> r2_cleanup_failures;
};

std::expected<DeleteSessionReply, std::string> parse_delete_session_reply(std::string_view body) {
    auto value = core::parse_strict(body);
    if (!value) return std::unexpected(value.error().message);
    auto record = core::Record::read(*value, kDeleteSessionShape);
    if (!record) return std::unexpected(record.error().message);
    DeleteSessionReply reply;
    // The first three fields are required, and the first one that fails ends the read. Only the
    // cleanup count may be absent.
    auto deleted = record->get<bool>("deleted");
    if (!deleted) return std::unexpected(deleted.error().message);
    auto lap_ids = record->get<std::vector<std::string>>("lap_ids");
    if (!lap_ids) return std::unexpected(lap_ids.error().message);
    auto laps = record->get<std::uint32_t>("laps_deleted");
    if (!laps) return std::unexpected(laps.error().message);
    auto failures = record->get_optional<std::uint32_t>("r2_cleanup_failures");
    if (!failures) return std::unexpected(failures.error().message);
    return DeleteSessionReply{*deleted, std::move(*lap_ids), *laps, *failures};
}

// A failed object delete goes to the orphan queue; its own failure is only logged.
core::async::Task<void> queue_deletion_orphan(SyncService& service, const AccountPins& pins, std::string_view user_id,
                                              std::string_view lap_id, std::string_view reason,
                                              std::string_view failure_log) {
    // The views in the parameters point into the caller's frame, which stays alive because the
    // caller awaits this task to its end.
    auto db = co_await service.db.lock_async();
    // Tested after the wait for the database, so no entry is queued for an account that is no
    // longer the live one.
    if (!deletion_epoch_holds(service, pins)) co_return;
    auto queued = storage::enqueue_r2_orphan(*db, lap_object_key(user_id, lap_id), user_id, reason);
    if (!queued) logger<"sync::deletion">()->warn("[r2-orphan] Failed to queue {} orphan: {}", failure_log, queued.error().text());
}

// How the log lines and errors of one kind of delete name it.
struct DeletionWording {
    std::string_view tag;   // "delete-lap"
    std::string_view noun;  // "lap"
};
constexpr DeletionWording kLapWording{"delete-lap", "lap"};
constexpr DeletionWording kSessionWording{"delete-session", "session"};

// The reply to a status outside 2xx.
SyncError failed_delete(const HttpResponse& reply, std::string_view id, DeletionWording wording) {
    // A body that cannot be read becomes empty text: the status still picks the error, and the
    // caller is not left with a read failure in place of the refusal.
    const auto body = response_body(reply);
    const std::string_view text = body ? *body : std::string_view();
    // Handled before the other statuses, because a 401 concerns the sign-in and not the lap or
    // session; the body decides which error it becomes.
    if (reply.status == 401) {
        logger<"sync::deletion">()->warn("[{}] Unauthorized (401) for {} {}", wording.tag, wording.noun, id);
        return classify_unauthorized_response(text, std::nullopt);
    }
    logger<"sync::deletion">()->warn("[{}] API error {} for {} {}: {}", wording.tag, reply.status, wording.noun, id,
                                     text);
    if (is_delete_blocked(reply.status, text)) return errors::DeleteBlocked{};
    return errors::Api{
        fmt::format("Failed to delete {}: {} {}", wording.noun, deletion_status_text(reply.status), text)};
}

// What the backend answered to a delete, and the user it was sent for.
struct CloudDeleteReply {
    HttpResponse reply;
    // Carried along so that an orphan entry names the object under the user the request was sent
    // for, without another read of the stored id.
    std::string user_id;
};

// Sends the delete of one lap or session to the backend function at `path`
// with the account's checked token; Cancelled when the account moved while
// the reply was on its way.
core::async::Task<std::expected<CloudDeleteReply, SyncError>> send_cloud_delete(SyncService& service,
                                                                               const AccountPins& pins,
                                                                               std::string_view path,
                                                                               std::string_view key, std::string_view id,
                                                                               DeletionWording wording) {
    // Checks the pins, gets a valid token and copies the user id; an error from it is returned
    // before a request is built.
    ZV_CO_TRY(auto credentials, co_await require_token_and_user(service, pins));
    auto& [token, user_id] = credentials;

    logger<"sync::deletion">()->info("[{}] Calling edge function...", wording.tag);
    HttpRequest request = backend_request(service.backend, "POST", path, token);
    core::Json body = core::Json::object();
    // The caller chooses the key, which lets one sender serve both kinds: {"lap_id":"x"} or
    // {"session_id":"x"}.
    body[std::string(key)] = std::string(id);
    request.body = core::write_json(body);
    request.headers.emplace_back("Content-Type", "application/json");
    auto reply = co_await service.backend.client.send(std::move(request));
    // Getting no reply at all is recorded here. When a reply did arrive, its status is left to the
    // caller, which records connectivity once.
    if (!reply) {
        logger<"sync::deletion">()->warn("[{}] Network error: {}", wording.tag, reply.error().text);
        service.backend.connectivity->record_request_failure();
        co_return std::unexpected(errors::Network{std::move(reply.error().text)});
    }
    // A moved account drops even a 2xx reply. The cloud may have carried out the delete, but the
    // caller must not go on to clean up under another sign-in.
    if (!deletion_epoch_holds(service, pins)) co_return std::unexpected(errors::Cancelled{});
    co_return CloudDeleteReply{std::move(*reply), std::move(user_id)};
}

// The three required counts come first and the two optional ones last, which fits `min_elements`
// of 3: a positional reply can end early only by leaving off the optional ones.
constexpr std::array<std::string_view, 5> kNuclearFields{"deleted_sessions", "deleted_laps", "r2_cleanup_failures",
                                                         "deleted_setup_snapshots",
                                                         "setup_snapshot_cleanup_failures"};
constexpr core::RecordShape kNuclearShape{
    .name = "NuclearDeleteResponse", .fields = kNuclearFields, .min_elements = 3, .ignore_unknown = true};

// Sent as the page limit and compared with the size of the reply; both must use this one value, or
// the walk could stop too early.
constexpr std::size_t kInventoryPage = 250;
// Covers the whole walk over all pages, not a single request.
constexpr std::chrono::seconds kInventoryDeadline{60};

// A row's id when the row keeps the inventory's rules after `cursor`.
std::optional<std::string> inventory_row_id(const core::Json& row, const std::optional<std::string>& cursor) {
    if (!row.is_object()) return std::nullopt;
    const auto id = row.find("id");
    if (id == row.end() || !id->is_string()) return std::nullopt;
    const auto laps = row.find("total_laps");
    // The type is tested, not just the value: 5 passes, while 5.0 and "5" are refused.
    if (laps == row.end() || !laps->is_number_integer()) return std::nullopt;
    // An unsigned number skips the conversion, so a value above the signed 64-bit range is not
    // misread as negative. A signed -1 is refused.
    if (laps->is_number_integer() && !laps->is_number_unsigned() && laps->get<std::int64_t>() < 0) return std::nullopt;
    std::string text = id->get<std::string>();
    // Ids must rise strictly in byte order, across pages too. After cursor "b" a row "b" or "a" is
    // refused, so the walk cannot circle and a row cannot appear twice.
    if (cursor && !(*cursor < text)) return std::nullopt;
    return text;
}

}  // namespace

core::async::Task<std::expected<std::pair<std::string, std::string>, SyncError>> require_token_and_user(
    SyncService& service, AccountPins pins) {
    // Refuses early, before a token is asked for on behalf of an account that has already gone.
    if (!deletion_epoch_holds(service, pins)) co_return std::unexpected(errors::Cancelled{});
    ZV_CO_TRY(auto token, co_await require_valid_token(service, pins));
    // The token was obtained by a call that can wait, so the stored state is read again. Holding
    // both guards ties token and user id to the same moment.
    auto token_lock = co_await service.backend.access_token.read_async();
    auto user_lock = co_await service.user_id().read_async();
    if (!deletion_epoch_holds(service, pins)) co_return std::unexpected(errors::Cancelled{});
    // A different stored token means the one in hand may not belong to the user id read here, so
    // the pair is refused and not mixed.
    if (!*token_lock || **token_lock != token) co_return std::unexpected(errors::Cancelled{});
    if (!*user_lock) co_return std::unexpected(errors::NotAuthenticated{});
    // The user id is copied while its lock is held; a reference would outlive the guard.
    co_return std::pair<std::string, std::string>(std::move(token), **user_lock);
}

core::async::Task<std::expected<void, SyncError>> delete_cloud_lap(SyncService& service, std::string lap_id,
                                                                   std::uint64_t account_epoch) {
    const auto log = logger<"sync::deletion">();
    const AccountPins pins = deletion_pins(service, account_epoch);
    // Rejects a confirmation that is already out of date before anything is logged or sent.
    if (!deletion_epoch_holds(service, pins)) co_return std::unexpected(errors::Cancelled{});
    log->info("[delete-lap] Starting delete for lap {}", lap_id);
    const core::MonotonicTime started = service.backend.clock.monotonic_now();

    // The backend's record goes first and the object second. If this step fails, the object is
    // left untouched and the lap stays whole.
    ZV_CO_TRY(auto sent, co_await send_cloud_delete(service, pins, kDeleteLapPath, "lap_id", lap_id, kLapWording));
    const HttpResponse* reply = &sent.reply;
    if (reply->status < 200 || reply->status > 299) {
        record_status_connectivity(service, reply->status);
        co_return std::unexpected(failed_delete(*reply, lap_id, kLapWording));
    }
    service.backend.connectivity->record_request_success();
    log->info("[delete-lap] Deleting R2 blob...");
    if (!deletion_epoch_holds(service, pins)) co_return std::unexpected(errors::Cancelled{});
    auto removed = co_await run_r2_operation(service, pins, lap_id);
    // Tested before the result is looked at, so a removal that failed because the account moved
    // ends as Cancelled and is not taken for an orphan.
    if (!deletion_epoch_holds(service, pins)) co_return std::unexpected(errors::Cancelled{});
    // A failed object removal does not fail the delete, because the backend has already accepted
    // it. The object goes to the queue and the caller still gets success.
    if (!removed) {
        log->warn("[delete-lap] R2 cleanup failed for {}, queuing orphan: {}", lap_id, fmt_sync_error(removed.error()));
        co_await queue_deletion_orphan(service, pins, sent.user_id, lap_id, storage::kOrphanDeleteLapFailed,
                                       "lap-delete");
    }
    log->info("[delete-lap] Complete: lap={} ({}ms)", lap_id, deletion_elapsed_ms(service, started));
    co_return std::expected<void, SyncError>{};
}

core::async::Task<std::expected<DeleteSessionOutcome, SyncError>> tombstone_and_delete_cloud_session(
    SyncService& service, std::string session_id, std::uint64_t account_epoch) {
    const AccountPins pins = deletion_pins(service, account_epoch);
    if (!deletion_epoch_holds(service, pins)) co_return std::unexpected(errors::Cancelled{});
    // Needed for the ownership test below; the pins name an epoch but not whose account it is.
    const auto account = core::current_account(*service.state);
    if (!account) co_return std::unexpected(errors::NotAuthenticated{});
    {
        // The block ends before the cloud call, so the database is not locked during the network
        // exchange.
        auto db = co_await service.db.lock_async();
        // The wait for the lock gives the account time to move, and the mark must not be written
        // for the wrong one.
        if (!deletion_epoch_holds(service, pins)) co_return std::unexpected(errors::Cancelled{});
        auto owner = storage::session_owner(*db, session_id, storage::account_scope_of(*account));
        if (!owner) co_return std::unexpected(errors::Database{std::move(owner.error())});
        // Refused before the mark is written, so a session of another account, or one not yet
        // adopted, is left as it was.
        if (*owner == storage::SessionOwnership::other_account || *owner == storage::SessionOwnership::not_adopted) {
            co_return std::unexpected(errors::Api{"Session is not owned by this account"});
        }
        // Written before the request goes out, so the wish to delete survives a failed or
        // interrupted call. This method does not take the mark back when the cloud delete fails.
        auto marked = storage::tombstone_session_before_cloud_delete(*db, session_id, service.backend.clock);
        if (!marked) co_return std::unexpected(errors::Database{std::move(marked.error())});
    }
    auto outcome = co_await delete_cloud_session(service, session_id, account_epoch);
    // A session the cloud did not know also arrives here as a success with `deleted` false, and
    // its mark is confirmed in the same way.
    if (outcome) {
        // The cloud answered for this session: nothing is left to send again.
        auto db = co_await service.db.lock_async();
        // A failure here is only logged: the cloud's answer stands, and the caller gets the
        // outcome it would have had otherwise.
        if (auto confirmed = storage::confirm_session_cloud_delete(*db, session_id); !confirmed) {
            logger<"sync::deletion">()->warn("[delete-session] could not record the cloud's confirmation for {}: {}",
                                             session_id, confirmed.error().text());
        }
    }
    co_return outcome;
}

core::async::Task<std::expected<DeleteSessionOutcome, SyncError>> delete_cloud_session(SyncService& service,
                                                                                       std::string session_id,
                                                                                       std::uint64_t account_epoch) {
    const auto log = logger<"sync::deletion">();
    const AccountPins pins = deletion_pins(service, account_epoch);
    if (!deletion_epoch_holds(service, pins)) co_return std::unexpected(errors::Cancelled{});
    log->info("[delete-session] Starting delete for session {}", session_id);
    const core::MonotonicTime started = service.backend.clock.monotonic_now();

    ZV_CO_TRY(auto sent,
              co_await send_cloud_delete(service, pins, kDeleteSessionPath, "session_id", session_id, kSessionWording));
    const HttpResponse* reply = &sent.reply;
    // A reference into `sent`, which lives in this coroutine's frame and so outlasts the waits in
    // the loop below.
    const std::string& user_id = sent.user_id;
    if (reply->status < 200 || reply->status > 299) {
        record_status_connectivity(service, reply->status);
        co_return std::unexpected(failed_delete(*reply, session_id, kSessionWording));
    }
    service.backend.connectivity->record_request_success();
    const auto text = response_body(*reply);
    // An unreadable body and a malformed one end in the same error. The request may have taken
    // effect by then, so this failure does not prove that the session still exists.
    auto parsed = text ? parse_delete_session_reply(*text) : std::unexpected(std::string(text.error()));
    if (!parsed) co_return std::unexpected(errors::Api{"Failed to parse delete response: " + parsed.error()});
    if (!deletion_epoch_holds(service, pins)) co_return std::unexpected(errors::Cancelled{});

    DeleteSessionOutcome outcome;
    // Noted before the test of `deleted`, so pending cleanup is reported even for a session the
    // cloud no longer has. A count of 3 gives one line that names 3 objects.
    if (parsed->r2_cleanup_failures && *parsed->r2_cleanup_failures != 0) {
        outcome.errors.push_back(fmt::format("Cloud telemetry cleanup pending: {} objects", *parsed->r2_cleanup_failures));
    }
    // Not found is an outcome and not an error, so deleting the same session twice succeeds;
    // `deleted` stays false to tell the two apart.
    if (!parsed->deleted) {
        log->info("[delete-session] Session {} not found in cloud ({}ms)", session_id, deletion_elapsed_ms(service, started));
        co_return outcome;
    }
    outcome.deleted = true;
    log->info("[delete-session] Edge function OK: {} laps to clean from R2 ({}ms)", parsed->lap_ids.size(),
              deletion_elapsed_ms(service, started));
    outcome.laps_deleted = parsed->laps_deleted;
    // The count, when present, ends the work here. With 4 lap ids and a count of 0,
    // `blobs_deleted` is 4; with a count of 2 it stays 0 and the line added above tells of the
    // rest. Without a count the loop below runs.
    if (parsed->r2_cleanup_failures) {
        // The backend removed the objects itself.
        if (*parsed->r2_cleanup_failures == 0) outcome.blobs_deleted = static_cast<std::uint32_t>(parsed->lap_ids.size());
        co_return outcome;
    }
    for (const std::string& lap_id : parsed->lap_ids) {
        // Tested on both sides of the removal: the wait in queue_deletion_orphan also gives the
        // account time to move before the next lap. Cancelled drops the counts gathered so far.
        if (!deletion_epoch_holds(service, pins)) co_return std::unexpected(errors::Cancelled{});
        auto removed = co_await run_r2_operation(service, pins, lap_id);
        if (!deletion_epoch_holds(service, pins)) co_return std::unexpected(errors::Cancelled{});
        // One failure does not stop the loop. With three laps and a failure on the second, the
        // result has 2 blobs deleted, one error and one object handed to the queue.
        if (removed) {
            ++outcome.blobs_deleted;
            continue;
        }
        // Made into text once, because the log line and the error handed back to the caller both
        // use it.
        const std::string failure = fmt_sync_error(removed.error());
        log->warn("[delete-session] R2 cleanup failed for lap {}, queuing orphan: {}", lap_id, failure);
        co_await queue_deletion_orphan(service, pins, user_id, lap_id, storage::kOrphanDeleteSessionFailed,
                                       "session-delete");
        outcome.errors.push_back(fmt::format("R2 delete {}: {}", lap_id, failure));
    }
    log->info("[delete-session] Complete: session={} laps={} blobs={} errors={} ({}ms total)", session_id,
              outcome.laps_deleted, outcome.blobs_deleted, outcome.errors.size(), deletion_elapsed_ms(service, started));
    co_return outcome;
}

std::expected<NuclearDeleteResponse, std::string> parse_nuclear_delete_response(std::string_view body) {
    auto value = core::parse_strict(body);
    if (!value) return std::unexpected(value.error().message);
    auto record = core::Record::read(*value, kNuclearShape);
    if (!record) return std::unexpected(record.error().message);
    NuclearDeleteResponse response;
    // Pairs a field name with the member it fills. The pointers lead into the local `response`, so
    // they are used up before it is returned.
    const std::pair<std::string_view, std::uint32_t*> required[] = {
        {"deleted_sessions", &response.deleted_sessions},
        {"deleted_laps", &response.deleted_laps},
        {"r2_cleanup_failures", &response.r2_cleanup_failures}};
    for (const auto& [field, target] : required) {
        auto number = record->get<std::uint32_t>(field);
        if (!number) return std::unexpected(number.error().message);
        *target = *number;
    }
    // A field the reply leaves out reads as 0, so the counts alone do not show whether the backend
    // reported it.
    const std::pair<std::string_view, std::uint32_t*> optional[] = {
        {"deleted_setup_snapshots", &response.deleted_setup_snapshots},
        {"setup_snapshot_cleanup_failures", &response.setup_snapshot_cleanup_failures}};
    for (const auto& [field, target] : optional) {
        auto number = record->get_optional<std::uint32_t>(field);
        if (!number) return std::unexpected(number.error().message);
        *target = number->value_or(0);
    }
    return response;
}

// The pins come from the caller and must hold an account epoch; without one require_token_and_user
// answers Cancelled and nothing is sent.
core::async::Task<std::expected<NuclearDeleteResponse, SyncError>> delete_all_user_data(SyncService& service,
                                                                                        AccountPins pins) {
    const auto log = logger<"sync::deletion">();
    log->info("[nuclear-delete] Starting delete all user data");
    const core::MonotonicTime started = service.backend.clock.monotonic_now();
    ZV_CO_TRY(auto credentials, co_await require_token_and_user(service, pins));

    HttpRequest request = backend_request(service.backend, "POST", kDeleteAllUserDataPath, credentials.first);
    auto reply = co_await service.backend.client.send(std::move(request));
    if (!reply) {
        log->warn("[nuclear-delete] Network error: {}", reply.error().text);
        service.backend.connectivity->record_request_failure();
        co_return std::unexpected(errors::Network{std::move(reply.error().text)});
    }
    // Worked out before the account test, because a moved account has two meanings. After a 2xx
    // the data is already gone and the caller learns that through ResetAccountChanged; otherwise
    // it is a plain Cancelled.
    const bool success = reply->status >= 200 && reply->status <= 299;
    if (!deletion_epoch_holds(service, pins)) {
        if (success) co_return std::unexpected(errors::ResetAccountChanged{});
        co_return std::unexpected(errors::Cancelled{});
    }
    const auto body = response_body(*reply);
    const std::string_view text = body ? *body : std::string_view();
    if (success) {
        service.backend.connectivity->record_request_success();
        // A success whose body cannot be read or parsed is still an error, as the counts are
        // unknown; the deletion itself may have been done.
        auto parsed = body ? parse_nuclear_delete_response(*body) : std::unexpected(std::string(body.error()));
        if (!parsed) co_return std::unexpected(errors::Api{"Failed to parse response: " + parsed.error()});
        log->info("[nuclear-delete] Complete: sessions={} laps={} r2_failures={} setup_snapshots={} "
                  "setup_snapshot_failures={} ({}ms)",
                  parsed->deleted_sessions, parsed->deleted_laps, parsed->r2_cleanup_failures,
                  parsed->deleted_setup_snapshots, parsed->setup_snapshot_cleanup_failures,
                  deletion_elapsed_ms(service, started));
        co_return *parsed;
    }
    // Any status outside 2xx counts as a failed request here, 4xx included, whereas the lap and
    // session deletes count only 5xx that way.
    service.backend.connectivity->record_request_failure();
    if (reply->status == 401) {
        log->warn("[nuclear-delete] Unauthorized (401)");
        co_return std::unexpected(classify_unauthorized_response(text, std::nullopt));
    }
    // The server's wish for a pause is read from the headers and passed on with the error. The 401
    // path above goes by the body alone.
    const auto retry_after = parse_retry_after(reply->headers);
    log->warn("[nuclear-delete] API error {}: {}", reply->status, text);
    co_return std::unexpected(classify_error_response(reply->status, text, retry_after));
}

// Takes no pins: it notes the account epoch itself and compares it before a page is asked for and
// once after the last. Rows are handed out only when the whole walk succeeded, so callers never
// see part of an inventory.
core::async::Task<std::expected<std::vector<core::Json>, SyncError>> read_deletion_inventory(BackendConnection& backend) {
    std::string token;
    {
        // The token is copied inside the block so that its lock is free during the requests, which
        // may last up to the deadline.
        auto token_lock = co_await backend.access_token.read_async();
        if (!*token_lock) co_return std::unexpected(errors::NotAuthenticated{});
        token = **token_lock;
    }
    const std::uint64_t epoch = backend.account_epoch.load();
    const core::MonotonicTime deadline = backend.clock.monotonic_now() + kInventoryDeadline;
    // One test with two uses: the client gets it as the stop check of a running request, and the
    // loop asks it between steps.
    const StopCheck timed_out = [&backend, deadline] { return backend.clock.monotonic_now() >= deadline; };
    const errors::Api late{"Telemetry deletion preview timed out"};
    const errors::Api unavailable{"Telemetry deletion preview unavailable"};

    std::vector<core::Json> rows;
    std::optional<std::string> cursor;
    for (;;) {
        if (backend.account_epoch.load() != epoch) co_return std::unexpected(errors::Cancelled{});
        if (timed_out()) co_return std::unexpected(late);
        HttpRequest request = backend_request(backend, "POST", kDeletionInventoryPath, token);
        core::Json body = core::Json::object();
        // The first page is asked for with null; later ones name the last id received and continue
        // after it.
        body["p_after"] = cursor ? core::Json(*cursor) : core::Json(nullptr);
        body["p_limit"] = kInventoryPage;
        request.body = core::write_json(body);
        request.headers.emplace_back("Content-Type", "application/json");
        auto reply = co_await backend.client.send(std::move(request), timed_out);
        if (!reply) {
            // A send stopped by the deadline also arrives as a failed reply, so the time is tested
            // first; otherwise a timeout would be reported as a network error.
            if (timed_out()) co_return std::unexpected(late);
            co_return std::unexpected(errors::Network{std::move(reply.error().text)});
        }
        if (timed_out()) co_return std::unexpected(late);
        const auto text = response_body(*reply);
        // A 403 can mean that the session is no longer valid, which the body tells. That case is
        // passed on as its own error, and other refusals end as unavailable.
        if (reply->status == 403) {
            if (auto invalid = check_session_invalid(reply->status, text ? *text : std::string_view())) {
                co_return std::unexpected(*invalid);
            }
            co_return std::unexpected(unavailable);
        }
        if (reply->status < 200 || reply->status > 299) co_return std::unexpected(unavailable);
        if (!text) co_return std::unexpected(errors::Network{std::string(text.error())});
        auto page = core::parse_strict(*text);
        if (!page) co_return std::unexpected(errors::Network{page.error().message});
        if (!page->is_array()) co_return std::unexpected(errors::Network{"the inventory page is not a JSON array"});
        for (core::Json& row : *page) {
            auto id = inventory_row_id(row, cursor);
            // One bad row refuses the whole inventory, since a preview with rows left out would
            // understate what is going to be deleted.
            if (!id) co_return std::unexpected(errors::Api{"Invalid deletion inventory"});
            // The id is a copy of its own, so moving the row away on the next line does not touch
            // the cursor.
            cursor = std::move(*id);
            rows.push_back(std::move(row));
        }
        // A page that is not full is the last one: 600 rows come as 250, 250 and 100. With exactly
        // 500 a third, empty page ends the walk. Moving the rows out does not change the page's
        // size.
        if (page->size() < kInventoryPage) break;
    }
    // The test at the top of the loop does not cover the last page, so a change of account during
    // that request is caught here.
    if (backend.account_epoch.load() != epoch) co_return std::unexpected(errors::Cancelled{});
    co_return rows;
}

}  // namespace zv::sync
