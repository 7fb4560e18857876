/*
 * Takes analysed sessions through preparation and storage as coroutines. Preparation runs on the
 * blocking pool without the database lock, and its result is then passed to the storing step one
 * session at a time. Storing takes the lock twice, first for the session and then for its derived
 * rows, which need the session id from the first step. Small helpers look up an earlier session,
 * translate a lap refusal and send lap notices.
 */
#include "files/session_store.hpp"

#include "core/async_impl.hpp"
#include "core/try.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "core/log_fmt.hpp"
#include "storage/recordings/batch_store.hpp"
#include "storage/recordings/file_rows.hpp"
#include "storage/lock_watch.hpp"

namespace zv::files {

core::async::Task<storage::Result<std::optional<std::string>>> stored_file_session(
    storage::LocalDatabase database, core::SimulatorKind kind, std::optional<std::string> file_id) {
    if (!file_id) co_return std::nullopt;
    auto lock = co_await database.lock_async();
    co_return storage::file_session_id(*lock, kind, *file_id);
}

core::async::Task<std::expected<std::vector<storage::PreparedSession>, PreparationError>> prepare_sessions(
    core::async::Executor blocking, std::vector<telemetry::ProcessedSession> sessions) {
    using Prepared = std::expected<std::vector<storage::PreparedSession>, storage::ProcessedSessionError>;
    // Declared outside the try block so that the result outlives it; it is empty until the pool
    // task has returned.
    std::optional<Prepared> prepared;
    // The laps are prepared on this blocking thread with helpers on the same pool.
    auto prepare_job = [sessions = std::move(sessions), helpers = blocking]() mutable -> Prepared {
        std::vector<storage::PreparedSession> out;
        // The loop variable is a mutable reference because each session is moved into its
        // preparation; the lambda is mutable for the same reason.
        for (telemetry::ProcessedSession& session : sessions) {
            auto one = ZV_TRY(storage::prepare_processed_session(std::move(session), helpers));
            out.push_back(std::move(one));
        }
        return out;
    };
    try {
        // Named first: g++ 12 destroys a temporary of a co_await expression twice.
        prepared = co_await core::async::run_blocking(blocking, std::move(prepare_job));
    } catch (...) {
        // The exception must be read inside the handler, where current_exception still refers to
        // it. A throw thus becomes PreparationTaskFailed, while a refused session keeps its
        // storage error below.
        co_return std::unexpected(
            PreparationTaskFailed{core::async::describe_exception(std::current_exception())});
    }
    if (!*prepared) co_return std::unexpected(std::move(prepared->error()));
    // The first dereference opens the optional, the second the expected, whose error case has
    // already returned.
    co_return std::move(**prepared);
}

std::optional<telemetry::LapTooLarge> lap_too_large(const storage::ProcessedSessionError& error) {
    if (const auto* big = std::get_if<storage::LapTooLarge>(&error.detail)) {
        return telemetry::LapTooLarge{big->lap, big->field, big->actual, big->limit};
    }
    return std::nullopt;
}

// The clock is held by reference and the derived rows are views, so both must outlive the task,
// not just the call.
core::async::Task<std::expected<std::string, storage::ProcessedSessionError>> store_session(
    storage::LocalDatabase database, storage::PreparedSession prepared, DerivedRows derived,
    const core::Clock& clock, SessionStoreSetup setup, std::shared_ptr<spdlog::logger> log) {
    // Kept outside the first block because the second needs it after the lock has been released.
    std::string session_id;
    {
        auto lock = co_await database.lock_async();
        const storage::DbHoldGuard hold(setup.store_section);
        storage::BatchStoreOptions options;
        options.clock = &clock;
        // A failure here leaves the coroutine, so derived rows are not attempted without a stored
        // session.
        ZV_CO_TRY(auto stored, storage::store_session_batch(*lock, std::move(prepared), options));
        session_id = std::move(stored.session_id);
    }
    {
        // The lock is taken anew, which lets other users of the database in between the two holds.
        auto lock = co_await database.lock_async();
        const storage::DbHoldGuard hold(setup.derived_section);
        if (auto written = store_derived_rows(*lock, session_id, derived.session_corners, derived.stints,
                                              derived.stint_summaries, setup.reports, clock);
            !written) {
            core::log::event(log, core::log::Level::error,
                             fmt::format("{} derived intelligence not stored; the session is kept: {}",
                                         setup.simulator, telemetry::derived_persistence_message(written.error())));
        }
    }
    co_return session_id;
}

void send_lap_notice(LapNoticeSender* laps, std::int32_t lap_number, std::uint32_t lap_time_ms, bool valid) {
    if (laps == nullptr) return;
    // Clamping comes before the cast: -1 becomes 0, where a direct cast to 32 unsigned bits would
    // give 4294967295.
    laps->send(LapNotice{static_cast<std::uint32_t>(std::max(lap_number, 0)), lap_time_ms, valid});
}

}  // namespace zv::files
