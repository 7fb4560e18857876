/*
 * Holds the settings of the timing tables as plain records and describes them to the settings
 * codec. The EnumNames specialisations give the enumerators their JSON texts, and the RecordShape
 * ones tie keys to members, from which the codec's templates build both the reader and the writer.
 * All fields here are required, so an older document must first go through
 * strip_retired_widget_keys, or its leftover keys end the read as unknown fields.
 */
#pragma once

// Settings of the timing tables: the relative and class relative tables share
// one record; the standings have their own. They choose columns, the gap
// source and how other classes show.

#include <cstdint>

#include "core/json.hpp"
#include "readout/scene/settings_codec.hpp"
#include "readout/scene/widget_kind.hpp"

namespace zv::readout {

// The value is the index into EnumNames below: a new enumerator needs its text at the same
// position there.
enum class RelativeGapSource : std::uint8_t { Zarnel, IracingNative };
enum class OtherClassesMode : std::uint8_t { Hide, Podium, All };

struct RelativeColumns {
    bool position = true;
    bool class_stripe = true;
    bool number = true;
    bool name = true;
    bool irating = true;
    bool last_lap = false;
    bool gap = true;
    bool pit_badge = true;

    bool operator==(const RelativeColumns&) const = default;
};

// The member initialisers serve records built in code; a JSON object lacking `columns` or
// `gapSource` is an error and is not filled from them.
struct RelativeSettings {
    RelativeColumns columns;
    RelativeGapSource gap_source = RelativeGapSource::Zarnel;

    bool operator==(const RelativeSettings&) const = default;
};

struct StandingsColumns {
    bool gap_to_leader = true;
    bool interval = false;
    bool last = true;
    bool best = false;
    bool pit = true;
    bool stops = false;

    bool operator==(const StandingsColumns&) const = default;
};

struct StandingsSettings {
    OtherClassesMode other_classes = OtherClassesMode::Podium;
    StandingsColumns columns;

    bool operator==(const StandingsSettings&) const = default;
};

// Removes from a widget's settings object the keys that older documents
// carried for this kind and the records no longer have; true when one went.
bool strip_retired_widget_keys(WidgetKind kind, core::Json& settings);

}  // namespace zv::readout

namespace zv::readout::codec {

template <>
struct EnumNames<RelativeGapSource> {
    static constexpr std::array<std::string_view, 2> names = {"zarnel", "iracingNative"};
};

template <>
struct EnumNames<OtherClassesMode> {
    static constexpr std::array<std::string_view, 3> names = {"hide", "podium", "all"};
};

template <>
struct RecordShape<RelativeColumns> {
    using R = RelativeColumns;
    static constexpr std::string_view name = "RelativeColumns";
    // This order is the writer's order and the meaning of positions in the array form, so moving
    // an entry changes how an array is read.
    static constexpr auto fields() {
        return std::tuple{
            required("position", &R::position), required("classStripe", &R::class_stripe),
            required("number", &R::number),     required("name", &R::name),
            required("irating", &R::irating),   required("lastLap", &R::last_lap),
            required("gap", &R::gap),           required("pitBadge", &R::pit_badge),
        };
    }
};

template <>
struct RecordShape<RelativeSettings> {
    using R = RelativeSettings;
    static constexpr std::string_view name = "RelativeSettings";
    static constexpr auto fields() {
        return std::tuple{required("columns", &R::columns), required("gapSource", &R::gap_source)};
    }
};

template <>
struct RecordShape<StandingsColumns> {
    using R = StandingsColumns;
    static constexpr std::string_view name = "StandingsColumns";
    static constexpr auto fields() {
        return std::tuple{
            required("gapToLeader", &R::gap_to_leader), required("interval", &R::interval),
            required("last", &R::last),                 required("best", &R::best),
            required("pit", &R::pit),                   required("stops", &R::stops),
        };
    }
};

template <>
struct RecordShape<StandingsSettings> {
    using R = StandingsSettings;
    static constexpr std::string_view name = "StandingsSettings";
    // In the array form the mode comes first: ["podium", [true, false, true, false, true, false]]
    // reads as the default record.
    static constexpr auto fields() {
        return std::tuple{required("otherClasses", &R::other_classes), required("columns", &R::columns)};
    }
};

}  // namespace zv::readout::codec
