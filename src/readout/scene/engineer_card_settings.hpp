/*
 * Builds the card from small value types, each with its defaults, and describes how each is
 * stored. Optional members carry two functions in their shape, one giving the value for an absent
 * key and one telling whether a value may be left out. The two must agree with each other, or a
 * value left out by the writer would come back as a different one. The gap alerts and the
 * suppressed kinds have readers of their own, and the numeric limits are tested by the card's
 * check.
 */
#pragma once

// Settings of the engineer card, the widget on which the race engineer's
// call-outs appear: which call-outs are given, how talkative the engineer is,
// the gap alert limits, the pit-lane reminders and the pit speeding tone.
// Nine members are optional and are written only when they differ from what
// an absent key reads as, so stored cards stay short.

#include <cstdint>
#include <expected>
#include <string>

#include "core/json.hpp"
#include "readout/scene/settings_codec.hpp"
#include "readout/scene/setup_name_patterns.hpp"

namespace zv::readout {

// Valid limits are 500 to 3000 for the threshold, 1 to 360 for the cooldown and at most 10000 for
// the minimum change, where 0 is allowed. The defaults are repeated as literals in the record
// shape below.
struct GapAlertSettings {
    std::uint32_t threshold_ms = 1000;
    std::uint16_t cooldown_seconds = 30;
    std::uint32_t min_change_ms = 1500;

    bool operator==(const GapAlertSettings&) const = default;
};

// All start on, so the shape pairs them with the helpers for a switch that is on when absent. A
// new switch that starts off needs the other pair.
struct LimiterReminders {
    bool initial_off = true;
    bool dropped = true;
    bool still_on_after_exit = true;

    bool operator==(const LimiterReminders&) const = default;
};

struct DisabledPositionPurposes {
    bool changed = false;
    bool periodic = false;

    bool operator==(const DisabledPositionPurposes&) const = default;
};

struct OptionalCallouts {
    bool flag_blue = false;
    bool fuel_laps = false;
    bool tyres_pit_exit = false;

    bool operator==(const OptionalCallouts&) const = default;
};

// The suppressed call-out kinds; bit n is the n-th entry of the call-out
// catalogue.
struct DisabledCallouts {
    // The catalogue has 64 kinds, so they fill the set exactly; one more would need a wider type.
    std::uint64_t bits = 0;

    // The position must be below 64, because shifting by the full width or more is undefined.
    bool contains_catalogue_position(std::size_t position) const { return ((bits >> position) & 1U) != 0; }
    bool operator==(const DisabledCallouts&) const = default;
};

enum class CalloutVerbosity : std::uint8_t { Normal, Quiet, OnlyWhenSpokenTo };

// The member order matters: the three profile functions fill this struct by position.
struct CalloutToggles {
    bool flags = true;
    bool fuel = true;
    bool pace = true;
    bool gaps = false;
    bool coaching = true;
    bool lap_times = true;

    bool operator==(const CalloutToggles&) const = default;
};

struct CalloutProfile {
    CalloutVerbosity verbosity = CalloutVerbosity::Normal;
    CalloutToggles toggles;

    bool operator==(const CalloutProfile&) const = default;
};

// The check accepts a display time of 5, 8 or 12 and a tone volume up to 100. The equality covers
// every member, nested ones included.
struct EngineerCardSettings {
    SetupNamePatterns setup_name_patterns = default_setup_name_patterns();
    GapAlertSettings gap_alerts;
    LimiterReminders pit_limiter_reminders;
    bool pit_speeding_tone_enabled = false;
    // The same 50 stands twice more in the record shape, as the absent value and in the test for
    // leaving the key out; all three must move together.
    std::uint8_t pit_speeding_tone_volume = 50;
    DisabledCallouts disabled_callouts;
    DisabledPositionPurposes disabled_position_purposes;
    OptionalCallouts optional_callouts;
    bool spotter_enabled = false;
    std::uint8_t display_s = 8;
    bool straights_only = true;
    bool show_metrics_row = true;
    CalloutProfile profile;

