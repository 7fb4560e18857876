/*
 * Plain value records carry the settings with their defaults, and the tables in the codec
 * namespace tie their members and enumerators to text names. The records enforce nothing
 * themselves: a member can hold a number outside the offered range until `check_inputs` or
 * `check_pedals` is asked. Records nest, from the pedals settings down to the font and the single
 * bars, and each level has its own table. A change to a member or enumerator therefore has to be
 * carried through the record, its table and, where its range is limited, the check.
 */
#pragma once

// Settings of the widgets that show the driver's own controls: the running
// input trace and the pedal bars. The pedal bars also ride on the trailing
// widget.

#include <array>
#include <cstdint>
#include <string>

#include "readout/scene/settings_codec.hpp"

namespace zv::readout {

enum class InputsSignalSource : std::uint8_t { Raw, Filtered };

// The raw or filtered signal is chosen separately for brake and throttle, and the two start out
// different.
struct InputsSettings {
    // `check_inputs` accepts 5, 8, 12 or 15 here, not the values between them.
    std::uint8_t window_s = 8;
    bool show_clutch = false;
    bool show_steering = true;
    bool show_values = true;
    bool abs_marker = true;
    std::uint8_t line_thickness = 2;
    bool overlay_reference = false;
    InputsSignalSource brake_source = InputsSignalSource::Raw;
    InputsSignalSource throttle_source = InputsSignalSource::Filtered;

    // Compares member by member, so a new member takes part without a change here.
    bool operator==(const InputsSettings&) const = default;
};

enum class PedalsOrientation : std::uint8_t { Vertical, Horizontal };
// The values run from 0 without gaps, which `names_each_once` needs: it uses them as positions in
// an array as long as the order.
enum class PedalKind : std::uint8_t { Ffb, Clutch, Brake, Throttle };
enum class PedalsFontFace : std::uint8_t { Consolas, CascadiaMono, CourierNew, Scene };
enum class PedalsFontWeight : std::uint8_t { Thin, ExtraLight, Light, Normal, Medium, SemiBold, Bold, ExtraBold, Black };

struct PedalsFont {
    PedalsFontFace face = PedalsFontFace::Consolas;
    std::uint8_t size_px = 13;
    PedalsFontWeight weight = PedalsFontWeight::Bold;
    bool auto_offset = true;
    // Signed because the text may move either way; `check_pedals` accepts -20 to 20 and tests it
    // even while `auto_offset` is on.
    std::int8_t offset_px = 0;

    bool operator==(const PedalsFont&) const = default;
};

// Colours are texts "#" with six or eight hexadecimal digits, kept as given.
struct PedalBarSettings {
    bool show = true;
    // Has no default because throttle and clutch share this type but not their colour;
    // `PedalsBars` supplies one for each.
    std::string color;
    std::string text_color = "#FFFFFF";
    std::string background = "#222222";

    bool operator==(const PedalBarSettings&) const = default;
};

// A type of its own rather than `PedalBarSettings`, as the brake bar has the extra `show_pressure`
// switch.
struct BrakeBarSettings {
    bool show = true;
    bool show_pressure = true;
    std::string color = "#FF2200";
    std::string text_color = "#FFFFFF";
    std::string background = "#222222";

    bool operator==(const BrakeBarSettings&) const = default;
};

// Adds a second bar colour, `clipping_color`, which has to pass the same colour test as the
// others.
struct FfbBarSettings {
    bool show = true;
    std::string color = "#888888";
    std::string clipping_color = "#FFAA00";
    std::string text_color = "#FFFFFF";
    std::string background = "#222222";

    bool operator==(const FfbBarSettings&) const = default;
};

struct PedalsBars {
    // The braces fill the first two members in declaration order, `show` and `color`; the text
    // colour and background keep their defaults. Moving those members in `PedalBarSettings` would
    // change what these values set.
    PedalBarSettings throttle{true, "#77FF00"};
    BrakeBarSettings brake;
    PedalBarSettings clutch{true, "#00C2F2"};
    FfbBarSettings ffb;

    bool operator==(const PedalsBars&) const = default;
};

struct PedalsSettings {
    PedalsOrientation orientation = PedalsOrientation::Vertical;
    // Wider than its neighbours because lengths up to 400 are accepted, more than the 255 a
    // `std::uint8_t` can hold.
    std::uint16_t bar_length = 100;
    std::uint8_t bar_width = 15;
    std::uint8_t bar_gap = 2;
    std::uint8_t inner_gap = 2;
    std::uint8_t max_indicator_height = 5;
    bool show_readings = false;
    std::uint8_t readings_offset_pct = 50;
    PedalsFont font;
    PedalsBars bars;
    // Names each kind once, as `check_pedals` demands; a repeated kind would mean that another is
    // left out.
    std::array<PedalKind, 4> order = {PedalKind::Ffb, PedalKind::Clutch, PedalKind::Brake, PedalKind::Throttle};

