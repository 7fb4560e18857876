/*
 * Defines the settings as plain values with defaults and ties each to its stored JSON form. The
 * enum name lists and record shapes in the codec namespace pair JSON text with enumerators and
 * members, while the zone selection has a reader and writer of its own. The types themselves hold
 * no limits: a number that fits its type can be stored, and the check functions say afterwards
 * whether the widget offers it. A new member therefore needs its place in the struct, in the shape
 * and, if its values are restricted, in the check.
 */
#pragma once

// Settings of the driving aids: the delta bar, the track map, the braking cue
// with its choice of braking zones, and the reference line.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "readout/scene/settings_codec.hpp"

namespace zv::readout {

// The reference lap of the delta bar and of the live compare widget.
enum class ReferenceKind : std::uint8_t { SessionBest, StintBest, HistoricalBest, Objective };

// The check accepts a scale of 0.5, 1 or 2, two or three decimals, and a freeze of 2, 4 or 6. The
// defaults must stay among these, or fresh settings would fail their own check.
struct DeltaBarSettings {
    double scale_s = 1.0;
    std::uint8_t decimals = 2;
    ReferenceKind reference = ReferenceKind::SessionBest;
    bool show_predicted_lap = true;
    std::uint8_t freeze_s = 4;

    bool operator==(const DeltaBarSettings&) const = default;
};

// Rotation may run from -180 to 180 and zoom from 1 to 4, ends included. Both are doubles, so
// settings holding a NaN are not even equal to themselves under the defaulted comparison.
struct TrackMapSettings {
    double rotation_deg = 0.0;
    bool class_colours = true;
    bool show_braking_zones = false;
    double zoom = 1.0;

    bool operator==(const TrackMapSettings&) const = default;
};

// Which braking zones get a cue: all, the worst three, or the listed zone
// numbers (counted from 1, in the order given).
struct ZoneSelection {
    // The order is tied to the zone_modes table in the source file, which is indexed by the
    // numeric value of the mode.
    enum class Mode : std::uint8_t { All, WorstThree, Manual };
    Mode mode = Mode::All;
    // At most 32 different numbers from 1 to 48, and at least one, for the check to pass. Equality
    // compares the list in every mode, so two WorstThree selections with different leftover lists
    // differ although they are written alike; the reader leaves the list empty there.
    std::vector<std::uint32_t> zones;  // only for Manual

    bool operator==(const ZoneSelection&) const = default;
};

// Lookahead must be 100, 150 or 250 and the onset band 3, 5 or 10. The zone selection has its own
// failure code, so a caller can tell a bad zone list from a bad number.
struct BrakingCueSettings {
    std::uint16_t lookahead_m = 150;
    std::uint8_t onset_band_m = 5;
    bool show_peak = true;
    bool show_release = true;
    bool show_min_speed = true;
    ZoneSelection zones;
    bool audio_tick = false;

    bool operator==(const BrakingCueSettings&) const = default;
};

// Each of these enums has a name list in the codec namespace below, in the same order and of the
// same length. Adding or moving an enumerator means changing its list too.
enum class ReferenceLineSource : std::uint8_t { HistoricalBest };
enum class ReferenceLineStyle : std::uint8_t { Gates, Ribbon, Focus };
enum class ReferenceLineLabels : std::uint8_t { None, Letter, Value };
enum class ReferenceLineZoomMode : std::uint8_t { Speed, Fixed };
enum class ReferenceLineZoomLevel : std::uint8_t { Near, Mid, Far };
enum class ReferenceLineCarPosition : std::uint8_t { Centre, Low, VeryLow, Edge };
enum class ReferenceLineOrientation : std::uint8_t { Heading, Fixed };
enum class ReferenceLineShape : std::uint8_t { Square, Tall, Wide, Hud };

struct ReferenceLinePoints {
    bool brake = true;
    bool turn_in = false;
    bool mrp = false;
    bool throttle = true;

    bool operator==(const ReferenceLinePoints&) const = default;
};

// Neither member is looked at by check_reference_line; both are enums, with no numeric range to
// test.
struct ReferenceLineZoom {
    ReferenceLineZoomMode mode = ReferenceLineZoomMode::Speed;
    ReferenceLineZoomLevel level = ReferenceLineZoomLevel::Mid;

    bool operator==(const ReferenceLineZoom&) const = default;
};

// The opacities and the tilt are restricted to fixed steps, and each has its own set: 62 and 80
// are valid for the card but not for the track, while 75 is valid for the track but not for the
// card. The line starts at 40, so unlike the other two it cannot be set to 0.
struct ReferenceLineSettings {
    ReferenceLineSource reference = ReferenceLineSource::HistoricalBest;
    ReferenceLineStyle style = ReferenceLineStyle::Gates;
    ReferenceLineLabels labels = ReferenceLineLabels::None;
    bool brake_peak_label = true;
    ReferenceLinePoints points;
    bool show_header = true;
    bool countdown = true;
    std::uint8_t card_opacity = 62;
    std::uint8_t line_opacity = 100;
    std::uint8_t track_opacity = 50;
    ReferenceLineZoom zoom;
    bool zoom_in_when_braking = true;
    ReferenceLineCarPosition car_position = ReferenceLineCarPosition::Low;
    std::uint8_t tilt = 0;
    ReferenceLineOrientation orientation = ReferenceLineOrientation::Heading;
    bool phase_colours = true;
    ReferenceLineShape shape = ReferenceLineShape::Tall;