    bool operator==(const EngineerCardSettings&) const = default;
};

// The call-out profile that a new scene of each session kind starts with
// (practice, qualifying, race).
CalloutProfile practice_callout_profile();
CalloutProfile qualify_callout_profile();
CalloutProfile race_callout_profile();

// Readers of their own, with their own wording; each takes objects only.
std::expected<void, core::JsonError> read_value(const core::Json& value, GapAlertSettings& out);
// The set is replaced only after every ID has been accepted, so one unknown ID rejects the whole
// object and keeps the old set.
std::expected<void, core::JsonError> read_value(const core::Json& value, DisabledCallouts& out);
// The gap alerts have no writer of their own here; only this set needs one, its members being IDs
// and not fields.
void write_value(std::string& out, const DisabledCallouts& set);

// 2 when the card's numbers are ones the card offers, 0 otherwise.
std::uint8_t check_engineer_card(const EngineerCardSettings& s);

}  // namespace zv::readout

namespace zv::readout::codec {

template <>
struct EnumNames<CalloutVerbosity> {
    // In the order of the enumerators.
    static constexpr std::array<std::string_view, 3> names = {"normal", "quiet", "onlyWhenSpokenTo"};
};

// With a cooldown of 45 and the rest at default, only "cooldownSeconds":45 needs writing. Each
// default stands in the struct, the absent function and the test. If only the absent function
// changed from 1000 to 1200, a threshold of 1000 would be left out and read back as 1200.
template <>
struct RecordShape<GapAlertSettings> {
    using R = GapAlertSettings;
    static constexpr std::string_view name = "GapAlertSettings";
    // The hand-written reader also uses this text, as what it expected when the value is no
    // object.
    static constexpr std::string_view object_only = "a bounded gap alert settings object";
    static constexpr std::string_view duplicate = "duplicate gap alert field";
    // The plus sign turns each captureless lambda into an ordinary function pointer.
    static constexpr auto fields() {
        return std::tuple{
            defaulted("thresholdMs", &R::threshold_ms, +[] { return std::uint32_t{1000}; },
                      +[](const std::uint32_t& v) { return v == 1000; }),
            defaulted("cooldownSeconds", &R::cooldown_seconds, +[] { return std::uint16_t{30}; },
                      +[](const std::uint16_t& v) { return v == 30; }),
            defaulted("minChangeMs", &R::min_change_ms, +[] { return std::uint32_t{1500}; },
                      +[](const std::uint32_t& v) { return v == 1500; }),
        };
    }
};

// Absent switches keep their defaults; the writer puts only the ones that
// differ.
template <>
struct RecordShape<LimiterReminders> {
    using R = LimiterReminders;
    static constexpr std::string_view name = "LimiterReminders";
    static constexpr std::string_view object_only = "a pit limiter reminders object";
    static constexpr std::string_view duplicate = "duplicate limiter reminder";
    static constexpr auto fields() {
        return std::tuple{
            defaulted("initialOff", &R::initial_off, &absent_on, &is_on),
            defaulted("dropped", &R::dropped, &absent_on, &is_on),
            defaulted("stillOnAfterExit", &R::still_on_after_exit, &absent_on, &is_on),
        };
    }
};

// Both switches are off when absent, so only one that is on needs a key.
template <>
struct RecordShape<DisabledPositionPurposes> {
    using R = DisabledPositionPurposes;
    static constexpr std::string_view name = "DisabledPositionPurposes";
    static constexpr std::string_view object_only = "a disabled position purposes object";
    static constexpr std::string_view duplicate = "duplicate position purpose";
    static constexpr auto fields() {
        return std::tuple{
            defaulted("changed", &R::changed, &absent_off, &is_off),
            defaulted("periodic", &R::periodic, &absent_off, &is_off),
        };
    }
};

// Unlike the three shapes above, this one gives no wording of its own for a duplicate key.
template <>
struct RecordShape<OptionalCallouts> {
    using R = OptionalCallouts;
    static constexpr std::string_view name = "OptionalCallouts";
    static constexpr std::string_view object_only = "an object containing optional boolean callout flags";
    static constexpr auto fields() {
        return std::tuple{
            defaulted("flagBlue", &R::flag_blue, &absent_off, &is_off),
            defaulted("fuelLaps", &R::fuel_laps, &absent_off, &is_off),
            defaulted("tyresPitExit", &R::tyres_pit_exit, &absent_off, &is_off),
        };
    }
};

// All six are required, so a stored profile must spell out each toggle and is not filled up from
// the struct's defaults.
template <>
struct RecordShape<CalloutToggles> {
    using R = CalloutToggles;
    static constexpr std::string_view name = "CalloutToggles";
    static constexpr auto fields() {
        return std::tuple{
            required("flags", &R::flags),       required("fuel", &R::fuel),
            required("pace", &R::pace),         required("gaps", &R::gaps),
            required("coaching", &R::coaching), required("lapTimes", &R::lap_times),
        };
    }
};

template <>
struct RecordShape<CalloutProfile> {
    using R = CalloutProfile;
    static constexpr std::string_view name = "CalloutProfile";
    static constexpr auto fields() {
        return std::tuple{required("verbosity", &R::verbosity), required("toggles", &R::toggles)};
    }
};

template <>
struct RecordShape<EngineerCardSettings> {
    using R = EngineerCardSettings;
    static constexpr std::string_view name = "EngineerCardSettings";
    // Gives an absent nested object the defaults written in its struct, so those need no second
    // copy here.
    template <class M>
    static constexpr M fresh() {
        return M{};
    }
    // Compares with the same value that fresh gives, which keeps the absent value and the test for
    // leaving out in step when a struct default changes. It relies on each nested type's equality
    // covering all its members.
    template <class M>
    static constexpr bool at_default(const M& v) {
        return v == M{};
    }
    // A card at its defaults needs just the four required keys: displayS, straightsOnly,
    // showMetricsRow and profile. Turning the spotter on adds spotterEnabled. The name patterns
    // use their own pair of functions instead of fresh and at_default.
    static constexpr auto fields() {
        return std::tuple{
            defaulted("setupNamePatterns", &R::setup_name_patterns, +[] { return default_setup_name_patterns(); },
                      +[](const SetupNamePatterns& p) { return setup_name_patterns_are_default(p); }),
            defaulted("gapAlerts", &R::gap_alerts, &fresh<GapAlertSettings>, &at_default<GapAlertSettings>),
            defaulted("pitLimiterReminders", &R::pit_limiter_reminders, &fresh<LimiterReminders>,
                      &at_default<LimiterReminders>),
            defaulted("pitSpeedingToneEnabled", &R::pit_speeding_tone_enabled, &absent_off, &is_off),
            defaulted("pitSpeedingToneVolume", &R::pit_speeding_tone_volume, +[] { return std::uint8_t{50}; },
                      +[](const std::uint8_t& v) { return v == 50; }),
            defaulted("disabledCallouts", &R::disabled_callouts, &fresh<DisabledCallouts>,
                      &at_default<DisabledCallouts>),
            defaulted("disabledPositionPurposes", &R::disabled_position_purposes, &fresh<DisabledPositionPurposes>,
                      &at_default<DisabledPositionPurposes>),
            defaulted("optionalCallouts", &R::optional_callouts, &fresh<OptionalCallouts>,
                      &at_default<OptionalCallouts>),
            defaulted("spotterEnabled", &R::spotter_enabled, &absent_off, &is_off),
            required("displayS", &R::display_s),
            required("straightsOnly", &R::straights_only),
            required("showMetricsRow", &R::show_metrics_row),
            required("profile", &R::profile),
        };
    }
};

}  // namespace zv::readout::codec
