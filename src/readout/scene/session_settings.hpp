/*
 * Defines plain settings records and describes their JSON form to the codec. The member
 * initialisers are the defaults; the RecordShape specialisations at the end tie each member to its
 * key, and EnumNames gives an enum its texts. A new member therefore needs an entry in fields()
 * too, and one with limited choices also needs a check function.
 */
#pragma once

// Settings of the session, programme and comparison widgets. The flags, lap
// objective, stint corners and pit summary widgets have nothing to configure.

#include <cstdint>

#include "readout/scene/driving_settings.hpp"
#include "readout/scene/settings_codec.hpp"
#include "readout/scene/widget_size.hpp"

namespace zv::readout {

enum class CompareChips : std::uint8_t { Zones, Sectors, Both };

struct SessionInfoSettings {
    bool show_temps = true;
    bool show_position = true;
    WidgetSize flag_banner_size = WidgetSize::M;
    bool clock_24h = true;

    // The defaulted comparison takes in each member, so an added one counts without a change here.
    bool operator==(const SessionInfoSettings&) const = default;
};

struct SessionProgramSettings {
    bool show_manual_items = true;
    bool compact = false;

    bool operator==(const SessionProgramSettings&) const = default;
};

struct LiveCompareSettings {
    bool show_previous_lap = true;
    CompareChips chips = CompareChips::Both;
    // check_live_compare accepts 0.5, 1.0 and 2.0, so the default has to stay one of them.
    double scale_s = 1.0;
    ReferenceKind reference = ReferenceKind::SessionBest;

    bool operator==(const LiveCompareSettings&) const = default;
};

struct CornerDeltaSettings {
    // check_corner_delta accepts 1.5, 2.0 and 3.0 here and 0.01, 0.03 and 0.05 for the threshold;
    // both defaults have to stay in their lists.
    double display_s = 2.0;
    double threshold_s = 0.03;

    bool operator==(const CornerDeltaSettings&) const = default;
};

// Settings check codes: 2 valid, 0 a value the widget does not offer.
std::uint8_t check_live_compare(const LiveCompareSettings& s);
// Both values must be offered: display_s 2.0 with threshold_s 0.02 still gives 0.
std::uint8_t check_corner_delta(const CornerDeltaSettings& s);

}  // namespace zv::readout

namespace zv::readout::codec {

// The names must follow the order of the enumerators, since a name's position stands for the enum
// value.
template <>
struct EnumNames<CompareChips> {
    static constexpr std::array<std::string_view, 3> names = {"zones", "sectors", "both"};
};

template <>
struct RecordShape<SessionInfoSettings> {
    using R = SessionInfoSettings;
    static constexpr std::string_view name = "SessionInfoSettings";
    // Each entry pairs a JSON key with a pointer to a member, so a member can be renamed without
    // touching the stored form, while a changed key alters it.
    static constexpr auto fields() {
        return std::tuple{required("showTemps", &R::show_temps), required("showPosition", &R::show_position),
                          required("flagBannerSize", &R::flag_banner_size), required("clock24h", &R::clock_24h)};
    }
};

template <>
struct RecordShape<SessionProgramSettings> {
    using R = SessionProgramSettings;
    static constexpr std::string_view name = "SessionProgramSettings";
    static constexpr auto fields() {
        return std::tuple{required("showManualItems", &R::show_manual_items), required("compact", &R::compact)};
    }
};

template <>
struct RecordShape<LiveCompareSettings> {
    using R = LiveCompareSettings;
    static constexpr std::string_view name = "LiveCompareSettings";
    static constexpr auto fields() {
        return std::tuple{required("showPreviousLap", &R::show_previous_lap), required("chips", &R::chips),
                          required("scaleS", &R::scale_s), required("reference", &R::reference)};
    }
};

template <>
struct RecordShape<CornerDeltaSettings> {
    using R = CornerDeltaSettings;
    static constexpr std::string_view name = "CornerDeltaSettings";
    static constexpr auto fields() {
        return std::tuple{required("displayS", &R::display_s), required("thresholdS", &R::threshold_s)};
    }
};

}  // namespace zv::readout::codec
