/*
 * Pins the exact JSON text that json_of writes for live widget payloads and the records nested in
 * them. Nearly every check compares whole strings, so key names, key order, number form and the
 * choice between null and a missing key are all part of the contract. Small payloads come from a
 * table of name, data and expected text. Larger ones are built in their own tests, where the text
 * of an unset figure is spliced in wherever it recurs. The last test runs the shared fixture's
 * payloads through a strict parser and checks that each type tag agrees with the widget kind.
 */
#include "readout/frame/live_widget_data.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "frame_text_support.hpp"
#include "support/overlay_frame_fixture.hpp"

namespace zv::readout {
namespace {

// JSON has no NaN, so wherever this goes in, the expected text holds null.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// One row of the table: the payload, the full text it must produce, and a name that is used only
// in the failure message.
struct Case {
    std::string name;
    LiveWidgetData data;
    std::string json;
};

// With no reference the reason is what gets written. The ready case further down writes the
// reference itself and no reason.
ReferenceState no_reference() { return {std::nullopt, ReferenceUnavailable::context_reset}; }

// The status decides which keys follow it: a value, a value with an age, or a reason.
TEST(LiveWidgetData, FiguresCarryTheirProvenance) {
    // Starts as a measured figure and is then turned stale by hand, because the age belongs with
    // the stale status. The result is 1.5 with an ageMs of 250.
    MeasuredNumber stale = MeasuredNumber::measured(1.5);
    stale.status = ValueStatus::stale;
    stale.age_ms = 250;
    EXPECT_EQ(json_of(stale), R"({"status":"stale","value":1.5,"ageMs":250})");
    // An absent figure has a reason in place of a value; there is no value key at all, not even a
    // null one.
    EXPECT_EQ(json_of(MeasuredNumber::absent(AbsentReason::insufficient_laps)),
              R"({"status":"absent","reason":"insufficientLaps"})");
    // The status stays "measured" although the value is null, so a reader of this JSON can't take
    // "measured" as proof that a number follows.
    EXPECT_EQ(json_of(MeasuredNumber::measured(nan)), R"({"status":"measured","value":null})");
    EXPECT_EQ(json_of(MeasuredNumber::estimated(-0.25)), R"({"status":"estimated","value":-0.25})");
    // The same wrapper works for enums: the value is written as a camel-case name, not as the
    // enum's number.
    EXPECT_EQ(json_of(MeasuredValue<FlagState>::derived(FlagState::yellow_waving)),
              R"({"status":"derived","value":"yellowWaving"})");
}

// An empty optional is handled member by member: some are written as null, others lose their key.
// Changing one form into the other changes the contract, even though both mean that nothing is
// set.
TEST(LiveWidgetData, SharedRecordsKeepTheirNullsAndLeaveOutWhatTheyOmit) {
    EXPECT_EQ(json_of(no_reference()), R"({"availability":"unavailable","reason":"contextReset"})");
    // Doubles keep their decimal point even when whole, as in the grid step's 2.0, while integers
    // such as revision 42 have none.
    EXPECT_EQ(json_of(test_support::overlay_fixture::ready_reference()),
              R"({"availability":"ready","reference":{"schemaVersion":1,"revision":42,"source":"sessionBest",)"
              R"("quality":"clean","lap":7,"lapTimeMs":92345,"trackLengthM":5891.2,)"
              R"("gridStep":{"unit":"metres","value":2.0},)"
              R"("digest":"c0ffee0123456789abcdef0123456789abcdef0123456789abcdef0123456789","zoneCount":14}})");
    // A zone without a corner name still writes the key, with null.
    EXPECT_EQ(json_of(ZoneRef{4, std::nullopt}), R"({"zoneNumber":4,"cornerName":null})");
    // Here both empty optionals vanish, progress as well as brokenBy, and only inPits is left.
    EXPECT_EQ(json_of(CurrentLap{std::nullopt, true, std::nullopt}), R"({"inPits":true})");
    // Progress that is set but infinite keeps its key and becomes null. So a missing progress
    // means none was given, and a null one means it was given but can't be written as a number.
    EXPECT_EQ(json_of(CurrentLap{std::numeric_limits<float>::infinity(), false, LapExclusionReason::off_track}),
              R"({"progress":null,"inPits":false,"brokenBy":"offTrack"})");
}

// Builds the table. The payloads are filled by position, so reordering the members of one of these
// structs means reordering the values here too. The cues are set up first, by name, since their
// phase decides which members are written.
std::vector<Case> small_variants() {
    // An idle cue writes its phase and nothing else.
    BrakingCue idle;
    idle.phase = CuePhase::idle;
    BrakingCue braking;
    braking.phase = CuePhase::braking;
    // Zone and reference peak are left unset on purpose of this row: in the braking phase both are
    // written as null, next to the live ratio of 0.82.
    braking.live_peak_ratio = 0.82;
    BrakingCue unavailable;
    unavailable.phase = CuePhase::unavailable;
    // The reason is written in this phase, while the idle cue's text has no reason key.
    unavailable.reason = CueUnavailable::in_pit;
    BrakingCue verdict;
    verdict.phase = CuePhase::verdict;
    verdict.zone = ZoneRef{2, "Hairpin"};
    verdict.onset = OnsetVerdict::early;
    verdict.onset_delta_m = -7.5;
    // An absent figure inside a verdict still writes its whole object, with status and reason, so
    // the key peakDeltaPp stays in place.
    verdict.peak_delta_pp = MeasuredNumber::absent(AbsentReason::not_yet);
    verdict.release_delta_s = MeasuredNumber::measured(0.1);
    verdict.trail_ratio = MeasuredNumber::measured(0.5);
    verdict.min_speed_delta_kph = MeasuredNumber::measured(3.0);
    verdict.remaining_ms = 900;

    // The text of a figure that nobody has set: a default-constructed one reports itself as absent
    // with the reason notPublished.
    const std::string absent = R"({"status":"absent","reason":"notPublished"})";
    // Must match what no_reference() produces, since the rows pair the two.
    const std::string no_ref = R"({"availability":"unavailable","reason":"contextReset"})";
    // The text of a default-constructed delta status, which the rows pass as {}. Its two figures
    // are absent, its trend and validity are unknown, and frozen is written as null.
    const std::string status = R"({"phase":"noReference","currentS":)" + absent +
                               R"(,"trend":"unknown","lapValidity":"unknown","predictedLapS":)" + absent +
                               R"(,"frozen":null})";
    // Rows differ in what is left empty. Empty lists give [], a missing last lap gives null, but a
    // false start signal drops its key, so {true, false} for the flags row ends at "lastLap":true.
    // A reference line with revision 3 is ready and its no_lap reason is not written; without a
    // revision the reason is. The pedals row and the outer flags of the trailing row alternate
    // between true and false, which means that swapping two neighbouring members would change the
    // text.
    return {
        {"delta bar without a last lap",
         DeltaBarData{no_reference(), {}, {}, MeasuredValue<std::uint32_t>::absent(AbsentReason::not_yet), std::nullopt},
         R"({"type":"deltaBar","reference":)" + no_ref + R"(,"status":)" + status +
             R"(,"sectors":[],"laps":{"bestMs":{"status":"absent","reason":"notYet"},"last":null}})"},
        {"delta bar with a last lap and an absent sector",
         DeltaBarData{no_reference(),
                      {},
                      {{SectorSource::thirds, 2, MeasuredNumber::absent(AbsentReason::out_lap), false}},
                      MeasuredValue<std::uint32_t>::measured(91'000),
                      LastLap{5, 91'500, MeasuredNumber::derived(0.5)}},
         R"({"type":"deltaBar","reference":)" + no_ref + R"(,"status":)" + status +
             R"(,"sectors":[{"source":"thirds","number":2,"deltaS":{"status":"absent","reason":"outLap"},"best":false}],)"
             R"("laps":{"bestMs":{"status":"measured","value":91000},)"
             R"("last":{"lap":5,"timeMs":91500,"vsBestS":{"status":"derived","value":0.5}}}})"},
        {"live compare without a reference revision",
         LiveCompareData{no_reference(), 1, std::nullopt, {}, {}, {}},
         R"({"type":"liveCompare","reference":)" + no_ref +
             R"(,"delta":{"schemaVersion":1,"referenceRevision":null,"status":)" + status +
             R"(,"zoneDeltas":[],"sectors":[]}})"},
        {"frozen delta",
         LiveCompareData{no_reference(),
                         1,
                         9,
                         DeltaStatus{DeltaPhase::frozen, MeasuredNumber::measured(0.3), DeltaTrend::steady,
                                     LapValidity::dirty, MeasuredNumber::absent(AbsentReason::no_reference),
                                     FrozenDelta{6, 0.3, 92'000, 2'500}},
                         {{{1, "T1"}, -0.05, 300}},
                         {}},
         R"({"type":"liveCompare","reference":)" + no_ref +
             R"(,"delta":{"schemaVersion":1,"referenceRevision":9,"status":{"phase":"frozen",)"
             R"("currentS":{"status":"measured","value":0.3},"trend":"steady","lapValidity":"dirty",)"
             R"("predictedLapS":{"status":"absent","reason":"noReference"},)"
             R"("frozen":{"lap":6,"finalDeltaS":0.3,"lapTimeMs":92000,"remainingMs":2500}},)"
             R"("zoneDeltas":[{"zone":{"zoneNumber":1,"cornerName":"T1"},"deltaS":-0.05,"ageMs":300}],"sectors":[]}})"},
        {"corner delta without a latest zone", CornerDeltaData{no_reference(), std::nullopt},
         R"({"type":"cornerDelta","reference":)" + no_ref + R"(,"latest":null})"},
        {"idle cue", BrakingCueData{no_reference(), idle, 12},
         R"({"type":"brakingCue","reference":)" + no_ref + R"(,"cue":{"phase":"idle"},"zonesTotal":12})"},
        {"unavailable cue", BrakingCueData{no_reference(), unavailable, 0},
         R"({"type":"brakingCue","reference":)" + no_ref +
             R"(,"cue":{"phase":"unavailable","reason":"inPit"},"zonesTotal":0})"},
        {"braking without zone or reference peak", BrakingCueData{no_reference(), braking, 3},
         R"({"type":"brakingCue","reference":)" + no_ref +
             R"(,"cue":{"phase":"braking","zone":null,"livePeakRatio":0.82,"refPeakRatio":null},"zonesTotal":3})"},
        {"verdict without a peak difference", BrakingCueData{no_reference(), verdict, 3},
         R"({"type":"brakingCue","reference":)" + no_ref +
             R"(,"cue":{"phase":"verdict","zone":{"zoneNumber":2,"cornerName":"Hairpin"},"onset":"early",)"
             R"("onsetDeltaM":-7.5,"peakDeltaPp":{"status":"absent","reason":"notYet"},)"
             R"("releaseDeltaS":{"status":"measured","value":0.1},"trailRatio":{"status":"measured","value":0.5},)"
             R"("minSpeedDeltaKph":{"status":"measured","value":3.0},"remainingMs":900},"zonesTotal":3})"},
        {"inputs", InputsData{true, false, true, MeasuredNumber::measured(nan)},
         R"({"type":"inputs","hasClutch":true,"hasSteering":false,"hasAbs":true,)"
         R"("steeringMaxRad":{"status":"measured","value":null}})"},
        {"flags without a start signal", FlagsData{MeasuredValue<FlagState>::measured(FlagState::checkered), true, false},
         R"({"type":"flags","flag":{"status":"measured","value":"checkered"},"lastLap":true})"},
        {"flags with a start signal", FlagsData{MeasuredValue<FlagState>::absent(AbsentReason::unavailable), false, true},
         R"({"type":"flags","flag":{"status":"absent","reason":"unavailable"},"lastLap":false,"start":true})"},
        {"track map without rivals", TrackMapData{MeasuredNumber::measured(0.5), {}},
         R"({"type":"trackMap","playerFraction":{"status":"measured","value":0.5},"rivals":[]})"},
        {"track map rival without a class",
         TrackMapData{MeasuredNumber::absent(AbsentReason::in_pit), {{0.25, true, std::nullopt}, {0.75, false, "#FF8800"}}},
         R"({"type":"trackMap","playerFraction":{"status":"absent","reason":"inPit"},"rivals":[)"
         R"({"fraction":0.25,"inPit":true,"classColor":null},{"fraction":0.75,"inPit":false,"classColor":"#FF8800"}]})"},
        {"pedals", PedalsData{{true, false, true, false, true, false, true, false, true}},
         R"({"type":"pedals","hasThrottle":true,"hasThrottleFiltered":false,"hasBrake":true,"hasBrakeFiltered":false,)"
         R"("hasBrakePressure":true,"hasClutch":false,"hasClutchFiltered":true,"hasFfb":false,"onTrack":true})"},
        {"trailing",
         TrailingData{true, false, true, false, true, false, true, false, true, false, true, false, true, false, true,
                      {false, false, false, false, false, false, false, false, true}},
         R"({"type":"trailing","hasThrottle":true,"hasThrottleRaw":false,"hasBrake":true,"hasBrakeRaw":false,)"
         R"("hasClutch":true,"hasClutchRaw":false,"hasFfb":true,"hasSteering":false,"hasSpeed":true,"hasAbs":false,)"
         R"("hasTc":true,"hasWheelSlip":false,"hasSlipAngle":true,"wheelSlipFrontReady":false,"wheelSlipRearReady":true,)"
         R"("pedals":{"hasThrottle":false,"hasThrottleFiltered":false,"hasBrake":false,"hasBrakeFiltered":false,)"
         R"("hasBrakePressure":false,"hasClutch":false,"hasClutchFiltered":false,"hasFfb":false,"onTrack":true}})"},
        {"reference line being read",
         Boxed<ReferenceLineData>(ReferenceLineData{{std::nullopt, NoReferenceLine::reading}, false, std::nullopt}),
         R"({"type":"referenceLine","state":{"kind":"none","reason":"reading"},"visible":false,"units":null})"},
        {"reference line ready",
         Boxed<ReferenceLineData>(ReferenceLineData{{3, NoReferenceLine::no_lap}, true, DistanceUnits::english}),
         R"({"type":"referenceLine","state":{"kind":"ready","revision":3},"visible":true,"units":"english"})"},
    };
}

TEST(LiveWidgetData, SmallVariantsAreWrittenMemberByMemberInOrder) {
    // The checks don't stop at the first mismatch, so one run reports all the rows that differ,
    // each under its name.
    for (const Case& c : small_variants()) EXPECT_EQ(json_of(c.data), c.json) << c.name;
}

// Unlike the current lap, an engineer card writes its empty optionals as null, both the message
// and the time since the reference changed.
TEST(LiveWidgetData, EngineerCardWithAndWithoutAMessage) {
    EXPECT_EQ(json_of(LiveWidgetData(EngineerCardData{CardState::listening, std::nullopt, std::nullopt})),
              R"({"type":"engineerCard","state":"listening","message":null,"referenceChangedMs":null})");

    // Members not set below keep their defaults, and those show in the expected text too: the
    // origin comes out as "proactive".
    EngineerMessage m;
    m.message_id = "m1";
    m.event_key = "flag.blue";
    m.callout_kind = 200;  // outside the catalogue
    m.priority = MessagePriority::p0;
    m.tone = MessageTone::warn;
    m.text = "Blue flag";
    m.word_budget = 6;
    // The NaN turns only the value into null; the key and the unit of this piece of evidence are
    // still written.
    m.evidence = {{"gap", nan, EvidenceUnit::percentage_points}};
    m.sim = core::SimulatorKind::lmu;
    m.generation = 2;
    m.context_revision = 3;
    m.age_ms = 10;
    m.ttl_ms = 4'000;
    m.state = MessageState::expired;
    EXPECT_EQ(json_of(LiveWidgetData(EngineerCardData{CardState::message, m, 77})),
              R"({"type":"engineerCard","state":"message","message":{"schemaVersion":1,"messageId":"m1",)"
              R"("eventKey":"flag.blue","calloutId":null,"origin":"proactive","priority":"P0","tone":"warn",)"
              R"("text":"Blue flag","wordBudget":6,"evidence":[{"key":"gap","value":null,"unit":"percentagePoints"}],)"
              R"("sim":"lmu","generation":2,"contextRevision":3,"ageMs":10,"ttlMs":4000,"state":"expired"},)"
              R"("referenceChangedMs":77})");
    // Kind 0 is in the catalogue and is written by its name, SPOTTER, where 200 gave null. The
    // number itself appears in neither text.
    m.callout_kind = 0;
    m.evidence.clear();
    // Two fragments are enough here, as the rest of the message was compared in full above.
    const std::string text = json_of(LiveWidgetData(EngineerCardData{CardState::message, m, std::nullopt}));
    EXPECT_NE(text.find(R"("calloutId":"SPOTTER")"), std::string::npos);
    EXPECT_NE(text.find(R"("evidence":[])"), std::string::npos);
}

// A mostly empty snapshot, which shows what each unset member turns into: absent figures, zero
// counters, null sources and no key for the current lap.
TEST(LiveWidgetData, PaceSnapshotWithoutACurrentLap) {
    PaceData d;
    d.pace.state = PaceState::no_clean_laps_since_stint;
    d.pace.window_n = 5;
    d.pace.laps = {{3, 93'100, PaceLapStatus::eligible, std::nullopt}, {4, 99'000, PaceLapStatus::excluded, LapExclusionReason::hampel}};
    // The NaN becomes a null emaAtEndS, while the plain double after it stays 91.9. The last two
    // members are figures with a status, so they are written as objects.
    d.pace.previous_stints = {{12, nan, 91.9, MeasuredNumber::derived(0.2), MeasuredNumber::absent(AbsentReason::insufficient_laps)}};
    const std::string a = R"({"status":"absent","reason":"notPublished"})";
    // None of the three lap counts is set above, and they are written as 0, not left out.
    std::string expected = R"({"type":"pace","pace":{"schemaVersion":1,"state":"noCleanLapsSinceStint","windowN":5,)"
                           R"("stintEligibleLaps":0,"sessionEligibleLaps":0,"stintClosedLaps":0)";
    // The order of these keys matters, since the text is compared as a whole. The list is split in
    // two because consistencyVerdict, a plain string, sits between the figures.
    for (const char* key : {"emaS", "meanS", "lastS", "bestStintS", "bestSessionS", "sigmaS", "sigmaChangeS",
                            "consistencyTrend"}) {
        // Each pass adds a comma, the quoted key and the absent text, for example
        // ,"emaS":{"status":"absent","reason":"notPublished"}.
        expected += ",\"" + std::string(key) + "\":" + a;
    }
    expected += R"(,"consistencyVerdict":"unknown")";
    for (const char* key : {"stintStartS", "trendVsStartS", "degSlopeSPerLap", "degSlopeSeSPerLap", "targetS"}) {
        expected += ",\"" + std::string(key) + "\":" + a;
    }
    // The null reason belongs to the eligible lap 3; the excluded lap 4 names its reason. The text
    // closes right after previousStints, so an unset current lap leaves no key behind.
    expected += R"(,"targetSource":null,"vsTargetS":)" + a + R"(,"projectedRacePaceS":)" + a +
                R"(,"projectionKind":null,"laps":[{"lap":3,"timeMs":93100,"status":"eligible","reason":null},)"
                R"({"lap":4,"timeMs":99000,"status":"excluded","reason":"hampel"}],)"
                R"("previousStints":[{"laps":12,"emaAtEndS":null,"bestS":91.9,"sigmaS":{"status":"derived","value":0.2},)"
                R"("degSlopeSPerLap":{"status":"absent","reason":"insufficientLaps"}}]}})";
    EXPECT_EQ(json_of(LiveWidgetData(d)), expected);

    // The current lap is written after the pace object, not inside it. The float 0.5 is exact in
    // binary, so it prints without stray digits.
    d.current = CurrentLap{0.5f, false, std::nullopt};
    const std::string with = json_of(LiveWidgetData(d));
    EXPECT_TRUE(with.ends_with(R"(]},"current":{"progress":0.5,"inPits":false}})")) << with;
}

// The same programme is written twice, first with most optionals empty and then with them filled,
// so that both forms of each one are seen.
TEST(LiveWidgetData, SessionProgrammeKeepsItsNullsAndLeavesOutItsAbsentMembers) {
    SessionProgramData p;
    p.program.origin = ProgrammeOrigin::preparation;
    p.program.title = "Quali prep";
    p.program.session_type = PracticeType::quali;
    StageObjective plain;
    plain.id = "o1";
    plain.label = "Ten laps";
    // A copy, so the label "Ten laps" carries over and appears in both objectives of the expected
    // text.
    StageObjective ticked = plain;
    ticked.id = "o2";
    ticked.role = ObjectiveRole::condition;
    ticked.kind = ObjectiveKind::best_lap;
    ticked.state = ObjectiveState::met;
    // On target has three states: unset is written as null, as for the first objective, and false
    // is written as false.
    ticked.on_target = false;
    ticked.measure = ObjectiveMeasure{MeasureUnit::lap_time, MeasureComparator::within, 90.0, 91.0, std::nullopt, std::nullopt};
    ticked.broken_by = StintBreakReason::off_track;
    ticked.personal_best = true;
    // Written only when set: the first objective has no ticked key, though it does write its false
    // personalBest.
    ticked.ticked = true;
    p.program.stages = {{"s1", "Stage one", StageState::active, 2, {plain, ticked}, std::nullopt}};
    // The third member, the qualifying run, is empty and drops its key, while the empty verdict
    // and hold beside the run are written as null.
    p.program.run = ProgrammeRun{1, 4, std::nullopt};
    EXPECT_EQ(json_of(LiveWidgetData(Boxed<SessionProgramData>(p))),
              R"({"type":"sessionProgram","program":{"origin":"preparation","title":"Quali prep","sessionType":"quali",)"
              R"("plan":{"state":"synced"},"status":"active","suspendedReason":null,"stageIndex":0,"stages":[)"
              R"({"id":"s1","label":"Stage one","state":"active","attempt":2,"objectives":[)"
              R"({"id":"o1","role":"primary","kind":"laps","label":"Ten laps","state":"pending","onTarget":null,)"
              R"("measure":null,"brokenBy":null,"personalBest":false},)"
              R"({"id":"o2","role":"condition","kind":"bestLap","label":"Ten laps","state":"met","onTarget":false,)"
              R"("measure":{"unit":"lapTime","comparator":"within","target":90.0,"targetHigh":91.0,"value":null,"count":null},)"
              R"("brokenBy":"offTrack","personalBest":true,"ticked":true}],"carried":null}],)"
              R"("onMiss":"retry","run":{"stint":1,"laps":4},"verdict":null,"hold":null}})");

    // Setting the fetch time is what turns the plan's state from "synced" to "offline", and the
    // time is then written with it.
    p.program.plan.offline_fetched_at_ms = 1'700;
    p.program.status = ProgrammeRunState::suspended;
    p.program.suspended_reason = SuspendedReason::car_or_track;
    p.program.run = ProgrammeRun{2, 1, QualifyingRun{1, 3, std::nullopt, -120, QualifyingDeltaAvailability::continuous, true}};
    p.program.verdict = RunVerdict{VerdictScope::stage, 1, 2, VerdictRating::partial, std::nullopt, VerdictNext::advance};
    p.program.hold = HoldPrompt{HoldAction::skip, 0.25};
    // The empty optionals of this record differ: the lap's first member leaves no key, whereas the
    // empty mean is written as windowMeanS null.
    p.program.run_laps = RunLaps{true, {{std::nullopt, RunLapMark::broken, false, true, true}}, 1, std::nullopt,
                                 RunCurrentLap{RunPhase::partial, StintBreakReason::pit}};
    // An emptied list of stages must come out as [], not as null or a missing key.
    p.program.stages.clear();
    // This lap sits beside the program object. It is separate from the current lap inside runLaps,
    // which has a phase and a break reason.
    p.current = CurrentLap{std::nullopt, true, std::nullopt};
    EXPECT_EQ(json_of(LiveWidgetData(Boxed<SessionProgramData>(p))),
              R"({"type":"sessionProgram","program":{"origin":"preparation","title":"Quali prep","sessionType":"quali",)"
              R"("plan":{"state":"offline","fetchedAtMs":1700},"status":"suspended","suspendedReason":"carOrTrack",)"
              R"("stageIndex":0,"stages":[],"onMiss":"retry",)"
              R"("run":{"stint":2,"laps":1,"qualifying":{"attempt":1,"attempts":3,"lastValid":null,"deltaMs":-120,)"
              R"("deltaAvailability":"continuous","calibrating":true}},)"
              R"("verdict":{"scope":"stage","met":1,"total":2,"rating":"partial","highlightId":null,"next":"advance"},)"
              R"("hold":{"action":"skip","progress":0.25},)"
              R"("runLaps":{"open":true,"laps":[{"mark":"broken","counting":false,"inWindow":true,"closing":true}],)"
              R"("driven":1,"windowMeanS":null,"current":{"phase":"partial","brokenBy":"pit"}}},)"
              R"("current":{"inPits":true}})");
}

// Three payloads made mostly of unset figures, so the expected texts are put together from the
// absent text.
TEST(LiveWidgetData, FuelTyresAndSessionInfo) {
    FuelData f;
    f.eligible_laps = 2;
    f.exceeds_tank = true;
    // A lap that counts has a null excluded member; the second lap names caution as the cause.
    f.history = {{1, 2.5, std::nullopt}, {2, 3.1, FuelLapExclusion::caution}};
    const std::string a = R"({"status":"absent","reason":"notPublished"})";
    std::string expected = R"({"type":"fuel","currentL":)" + a + R"(,"capacityL":)" + a + R"(,"consumptionPerLapL":)" + a +
                           R"(,"eligibleLaps":2)";
    for (const char* key : {"lapsLeftFuel", "boxLap", "timeLeftS", "horizonLaps", "fuelToFinishL", "marginL", "toAddL"}) {
        expected += ",\"" + std::string(key) + "\":" + a;
    }
    expected += R"(,"exceedsTank":true,"resetAfterRefuel":false,"virtualEnergyRatio":)" + a +
                R"(,"history":[{"lap":1,"litres":2.5,"excluded":null},{"lap":2,"litres":3.1,"excluded":"caution"}]})";
    EXPECT_EQ(json_of(LiveWidgetData(f)), expected);
    f.history.clear();
    const std::string empty = json_of(LiveWidgetData(f));
    EXPECT_TRUE(empty.ends_with(R"(,"history":[]})")) << empty;

    TyresData t;
    // Only one corner is changed, so a mix-up between the four corners shows in the text.
    t.lr.observed_laps_ago = 2;
    const std::string zones = R"({"left":)" + a + R"(,"middle":)" + a + R"(,"right":)" + a + "}";
    // The argument is pasted in as raw JSON, so callers pass "null" or "2" without inner quotes.
    const auto corner = [&](const std::string& ago) {
        return R"({"tempC":)" + zones + R"(,"pressureKpa":)" + a + R"(,"coldPressureKpa":)" + a + R"(,"wearRatio":)" +
               zones + R"(,"observedLapsAgo":)" + ago + "}";
    };
    EXPECT_EQ(json_of(LiveWidgetData(Boxed<TyresData>(t))),
              R"({"type":"tyres","compound":null,"liveCadence":"pendingLiveCadence","lf":)" + corner("null") +
                  R"(,"rf":)" + corner("null") + R"(,"lr":)" + corner("2") + R"(,"rr":)" + corner("null") + "}");

    SessionInfoData s;
    s.session_type = InfoSessionType::warmup;
    // An unlimited form writes no value, so the 99.0 must not show up in the text. The bounded
    // laps below do write their 7.
    s.remaining_time_s = {RemainingForm::unlimited, 99.0};
    s.remaining_laps = {RemainingForm::bounded, 7};
    // The value is a one-byte integer and has to be written as the number 3, not as a character.
    s.track_wetness = MeasuredValue<std::uint8_t>::measured(3);
    EXPECT_EQ(json_of(LiveWidgetData(s)),
              R"({"type":"sessionInfo","sessionType":"warmup","remainingTimeS":{"availability":"unlimited"},)"
              R"("remainingLaps":{"availability":"bounded","value":7},"flag":)" + a + R"(,"position":)" + a +
                  R"(,"classPosition":)" + a + R"(,"trackTempC":)" + a + R"(,"airTempC":)" + a +
                  R"(,"trackWetness":{"status":"measured","value":3}})");
}

TEST(LiveWidgetData, EveryVariantOfTheFullSceneIsValidJsonTaggedWithItsType) {
    // The cast relies on the widget kinds being numbered from zero without gaps up to
    // widget_kind_count.
    for (std::size_t i = 0; i < widget_kind_count; ++i) {
        const auto kind = static_cast<WidgetKind>(i);
        // Kinds without live data are skipped, but the reference line is let through whatever
        // has_live_data says of it.
        if (!test_support::overlay_fixture::has_live_data(kind) && kind != WidgetKind::ReferenceLine) continue;
        const LiveWidgetData data = test_support::overlay_fixture::live_data(kind, 60);
        const auto parsed = core::parse_strict(json_of(data));
        // Stops the test here on a parse failure, because the lines below dereference the result.
        ASSERT_TRUE(parsed) << widget_kind_name(kind);
        // Each live kind's payload is the variant tagged with the kind's own name.
        EXPECT_EQ((*parsed)["type"].get<std::string>(), widget_kind_name(kind));
        // The table of type names is indexed by the variant's position, so its entries must stay
        // in the order of the variant's alternatives.
        EXPECT_EQ(live_widget_data_types[data.index()], widget_kind_name(kind));
    }
}

}  // namespace
}  // namespace zv::readout
