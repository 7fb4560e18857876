#pragma once

// What the lap and session uploads share: the in-place retry with its
// back-off, one authenticated JSON POST to a backend function (its outcome
// reported to the connectivity tracker, a failed reply classified), and the
// reader of the insert reply both functions answer with.

#include "core/async.hpp"
#include "core/clock.hpp"
#include "sync/backend/http_client.hpp"
#include "sync/service.hpp"
#include "sync/sync_error.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace spdlog {
class logger;
}

namespace zv::sync {

// Log records of the uploads (zarnel_divuved::sync::upload).
const std::shared_ptr<spdlog::logger>& upload_log();

inline constexpr std::uint32_t kUploadAttempts = 3;
inline constexpr std::chrono::milliseconds kBackoffBase{500};

// The wait after failed attempt `attempt` (from 1): the base doubled per
// earlier failure, plus a jitter below a quarter of it taken from the
// nanoseconds of the wall clock's current second (none before 1970).
std::chrono::milliseconds backoff_delay(std::uint32_t attempt, core::WallTime now);

// After a failed attempt: the wait before the next one when the error is
// retryable and attempts remain (logged), none when the failure is final
// (logged as such).
std::optional<std::chrono::milliseconds> retry_wait_after(const SyncService& service, std::string_view label,
                                                          std::uint32_t attempt, std::uint32_t attempts,
                                                          const SyncError& error);
// Whether the cancel flag is up around a back-off wait; `when` names the
// moment in the log line ("during" or "after").
bool retry_cancelled(const SyncService& service, std::string_view label, std::string_view when);

// Runs `attempt` (a callable giving a fresh Task<std::expected<T, SyncError>>
// each time) up to `attempts` times while its failures are retryable. The
// cancel flag is looked at only around the waits: a running attempt is never
// interrupted here. Cancelled around a wait, the last failure is returned.
template <class T, class Attempt>
core::async::Task<std::expected<T, SyncError>> retry_with_backoff(SyncService& service, std::string label,
                                                                  std::uint32_t attempts, Attempt attempt) {
    std::optional<SyncError> last;
    for (std::uint32_t n = 1; n <= attempts; ++n) {
        std::expected<T, SyncError> result = co_await attempt();
        if (result) co_return result;
        const auto wait = retry_wait_after(service, label, n, attempts, result.error());
        if (!wait) co_return result;
        if (retry_cancelled(service, label, "during")) co_return result;
        last = std::move(result.error());
        co_await core::async::sleep_for(*wait);
        if (retry_cancelled(service, label, "after")) co_return std::unexpected(std::move(*last));
    }
    if (last) co_return std::unexpected(std::move(*last));
    co_return std::unexpected(sync_errors::Api{"retry_with_backoff: no attempts made"});
}

// One POST of a JSON body to a backend function with the key and the bearer
// token, answered with any status. A transport failure counts against
// connectivity and is Network; judging the reply (and reporting it to the
// tracker) is the caller's.
core::async::Task<std::expected<HttpResponse, SyncError>> send_backend_json(SyncService& service, std::string path,
                                                                           std::string access_token, std::string body);

// A backend reply as the connectivity tracker counts it: a 5xx against, any
// other status for.
void record_reply_connectivity(SyncService& service, long status);

// One POST of a JSON body to a backend function with the key and the bearer
// token. A 2xx gives the reply's body; a transport failure is Network; any
// other status is classified with its body and Retry-After. A transport
// failure or a 5xx counts against connectivity, every other answer for it.
// The client's own time-outs apply; the request is not cancellable.
core::async::Task<std::expected<std::string, SyncError>> post_backend_json(SyncService& service, std::string path,
                                                                           std::string access_token, std::string body);

// One element of the reply of the lap and session functions.
struct InsertReply {
    std::string id;
    bool source_identity = false;  // absent or null reads as false

    friend bool operator==(const InsertReply&, const InsertReply&) = default;
};

// A JSON array of objects with a text "id" and an optional boolean or null
// "source_identity"; other keys are ignored. The error is the reader's text.
std::expected<std::vector<InsertReply>, std::string> parse_insert_reply(std::string_view body);

}  // namespace zv::sync
