// Reading the stored panel texts of an engineer answer: the three panel
// forms, their nested records, and the refusals that drop a panel.

#include "engineer/panel_spec.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace zv::engineer {
namespace {

// Feeds panel texts to the reader and compares the typed panel, or the exact words of the refusal.
// A panel is told by its `panel` tag and can be written as an object or as an array with the tag
// first; the nested records have both forms too. The first two tests cover what is accepted, with
// its limits and omitted fields, and the third covers what is refused and with which message. The
// last reads an analysis kind by itself, outside a panel. A helper supplies a good telemetry panel
// so that a case shows just the part it changes.
constexpr std::string_view kPanelRace =
    R"({"source":"race","raceEventId":"3f0a6a0e-7d3c-4b1e-9d7e-0c2b1a4f5e6d","revision":"ab"})";

// A telemetry panel with `extra` (",\"key\":value" pairs) after its required keys.
std::string telemetry_panel(std::string_view extra, std::string_view kind = "consistency") {
    // `extra` must bring its own leading comma, since it is pasted behind the last required field.
    // A key that is already there can be repeated through it, which is how the duplicate
    // `selectors` case is made.
    return std::string(R"({"panel":"telemetry","blockId":"b1","kind":")") + std::string(kind) +
           R"(","selectors":[)" + std::string(kPanelRace) + R"(],"fallback":"f")" + std::string(extra) + "}";
}

// The kind is one text but may land in either of two enums: `consistency` is an analysis resource,
// `lap_delta` a widget. Callers therefore have to ask the variant which one it holds.
TEST(PanelSpecRead, TelemetryPanelsResolveTheirKindAndOptionalFields) {
    auto bare = read_panel_spec(telemetry_panel(""));
    ASSERT_TRUE(bare) << bare.error().message;
    const auto& panel = std::get<TelemetryPanel>(*bare);
    EXPECT_EQ(panel.block_id, "b1");
    EXPECT_EQ(std::get<AnalysisResourceKind>(panel.kind), AnalysisResourceKind::consistency);
    ASSERT_EQ(panel.selectors.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<RaceContextSelector>(panel.selectors[0]));
    EXPECT_FALSE(panel.zone);
    EXPECT_FALSE(panel.range);
    EXPECT_TRUE(panel.labels.empty());
    EXPECT_EQ(panel.fallback, "f");

    // 255 and 65535 are the largest values that u8 and u16 hold; the refusal table has 256 and
    // 65536 as the first ones beyond them.
    auto full = read_panel_spec(
        telemetry_panel(R"(,"zone":255,"range":{"start":0,"end":65535},"labels":["a","b"])", "lap_delta"));
    ASSERT_TRUE(full) << full.error().message;
    const auto& widget = std::get<TelemetryPanel>(*full);
    EXPECT_EQ(std::get<TelemetryWidgetKind>(widget.kind), TelemetryWidgetKind::lap_delta);
    EXPECT_EQ(widget.zone, std::uint8_t{255});
    EXPECT_EQ(widget.range, (PanelRange{.start = 0, .end = 65535}));
    EXPECT_EQ(widget.labels, (std::vector<std::string>{"a", "b"}));

    // For the zone and the range, null means the same as leaving the field out. Labels differ:
    // they may be left out, but a null there is refused.
    auto nulls = read_panel_spec(telemetry_panel(R"(,"zone":null,"range":null)"));
    ASSERT_TRUE(nulls) << nulls.error().message;
    EXPECT_FALSE(std::get<TelemetryPanel>(*nulls).zone);

    // The tag may stand last, and the array form puts it first.
    auto tag_last = read_panel_spec(
        R"( {"blockId":"b","kind":"session_tile","selectors":[],"fallback":"f","range":[3,4],"panel":"telemetry"} )");
    ASSERT_TRUE(tag_last) << tag_last.error().message;
    EXPECT_EQ(std::get<TelemetryPanel>(*tag_last).range, (PanelRange{.start = 3, .end = 4}));
    // In the array form position replaces the names: tag, block id, kind, selectors, zone, range,
    // labels, fallback. Fields that are not wanted in the middle have to be given as null to keep
    // the later ones in place.
    auto array = read_panel_spec(R"(["telemetry","b","coaching_corners",[],null,null,[],"f"])");
    ASSERT_TRUE(array) << array.error().message;
    EXPECT_EQ(std::get<AnalysisResourceKind>(std::get<TelemetryPanel>(*array).kind),
              AnalysisResourceKind::coaching_corners);
}

