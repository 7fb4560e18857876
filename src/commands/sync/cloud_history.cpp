/*
 * Reads sessions and laps from the cloud and answers them as local history rows. Both reads first
 * check the revision the caller expects against the account epoch, pin the cloud read, await the
 * rows, and compare the epoch again before answering, so an account change during the wait ends in
 * a refusal. The session page also needs the database for its upload-complete flags. The two
 * verification commands only pass on to the sync layer.
 */
#include "commands/sync/cloud_history.hpp"

#include "commands/sync/status.hpp"
#include "core/log_fmt.hpp"
#include "core/try.hpp"
#include "sync/cycle/full_verification.hpp"

#include <algorithm>
#include <limits>
#include <vector>

namespace zv::commands {

namespace {

// Brings a cloud number into the unsigned 32-bit range: missing gives 0, -5 gives 0 and 5000000000
// gives 4294967295. The clamp must come before the cast, which alone would wrap 4294967296 to 0.
std::uint32_t cloud_count(std::optional<std::int64_t> value) {
    return static_cast<std::uint32_t>(
        std::clamp<std::int64_t>(value.value_or(0), 0, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

SessionHistoryRow cloud_session_history_row(const sync::CloudSessionRow& session) {
    std::optional<std::string> best;
    // A best time of zero or less counts as no best time, so the row carries none instead of a
    // zero time.
    if (session.best_lap_time_ms && *session.best_lap_time_ms > 0) {
        best = lap_time_text(cloud_count(session.best_lap_time_ms));
    }
    return SessionHistoryRow{
        .id = session.id,
        .track_name = session.track_name,
        .track_config = session.track_config,
        .car_name = session.car_name,
        .session_type = session.session_type.value_or(""),
        .started_at = session.started_at.value_or(""),
        .total_laps = cloud_count(session.total_laps),
        .best_lap_time = std::move(best),
        .is_synced = true,
        .upload_complete = false,
        .cloud_deleted = false,
        .sim = session.sim.value_or("iracing"),
    };
}

std::optional<LapHistoryRow> cloud_lap_history_row(const sync::CloudLapRow& lap) {
    const auto time = sync::usable_cloud_lap_time(lap);
    if (!time) return std::nullopt;
    return LapHistoryRow{
        .id = lap.id,
        .lap_number = lap.lap_number < 1 ? 0 : cloud_count(lap.lap_number),
        .lap_time_ms = *time,
        .is_valid = lap.is_valid,
        .is_out_lap = lap.is_out_lap,
        .is_in_lap = lap.is_in_lap,
        .is_synced = true,
        .upload_state = std::nullopt,
    };
}

// The limit and offset go to the cloud read as given, negative values included.
core::async::Task<CommandReply> get_cloud_session_history(sync::SyncService& service, std::int32_t limit,
                                                          std::int32_t offset, std::string expected_revision) {
    ZV_CO_TRY(auto confirmed, sync::ensure_account_unchanged(service.backend.account_epoch.load(), expected_revision));
    const auto pins = sync::pin_cloud_read(service);
    auto cloud = co_await sync::read_cloud_session_history(service, pins, limit, offset);
    if (!cloud) co_return std::unexpected(sync_error_reply(std::move(cloud.error())));

    SessionHistoryPage page;
    page.total = cloud->empty() ? 0 : cloud_count(cloud->front().total_count);
    // A full page is taken as a sign of more: with limit 20, 20 rows give true and 19 give false.
    // The sign test comes first because a limit of -1 would turn into a huge size in the cast.
    page.has_more = limit >= 0 && cloud->size() == static_cast<std::size_t>(limit);
    for (const auto& session : *cloud) page.sessions.push_back(cloud_session_history_row(session));
    {
        auto db = co_await service.db.lock_async();
        // Both the cloud read and the wait for the lock can suspend, so the epoch is compared
        // after the two of them and before the flags are filled from the database.
        if (service.backend.account_epoch.load() != confirmed) {
            co_return std::unexpected(std::string(kAccountChangedReadingHistory));
        }
        ZV_CO_TRY_VOID(fill_upload_complete(*db, page.sessions));
    }
    co_return session_history_page_text(page);
}

core::async::Task<CommandReply> get_cloud_laps_for_session(sync::SyncService& service, std::string session_id,
                                                           std::string expected_revision) {
    ZV_CO_TRY(auto confirmed, sync::ensure_account_unchanged(service.backend.account_epoch.load(), expected_revision));
    const auto pins = sync::pin_cloud_read(service);
    auto cloud = co_await sync::read_cloud_laps(service, pins, std::move(session_id));
    if (!cloud) co_return std::unexpected(sync_error_reply(std::move(cloud.error())));

    std::vector<LapHistoryRow> laps;
    for (const auto& lap : *cloud) {
        // A lap without a usable time is left out and logged, and the other laps are still
        // answered.
        if (auto row = cloud_lap_history_row(lap)) {
            laps.push_back(std::move(*row));
        } else {
            core::log::logger<"sync::retrieval">()->warn("[history] cloud lap {} has no usable lap time; not listed",
                                                         lap.id);
        }
    }
    // No database is needed for laps, so this check stands after the last wait, directly before
    // the rows are written.
    if (service.backend.account_epoch.load() != confirmed) {
        co_return std::unexpected(std::string(kAccountChangedReadingLaps));
    }
    co_return lap_history_rows_text(laps);
}

core::async::Task<CommandReply> verify_sync_health(sync::SyncService& service) {
    co_return co_await sync::run_sync_health_check(service);
}

core::async::Task<CommandReply> verify_sync_full(sync::SyncService& service, std::string expected_revision) {
    co_return co_await sync::run_full_sync_verification(service, std::move(expected_revision));
}

}  // namespace zv::commands
