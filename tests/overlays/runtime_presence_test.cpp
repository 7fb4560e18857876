// Which widgets a frame presents, decided from where the car is while the
// programme card waits, and the running programme's card: converted from the
// kernel's engine, shown through the widget entry only while its view meets
// the card's contract, and dropped once the frame's lease runs out.

#include "readout/frame/runtime_presence.hpp"

#include <gtest/gtest.h>

#include "kernel/kernel_step.hpp"
#include "kernel/programme/program_engine_step.hpp"
#include "readout/frame/runtime.hpp"
#include "overlays/delivery/widget_inputs.hpp"
#include "programme_model/engine.hpp"
#include "support/log_capture.hpp"
#include "support/overlay_field_replay.hpp"

namespace zv::overlays {
namespace {

// Only the phase is filled in, as it is the part of a plan that the presence decision is tested
// on.
readout::ProgrammePlanView presence_plan(readout::SessionPhase phase) {
    readout::ProgrammePlanView plan;
    plan.phase = phase;
    return plan;
}

// The table covers the three inputs together: where the car is, the phase of a plan if there is
// one, and the session kind. In each row a presence of `everything` leaves the card waiting, and a
// narrower presence marks it decided.
TEST(OverlayPresence, WhereTheCarIsDecidesWhileTheCardWaits) {
    using enum readout::OverlayPresence;
    using S = live::SessionKindTag;
    // `logged` is the phase the decision reports. A plan's phase comes before the session's kind:
    // a qualifying plan in a race session reports Qualify. Without a plan, offline testing counts
    // as Practice, while `other` and `unknown` give no phase.
    const struct Case {
        const char* name;
        std::optional<readout::DrivingState> driving;
        std::optional<readout::SessionPhase> plan;
        S session;
        readout::OverlayPresence presence;
        readout::ProgrammeCardState card;
        std::optional<readout::SessionPhase> logged;
    } cases[] = {
        {"no observation", std::nullopt, std::nullopt, S::race, everything, readout::ProgrammeCardState::waiting, readout::SessionPhase::Race},
        {"on track", readout::DrivingState::on_track, std::nullopt, S::practice, everything, readout::ProgrammeCardState::waiting,
         readout::SessionPhase::Practice},
        {"place unknown", readout::DrivingState::unknown, std::nullopt, S::other, everything, readout::ProgrammeCardState::waiting,
         std::nullopt},
        {"live off", readout::DrivingState::live_off, readout::SessionPhase::Qualify, S::race, everything, readout::ProgrammeCardState::waiting,
         readout::SessionPhase::Qualify},
        {"garage", readout::DrivingState::garage, std::nullopt, S::race, nothing, readout::ProgrammeCardState::decided, readout::SessionPhase::Race},
        {"stall in practice", readout::DrivingState::pit_stall, std::nullopt, S::offline_testing, programme_only,
         readout::ProgrammeCardState::decided, readout::SessionPhase::Practice},
        {"stall in a race", readout::DrivingState::pit_stall, std::nullopt, S::race, everything, readout::ProgrammeCardState::waiting,
         readout::SessionPhase::Race},
        {"stall, session unknown", readout::DrivingState::pit_stall, std::nullopt, S::unknown, everything,
         readout::ProgrammeCardState::waiting, std::nullopt},
        {"closed with a qualifying plan", readout::DrivingState::sim_closed, readout::SessionPhase::Qualify, S::race, programme_only,
         readout::ProgrammeCardState::decided, readout::SessionPhase::Qualify},
        {"stall with a practice plan", readout::DrivingState::pit_stall, readout::SessionPhase::Practice, S::warmup, programme_only,
         readout::ProgrammeCardState::decided, readout::SessionPhase::Practice},
    };
    for (const Case& c : cases) {
        // The decision writes to the card it is given, so each case starts from a new one that is
        // still waiting.
        readout::ProgrammeCardBlock card{readout::ProgrammeCardState::waiting, std::nullopt};
        if (c.plan) card.plan = presence_plan(*c.plan);
        // A pit stall alone doesn't settle the result. In a race or an unknown session it keeps
        // everything up, and in practice it leaves the programme only. A practice plan has the
        // same effect even in a warm-up session.
        const auto decision = readout::decide_overlay_presence(c.driving, card, c.session);
        // The decision is optional, so it must be known to exist before the lines below read
        // through it.
        ASSERT_TRUE(decision) << c.name;
        EXPECT_EQ(decision->presence, c.presence) << c.name;
        EXPECT_EQ(card.state, c.card) << c.name;
        EXPECT_EQ(decision->driving, c.driving) << c.name;
        EXPECT_EQ(decision->session, c.logged) << c.name;
    }
    // A card that no longer waits is not decided for again.
    for (const auto state : {readout::ProgrammeCardState::decided, readout::ProgrammeCardState::unavailable}) {
        readout::ProgrammeCardBlock card{state, std::nullopt};
        // The garage would decide a waiting card, as in the table, so an empty result here can
        // come only from the card's state.
        EXPECT_FALSE(readout::decide_overlay_presence(readout::DrivingState::garage, card, S::race));
    }
}

// True only for a live entry that failed with `not_provided`. An entry of another kind, one with
// data or one with a different error gives false, so a card that is absent for some other reason
// fails the test.
bool presence_card_hidden(const WidgetEntry& entry) {
    const auto* live = std::get_if<readout::LiveAvailability>(&entry.availability);
    return live && !live->has_value() && live->error() == readout::LiveUnavailableReason::not_provided;
}

// Runs one frame step on the replay's present state. Tests pass the same cache to successive
// steps, as the runtime would, so that a change is judged against the frame before.
readout::WidgetRuntimeFrame presence_step(test_support::FieldReplay& field, readout::OverlayRuntimeCache& cache) {
    return readout::overlay_runtime_frame_step(field.sources(), field.scenes(), nullptr, cache);
}

// iRacing's track surface: a car not in the world is in the garage; its pit
// stall counts as on track, so the overlays stay up through a stop.
TEST(FrameStep, TheGarageShowsNothingAndEachChangeIsLoggedOnce) {
    // The capture has to exist before the first step, because the counts at the end cover the
    // whole test.
    test::LogCapture log;
    test_support::FieldReplay field(core::SimulatorKind::iracing);
    readout::OverlayRuntimeCache cache;
    // Makes an edit for `advance` that sets the surface code and also clears the missing flag, so
    // that the frame carries the code as a real observation.
    const auto surface = [](std::uint8_t code) {
        return [code](live::LiveFrame& f) {
            f.track_surface_missing = false;
            f.track_surface = code;
        };
    };
    for (int i = 0; i < 20; ++i) field.advance();
    readout::WidgetRuntimeFrame frame = presence_step(field, cache);
    ASSERT_TRUE(frame && frame->context);
    EXPECT_EQ(frame->presence, readout::OverlayPresence::everything);
    EXPECT_EQ(frame->result.programme_card.state, readout::ProgrammeCardState::waiting);

    // The garage is held for three frames. Each must show nothing, yet the log is expected to have
    // one line for the whole stay.
    for (int i = 0; i < 3; ++i) {
        field.advance(surface(live::kSurfaceNotInWorld));
        frame = presence_step(field, cache);
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->presence, readout::OverlayPresence::nothing);
        EXPECT_EQ(frame->result.programme_card.state, readout::ProgrammeCardState::decided);
    }
    field.advance(surface(live::kSurfaceInPitStall));
    frame = presence_step(field, cache);
    ASSERT_TRUE(frame);
    // A race is running and the surface reads as on track, so the return from the garage brings
    // everything back. The log line below names `onTrack` rather than a stall for the same reason.
    EXPECT_EQ(frame->presence, readout::OverlayPresence::everything);
    EXPECT_EQ(log.count("overlay presence changed from=everything to=nothing driving=garage session=race"), 1u);
    EXPECT_EQ(log.count("overlay presence changed from=nothing to=everything driving=onTrack session=race"), 1u);
    // The total of two also shows that the first frame, which came up with everything, wasn't
    // logged as a change and that the repeated garage frames added nothing.
    EXPECT_EQ(log.count("overlay presence changed"), 2u);
}

// The measure has a low target of 0.2, a high target of 0.4 and 3 of 5 done. The numbers all
// differ, so a conversion that swaps two of them shows up in the checks.
programme_model::ObjectiveStatus presence_objective(std::string id, programme_model::StatusRole role) {
    programme_model::ObjectiveStatus o;
    o.id = std::move(id);
    o.role = role;
    o.kind = programme_model::ObjectiveKind::consistency;
    o.label = "Consistency";
    o.state = programme_model::ObjectiveState::in_progress;
    o.measure = programme_model::ObjectiveProgress{programme_model::MeasureUnit::seconds, programme_model::MeasureComparator::within, 0.2, 0.4,
                                           0.3, programme_model::ProgressCount{3, 5}};
    return o;
}

// Every enumeration keeps its value across, and the engine's practice types,
// which count from 1, land on the card's, which count from 0.
TEST(ProgrammeCard, TheEnginesViewBecomesTheCardsRecord) {
    // The view is filled with values that are unlikely to be defaults, so a field the conversion
    // forgets doesn't pass by chance.
    programme_model::ProgrammeObjectiveView v;
    // This value needs more than 32 bits, so a conversion through a narrower integer would change
    // it.
    v.plan.offline_fetched_at_ms = 1'700'000'000'000u;
    // A view that isn't a preset must come out with the origin `preparation`.
    v.preset = false;
    v.title = "Long run";
    v.session_type = programme_model::PracticeType::fp3;
    v.status = programme_model::ProgrammeRunState::suspended;
    v.suspended_reason = programme_model::SuspendReason::car_or_track;
    v.stage_index = 0;
    programme_model::StageView stage{"s1", "Stint", programme_model::StageState::done, 2, {}, programme_model::CarriedRating::partial};
    stage.objectives.push_back(presence_objective("p1", programme_model::StatusRole::primary));
    // The second objective differs from the first in role, state and cause, which shows that
    // objectives are converted one by one and keep their order.
    programme_model::ObjectiveStatus broken = presence_objective("c1", programme_model::StatusRole::condition);
    broken.state = programme_model::ObjectiveState::broken;
    broken.broken_by = programme_model::RunBreak::contact;
    stage.objectives.push_back(broken);
    v.stages.push_back(stage);
    v.on_miss = programme_model::OnMiss::advance;
    // The delta is negative, so its sign has to survive the conversion as well as its size.
    v.run = programme_model::RunCounters{4, 7,
                                 programme_model::QualifyingRun{1, 3, true, -120, programme_model::DeltaAvailability::continuous, false}};
    v.verdict = programme_model::StintVerdict{programme_model::VerdictScope::stage, 1, 2, programme_model::VerdictRating::partial, "p1",
                                      programme_model::VerdictNext::done};
    v.hold = programme_model::HoldProgress{programme_model::HoldAction::skip, 0.5};
    v.run_laps = programme_model::RunLapLedger{true,
                                       {programme_model::RunLap{91'000u, programme_model::LapMark::broken, true, false, true}},
                                       7,
                                       91.0,
                                       programme_model::CurrentLap{programme_model::LapPhase::flying, programme_model::RunBreak::off_track}};

    // The result holds the phase beside the card's own view. The phase is derived from the
    // practice type: fp3 gives Practice here, and quali gives Qualify at the end.
    const readout::ProgrammePlanView plan = readout::programme_plan_view(v);
    EXPECT_EQ(plan.phase, readout::SessionPhase::Practice);
    const readout::ProgrammeView& c = plan.view;
    EXPECT_EQ(c.origin, readout::ProgrammeOrigin::preparation);
    // A plain cast of the engine's value would land one type too far, since the engine starts at 1
    // and the card at 0.
    EXPECT_EQ(c.session_type, readout::PracticeType::fp3);
    EXPECT_EQ(c.plan.offline_fetched_at_ms, 1'700'000'000'000u);
    EXPECT_EQ(c.status, readout::ProgrammeRunState::suspended);
    EXPECT_EQ(c.suspended_reason, readout::SuspendedReason::car_or_track);
    EXPECT_EQ(c.on_miss, readout::OnMiss::advance);
    ASSERT_EQ(c.stages.size(), 1u);
    EXPECT_EQ(c.stages[0].state, readout::StageState::done);
    EXPECT_EQ(c.stages[0].attempt, 2);
    EXPECT_EQ(c.stages[0].carried, readout::CarriedRating::partial);
    ASSERT_EQ(c.stages[0].objectives.size(), 2u);
    const readout::StageObjective& p = c.stages[0].objectives[0];
    EXPECT_EQ(p.role, readout::ObjectiveRole::primary);
    EXPECT_EQ(p.kind, readout::ObjectiveKind::consistency);
    EXPECT_EQ(p.state, readout::ObjectiveState::in_progress);
    // Both the measure and its count are optional. Checking them together stops the test before it
    // reads through an empty one.
    ASSERT_TRUE(p.measure && p.measure->count);
    EXPECT_EQ(p.measure->unit, readout::MeasureUnit::seconds);
    EXPECT_EQ(p.measure->comparator, readout::MeasureComparator::within);
    EXPECT_EQ(p.measure->target_high, 0.4);
    EXPECT_EQ(p.measure->count->done, 3u);
    EXPECT_EQ(c.stages[0].objectives[1].role, readout::ObjectiveRole::condition);
    EXPECT_EQ(c.stages[0].objectives[1].broken_by, readout::StintBreakReason::contact);
    ASSERT_TRUE(c.run && c.run->qualifying);
    EXPECT_EQ(c.run->qualifying->delta_ms, -120);
    EXPECT_EQ(c.run->qualifying->delta_availability, readout::QualifyingDeltaAvailability::continuous);
    ASSERT_TRUE(c.verdict);
    EXPECT_EQ(c.verdict->scope, readout::VerdictScope::stage);
    EXPECT_EQ(c.verdict->rating, readout::VerdictRating::partial);
    EXPECT_EQ(c.verdict->next, readout::VerdictNext::done);
    ASSERT_TRUE(c.hold);
    EXPECT_EQ(c.hold->action, readout::HoldAction::skip);
    ASSERT_TRUE(c.run_laps && c.run_laps->current);
    EXPECT_EQ(c.run_laps->laps[0].mark, readout::RunLapMark::broken);
    EXPECT_TRUE(c.run_laps->laps[0].closing);
    EXPECT_EQ(c.run_laps->current->phase, readout::RunPhase::flying);
    EXPECT_EQ(c.run_laps->current->broken_by, readout::StintBreakReason::off_track);

    // Only the practice type changes between the two conversions, so the new phase can come from
    // nothing else.
    v.session_type = programme_model::PracticeType::quali;
    const readout::ProgrammePlanView quali = readout::programme_plan_view(v);
    EXPECT_EQ(quali.phase, readout::SessionPhase::Qualify);
    EXPECT_EQ(quali.view.session_type, readout::PracticeType::quali);
}

// Gives the kernel a running programme with one stint, whose primary objective asks for at least
// three laps. A failed ASSERT leaves this helper but not the test that called it, and the caller
// then fails when it finds no plan on the card.
void install_presence_programme(kernel::AnalysisKernel& kernel) {
    auto engine = programme_model::build_programme_engine(programme_model::ProgrammeActivation{
        .activation_id = "act",
        .car_key = "iracing:car:1",
        .plan = programme_model::ProgramPlan{
            .origin = programme_model::PresetOrigin{"p"},
            .title = "Race pace",
            .session_type = programme_model::PracticeType::fp2,
            .stints = {programme_model::PlannedStint{
                .index = 1, .id = "s1", .label = "Stint", .primary = {"p1", "Laps", programme_model::LapsV1{{.min_laps = 3}}}}}}});
    ASSERT_TRUE(engine);
    // The kernel's state is replaced under its own mutex, and the lock is held until the helper
    // returns. The engine is built before that, so the lock covers just the swap.
    const std::scoped_lock lock(kernel.mutex());
    kernel::replace_programme_run(kernel.state(), kernel::programme_run_state(std::move(*engine)));
}

TEST(FrameStep, TheRunningProgrammeFillsTheCardUntilItsViewBreaksTheContract) {
    test_support::FieldReplay field(core::SimulatorKind::iracing);
    readout::OverlayRuntimeCache cache;
    // Ten frames are replayed first, so the card is empty for want of a programme and not for want
    // of data.
    for (int i = 0; i < 10; ++i) field.advance();
    // No programme: the card has nothing to show.
    readout::WidgetRuntimeFrame frame = presence_step(field, cache);
    ASSERT_TRUE(frame);
    EXPECT_FALSE(frame->result.programme_card.plan);
    readout::Widget card_widget;
    card_widget.kind = readout::WidgetKind::SessionProgram;
    card_widget.enabled = true;
    BridgeState state;
    // The widget entry is built from the committed frame in the bridge state, so a new frame has
    // no effect on the entry until it is assigned here.
    state.committed = *frame;
    EXPECT_TRUE(presence_card_hidden(widget_input_entry(card_widget, state)));

    install_presence_programme(field.kernel());
    // The frame taken earlier doesn't change when the programme is installed. The replay has to
    // advance and be stepped again before the plan can appear.
    field.advance();
    frame = presence_step(field, cache);
    ASSERT_TRUE(frame && frame->result.programme_card.plan);
    EXPECT_EQ(frame->result.programme_card.plan->view.title, "Race pace");
    EXPECT_EQ(frame->result.programme_card.plan->view.session_type, readout::PracticeType::fp2);
    // The readout the widgets share does not carry a second copy.
    ASSERT_TRUE(frame->context);
    EXPECT_FALSE(frame->context->readout.programme);

    state.committed = *frame;
    const WidgetEntry entry = widget_input_entry(card_widget, state);
    const auto* live = std::get_if<readout::LiveAvailability>(&entry.availability);
    ASSERT_TRUE(live && live->has_value());
    // The first star follows the pointer to the availability and the second takes its value, a
    // variant of the widgets' data. The null check after it confirms that the entry holds
    // programme data and not another widget's.
    const auto* data = std::get_if<readout::Boxed<readout::SessionProgramData>>(&**live);
    ASSERT_TRUE(data);
    EXPECT_EQ(data->get().program.title, "Race pace");
    // The car is on track: the lap it drives comes with the card.
    ASSERT_TRUE(data->get().current && data->get().current->progress);
    EXPECT_GE(*data->get().current->progress, 0.0f);

    // A view that breaks the card's contract hides the card.
    test::LogCapture log;
    // A title of one blank is enough to break the contract. The edit is made to the committed
    // frame with no further frame step, so it is `widget_input_entry` itself that must notice it,
    // hide the card and log the failure.
    state.committed.result.programme_card.plan->view.title = " ";
    EXPECT_TRUE(presence_card_hidden(widget_input_entry(card_widget, state)));
    EXPECT_EQ(log.count("the session programme view failed its contract"), 1u);
}

TEST(ProgrammeCard, AFrameWhoseLeaseRanOutLosesItsCard) {
    readout::RuntimeFrameResult result;
    result.session.emplace();
    // The item stands at 90 of a budget of 100. Ageing takes thousandths of that unit: 9'000 adds
    // 9 and gives 99, still inside, and the later 1'000 adds 1 and reaches 100. The second call
    // expires the lease only because the first one's ageing was kept.
    result.freshness = readout::FreshnessItem{false, false, 90, 100};
    result.programme_card = {readout::ProgrammeCardState::waiting, presence_plan(readout::SessionPhase::Practice)};
    readout::age_frame_readouts(result, 9'000);
    EXPECT_EQ(result.programme_card.state, readout::ProgrammeCardState::waiting);
    EXPECT_TRUE(result.programme_card.plan);
    // At its budget the lease no longer counts.
    readout::age_frame_readouts(result, 1'000);
    EXPECT_EQ(result.programme_card.state, readout::ProgrammeCardState::unavailable);
    EXPECT_FALSE(result.programme_card.plan);
    // Once the card is unavailable, there is no widget data to build from it either.
    EXPECT_FALSE(readout::programme_card_data(result.programme_card, nullptr));
}

}  // namespace
}  // namespace zv::overlays
