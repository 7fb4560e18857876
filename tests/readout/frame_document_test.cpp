/*
 * Pins the JSON text of an overlay frame and the script that carries it to the page. A frame is
 * filled in, turned into a script, and stripped back to its JSON, which is compared as exact text,
 * searched for pieces, or parsed again. Two layers of escaping are involved, one for JSON and one
 * for the string literal around it, and the size cap applies to the inner one. A frame that is too
 * large or holds invalid UTF-8 gives no script at all, so callers must be ready for an empty
 * result.
 */
#include "readout/frame/frame_document.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "frame_text_support.hpp"
#include "readout/frame/visual_lane.hpp"
#include "support/overlay_frame_fixture.hpp"

namespace zv::readout {
namespace {

// Ends with the opening quote of a string literal, and the suffix begins with the closing one. The
// frame travels as text inside that literal and is parsed on the page, then announced by an event
// carrying the same object.
constexpr std::string_view prefix = "globalThis.__divuvedOverlayVisual=JSON.parse(\"";
constexpr std::string_view suffix =
    "\");globalThis.dispatchEvent(new CustomEvent('divuved-overlay-visual',{detail:globalThis.__divuvedOverlayVisual}));";

const std::string unavailable_source = R"({"availability":"unavailable"})";
const std::string absent_channel = R"({"status":"absent","reason":"notPublished"})";

// The expected text of a default frame, with the language as its only variable. The tests compare
// it character by character, and the cap test uses its length, so a new member in the frame has to
// be added here in its written position.
std::string empty_frame_json(std::string_view language) {
    std::string channels;
    // The channels in the order they are written. In a default frame each one is absent with the
    // same reason.
    for (const char* key : {"speedMps", "gear", "brakeRatio", "throttleRatio", "lap", "lapDistFraction", "sessionTimeS",
                            "fuelLitres", "fuelCapacityLitres", "virtualEnergyRatio"}) {
        channels += std::string(channels.empty() ? "" : ",") + "\"" + key + "\":" + absent_channel;
    }
    return R"({"schemaVersion":2,"deliveryRevision":0,"sim":"iracing","generation":0,"contextRevision":0,)"
           R"("snapshotRevision":0,"settingsRevision":0,"sceneRevision":0,"viewport":{"width":0,"height":0},)"
           R"("presentation":{"language":")" +
           std::string(language) +
           R"("},"devReplay":null,"widgets":[],)"
           R"("text":{"scalePct":100,"theme":"workshop","typeface":"brand","compact":false},)"
           R"("observation":{"isCurrent":false,"sessionKind":"unknown","car":null,"track":null,"channels":{)" +
           channels + R"(},"freshness":{"telemetry":)" + unavailable_source + R"(,"scoring":)" + unavailable_source +
           R"(,"metadata":)" + unavailable_source +
           R"(},"quality":{"framesAccepted":0,"duplicateTicks":0,"gaps":0,"missedTicks":null,)"
           R"("nativeContinuity":"unknown","coherence":"unknown","resets":0,"incoherentReads":0,)"
           R"("sinkDroppedFrames":0,"sinkDisconnects":0},"adapterQualification":"pendingWindows"}})";
}

// The JSON inside a visual lane script.
std::string frame_json_of(const std::string& script) {
    // Checks the wrapping before cutting it off, then undoes only the string literal's escapes;
    // those of the JSON itself remain.
    EXPECT_TRUE(script.starts_with(prefix));
    EXPECT_TRUE(script.ends_with(suffix));
    return unscript(std::string_view(script).substr(prefix.size(), script.size() - prefix.size() - suffix.size()));
}

TEST(OverlayFrame, AFrameWithoutWidgetsWritesEveryMemberInOrder) {
    OverlayFrame frame;
    const auto script = build_visual_lane_script(frame, "en", 0);
    ASSERT_TRUE(script);
    EXPECT_EQ(frame_json_of(*script), empty_frame_json("en"));
    // The hint was 0, so this shows that a minimum buffer is reserved whatever the hint says.
    EXPECT_GE(script->capacity(), 4096U);
    // A hint past any frame's script is not reserved.
    EXPECT_TRUE(build_visual_lane_script(frame, "en", std::numeric_limits<std::size_t>::max()));
}

