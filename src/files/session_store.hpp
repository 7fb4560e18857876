#pragma once

// The storing half both simulators' processing jobs share: a file's analysed
// sessions are prepared on the blocking pool, off the database lock, and each
// is then stored in its own transaction under one lock hold, its derived rows
// (template corners, stint reports) following under a second hold that may
// fail without losing the session. What differs by simulator is an explicit
// argument.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/async.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/simulator_kind.hpp"
#include "files/file_events.hpp"
#include "files/stint_report.hpp"
#include "storage/local_database.hpp"
#include "storage/recordings/processing_error.hpp"
#include "storage/recordings/session_preparation.hpp"
#include "telemetry/parse_error.hpp"
#include "telemetry/processed.hpp"
#include "telemetry/stints.hpp"
#include "telemetry/track_template.hpp"

namespace zv::files {

// The session a file row holds from an earlier run, read under one lock
// hold; none without a row id (then the database is not touched).
core::async::Task<storage::Result<std::optional<std::string>>> stored_file_session(
    storage::LocalDatabase database, core::SimulatorKind kind, std::optional<std::string> file_id);

// The preparation task ended by throwing; the exception's description.
struct PreparationTaskFailed {
    std::string description;
};
using PreparationError = std::variant<PreparationTaskFailed, storage::ProcessedSessionError>;

// Prepares every session in order on `blocking`, with helpers on the same
// pool; the first session refused ends it.
core::async::Task<std::expected<std::vector<storage::PreparedSession>, PreparationError>> prepare_sessions(
    core::async::Executor blocking, std::vector<telemetry::ProcessedSession> sessions);

// The refusal of a lap over a local telemetry limit, in the form both jobs
// report; none for any other storage error.
std::optional<telemetry::LapTooLarge> lap_too_large(const storage::ProcessedSessionError& error);

// What one simulator's job is told apart by when it stores: the names its
// lock holds are reported under, its name in the log line of a derived-rows
// failure, and which stints get a report.
struct SessionStoreSetup {
    std::string_view store_section;    // the hold of the session's transaction
    std::string_view derived_section;  // the hold of its derived rows
    std::string_view simulator;        // "LMU", "iRacing"
    StintReports reports = StintReports::every_stint;
};

// A session's derived rows, viewed; the caller keeps them alive.
struct DerivedRows {
    std::span<const telemetry::TemplateCorner> session_corners;
    std::span<const telemetry::Stint> stints;
    std::span<const telemetry::StintSummary> stint_summaries;
};

// Stores one prepared session and returns its id. A failure of its derived
// rows is logged as an error on `log` and leaves the session stored.
core::async::Task<std::expected<std::string, storage::ProcessedSessionError>> store_session(
    storage::LocalDatabase database, storage::PreparedSession prepared, DerivedRows derived,
    const core::Clock& clock, SessionStoreSetup setup, std::shared_ptr<spdlog::logger> log);

// Sends one stored lap's notice when the caller asked for notices; a negative
// lap number is sent as 0.
void send_lap_notice(LapNoticeSender* laps, std::int32_t lap_number, std::uint32_t lap_time_ms, bool valid);

}  // namespace zv::files
