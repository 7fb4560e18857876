// A scene with every widget kind laid out over frames of a replayed 60-car
// race: each kind the replayed session has data for is filled, the others
// say why not, and the whole frame fits its visual lane script.

#include <cstdio>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "frame_text_support.hpp"
#include "readout/frame/visual_lane.hpp"
#include "overlays/delivery/widget_inputs.hpp"
#include "support/overlay_every_kind_scene.hpp"
#include "support/overlay_field_replay.hpp"

namespace zv::overlays {
namespace frame_entries_replay_test {

using test_support::FieldReplay;
using test_support::FieldScript;

// What an entry says, as the page reads it: "available", or the reason.
std::string entry_outcome(const readout::FrameWidget& widget) {
    const std::string json = json_of(widget);
    const std::string head = R"("availability":{"kind":")";
    const std::size_t at = json.find(head);
    if (at == std::string::npos) return json;
    if (json.compare(at + head.size(), 9, "available") == 0) return "available";
    const std::string reason = R"("reason":")";
    const std::size_t from = json.find(reason, at) + reason.size();
    return json.substr(from, json.find('"', from) - from);
}

TEST(FrameEntriesReplay, EveryKindTheRaceHasDataForIsFilled) {
    FieldScript script;
    script.publish_roster = true;
    FieldReplay field(core::SimulatorKind::iracing, script);
    readout::OverlayRuntimeCache cache;
    std::optional<readout::CommittedFrame> committed;
    // Three laps of 25 s at 10 frames a second.
    for (int i = 0; i < 750; ++i) {
        field.advance();
        if (i % 5 != 0) continue;
        auto frame = readout::overlay_runtime_frame_step(field.sources(), field.scenes(), nullptr, cache);
        ASSERT_TRUE(frame) << "frame " << i;
        committed = std::move(*frame);
    }
    ASSERT_TRUE(committed && committed->result.scene);
    committed->result.scene->widgets = test_support::every_kind_widgets();
    BridgeState state = make_bridge_state(std::move(*committed), field.scenes());
    const auto laid = lay_out_scene(state, 1, test_support::full_hd_game_window());
    ASSERT_TRUE(laid);
    ASSERT_EQ(laid->frame.widgets.size(), readout::widget_kind_count);

    // What the replay has no data for says so; everything else is filled.
    const std::map<readout::WidgetKind, std::string> without = {
        {readout::WidgetKind::Radio, "radioNotProvided"},
        {readout::WidgetKind::ClassRelative, "classIdentityUnknown"},
        {readout::WidgetKind::LapObjective, "objectiveNotProvided"},
        {readout::WidgetKind::StintCorners, "capturedStintNotProvided"},
        {readout::WidgetKind::SessionProgram, "notProvided"},
        {readout::WidgetKind::ReferenceLine, "notProvided"},
    };
    for (const readout::FrameWidget& widget : laid->frame.widgets) {
        const auto it = without.find(widget.kind);
        EXPECT_EQ(entry_outcome(widget), it == without.end() ? "available" : it->second)
            << readout::widget_kind_name(widget.kind);
    }
    const auto& standings = std::get<readout::NativePositions>(laid->frame.widgets[static_cast<std::size_t>(readout::WidgetKind::Standings)].availability);
    EXPECT_EQ(standings.rows.size() + standings.omitted_rows, 60u);
    const auto& relative = std::get<readout::NativePositions>(laid->frame.widgets[static_cast<std::size_t>(readout::WidgetKind::Relative)].availability);
    EXPECT_EQ(relative.rows.size(), 10u);
    ASSERT_TRUE(relative.track && *relative.track);
    EXPECT_FALSE((*relative.track)->rows.empty());
    const auto& map = std::get<readout::TrackMapData>(
        *std::get<readout::LiveAvailability>(laid->frame.widgets[static_cast<std::size_t>(readout::WidgetKind::TrackMap)].availability));
    EXPECT_EQ(map.rivals.size(), 59u);

    readout::OverlayFrame frame = laid->frame;
    EXPECT_TRUE(readout::build_visual_lane_script(frame, "en", 0)) << "the full scene fits the visual lane";
}

}  // namespace frame_entries_replay_test
}  // namespace zv::overlays