// The hint is the last script's size: the next frame, a text longer, still
// fits the buffer it reserves, which a regrowth would have doubled.
TEST(VisualLaneScript, AScriptALittleLongerThanTheHintIsNotRegrown) {
    OverlayFrame frame;
    // One long text makes up nearly the whole script, so its size is easy to steer: 2,000 more
    // bytes are a small step beyond the hint, which the reservation's spare room has to absorb.
    frame.observation.track = std::string(60'000, 'x');
    const auto last = build_visual_lane_script(frame, "en", 0);
    ASSERT_TRUE(last);
    frame.observation.track->append(2'000, 'y');
    const auto next = build_visual_lane_script(frame, "en", last->size());
    ASSERT_TRUE(next);
    EXPECT_GT(next->size(), last->size());
    // Growing a full buffer by doubling would reach at least twice the hint, so a smaller capacity
    // shows that the first reservation was enough.
    EXPECT_LT(next->capacity(), 2 * last->size());
}

TEST(OverlayFrame, OnlyTheTwoLowercaseLettersEsGiveSpanish) {
    // The match is exact: upper case, a region suffix and the empty text all fall back to English.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"es", "es"}, {"ES", "en"}, {"es-ES", "en"}, {"", "en"}, {"en", "en"}, {"fr", "en"}};
    for (const auto& [given, language] : cases) {
        // A new frame for each case, because building the script also stores the chosen language
        // in the frame, as the last check of the loop reads back.
        OverlayFrame frame;
        const auto script = build_visual_lane_script(frame, given, 8192);
        ASSERT_TRUE(script);
        EXPECT_EQ(frame_json_of(*script), empty_frame_json(language)) << given;
        EXPECT_EQ(frame.language == FrameLanguage::es, language == "es");
    }
}

TEST(OverlayFrame, WidgetEntriesCarryTheirAvailabilityAndSettingsOnlyWhenHeld) {
    FrameWidget native;
    native.kind = WidgetKind::Standings;
    native.size = WidgetSize::L;
    native.opacity = 0.5;
    native.rect = {-10, 20, 300, 400};
    // The reason is assigned directly, without a live result around it. Since no settings are set,
    // the entry has no settings member at all, not a null one.
    native.availability = NativeUnavailableReason::competition_invalid_observation;
    EXPECT_EQ(json_of(std::vector{native}),
              R"([{"kind":"standings","size":"l","opacity":0.5,"rect":{"x":-10,"y":20,"width":300,"height":400},)"
              R"("availability":{"kind":"unavailable","reason":"competitionInvalidObservation"}}])");

    FrameWidget live;
    live.kind = WidgetKind::Flags;
    live.size = WidgetSize::S;
    // The data holds two booleans, but the expected text shows only one of them, lastLap.
    live.availability = LiveAvailability(FlagsData{MeasuredValue<FlagState>::measured(FlagState::red), false, false});
    live.settings = WidgetSettings::of<WidgetKind::Flags>({});
    FrameWidget missing;
    missing.kind = WidgetKind::ReferenceLine;
    // A live source that failed is written in the same shape as the native reason above: kind
    // unavailable plus a reason. Size and opacity are left alone and show their defaults, m and
    // 1.0.
    missing.availability = LiveAvailability(std::unexpected(LiveUnavailableReason::not_provided));
    EXPECT_EQ(json_of(std::vector{live, missing}),
              R"([{"kind":"flags","size":"s","opacity":1.0,"rect":{"x":0,"y":0,"width":0,"height":0},)"
              R"("availability":{"kind":"available","data":{"type":"flags","flag":{"status":"measured","value":"red"},)"
              R"("lastLap":false}},"settings":{"kind":"flags"}},)"
              R"({"kind":"referenceLine","size":"m","opacity":1.0,"rect":{"x":0,"y":0,"width":0,"height":0},)"
              R"("availability":{"kind":"unavailable","reason":"notProvided"}}])");
}

TEST(OverlayFrame, ObservationShapesKeepTheirNullsAndStatuses) {
    // JSON has no NaN, so the value must become null while the status stays stale. The origin is
    // written because it is not measured, and the issue is left out because the channel is not
    // absent.
    ChannelObservation<float> stale{ObservationStatus::stale, std::numeric_limits<float>::quiet_NaN(),
                                    ValueOrigin::derived, live::ChannelIssue::not_published};
    OverlayFrame frame;
    frame.sim = core::SimulatorKind::lmu;
    frame.dev_replay = DevReplay{"stint \"3\".ibt", 2.0, true};
    FrameObservation& o = frame.observation;
    o.is_current = true;
    o.session_kind = FrameSessionKind::offline_testing;
    o.car = "car";
    o.channels.speed_mps = stale;
    // Reverse has no number, so the 0 is not written; the forward gear at the end of the test
    // shows the form that has one.
    o.channels.gear = {ObservationStatus::measured, Gear{GearKind::reverse, 0}, ValueOrigin::measured, {}};
    // The status is derived but the origin is measured, and no origin appears in the text: the
    // member follows the origin field, not the status.
    o.channels.lap = {ObservationStatus::derived, 3, ValueOrigin::measured, {}};
    // An absent channel gives its reason in place of a value, so the 1.0 held here must not reach
    // the page.
    o.channels.fuel_litres = {ObservationStatus::absent, 1.0f, ValueOrigin::measured, live::ChannelIssue::sentinel};
    o.channels.fuel_capacity_litres = {ObservationStatus::measured, 100.0f, ValueOrigin::measured, {}};
    o.channels.session_time_s = {ObservationStatus::measured, 12.5, ValueOrigin::measured, {}};
    // An age of 40 ms is far below the 1000 ms limit, yet the entry is marked stale. The flag is
    // written as given and not worked out again from the two numbers.
    o.freshness.scoring = {true, 40, 1'000, true, FrameBudget::provisional, NativeContinuity::known};
    // Zero missed ticks must stay distinct from the null that a default frame writes for an
    // unknown count.
    o.quality.missed_ticks = 0;
    o.quality.coherence = live::GuardState::limited;
    o.adapter_qualification = live::AdapterQualification::unsupported;
    const std::string text = json_of(frame);
    // Each piece is searched for on its own, which fixes the order within a piece but not between
    // pieces. Doubles and floats keep a decimal point, as in 2.0 and 100.0.
    const std::vector<std::string> pieces = {
        R"("sim":"lmu")",
        R"("devReplay":{"fileLabel":"stint \"3\".ibt","speed":2.0,"syntheticField":true})",
        R"("isCurrent":true,"sessionKind":"offlineTesting","car":"car","track":null)",
        R"("speedMps":{"status":"stale","value":null,"origin":"derived"})",
        R"("gear":{"status":"measured","value":{"kind":"reverse"}})",
        R"("lap":{"status":"derived","value":3})",
        R"("sessionTimeS":{"status":"measured","value":12.5})",
        R"("fuelLitres":{"status":"absent","reason":"sentinel"})",
        R"("fuelCapacityLitres":{"status":"measured","value":100.0})",
        R"("scoring":{"availability":"observed","ageMs":40,"staleAfterMs":1000,"stale":true,"budget":"provisional",)"
        R"("nativeContinuity":"known"})",
        R"("metadata":{"availability":"unavailable"})",
        R"("missedTicks":0,"nativeContinuity":"unknown","coherence":"limited")",
        R"("adapterQualification":"unsupported"}})",
    };
    for (const std::string& piece : pieces) EXPECT_NE(text.find(piece), std::string::npos) << piece << "\n" << text;
    EXPECT_EQ(json_of(Gear{GearKind::forward, 5}), R"({"kind":"forward","number":5})");
}

TEST(OverlayFrame, WidgetSettingsTravelWithTheirStyleRecords) {
    auto trailing = default_widget_settings(WidgetKind::Trailing);
    FrameWidget w;
    w.kind = WidgetKind::Trailing;
    // Settings are written even though the widget has no data to show; the two members do not
    // depend on each other.
    w.availability = NativeUnavailableReason::engineer_not_provided;
    w.settings = trailing;
    const std::string text = json_of(w);
    // A hidden line still writes every member; the slip lines carry their threshold after "show".
    EXPECT_NE(text.find(R"("clutch":{"show":false,"color":"#00C2F2","width":2,"style":"solid"})"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("wheelLock":{"show":false,"thresholdPct":30,"color":"#FFFF00","width":6,"style":"dotted"})"),
              std::string::npos);

    auto pedals = default_widget_settings(WidgetKind::Pedals);
    // Changes the local settings before they are copied into the widget below. A negative offset
    // must be written even while autoOffset is on.
    pedals.get_if<WidgetKind::Pedals>()->font.offset_px = -3;
    w.kind = WidgetKind::Pedals;
    w.settings = pedals;
    EXPECT_NE(json_of(w).find(R"("autoOffset":true,"offsetPx":-3})"), std::string::npos);
    EXPECT_NE(json_of(w).find(R"("throttle":{"show":true,"color":"#77FF00","textColor":"#FFFFFF","background":"#222222"})"),
              std::string::npos);
}

TEST(VisualLaneScript, TextsThatCouldBreakTheScriptArriveEscaped) {
    OverlayFrame frame;
    // The quotes pass through both layers: JSON turns each into a backslash and a quote, and the
    // string literal then escapes both of those, which gives the three backslashes expected below.
    frame.observation.car = "GT3 \"Evo\"";
    frame.observation.track = "North\xE2\x80\xA8Loop\xE2\x80\xA9";
    const auto script = build_visual_lane_script(frame, "en", 0);
    ASSERT_TRUE(script);
    EXPECT_NE(script->find(R"("car\":\"GT3 \\\"Evo\\\"\")"), std::string::npos) << *script;
    EXPECT_NE(script->find(R"(North\u2028Loop\u2029)"), std::string::npos);
    EXPECT_EQ(script->find("\xE2\x80\xA8"), std::string::npos);
    // Undoing both layers must give back the original text, so the escapes change only the
    // transport.
    const auto parsed = core::parse_strict(frame_json_of(*script));
    ASSERT_TRUE(parsed);
    EXPECT_EQ((*parsed)["observation"]["car"].get<std::string>(), "GT3 \"Evo\"");
}

TEST(VisualLaneScript, AFrameOfExactlyTheCapIsDeliveredAndOneByteMoreIsNot) {
    OverlayFrame frame;
    // The difference of 2 is the length of null, 4, less that of an empty string with its quotes,
    // 2. Filling the car with cap - base plain letters then brings the JSON to exactly the cap.
    const std::size_t base = empty_frame_json("en").size() - 2;  // "car":"" instead of "car":null
    frame.observation.car = std::string(kVisualFrameByteCap - base, 'x');
    const auto exact = build_visual_lane_script(frame, "en", 200'000);
    ASSERT_TRUE(exact);
    EXPECT_EQ(frame_json_of(*exact).size(), kVisualFrameByteCap);

    // A plain letter adds one byte to the JSON, the smallest step past the cap.
    frame.observation.car->push_back('x');
    EXPECT_FALSE(build_visual_lane_script(frame, "en", 200'000));

    // The cap counts the JSON before the script escapes: quotes double the script, not the count.
    frame.observation.car = std::string((kVisualFrameByteCap - base) / 2, '"');
    // Each quote takes two bytes in the JSON, so half the free space in quotes fills it without
    // passing the cap; the halving rounds down. In the script each one takes four.
    EXPECT_TRUE(build_visual_lane_script(frame, "en", 0));
}

TEST(VisualLaneScript, TextThatIsNotUtf8IsNotDelivered) {
    OverlayFrame frame;
    // \xC3 opens a two-byte sequence and the text ends there. The result is a refusal, not a
    // replacement character.
    frame.observation.track = "bad \xC3";
    EXPECT_FALSE(build_visual_lane_script(frame, "en", 0));
}

TEST(VisualLaneScript, AFullSceneWithASixtyCarFieldFitsItsCap) {
    // A scene with every widget kind and 60 cars, used as the large but realistic case for the
    // cap.
    OverlayFrame frame = test_support::full_scene_frame(60);
    const auto script = build_visual_lane_script(frame, "es", 64 * 1024);
    ASSERT_TRUE(script);
    const std::string json = frame_json_of(*script);
    EXPECT_LT(json.size(), kVisualFrameByteCap);
    const auto parsed = core::parse_strict(json);
    ASSERT_TRUE(parsed);
    EXPECT_EQ((*parsed)["presentation"]["language"].get<std::string>(), "es");
    const auto& widgets = (*parsed)["widgets"];
    ASSERT_EQ(widgets.size(), widget_kind_count);
    for (std::size_t i = 0; i < widget_kind_count; ++i) {
        // Widgets are expected in the order of their kinds, so the index doubles as the kind. The
        // lookups of the track map here and below rely on it.
        EXPECT_EQ(widgets[i]["kind"].get<std::string>(), widget_kind_name(static_cast<WidgetKind>(i)));
        EXPECT_EQ(widgets[i]["settings"]["kind"].get<std::string>(), widget_kind_name(static_cast<WidgetKind>(i)));
    }
    const auto& map = widgets[static_cast<std::size_t>(WidgetKind::TrackMap)]["availability"]["data"];
    // One fewer than the 60 cars in the field.
    EXPECT_EQ(map["rivals"].size(), 59U);

    // A list deep inside one widget's data that outgrows the cap refuses the whole frame.
    auto& rivals = std::get<TrackMapData>(*std::get<LiveAvailability>(
                                               frame.widgets[static_cast<std::size_t>(WidgetKind::TrackMap)].availability))
                       .rivals;
    while (rivals.size() < 3'000) rivals.push_back(rivals.front());
    // The list was enlarged in place through a reference into the frame, so this is the same scene
    // as before with 3,000 rivals. The refusal covers everything: no shortened list and no frame
    // without the map is delivered.
    EXPECT_FALSE(build_visual_lane_script(frame, "es", 64 * 1024));
}

}  // namespace
}  // namespace zv::readout
