// A class-gap call-out published from a frame the frame step committed, as
// the voice host checks it through its own read of the live side: current on
// the next read of the same frame, and no longer once the session flags the
// kernel traced have raised a yellow. Le Mans Ultimate's frames never give
// one to publish.

#include <chrono>

#include <gtest/gtest.h>

#include "readout/voice_native_host.hpp"
#include "live/iracing/decode.hpp"
#include "support/overlay_field_replay.hpp"

namespace zv::readout {
namespace voice_host_class_gaps_test {

using std::chrono::milliseconds;
using test_support::FieldReplay;
using test_support::FieldScript;

constexpr std::string_view kGapId = "5d6f0a2b-8c4e-4f1a-9b3d-7e2c1a0f9d8b";
constexpr std::uint64_t kAlertKey = 31;

// The committed frame of the last of `frames` replayed frames, each stepped:
// the car timing tracker needs every crossing to time the class gaps.
CommittedFrame step_frames(FieldReplay& field, OverlayRuntimeCache& cache, int frames,
                           const test::FrameReplay::Edit& last = {}) {
    WidgetRuntimeFrame frame;
    for (int i = 0; i < frames; ++i) {
        field.advance(i + 1 == frames ? last : test::FrameReplay::Edit{});
        frame = overlay_runtime_frame_step(field.sources(), field.scenes(), nullptr, cache);
        EXPECT_TRUE(frame);
    }
    return frame ? std::move(*frame) : CommittedFrame{};
}

void raise_yellow(live::LiveFrame& frame) {
    auto detail = std::make_shared<live::iracing::FrameDetail>(*frame.iracing_detail);
    detail->session_clock.flags = live::ChannelCheck::valid_u32(kFlagGreen | kFlagYellow);
    live::iracing::attach_detail(frame, std::move(detail));
}

// The voice host of the replayed race, with the class gaps of `announced`
// published and in flight for the binding in force.
struct GapHost {
    core::FakeClock clock;
    std::shared_ptr<CalloutViewRegistry> registry = std::make_shared<CalloutViewRegistry>();
    LiveNativeHost host;
    std::uint64_t key = 0;
    std::shared_ptr<CalloutDelivery> delivery = std::make_shared<CalloutDelivery>();

    GapHost(FieldReplay& field, const ClassGapCalloutView& announced, double alert_limit_s)
        : host(clock, std::make_shared<VoiceBindingStore>(), registry, core::new_uuid_v4(), field.sources()) {
        key = *host.current_binding_key();
        const core::MonotonicTime now = clock.monotonic_now();
        ClassGapViewRecord record;
        record.deadlines.start = now;
        record.deadlines.first = now + milliseconds(3000);
        record.deadlines.second = now + milliseconds(5000);
        record.announced = announced;
        record.names = {std::string("Ahead"), std::string("Behind")};
        record.alert = GapAlertContext{kAlertKey, alert_limit_s};
        record.alert_key = kAlertKey;
        delivery->id = kGapId;
        delivery->binding = host.current_binding()->identity;
        delivery->deadline = now + milliseconds(3000);
        registry->publish(std::string(kGapId), publish_view(record, delivery));
        registry->set_in_flight(InFlightCallout{std::string(kGapId), key});
    }

    bool in_flight() {
        const CalloutAnswer answer = host.in_flight_callout(key);
        return answer && *answer == delivery;
    }
    bool speakable(std::optional<std::string> ahead) {
        return host.is_current_for_speech(PendingCallout{std::string(kGapId), key}, {ahead, std::string("Behind")});
    }
};

TEST(VoiceHostClassGaps, CurrentOnTheSameFrameAndNotOnceItsEvidenceChanged) {
    for (const auto sim : {core::SimulatorKind::iracing, core::SimulatorKind::lmu}) {
        SCOPED_TRACE(sim == core::SimulatorKind::iracing ? "iracing" : "lmu");
        FieldScript script;
        script.publish_roster = true;
        FieldReplay field(sim, script);
        OverlayRuntimeCache cache;
        const CommittedFrame committed = step_frames(field, cache, 600);
        if (sim == core::SimulatorKind::lmu) {
            EXPECT_FALSE(committed.class_gap_callout) << "its frames never open the class-gap gate";
            continue;
        }
        ASSERT_TRUE(committed.class_gap_callout);
        ASSERT_TRUE(committed.class_gap_callout->ahead && committed.class_gap_callout->behind);

        GapHost h(field, *committed.class_gap_callout, 1.0);
        EXPECT_TRUE(h.in_flight()) << "the next read of the frame it was published from";
        EXPECT_TRUE(h.speakable(std::string("Ahead")));
        EXPECT_FALSE(h.speakable(std::string("Another"))) << "another name spoken now";

        // A yellow flag the kernel traced for the session withdraws it.
        step_frames(field, cache, 1, raise_yellow);
        EXPECT_FALSE(h.in_flight());
        field.advance();
        EXPECT_FALSE(h.in_flight()) << "the failed check expired the view";
    }
}

}  // namespace voice_host_class_gaps_test
}  // namespace zv::readout