// Each case puts one spec into the same panel and compares the whole value read, so an optional
// field that should be empty is checked as well.
TEST(PanelSpecRead, PresentationalPanelsReadEachForm) {
    // The forms may be mixed: an array panel holding an object spec, here with its `type` tag
    // last.
    auto card = read_panel_spec(R"(["presentational","b",{"title":"T","body":"B","type":"summary_card"},"f"])");
    ASSERT_TRUE(card) << card.error().message;
    EXPECT_EQ(std::get<SummaryCard>(std::get<PresentationalPanel>(*card).spec),
              (SummaryCard{.title = "T", .body = "B", .tone = std::nullopt}));

    struct Case {
        std::string_view spec;
        PresentationalSpec read;
    };
    // A few rules are easy to miss. A tone is either a text or an object whose one key has null as
    // its value. A tile array may stop after its two required elements, so ["M","2"] has neither
    // unit nor note. Table rows need not match the columns: with two columns, rows of one and
    // three cells are both kept as they are.
    const std::vector<Case> cases = {
        {R"({"type":"summary_card","title":"T","body":"B","tone":{"warn":null}})",
         SummaryCard{.title = "T", .body = "B", .tone = Tone::warn}},
        {R"(["summary_card","T","B","good"])", SummaryCard{.title = "T", .body = "B", .tone = Tone::good}},
        {R"({"type":"metric_tiles","tiles":[{"label":"L","value":"1.2","unit":"s"},["M","2"]]})",
         MetricTiles{.title = std::nullopt,
                     .tiles = {Tile{.label = "L", .value = "1.2", .unit = "s", .note = std::nullopt},
                               Tile{.label = "M", .value = "2", .unit = std::nullopt, .note = std::nullopt}}}},
        {R"({"type":"metric_tiles","title":"T","tiles":[]})", MetricTiles{.title = "T", .tiles = {}}},
        {R"({"type":"table","columns":["a","b"],"rows":[["1"],["1","2","3"]]})",
         Table{.title = std::nullopt, .columns = {"a", "b"}, .rows = {{"1"}, {"1", "2", "3"}}}},
        {R"(["table",null,[],[]])", Table{}},
        {R"({"type":"times_table","title":null,"rows":[{"label":"L","time":"1:02.345"},["M","1:03.000","+0.655"]]})",
         TimesTable{.title = std::nullopt,
                    .rows = {TimeRow{.label = "L", .time = "1:02.345", .delta = std::nullopt},
                             TimeRow{.label = "M", .time = "1:03.000", .delta = "+0.655"}}}},
    };
    // A failed assertion inside the loop leaves the whole test, so the cases after it do not run;
    // the trace names the one that failed.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.spec);
        auto panel = read_panel_spec(std::string(R"({"panel":"presentational","blockId":"b","spec":)") +
                                     std::string(c.spec) + R"(,"fallback":"f"})");
        ASSERT_TRUE(panel) << panel.error().message;
        EXPECT_EQ(std::get<PresentationalPanel>(*panel).spec, c.read);
    }

    // An empty block id is accepted. The result stays text: the JSON string is unescaped once, to
    // {"a":1}, and is not turned into a value.
    auto selection = read_panel_spec(R"({"resultJson":"{\"a\":1}","panel":"selection","blockId":""})");
    ASSERT_TRUE(selection) << selection.error().message;
    EXPECT_EQ(std::get<SelectionPanel>(*selection).result_json, R"({"a":1})");
}

