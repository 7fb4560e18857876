#pragma once

// The session briefing call-outs speak of the session kind, the track's
// wetness, the temperatures and the pit-lane speed limit, and the setup name
// warning of the setup loaded. Their view holds what was published with the
// live record it was read from; before delivery the record is read again from
// the newest frame and the briefing must come out the same.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/clock.hpp"
#include "live/publisher.hpp"
#include "readout/callout_view_records.hpp"
#include "readout/session_conditions.hpp"

namespace zv::readout {

// What the newest frame shows of the session's conditions, with the identity
// of the frame it was read from.
struct LiveBriefingRecord {
    LiveSessionConditions conditions;
    std::optional<std::string> setup_name;
    bool standstill = false;  // the car's speed is exactly 0
    // How far the reviewed adapter vouches for the frame's timing: its
    // status byte plus one, 1 to 4.
    std::uint8_t status_level = 0;
    ViewFrameKey key;
    std::uint32_t car_id = 0;
    std::uint32_t track_id = 0;
    std::int64_t tick = 0;
    std::uint64_t stamp_us = 0;
    double session_time = 0.0;
};

// None unless the frame is a fresh, coherent iRacing frame of `status` with
// fresh scoring, a consistent clock, a plain session kind, numeric car and
// track ids and a reviewed adapter status of 0 to 3; the conditions keep only what the simulator published plausibly.
std::optional<LiveBriefingRecord> live_briefing_record(const live::LiveStatusDto& status, const live::LiveFrame& frame);
// The same record under the same rules, its key left empty: for a reader of
// the conditions alone, without copying the identity's texts.
std::optional<LiveBriefingRecord> live_briefing_reading(const live::LiveStatusDto& status, const live::LiveFrame& frame);

// The number after "iracing:car:" or "iracing:track:" ("+" allowed before it).
std::optional<std::uint32_t> briefing_numeric_id(const std::optional<std::string>& key, std::string_view prefix);

enum class BriefingSubject : std::uint8_t { briefing = 0, setup_name = 1, air_and_pit_limit = 2 };
enum class StandstillRule : std::uint8_t { required = 0, not_required = 1, absent = 2 };

struct BriefingViewRecord {
    ViewDeadlines deadlines;
    bool spanish = false;
    BriefingSubject subject = BriefingSubject::briefing;
    StandstillRule standstill = StandstillRule::not_required;
    SessionConditions published;            // the briefing
    std::optional<std::string> setup_name;  // the setup name warning's
    std::optional<AirAndPitLimit> air_and_pit_limit;  // the session-conditions call-out's
    LiveBriefingRecord at_publication;
    core::MonotonicTime published_at{};
};

// A briefing published at most this long ago may still be delivered.
inline constexpr std::chrono::milliseconds kBriefingLifetime{19'999};

// The view of a briefing (or, with `setup_name`, of the setup name warning)
// published now from the status and frame; none when they do not support it.
std::optional<BriefingViewRecord> briefing_record(const live::LiveStatusDto& status, const live::LiveFrame& frame,
                                                  ViewDeadlines deadlines, core::MonotonicTime now, bool spanish,
                                                  StandstillRule standstill, const SessionConditions& published,
                                                  std::optional<std::string> setup_name = std::nullopt);

// The view of the session-conditions call-out: the air temperature and pit
// limit the briefing left out, published now from the status and frame.
std::optional<BriefingViewRecord> air_and_pit_limit_view_record(const live::LiveStatusDto& status,
                                                                const live::LiveFrame& frame, ViewDeadlines deadlines,
                                                                core::MonotonicTime now, bool spanish,
                                                                StandstillRule standstill, AirAndPitLimit published);

// The briefing read again now describes the publication; with
// `compare_texts` the briefing rendered from it must also read the same.
bool briefing_holds(const BriefingViewRecord& record, const live::LiveStatusDto& status, const live::LiveFrame& frame,
                    core::MonotonicTime now, bool compare_texts);

}  // namespace zv::readout
