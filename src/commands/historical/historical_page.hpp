#pragma once

// The page read of the history browser: one page of a historical session
// (its sharing context, AI setup revision, engineer reports, the cars and car
// classes of its track, the upcoming races, one race, whether a comparison
// exists, the laps of other sessions on the track, the public leaderboard),
// asked of "desktop-historical-page" inside the historical command frame.
// The reply is read strictly, bound to the request that asked for it (owner,
// session, simulator, operation, track) and its data checked against the
// operation, then written back for the front end in its fixed key order.

#include "commands/historical/historical_gate.hpp"
#include "core/async.hpp"
#include "core/json.hpp"
#include "core/owner_scope.hpp"
#include "core/simulator_kind.hpp"
#include "core/uuid.hpp"
#include "telemetry/host_failure.hpp"
#include "telemetry/track_context.hpp"
#include "workspace/imported_save_records.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zv::commands {

inline constexpr std::string_view kHistoricalPagePath = "/functions/v1/desktop-historical-page";
inline constexpr std::string_view kHistoricalPageContract = "divuved-history-page-v1";
inline constexpr std::size_t kMaxHistoricalPageBytes = 262'144;
inline constexpr std::size_t kHistoricalPageDepth = 36;
inline constexpr std::size_t kEngineerReportsPageDepth = 37;

// One operation of the page; only the members of its kind are set.
struct HistoricalPageOperation {
    std::string kind;
    std::optional<std::uint64_t> offset;
    std::optional<std::string> today;
    std::optional<std::string> race_id;
    std::optional<core::Uuid> driver_lap_id;
    std::optional<core::Uuid> reference_lap_id;
    std::optional<std::string> car_filter;
    std::optional<std::string> car_class_filter;
    std::optional<std::uint64_t> lap_time_min;
    std::optional<std::uint64_t> lap_time_max;

    friend bool operator==(const HistoricalPageOperation&, const HistoricalPageOperation&) = default;
};

struct HistoricalPageRequest {
    std::uint8_t schema_version = 0;
    workspace::PageScopeInput scope;
    std::string request_id;
    std::string session_id;
    core::SimulatorKind sim = core::SimulatorKind::iracing;
    HistoricalPageOperation operation;
    telemetry::HistoricalTrackContext expected_track_context;
};

// Exactly the seven keys (or their array); the operation tagged by `kind`
// with exactly its own keys; the two lap ids of "comparisonExists" strict
// UUID texts ("invalid_historical_page" otherwise).
std::expected<HistoricalPageRequest, core::JsonError> read_historical_page_request(const core::Json& value);
std::expected<HistoricalPageOperation, core::JsonError> read_historical_page_operation(const core::Json& value);

// The operation's field rules (offsets, date, race id, filters, lap times).
bool is_valid_page_operation(const HistoricalPageOperation& operation);

// {"kind", then the kind's keys in their order, absent values null}.
core::Json page_operation_value(const HistoricalPageOperation& operation);

// What the reply is checked against.
struct HistoricalPageBinding {
    core::OwnerScope scope;
    core::Uuid session_id;
    core::SimulatorKind sim = core::SimulatorKind::iracing;
    HistoricalPageOperation operation;
    telemetry::HistoricalTrackContext expected_track_context;
};

// A reply body (one JSON value, white space after it at most) read and
// bound to the request: the reply as the command answers it, or
// invalidData, or contentChanged for another track.
std::expected<core::Json, telemetry::HostFailureKind> read_historical_page_reply(
    std::string_view body, const HistoricalPageBinding& binding);

// The command: the historical command frame, the request's checks, a scope
// with an owner (else denied), then the exchange and the reply's checks.
core::async::Task<HistoricalAnswer> read_historical_page(HistoricalPageRequest request, std::string window_label,
                                                         HistoricalServices services);

}  // namespace zv::commands
