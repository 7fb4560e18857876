// The static lane: the reference line's key, document and script, which
// scenes ask for it, and when the controller queues it again.

#include "overlays/bridge/static_lane.hpp"

#include <chrono>

#include <gtest/gtest.h>

#include "core/json.hpp"

namespace zv::overlays {
namespace {

using namespace std::chrono_literals;

// The identity key holds a quote and a backslash so that the script's escaping is exercised.
// Generation 3, context revision 9 and revision 2 come back in the expected key as "3:9" and the
// last "2", so a change here must be carried into the tests.
ReferenceLineAsset reference_line() {
    ReferenceLineAsset a;
    a.generation = 3;
    a.context_revision = 9;
    a.identity_key = "lap\"7\\a";
    a.revision = 2;
    a.lap_time_ms = 92'345;
    a.driven_at = "2026-12-19T10:00:00Z";
    a.verified = true;
    a.length_m = 5891.5F;
    a.pts = {{0, 0}, {120, -40}};
    a.brk = {0, 255};
    a.thr = {255, 10};
    a.points = {{1, ReferenceLinePointKind::turn_in, 0.25F, 41.5F, 80}};
    return a;
}

// The document inside the script's JSON.parse("...") literal, read back.
core::Json document_of(const std::string& script) {
    const std::string open = "JSON.parse(\"";
    const auto from = script.find(open) + open.size();
    const auto to = script.rfind("\");dispatchEvent");
    // Two passes: the literal's body is parsed as a JSON string, which undoes the escapes, and the
    // text this gives is parsed as the document. Both markers must be in the script for the
    // offsets to hold.
    return core::Json::parse(core::Json::parse("\"" + script.substr(from, to - from) + "\"").get<std::string>());
}

TEST(StaticLane, TheScriptCarriesTheEscapedKeyAndTheDocumentInOrder) {
    const ReferenceLineAsset asset = reference_line();
    EXPECT_EQ(static_asset_key(asset), "iracing:3:9|lap\"7\\a|2");
    const auto script = build_static_asset_script(asset);
    ASSERT_TRUE(script);
    // The script returns early when the page has already accepted this key, so a repeated send
    // does not parse the document again.
    EXPECT_TRUE(script->starts_with(R"((()=>{const k="iracing:3:9|lap\"7\\a|2";const a=globalThis.__divuvedOverlayStaticAccepted;if(a&&a["referenceLine"]===k)return;globalThis.__divuvedOverlayStatic=JSON.parse(")"))
        << *script;
    EXPECT_TRUE(script->ends_with("\");dispatchEvent(new CustomEvent('divuved-overlay-static'));})()"));
    const core::Json doc = document_of(*script);
    std::vector<std::string> keys;
    // The names are collected into a list, so their order is checked as well as their presence.
    for (const auto& [k, v] : doc.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"kind", "schemaVersion", "sim", "generation", "contextRevision",
                                              "identityKey", "revision", "lapTimeMs", "drivenAt", "verified", "lengthM",
                                              "pts", "brk", "thr", "points"}));
    EXPECT_EQ(doc["pts"], core::Json::parse("[[0,0],[120,-40]]"));
    EXPECT_EQ(doc["points"][0]["kind"], "turnIn");
    EXPECT_EQ(doc["identityKey"], "lap\"7\\a");

    // A document over its cap gives no script at all.
    ReferenceLineAsset big = asset;
    // Written as a digit and a comma, a sample takes two bytes, so half the cap in samples fills
    // the cap before the other fields count.
    big.brk.assign(kStaticAssetByteCap / 2, 7);
    EXPECT_FALSE(build_static_asset_script(big));
    ReferenceLineAsset long_key = asset;
    // The identity key alone is as long as the cap; "iracing:3:9|" and "|2" put the whole key 14
    // bytes over.
    long_key.identity_key.assign(kStaticKeyByteCap, 'k');
    EXPECT_FALSE(build_static_asset_script(long_key));
}

TEST(StaticLane, OnlyAnEnabledReferenceLineAsksAndOnlyAnAssetOfThisContextIsSent) {
    readout::Widget line;
    line.kind = readout::WidgetKind::ReferenceLine;
    const auto asset = std::make_shared<const ReferenceLineAsset>(reference_line());
    EXPECT_TRUE(static_asset_requests({line}, asset, core::SimulatorKind::iracing, 3, 9).empty());
    line.enabled = true;
    const auto asked = static_asset_requests({line}, asset, core::SimulatorKind::iracing, 3, 9);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].kind, "referenceLine");
    EXPECT_EQ(asked[0].asset, asset);
    // The request itself is still made when the asset does not fit the context or the simulator;
    // it just carries no asset.
    EXPECT_FALSE(static_asset_requests({line}, asset, core::SimulatorKind::iracing, 3, 8)[0].asset)
        << "made for the previous context";
    EXPECT_FALSE(static_asset_requests({line}, asset, core::SimulatorKind::lmu, 3, 9)[0].asset);
}

TEST(StaticLane, QueuedOnChangeEveryFiveSecondsAndAtOnceAfterARebuild) {
    StaticLane lane;
    const core::MonotonicTime t0{};
    const std::vector<StaticAssetRequest> asked{
        {"referenceLine", std::make_shared<const ReferenceLineAsset>(reference_line())}};
    EXPECT_EQ(lane.step(asked, 1, t0).queue.size(), 1u);
    EXPECT_TRUE(lane.step(asked, 1, t0 + 1s).queue.empty());
    EXPECT_TRUE(lane.step(asked, 1, t0 + 4900ms).queue.empty());
    EXPECT_EQ(lane.step(asked, 1, t0 + 5s).queue.size(), 1u);
    // Only 100 ms have passed since the last send, so the changed second argument, 1 to 2, is what
    // queues it. The next step keeps 2, which leaves the new revision as the only cause there.
    EXPECT_EQ(lane.step(asked, 2, t0 + 5100ms).queue.size(), 1u) << "the window was rebuilt";
    // A new revision is sent at once.
    auto next = reference_line();
    next.revision = 3;
    const std::vector<StaticAssetRequest> changed{{"referenceLine", std::make_shared<const ReferenceLineAsset>(next)}};
    EXPECT_EQ(lane.step(changed, 2, t0 + 5200ms).queue.size(), 1u);

    // Over its cap: counted every 5 s while asked, warned once a minute.
    StaticLane capped;
    auto big = reference_line();
    big.brk.assign(kStaticAssetByteCap, 7);
    const std::vector<StaticAssetRequest> too_big{{"referenceLine", std::make_shared<const ReferenceLineAsset>(big)}};
    std::uint64_t refused = 0;
    int warnings = 0;
    // Seconds 0 to 69 hold 14 refusals, at 0, 5 and so on to 65, and two warnings, at 0 and 60.
    for (int second = 0; second < 70; ++second) {
        const auto outcome = capped.step(too_big, 1, t0 + std::chrono::seconds(second));
        EXPECT_TRUE(outcome.queue.empty());
        refused += outcome.refused;
        warnings += outcome.warn ? 1 : 0;
    }
    EXPECT_EQ(refused, 14u);
    EXPECT_EQ(warnings, 2);
}

}  // namespace
}  // namespace zv::overlays
