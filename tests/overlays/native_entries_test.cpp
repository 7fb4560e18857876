// The native evidence entries of a frame's widgets on hand-built committed
// frames: the positions boards from the frame step's rows or its stored
// scoring reason, the fuel and pit observations with the record's channels
// and the frame's aged leases, the strategy plan before the fuel observation,
// and how the frame document carries each payload.

#include "readout/frame/native_entries.hpp"

#include <string>

#include <gtest/gtest.h>

#include "frame_text_support.hpp"
#include "overlays/delivery/widget_inputs.hpp"

namespace zv::overlays {
namespace native_entries_test {

// Only what tells rows apart is filled in: the car, its place and whether it is the player. The
// rest keeps its defaults.
readout::PositionRow position_row(std::uint32_t car, std::uint32_t position, bool player = false) {
    readout::PositionRow row;
    row.standings.car_index = car;
    row.standings.position = position;
    row.standings.is_player = player;
    return row;
}

// A frame whose scoring gave five timing rows, two shown on the standings
// board, one car around the player and two track neighbours.
readout::CommittedFrame scored_frame() {
    readout::CommittedFrame committed;
    auto status = std::make_shared<live::LiveStatusDto>();
    status->freshness.emplace();
    // The boards take their freshness from this lease. It is 20 ms old with a limit of 500 ms, and
    // the 20 is what the standings must give back.
    status->freshness->scoring = live::FreshnessLease{live::LeaseState::tracked, false, 1, 0, 20, 500};
    committed.status = status;
    readout::RuntimeRows& rows = committed.rows;
    // A default frame refuses both boards, so the refusal has to be cleared before the rows below
    // can count.
    rows.standings_refusal.reset();
    readout::AssembledRows& timing = rows.timing.emplace();
    // Place and car index are the same number, and car 3 is the player.
    for (std::uint32_t p = 1; p <= 5; ++p) timing.timing_rows.emplace_back().shown = position_row(p, p, p == 3);
    // The shortened standings board is kept beside the full timing rows; two shown of five leaves
    // the three omitted.
    timing.display = {position_row(1, 1), position_row(3, 3, true)};
    timing.omitted_rows = 3;
    // Only the player's own row is here. No omitted count is stored for this board, so the entry
    // has to work it out: five timing rows less one is four.
    rows.relative = {position_row(3, 3, true)};
    readout::TrackRelativeView view;
    view.track_length_m = 2000.0;
    // Kind 0 with 500.0 is expected back as a measured lap distance of 500 m.
    view.player_distance_kind = 0;
    view.player_distance_m = 500.0;
    view.excluded_rows = 1;
    // The view holds the guard state as a plain byte, which the entry must turn back into the
    // enum.
    view.coherence = static_cast<std::uint8_t>(live::GuardState::guard_verified);
    rows.track = view;
    // The places on either side of the player. These rows are stored apart from the view, and the
    // entry joins the two into one track part.
    for (std::uint32_t car : {2u, 4u}) {
        readout::NeighbourRow& n = rows.neighbours.emplace_back();
        n.track.car_index = car;
    }
    rows.session = readout::PositionsSession{readout::InfoSessionType::race, {readout::RemainingForm::unlimited, 0.0}, 4, {}};
    return committed;
}

TEST(NativeEntries, PositionsComeFromTheRowsOrTheStoredScoringReason) {
    // A frame that nothing has filled must explain itself as scoring not provided, not show an
    // empty board.
    const readout::CommittedFrame nothing;
    EXPECT_EQ(readout::native_positions_entry(nothing, readout::PositionsKind::native_standings).error(),
              readout::NativeUnavailableReason::scoring_not_provided);
    // The names match pair by pair but belong to two enums, so the compiler would not notice a
    // swapped mapping.
    const std::pair<readout::StandingsReason, readout::NativeUnavailableReason> reasons[] = {
        {readout::StandingsReason::scoring_not_provided, readout::NativeUnavailableReason::scoring_not_provided},
        {readout::StandingsReason::scoring_stale, readout::NativeUnavailableReason::scoring_stale},
        {readout::StandingsReason::scoring_scope_mismatch, readout::NativeUnavailableReason::scoring_scope_mismatch},
        {readout::StandingsReason::scoring_identity_unknown, readout::NativeUnavailableReason::scoring_identity_unknown},
        {readout::StandingsReason::no_observed_positions, readout::NativeUnavailableReason::no_observed_positions},
    };
    for (const auto& [code, reason] : reasons) {
        // The rows are all in place and only the refusal is set, which shows that a refusal wins
        // over rows that could still be drawn. A new frame for each code keeps one case from
        // reaching the next.
        readout::CommittedFrame refused = scored_frame();
        refused.rows.standings_refusal = code;
        EXPECT_EQ(readout::native_positions_entry(refused, readout::PositionsKind::native_standings).error(), reason);
        EXPECT_EQ(readout::native_positions_entry(refused, readout::PositionsKind::native_position_neighbors).error(), reason)
            << "the two boards are there or missing together";
    }

    const readout::CommittedFrame committed = scored_frame();
    const auto standings = readout::native_positions_entry(committed, readout::PositionsKind::native_standings);
    ASSERT_TRUE(standings);
    EXPECT_EQ(standings->rows.size(), 2u);
    EXPECT_EQ(standings->omitted_rows, 3u);
    // The track neighbours belong to the other board. Here the part is missing altogether, which
    // is not the same as being there with a reason.
    EXPECT_FALSE(standings->track);
    EXPECT_EQ(standings->freshness.age_ms, 20u);
    ASSERT_TRUE(standings->session);
    EXPECT_EQ(standings->session->lap, 4u);

    const auto relative = readout::native_positions_entry(committed, readout::PositionsKind::native_position_neighbors);
    ASSERT_TRUE(relative);
    ASSERT_EQ(relative->rows.size(), 1u);
    EXPECT_TRUE(relative->rows[0].standings.is_player);
    EXPECT_EQ(relative->omitted_rows, 4u) << "every timing row not around the player";
    // There are two layers: the outer one says whether the board has a track part, the inner one
    // whether that part holds neighbours or a reason. Both must be filled before the double
    // dereference below.
    ASSERT_TRUE(relative->track && *relative->track);
    const readout::TrackNeighbours& track = **relative->track;
    EXPECT_EQ(track.policy, readout::kTrackRelativePolicy);
    EXPECT_EQ(track.rows.size(), 2u);
    EXPECT_EQ(track.excluded_rows, 1u);
    EXPECT_EQ(track.coherence, live::GuardState::guard_verified);
    EXPECT_EQ(track.player_lap_distance_m, readout::ChannelObservation<double>::measured(500.0));
    EXPECT_EQ(json_of(*relative).find(R"("track":{"kind":"available","policy":)") != std::string::npos, true);

    readout::CommittedFrame no_neighbours = scored_frame();
    // Finding no neighbours costs only the track part. The board itself is still given, and the
    // reason sits in the inner layer.
    no_neighbours.rows.track = std::unexpected(readout::TrackRelativeReason::no_observed_neighbors);
    const auto lonely = readout::native_positions_entry(no_neighbours, readout::PositionsKind::native_position_neighbors);
    ASSERT_TRUE(lonely && lonely->track);
    EXPECT_EQ(lonely->track->error(), readout::TrackRelativeReason::no_observed_neighbors);
}

// Builds a whole channel value, so a payload's channel can be compared in one step, its status and
// issue included.
live::LiveChannelValue measured(double v) { return {live::ChannelStatus::measured, v, false, {}}; }

// The record the observations were taken from and what the frame kept of it.
struct FuelPitCase {
    // The payloads need both halves: the record brings the readings and their reasons, the
    // observations what was accepted and how old it is by now.
    kernel::FuelPitObservations record;
    readout::NativeFuelPit observations;
};

FuelPitCase fuel_pit_case() {
    FuelPitCase c;
    kernel::FuelPitObservations& r = c.record;
    // The leases are 100 ms old here while the observations say 300 ms, so a test can tell which
    // of the two ages a payload shows.
    r.telemetry_freshness = live::FreshnessLease{live::LeaseState::tracked, false, 1, 1, 100, 1000};
    r.session_freshness = live::FreshnessLease{live::LeaseState::tracked, false, 0, 0, 100, 1000};
    r.current_litres = measured(45.0);
    r.capacity_litres = measured(2500.0);  // beyond any tank: refused
    // There is no mean, and the limitation says why; the payload must pass that reason on.
    r.mean_consumption = kernel::FuelEstimate{std::nullopt, kernel::CompetitionLimitation::NativeGap};
    kernel::FuelPitSessionLimits limits;
    // One limit of each form: endless time, and 12 laps, held as a double but sent as a whole
    // number.
    limits.remaining_s = {live::LimitState::unbounded, {}, 0.0};
    limits.laps_remaining = {live::LimitState::valid, {}, 12.0};
    r.session_limits = limits;
    readout::NativeFuelObservation& fuel = c.observations.fuel;
    // The observation accepts the fuel level but names no capacity, and that gap is how the
    // payload knows that the record's 2500 L was refused.
    fuel.current_fuel_litres = 45.0;
    fuel.source_freshness = readout::FreshnessItem{false, false, 300, 1000};
    fuel.session_freshness = readout::FreshnessItem{false, false, 300, 1000};
    readout::NativePitObservation& pit = c.observations.pit;
    pit.visits = {readout::NativePitVisit{20.0, 21.0, true}};
    pit.pit_current = {live::ChannelStatus::measured, 0.0, false, {}};
    // These are copies, so ageing the fuel part later leaves the pit part as it was.
    pit.source_freshness = fuel.source_freshness;
    pit.session_freshness = fuel.session_freshness;
    return c;
}

TEST(NativeEntries, FuelAndPitObservationsShowTheRecordsChannelsWithTheFramesAge) {
    FuelPitCase c = fuel_pit_case();
    const readout::FuelObservationPayload fuel = readout::fuel_observation_payload(c.observations.fuel, c.record);
    EXPECT_EQ(fuel.freshness.age_ms, 300u) << "aged with the frame";
    EXPECT_EQ(fuel.freshness.budget, 1) << "the record's lease keeps how its age is measured";
    EXPECT_FALSE(fuel.freshness.expired);
    EXPECT_EQ(fuel.current_litres, measured(45.0));
    // A refused reading is absent with out_of_range, which keeps it apart from the virtual energy
    // below, which was not published at all.
    EXPECT_EQ(fuel.capacity_litres.status, live::ChannelStatus::absent);
    EXPECT_EQ(fuel.capacity_litres.reason, live::ChannelIssue::out_of_range) << "published, but refused";
    EXPECT_EQ(fuel.virtual_energy_ratio.reason, live::ChannelIssue::not_published);
    EXPECT_FALSE(fuel.mean_consumption.litres_per_lap);
    EXPECT_EQ(fuel.mean_consumption.reason, kernel::CompetitionLimitation::NativeGap);
    ASSERT_TRUE(fuel.session_limits);
    EXPECT_EQ(fuel.session_limits->remaining_s.form, readout::RemainingForm::unlimited);
    EXPECT_EQ(fuel.session_limits->laps_remaining, (readout::SessionRemaining<std::uint32_t>{readout::RemainingForm::bounded, 12}));

    // A mean the observations refused is no consumption, whatever the record derived.
    c.record.mean_consumption = kernel::FuelEstimate{5000.0, kernel::CompetitionLimitation::InsufficientObservations};
    EXPECT_EQ(readout::fuel_observation_payload(c.observations.fuel, c.record).mean_consumption.reason,
              kernel::CompetitionLimitation::ConsumptionUnavailable);

    // The session part ran out while the frame aged: the pit observation shows it stale too.
    c.observations.fuel.stale = true;
    c.observations.pit.stale = true;
    EXPECT_TRUE(readout::fuel_observation_payload(c.observations.fuel, c.record).session_freshness.expired);
    const readout::PitObservationPayload pit = readout::pit_observation_payload(c.observations, c.record);
    EXPECT_TRUE(pit.session_freshness.expired);
    EXPECT_FALSE(pit.freshness.expired);
    EXPECT_EQ(pit.intervals.size(), 1u);
    EXPECT_EQ(pit.population, readout::kPitObservationMethod);

    // An age equal to the budget already counts as expired: 1000 of 1000 ms leaves nothing over.
    c.observations.fuel.source_freshness.age_ms = 1000;
    EXPECT_TRUE(readout::fuel_observation_payload(c.observations.fuel, c.record).freshness.expired) << "its budget is used up";
}

// Size, opacity and rect keep their defaults, and the expected texts further down rely on that.
readout::Widget placed(readout::WidgetKind kind) {
    readout::Widget w;
    w.kind = kind;
    w.enabled = true;
    return w;
}

TEST(WidgetInputEntries, PitStrategyAndPositionsCarryTheirPayloadsOrTheirReasons) {
    BridgeState state;
    // The state is captured by reference, so each call builds the entry anew from whatever the
    // test has set by then.
    const auto availability = [&](readout::WidgetKind kind) { return widget_input_entry(placed(kind), state).availability; };
    // Even none has a reason to map to: observations that are missing without a refusal were
    // simply not provided.
    const std::pair<readout::ObservationsRefusal, readout::NativeUnavailableReason> codes[] = {
        {readout::ObservationsRefusal::none, readout::NativeUnavailableReason::competition_not_provided},
        {readout::ObservationsRefusal::other_context, readout::NativeUnavailableReason::competition_scope_mismatch},
        {readout::ObservationsRefusal::not_fresh, readout::NativeUnavailableReason::competition_stale},
        {readout::ObservationsRefusal::mismatch, readout::NativeUnavailableReason::competition_invalid_observation},
    };
    for (const auto& [code, reason] : codes) {
        state.committed.result.observations = std::unexpected(code);
        EXPECT_EQ(std::get<readout::NativeUnavailableReason>(availability(readout::WidgetKind::PitSummary)), reason);
        // There is no plan yet, so the strategy widget falls back on the fuel observation and
        // gives the same reason as the pit summary.
        EXPECT_EQ(std::get<readout::NativeUnavailableReason>(availability(readout::WidgetKind::Strategy)), reason);
    }

    FuelPitCase c = fuel_pit_case();
    // Half of the pair goes in first, so the state without the record can be checked before both
    // are there.
    state.committed.result.observations = c.observations;
    EXPECT_EQ(std::get<readout::NativeUnavailableReason>(availability(readout::WidgetKind::PitSummary)),
              readout::NativeUnavailableReason::competition_not_provided)
        << "observations without the record they came from show nothing";
    state.committed.observations = std::make_shared<const kernel::FuelPitObservations>(c.record);
    EXPECT_TRUE(std::holds_alternative<readout::PitObservationPayload>(availability(readout::WidgetKind::PitSummary)));
    EXPECT_TRUE(std::holds_alternative<readout::FuelObservationPayload>(availability(readout::WidgetKind::Strategy)));

    auto result = std::make_shared<strategy::LiveStrategyResult>();
    // A number to recognise this plan by when it is read back out of the entry.
    result->policy_revision = 9;
    readout::StrategyReadoutRecord record;
    record.result = result;
    // The fuel observations stay in the state, so the plan has to win over them and not merely
    // fill a gap.
    state.committed.result.strategy = readout::StrategyReadout{record, readout::StrategyReadoutReason::none};
    const auto strategy = availability(readout::WidgetKind::Strategy);
    ASSERT_TRUE(std::holds_alternative<readout::Boxed<readout::StrategyView>>(strategy)) << "the plan comes before the fuel evidence";
    EXPECT_EQ(std::get<readout::Boxed<readout::StrategyView>>(strategy).get().result.policy_revision, 9u);

    // Nothing so far has touched the scoring, so the standings stay without it even beside a plan
    // and fuel data.
    EXPECT_EQ(std::get<readout::NativeUnavailableReason>(availability(readout::WidgetKind::Standings)),
              readout::NativeUnavailableReason::scoring_not_provided);
    // This replaces the whole committed frame, and the plan and the observations go with it.
    state.committed = scored_frame();
    EXPECT_EQ(std::get<readout::NativePositions>(availability(readout::WidgetKind::Standings)).kind, readout::PositionsKind::native_standings);
    EXPECT_EQ(std::get<readout::NativePositions>(availability(readout::WidgetKind::Relative)).kind,
              readout::PositionsKind::native_position_neighbors);
}

// The lap objective and stint corners widgets as the page receives them:
// the frame's evidence under "data", or the one reason each has without it.
TEST(WidgetInputEntries, LapObjectiveAndStintCornersCarryTheirEvidenceOrTheirReasons) {
    BridgeState state;
    // Goes the whole way from the state to the written text. Only the availability is taken from
    // the entry, so the other fields print their defaults.
    const auto widget_json = [&](readout::WidgetKind kind) {
        readout::FrameWidget widget;
        widget.kind = kind;
        widget.availability = widget_input_entry(placed(kind), state).availability;
        return json_of(widget);
    };
    // The full texts are compared, so key order and number format count as well: the opacity is
    // written 1.0, the zeros of the rect 0.
    const std::string rect = R"("size":"m","opacity":1.0,"rect":{"x":0,"y":0,"width":0,"height":0},)";
    EXPECT_EQ(widget_json(readout::WidgetKind::LapObjective),
              R"({"kind":"lapObjective",)" + rect +
                  R"("availability":{"kind":"unavailable","reason":"objectiveNotProvided"}})");
    EXPECT_EQ(widget_json(readout::WidgetKind::StintCorners),
              R"({"kind":"stintCorners",)" + rect +
                  R"("availability":{"kind":"unavailable","reason":"capturedStintNotProvided"}})");
    // The state knows why the stint is missing, but the page is given the same reason in both
    // cases.
    for (const auto reason : {readout::PitStintUnavailable::not_fresh, readout::PitStintUnavailable::no_lap_selected}) {
        state.committed.pit_stint = std::unexpected(reason);
        EXPECT_NE(widget_json(readout::WidgetKind::StintCorners).find(R"("reason":"capturedStintNotProvided")"),
                  std::string::npos);
    }

    const live::FreshnessLease lease{live::LeaseState::tracked, false, 1, 0, 40, 1000};
    // The state is set by hand, and the numbers agree with it: one match where two are required,
    // and a last difference of 0.75 s over the 0.5 allowed.
    readout::ObjectiveEvidence& e = state.committed.objective.emplace();
    e.freshness = lease;
    e.objective_revision = 2;
    e.state = kernel::ObjectiveEvidenceState::criterion_not_met_observation;
    e.population = kernel::ObjectivePopulation::officially_valid;
    e.start_fraction = 0.2;
    e.end_fraction = 0.8;
    e.max_delta_seconds = 0.5;
    e.required_observations = 2;
    e.eligible_observations = 3;
    e.matching_observations = 1;
    e.last_eligible_delta_s = 0.75;
    // Both widgets get the same lease, so this block must appear alike in both. 40 is the age and
    // 1000 the limit.
    const std::string freshness = R"("freshness":{"availability":"observed","ageMs":40,"staleAfterMs":1000,)"
                                  R"("stale":false,"budget":"measured","nativeContinuity":"known"},)";
    // The reason none and the count of unknown observations were not set above: defaults are
    // written out, not left out.
    EXPECT_EQ(widget_json(readout::WidgetKind::LapObjective),
              R"({"kind":"lapObjective",)" + rect +
                  R"("availability":{"kind":"available","data":{"kind":"nativeSpatialObjective",)" + freshness +
                  R"("objectiveRevision":2,"state":"criterionNotMetObservation","reason":"none",)"
                  R"("population":"officiallyValid","startFraction":0.2,"endFraction":0.8,"maxDeltaSeconds":0.5,)"
                  R"("requiredObservations":2,"eligibleObservations":3,"matchingObservations":1,)"
                  R"("officialUnknownObservations":0,"lastEligibleDeltaSeconds":0.75,)"
                  R"("verdictScope":"retainedObservationsNotCausalEvidence"}}})");

    readout::CapturedPitStint stint;
    stint.freshness = lease;
    // The pit exit is given as two clock times, a lower and an upper bound, and both must reach
    // the page.
    stint.exit_clock_lower_s = 600.0;
    stint.exit_clock_upper_s = 600.1;
    stint.population_end_clock_s = 900.5;
    stint.whole_stint_count_known = true;
    stint.eligible_observations = 3;
    // The statistics carry an origin and a unit, so each is written as an object and not as a bare
    // number.
    stint.best_s = kernel::MeasuredValue::derived(90.5, kernel::Unit::seconds);
    stint.mean_s = kernel::MeasuredValue::derived(91.0, kernel::Unit::seconds);
    stint.standard_deviation_s = kernel::MeasuredValue::derived(0.25, kernel::Unit::seconds);
    state.committed.pit_stint = stint;
    // Nothing above sets the selection, the population or the semantic map, so those texts come
    // with the payload itself.
    EXPECT_EQ(widget_json(readout::WidgetKind::StintCorners),
              R"({"kind":"stintCorners",)" + rect +
                  R"("availability":{"kind":"available","data":{"kind":"nativeDivuveddStintRetainedPopulation",)"
                  R"("selection":"lastClosedDivuveddPitWindow",)" + freshness +
                  R"("exitClockLowerS":600.0,"exitClockUpperS":600.1,"populationEndClockS":900.5,)"
                  R"("population":"retainedEligibleObservationsWithinDivuveddPitClockBounds",)"
                  R"("retentionLimited":false,"wholeStintCountKnown":true,"eligibleObservations":3,)"
                  R"("officialUnknownObservations":0,)"
                  R"("bestObservedSeconds":{"origin":"derived","value":90.5,"unit":"seconds"},)"
                  R"("meanObservedSeconds":{"origin":"derived","value":91.0,"unit":"seconds"},)"
                  R"("standardDeviationSeconds":{"origin":"derived","value":0.25,"unit":"seconds"},)"
                  R"("semanticMap":"unavailable"}}})");
}

TEST(OverlayFrame, ANativePayloadIsWrittenAvailableUnderData) {
    readout::FrameWidget widget;
    widget.kind = readout::WidgetKind::Standings;
    // value() throws if the board was refused, so a broken scene stops the test here instead of
    // writing a reason.
    widget.availability = readout::native_positions_entry(scored_frame(), readout::PositionsKind::native_standings).value();
    const std::string standings = json_of(widget);
    EXPECT_NE(standings.find(R"("availability":{"kind":"available","data":{"kind":"nativeStandings",)"),
              std::string::npos)
        << standings;

    widget.kind = readout::WidgetKind::Strategy;
    // An empty plan is enough, since only the wrapping and the payload's kind are looked at. The
    // box itself must leave no trace in the text.
    widget.availability = readout::Boxed<readout::StrategyView>(readout::StrategyView{});
    EXPECT_NE(json_of(widget).find(R"("availability":{"kind":"available","data":{"kind":"explicitCurrentSessionStrategy",)"),
              std::string::npos);
    // The same widget with a reason in place of its payload turns unavailable. The closing brace
    // in the expected text shows that nothing follows the reason.
    widget.availability = readout::NativeUnavailableReason::competition_stale;
    EXPECT_NE(json_of(widget).find(R"("availability":{"kind":"unavailable","reason":"competitionStale"})"),
              std::string::npos);
}

}  // namespace native_entries_test
}  // namespace zv::overlays
