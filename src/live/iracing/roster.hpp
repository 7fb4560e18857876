#pragma once

// The live iRacing source's reading of the session-info text: the drivers with
// their car numbers, classes and flags, the qualifying order, the car roster,
// the player's car key as the text states it, and the session description.
// The text is parsed once per value of the header's session-info counter and
// shared read-only by every frame built while that value holds.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/session_description.hpp"
#include "live/adapters.hpp"
#include "live/frame.hpp"
#include "live/frame_readings.hpp"

namespace zv::live::iracing {

inline constexpr std::size_t kMaxDriverEntries = 256;
inline constexpr std::size_t kMaxQualifyResults = 256;

using live::DriverEntry;

struct QualifyResult {
    std::uint32_t position = 0;
    std::int32_t car_idx = 0;  // 0 to 63
    bool operator==(const QualifyResult&) const = default;
};

// A session of the description's list with the name the text gives it.
struct SessionRecord {
    std::int32_t number = 0;
    std::string type;
    std::optional<std::string> name;
    bool operator==(const SessionRecord&) const = default;
};

struct IracingSessionInfo {
    core::SessionDescription description;
    std::optional<std::int64_t> subsession_id;
    std::optional<std::int32_t> player_car_idx;  // 0 to 63
    std::optional<float> fuel_max_litres;
    std::optional<float> max_fuel_fraction;
    std::vector<DriverEntry> drivers;  // text order
    std::vector<QualifyResult> qualify_results;
    // Racing cars (neither spectator nor pace car) by ascending car index (below
    // 64), each with its number, indexes and numbers unique; null when any entry
    // leaves it in doubt. Frames share it as it is.
    std::shared_ptr<const CarRoster> roster;
    // Bit i: car index i belongs to a racing car. Zero unless flags_complete.
    std::uint64_t racing_cars = 0;
    // Every driver entry had readable, consistent spectator and pace-car flags.
    bool flags_complete = false;
    // "iracing:car:" and the CarID of the player's entry, when the entries
    // agree on it.
    std::optional<std::string> identity_echo;
    // The sessions of `description.session_types`, in the same order, each
    // with its name, and their kinds: classified once per text, so frames
    // only look them up.
    std::vector<SessionRecord> sessions;
    std::vector<SessionKind> session_kinds;
};

// Parses one copy of the session-info text (bytes as iRacing writes them: up
// to the first zero byte, by byte-order mark UTF-8, UTF-16 or windows-1252).
// Never fails: unreadable keys are absent. Over 256 driver entries end the
// scan and leave the drivers, results, roster and echo empty.
IracingSessionInfo parse_session_info(std::span<const std::byte> text);

// The parse of the text for one value of the header's session-info counter.
// The source asks `find` before copying the text, so an unchanged counter
// never re-reads it; `store` parses a fresh copy. Emptied whenever the
// mapping opens or closes.
class SessionInfoCache {
public:
    std::shared_ptr<const IracingSessionInfo> find(std::int32_t update) const;
    std::shared_ptr<const IracingSessionInfo> store(std::int32_t update, std::span<const std::byte> text);
    void clear();

private:
    std::int32_t update_ = 0;
    std::shared_ptr<const IracingSessionInfo> info_;
};

// The kind of the session a frame belongs to: the session with this number in
// the description (with no valid number, the only session when there is
// exactly one); unknown when it is missing or listed twice.
const SessionKind& session_kind_for(const IracingSessionInfo& info, std::optional<std::int32_t> session_num);
// The same session's record (its number, type and name).
const SessionRecord* session_record_for(const IracingSessionInfo& info, std::optional<std::int32_t> session_num);
// A session type text, trimmed, as a kind: "Race", "Warmup", "Qualify",
// "Open Qualify", "Lone Qualify", "Practice", "Lone Practice", "Offline
// Testing"; empty or absent is unknown, any other text `other` with the text
// (at most 96 characters) as its label.
SessionKind session_kind_of_type(const std::optional<std::string>& type);
// The same session's type as the replay and camera controls number it:
// "Practice" 0, "Warmup" 1, "Offline Testing" 2, "Open Qualify" 3, else none.
std::optional<std::uint8_t> replay_session_type(const IracingSessionInfo& info,
                                                std::optional<std::int32_t> session_num);

// Scalar readers of session-info values. Each trims the value first and
// refuses an empty value, a lone sign and any other character.
// Trimmed, unquoted once, trimmed again, cut to 96 characters; none when empty.
std::optional<std::string> unquote_yaml_scalar(std::string_view value);
// Optional "+", decimal digits, no overflow; 0 is refused.
std::optional<std::uint32_t> parse_u32_decimal(std::string_view value);
// "0x"/"0X" and hexadecimal digits, or decimal digits with an optional "+";
// below 16777216.
std::optional<std::uint32_t> parse_u32_hex_or_decimal(std::string_view value);
// A decimal number that is finite, above 0 and at most `maximum`, as f32.
std::optional<float> parse_bounded_float(std::string_view value, double maximum);

// Canonical identity key: the prefix and the decimal number.
std::optional<std::string> format_identity_key(std::string_view prefix, std::optional<std::uint32_t> number);

// The identity of a frame: the car key of the player's car id and the track
// key of the track id of the session description, each unknown (not
// published) when the text lacks it. iRacing has no variant or layout key.
SessionIdentityDto frame_identity(const IracingSessionInfo& info);

}  // namespace zv::live::iracing
