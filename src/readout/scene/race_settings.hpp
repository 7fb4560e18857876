/*
 * Declares the option values of three widgets as plain structs and, in the codec namespace,
 * describes how they map to JSON. The settings structs carry their defaults as member initialisers
 * and compare member by member. EnumNames specialisations give enumerators their strings, and
 * RecordShape specialisations tie JSON keys to struct members in a fixed order. The optional
 * colour scale and the pace target go through read_value and write_value overloads instead.
 * Grading a filled struct is a separate step, left to the check functions.
 */
#pragma once

// Settings of the race-management widgets: fuel, tyres and pace (the
// strategy widget has nothing to configure).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "readout/scene/settings_codec.hpp"

namespace zv::readout {

// EnumNames<FuelWindow> lists its three strings in this order, so a new enumerator needs its
// string at the same position there.
enum class FuelWindow : std::uint8_t { Last3, Last5, Stint };
enum class FuelUnits : std::uint8_t { Litres, Gallons };

struct FuelSettings {
    FuelWindow window = FuelWindow::Last5;
    // A double, so a fraction such as 1.5 fits, whereas extra_laps takes whole numbers from 0 to
    // 255.
    double reserve_laps = 1.0;
    std::uint8_t extra_laps = 1;
    FuelUnits units = FuelUnits::Litres;
    bool exclude_caution_laps = true;
    bool show_virtual_energy = false;

    // Doubles compare by value, so settings whose reserve_laps is NaN are unequal even to
    // themselves.
    bool operator==(const FuelSettings&) const = default;
};

enum class TemperatureUnit : std::uint8_t { Celsius, Fahrenheit };
enum class PressureUnit : std::uint8_t { Kpa, Psi, Bar };

// Three zeros are merely the unfilled state. A widget without a scale is told by the empty
// optional in TyresSettings, not by zeros here.
struct TyreColourScale {
    double min_c = 0.0;
    double opt_c = 0.0;
    double max_c = 0.0;

    bool operator==(const TyreColourScale&) const = default;
};

struct TyresSettings {
    TemperatureUnit temperature_unit = TemperatureUnit::Celsius;
    PressureUnit pressure_unit = PressureUnit::Kpa;
    bool show_temps = true;
    bool show_pressures = true;
    bool show_wear = true;
    std::optional<TyreColourScale> colour_scale;

    bool operator==(const TyresSettings&) const = default;
};

// What the pace is measured against; tagged by "source".
struct PaceTargetSetting {
    // This tag has no EnumNames specialisation below; its strings are a matter for the read_value
    // and write_value pair of PaceTargetSetting.
    enum class Source : std::uint8_t { None, Manual, Objective, Reference };
    Source source = Source::None;
    std::uint32_t lap_time_ms = 0;  // Manual only
    double offset_pct = 0.0;        // Reference only

    // Both value fields count whatever the source is: two None targets with lap_time_ms 0 and
    // 90000 are unequal, so reset the unused field when switching source.
    bool operator==(const PaceTargetSetting&) const = default;
};

struct PaceAlertSettings {
    double drop_threshold_s = 0.4;
    std::uint8_t drop_laps = 2;
    double deg_slope_s_per_lap = 0.08;

    bool operator==(const PaceAlertSettings&) const = default;
};

enum class PaceSpreadUnit : std::uint8_t { Pct, Seconds };

struct PaceSettings {
    std::uint8_t window_n = 5;
    PaceTargetSetting target;
    bool show_sigma = true;
    bool show_projection = true;
    std::uint8_t strip_laps = 10;
    double band_pct = 0.5;
    PaceAlertSettings alerts;
    PaceSpreadUnit spread_unit = PaceSpreadUnit::Pct;

    bool operator==(const PaceSettings&) const = default;
};

// A missing or null scale is no scale.
std::expected<void, core::JsonError> read_value(const core::Json& value, std::optional<TyreColourScale>& out);
void write_value(std::string& out, const std::optional<TyreColourScale>& scale);
// The target has no RecordShape. Which of its two value fields matters depends on the source,
// which a fixed list of required members can't express.
std::expected<void, core::JsonError> read_value(const core::Json& value, PaceTargetSetting& out);
void write_value(std::string& out, const PaceTargetSetting& target);

// Settings check codes: 2 valid, 1 a tyre colour scale in range but not
// ascending, 0 another value outside what the widget offers.
std::uint8_t check_fuel(const FuelSettings& s);
std::uint8_t check_tyres(const TyresSettings& s);
std::uint8_t check_pace(const PaceSettings& s);

}  // namespace zv::readout