    // Colours are compared as texts, so "#ffaa00" and "#FFAA00" make two settings unequal although
    // `is_colour` accepts both.
    bool operator==(const PedalsSettings&) const = default;
};

PedalsSettings default_pedals_settings();

// "#" and six or eight hexadecimal digits.
bool is_colour(std::string_view text);

// Settings check codes: 2 valid, 1 an order that does not name each kind once,
// 0 another value outside what the widget offers.
std::uint8_t check_inputs(const InputsSettings& s);
// Only the order can lead to 1, and only when the ranges and colours have passed.
std::uint8_t check_pedals(const PedalsSettings& s);

// True when every entry of `order` names a different value of an enumeration
// of N values and all N are named.
template <class E, std::size_t N>
bool names_each_once(const std::array<E, N>& order) {
    // One mark per enumeration value, all false at the start.
    std::array<bool, N> seen{};
    for (const E e : order) {
        const auto i = static_cast<std::size_t>(e);
        // The range test comes first so that a value cast from outside the enumeration cannot
        // index past `seen`. With Ffb, Brake, Brake, Throttle the third entry finds `seen[2]`
        // already set and the result is false.
        if (i >= N || seen[i]) return false;
        seen[i] = true;
    }
    // No search for missing values is needed: N entries that are all different and all below N
    // must cover every value.
    return true;
}

}  // namespace zv::readout

namespace zv::readout::codec {

// The texts stand in the order of the enumerators, so "filtered" is at position 1 as `Filtered` is
// 1. The other name tables below keep the same rule; a new enumerator needs its text at the
// matching place.
template <>
struct EnumNames<InputsSignalSource> {
    static constexpr std::array<std::string_view, 2> names = {"raw", "filtered"};
};
template <>
struct EnumNames<PedalsOrientation> {
    static constexpr std::array<std::string_view, 2> names = {"vertical", "horizontal"};
};
template <>
struct EnumNames<PedalKind> {
    static constexpr std::array<std::string_view, 4> names = {"ffb", "clutch", "brake", "throttle"};
};
template <>
struct EnumNames<PedalsFontFace> {
    static constexpr std::array<std::string_view, 4> names = {"consolas", "cascadiaMono", "courierNew", "scene"};
};
template <>
struct EnumNames<PedalsFontWeight> {
    // Nine texts for nine weights, from `Thin` at 0 to `Black` at 8, with `Bold` and its text both
    // at 6.
    static constexpr std::array<std::string_view, 9> names = {"thin",   "extraLight", "light",     "normal", "medium",
                                                              "semiBold", "bold",     "extraBold", "black"};
};

template <>
struct RecordShape<InputsSettings> {
    using R = InputsSettings;
    static constexpr std::string_view name = "InputsSettings";
    // Pairs each text key with a pointer to the member it stands for. The list is written by hand,
    // so a member added to the struct is not part of the shape until it gets an entry here.
    static constexpr auto fields() {
        return std::tuple{
            required("windowS", &R::window_s),
            required("showClutch", &R::show_clutch),
            required("showSteering", &R::show_steering),
            required("showValues", &R::show_values),
            required("absMarker", &R::abs_marker),
            required("lineThickness", &R::line_thickness),
            required("overlayReference", &R::overlay_reference),
            required("brakeSource", &R::brake_source),
            required("throttleSource", &R::throttle_source),
        };
    }
};

template <>
struct RecordShape<PedalsFont> {
    using R = PedalsFont;
    static constexpr std::string_view name = "PedalsFont";
    static constexpr auto fields() {
        return std::tuple{required("face", &R::face), required("sizePx", &R::size_px), required("weight", &R::weight),
                          required("autoOffset", &R::auto_offset), required("offsetPx", &R::offset_px)};
    }
};

// Serves both the throttle and the clutch bar, which therefore have the same four keys.
template <>
struct RecordShape<PedalBarSettings> {
    using R = PedalBarSettings;
    static constexpr std::string_view name = "PedalBarSettings";
    static constexpr auto fields() {
        return std::tuple{required("show", &R::show), required("color", &R::color),
                          required("textColor", &R::text_color), required("background", &R::background)};
    }
};

template <>
struct RecordShape<BrakeBarSettings> {
    using R = BrakeBarSettings;
    static constexpr std::string_view name = "BrakeBarSettings";
    static constexpr auto fields() {
        return std::tuple{required("show", &R::show), required("showPressure", &R::show_pressure),
                          required("color", &R::color), required("textColor", &R::text_color),
                          required("background", &R::background)};
    }
};

template <>
struct RecordShape<FfbBarSettings> {
    using R = FfbBarSettings;
    static constexpr std::string_view name = "FfbBarSettings";
    static constexpr auto fields() {
        return std::tuple{required("show", &R::show), required("color", &R::color),
                          required("clippingColor", &R::clipping_color), required("textColor", &R::text_color),
                          required("background", &R::background)};
    }
};

// The members are records themselves, and their shapes are specialised above: a specialisation
// must be declared before the first use that would instantiate it.
template <>
struct RecordShape<PedalsBars> {
    using R = PedalsBars;
    static constexpr std::string_view name = "PedalsBars";
    static constexpr auto fields() {
        return std::tuple{required("throttle", &R::throttle), required("brake", &R::brake),
                          required("clutch", &R::clutch), required("ffb", &R::ffb)};
    }
};

template <>
struct RecordShape<PedalsSettings> {
    using R = PedalsSettings;
    static constexpr std::string_view name = "PedalsSettings";
    // `font` and `bars` lead to nested records, while `order` is an array of `PedalKind`, whose
    // texts come from its name table.
    static constexpr auto fields() {
        return std::tuple{
            required("orientation", &R::orientation),
            required("barLength", &R::bar_length),
            required("barWidth", &R::bar_width),
            required("barGap", &R::bar_gap),
            required("innerGap", &R::inner_gap),
            required("maxIndicatorHeight", &R::max_indicator_height),
            required("showReadings", &R::show_readings),
            required("readingsOffsetPct", &R::readings_offset_pct),
            required("font", &R::font),
            required("bars", &R::bars),
            required("order", &R::order),
        };
    }
};

}  // namespace zv::readout::codec
