#pragma once

// The panels an engineer answer asks to show beside it, as the engineer
// host stores them: a stored selection result, a telemetry or analysis
// panel over context selectors, or a card, tiles or a table whose texts the
// engineer wrote. Reading is strict: every record refuses keys it does not
// list, repeated keys and missing required keys, and texts stay as written
// (limits on counts and sizes are the host's checks after reading).

#include "core/json.hpp"
#include "engineer/context_selectors.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zv::engineer {

// The longest stored panel text the engineer host hands to read_panel_spec;
// a longer one is dropped unread, like one that does not read.
inline constexpr std::size_t kStoredPanelSpecMaxBytes = 32768;

enum class AnalysisResourceKind : std::uint8_t {
    lap_compare = 0,
    corner_trace = 1,
    corner_table = 2,
    consistency = 3,
    stint_summary = 4,
    setup_diff = 5,
    setup_version = 6,
    coaching_report = 7,
    coaching_actions = 8,
    coaching_corners = 9,
};

enum class TelemetryWidgetKind : std::uint8_t {
    braking_profile = 0,
    braking_comparison = 1,
    corner_card = 2,
    lap_delta = 3,
    trace_overlay = 4,
    session_tile = 5,
};

// A telemetry panel's kind: an analysis resource, or else a widget.
using PanelKind = std::variant<AnalysisResourceKind, TelemetryWidgetKind>;

// The message of a kind text in neither family.
inline constexpr std::string_view kUnknownPanelKind = "unknown panel kind";

struct PanelRange {
    std::uint16_t start = 0;
    std::uint16_t end = 0;

    friend bool operator==(const PanelRange&, const PanelRange&) = default;
};

enum class Tone : std::uint8_t { neutral = 0, good = 1, warn = 2 };

struct SummaryCard {
    std::string title;
    std::string body;
    std::optional<Tone> tone;

    friend bool operator==(const SummaryCard&, const SummaryCard&) = default;
};

struct Tile {
    std::string label;
    std::string value;
    std::optional<std::string> unit;
    std::optional<std::string> note;

    friend bool operator==(const Tile&, const Tile&) = default;
};

struct MetricTiles {
    std::optional<std::string> title;
    std::vector<Tile> tiles;

    friend bool operator==(const MetricTiles&, const MetricTiles&) = default;
};

struct Table {
    std::optional<std::string> title;
    std::vector<std::string> columns;
    std::vector<std::vector<std::string>> rows;  // rows may differ in length

    friend bool operator==(const Table&, const Table&) = default;
};

struct TimeRow {
    std::string label;
    std::string time;
    std::optional<std::string> delta;

    friend bool operator==(const TimeRow&, const TimeRow&) = default;
};

struct TimesTable {
    std::optional<std::string> title;
    std::vector<TimeRow> rows;

    friend bool operator==(const TimesTable&, const TimesTable&) = default;
};

// Tagged by "type": "summary_card", "metric_tiles", "table", "times_table".
using PresentationalSpec = std::variant<SummaryCard, MetricTiles, Table, TimesTable>;

struct SelectionPanel {
    std::string block_id;
    std::string result_json;  // a whole JSON document, checked by the host
};

struct TelemetryPanel {
    std::string block_id;
    PanelKind kind;
    std::vector<ContextSelector> selectors;
    std::optional<std::uint8_t> zone;
    std::optional<PanelRange> range;
    std::vector<std::string> labels;
    std::string fallback;
};

struct PresentationalPanel {
    std::string block_id;
    PresentationalSpec spec;
    std::string fallback;
};

// Tagged by "panel": "selection", "telemetry", "presentational".
using PanelSpec = std::variant<SelectionPanel, TelemetryPanel, PresentationalPanel>;

// One panel from a complete JSON text (white space around the value only).
std::expected<PanelSpec, core::JsonError> read_panel_spec(std::string_view text);
std::expected<PanelSpec, core::JsonError> read_panel_spec_value(const core::Json& value);

// The analysis kinds first, then the widget kinds; neither gives
// kUnknownPanelKind.
std::expected<PanelKind, core::JsonError> resolve_panel_kind(std::string_view text);
// An analysis resource kind standing alone as a JSON value: its text, or an
// object with that one key and a null value.
std::expected<AnalysisResourceKind, core::JsonError> read_analysis_resource_kind(const core::Json& value);

// The nested records, each from one parsed value: an object of its keys or
// the array of its fields in order. The presentational forms read what
// remains of a presentational panel once its "type" key is taken.
std::expected<PanelRange, core::JsonError> read_panel_range(const core::Json& value);
std::expected<PresentationalSpec, core::JsonError> read_presentational_spec(const core::Json& value);
std::expected<SummaryCard, core::JsonError> read_summary_card(const core::Json& value);
std::expected<MetricTiles, core::JsonError> read_metric_tiles(const core::Json& value);
std::expected<Table, core::JsonError> read_table_panel(const core::Json& value);
std::expected<TimesTable, core::JsonError> read_times_table(const core::Json& value);

}  // namespace zv::engineer