namespace zv::readout::codec {

// The strings stand in enumerator order: "last5" is at index 1, the value of FuelWindow::Last5.
// The specialisations sit in this namespace because a template can be specialised only in a
// namespace that encloses it.
template <>
struct EnumNames<FuelWindow> {
    static constexpr std::array<std::string_view, 3> names = {"last3", "last5", "stint"};
};
template <>
struct EnumNames<FuelUnits> {
    static constexpr std::array<std::string_view, 2> names = {"litres", "gallons"};
};
template <>
struct EnumNames<TemperatureUnit> {
    static constexpr std::array<std::string_view, 2> names = {"celsius", "fahrenheit"};
};
template <>
struct EnumNames<PressureUnit> {
    static constexpr std::array<std::string_view, 3> names = {"kpa", "psi", "bar"};
};
template <>
struct EnumNames<PaceSpreadUnit> {
    static constexpr std::array<std::string_view, 2> names = {"pct", "seconds"};
};

template <>
struct RecordShape<FuelSettings> {
    using R = FuelSettings;
    static constexpr std::string_view name = "FuelSettings";
    // The order is that of the array form, so moving a line changes what the elements of an array
    // mean, while the object form goes by key.
    static constexpr auto fields() {
        return std::tuple{
            required("window", &R::window),
            required("reserveLaps", &R::reserve_laps),
            required("extraLaps", &R::extra_laps),
            required("units", &R::units),
            required("excludeCautionLaps", &R::exclude_caution_laps),
            required("showVirtualEnergy", &R::show_virtual_energy),
        };
    }
};

template <>
struct RecordShape<TyreColourScale> {
    using R = TyreColourScale;
    static constexpr std::string_view name = "TyreColourScale";
    static constexpr auto fields() {
        return std::tuple{required("minC", &R::min_c), required("optC", &R::opt_c), required("maxC", &R::max_c)};
    }
};

template <>
struct RecordShape<TyresSettings> {
    using R = TyresSettings;
    static constexpr std::string_view name = "TyresSettings";
    // The array form must hold the scale, null or not.
    static constexpr std::size_t min_elements = 6;
    // Five required fields and the scale make up the six of min_elements, so a field added here
    // changes that sum too.
    static constexpr auto fields() {
        return std::tuple{
            required("temperatureUnit", &R::temperature_unit),
            required("pressureUnit", &R::pressure_unit),
            required("showTemps", &R::show_temps),
            required("showPressures", &R::show_pressures),
            required("showWear", &R::show_wear),
            defaulted("colourScale", &R::colour_scale, +[] { return std::optional<TyreColourScale>{}; }),
        };
    }
};

template <>
struct RecordShape<PaceAlertSettings> {
    using R = PaceAlertSettings;
    static constexpr std::string_view name = "PaceAlertSettings";
    static constexpr auto fields() {
        return std::tuple{required("dropThresholdS", &R::drop_threshold_s), required("dropLaps", &R::drop_laps),
                          required("degSlopeSPerLap", &R::deg_slope_s_per_lap)};
    }
};

template <>
struct RecordShape<PaceSettings> {
    using R = PaceSettings;
    static constexpr std::string_view name = "PaceSettings";
    // Only spreadUnit may be missing. It then takes the result of the first function, Pct, which
    // must stay in step with the member initialiser of spread_unit. The second function tells
    // whether a unit is that default. The plus sign turns a captureless lambda into a plain
    // function pointer.
    static constexpr auto fields() {
        return std::tuple{
            required("windowN", &R::window_n),
            required("target", &R::target),
            required("showSigma", &R::show_sigma),
            required("showProjection", &R::show_projection),
            required("stripLaps", &R::strip_laps),
            required("bandPct", &R::band_pct),
            required("alerts", &R::alerts),
            defaulted("spreadUnit", &R::spread_unit, +[] { return PaceSpreadUnit::Pct; },
                      +[](const PaceSpreadUnit& u) { return u == PaceSpreadUnit::Pct; }),
        };
    }
};

}  // namespace zv::readout::codec
