/*
 * Gives loop tests a session whose status, committed frame and stamp agree on generation 4 and
 * revision 7, so a tick can run as soon as the fixture is built. A test edits status, committed or
 * document in place, moves the fake clock with advance_ms, then calls tick or frameless, which
 * wrap the current values in a pass for callout_loop_tick. The loop state lives on between those
 * calls, so a result depends on the ticks before it. queue_lap_time goes round the triggers and
 * writes straight into the scheduler's normal queue.
 */
#pragma once

// A practice session in iRacing as the overlay bridge hands it to the
// call-out loop: the committed frame with its status, live frame and chosen
// scene (an engineer card), and the scene document it was chosen from; the
// program's scheduler over a fake clock, with the families installed.

#include <chrono>
#include <memory>
#include <optional>

#include "callouts/callout_loop.hpp"
#include "callouts/callout_passes.hpp"
#include "callouts/families.hpp"
#include "core/clock.hpp"
#include "live/frame.hpp"
#include "readout/frame/frame_result.hpp"
#include "scheduler_fixture.hpp"

namespace zv::callouts::testing {

inline readout::Widget card_widget(readout::EngineerCardSettings settings = {}, bool enabled = true) {
    readout::Widget w;
    w.kind = readout::WidgetKind::EngineerCard;
    w.enabled = enabled;
    w.settings = readout::WidgetSettings::of<readout::WidgetKind::EngineerCard>(std::move(settings));
    return w;
}

inline live::LiveChannelValue measured_channel(double value) {
    return live::LiveChannelValue{live::ChannelStatus::measured, value, false, {}};
}

struct LoopFixture {
    // Members are initialised in the order they are declared. The clock and observer must stand
    // above loop, whose initialiser hands them to the scheduler, and document and status above
    // committed, which reads both.
    std::shared_ptr<core::FakeClock> clock = std::make_shared<core::FakeClock>();
    std::shared_ptr<RecordingObserver> observer = std::make_shared<RecordingObserver>();
    CalloutLoopState loop = [this] {
        CalloutLoopState state;
        state.scheduler = std::make_unique<CalloutScheduler>(clock, observer, std::make_shared<SchedulerPasses>());
        install_callout_families(state.scheduler->triggers);
        return state;
    }();
    CalloutScheduler& scheduler() { return *loop.scheduler; }

    readout::SceneSettings document = [] {
        readout::SceneSettings d;
        d.enabled = true;
        readout::Scene scene;
        scene.id = "practice";
        scene.assigned_session_kinds = {readout::SceneSessionKind::Practice};
        scene.widgets = {card_widget()};
        d.scenes.push_back(scene);
        return d;
    }();
    live::LiveStatusDto status = [] {
        live::LiveStatusDto s;
        s.generation = 4;
        s.context_revision = 7;
        live::LiveSession session;
        session.kind.tag = live::SessionKindTag::practice;
        s.session = session;
        return s;
    }();
    // Filled once, at construction. A test that later changes the generation, session or widgets
    // in status or document must change them in result too if the frame is to agree.
    readout::CommittedFrame committed = [this] {
        readout::CommittedFrame c;
        c.frame = std::make_shared<const live::LiveFrame>(live::new_iracing_frame());
        c.result.session = status.session;
        c.result.generation = status.generation;
        c.result.context_revision = status.context_revision;
        c.result.session_type = live::SessionKindTag::practice;
        readout::ChosenScene scene;
        scene.widgets = document.scenes[0].widgets;
        scene.session_kind = readout::SceneSessionKind::Practice;
        c.result.scene = scene;
        // The channels must exist before the constructor body runs, because driving() writes
        // through them without a check.
        c.result.channels = live::LiveChannels{};
        return c;
    }();
    // Repeats the 4 and 7 of status by hand; nothing keeps them in step.
    kernel::TraceStamp observation{.presence = 1, .sequence = 1, .identity = {4, 7, 0, 0}};

    LoopFixture() { driving(true); }

    // Flat out on a straight, or off the throttle.
    void driving(bool calm) {
        committed.result.channels->throttle_ratio = measured_channel(calm ? 1.0 : 0.2);
        committed.result.channels->brake_ratio = measured_channel(0.0);
        committed.result.channels->lap_dist_fraction = measured_channel(0.3);
    }
    // Touches status alone, so the loop sees the lap at the next tick or at frameless(true).
    void close_lap(std::uint32_t ordinal, double seconds) {
        live::LastLapStatus lap;
        lap.generation = status.generation;
        lap.ordinal = ordinal;
        lap.lap_number = ordinal;
        lap.duration = {live::ClockOrigin::native, seconds};
        lap.coverage = live::LapCoverageKind::complete;
        status.last_lap = lap;
    }
    void advance_ms(std::int64_t ms) { clock->advance(std::chrono::milliseconds(ms)); }

    std::optional<readout::CalloutCardState> tick(bool reset = false) {
        // A fresh const copy for this tick: a snapshot the loop kept from an earlier tick stays as
        // it was while the test goes on editing status.
        committed.status = std::make_shared<const live::LiveStatusDto>(status);
        return callout_loop_tick(loop, readout::CalloutPass{&committed, &document, observation, reset});
    }
    std::optional<readout::CalloutCardState> frameless(bool with_status) {
        readout::CommittedFrame empty;
        if (with_status) empty.status = std::make_shared<const live::LiveStatusDto>(status);
        return callout_loop_tick(loop, readout::CalloutPass{&empty, &document, observation, false});
    }

    // A queued call-out that nothing on its own takes out of the queue.
    ScheduledCallout& queue_lap_time() {
        CalloutScheduler& s = scheduler();
        // Bumped before use, so the sequence, and the id and key built from it, differ from those
        // of the entry queued before.
        bump(s.counters.sequence);
        ScheduledCallout c;
        c.payload = LapTime{false, 0.0, 90'000};
        c.kind = kind::lap_time;
        c.urgency = 3;
        c.sequence = s.counters.sequence;
        c.id = callout_id(status.generation, c.sequence);
        c.key = "key-" + c.id;
        c.session = {status.generation, status.context_revision, 0};
        c.created_ms = s.now_ms();
        c.deadline_ms = add_ms(s.now_ms(), 60'000);
        s.normal.push_back(std::move(c));
        // Refers to the entry inside the queue, so a test can alter it in place, but just as long
        // as the entry stays there.
        return s.normal.back();
    }
};

}  // namespace zv::callouts::testing
