/*
 * Moves queued setup snapshots from the local database to the cloud, one row at a time. The drain
 * reads a batch under the database lock, lets the lock go, and for each row stores the object,
 * records its key, registers the metadata and marks the row synced. The key is recorded before the
 * registration, so a row that fails later does not send its bytes again. A failure is classed for
 * reporting, then turned into a retry time, a parked state or giving up, and some errors also end
 * the pass. The reported classes and the failure sender are shared by the whole process.
 */
#include "sync/uploads/setup_snapshot_upload.hpp"

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/overloaded.hpp"
#include "core/try.hpp"
#include "storage/time_text.hpp"
#include "sync/uploads/object_store.hpp"
#include "sync/uploads/upload_request.hpp"

#include <spdlog/logger.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <utility>
#include <variant>
#include <vector>

namespace zv::sync {

namespace {

namespace errors = sync_errors;

const auto& snapshot_log() { return core::log::logger<"sync::setup_snapshots">(); }

// The opening words carry meaning: setup_snapshot_failure_class reads an Api text starting with
// "invalid " or "local " as a protocol failure. Rewording this text without that prefix would
// silently end its reporting. The storage text below travels in errors::Storage, which gets no
// class.
constexpr std::string_view kSnapshotInvalidPresign = "invalid setup snapshot presign response";
constexpr std::string_view kSnapshotStorageFailed = "setup snapshot storage operation failed";

constexpr std::array<std::string_view, 4> kSnapshotPresignFields{"url", "method", "expires_at", "object_key"};
constexpr core::RecordShape kSnapshotPresignShape{
    .name = "PresignResponse",
    .fields = kSnapshotPresignFields,
    .allow_array = true,
    .ignore_unknown = true,
};
constexpr std::array<std::string_view, 1> kSnapshotSyncFields{"snapshot_id"};
constexpr core::RecordShape kSnapshotSyncShape{
    .name = "SnapshotSyncResponse",
    .fields = kSnapshotSyncFields,
    .allow_array = true,
    .ignore_unknown = true,
};

bool snapshot_reply_ok(long status) { return status >= 200 && status <= 299; }

std::string snapshot_now_text(const SyncService& service) {
    return storage::rfc3339_text(service.backend.clock.wall_now());
}

std::string snapshot_time_after(const SyncService& service, std::int64_t seconds) {
    return storage::rfc3339_text(service.backend.clock.wall_now() + std::chrono::seconds(seconds));
}

// One bit per failure class, set by report_setup_snapshot_failure and cleared nowhere, so a class
// stays marked until the process ends. The counter is atomic because the mark is tested and set
// without the sender's mutex.
std::atomic<std::uint32_t>& reported_snapshot_classes() {
    static std::atomic<std::uint32_t> mask{0};
    return mask;
}

// The mutex guards both replacing the callback and calling it. The callback therefore runs with
// the mutex held and must not install another sender or report a new failure class itself, since
// std::mutex cannot be locked twice by one thread.
struct SnapshotFailureSender {
    std::mutex mutex;
    std::function<void(std::string_view)> send;
};

SnapshotFailureSender& snapshot_failure_sender() {
    static SnapshotFailureSender sender;
    return sender;
}

// Errors after which the rest of the batch waits for a later cycle.
bool snapshot_error_stops_drain(const SyncError& error) {
    // These concern the account, the connection or the service rather than one row, so the next
    // row would most likely meet the same answer. With RateLimited, for instance, the current row
    // gets its retry time and the rows after it are left unchanged.
    return std::holds_alternative<errors::NotAuthenticated>(error) ||
           std::holds_alternative<errors::TokenExpired>(error) || std::holds_alternative<errors::Network>(error) ||
           std::holds_alternative<errors::Cancelled>(error) || std::holds_alternative<errors::RateLimited>(error) ||
           std::holds_alternative<errors::BackfillHeld>(error) ||
           std::holds_alternative<errors::UploadsDraining>(error) ||
           std::holds_alternative<errors::BackendNotReady>(error);
}

// Decides between a later try and giving up. A false answer makes handle_setup_snapshot_failure
// mark the row failed, or remove its stored object first. Cancel, sign-in and ClientOutdated
// errors are dealt with before this is asked.
bool snapshot_error_retried(const SyncError& error) {
    return is_retryable(error) || std::holds_alternative<errors::Database>(error) ||
           std::holds_alternative<errors::RateLimited>(error) || std::holds_alternative<errors::BackfillHeld>(error) ||
           std::holds_alternative<errors::UploadsDraining>(error) ||
           std::holds_alternative<errors::BackendNotReady>(error) ||
           std::holds_alternative<errors::ParentMissing>(error);
}

// The server's own wait where the error carries one, else the back-off of the count.
std::int64_t snapshot_retry_seconds(const SyncError& error, std::int64_t error_count) {
    const auto own = [](std::uint64_t seconds) {
        return static_cast<std::int64_t>(std::min<std::uint64_t>(seconds, std::uint64_t{1} << 40));
    };
    if (const auto* limited = std::get_if<errors::RateLimited>(&error)) return own(limited->seconds);
    if (const auto* draining = std::get_if<errors::UploadsDraining>(&error)) return own(draining->seconds);
    if (const auto* not_ready = std::get_if<errors::BackendNotReady>(&error)) return own(not_ready->seconds);
    // BackfillHeld, Network, Database and the other retried errors end up here, because only the
    // three above have their seconds read. A row with an error count of 2 then waits 120 s.
    return setup_snapshot_retry_delay(error_count);
}

// Used both as the error text and as the value setup_snapshot_failure_reason compares against, so
// the stored reason can tell a local mismatch from a server refusal. Its "local " prefix also
// places it in the protocol class.
constexpr std::string_view kLocalLengthMismatch = "local setup snapshot length mismatch";

SyncError invalid_presign() { return errors::Api{std::string(kSnapshotInvalidPresign)}; }

// Ties a grant to this row: the key has to end in the row's own id and must be a path, not a URL.
// For id "abc", "u1/setup-snapshots/abc.json.gz" fits, while "setup-snapshots/abc.json.gz" does
// not, because the slash in front belongs to the suffix. What precedes the suffix is not checked
// further.
bool snapshot_key_fits(std::string_view key, std::string_view snapshot_id) {
    const std::string suffix = "/setup-snapshots/" + std::string(snapshot_id) + ".json.gz";
    return key.find("://") == std::string_view::npos && key.ends_with(suffix);
}

// Last stop for a queue write that failed: the wanted transition is not in the database, and the
// pass goes on with only a log line and a queue_write report.
void warn_persist_failure(std::string_view message, const storage::DatabaseError& error) {
    snapshot_log()->warn("{}: {}", message, error.text());
    report_setup_snapshot_failure(SetupSnapshotFailureClass::queue_write);
}

// Uploads one pending row: object (unless stored already), metadata, "synced".
// A stored object's key is written into `row` for the rest of the run.
core::async::Task<std::expected<void, SyncError>> upload_setup_snapshot_row(SyncService& service,
                                                                           const AccountPins& pins,
                                                                           const std::string& user_id,
                                                                           SetupSnapshotQueueRow& row) {
    // Checked before any request, also for a row whose object is already stored. The negative test
    // comes first because the cast would turn -1 into a huge unsigned number. A recorded size of
    // 1200 with 1199 bytes present fails here.
    if (row.raw_snapshot_size_bytes < 0 ||
        static_cast<std::uint64_t>(row.raw_snapshot_size_bytes) != row.raw_snapshot_gzip.size()) {
        co_return std::unexpected(errors::Api{std::string(kLocalLengthMismatch)});
    }
    // A recorded key means an earlier cycle stored the object and failed afterwards, so only the
    // registration is left to do.
    if (!row.raw_snapshot_object_key) {
        ZV_CO_TRY(auto stored,
                  co_await transfer_setup_snapshot_object(service, pins, row, SetupSnapshotObjectOperation::put, true));
        // Taken only after the transfer has finished and released at the end of this block, before
        // the metadata request, so other database users do not wait for the network.
        auto lock = co_await service.db.lock_async();
        auto recorded = storage::record_setup_snapshot_object_key(*lock, row.id, user_id, stored.object_key,
                                                                  snapshot_now_text(service));
        if (!recorded) co_return std::unexpected(errors::Database{recorded.error()});
        // Set only once the database has the key. handle_setup_snapshot_failure reads this field
        // from the same row: without it, a final refusal of the metadata in this pass would mark
        // the row failed and leave its object in the store.
        row.raw_snapshot_object_key = stored.object_key;
    }
    ZV_CO_TRY_VOID(co_await register_setup_snapshot_metadata(service, pins, row));
    auto lock = co_await service.db.lock_async();
    // When this write fails the backend already has the metadata. The Database error schedules a
    // retry, and the later pass skips the put and registers the same snapshot id again.
    auto synced = storage::mark_setup_snapshot_synced(*lock, row.id, user_id, snapshot_now_text(service));
    if (!synced) co_return std::unexpected(errors::Database{synced.error()});
    snapshot_log()->info("[setup-snapshot-sync] snapshot metadata synced");
    co_return std::expected<void, SyncError>{};
}

// The failure policy of one row: no write, parking, a retry time, or giving up.
core::async::Task<void> handle_setup_snapshot_failure(SyncService& service, const AccountPins& pins,
                                                      const std::string& user_id, const SetupSnapshotQueueRow& row,
                                                      const SyncError& error) {
    // The row is not at fault here, so nothing is written: its error count and retry time stay as
    // they were, and it is not pushed back by a sign-out or a cancel.
    if (std::holds_alternative<errors::Cancelled>(error) || std::holds_alternative<errors::NotAuthenticated>(error) ||
        std::holds_alternative<errors::TokenExpired>(error)) {
        co_return;
    }
    const std::string_view reason = setup_snapshot_failure_reason(error);
    storage::Result<void> written;
    if (std::holds_alternative<errors::ClientOutdated>(error)) {
        auto lock = co_await service.db.lock_async();
        written = storage::set_setup_snapshot_deferred(*lock, row.id, user_id, storage::kSetupSnapshotDeferredState,
                                                       service.backend.clock);
    } else if (snapshot_error_retried(error)) {
        // The count is the one read with the batch, before this failure is written. A first
        // failure with count 0 therefore waits 30 s and the next, with count 1, waits 60 s, unless
        // the server named its own wait.
        const std::string retry_at = snapshot_time_after(service, snapshot_retry_seconds(error, row.sync_error_count));
        auto lock = co_await service.db.lock_async();
        written = storage::schedule_setup_snapshot_retry(*lock, row.id, user_id, reason, snapshot_now_text(service),
                                                         retry_at);
    } else if (row.raw_snapshot_object_key) {
        // Giving up a row with a stored object has to remove that object too. The clean-up writes
        // the row's transition itself, hence the return past the shared check below.
        co_await clean_up_setup_snapshot_object(service, pins, user_id, row, reason);
        co_return;
    } else {
        auto lock = co_await service.db.lock_async();
        written = storage::mark_setup_snapshot_failed_terminal(*lock, row.id, user_id, reason, service.backend.clock);
    }
    if (!written) warn_persist_failure("[setup-snapshot-sync] failed to persist queue transition", written.error());
}

}  // namespace

std::string setup_snapshot_presign_body(SetupSnapshotObjectOperation operation, const SetupSnapshotQueueRow& row) {
    core::Json body = core::Json::object();
    const bool put = operation == SetupSnapshotObjectOperation::put;
    body["operation"] = put ? "put" : "delete";
    body["snapshot_id"] = row.id;
    if (put) {
        body["session_id"] = row.session_id;
        // Counted from the bytes themselves, as is the Content-Length header of the later PUT, so
        // the announced and the sent length agree.
        body["content_length"] = static_cast<std::uint64_t>(row.raw_snapshot_gzip.size());
    }
    return core::write_json(body);
}

std::expected<SetupSnapshotPresignResponse, std::string> parse_setup_snapshot_presign_response(std::string_view body) {
    auto parsed = core::parse_strict(body);
    if (!parsed) return std::unexpected(std::move(parsed.error().message));
    auto record = core::Record::read(*parsed, kSnapshotPresignShape);
    if (!record) return std::unexpected(std::move(record.error().message));
    SetupSnapshotPresignResponse reply;
    // Each pair holds a pointer into `reply`, so the loop fills the struct in place. The first
    // absent or non-string value ends it with an error, and a partly filled reply never leaves the
    // function.
    for (auto [field, slot] : {std::pair{"url", &reply.url}, std::pair{"method", &reply.method},
                               std::pair{"expires_at", &reply.expires_at}, std::pair{"object_key", &reply.object_key}}) {
        auto value = record->get<std::string>(field);
        if (!value) return std::unexpected(std::move(value.error().message));
        *slot = std::move(*value);
    }
    return reply;
}

std::int64_t setup_snapshot_retry_delay(std::int64_t error_count) {
    if (error_count <= 0) return 30;
    // The exponent stops at 7, which keeps the shift in range for any count: 1 gives 60 s, 3 gives
    // 240 s, and 7 or 50 both give 3,840 s.
    return std::int64_t{30} << std::min<std::int64_t>(error_count, 7);
}

std::string_view setup_snapshot_failure_reason(const SyncError& error) {
    // The returned views point at constant text, so callers may keep them after the error is gone
    // and across a suspension. The generic last case takes every error type not listed, which
    // means a newly added type reads as a terminal rejection until it gets its own line.
    return std::visit(
        core::Overloaded{
            [](const errors::Network&) -> std::string_view { return "setup snapshot network error"; },
            [](const errors::Storage&) -> std::string_view { return "setup snapshot storage error"; },
            [](const errors::PresignExpired&) -> std::string_view { return "setup snapshot storage error"; },
            // The row's own bytes disagree with its size: the server was never asked.
            [](const errors::Api& api) -> std::string_view {
                return api.text == kLocalLengthMismatch ? kLocalLengthMismatch : "setup snapshot server rejection";
            },
            [](const errors::InvalidData&) -> std::string_view { return "setup snapshot server rejection"; },
            [](const errors::Database&) -> std::string_view { return "local setup snapshot database error"; },
            [](const errors::RateLimited&) -> std::string_view { return "setup snapshot rate limited"; },
            [](const errors::BackfillHeld&) -> std::string_view { return "setup snapshot rate limited"; },
            [](const errors::UploadsDraining&) -> std::string_view { return "setup snapshot uploads draining"; },
            [](const errors::BackendNotReady&) -> std::string_view { return "setup snapshot service not ready"; },
            [](const errors::ParentMissing&) -> std::string_view { return "setup snapshot waits for its session"; },
            [](const auto&) -> std::string_view { return "setup snapshot terminal rejection"; },
        },
        error);
}

std::string_view setup_snapshot_failure_class_text(SetupSnapshotFailureClass failure_class) {
    switch (failure_class) {
        case SetupSnapshotFailureClass::local_database: return "local_database";
        case SetupSnapshotFailureClass::server_5xx: return "server_5xx";
        case SetupSnapshotFailureClass::protocol: return "protocol";
        case SetupSnapshotFailureClass::queue_read: return "queue_read";
        case SetupSnapshotFailureClass::queue_write: return "queue_write";
    }
    return "protocol";
}

std::optional<SetupSnapshotFailureClass> setup_snapshot_failure_class(const SyncError& error) {
    if (std::holds_alternative<errors::Database>(error)) return SetupSnapshotFailureClass::local_database;
    const auto* api = std::get_if<errors::Api>(&error);
    if (api == nullptr) return std::nullopt;
    const std::string& text = api->text;
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    // The status is recognised by the text's form, three digits and a colon: "503: busy" counts,
    // "5030" does not. The length test must stay first, as the four index reads depend on it.
    if (text.size() >= 4 && text[0] == '5' && digit(text[1]) && digit(text[2]) && text[3] == ':') {
        return SetupSnapshotFailureClass::server_5xx;
    }
    if (text.starts_with("invalid ") || text.starts_with("local ")) return SetupSnapshotFailureClass::protocol;
    return std::nullopt;
}

void report_setup_snapshot_failure(SetupSnapshotFailureClass failure_class) {
    const std::uint32_t bit = std::uint32_t{1} << static_cast<unsigned>(failure_class);
    // fetch_or returns the mask from before the call, so of several threads reporting one class
    // only the first gets past this line. The bit is set even with no sender installed, and such a
    // failure is not sent later, so the sender has to be in place before the first pass.
    if ((reported_snapshot_classes().fetch_or(bit) & bit) != 0) return;
    SnapshotFailureSender& sender = snapshot_failure_sender();
    std::lock_guard lock(sender.mutex);
    if (sender.send) sender.send(setup_snapshot_failure_class_text(failure_class));
}

// An empty function switches sending off. Because the mutex is also held during a send, the
// previous callback is neither running nor called again once this returns.
void set_setup_snapshot_failure_sender(std::function<void(std::string_view failure_class)> send) {
    SnapshotFailureSender& sender = snapshot_failure_sender();
    std::lock_guard lock(sender.mutex);
    sender.send = std::move(send);
}

SyncError setup_snapshot_reply_error(const HttpResponse& reply) {
    const auto text = response_body(reply);
    return api_error_for_status(reply.status, text ? *text : std::string_view(), parse_retry_after(reply.headers));
}

core::async::Task<std::expected<SetupSnapshotPresignResponse, SyncError>> transfer_setup_snapshot_object(
    SyncService& service, const AccountPins& pins, const SetupSnapshotQueueRow& row,
    SetupSnapshotObjectOperation operation, bool honour_cancel) {
    const bool put = operation == SetupSnapshotObjectOperation::put;
    const std::string_view method = put ? "PUT" : "DELETE";
    // The second round exists only for a link that is out of time, either by the local clock or by
    // the store's answer; other failures return from the first. Each round reads the token anew
    // and asks for a new link.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // The upload passes true here. The clean-up passes false, so a removal already begun is
        // carried through even if the cycle is cancelled.
        if (honour_cancel && service.state->control().cancelled()) co_return std::unexpected(errors::Cancelled{});
        ZV_CO_TRY(auto token, co_await read_access_token(service.backend, pins));

        HttpRequest presign = backend_request(service.backend, "POST", kSetupSnapshotPresignPath, token);
        presign.headers.emplace_back("Content-Type", "application/json");
        presign.body = setup_snapshot_presign_body(operation, row);
        auto presigned = co_await service.backend.client.send(std::move(presign));
        if (!presigned) {
            co_return std::unexpected(map_transport_error(presigned.error(), "setup snapshot presign failed", false));
        }
        if (!snapshot_reply_ok(presigned->status)) co_return std::unexpected(setup_snapshot_reply_error(*presigned));
        const auto text = response_body(*presigned);
        if (!text) co_return std::unexpected(invalid_presign());
        auto grant = parse_setup_snapshot_presign_response(*text);
        if (!grant) co_return std::unexpected(invalid_presign());

        const auto expiry = core::parse_rfc3339(grant->expires_at);
        if (!expiry) co_return std::unexpected(errors::Api{"invalid setup snapshot presign expiry"});
        // The object goes only where the reply points, and only over https.
        const bool accepted = grant->method == method && service.backend.clock.wall_now() < *expiry &&
                              snapshot_key_fits(grant->object_key, row.id) && is_https_url(grant->url);
        if (!accepted) {
            // Only lateness is worth a second request; a wrong method, key or URL on a live link
            // fails at once. If the local clock shows 12:00:01 and the link ends at 12:00:00, a
            // new link is requested, and a second late one is reported as an invalid presign.
            if (attempt == 0 && service.backend.clock.wall_now() >= *expiry) continue;
            co_return std::unexpected(invalid_presign());
        }

        // The link alone grants access: no key and no token go to the store.
        HttpRequest object;
        object.method = std::string(method);
        object.url = grant->url;
        if (put) {
            object.headers = {{"Content-Type", "application/gzip"},
                              {"Content-Length", std::to_string(row.raw_snapshot_gzip.size())}};
            // A copy, not a move: the row is const and its bytes are needed again if the store
            // calls the link expired and a second attempt follows.
            object.body = std::string(row.raw_snapshot_gzip.begin(), row.raw_snapshot_gzip.end());
            object.total_timeout = kObjectPutTimeout;
        }
        auto done = co_await service.backend.client.send(std::move(object));
        if (!done) {
            co_return std::unexpected(
                map_transport_error(done.error(), "setup snapshot storage request failed", true));
        }
        // A 404 on a removal means the object is already gone, which is the wanted state. It lets
        // a clean-up finish when an earlier removal worked but its answer was lost. For a put, 404
        // stays a failure.
        if (snapshot_reply_ok(done->status) || (!put && done->status == 404)) co_return std::move(*grant);
        // The store may refuse for reasons other than time, so object_url_expired decides. Only an
        // expired link earns another attempt; other refusals are storage errors at once.
        if (done->status == 401 || done->status == 403) {
            if (!object_url_expired(*done)) co_return std::unexpected(errors::Storage{std::string(kSnapshotStorageFailed)});
            if (attempt == 0) continue;
            co_return std::unexpected(errors::PresignExpired{});
        }
        co_return std::unexpected(errors::Storage{std::string(kSnapshotStorageFailed)});
    }
    co_return std::unexpected(errors::PresignExpired{});
}

