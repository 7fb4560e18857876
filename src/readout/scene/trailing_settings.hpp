/*
 * Describes everything the trailing widget can be set to, as nested records with their defaults,
 * and gives the codec the names and field orders it needs to read and write them. TrailingSettings
 * is the root: it holds the lines, their order, the reference lines and the attached pedals.
 * Reading settles only form, that is keys, types and array lengths; the limits on widths,
 * percentages, colours and orders are the work of check_trailing, to be called on a record once it
 * is read. Except for `pedals`, every key is required.
 */
#pragma once

// Settings of the trailing widget: a running trace of eleven lines over a
// coloured background, up to five reference lines across it, and optionally
// the pedal bars attached to it.

#include <array>
#include <cstdint>
#include <string>

#include "readout/scene/pedals_settings.hpp"
#include "readout/scene/settings_codec.hpp"

namespace zv::readout {

enum class TrailingPlotStyle : std::uint8_t { Solid, Dotted };
enum class TrailingReferenceLineStyle : std::uint8_t { Solid, Dashed };
// A new kind also needs its text in EnumNames, a member in TrailingLines with its field and its
// line_ok call, and longer arrays wherever 11 is written.
enum class TrailingLineKind : std::uint8_t {
    TcActivation,
    AbsActivation,
    Throttle,
    Brake,
    Clutch,
    Ffb,
    Steering,
    Speed,
    WheelLock,
    WheelSlip,
    SlipAngleDifference,
};

// The colour has no default of its own, so TrailingLines gives one for each plot. Members are set
// by position there, and reordering them would break those initialisers.
struct TrailingPlot {
    bool show = true;
    std::string color;
    std::uint8_t width = 2;
    TrailingPlotStyle style = TrailingPlotStyle::Solid;

    // Colours compare as text: "#ffffff" and "#FFFFFF" make two plots unequal.
    bool operator==(const TrailingPlot&) const = default;
};

struct TrailingFfbPlot {
    bool show = false;
    bool absolute = true;
    std::string color = "#888888";
    std::uint8_t width = 2;
    TrailingPlotStyle style = TrailingPlotStyle::Solid;

    bool operator==(const TrailingFfbPlot&) const = default;
};

struct TrailingSteeringPlot {
    bool show = false;
    bool inverted = false;
    std::string color = "#FFFFFF";
    std::uint8_t width = 2;
    TrailingPlotStyle style = TrailingPlotStyle::Solid;

    bool operator==(const TrailingSteeringPlot&) const = default;
};

// Shared by wheel lock and wheel slip, which differ in threshold and colour. check_trailing takes
// thresholds from 1 to 100.
struct TrailingSlipPlot {
    bool show = false;
    std::uint8_t threshold_pct = 30;
    std::string color;
    std::uint8_t width = 6;
    TrailingPlotStyle style = TrailingPlotStyle::Dotted;

    bool operator==(const TrailingSlipPlot&) const = default;
};

struct TrailingSlipAnglePlot {
    bool show = false;
    // Valid from 1 to 30, a narrower range than the percentage thresholds have.
    std::uint8_t max_degrees = 5;
    std::string color = "#BB9988";
    std::uint8_t width = 2;
    TrailingPlotStyle style = TrailingPlotStyle::Solid;

    bool operator==(const TrailingSlipAnglePlot&) const = default;
};

// One member per TrailingLineKind, in the same sequence. The sequence of drawing is not kept here
// but in TrailingSettings::order, so changing that leaves the line settings alone.
struct TrailingLines {
    TrailingPlot tc_activation{true, "#1E00FF", 2, TrailingPlotStyle::Dotted};
    TrailingPlot abs_activation{true, "#FFF700", 2, TrailingPlotStyle::Dotted};
    TrailingPlot throttle{true, "#77FF00", 2, TrailingPlotStyle::Solid};
    TrailingPlot brake{true, "#FF2200", 2, TrailingPlotStyle::Solid};
    TrailingPlot clutch{false, "#00C2F2", 2, TrailingPlotStyle::Solid};
    TrailingFfbPlot ffb;
    TrailingSteeringPlot steering;
    TrailingPlot speed{false, "#FFFF00", 2, TrailingPlotStyle::Solid};
    TrailingSlipPlot wheel_lock{false, 30, "#FFFF00", 6, TrailingPlotStyle::Dotted};
    // Shown by default and with a threshold of 10, unlike wheel lock, which is hidden and has 30.
    TrailingSlipPlot wheel_slip{true, 10, "#FF00FF", 6, TrailingPlotStyle::Dotted};
    TrailingSlipAnglePlot slip_angle_difference;

