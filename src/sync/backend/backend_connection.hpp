#pragma once

// The connection to the hosted backend: its origin and key, the HTTP client,
// the clock its waits are measured on, the signed-in account's token and
// counters, and the holds the server directed. Nothing in it is persisted.

#include "core/async.hpp"
#include "core/clock.hpp"
#include "core/sync_state.hpp"
#include "sync/backend/connectivity.hpp"
#include "sync/backend/http_client.hpp"
#include "sync/sync_error.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zv::sync {

// Why the server asked every client to wait; the texts go to events, status and logs.
enum class ServerPauseReason : std::uint8_t {
    rate_limited = 0,
    uploads_draining = 1,
    backend_unavailable = 2,
    none = 3,  // where a record needs a reason and has none
};

// "rate_limited", "uploads_draining", "backend_unavailable"; none reads as "rate_limited".
std::string_view server_pause_reason_text(ServerPauseReason reason);

struct ServerPause {
    core::MonotonicTime until;
    ServerPauseReason reason = ServerPauseReason::none;

    friend bool operator==(const ServerPause&, const ServerPause&) = default;
};

struct BackendConnectionSetup {
    std::string base_url;
    std::string api_key;
    core::async::Executor blocking;      // runs the HTTP exchanges
    const core::Clock* clock = nullptr;  // the system clock when absent
    HttpClientSettings http{};
    // A new one when absent.
    std::shared_ptr<ConnectivityTracker> connectivity{};
};

struct BackendConnection {
    explicit BackendConnection(BackendConnectionSetup setup);
    BackendConnection(const BackendConnection&) = delete;
    BackendConnection& operator=(const BackendConnection&) = delete;

    // Backend origin (scheme and host) and publishable key; empty means not configured.
    const std::string base_url;
    const std::string api_key;
    const HttpClient client;
    const core::Clock& clock;
    // Every sync request reports its outcome here.
    const std::shared_ptr<ConnectivityTracker> connectivity;

    // The bearer token of the signed-in account; written only by sign-in and sign-out.
    core::LockedText access_token;
    // Advanced by every sign-in and sign-out: work begun under another generation is dropped.
    std::atomic<std::uint64_t> sign_in_generation{0};
    // Advanced by sign-in, sign-out, the drop of a refused token and the reset
    // of all data; what an owner scope carries. The auth-scope revision is formed from it.
    std::atomic<std::uint64_t> account_epoch{1};
    // Waiting on it does not change the connection: const holders may wait too.
    mutable core::WakeAllSignal account_change_notify;
    core::async::Mutex<std::optional<core::MonotonicTime>> auth_cooldown_until;
    core::async::Mutex<std::optional<ServerPause>> server_pause;
    // Until when the backend counts as ready without a new capability probe.
    core::async::Mutex<std::optional<core::MonotonicTime>> backend_ready_at;
    std::atomic<std::uint32_t> backend_not_ready_count{0};

    bool configured() const { return !base_url.empty() && !api_key.empty(); }
};

// A backend request by the convention every caller follows: the origin
// followed by `path`, then after the client's default headers "apikey" and
// "Authorization: Bearer <token>".
HttpRequest backend_request(const BackendConnection& backend, std::string method, std::string_view path,
                            std::string_view access_token);

// Whole seconds of a "Retry-After" header given as a number; none when absent,
// not visible ASCII, not an optional "+" and decimal digits, or too large.
// An HTTP-date counts as absent.
std::optional<std::uint64_t> parse_retry_after(const HeaderList& headers);

// Whether the account a task started under is still the current one: true
// without a pin (the sign-in generation the task carries, when it carries one).
bool account_epoch_current(const BackendConnection& backend, std::optional<std::uint64_t> pinned_epoch);

// Stores (now + seconds, reason) as the latest server pause, unless the
// calling task's pinned epoch is stale: an answer meant for an earlier account
// never pauses the uploads of the account signed in since.
void record_server_pause(BackendConnection& backend, std::uint64_t seconds, ServerPauseReason reason,
                         std::optional<std::uint64_t> pinned_epoch);

// Lengthens each "backend not ready" wait while the backend keeps answering
// so: 60 s doubling to 900 s, at least what the server asked, at most an
// hour; forgets that the backend was ready. Other errors pass unchanged.
SyncError escalate_backend_not_ready(BackendConnection& backend, SyncError error);

// The auth-scope revision that the front end confirms for a sign-in revision:
// "{revision - 1}:true" (0 for a revision of 0).
std::string auth_scope_revision_text(std::uint64_t account_epoch);

// Succeeds with `account_epoch` when `expected` is its auth-scope revision
// text to the byte; otherwise the plain refusal the front end shows.
std::expected<std::uint64_t, std::string> ensure_account_unchanged(std::uint64_t account_epoch,
                                                                   std::string_view expected);

inline constexpr std::string_view kAccountChangedBeforeConfirmation =
    "Account changed before confirmation. Refresh and try again.";

}  // namespace zv::sync