std::expected<std::string, SyncError> setup_snapshot_metadata_body(const SetupSnapshotQueueRow& row) {
    const SyncError bad_diagnostics = errors::Api{"invalid local setup snapshot diagnostics"};
    // The diagnostics must be an object with a "missingIdentityKeys" list of strings:
    // {"missingIdentityKeys":["a"]} passes, {} fails. The list is sent as missing_identity_keys,
    // the rest of the diagnostics is not sent.
    auto diagnostics = core::parse_strict(row.mapping_diagnostics_json);
    if (!diagnostics || !diagnostics->is_object()) return std::unexpected(bad_diagnostics);
    const auto missing = diagnostics->find("missingIdentityKeys");
    if (missing == diagnostics->end()) return std::unexpected(bad_diagnostics);
    auto missing_keys = core::read<std::vector<std::string>>(*missing);
    if (!missing_keys) return std::unexpected(bad_diagnostics);

    // An absent or empty vector is sent as null, which is valid. Text that is present but
    // unreadable fails the row instead of being passed off as "no values".
    core::Json canonical = nullptr;
    if (row.canonical_vector_json && !row.canonical_vector_json->empty()) {
        auto parsed = core::parse_strict(*row.canonical_vector_json);
        if (!parsed) return std::unexpected(errors::Api{"invalid local canonical setup vector"});
        canonical = std::move(*parsed);
    }

    core::Json body = core::Json::object();
    body["snapshot_id"] = row.id;
    body["session_id"] = row.session_id;
    body["sim"] = row.sim;
    body["channel"] = row.channel;
    body["source_run_id"] = row.source_run_id;
    body["raw_snapshot_hash"] = row.raw_snapshot_hash;
    body["raw_snapshot_size_bytes"] = row.raw_snapshot_size_bytes;
    body["captured_at"] = row.captured_at;
    body["parse_status"] = row.parse_status;
    body["parse_error_code"] = core::optional_json(row.parse_error_code);
    body["algorithm"] = core::optional_json(row.algorithm);
    body["fingerprint_version"] = core::optional_json(row.fingerprint_version);
    body["fingerprint_sha256"] = core::optional_json(row.fingerprint_sha256);
    body["car_key"] = core::optional_json(row.car_key);
    body["variant_key"] = core::optional_json(row.variant_key);
    body["value_space"] = core::optional_json(row.value_space);
    // JSON has no way to write NaN or infinity, so a coverage that is not finite is sent without a
    // number.
    body["mapping_coverage"] = std::isfinite(row.mapping_coverage) ? core::Json(row.mapping_coverage) : core::Json();
    body["missing_identity_keys"] = std::move(*missing_keys);
    body["canonical_values"] = std::move(canonical);
    body["exact_eligible"] = row.exact_eligible;
    body["adapter_id"] = core::optional_json(row.adapter_id);
    body["adapter_version"] = core::optional_json(row.adapter_version);
    body["update_count"] = core::optional_json(row.update_count);
    body["is_potentially_mixed"] = row.is_potentially_mixed;
    return core::write_json(body);
}

