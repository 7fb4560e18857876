/*
 * Answers the status poll by letting one caller compute the reply while others wait for it.
 * get_status picks leader or follower under the slot's mutex: the first caller installs a Flight
 * and runs compute_status, and callers that arrive before that flight holds the database wait on
 * it. Leading hands the result to the followers through land, also when the leader is dropped
 * early, in which case they start over. The connectivity and database count replies are built
 * directly, without flights.
 */
#include "commands/sync/status.hpp"

#include "core/command_error.hpp"
#include "core/hash.hpp"
#include "core/log_fmt.hpp"
#include "storage/uploads/lap_upload_rows.hpp"
#include "storage/lock_watch.hpp"
#include "storage/sessions/session_record.hpp"
#include "storage/uploads/sync_bookkeeping.hpp"
#include "storage/time_text.hpp"
#include "sync/backend/connectivity.hpp"
#include "sync/cycle/upload_status.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <utility>
#include <vector>

namespace zv::commands {

using core::log::logger;

// A finished computation (the reply or the failure text), or none when its
// leader went away before it finished and the followers must start again.
struct StatusFlights::Flight {
    // True once the leader holds the database. A call arriving after that could miss a newer
    // change in the reading, so it opens a flight of its own.
    std::atomic<bool> started{false};
    std::mutex mutex;
    // Two levels: the outer one is empty while the computation runs, the inner one is empty when
    // the flight was abandoned. Guarded by `mutex`.
    std::optional<std::optional<CommandReply>> outcome;
    core::WakeAllSignal done;
};

namespace {

using core::log::logger;

using Flight = StatusFlights::Flight;

// Hashed ahead of the account's fields; changing this text changes the key of every account.
constexpr std::string_view kNavigationDomain = "zarnel/workspace-navigation-account/v1";

// Tells a real date from an unset or broken clock value: 1970-01-01 fails, 2008-01-01 passes.
bool from_2008(core::WallTime t) {
    const std::chrono::year_month_day day{std::chrono::floor<std::chrono::days>(t)};
    return day.year() >= std::chrono::year{2008};
}

core::Json latest_session_json(const storage::SessionRecord& session, core::WallTime now) {
    // Falls back from the start time to the creation time and then to now, so a session with
    // started_at in 1970 and created_at in 2024 reports the 2024 time.
    core::WallTime started = now;
    if (from_2008(session.started_at)) {
        started = session.started_at;
    } else if (from_2008(session.created_at)) {
        started = session.created_at;
    }
    return core::Json{{"trackName", session.track_name},
                      {"carName", session.car_name},
                      {"totalLaps", session.total_laps},
                      {"bestLapTime", session.best_lap_time_ms ? core::Json(lap_time_text(*session.best_lap_time_ms))
                                                               : core::Json(nullptr)},
                      {"startedAt", storage::rfc3339_text(started)}};
}

struct DatabaseReadings {
    storage::PendingCounts pending;
    storage::SyncBacklogCounts backlog;
    std::optional<storage::SessionRecord> latest;
    bool iracing_running = false;
};

// Marks the flight finished (or abandoned when `outcome` is empty), wakes
// its followers and frees the slot for the next computation.
void land(StatusFlights& flights, const std::shared_ptr<Flight>& flight, std::optional<CommandReply> outcome) {
    // Set before the slot is freed, so a call that slips in between opens a new flight instead of
    // taking this finished result.
    flight->started.store(true);
    {
        std::lock_guard lock(flight->mutex);
        // The first outcome stands; a later landing can't replace a reply that followers may
        // already have read.
        if (!flight->outcome) flight->outcome = std::move(outcome);
    }
    flight->done.notify_all();
    std::lock_guard lock(flights.mutex);
    // A newer leader may have taken the slot since `started` became true; resetting without this
    // comparison would drop its flight and split its followers.
    if (flights.current == flight) flights.current.reset();
}

// The leader's guard: a leader dropped before it finished leaves its followers an abandoned flight.
class Leading {
public:
    Leading(std::shared_ptr<StatusFlights> flights, std::shared_ptr<Flight> flight)
        : flights_(std::move(flights)), flight_(std::move(flight)) {}
    // Not copyable, since two guards would both land the same flight.
    Leading(const Leading&) = delete;
    Leading& operator=(const Leading&) = delete;
    // Runs with flight_ still set when the coroutine is destroyed at a suspension point or an
    // exception leaves compute_status.
    ~Leading() {
        if (flight_) land(*flights_, flight_, std::nullopt);
    }
    void finish(const CommandReply& reply) {
        land(*flights_, flight_, reply);
        // Disarms the destructor, and ends the use of flight(), which would now dereference null.
        flight_.reset();
    }
    Flight& flight() { return *flight_; }

private:
    std::shared_ptr<StatusFlights> flights_;
    std::shared_ptr<Flight> flight_;
};

core::async::Task<CommandReply> compute_status(StatusState& state, Flight& flight) {
    sync::SyncService& service = *state.service;
    DatabaseReadings read;
    {
        auto lock = co_await service.db.lock_async();
        // Set only after the wait for the database, so the calls that came during that wait share
        // this reading.
        flight.started.store(true);
        const storage::DbHoldGuard hold("get_status");
        auto pending = storage::pending_upload_counts(*lock);
        if (!pending) co_return std::unexpected(pending.error().text());
        read.pending = *pending;
        auto backlog = storage::active_account_sync_backlog(*lock);
        if (!backlog) co_return std::unexpected(backlog.error().text());
        read.backlog = *backlog;
        auto latest = storage::latest_uploaded_session(*lock, service.backend.clock);
        if (!latest) co_return std::unexpected(latest.error().text());
        read.latest = std::move(*latest);
        // No probe at all reads as no, while a probe that answers nothing stays unknown and keeps
        // the last stored value.
        const std::optional<bool> seen = state.probe_iracing ? state.probe_iracing() : std::optional<bool>(false);
        read.iracing_running = state.iracing_running->record(seen);
    }
    const bool online = service.backend.connectivity->is_online();
    const bool logged_in = service.state->signed_in();
    const sync::UploadStatus upload = sync::current_upload_status(
        service, *service.backend.connectivity,
        sync::UploadStatusReadings{
            .logged_in = logged_in, .auto_sync_paused = state.auto_sync_paused->load(), .backlog = read.backlog});

    // Both counters are read before the account and compared after it. If a sign-in or switch
    // moved either one in between, the key stays null rather than naming an account that no longer
    // fits the rest of the reply.
    const std::uint64_t generation = service.backend.sign_in_generation.load();
    const std::uint64_t epoch = service.backend.account_epoch.load();
    const std::optional<core::AccountKey> account = core::current_account(*service.state);
    core::Json navigation = nullptr;
    if (logged_in && account && service.backend.sign_in_generation.load() == generation &&
        service.backend.account_epoch.load() == epoch) {
        navigation = navigation_account_key(*account);
    }

    // authGeneration is the epoch less one, held at 0 because the unsigned value would wrap:
    // epochs 0 and 1 give 0, 5 gives 4. pendingUploads is the sum of the two counts after it, so 2
    // sessions and 7 laps give 9.
    core::Json reply{
        {"isIracingRunning", read.iracing_running},
        {"isLoggedIn", logged_in},
        {"authGeneration", epoch == 0 ? 0 : epoch - 1},
        {"navigationAccountKey", std::move(navigation)},
        {"isOnline", online},
        {"latestSession",
         read.latest ? latest_session_json(*read.latest, service.backend.clock.wall_now()) : core::Json(nullptr)},
        {"pendingUploads", read.pending.sessions + read.pending.laps},
        {"pendingSessions", read.pending.sessions},
        {"pendingLaps", read.pending.laps},
    };
    sync::write_upload_status(reply, upload);
    co_return reply.dump();
}

}  // namespace

// Only the change from running to stopped wakes the watcher: yes, unknown, no wakes it once, at
// the no. The callback runs with mutex_ held, so it must not call record again.
bool IracingRunning::record(std::optional<bool> observation) {
    std::lock_guard lock(mutex_);
    const bool now = observation.value_or(running_);
    if (running_ && !now) {
        logger<"commands::status">()->info("iRacing stopped — signaling IBT watcher to retry deferred files");
        if (wake_watcher_) wake_watcher_();
    }
    running_ = now;
    return now;
}

core::async::Task<CommandReply> get_status(StatusState state) {
    while (true) {
        std::shared_ptr<Flight> flight;
        bool leader = false;
        {
            std::lock_guard lock(state.flights->mutex);
            // Joins only a flight that has not reached the database yet; otherwise this call
            // becomes the leader of a new one.
            if (!state.flights->current || state.flights->current->started.load()) {
                state.flights->current = std::make_shared<Flight>();
                leader = true;
            }
            flight = state.flights->current;
        }
        if (leader) {
            Leading leading(state.flights, flight);
            CommandReply reply = co_await compute_status(state, leading.flight());
            leading.finish(reply);
            co_return reply;
        }
        const auto executor = co_await asio::this_coro::executor;
        std::optional<std::optional<CommandReply>> outcome;
        while (true) {
            // Registered before the outcome is read, so a landing between the check and the wait
            // still wakes this follower.
            auto waiter = flight->done.register_waiter(executor);
            {
                std::lock_guard lock(flight->mutex);
                // Copied, not moved, because other followers read the same outcome.
                outcome = flight->outcome;
            }
            if (outcome) break;
            co_await waiter.wait();
        }
        // A failed computation is also a reply and is passed on; only an abandoned flight leads
        // back to the outer loop, where one of the followers becomes leader.
        if (*outcome) co_return std::move(**outcome);
        // The leader went away before it finished: start again.
    }
}

CommandReply get_connectivity_status(const sync::BackendConnection& backend) {
    const sync::ConnectivityTracker& tracker = *backend.connectivity;
    const core::Json reply{{"isOnline", tracker.is_online()},
                           {"consecutiveFailures", tracker.consecutive_failures()},
                           {"checking", tracker.checking.load()},
                           {"secondsSinceLastSuccess", tracker.seconds_since_last_success()}};
    return reply.dump();
}

core::async::Task<CommandReply> get_db_stats(storage::LocalDatabase db) {
    // Held across all the queries, so the counts describe one state of the database.
    auto lock = co_await db.lock_async();
    auto sessions = storage::count_sessions_not_deleted(*lock);
    if (!sessions) co_return std::unexpected(sessions.error().text());
    auto laps = storage::count_laps_not_deleted(*lock);
    if (!laps) co_return std::unexpected(laps.error().text());
    auto scope = storage::active_account_scope(*lock);
    if (!scope) co_return std::unexpected(scope.error().text());
    auto backlog = storage::sync_backlog_counts(*lock, *scope);
    if (!backlog) co_return std::unexpected(backlog.error().text());
    // Includes laps that are held back as well as those in line: 2 sessions, 5 pending, 1 stuck
    // and 3 parked laps give 11.
    const std::uint32_t waiting =
        backlog->pending_sessions + backlog->pending_laps + backlog->stuck_laps + backlog->parked_laps;
    co_return core::Json{{"sessions", *sessions}, {"laps", *laps}, {"pendingSync", waiting}}.dump();
}

// Minutes are not split into hours: 59999 gives "0:59.999" and 3600000 gives "60:00.000".
std::string lap_time_text(std::uint32_t ms) {
    return fmt::format("{}:{:02}.{:03}", ms / 60000, (ms % 60000) / 1000, ms % 1000);
}

std::string navigation_account_key(const core::AccountKey& account) {
    std::vector<std::uint8_t> bytes(kNavigationDomain.begin(), kNavigationDomain.end());
    bytes.push_back(0);
    for (const std::string* text : {&account.owner_user_id, &account.environment}) {
        const std::uint64_t n = text->size();
        // Each text is preceded by its length as eight bytes, highest first, so the pairs "ab",
        // "c" and "a", "bc" hash differently although their joined letters are equal.
        for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(static_cast<std::uint8_t>(n >> shift));
        bytes.insert(bytes.end(), text->begin(), text->end());
    }
    return core::sha256_hex(bytes);
}

std::string sync_error_reply(sync::SyncError error) {
    return core::command_error_to_json(sync::sync_command_error(std::move(error)));
}

}  // namespace zv::commands