TEST(PanelSpecRead, RefusesWhatTheFormsDoNotList) {
    struct Case {
        std::string text;
        // Empty when only the refusal matters and not its wording, as for the text with something
        // left after the closing brace.
        std::string_view message;
    };
    // Wraps a spec in a panel that is good otherwise, so the message can come only from the spec.
    const auto presentational = [](std::string_view spec) {
        return std::string(R"({"panel":"presentational","blockId":"b","spec":)") + std::string(spec) +
               R"(,"fallback":"f"})";
    };
    // Messages name the first thing that stops the reader. {"panel":"Telemetry"} lacks every other
    // field, yet the unknown tag is what is reported. Lengths of array panels leave the tag out:
    // ["selection","b","{}","f"] has four elements and is refused as length 3. A field is judged
    // by its own panel form, so `resultJson`, good in a selection, is unknown in a telemetry
    // panel. Names are case-sensitive, as `Consistency` and `WARN` show.
    const std::vector<Case> cases = {
        {telemetry_panel("", "Consistency"), kUnknownPanelKind},
        {telemetry_panel("", "selection_trace"), kUnknownPanelKind},
        {telemetry_panel(R"(,"labels":null)"), "invalid type: null, expected a sequence"},
        {telemetry_panel(R"(,"zone":256)"), "invalid value: integer `256`, expected u8"},
        {telemetry_panel(R"(,"zone":-1)"), "invalid value: integer `-1`, expected u8"},
        {telemetry_panel(R"(,"zone":2.5)"), "invalid type: floating point `2.5`, expected u8"},
        {telemetry_panel(R"(,"range":{"start":0,"end":65536})"), "invalid value: integer `65536`, expected u16"},
        {telemetry_panel(R"(,"range":{"start":0})"), "missing field `end`"},
        {telemetry_panel(R"(,"range":{"start":0,"end":1,"step":1})"),
         "unknown field `step`, expected `start` or `end`"},
        {telemetry_panel(R"(,"range":[1])"), "invalid length 1, expected struct PanelRange with 2 elements"},
        {telemetry_panel(R"(,"resultJson":"{}")"),
         "unknown field `resultJson`, expected one of `blockId`, `kind`, `selectors`, `zone`, `range`, `labels`, "
         "`fallback`"},
        {telemetry_panel(R"(,"selectors":[])"), "duplicate field `selectors`"},
        {R"({"panel":"telemetry","blockId":"b","kind":"consistency","selectors":[{"source":"page","page":"Home"}],"fallback":"f"})",
         kNoContextSelectorForm},
        {R"({"panel":"telemetry","blockId":"b","kind":"consistency","selectors":{},"fallback":"f"})",
         "invalid type: map, expected a sequence"},
        {R"({"panel":"telemetry","blockId":"b","kind":"consistency","selectors":[]})", "missing field `fallback`"},
        {R"({"panel":"selection","blockId":"b","resultJson":"{}","fallback":"f"})",
         "unknown field `fallback`, expected `blockId` or `resultJson`"},
        {R"({"panel":"Telemetry"})", "unknown variant `Telemetry`, expected one of `selection`, `telemetry`, `presentational`"},
        {R"({"panel":"widget"})", "unknown variant `widget`, expected one of `selection`, `telemetry`, `presentational`"},
        {R"({"blockId":"b"})", "missing field `panel`"},
        {R"({"panel":"selection","panel":"selection"})", "duplicate field `panel`"},
        {R"("selection")", "invalid type: string \"selection\", expected internally tagged enum PanelSpec"},
        {R"({"panel":"selection","blockId":"b","resultJson":"{}"} x)", ""},
        {R"(["presentational","b",{"type":"summary_card","title":"T","body":"B"}])",
         "invalid length 2, expected struct Presentational with 3 elements"},
        {R"(["selection","b","{}","f"])", "invalid length 3, expected 2 elements in sequence"},
        {presentational(R"({"type":"summary_card","title":"T","body":"B","tone":{"warn":1}})"),
         "invalid type: integer `1`, expected unit variant"},
        {presentational(R"({"type":"summary_card","title":"T","body":"B","tone":"WARN"})"),
         "unknown variant `WARN`, expected one of `neutral`, `good`, `warn`"},
        {presentational(R"({"type":"summary_card","title":"T","body":"B","tone":{"warn":null,"good":null}})"),
         "invalid value: map, expected map with a single key"},
        {presentational(R"({"type":"summary_card","title":"T"})"), "missing field `body`"},
        {presentational(R"({"type":"metric_tiles","tiles":[{"label":"L"}]})"), "missing field `value`"},
        {presentational(R"({"type":"metric_tiles","tiles":[{"label":"L","value":"v","hint":"h"}]})"),
         "unknown field `hint`, expected one of `label`, `value`, `unit`, `note`"},
        {presentational(R"({"type":"metric_tiles","tiles":[["L"]]})"),
         "invalid length 1, expected struct Tile with 4 elements"},
        {presentational(R"({"type":"times_table","rows":[["L","t","d","x"]]})"),
         "invalid length 4, expected 3 elements in sequence"},
        {presentational(R"({"type":"table","columns":["a"],"rows":[["1",2]]})"),
         "invalid type: integer `2`, expected a string"},
        {presentational(R"({"type":"chart","rows":[]})"),
         "unknown variant `chart`, expected one of `summary_card`, `metric_tiles`, `table`, `times_table`"},
        {presentational(R"({"title":"T","body":"B"})"), "missing field `type`"},
        {presentational(R"({"type":"times_table","title":"T","rows":[],"columns":[]})"),
         "unknown field `columns`, expected `title` or `rows`"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto panel = read_panel_spec(c.text);
        // Must stop here on failure, because the error read below exists only when the panel was
        // refused.
        ASSERT_FALSE(panel);
        if (!c.message.empty()) {
            EXPECT_EQ(panel.error().message, c.message);
        }
    }
}

// Unlike the kind of a telemetry panel, this reader takes analysis resources alone, so `lap_delta`
// is refused although a panel accepts it.
TEST(PanelSpecRead, AnAnalysisKindStandingAloneReadsAsTextOrItsOneKeyObject) {
    EXPECT_EQ(read_analysis_resource_kind(core::Json("setup_diff")), AnalysisResourceKind::setup_diff);
    EXPECT_EQ(read_analysis_resource_kind(core::Json::parse(R"({"lap_compare":null})")),
              AnalysisResourceKind::lap_compare);
    // These are JSON texts, so the first is a quoted string and the last a number. The object form
    // needs exactly one key and null as its value; no key, two keys or an empty object in place of
    // the null are refused.
    for (const char* refused : {R"("lap_delta")", R"({})", R"({"lap_compare":null,"setup_diff":null})",
                                R"({"lap_compare":{}})", "3"}) {
        EXPECT_FALSE(read_analysis_resource_kind(core::Json::parse(refused))) << refused;
    }
}

}  // namespace
}  // namespace zv::engineer