    bool operator==(const TrailingLines&) const = default;
};

// The default members, offset and width both 0, pass check_trailing, which allows offsets up to
// 100 and widths up to 10.
struct TrailingReferenceLine {
    std::uint8_t offset_pct = 0;
    std::uint8_t width = 0;
    std::string color = "#666666";
    TrailingReferenceLineStyle style = TrailingReferenceLineStyle::Solid;

    bool operator==(const TrailingReferenceLine&) const = default;
};

// `settings` is kept and written even when `attached` is false, provided it differs from the
// pedals default; detaching the bars therefore does not lose their adjustments.
struct TrailingPedals {
    bool attached = false;
    PedalsSettings settings;

    bool operator==(const TrailingPedals&) const = default;
};

// The value a new TrailingSettings starts with, which is not what an absent `pedals` key reads as.
// It is declared ahead of TrailingSettings because a member initialiser there calls it.
TrailingPedals default_trailing_pedals();
// Not attached, with the full pedals default: what an absent `pedals` reads
// as, and so what the writer leaves out.
bool trailing_pedals_is_default(const TrailingPedals& pedals);

struct TrailingSettings {
    // Sixteen bits, as the check allows widths up to 1200 and heights up to 600, beyond what eight
    // bits hold.
    std::uint16_t display_width = 300;
    std::uint16_t display_height = 60;
    std::uint8_t display_margin = 2;
    std::uint8_t display_scale = 1;
    // Valid in steps of 25 from 25 to 200.
    std::uint16_t time_scale_pct = 100;
    std::uint8_t maximum_paused_frames = 0;
    bool inverted_trailing = true;
    bool inverted_pedal = false;
    std::string background_color = "#222222CC";
    TrailingLines lines;
    // A permutation of all eleven kinds. The array type fixes the length but lets a kind appear
    // twice, so names_each_once has to catch that, and check_trailing then answers 1.
    std::array<TrailingLineKind, 11> order = {
        TrailingLineKind::AbsActivation, TrailingLineKind::TcActivation, TrailingLineKind::Brake,
        TrailingLineKind::Throttle,      TrailingLineKind::WheelSlip,    TrailingLineKind::WheelLock,
        TrailingLineKind::Clutch,        TrailingLineKind::Ffb,          TrailingLineKind::Steering,
        TrailingLineKind::Speed,         TrailingLineKind::SlipAngleDifference,
    };
    bool show_reference_lines = true;
    // The number of slots is fixed: JSON must bring exactly five entries, and all five are written
    // back. The last two start with width 0.
    std::array<TrailingReferenceLine, 5> reference_lines = {{
        {25, 1, "#666666", TrailingReferenceLineStyle::Solid},
        {50, 1, "#666666", TrailingReferenceLineStyle::Solid},
        {75, 1, "#666666", TrailingReferenceLineStyle::Solid},
        {0, 0, "#666666", TrailingReferenceLineStyle::Solid},
        {0, 0, "#666666", TrailingReferenceLineStyle::Solid},
    }};
    // Attached from the start, so writing an unchanged TrailingSettings does include `pedals`. If
    // the key were left out, reading would give detached pedals instead.
    TrailingPedals pedals = default_trailing_pedals();

    bool operator==(const TrailingSettings&) const = default;
};

// Settings check codes: 2 valid, 1 an order (of the lines or of the attached
// pedal bars) that does not name each kind once, 0 another value outside
// what the widget offers.
std::uint8_t check_trailing(const TrailingSettings& s);

}  // namespace zv::readout