core::async::Task<std::expected<void, SyncError>> register_setup_snapshot_metadata(SyncService& service,
                                                                                  const AccountPins& pins,
                                                                                  const SetupSnapshotQueueRow& row) {
    // Built before the token is read and before any request, so a row with unreadable stored JSON
    // fails without contacting the backend.
    ZV_CO_TRY(auto body, setup_snapshot_metadata_body(row));
    ZV_CO_TRY(auto token, co_await read_access_token(service.backend, pins));
    ZV_CO_TRY(auto reply,
              co_await send_backend_json(service, std::string(kSetupSnapshotSyncPath), std::move(token),
                  std::move(body)));
    // Comes before the status check, so that refusals are recorded as replies too.
    record_reply_connectivity(service, reply.status);
    if (!snapshot_reply_ok(reply.status)) co_return std::unexpected(setup_snapshot_reply_error(reply));

    const SyncError bad_reply = errors::Api{"invalid setup snapshot sync response"};
    const auto text = response_body(reply);
    if (!text) co_return std::unexpected(bad_reply);
    auto parsed = core::parse_strict(*text);
    if (!parsed) co_return std::unexpected(bad_reply);
    auto record = core::Record::read(*parsed, kSnapshotSyncShape);
    if (!record) co_return std::unexpected(bad_reply);
    auto snapshot_id = record->get<std::string>("snapshot_id");
    if (!snapshot_id) co_return std::unexpected(bad_reply);
    // A success status alone is not enough: an answer about another snapshot must not let the
    // caller mark this row synced.
    if (*snapshot_id != row.id) co_return std::unexpected(errors::Api{"setup snapshot sync response identity mismatch"});
    co_return std::expected<void, SyncError>{};
}

