#pragma once

// Replays a scripted sequence of live frames as the live runtime hands them to
// the analysis sink: each frame goes out as an observation with its context,
// serial, drop count and a lap tracker whose counters and closed laps follow
// the scripted laps. Acquisition stamps come from a fake clock the replay
// advances by one frame period per frame, so nothing depends on real time.
//
// A lap is `frames_per_lap` frames; the fraction rises by 1/frames_per_lap per
// frame and the frame that wraps it closes the lap: the lap number and the
// tracker's built-record count grow, and the closed lap's record carries the
// simulator's own time. Edits change a frame before it goes out.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "core/clock.hpp"
#include "live/analysis_sink.hpp"
#include "live/publisher.hpp"

namespace zv::test {

struct FrameReplaySettings {
    core::SimulatorKind simulator = core::SimulatorKind::iracing;
    std::uint64_t generation = 1;
    std::uint64_t context_revision = 1;
    std::uint32_t frames_per_lap = 20;
    std::uint32_t tick_rate = 60;
    bool continuity_known = true;
    bool qualified_adapter = true;
};

class FrameReplay {
public:
    using Edit = std::function<void(live::LiveFrame&)>;

    explicit FrameReplay(FrameReplaySettings settings = {});

    // The next frame one tick later; `edit` may change it before it is shared.
    live::LiveObservation next(const Edit& edit = {});
    // The same frame again (same tick and stamps), as a duplicate read gives it.
    live::LiveObservation repeat() const;
    // The source context ends: the context revision grows and the notice goes out.
    live::SinkContext lose_source();
    // The timing view counts `laps` more closed laps at once (a skipped lap counter).
    void skip_laps(std::uint32_t laps);
    // The next observation reports this many observations not taken before it.
    void drop_before_next(std::uint64_t count) { pending_drops_ = count; }
    // While held, a closed lap waits for the simulator's time; releasing it
    // publishes the waiting lap's record.
    void hold_official_time(bool hold);

    const live::LiveObservation* last() const { return last_ ? &*last_ : nullptr; }
    live::SinkContext context() const;
    core::FakeClock& clock() { return *clock_; }
    live::LapTracker& tracker() { return tracker_; }
    std::uint64_t frames() const { return frames_; }

private:
    live::LiveFrame make_frame();

    FrameReplaySettings settings_;
    std::shared_ptr<core::FakeClock> clock_ = std::make_shared<core::FakeClock>();
    core::MonotonicTime origin_;
    live::LapTracker tracker_;
    std::optional<live::LiveObservation> last_;
    std::uint64_t context_revision_ = 0;
    std::uint64_t serial_ = 0;
    std::uint64_t frames_ = 0;
    std::uint64_t pending_drops_ = 0;
    std::int64_t tick_ = 0;
    std::uint32_t frame_in_lap_ = 0;
    std::int32_t lap_number_ = 1;
    bool hold_official_ = false;
    bool started_ = false;
};

// The frame under the competition gate: the reviewed adapter's timing record
// of this very frame, on track.
void under_competition_gate(live::LiveFrame& frame);

// The frame with a scoring block of two cars in which car 3 is the player, on
// a 1,000 m track: its completed laps and lap distance follow the frame's lap
// and fraction, the scoring list's session time is the frame's, stamped with
// the frame's acquisition stamp.
void with_player_scoring(live::LiveFrame& frame);

// Le Mans Ultimate's wheel readings with every wheel rolling freely at 30 m/s
// on a 0.32 m radius; `front_rotation` overrides the front wheels.
FrameReplay::Edit rolling_lmu(float front_rotation = 30.0F / 0.32F);

// The live status a publisher would show for the replay's last frame: active,
// its context and session, the telemetry and scoring tracked with a
// one-second budget, at `revision`.
live::LiveStatusDto published_status_of(const FrameReplay& replay, std::uint64_t revision);

}  // namespace zv::test
