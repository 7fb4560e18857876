#pragma once

// What the native evidence payloads of a frame share beyond the frame
// document's value shapes: a live channel as an observation, a source's
// freshness lease, a gap, and what is left of a session, each written through
// the frame's JSON writer under the key its caller chose.

#include <cstdint>
#include <string_view>
#include <type_traits>

#include "live/frame.hpp"
#include "live/publisher.hpp"
#include "readout/frame/frame_values.hpp"
#include "readout/frame/frame_json.hpp"
#include "readout/frame/runtime_scoring.hpp"
#include "readout/frame/runtime_timing.hpp"
#include "readout/frame/runtime_track_gaps.hpp"
#include "readout/frame/runtime_track_relative.hpp"
#include "readout/frame/widget_data_records.hpp"

namespace zv::readout {

// A reason byte of the runtime's records as a live value's absence; bytes
// past the known reasons read as not published.
live::ChannelIssue absence_reason_of(std::uint8_t reason);

// A published channel as a 32-bit number, or as a flag (any value but 0).
ChannelObservation<float> channel_observation(const live::LiveChannelValue& v);
ChannelObservation<bool> channel_flag_observation(const live::LiveChannelValue& v);

// Unavailable unless the lease is tracked.
SourceFreshness source_freshness_of(const live::FreshnessLease& lease);

// A gap or interval as the rows show it.
struct GapValue {
    enum class Kind : std::uint8_t { unavailable = 0, seconds = 1, laps = 2, estimated = 3 };
    Kind kind = Kind::unavailable;
    double seconds = 0.0;
    std::uint32_t laps = 0;
    GapTrend trend = GapTrend::unknown;

    bool operator==(const GapValue&) const = default;
};

GapValue gap_value_of(const RowInterval& interval);
GapValue gap_value_of(const GapRecord& record);

void write_json(FrameJson& out, const GapValue& gap);
void write_json(FrameJson& out, const live::FreshnessLease& lease);

// "availability" then, when bounded, "value"; the not-known form is written
// as `unknown_text`, which differs between payloads.
template <class T>
void write_remaining(FrameJson& out, FrameKey key, const SessionRemaining<T>& r,
                     std::string_view unknown_text) {
    out.key(key);
    out.begin_object();
    out.member("availability", r.form == RemainingForm::bounded     ? std::string_view("bounded")
                               : r.form == RemainingForm::unlimited ? std::string_view("unlimited")
                                                                    : unknown_text);
    if (r.form == RemainingForm::bounded) out.member("value", r.value);
    out.end_object();
}

// A member written only when true.
inline void write_flag(FrameJson& out, FrameKey key, bool v) {
    if (v) out.member(key, true);
}

// A member that is an object filled by `write(FrameJson&)`.
template <class Write>
void write_object(FrameJson& out, FrameKey key, Write write) {
    out.key(key);
    out.begin_object();
    write(out);
    out.end_object();
}

// A member that is an array of objects, each filled by `write(FrameJson&, item)`.
template <class Range, class Write>
void write_object_array(FrameJson& out, FrameKey key, const Range& items, Write write) {
    out.key(key);
    out.begin_array();
    for (const auto& item : items) {
        out.begin_object();
        write(out, item);
        out.end_object();
    }
    out.end_array();
}

}  // namespace zv::readout
