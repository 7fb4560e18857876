/*
 * Turns strict JSON text into one PanelSpec by going down from the "panel" tag to the reader of
 * that form, and from there into the nested records. A tagged reader splits off its tag and hands
 * the rest to a record reader, which has core::Record check the shape before it takes the fields
 * by key. ZV_TRY passes the first error up through every level, so a caller gets a complete panel
 * or an error, never a half-filled one. The text tables are matched by position, and that position
 * becomes an enum value or a switch case, so their order must follow the types and switches.
 */
#include "engineer/panel_spec.hpp"

#include "core/json_tagged.hpp"
#include "core/try.hpp"

#include <array>
#include <utility>

namespace zv::engineer {

namespace {

// In enumeration order.
constexpr std::array<std::string_view, 10> kAnalysisResourceKindTexts = {
    "lap_compare",     "corner_trace",    "corner_table",     "consistency",     "stint_summary",
    "setup_diff",      "setup_version",   "coaching_report",  "coaching_actions", "coaching_corners"};
// Also in enumeration order, because resolve_panel_kind casts the index: "lap_delta" at 3 becomes
// TelemetryWidgetKind::lap_delta. Inserting a text here without the same change in the enum would
// silently shift the kinds after it.
constexpr std::array<std::string_view, 6> kTelemetryWidgetKindTexts = {
    "braking_profile", "braking_comparison", "corner_card", "lap_delta", "trace_overlay", "session_tile"};
// Indexes are cast to Tone, so "warn" at 2 must stay Tone::warn.
constexpr std::array<std::string_view, 3> kToneTexts = {"neutral", "good", "warn"};
// The index picks the case in read_panel_spec_value.
constexpr std::array<std::string_view, 3> kPanelTexts = {"selection", "telemetry", "presentational"};
// The index picks the case in read_presentational_spec, where "times_table" at 3 is the default.
constexpr std::array<std::string_view, 4> kPresentationalTexts = {"summary_card", "metric_tiles", "table",
                                                                  "times_table"};

// These key lists also fix the field order of a record written as an array, so reordering one
// changes which element lands in which field.
constexpr std::array<std::string_view, 2> kSelectionPanelKeys = {"blockId", "resultJson"};
constexpr std::array<std::string_view, 7> kTelemetryPanelKeys = {"blockId", "kind",   "selectors", "zone",
                                                                 "range",   "labels", "fallback"};
constexpr std::array<std::string_view, 3> kPresentationalPanelKeys = {"blockId", "spec", "fallback"};
constexpr std::array<std::string_view, 2> kPanelRangeKeys = {"start", "end"};
constexpr std::array<std::string_view, 3> kSummaryCardKeys = {"title", "body", "tone"};
constexpr std::array<std::string_view, 2> kMetricTilesKeys = {"title", "tiles"};
constexpr std::array<std::string_view, 4> kTileKeys = {"label", "value", "unit", "note"};
constexpr std::array<std::string_view, 3> kTableKeys = {"title", "columns", "rows"};
constexpr std::array<std::string_view, 2> kTimesTableKeys = {"title", "rows"};
constexpr std::array<std::string_view, 3> kTimeRowKeys = {"label", "time", "delta"};

// The two required fields come first in kTileKeys, which is what lets `min_elements` be 2: the
// optional unit and note are the ones a short array leaves off.
std::expected<Tile, core::JsonError> read_tile(const core::Json& value) {
    auto record =
        ZV_TRY(core::Record::read(value, core::RecordShape{.name = "Tile", .fields = kTileKeys, .min_elements = 2}));
    Tile tile;
    tile.label = ZV_TRY(record.get<std::string>("label"));
    tile.value = ZV_TRY(record.get<std::string>("value"));
    tile.unit = ZV_TRY(record.get_optional<std::string>("unit"));
    tile.note = ZV_TRY(record.get_optional<std::string>("note"));
    return tile;
}

// Time and delta stay as text; nothing here parses them into numbers or checks their format.
std::expected<TimeRow, core::JsonError> read_time_row(const core::Json& value) {
    auto record = ZV_TRY(
        core::Record::read(value, core::RecordShape{.name = "TimeRow", .fields = kTimeRowKeys, .min_elements = 2}));
    TimeRow row;
    row.label = ZV_TRY(record.get<std::string>("label"));
    row.time = ZV_TRY(record.get<std::string>("time"));
    row.delta = ZV_TRY(record.get_optional<std::string>("delta"));
    return row;
}

// The inner document is kept as a string and not parsed, so a panel whose resultJson is malformed
// still reads here.
std::expected<SelectionPanel, core::JsonError> read_selection_panel(const core::Json& value) {
    auto record =
        ZV_TRY(core::Record::read(value, core::RecordShape{.name = "Selection", .fields = kSelectionPanelKeys}));
    SelectionPanel panel;
    panel.block_id = ZV_TRY(record.get<std::string>("blockId"));
    panel.result_json = ZV_TRY(record.get<std::string>("resultJson"));
    return panel;
}

std::expected<TelemetryPanel, core::JsonError> read_telemetry_panel(const core::Json& value) {
    auto record =
        ZV_TRY(core::Record::read(value, core::RecordShape{.name = "Telemetry", .fields = kTelemetryPanelKeys}));
    TelemetryPanel panel;
    panel.block_id = ZV_TRY(record.get<std::string>("blockId"));
    // The text is resolved to an enum at once, so the panel keeps no view into the JSON value.
    panel.kind = ZV_TRY(resolve_panel_kind(ZV_TRY(record.get<std::string_view>("kind"))));
    panel.selectors = ZV_TRY(read_context_selectors(*ZV_TRY(record.require("selectors"))));
    panel.zone = ZV_TRY(record.get_optional<std::uint8_t>("zone"));
    // Null and a missing key both leave the range unset, unlike labels below, where null is an
    // error.
    if (const core::Json* range = record.find("range"); range != nullptr && !range->is_null()) {
        panel.range = ZV_TRY(read_panel_range(*range));
    }
    // Absent means no labels; null is not a list.
    if (const core::Json* labels = record.find("labels")) panel.labels = ZV_TRY(core::read_text_list(*labels));
    panel.fallback = ZV_TRY(record.get<std::string>("fallback"));
    return panel;
}

std::expected<PresentationalPanel, core::JsonError> read_presentational_panel(const core::Json& value) {
    auto record = ZV_TRY(
        core::Record::read(value, core::RecordShape{.name = "Presentational", .fields = kPresentationalPanelKeys}));
    PresentationalPanel panel;
    panel.block_id = ZV_TRY(record.get<std::string>("blockId"));
    // The spec carries a tag of its own, "type", so a presentational panel is split twice: by
    // "panel" outside and by "type" here.
    panel.spec = ZV_TRY(read_presentational_spec(*ZV_TRY(record.require("spec"))));
    panel.fallback = ZV_TRY(record.get<std::string>("fallback"));
    return panel;
}

}  // namespace

// Matching is exact, letter case included. "corner_card" passes the ten analysis texts without a
// match and is then found at widget index 2. The two tables share no text; a shared one would
// always resolve to the analysis kind.
std::expected<PanelKind, core::JsonError> resolve_panel_kind(std::string_view text) {
    for (std::size_t i = 0; i < kAnalysisResourceKindTexts.size(); ++i) {
        if (kAnalysisResourceKindTexts[i] == text) return static_cast<AnalysisResourceKind>(i);
    }
    for (std::size_t i = 0; i < kTelemetryWidgetKindTexts.size(); ++i) {
        if (kTelemetryWidgetKindTexts[i] == text) return static_cast<TelemetryWidgetKind>(i);
    }
    return std::unexpected(
        core::JsonError{.kind = core::JsonErrorKind::InvalidValue, .message = std::string(kUnknownPanelKind)});
}

// Searches the analysis table alone, so a widget name that resolve_panel_kind would take is an
// error here.
std::expected<AnalysisResourceKind, core::JsonError> read_analysis_resource_kind(const core::Json& value) {
    return static_cast<AnalysisResourceKind>(
        ZV_TRY(core::read_variant_name_index(value, kAnalysisResourceKindTexts, false)));
}

// The two ends are not compared, so code that uses the range can't assume that start is at most
// end.
std::expected<PanelRange, core::JsonError> read_panel_range(const core::Json& value) {
    auto record = ZV_TRY(core::Record::read(value, core::RecordShape{.name = "PanelRange", .fields = kPanelRangeKeys}));
    PanelRange range;
    range.start = ZV_TRY(record.get<std::uint16_t>("start"));
    range.end = ZV_TRY(record.get<std::uint16_t>("end"));
    return range;
}

std::expected<SummaryCard, core::JsonError> read_summary_card(const core::Json& value) {
    auto record = ZV_TRY(core::Record::read(
        value, core::RecordShape{.name = "SummaryCard", .fields = kSummaryCardKeys, .min_elements = 2}));
    SummaryCard card;
    card.title = ZV_TRY(record.get<std::string>("title"));
    card.body = ZV_TRY(record.get<std::string>("body"));
    // A null tone counts as none given, while an unknown word fails the whole card instead of
    // falling back to neutral.
    if (const core::Json* tone = record.find("tone"); tone != nullptr && !tone->is_null()) {
        card.tone = static_cast<Tone>(ZV_TRY(core::read_variant_name_index(*tone, kToneTexts, false)));
    }
    return card;
}

std::expected<MetricTiles, core::JsonError> read_metric_tiles(const core::Json& value) {
    auto record = ZV_TRY(core::Record::read(value, core::RecordShape{.name = "MetricTiles", .fields = kMetricTilesKeys}));
    MetricTiles tiles;
    tiles.title = ZV_TRY(record.get_optional<std::string>("title"));
    // One tile that does not read fails the whole panel; none is skipped.
    tiles.tiles = ZV_TRY(core::read_each(*ZV_TRY(record.require("tiles")), read_tile));
    return tiles;
}

std::expected<Table, core::JsonError> read_table_panel(const core::Json& value) {
    auto record = ZV_TRY(core::Record::read(value, core::RecordShape{.name = "Table", .fields = kTableKeys}));
    Table table;
    table.title = ZV_TRY(record.get_optional<std::string>("title"));
    table.columns = ZV_TRY(record.get<std::vector<std::string>>("columns"));
    // Row lengths are not held against the number of columns, so whoever draws the table must not
    // index a row by column without checking its size.
    table.rows = ZV_TRY(core::read_each(*ZV_TRY(record.require("rows")),
                                        [](const core::Json& row) { return core::read_text_list(row); }));
    return table;
}

std::expected<TimesTable, core::JsonError> read_times_table(const core::Json& value) {
    auto record = ZV_TRY(core::Record::read(value, core::RecordShape{.name = "TimesTable", .fields = kTimesTableKeys}));
    TimesTable table;
    table.title = ZV_TRY(record.get_optional<std::string>("title"));
    table.rows = ZV_TRY(core::read_each(*ZV_TRY(record.require("rows")), read_time_row));
    return table;
}

std::expected<PresentationalSpec, core::JsonError> read_presentational_spec(const core::Json& value) {
    const auto tagged = ZV_TRY(core::split_tagged_value(value, "type", kPresentationalTexts, "PresentationalSpec"));
    // `form` is the tag's index in kPresentationalTexts, and the default stands for the last one,
    // 3. A fifth text added without its own case would be read as a times table.
    switch (tagged.form) {
        case 0: return ZV_TRY(read_summary_card(tagged.rest));
        case 1: return ZV_TRY(read_metric_tiles(tagged.rest));
        case 2: return ZV_TRY(read_table_panel(tagged.rest));
        default: return ZV_TRY(read_times_table(tagged.rest));
    }
}

std::expected<PanelSpec, core::JsonError> read_panel_spec_value(const core::Json& value) {
    const auto tagged =
        ZV_TRY(core::split_tagged_value(value, "panel", kPanelTexts, "PanelSpec"));
    // As above, the default is the last tag, 2, so a new panel form needs a case here as well as
    // its text in kPanelTexts.
    switch (tagged.form) {
        case 0: return ZV_TRY(read_selection_panel(tagged.rest));
        case 1: return ZV_TRY(read_telemetry_panel(tagged.rest));
        default: return ZV_TRY(read_presentational_panel(tagged.rest));
    }
}

// The length of `text` is not checked here; kStoredPanelSpecMaxBytes is for the caller to apply
// first.
std::expected<PanelSpec, core::JsonError> read_panel_spec(std::string_view text) {
    return read_panel_spec_value(ZV_TRY(core::parse_strict(text)));
}

}  // namespace zv::engineer
