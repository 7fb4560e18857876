/*
 * Converts widget settings between the typed union and JSON, and checks their values. Reading
 * splits off the tag, then a table indexed by kind picks the reader for that record; writing
 * visits the held alternative and puts the tag before its members. The frame writer goes through a
 * per-thread store of escaped texts, while the JSON value form is made by parsing the written text
 * and sorting it. Kind number, union index and table position are one and the same number, so a
 * change of order in one has to be made in the others.
 */
#include "readout/scene/widget_settings.hpp"

#include <algorithm>
#include <optional>
#include <array>
#include <string_view>
#include <vector>

#include "core/try.hpp"
#include "readout/scene/settings_codec.hpp"

namespace zv::readout {

namespace {

using core::Json;
using core::JsonError;

template <std::size_t I>
using Alternative = std::variant_alternative_t<I, WidgetSettingsData>;

template <class T>
constexpr bool is_boxed = false;
template <class T>
constexpr bool is_boxed<Boxed<T>> = true;

// Reads the record of kind I from the members other than the tag.
template <std::size_t I>
std::expected<WidgetSettings, JsonError> read_kind(const Json& rest) {
    constexpr auto kind = static_cast<WidgetKind>(I);
    using Record = SettingsRecord<kind>;
    // A kind without a record takes no members: what is left beside the tag is an error, reported
    // by its length in the array form and by its first key in the object form.
    if constexpr (std::is_same_v<Record, NoSettings>) {
        if (rest.is_array()) {
            if (!rest.empty()) return std::unexpected(codec::array_too_long(rest.size(), 0));
        } else if (!rest.empty()) {
            return std::unexpected(core::unknown_field(rest.begin().key(), {}));
        }
        return WidgetSettings::of<kind>(NoSettings{});
    } else {
        Record record{};
        ZV_TRY(codec::read_value(rest, record));
        return WidgetSettings::of<kind>(std::move(record));
    }
}

using KindReader = std::expected<WidgetSettings, JsonError> (*)(const Json&);

constexpr auto kind_readers = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<KindReader, sizeof...(I)>{&read_kind<I>...};
}(std::make_index_sequence<widget_kind_count>{});

std::expected<WidgetSettings, JsonError> read_settings(const Json& value, bool numeric_tag) {
    const codec::TaggedMembers tagged =
        ZV_TRY(codec::split_tagged(value, "kind", "WidgetSettings", widget_kind_names, numeric_tag));
    // The index is not checked here: it has to be a position in widget_kind_names, which has as
    // many entries as the table.
    return kind_readers[tagged.variant](tagged.rest);
}

template <class T>
const auto& unboxed(const T& alt) {
    if constexpr (is_boxed<T>) {
        return alt.get();
    } else {
        return alt;
    }
}

// Works down through arrays and objects; arrays keep their order and scalars come back as they
// are. Keys compare byte by byte, so "B" sorts before "a".
Json sorted_by_key(const Json& value) {
    if (value.is_array()) {
        Json out = Json::array();
        for (const auto& item : value) out.push_back(sorted_by_key(item));
        return out;
    }
    if (!value.is_object()) return value;
    std::vector<const Json::object_t::value_type*> members;
    members.reserve(value.size());
    for (const auto& m : value.get_ref<const Json::object_t&>()) members.push_back(&m);
    std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
    Json out = Json::object();
    for (const auto* m : members) out[m->first] = sorted_by_key(m->second);
    return out;
}

}  // namespace

// Turns the run-time kind into a template argument by trying each index in turn: for Fuel, number
// 12, only I == 12 fills out, with a default FuelSettings. The kind must be one of the
// enumerators, because out is dereferenced without a test.
WidgetSettings default_widget_settings(WidgetKind kind) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
        std::optional<WidgetSettings> out;
        ((static_cast<std::size_t>(kind) == I
              ? (out.emplace(WidgetSettings::of<static_cast<WidgetKind>(I)>(SettingsRecord<static_cast<WidgetKind>(I)>{})),
                 0)
              : 0),
         ...);
        return std::move(*out);
    }(std::make_index_sequence<widget_kind_count>{});
}

std::expected<WidgetSettings, JsonError> deserialize_widget_settings_value(const Json& value) {
    return read_settings(value, false);
}

std::expected<WidgetSettings, JsonError> deserialize_widget_settings(const Json& content) {
    return read_settings(content, true);
}

