#pragma once

// The race calendar's records as they cross the IPC boundary and the wire:
// the link or unlink of a session with its practice type, the link a
// session has, the calendar action's request and reply, the calendar race
// of history pages, and the failure body of the backend's action functions.
// Every record is read strictly (every key required, unknown and repeated
// keys refused) and may come as the array of its values in key order.

#include "core/json.hpp"
#include "core/simulator_kind.hpp"
#include "core/uuid.hpp"
#include "telemetry/track_context.hpp"
#include "workspace/imported_save_records.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zv::workspace {

// "fp1" .. "fp10", "quali" or "free".
struct CalendarPracticeType {
    enum class Kind : std::uint8_t { free_practice, qualifying, free_running };
    Kind kind = Kind::free_running;
    std::uint8_t number = 0;  // free practice only: 1 to 10

    bool operator==(const CalendarPracticeType&) const = default;
};

// Refused with "unknown practice type": a number with a leading zero or a
// sign, 0, above 10, or any other text.
std::expected<CalendarPracticeType, std::string> parse_practice_type_text(std::string_view text);
std::string practice_type_text(const CalendarPracticeType& type);

struct CalendarLinkTarget {
    std::string race_event_id;
    CalendarPracticeType practice_type;

    bool operator==(const CalendarLinkTarget&) const = default;
};

// Tagged by "kind" (anywhere in the object): {"kind":"link", "raceEventId",
// "practiceType"} or {"kind":"unlink"}.
struct CalendarOperation {
    std::optional<CalendarLinkTarget> link;  // none: unlink
};

// The link a session has or is expected to have; both members free texts.
struct CalendarLink {
    std::optional<std::string> race_event_id;
    std::optional<std::string> practice_type;
};

std::expected<CalendarOperation, core::JsonError> read_calendar_operation(const core::Json& value);
std::expected<CalendarOperation, core::JsonError> read_calendar_operation_text(std::string_view text);
std::expected<CalendarLink, core::JsonError> read_calendar_link(const core::Json& value);
std::expected<CalendarLink, core::JsonError> read_calendar_link_text(std::string_view text);
std::expected<HistoricalTrackContext, core::JsonError> read_track_context_text(std::string_view text);

// Sets `object`'s member "operation".
void write_calendar_operation(core::Json& object, const CalendarOperation& operation);
// Sets `object`'s member `key`: both members, null when absent.
void write_calendar_link(core::Json& object, std::string_view key, const CalendarLink& link);

// The link a session has once the operation is applied: the race event and
// the practice type's text, or both null after an unlink.
CalendarLink implied_calendar_link(const CalendarOperation& operation);

bool calendar_operations_differ(const CalendarOperation& a, const CalendarOperation& b);
bool calendar_links_differ(const CalendarLink& a, const CalendarLink& b);

// The calendar command's argument, as the front end sends it; its values
// are the command's to check.
struct HistoricalCalendarRequest {
    std::uint8_t schema_version = 0;
    PageScopeInput scope;
    std::string request_id;
    std::string operation_id;
    std::string session_id;
    core::SimulatorKind sim = core::SimulatorKind::iracing;
    HistoricalTrackContext expected_track_context;
    CalendarLink expected_link;  // never null in the request
    CalendarOperation operation;
};

std::expected<HistoricalCalendarRequest, core::JsonError> read_historical_calendar_request(const core::Json& value);

inline constexpr std::size_t kMaxCalendarActionBytes = 8192;
inline constexpr std::size_t kMaxCalendarTextBytes = 512;

// The body the calendar action sends to the backend.
struct CalendarActionRequest {
    std::uint8_t schema_version = 1;
    core::Uuid operation_id;
    core::Uuid session_id;
    core::SimulatorKind sim = core::SimulatorKind::iracing;
    HistoricalTrackContext track_context;
    CalendarLink expected_link;
    CalendarOperation operation;
};

// The compact JSON text: schemaVersion, operationId, sessionId, sim,
// expectedTrackContext, expectedLink, operation.
std::string write_calendar_action_request(const CalendarActionRequest& request);

// Schema version 1, both ids RFC 4122 texts, the texts within 512 bytes
// without NUL (a track name and a linked race event at least one byte), and
// the body at most 8,192 bytes.
bool is_valid_calendar_action(const CalendarActionRequest& request);

// The backend's answer to an applied calendar action.
struct HistoricalCalendarReply {
    std::uint8_t schema_version = 0;
    std::string contract;
    core::Uuid owner_id;
    core::Uuid operation_id;
    core::Uuid session_id;
    core::SimulatorKind sim = core::SimulatorKind::iracing;
    CalendarOperation operation;
    CalendarLink link;
    bool source_current = false;
};

// One JSON value and nothing after it; the ids canonical RFC 4122 texts.
std::expected<HistoricalCalendarReply, core::JsonError> read_historical_calendar_reply(std::string_view text);
// The same nine keys in the same order, for the front end.
std::string write_historical_calendar_reply(const HistoricalCalendarReply& reply);
core::Json historical_calendar_reply_json(const HistoricalCalendarReply& reply);

// One race of the calendar, as history pages show it.
struct HistoricalCalendarRace {
    std::string id;
    std::string name;
    std::string track;
    std::string car;
    std::string sim;
    std::optional<std::string> race_date;
    std::optional<std::uint64_t> iracing_track_id;

    bool operator==(const HistoricalCalendarRace&) const = default;
};

std::expected<HistoricalCalendarRace, core::JsonError> read_historical_calendar_race(const core::Json& value);
core::Json write_historical_calendar_race(const HistoricalCalendarRace& race);

// A refusal of the backend's action functions, or of the command itself:
// its code and whether the request may have reached the backend.
struct CalendarFailure {
    std::string error;
    bool uncertain = false;  // "uncertain", else "notApplied"

    bool operator==(const CalendarFailure&) const = default;
};

// {"error", "outcome"}; white space may surround the value.
std::expected<CalendarFailure, core::JsonError> parse_calendar_failure(std::string_view body);
std::string serialize_calendar_failure(const CalendarFailure& failure);

}  // namespace zv::workspace
