/*
 * Builds the History view's rows from stored sessions and writes rows, pages and laps as JSON. A
 * session row is made in two stages: session_history_row copies the record without touching the
 * database, then fill_upload_complete asks the database about unsent laps. The writers only format
 * what the rows hold, so the fill has to run before them for the flag to mean anything.
 */
#include "commands/history/history_rows.hpp"

#include "commands/command_reply.hpp"
#include "commands/sync/status.hpp"
#include "storage/time_text.hpp"
#include "storage/uploads/upload_phase_rows.hpp"

namespace zv::commands {

SessionHistoryRow session_history_row(const storage::SessionRecord& session, core::WallTime now) {
    // A missing best lap stays empty and is not turned into a time of zero.
    return SessionHistoryRow{
        .id = session.id,
        .track_name = session.track_name,
        .track_config = session.track_config,
        .car_name = session.car_name,
        .session_type = session.session_type,
        .started_at = storage::rfc3339_text(session.started_at == storage::kEarliestTime ? now : session.started_at),
        .total_laps = session.total_laps,
        .best_lap_time = session.best_lap_time_ms ? std::optional(lap_time_text(*session.best_lap_time_ms))
                                                  : std::nullopt,
        .is_synced = session.uploaded,
        .upload_complete = false,
        .cloud_deleted = false,
        .sim = session.sim,
    };
}

std::expected<void, std::string> fill_upload_complete(storage::Connection& connection,
                                                      std::span<SessionHistoryRow> rows) {
    for (SessionHistoryRow& row : rows) {
        // Settled without a query, so only uploaded sessions cost a database call.
        if (!row.is_synced) {
            row.upload_complete = false;
            continue;
        }
        auto unsent = storage::session_has_unsent_laps(connection, row.id);
        // Stopping here leaves a partly filled list: with a failure on the third row, the first
        // two are settled and the rest keep the flag they came with.
        if (!unsent) return std::unexpected(database_error_text(std::move(unsent.error())));
        // One unsent lap is enough to make the session incomplete.
        row.upload_complete = !*unsent;
    }
    return {};
}

core::Json session_history_row_json(const SessionHistoryRow& row) {
    // The keys are what the front end reads, so renaming a field of the struct must not change
    // them.
    return core::Json{{"id", row.id},
                      {"trackName", row.track_name},
                      {"trackConfig", core::optional_json(row.track_config)},
                      {"carName", row.car_name},
                      {"sessionType", row.session_type},
                      {"startedAt", row.started_at},
                      {"totalLaps", row.total_laps},
                      {"bestLapTime", core::optional_json(row.best_lap_time)},
                      {"isSynced", row.is_synced},
                      {"uploadComplete", row.upload_complete},
                      {"cloudDeleted", row.cloud_deleted},
                      {"sim", row.sim}};
}

core::Json session_history_rows_json(std::span<const SessionHistoryRow> rows) {
    // Starting from an explicit array keeps an empty list an array in the output.
    core::Json array = core::Json::array();
    for (const auto& row : rows) array.push_back(session_history_row_json(row));
    return array;
}

// `total` and `hasMore` are written as the page gives them; they are not derived from the number
// of sessions.
std::string session_history_page_text(const SessionHistoryPage& page) {
    return core::write_json(core::Json{
        {"sessions", session_history_rows_json(page.sessions)}, {"total", page.total}, {"hasMore", page.has_more}});
}

std::string lap_history_rows_text(std::span<const LapHistoryRow> laps) {
    core::Json array = core::Json::array();
    for (const auto& lap : laps) {
        // The lap time stays a number of milliseconds here, unlike the session's best lap, which
        // is already formatted text.
        array.push_back(core::Json{{"id", lap.id},
                                   {"lapNumber", lap.lap_number},
                                   {"lapTimeMs", lap.lap_time_ms},
                                   {"isValid", lap.is_valid},
                                   {"isOutLap", lap.is_out_lap},
                                   {"isInLap", lap.is_in_lap},
                                   {"isSynced", lap.is_synced},
                                   {"uploadState", core::optional_json(lap.upload_state)}});
    }
    return core::write_json(array);
}

}  // namespace zv::commands
