// The positions payload's JSON against hand-written text: a full row, rows
// that know little, the three states of the stop members, the track view in
// both forms, the session record, and the byte cap.

#include "readout/frame/positions_payload.hpp"

#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "frame_text_support.hpp"

namespace zv::readout {
namespace positions_test {


// Stops inside the open rows array, so a test appends its rows and then the closing bracket,
// omittedRows and brace. It holds the kind and freshness of a default NativePositions; a test that
// sets either must spell out its own opening.
constexpr std::string_view kHead =
    R"({"kind":"nativeStandings","scope":"overallNativePositions","population":"nativePresentVehiclesWithObservedPositions","freshness":{"availability":"unavailable"},"rows":[)";

// Fills the optional members too, so that their keys all appear. The aggregates are filled by
// position, so reordering a struct's members changes what these numbers mean. The fractions, such
// as 91.5f and 90.25f, are exact in binary and print without rounding digits.
PositionRow full_row() {
    PositionRow r;
    StandingsRow& s = r.standings;
    s.position = 3;
    // Kind 0 comes out as "measured"; the neighbour below uses 1 for "derived", and the sparse row
    // uses 2 for "absent".
    s.distance_kind = 0;
    s.distance_m = 1234.5;
    s.in_pits = {PitRoadStatus::measured, false, 0};
    s.laps_kind = 0;
    s.laps = 12;
    s.last_lap = {0, 91.5f, 0};
    s.make = "POR";
    s.tyre = TyreClass::soft;
    // The first number picks the form and so which later member is written: 1 gives seconds from
    // the last member (1.25), while 2 in the interval gives laps from the third (1).
    r.gap = {1, 3, 0, 1.25};
    r.interval = {2, 3, 1, 0.0};
    // The exit lap 12 never reaches the text; only the flag outLap does. The visit is given as
    // seconds then lap, but is written as lap 10, then seconds 62.5.
    r.marks = {true, true, 2, PitExitLap{12, true}, PitVisit{true, 62.5, 10}, true};
    r.driver = LabelRecord{"A. Driver", "7", "#FFAA00", 2500, "GT3", "A 4.25"};
    r.class_position = 2;
    r.best_lap = ValidatedLap{0, 90.25f, 0};
    r.class_best_lap = true;
    return r;
}

TEST(PositionsPayload, RowsWriteEveryMemberInOrderAndOnlyTrueFlags) {
    NativePositions p;
    p.rows.push_back(full_row());

    // A car the tracker follows without a pit-road reading: stops and last
    // stop are null. A car it does not follow has neither key.
    PositionRow sparse;
    sparse.standings.is_player = true;
    sparse.standings.unranked = true;
    // The distance kind keeps its default, which is written as absent, so the reason shows: 4
    // becomes "outOfRange". Reason 5 below becomes "sentinel", and reason 0 "notPublished".
    sparse.standings.distance_reason = 4;
    sparse.standings.in_pits = {PitRoadStatus::absent, false, 0};
    sparse.standings.last_lap = {2, 0.0f, 5};
    sparse.marks.tracked = true;
    // Only the number is known. Name, classColor and irating are then written as null, whereas
    // className and license lose their keys.
    sparse.driver = LabelRecord{std::nullopt, "12", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    // A best lap that is set but absent still gets its key, with a status and reason. The
    // untracked row leaves the member unset and gets no key.
    sparse.best_lap = ValidatedLap{2, 0.0f, 5};
    p.rows.push_back(sparse);
    PositionRow untracked;
    untracked.standings.position = 9;
    p.rows.push_back(untracked);
    // The count is given, not worked out from the three rows; the writer only copies it after the
    // array.
    p.omitted_rows = 17;

    // The comparison is on the whole text, so key order counts as well as content. isPlayer is
    // written even when false, while unranked, false here, has no key.
    const std::string full =
        R"({"position":3,"isPlayer":false,"lapDistanceM":{"status":"measured","value":1234.5},)"
        R"("inPits":{"status":"measured","value":false},"completedLaps":{"status":"measured","value":12},)"
        R"("lastLapTimeS":{"status":"measured","value":91.5},"gapSeconds":{"kind":"seconds","seconds":1.25},)"
        R"("interval":{"kind":"laps","laps":1},"stops":2,"outLap":true,"lastStop":{"lap":10,"seconds":62.5},)"
        R"("slow":true,"driver":{"name":"A. Driver","number":"7","classColor":"#FFAA00","irating":2500,)"
        R"("className":"GT3","license":"A 4.25"},"classPosition":2,)"
        R"("bestLapTimeS":{"status":"measured","value":90.25},"classBestLap":true,"carMake":"POR","tyre":"S"})";
    const std::string unavailable = R"({"kind":"unavailable","reason":"notPublished"})";
    const std::string sparse_json =
        R"({"position":0,"isPlayer":true,"lapDistanceM":{"status":"absent","reason":"outOfRange"},)"
        R"("inPits":{"status":"absent","reason":"notPublished"},)"
        R"("completedLaps":{"status":"absent","reason":"notPublished"},)"
        R"("lastLapTimeS":{"status":"absent","reason":"sentinel"},"gapSeconds":)" +
        unavailable + R"(,"interval":)" + unavailable +
        R"(,"stops":null,"lastStop":null,"unranked":true,)"
        R"("driver":{"name":null,"number":"12","classColor":null,"irating":null},)"
        R"("bestLapTimeS":{"status":"absent","reason":"sentinel"}})";
    // The least a row can write: eight keys, with a reason wherever a reading is lacking. There is
    // no driver, stop or best lap key.
    const std::string untracked_json =
        R"({"position":9,"isPlayer":false,"lapDistanceM":{"status":"absent","reason":"notPublished"},)"
        R"("inPits":{"status":"absent","reason":"notPublished"},)"
        R"("completedLaps":{"status":"absent","reason":"notPublished"},)"
        R"("lastLapTimeS":{"status":"absent","reason":"notPublished"},"gapSeconds":)" +
        unavailable + R"(,"interval":)" + unavailable + "}";
    EXPECT_EQ(json_of(p), std::string(kHead) + full + "," + sparse_json + "," + untracked_json +
                              R"(],"omittedRows":17})");
}

// A car just behind the player. Its numbers agree with the track view below: 880.0 less the
// player's 915.5 gives the arc of -35.5 m, negative for behind.
NeighbourRow neighbour() {
    NeighbourRow n;
    TrackRelativeRow& t = n.track;
    t.shortest_arc_m = -35.5;
    t.position_kind = 0;
    t.position = 4;
    t.lap_distance_kind = 1;
    t.lap_distance_m = 880.0;
    t.completed_lap_counter_delta = {1, -1, 0};
    t.last_lap = {1, 92.0f, 0};
    t.car_index = 8;
    t.pit_road = {PitRoadStatus::derived, true, 0};
    t.side = RowSide::behind_around_lap;
    n.class_position = 1;
    n.gap = {1, -0.75, GapTrend::closing};
    n.make = "FER";
    return n;
}

TEST(PositionsPayload, TrackViewAndSessionFollowTheRows) {
    NativePositions p;
    p.kind = PositionsKind::native_position_neighbors;
    // The last two numbers are the age and the stale limit, written as ageMs 120 and staleAfterMs
    // 500. The track view has a freshness of its own, left unset here, so it reads "unavailable"
    // inside the same payload.
    p.freshness = live::FreshnessLease{live::LeaseState::tracked, false, 1, 0, 120, 500};
    TrackNeighbours track;
    track.policy = std::string(kTrackRelativePolicy);
    track.scope = std::string(kTrackRelativeScope);
    track.population = std::string(kTrackRelativePopulation);
    track.coherence = live::GuardState::guard_verified;
    track.track_length_m = ChannelObservation<double>::measured(4000.0);
    track.player_lap_distance_m = ChannelObservation<double>::derived(915.5);
    track.rows.push_back(neighbour());
    track.omitted_rows = 3;
    track.excluded_rows = 1;
    p.track = track;
    // A bounded count carries its value; an unknown one is written as its availability alone, so
    // the 0 beside it does not appear.
    p.session = PositionsSession{InfoSessionType::race, {RemainingForm::bounded, 1800.0}, 5,
                                 {RemainingForm::unknown, 0}};

    const std::string expected =
        R"({"kind":"nativePositionNeighbors","scope":"overallNativePositions",)"
        R"("population":"nativePresentVehiclesWithObservedPositions",)"
        R"("freshness":{"availability":"observed","ageMs":120,"staleAfterMs":500,"stale":false,)"
        R"("budget":"measured","nativeContinuity":"known"},"rows":[],"omittedRows":0,)"
        R"("track":{"kind":"available","policy":"observed-wrapped-lap-distance-neighbors-v1",)"
        R"("scope":"sameNativeScoringFrameWrappedLapPositions",)"
        R"("population":"nativeScoringRowsWithBoundedObservedLapDistance",)"
        R"("freshness":{"availability":"unavailable"},"coherence":"guardVerified",)"
        R"("trackLengthM":{"status":"measured","value":4000.0},)"
        R"("playerLapDistanceM":{"status":"derived","value":915.5},)"
        R"("rows":[{"nativePosition":{"status":"measured","value":4},)"
        R"("lapDistanceM":{"status":"derived","value":880.0},"shortestArcM":{"status":"derived","value":-35.5},)"
        R"("side":"behindAroundLap","completedLapCounterDelta":{"status":"derived","value":-1},)"
        R"("inPits":{"status":"derived","value":true},"classPosition":1,)"
        R"("gapSeconds":{"kind":"seconds","seconds":-0.75,"trend":"closing"},)"
        R"("lastLapTimeS":{"status":"derived","value":92.0},"carMake":"FER"}],)"
        R"("omittedRows":3,"excludedRows":1},)"
        R"("session":{"sessionType":"race","remainingTimeS":{"availability":"bounded","value":1800.0},)"
        R"("lap":5,"totalLaps":{"availability":"unknown"}}})";
    EXPECT_EQ(json_of(p), expected);

    // Without neighbours the view is its reason alone.
    p.track = std::unexpected(TrackRelativeReason::no_observed_neighbors);
    // With the session gone the track view is the last member, which lets the check below match
    // the end of the text, closing brace included.
    p.session.reset();
    EXPECT_TRUE(json_of(p).ends_with(
        R"("omittedRows":0,"track":{"kind":"unavailable","reason":"noObservedNeighbors"}})"));
}

TEST(PositionsPayload, EstimatedGapsAndNonFiniteNumbers) {
    NeighbourRow n = neighbour();
    // Kind 3 is written as "estimated". An unknown trend has no key, which the search below proves
    // by expecting the closing brace straight after 2.5.
    n.gap = {3, 2.5, GapTrend::unknown};
    // JSON has no way to write infinity. The value becomes null while the status stays "derived",
    // so a reader must accept a null value beside a status that promises one.
    n.track.shortest_arc_m = std::numeric_limits<double>::infinity();
    TrackNeighbours track;
    track.rows.push_back(n);
    NativePositions p;
    p.track = track;
    const std::string text = json_of(p);
    EXPECT_NE(text.find(R"("gapSeconds":{"kind":"estimated","seconds":2.5})"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("shortestArcM":{"status":"derived","value":null})"), std::string::npos) << text;
}

TEST(PositionsPayload, APayloadOverTheCapIsRefused) {
    NativePositions p;
    for (int i = 0; i < 40; ++i) p.rows.push_back(full_row());
    // The size is taken from the real text, so the test holds at the exact edge whatever a row's
    // length: one byte less must fail and the same size must pass.
    const std::size_t size = json_of(p).size();
    FrameBuffer small(size - 1);
    FrameJson refused(small);
    write_json(refused, p);
    // write_json gives no result that is used here; the overflow is seen only by asking ok() after
    // writing.
    EXPECT_FALSE(refused.ok());
    FrameBuffer enough(size);
    FrameJson written(enough);
    write_json(written, p);
    EXPECT_TRUE(written.ok());
    // The count equals the text's length, so no terminator or padding is charged against the cap.
    EXPECT_EQ(enough.byte_count(), size);
}

}  // namespace positions_test
}  // namespace zv::readout