core::async::Task<void> clean_up_setup_snapshot_object(SyncService& service, const AccountPins& pins,
                                                       const std::string& user_id, const SetupSnapshotQueueRow& row,
                                                       std::string_view reason) {
    auto removed =
        co_await transfer_setup_snapshot_object(service, pins, row, SetupSnapshotObjectOperation::remove, false);
    // The removal's own error is dropped: the row simply waits to try again.
    const std::string retry_at = snapshot_time_after(service, setup_snapshot_retry_delay(row.sync_error_count));
    auto lock = co_await service.db.lock_async();
    const std::string now = snapshot_now_text(service);
    // Success closes the row with `reason`. A failure stores no reason, only the state and the
    // retry time, which is why the drain supplies a fixed text when it picks the row up again.
    auto written = removed ? storage::mark_setup_snapshot_cleared(*lock, row.id, user_id, reason, now)
                           : storage::mark_setup_snapshot_cleanup_pending(*lock, row.id, user_id, now, retry_at);
    if (!written) warn_persist_failure("[setup-snapshot-sync] failed to persist cleanup transition", written.error());
}

// `pins` and `user_id` are taken by value because the coroutine outlives the caller's expression:
// the inner tasks hold references to these copies across their suspensions.
core::async::Task<void> drain_setup_snapshot_queue(SyncService& service, AccountPins pins, std::string user_id) {
    if (!account_epoch_current(service.backend, pins.sign_in_generation)) co_return;

    std::vector<SetupSnapshotQueueRow> rows;
    {
        auto lock = co_await service.db.lock_async();
        const std::string now = snapshot_now_text(service);
        // The lambda gives the ZV_TRY steps a place to return to, so a failure at any of them
        // arrives as one result in `read`. Adopting ownerless rows and selecting the due ones
        // share one transaction and one `now`, and the commit is reached only when both worked.
        auto read = [&]() -> storage::Result<std::vector<SetupSnapshotQueueRow>> {
            auto transaction = ZV_TRY(storage::Transaction::begin(*lock));
            ZV_TRY(storage::adopt_ownerless_setup_snapshots(*lock, user_id, now));
            auto due = ZV_TRY(storage::queued_setup_snapshots(*lock, user_id, core::production_environment, now,
                                                              kSetupSnapshotBatch));
            ZV_TRY(transaction.commit());
            return due;
        }();
        if (!read) {
            snapshot_log()->warn("[setup-snapshot-sync] local queue read failed: {}", read.error().text());
            report_setup_snapshot_failure(SetupSnapshotFailureClass::queue_read);
            co_return;
        }
        rows = std::move(*read);
    }

    for (SetupSnapshotQueueRow& row : rows) {
        if (service.state->control().cancelled()) co_return;
        // The metadata of such a row was already given up, so it must not be uploaded again; only
        // the removal of its object is outstanding.
        if (row.sync_state == "delete_pending") {
            co_await clean_up_setup_snapshot_object(service, pins, user_id, row, "setup snapshot metadata rejected");
            continue;
        }
        auto uploaded = co_await upload_setup_snapshot_row(service, pins, user_id, row);
        if (uploaded) continue;
        const SyncError error = std::move(uploaded.error());
        if (const auto failure_class = setup_snapshot_failure_class(error)) {
            report_setup_snapshot_failure(*failure_class);
        }
        co_await handle_setup_snapshot_failure(service, pins, user_id, row, error);
        // Tested after the failure has been written, so the row that ends the pass still gets its
        // retry time.
        if (snapshot_error_stops_drain(error)) co_return;
    }
}

}  // namespace zv::sync