namespace zv::readout::codec {

template <>
struct EnumNames<TrailingPlotStyle> {
    // Indexed by the enum's value: Dotted is 1 and is written as "dotted".
    static constexpr std::array<std::string_view, 2> names = {"solid", "dotted"};
};
template <>
struct EnumNames<TrailingReferenceLineStyle> {
    static constexpr std::array<std::string_view, 2> names = {"solid", "dashed"};
};
template <>
struct EnumNames<TrailingLineKind> {
    // Must follow the enumerators one for one. The length 11 does not reveal two swapped texts,
    // which would silently exchange two lines in every stored order. The default order begins with
    // AbsActivation, value 1, so its first written text is "absActivation".
    static constexpr std::array<std::string_view, 11> names = {
        "tcActivation", "absActivation", "throttle", "brake",     "clutch",   "ffb",
        "steering",     "speed",         "wheelLock", "wheelSlip", "slipAngleDifference",
    };
};

template <>
struct RecordShape<TrailingPlot> {
    using R = TrailingPlot;
    static constexpr std::string_view name = "TrailingPlot";
    // `width` is third here and in the struct, but the two sequences are independent: this one
    // rules JSON, the struct's rules brace initialisers.
    static constexpr auto fields() {
        return std::tuple{required("show", &R::show), required("color", &R::color), required("width", &R::width),
                          required("style", &R::style)};
    }
};

template <>
struct RecordShape<TrailingFfbPlot> {
    using R = TrailingFfbPlot;
    static constexpr std::string_view name = "TrailingFfbPlot";
    static constexpr auto fields() {
        return std::tuple{required("show", &R::show), required("absolute", &R::absolute),
                          required("color", &R::color), required("width", &R::width), required("style", &R::style)};
    }
};

template <>
struct RecordShape<TrailingSteeringPlot> {
    using R = TrailingSteeringPlot;
    static constexpr std::string_view name = "TrailingSteeringPlot";
    static constexpr auto fields() {
        return std::tuple{required("show", &R::show), required("inverted", &R::inverted),
                          required("color", &R::color), required("width", &R::width), required("style", &R::style)};
    }
};

template <>
struct RecordShape<TrailingSlipPlot> {
    using R = TrailingSlipPlot;
    static constexpr std::string_view name = "TrailingSlipPlot";
    // Five fields against the four of TrailingPlot; as all are required, neither record can be
    // read from the other's full object, which has a key too many or too few.
    static constexpr auto fields() {
        return std::tuple{required("show", &R::show), required("thresholdPct", &R::threshold_pct),
                          required("color", &R::color), required("width", &R::width), required("style", &R::style)};
    }
};

template <>
struct RecordShape<TrailingSlipAnglePlot> {
    using R = TrailingSlipAnglePlot;
    static constexpr std::string_view name = "TrailingSlipAnglePlot";
    static constexpr auto fields() {
        return std::tuple{required("show", &R::show), required("maxDegrees", &R::max_degrees),
                          required("color", &R::color), required("width", &R::width), required("style", &R::style)};
    }
};

template <>
struct RecordShape<TrailingLines> {
    using R = TrailingLines;
    static constexpr std::string_view name = "TrailingLines";
    // The keys equal the texts of TrailingLineKind, but nothing links the two lists, so a renamed
    // key has to be changed in both.
    static constexpr auto fields() {
        return std::tuple{
            required("tcActivation", &R::tc_activation),
            required("absActivation", &R::abs_activation),
            required("throttle", &R::throttle),
            required("brake", &R::brake),
            required("clutch", &R::clutch),
            required("ffb", &R::ffb),
            required("steering", &R::steering),
            required("speed", &R::speed),
            required("wheelLock", &R::wheel_lock),
            required("wheelSlip", &R::wheel_slip),
            required("slipAngleDifference", &R::slip_angle_difference),
        };
    }
};

template <>
struct RecordShape<TrailingReferenceLine> {
    using R = TrailingReferenceLine;
    static constexpr std::string_view name = "TrailingReferenceLine";
    static constexpr auto fields() {
        return std::tuple{required("offsetPct", &R::offset_pct), required("width", &R::width),
                          required("color", &R::color), required("style", &R::style)};
    }
};

template <>
struct RecordShape<TrailingPedals> {
    using R = TrailingPedals;
    static constexpr std::string_view name = "TrailingPedals";
    // Both are required once `pedals` is present: {"attached": true} alone fails for want of
    // `settings`. Only the absence of the whole object is filled in.
    static constexpr auto fields() {
        return std::tuple{required("attached", &R::attached), required("settings", &R::settings)};
    }
};

template <>
struct RecordShape<TrailingSettings> {
    using R = TrailingSettings;
    static constexpr std::string_view name = "TrailingSettings";
    // Thirteen required fields are followed by one that may be absent. In the array form 13 values
    // are enough and `pedals` takes its absent value, 12 are too few and 15 too many. `pedals` has
    // to stay last for this, since the minimum length runs through the last required field. Its
    // absent value and its omit test must agree, or a record would change between writing and
    // reading. The plus sign turns the lambda into a function pointer, which template deduction in
    // `defaulted` needs.
    static constexpr auto fields() {
        return std::tuple{
            required("displayWidth", &R::display_width),
            required("displayHeight", &R::display_height),
            required("displayMargin", &R::display_margin),
            required("displayScale", &R::display_scale),
            required("timeScalePct", &R::time_scale_pct),
            required("maximumPausedFrames", &R::maximum_paused_frames),
            required("invertedTrailing", &R::inverted_trailing),
            required("invertedPedal", &R::inverted_pedal),
            required("backgroundColor", &R::background_color),
            required("lines", &R::lines),
            required("order", &R::order),
            required("showReferenceLines", &R::show_reference_lines),
            required("referenceLines", &R::reference_lines),
            defaulted("pedals", &R::pedals, +[] { return TrailingPedals{false, default_pedals_settings()}; },
                      &trailing_pedals_is_default),
        };
    }
};

}  // namespace zv::readout::codec
