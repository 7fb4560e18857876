/*
 * Takes one lap through a size check, the blob's PUT and the record's POST, in that order because
 * the record carries the URL the PUT returned. Each request has its own retry loop, and an error
 * that outlasts it becomes the lap's result. What happens to a stored blob after a failure depends
 * on whether the cloud may already hold the record: if it may, the blob stays, otherwise it is
 * deleted or its key queued locally. The user id is read once at the start, so the record and the
 * queued key name the same user.
 */
#include "sync/uploads/lap_upload.hpp"

#include "core/log_fmt.hpp"
#include "core/try.hpp"
#include "storage/sessions/deletion_marks.hpp"
#include "storage/recordings/sample_blob.hpp"
#include "sync/uploads/object_store.hpp"
#include "sync/uploads/upload_request.hpp"

#include <fmt/format.h>

#include <chrono>
#include <optional>

namespace zv::sync {

namespace {

// Every key built here begins with this, queued orphans included, so it must agree with where the
// blobs are really stored.
constexpr std::string_view kObjectEnvironment = "production";
constexpr std::size_t kBytesPerMegabyte = 1'048'576;

// Monotonic time keeps durations right when the wall clock is changed; the cast cuts fractions, so
// 1.9 ms reads as 1 ms.
std::chrono::milliseconds since(const SyncService& service, core::MonotonicTime start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(service.backend.clock.monotonic_now() - start);
}

// Deletes the lap's blob again; a failed delete queues its key. Never changes
// the upload's result, so its failures are only logged.
core::async::Task<void> remove_orphaned_blob(SyncService& service, AccountPins pins, const LapUploadRecord& lap,
                                             const std::string& user_id, std::string_view reason,
                                             std::string_view queue_failure) {
    // The request runs before the database is locked, so a slow network does not keep other
    // database work waiting.
    auto deleted = co_await run_r2_operation(service, pins, lap.id);
    if (deleted) co_return;
    upload_log()->warn("[sync-lap] R2 cleanup failed for lap {}, queuing orphan: {}", lap.id,
                       fmt_sync_error(deleted.error()));
    const std::string key = lap_object_key(user_id, lap.id);
    auto db = co_await service.db.lock_async();
    if (auto queued = storage::enqueue_r2_orphan(*db, key, user_id, reason); !queued) {
        // `fmt::runtime` turns off the compile-time check of the format, so each caller's text
        // must ask for no more than the one argument given here.
        upload_log()->warn(fmt::runtime(queue_failure), queued.error().text());
    }
}

}  // namespace

// The key follows from the two ids alone, so it can be rebuilt for a cleanup without being kept
// from the upload.
std::string lap_object_key(std::string_view user_id, std::string_view lap_id) {
    return fmt::format("{}/users/{}/laps/{}.json.gz", kObjectEnvironment, user_id, lap_id);
}

// The token is held by value for the whole task, but `lap` and `service` are references and must
// outlive it.
core::async::Task<std::expected<std::string, SyncError>> upload_lap(SyncService& service, AccountPins pins,
                                                                   std::string access_token,
                                                                   const LapUploadRecord& lap) {
    const auto started = service.backend.clock.monotonic_now();
    const std::size_t blob_size = lap.telemetry_blob.size();
    upload_log()->info("[sync-lap] Uploading lap {} (session: {}, time: {}ms, blob: {} bytes)", lap.lap_number,
                       lap.session_id, lap.lap_time_ms, blob_size);

    std::string user_id;
    {
        // The id is copied out so that the user lock is not held through the requests that follow.
        auto user = co_await service.user_id().read_async();
        if (!*user) co_return std::unexpected(sync_errors::NotAuthenticated{});
        user_id = **user;
    }

    // One limit for every path: no reader accepts a larger stored blob, so
    // the cloud must not hold one either.
    if (blob_size > storage::kMaxCompressedBlobBytes) {
        upload_log()->error("Telemetry blob too large ({} bytes) for lap {}, skipping upload", blob_size, lap.id);
        co_return std::unexpected(sync_errors::Api{fmt::format(
            "Telemetry blob exceeds {} MB size limit", storage::kMaxCompressedBlobBytes / kBytesPerMegabyte)});
    }

    // Stays empty when no blob is sent. Both the record's body and the cleanup after a failed POST
    // go by it.
    std::optional<std::string> telemetry_url;
    // A blob of 49 bytes is left out and the lap still gets its record; one of 50 bytes is sent.
    if (blob_size >= kSmallestStoredBlob) {
        // Copied once for all attempts. The lambda captures it by reference, which holds because
        // the retry loop is awaited within this frame.
        const std::string blob(lap.telemetry_blob.begin(), lap.telemetry_blob.end());
        auto stored = co_await retry_with_backoff<std::string>(
            service, "r2-upload", kUploadAttempts, [&]() -> core::async::Task<std::expected<std::string, SyncError>> {
                const auto attempt_start = service.backend.clock.monotonic_now();
                // The presigned grant is requested anew in each attempt, so a retry does not lean
                // on an older one. Success and failure are both logged, with the time of this
                // attempt alone.
                auto grant = co_await presign_and_request(service, pins, ObjectOperation::put, lap.id, blob, true);
                log_r2_operation(ObjectOperation::put, grant.has_value(), since(service, attempt_start), blob_size);
                if (!grant) co_return std::unexpected(std::move(grant.error()));
                co_return std::move(grant->telemetry_url);
            });
        if (!stored) {
            // The laps phase logs the whole error; its reason is enough here.
            upload_log()->warn("Failed to upload telemetry to R2 for lap {}: {}", lap.lap_number,
                               sync_error_reason(stored.error()));
            co_return std::unexpected(std::move(stored.error()));
        }
        telemetry_url = std::move(*stored);

        // At this point the blob is up but this run has posted no record for it, so a cancelled
        // cycle can still take it back. Once the POST has begun, only its result decides about the
        // blob.
        if (service.state->control().cancelled()) {
            upload_log()->info("[sync-lap] Cancelled between R2 and Supabase for lap {}, cleaning up R2 blob",
                               lap.lap_number);
            co_await remove_orphaned_blob(service, pins, lap, user_id, storage::kOrphanCancelCleanupFailed,
                                          "[r2-orphan] Failed to queue cancellation orphan: {}");
            co_return std::unexpected(sync_errors::Cancelled{});
        }
    }

    // Built once before the loop, so every attempt posts the same bytes.
    const std::string body = lap_upload_body(lap, user_id, telemetry_url);
    auto registered = co_await retry_with_backoff<std::string>(
        service, "supabase-lap", kUploadAttempts,
        [&]() -> core::async::Task<std::expected<std::string, SyncError>> {
            ZV_CO_TRY(auto reply, co_await post_backend_json(service, std::string(kLapUploadPath), access_token, body));
            auto rows = parse_insert_reply(reply);
            // An unreadable reply does not show that the record was refused, so it is reported as
            // a network error and not as a rejection.
            if (!rows) co_return std::unexpected(sync_errors::Network{std::move(rows.error())});
            if (rows->empty()) co_return lap.id;
            co_return std::move(rows->front().id);
        });
    if (registered) {
        upload_log()->info("[sync-lap] OK: lap={} session={} in {}ms", lap.lap_number, lap.session_id,
                           since(service, started).count());
        co_return std::move(*registered);
    }

    const SyncError& error = registered.error();
    // Without a stored blob there is nothing to keep or delete, so the error goes straight back.
    if (!telemetry_url) co_return std::unexpected(error);
    if (!is_permanent_client_error(error)) {
        // The record may have been stored before the reply was lost: its blob stays.
        upload_log()->warn("[sync-lap] POST for lap {} may have committed ({}); keeping its telemetry",
                           lap.lap_number, sync_error_reason(error));
        co_return std::unexpected(error);
    }
    upload_log()->warn("[sync-lap] Supabase POST failed for lap {}, cleaning up R2 blob", lap.lap_number);
    // Only an outright refusal leads here, which means that no record came of this POST. The
    // cleanup cannot alter the result: the caller gets the POST's error even if the deletion fails
    // too.
    co_await remove_orphaned_blob(service, pins, lap, user_id, storage::kOrphanPostFailedCleanup,
                                  "[r2-orphan] Failed to queue post-upload orphan: {}");
    co_return std::unexpected(error);
}

}  // namespace zv::sync
