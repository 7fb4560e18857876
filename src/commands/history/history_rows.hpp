#pragma once

// The rows the History view renders for local and cloud lists alike: one
// session, one page of sessions, one lap. Whichever list produced them, they
// are written as the same JSON, so the front end has one renderer.

#include "core/clock.hpp"
#include "core/json.hpp"
#include "storage/connection.hpp"
#include "storage/sessions/session_record.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zv::commands {

struct SessionHistoryRow {
    std::string id;
    std::string track_name;
    std::optional<std::string> track_config;
    std::string car_name;
    std::string session_type;
    std::string started_at;  // RFC 3339 text
    std::uint32_t total_laps = 0;
    std::optional<std::string> best_lap_time;  // "m:ss.mmm"
    bool is_synced = false;
    bool upload_complete = false;
    bool cloud_deleted = false;
    std::string sim = "iracing";

    friend bool operator==(const SessionHistoryRow&, const SessionHistoryRow&) = default;
};

struct SessionHistoryPage {
    std::vector<SessionHistoryRow> sessions;
    std::uint32_t total = 0;
    bool has_more = false;
};

// "stuck", "parked" or "pending"; none once uploaded.
struct LapHistoryRow {
    std::string id;
    std::uint32_t lap_number = 0;
    std::uint32_t lap_time_ms = 0;
    bool is_valid = false;
    bool is_out_lap = false;
    bool is_in_lap = false;
    bool is_synced = false;
    std::optional<std::string> upload_state;

    friend bool operator==(const LapHistoryRow&, const LapHistoryRow&) = default;
};

// A stored session as the History view shows it; a start that did not read
// stands as `now`. The upload-complete flag is left false for fill_upload_complete.
SessionHistoryRow session_history_row(const storage::SessionRecord& session, core::WallTime now);

// Each uploaded row is complete when none of its laps still waits for
// upload; a row not uploaded never is. The first database failure stops the
// fill and is the "DATABASE_ERROR" command error text.
std::expected<void, std::string> fill_upload_complete(storage::Connection& connection,
                                                      std::span<SessionHistoryRow> rows);

core::Json session_history_row_json(const SessionHistoryRow& row);
core::Json session_history_rows_json(std::span<const SessionHistoryRow> rows);
std::string session_history_page_text(const SessionHistoryPage& page);
std::string lap_history_rows_text(std::span<const LapHistoryRow> laps);

}  // namespace zv::commands