    bool operator==(const ReferenceLineSettings&) const = default;
};

// These stand in for a record shape, because whether the "zones" member is read or written depends
// on the mode.
std::expected<void, core::JsonError> read_value(const core::Json& value, ZoneSelection& out);
void write_value(std::string& out, const ZoneSelection& zones);

// The settings check's codes: 2 valid, 1 a manual zone list that breaks its
// rules, 0 another value outside what the widget offers.
std::uint8_t check_delta_bar(const DeltaBarSettings& s);
std::uint8_t check_track_map(const TrackMapSettings& s);
// The one check here that can return 1; the other three give just 2 or 0.
std::uint8_t check_braking_cue(const BrakingCueSettings& s);
std::uint8_t check_reference_line(const ReferenceLineSettings& s);

}  // namespace zv::readout

namespace zv::readout::codec {

// The names are the stored spelling, so changing one makes cards saved with the old text
// unreadable under that name. Their order is that of the enumerators.
template <>
struct EnumNames<ReferenceKind> {
    static constexpr std::array<std::string_view, 4> names = {"sessionBest", "stintBest", "historicalBest",
                                                              "objective"};
};
template <>
struct EnumNames<ReferenceLineSource> {
    static constexpr std::array<std::string_view, 1> names = {"historicalBest"};
};
template <>
struct EnumNames<ReferenceLineStyle> {
    static constexpr std::array<std::string_view, 3> names = {"gates", "ribbon", "focus"};
};
template <>
struct EnumNames<ReferenceLineLabels> {
    static constexpr std::array<std::string_view, 3> names = {"none", "letter", "value"};
};
template <>
struct EnumNames<ReferenceLineZoomMode> {
    static constexpr std::array<std::string_view, 2> names = {"speed", "fixed"};
};
template <>
struct EnumNames<ReferenceLineZoomLevel> {
    static constexpr std::array<std::string_view, 3> names = {"near", "mid", "far"};
};
template <>
struct EnumNames<ReferenceLineCarPosition> {
    static constexpr std::array<std::string_view, 4> names = {"centre", "low", "veryLow", "edge"};
};
template <>
struct EnumNames<ReferenceLineOrientation> {
    static constexpr std::array<std::string_view, 2> names = {"heading", "fixed"};
};
template <>
struct EnumNames<ReferenceLineShape> {
    static constexpr std::array<std::string_view, 4> names = {"square", "tall", "wide", "hud"};
};

// A shape pairs each JSON key with a member pointer, so a C++ member can be renamed without
// touching stored settings, while changing a key does touch them. Every member in this file's
// shapes is required; none has a value for an absent key.
template <>
struct RecordShape<DeltaBarSettings> {
    using R = DeltaBarSettings;
    static constexpr std::string_view name = "DeltaBarSettings";
    static constexpr auto fields() {
        return std::tuple{
            required("scaleS", &R::scale_s),
            required("decimals", &R::decimals),
            required("reference", &R::reference),
            required("showPredictedLap", &R::show_predicted_lap),
            required("freezeS", &R::freeze_s),
        };
    }
};

template <>
struct RecordShape<TrackMapSettings> {
    using R = TrackMapSettings;
    static constexpr std::string_view name = "TrackMapSettings";
    static constexpr auto fields() {
        return std::tuple{
            required("rotationDeg", &R::rotation_deg),
            required("classColours", &R::class_colours),
            required("showBrakingZones", &R::show_braking_zones),
            required("zoom", &R::zoom),
        };
    }
};

// The key "zones" occurs at two levels: here it holds the whole selection object, which in manual
// mode has a "zones" array inside it, as in "zones":{"mode":"manual","zones":[3,7]}.
template <>
struct RecordShape<BrakingCueSettings> {
    using R = BrakingCueSettings;
    static constexpr std::string_view name = "BrakingCueSettings";
    static constexpr auto fields() {
        return std::tuple{
            required("lookaheadM", &R::lookahead_m),   required("onsetBandM", &R::onset_band_m),
            required("showPeak", &R::show_peak),       required("showRelease", &R::show_release),
            required("showMinSpeed", &R::show_min_speed), required("zones", &R::zones),
            required("audioTick", &R::audio_tick),
        };
    }
};

// Stands before the reference line shape that nests it, since a specialisation must be declared
// before any use that would instantiate the general template.
template <>
struct RecordShape<ReferenceLinePoints> {
    using R = ReferenceLinePoints;
    static constexpr std::string_view name = "ReferenceLinePoints";
    static constexpr auto fields() {
        return std::tuple{required("brake", &R::brake), required("turnIn", &R::turn_in), required("mrp", &R::mrp),
                          required("throttle", &R::throttle)};
    }
};

template <>
struct RecordShape<ReferenceLineZoom> {
    using R = ReferenceLineZoom;
    static constexpr std::string_view name = "ReferenceLineZoom";
    static constexpr auto fields() { return std::tuple{required("mode", &R::mode), required("level", &R::level)}; }
};

// "points" and "zoom" are nested objects with shapes of their own above. The "zoom" of the track
// map, by contrast, is a plain number.
template <>
struct RecordShape<ReferenceLineSettings> {
    using R = ReferenceLineSettings;
    static constexpr std::string_view name = "ReferenceLineSettings";
    static constexpr auto fields() {
        return std::tuple{
            required("reference", &R::reference),
            required("style", &R::style),
            required("labels", &R::labels),
            required("brakePeakLabel", &R::brake_peak_label),
            required("points", &R::points),
            required("showHeader", &R::show_header),
            required("countdown", &R::countdown),
            required("cardOpacity", &R::card_opacity),
            required("lineOpacity", &R::line_opacity),
            required("trackOpacity", &R::track_opacity),
            required("zoom", &R::zoom),
            required("zoomInWhenBraking", &R::zoom_in_when_braking),
            required("carPosition", &R::car_position),
            required("tilt", &R::tilt),
            required("orientation", &R::orientation),
            required("phaseColours", &R::phase_colours),
            required("shape", &R::shape),
        };
    }
};

}  // namespace zv::readout::codec
