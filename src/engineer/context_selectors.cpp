/*
 * Reads JSON into the typed context selectors. Each form's reader lets core::Record check the
 * value against the form's key list, then takes the fields one by one and leaves at the first that
 * fails. Page, kind and channel names are found by their position in a text table, and that
 * position is cast to the enumeration. The spatial form nests a lap selector and a tagged
 * selection, while read_context_selector tries the whole forms in turn for a value that carries no
 * tag.
 */
#include "engineer/context_selectors.hpp"

#include "core/json_tagged.hpp"
#include "core/try.hpp"

#include <array>
#include <utility>

namespace zv::engineer {

namespace {

// The order of the keys counts as well as their names: a form may also arrive as the array of its
// field values, where position is all there is to tell them apart.
constexpr std::array<std::string_view, 5> kSetupSelectorKeys = {"source", "setupId", "versionId", "sim",
                                                                "resourceDigest"};
constexpr std::array<std::string_view, 3> kRaceSelectorKeys = {"source", "raceEventId", "revision"};
constexpr std::array<std::string_view, 5> kPhaseSelectorKeys = {"source", "raceEventId", "preparationId", "phaseId",
                                                                "revision"};
constexpr std::array<std::string_view, 4> kSpatialSelectorKeys = {"source", "selectionId", "lap", "selection"};
constexpr std::array<std::string_view, 2> kPageSelectorKeys = {"source", "page"};

// In enumeration order.
constexpr std::array<std::string_view, 7> kContextPageTexts = {"home",     "sessions", "preparations", "overlays",
                                                               "controls", "settings", "engineer"};
// The index found here is cast straight to SelectionChannel: "gear" is at index 3 and
// SelectionChannel::gear is 3. Swapping two texts would still compile and read the wrong channel.
constexpr std::array<std::string_view, 7> kSelectionChannelTexts = {"speed", "brake",   "throttle", "gear",
                                                                    "rpm",   "yawRate", "steering"};
constexpr std::array<std::string_view, 3> kSpatialKindTexts = {"zone", "range", "point"};
constexpr std::array<std::string_view, 3> kIntervalSelectionKeys = {"channel", "start", "end"};
constexpr std::array<std::string_view, 2> kPointSelectionKeys = {"channel", "at"};

// A fixed source text, also as the object of that one key with null.
std::expected<void, core::JsonError> read_selector_source(const core::Record& record, std::string_view text) {
    // With a single name in the list the only index that can come back is 0, so the result is
    // dropped and just the error matters.
    const std::string_view only[] = {text};
    ZV_TRY(core::read_variant_name_index(*ZV_TRY(record.require("source")), only, false));
    return {};
}

}  // namespace

std::expected<SetupContextSelector, core::JsonError> read_setup_context_selector(const core::Json& value) {
    auto record = ZV_TRY(
        core::Record::read(value, core::RecordShape{.name = "SetupContextSelector", .fields = kSetupSelectorKeys}));
    SetupContextSelector selector;
    // Unlike the other forms read here, this one takes any text as `source` and keeps it, so a
    // wrong source does not make the form fail.
    selector.source = ZV_TRY(record.get<std::string>("source"));
    selector.setup_id = ZV_TRY(record.get<std::string>("setupId"));
    selector.version_id = ZV_TRY(record.get<std::string>("versionId"));
    selector.sim = ZV_TRY(record.get<std::string>("sim"));
    selector.resource_digest = ZV_TRY(record.get<std::string>("resourceDigest"));
    return selector;
}

std::expected<RaceContextSelector, core::JsonError> read_race_context_selector(const core::Json& value) {
    auto record = ZV_TRY(
        core::Record::read(value, core::RecordShape{.name = "RaceContextSelector", .fields = kRaceSelectorKeys}));
    // The source is checked and then forgotten, as the selector's type already says it.
    ZV_TRY(read_selector_source(record, "race"));
    RaceContextSelector selector;
    selector.race_event_id = ZV_TRY(record.get<std::string>("raceEventId"));
    selector.revision = ZV_TRY(record.get<std::string>("revision"));
    return selector;
}

std::expected<PhaseContextSelector, core::JsonError> read_phase_context_selector(const core::Json& value) {
    auto record = ZV_TRY(
        core::Record::read(value, core::RecordShape{.name = "PhaseContextSelector", .fields = kPhaseSelectorKeys}));
    ZV_TRY(read_selector_source(record, "phase"));
    PhaseContextSelector selector;
    selector.race_event_id = ZV_TRY(record.get<std::string>("raceEventId"));
    selector.preparation_id = ZV_TRY(record.get<std::string>("preparationId"));
    selector.phase_id = ZV_TRY(record.get<std::string>("phaseId"));
    selector.revision = ZV_TRY(record.get<std::string>("revision"));
    return selector;
}

std::expected<SpatialSelection, core::JsonError> read_spatial_selection(const core::Json& value) {
    // The tag is split off first because it decides which keys the rest must have: a point that
    // carries "start" and "end" instead of "at" is refused.
    const auto tagged = ZV_TRY(core::split_tagged_value(value, "kind", kSpatialKindTexts, "SpatialSelection", false));
    SpatialSelection selection;
    selection.kind = static_cast<SpatialSelectionKind>(tagged.form);
    const bool point = selection.kind == SpatialSelectionKind::point;
    // Both arms are turned into spans because the two key lists are arrays of different lengths,
    // and so of different types.
    auto record = ZV_TRY(core::Record::read(
        tagged.rest, core::RecordShape{.name = "SpatialSelection",
                                       .fields = point ? std::span<const std::string_view>(kPointSelectionKeys)
                                                       : std::span<const std::string_view>(kIntervalSelectionKeys),
                                       .allow_array = false}));
    selection.channel = static_cast<SelectionChannel>(
        ZV_TRY(core::read_variant_name_index(*ZV_TRY(record.require("channel")), kSelectionChannelTexts, false)));
    if (point) {
        // A point at 2500, a quarter of the lap, is stored as start 2500 and end 0. For the other
        // kinds nothing here compares start with end, so a reversed interval still reads.
        selection.start = ZV_TRY(record.get<std::uint16_t>("at"));
    } else {
        selection.start = ZV_TRY(record.get<std::uint16_t>("start"));
        selection.end = ZV_TRY(record.get<std::uint16_t>("end"));
    }
    return selection;
}

std::expected<SpatialContextSelector, core::JsonError> read_spatial_context_selector(const core::Json& value) {
    auto record = ZV_TRY(core::Record::read(
        value, core::RecordShape{.name = "SpatialContextSelector", .fields = kSpatialSelectorKeys}));
    ZV_TRY(read_selector_source(record, "selection"));
    SpatialContextSelector selector;
    selector.selection_id = ZV_TRY(record.get<std::string>("selectionId"));
    // The nested lap has its own decoder, and its error is passed on unchanged, as is that of the
    // selection below.
    selector.lap = ZV_TRY(history::decode_lap_context_selector(*ZV_TRY(record.require("lap"))));
    selector.selection = ZV_TRY(read_spatial_selection(*ZV_TRY(record.require("selection"))));
    return selector;
}

std::expected<PageContextSelector, core::JsonError> read_page_context_selector(const core::Json& value) {
    auto record = ZV_TRY(
        core::Record::read(value, core::RecordShape{.name = "PageContextSelector", .fields = kPageSelectorKeys}));
    ZV_TRY(read_selector_source(record, "page"));
    const std::size_t page =
        ZV_TRY(core::read_variant_name_index(*ZV_TRY(record.require("page")), kContextPageTexts, false));
    return PageContextSelector{.page = static_cast<ContextPage>(page)};
}

std::expected<ContextSelector, core::JsonError> read_context_selector(const core::Json& value) {
    // The forms' own errors are not shown: the list only says that none fit.
    if (auto lap = history::decode_lap_context_selector(value)) return std::move(*lap);
    // The order decides when a value fits two forms. An array of five texts that the lap form has
    // refused reads as a setup selector even if it begins with "phase", because setup accepts any
    // source and is tried before the phase form.
    if (auto setup = read_setup_context_selector(value)) return std::move(*setup);
    if (auto race = read_race_context_selector(value)) return std::move(*race);
    if (auto phase = read_phase_context_selector(value)) return std::move(*phase);
    if (auto spatial = read_spatial_context_selector(value)) return std::move(*spatial);
    if (auto page = read_page_context_selector(value)) return std::move(*page);
    return std::unexpected(core::JsonError{.kind = core::JsonErrorKind::InvalidValue,
                                           .message = std::string(kNoContextSelectorForm)});
}

std::expected<std::vector<ContextSelector>, core::JsonError> read_context_selectors(const core::Json& value) {
    return core::read_each(value, [](const core::Json& item) { return read_context_selector(item); });
}

}  // namespace zv::engineer
