#pragma once

// The one shared state of the connection to the hosted backend: its origin
// and key, the HTTP client, the signed-in account's token and counters, and
// the server-directed holds that the upload phases record and read. Created
// once by the start-up hook after the database opened; every backend caller
// holds it by shared pointer. Nothing in it is persisted.
//
// The signed-in user id, the sync-in-progress flag, the sync loop's wake-up
// and the upload slot live in core::SyncState, which the modules below the
// sync engine read; the service holds that same state rather than a copy.

#include "core/async.hpp"
#include "core/clock.hpp"
#include "core/operations.hpp"
#include "core/sync_state.hpp"
#include "storage/local_database.hpp"
#include "sync/connectivity.hpp"
#include "sync/http_client.hpp"
#include "sync/sync_error.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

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

// While the expiry lies ahead, sessions that started at or before the cutoff wait.
struct BackfillHold {
    core::MonotonicTime expiry;
    core::WallTime cutoff;

    friend bool operator==(const BackfillHold&, const BackfillHold&) = default;
};

// After a failed check of the unowned sessions against the cloud: the sign-in
// generation it ran for and the instant before which that generation is not
// checked again.
struct AdoptionRetry {
    std::uint64_t generation = 0;
    core::MonotonicTime not_before;
};

struct SyncServiceSetup {
    std::string base_url;
    std::string api_key;
    storage::LocalDatabase database;
    core::SharedSyncState state;
    core::async::Executor blocking;  // runs the HTTP exchanges
    const core::Clock* clock = nullptr;  // the system clock when absent
    HttpClientSettings http{};
    // Shared with the application state's status reads; a new one when absent.
    std::shared_ptr<ConnectivityTracker> connectivity{};
    // The longest unpaused time one sync cycle may take.
    std::chrono::seconds cycle_deadline{1800};
};

// A track layout: its id and configuration (absent is a value of its own).
using TrackLayoutKey = std::pair<std::int32_t, std::optional<std::string>>;

// An outline the backend is not ready to take: when to offer it again and
// the wait that led there.
struct OutlineBackoff {
    core::MonotonicTime retry_at;
    std::chrono::seconds wait{0};
};

// A session the cloud accepted without recording its source identity: the
// key that was sent and when.
struct SentProgrammeIdentity {
    std::string key;
    core::MonotonicTime at;
};

struct SyncService {
    explicit SyncService(SyncServiceSetup setup);
    SyncService(const SyncService&) = delete;
    SyncService& operator=(const SyncService&) = delete;

    // Backend origin (scheme and host) and publishable key; empty means not configured.
    const std::string base_url;
    const std::string api_key;
    const std::chrono::seconds cycle_deadline{1800};
    const std::chrono::seconds programme_identity_window{1800};
    const std::chrono::milliseconds upload_spacing{200};
    const HttpClient client;
    const storage::LocalDatabase db;
    const core::SharedSyncState state;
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
    // Waiting on it does not change the service: const holders may wait too.
    mutable core::WakeAllSignal account_change_notify;
    core::async::Mutex<std::optional<core::MonotonicTime>> auth_cooldown_until;
    core::async::Mutex<std::optional<ServerPause>> server_pause;
    core::async::Mutex<std::optional<BackfillHold>> backfill_hold;
    // Interrupted uploads in a row, per lap id.
    core::async::Mutex<std::unordered_map<std::string, std::uint32_t>> lap_interruptions;
    // Until when the backend counts as ready without a new capability probe.
    core::async::Mutex<std::optional<core::MonotonicTime>> backend_ready_at;
    std::atomic<std::uint32_t> backend_not_ready_count{0};
    // Sessions adopted by cycles and not yet announced.
    std::atomic<std::uint32_t> adopted_sessions{0};
    // The sign-in generation whose unowned sessions the cloud last settled; the maximum before any.
    std::atomic<std::uint64_t> adoption_checked_generation{std::numeric_limits<std::uint64_t>::max()};
    core::async::Mutex<std::optional<AdoptionRetry>> adoption_retry;
    const std::chrono::milliseconds adoption_retry_delay{600'000};
    // Per session id, the digest of the last body the cloud accepted in this
    // process: an unchanged session is not sent again. Memory only.
    core::async::Mutex<std::unordered_map<std::string, std::uint64_t>> session_record_memory;
    // Sessions whose source identity the cloud accepted without recording it.
    core::async::Mutex<std::unordered_map<std::string, SentProgrammeIdentity>> programme_identity_memory;
    // Per session, how often its children were refused for a missing parent
    // (saturating); from 3 on they wait for a restart. Memory only.
    core::async::Mutex<std::unordered_map<std::string, std::uint32_t>> parent_missing_counts;
    // Set once the backend turned out to lack the canonical id columns of
    // races: from then on races are read with names only.
    std::atomic<bool> no_canonical_race_ids{false};
    // Outlines held back after a "not yet" answer; memory only.
    core::async::Mutex<std::map<TrackLayoutKey, OutlineBackoff>> track_outline_backoff;

    // The signed-in user id, the one core::SyncState holds.
    core::LockedText& user_id() const { return state->user_id_lock(); }
    std::atomic<bool>& sync_in_progress() const { return *state->sync_in_progress_flag(); }
    bool configured() const { return !base_url.empty() && !api_key.empty(); }
};

using SharedSyncService = std::shared_ptr<SyncService>;

// A backend request by the convention every caller follows: the origin
// followed by `path`, then after the client's default headers "apikey" and
// "Authorization: Bearer <token>".
HttpRequest backend_request(const SyncService& service, std::string method, std::string_view path,
                            std::string_view access_token);

// Whole seconds of a "Retry-After" header given as a number; none when absent,
// not visible ASCII, not an optional "+" and decimal digits, or too large.
// An HTTP-date counts as absent.
std::optional<std::uint64_t> parse_retry_after(const HeaderList& headers);

// Whether the account a task started under is still the current one: true
// without a pin (the sign-in generation the task carries, when it carries one).
bool account_epoch_current(const SyncService& service, std::optional<std::uint64_t> pinned_epoch);

// Stores (now + seconds, reason) as the latest server pause, unless the
// calling task's pinned epoch is stale: an answer meant for an earlier account
// never pauses the uploads of the account signed in since.
void record_server_pause(SyncService& service, std::uint64_t seconds, ServerPauseReason reason,
                         std::optional<std::uint64_t> pinned_epoch);

// Empties the server pause, then the backfill hold (at sign-in and sign-out).
void clear_server_holds(SyncService& service);

// The backfill hold while its expiry lies strictly ahead; an elapsed one is left in place.
std::optional<BackfillHold> active_backfill_hold(SyncService& service);

// Counts one more interrupted upload of the lap. From the third in a row the
// lap cools down: 60 s, doubling up to 300 s. None below three or when the
// table's lock is unusable.
std::optional<std::uint64_t> note_lap_interruption(SyncService& service, std::string_view lap_id);
void clear_lap_interruptions(SyncService& service, std::string_view lap_id);

// Lengthens each "backend not ready" wait while the backend keeps answering
// so: 60 s doubling to 900 s, at least what the server asked, at most an
// hour; forgets that the backend was ready. Other errors pass unchanged.
SyncError escalate_backend_not_ready(SyncService& service, SyncError error);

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