void write_widget_settings(const WidgetSettings& settings, std::string& out) {
    out += "{\"kind\":";
    core::append_json_string(out, widget_kind_name(settings.kind()));
    std::visit(
        [&](const auto& alt) {
            const auto& record = unboxed(alt);
            if constexpr (!std::is_same_v<std::decay_t<decltype(record)>, NoSettings>) {
                // The tag is already written, so the record's first member needs a comma before
                // it. A kind without a record ends as {"kind":"radio"}.
                bool first = false;
                codec::write_members(out, first, record);
            }
        },
        settings.data());
    out += '}';
}

namespace {

// Every frame carries the settings of all its widgets, and they change only
// when the driver edits the scene: the escaped text of the last few values is
// kept, per thread, in place of writing and escaping it again each frame.
struct KeptSettingsScript {
    WidgetSettings settings;
    std::string escaped;     // as the frame's sink appends it
    std::size_t json_bytes;  // before escaping, as the cap counts it
};

constexpr std::size_t kKeptSettingsScripts = 64;

// The reference points into this thread's store and holds only until the next call on the same
// thread, which may grow the vector or overwrite the entry. Settings that contain a NaN never
// match a kept entry, so they are written anew on each call.
const KeptSettingsScript& kept_settings_script(const WidgetSettings& settings) {
    thread_local std::vector<KeptSettingsScript> kept;
    thread_local std::size_t next_replaced = 0;
    const auto found = std::ranges::find_if(kept, [&](const KeptSettingsScript& k) { return k.settings == settings; });
    if (found != kept.end()) return *found;
    std::string text;
    write_widget_settings(settings, text);
    FrameBuffer escaped(text.size(), text.size());
    (void)frame_capped_write(escaped, text);
    KeptSettingsScript entry{settings, escaped.take_text(), text.size()};
    if (kept.size() < kKeptSettingsScripts) return kept.emplace_back(std::move(entry));
    // Once 64 texts are kept, slots are reused in turn: the 65th value replaces slot 0, the 66th
    // slot 1, and after slot 63 it starts again at 0.
    KeptSettingsScript& replaced = kept[next_replaced];
    next_replaced = (next_replaced + 1) % kKeptSettingsScripts;
    replaced = std::move(entry);
    return replaced;
}

}  // namespace

std::expected<void, FrameWriteError> write_widget_settings(const WidgetSettings& settings, FrameBuffer& frame) {
    const KeptSettingsScript& script = kept_settings_script(settings);
    if (!frame.append_escaped(script.escaped, script.json_bytes)) return std::unexpected(frame_over_cap());
    return {};
}

Json widget_settings_to_value(const WidgetSettings& settings) {
    std::string text;
    write_widget_settings(settings, text);
    // Our own compact text, far inside every limit of the reader.
    auto value = core::parse_strict(text);
    // A text that does not parse gives a null value, not an error.
    return value ? sorted_by_key(*value) : Json();
}

bool widget_settings_equal(const WidgetSettings& a, const WidgetSettings& b) { return a == b; }

// Each case asks get_if for the kind it has just matched, so the pointer is not null. A kind that
// gains a check needs a case here, or the default passes it with 2.
std::uint8_t validate_widget_settings(const WidgetSettings& settings) {
    switch (settings.kind()) {
        case WidgetKind::EngineerCard: return check_engineer_card(*settings.get_if<WidgetKind::EngineerCard>());
        case WidgetKind::CornerDelta: return check_corner_delta(*settings.get_if<WidgetKind::CornerDelta>());
        case WidgetKind::Inputs: return check_inputs(*settings.get_if<WidgetKind::Inputs>());
        case WidgetKind::DeltaBar: return check_delta_bar(*settings.get_if<WidgetKind::DeltaBar>());
        case WidgetKind::Fuel: return check_fuel(*settings.get_if<WidgetKind::Fuel>());
        case WidgetKind::Tyres: return check_tyres(*settings.get_if<WidgetKind::Tyres>());
        case WidgetKind::TrackMap: return check_track_map(*settings.get_if<WidgetKind::TrackMap>());
        case WidgetKind::BrakingCue: return check_braking_cue(*settings.get_if<WidgetKind::BrakingCue>());
        case WidgetKind::LiveCompare: return check_live_compare(*settings.get_if<WidgetKind::LiveCompare>());
        case WidgetKind::Pace: return check_pace(*settings.get_if<WidgetKind::Pace>());
        case WidgetKind::Pedals: return check_pedals(*settings.get_if<WidgetKind::Pedals>());
        case WidgetKind::Trailing: return check_trailing(*settings.get_if<WidgetKind::Trailing>());
        case WidgetKind::ReferenceLine: return check_reference_line(*settings.get_if<WidgetKind::ReferenceLine>());
        default: return 2;  // the timing tables, session widgets and kinds without a record
    }
}

}  // namespace zv::readout
