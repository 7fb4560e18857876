#pragma once

// One widget's live payload inside an overlay frame: exactly one variant per
// widget kind with live data, written as one object whose first member
// "type" names it, then the variant's members in fixed order, every figure
// with its provenance. The larger, rarer payloads sit in blocks of their own.

#include <string_view>
#include <variant>

#include "readout/frame/frame_json.hpp"
#include "readout/frame/widget_data_records.hpp"
#include "readout/scene/widget_settings.hpp"

namespace zv::readout {

using LiveWidgetData =
    std::variant<DeltaBarData, LiveCompareData, CornerDeltaData, InputsData, BrakingCueData, PaceData,
                 EngineerCardData, FuelData, Boxed<TyresData>, SessionInfoData, TrackMapData, FlagsData,
                 Boxed<SessionProgramData>, PedalsData, TrailingData, Boxed<ReferenceLineData>>;

// The "type" text of each variant, in variant order.
inline constexpr std::array<std::string_view, std::variant_size_v<LiveWidgetData>> live_widget_data_types = {
    "deltaBar", "liveCompare", "cornerDelta", "inputs",         "brakingCue", "pace",     "engineerCard",
    "fuel",     "tyres",       "sessionInfo", "trackMap",       "flags",      "sessionProgram", "pedals",
    "trailing", "referenceLine",
};

// At the writer's position (the key "data" has just been written).
void write_json(FrameJson& out, const LiveWidgetData& data);

// The shared records, for every document that carries them.
void write_json(FrameJson& out, const ReferenceState& reference);
void write_json(FrameJson& out, const ZoneRef& zone);
void write_json(FrameJson& out, const ZoneDelta& delta);
void write_json(FrameJson& out, const CurrentLap& lap);

}  // namespace zv::readout

namespace zv::readout::codec {

template <>
struct EnumNames<AbsentReason> {
    static constexpr std::array<std::string_view, 8> names = {
        "notPublished", "noReference", "outLap", "inPit", "discontinuity", "insufficientLaps", "notYet", "unavailable",
    };
};
template <>
struct EnumNames<ValueStatus> {
    static constexpr std::array<std::string_view, 5> names = {"measured", "derived", "estimated", "stale", "absent"};
};
template <>
struct EnumNames<FlagState> {
    static constexpr std::array<std::string_view, 15> names = {
        "none",          "green", "checkered", "white",  "blue",         "yellow",  "caution", "yellowWaving",
        "cautionWaving", "red",   "meatball",  "black",  "disqualified", "warning", "debris",
    };
};

}  // namespace zv::readout::codec

namespace zv::readout {

// A figure with its provenance: "status" first, then "value" (measured,
// derived, estimated, stale), "ageMs" (stale) or "reason" (absent).
template <class T>
void write_json(FrameJson& out, const MeasuredValue<T>& v) {
    const auto write = [&](auto& o) {
        o.begin_object();
        o.member("status", v.status);
        if (v.status == ValueStatus::absent) {
            o.member("reason", v.reason);
        } else {
            o.member("value", v.value);
            if (v.status == ValueStatus::stale) o.member("ageMs", v.age_ms);
        }
        o.end_object();
    };
    write_small_record<T>(out, write);
}

}  // namespace zv::readout
