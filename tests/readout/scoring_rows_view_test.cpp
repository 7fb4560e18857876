// The opponent pit call-outs' view: the scoring rows of the cars spoken of
// and the player's, checked against the scoring of a moment later.

#include "readout/scoring_rows_view.hpp"

#include <chrono>
#include <functional>

#include <gtest/gtest.h>

#include "callout_frame_fixture.hpp"
#include "readout/callout_views.hpp"
#include "scoring_rows_support.hpp"

namespace zv::readout {
namespace scoring_rows_view_test {

using testing::keyed_entry;
using testing::row_on_track;

// Every deadline and check time below is an offset from this one instant, so the ages under test
// depend only on the offsets.
const core::MonotonicTime t0 = core::MonotonicTime{} + std::chrono::hours(5);
constexpr double kLap = 4000.0;

// The player (car 1) on track, the leader (car 4) in the pit lane.
struct LeaderPits {
    // The status and frame that go with the scoring. Both reach the record and the later check
    // beside the rows.
    callout_fixtures::LivePair pair;
    std::optional<TimingRoster> roster = TimingRoster{keyed_entry(1, 201, 7, 2), keyed_entry(4, 204, 7, 2)};
    ScoringSnapshot snapshot;
    // Left null by the constructor, so each scoring frame built here goes without channel checks.
    std::shared_ptr<const std::vector<live::ChannelCheck>> fractions;

    // The order of the rows matters: later() and the breakages reach the player as rows[0] and the
    // leader as rows[1].
    LeaderPits() {
        ScoringRow player = row_on_track(1, 3, 500.0);
        player.is_player = true;
        ScoringRow leader = row_on_track(4, 5, 100.0);
        leader.on_pit_road = true;
        leader.pit_area = true;
        snapshot = testing::snapshot_at(50.0, {player, leader}, kLap);
    }
    // Put together from the members on each call, so an edit to the snapshot or the roster has to
    // come before it.
    ClassGapFrame scoring() const { return ClassGapFrame{snapshot, roster, fractions}; }
    // A later scoring sample: the player 5 m on, the leader 1 m on.
    void later(double seconds) {
        // The status and frame move on together with the scoring clock. Over the 0.125 s step the
        // tests use, the 5 m of the player are 40 m/s and the 1 m of the leader 8 m/s, both
        // believable speeds.
        pair.advance();
        snapshot.session_time += seconds;
        snapshot.rows[0].lap_distance_m += 5.0;
        snapshot.rows[1].lap_distance_m += 1.0;
    }
    // Only car 4 is asked for. The record adds the player's row by itself, which is why two rows
    // are expected from a list of one.
    std::optional<ScoringRowsViewRecord> publish() const {
        const ClassGapFrame frame = scoring();
        return scoring_rows_record(pair.status, pair.frame, frame,
                                   callout_fixtures::view_window(t0, std::chrono::seconds(10), std::chrono::seconds(10)),
                                   {4});
    }
};

// The published record still holds after a step of 125 ms, in which both cars move a little but
// keep their places, and it fails once a single fact about them changes.
TEST(ScoringRowsView, TheSameCarsInTheSamePlacesAMomentLater) {
    LeaderPits start;
    const auto record = start.publish();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->rows.size(), 2U) << "the leader and the player";
    EXPECT_EQ(record->player_car, 1U);

    CalloutViewRegistry registry;
    registry.publish("pit", publish_view(*record, std::make_shared<CalloutDelivery>()));
    LeaderPits now = start;
    now.later(0.125);
    const ClassGapFrame scoring = now.scoring();
    EXPECT_TRUE(is_current(registry.lookup("pit"), ViewEvidence{&now.pair.status, nullptr, nullptr, &now.pair.frame, &scoring},
                           t0 + std::chrono::milliseconds(125)));
    // The same view at the same time, with only the scoring left out of the evidence, so the
    // refusal comes from its absence and not from a deadline.
    EXPECT_FALSE(is_current(registry.lookup("pit"), ViewEvidence{&now.pair.status, nullptr, nullptr, &now.pair.frame},
                            t0 + std::chrono::milliseconds(125)))
        << "without the scoring it cannot be told";

    // Each edit comes on top of the 0.125 s step. The first brings the clock from 50.0 to 50.25,
    // which is refused although 50.125 is accepted. The second brings it to 49.125, before the
    // published time. The jump takes the leader from 101 m to 601 m.
    const std::vector<std::pair<std::string, std::function<void(LeaderPits&)>>> breakages{
        {"the scoring clock 250 ms on", [](LeaderPits& l) { l.snapshot.session_time += 0.125; }},
        {"the clock went back", [](LeaderPits& l) { l.snapshot.session_time -= 1.0; }},
        {"the leader left the pit lane", [](LeaderPits& l) { l.snapshot.rows[1].on_pit_road = false; }},
        {"the leader is gone", [](LeaderPits& l) { l.snapshot.rows.pop_back(); }},
        {"the leader jumped 500 m", [](LeaderPits& l) { l.snapshot.rows[1].lap_distance_m += 500.0; }},
        {"no player row", [](LeaderPits& l) { l.snapshot.rows[0].is_player = false; }},
        {"two players", [](LeaderPits& l) { l.snapshot.rows[1].is_player = true; }},
        {"a car listed twice", [](LeaderPits& l) { l.snapshot.rows.push_back(l.snapshot.rows[1]); }},
        {"another driver in the player's car", [](LeaderPits& l) { (*l.roster)[0].user_id = 999; }},
        {"another track length", [](LeaderPits& l) { l.snapshot.track_length_m = 4100.0; }},
        {"scoring expired", [](LeaderPits& l) { l.pair.status.freshness->scoring.expired = true; }},
        {"another session", [](LeaderPits& l) { l.pair.frame.session_num = 5; }},
    };
    // Each case starts from a new copy, so no edit carries over. The step alone is accepted above,
    // which leaves the edit as the reason for the refusal.
    for (const auto& [name, change] : breakages) {
        LeaderPits broken = start;
        broken.later(0.125);
        change(broken);
        EXPECT_FALSE(scoring_rows_hold(*record, broken.pair.status, broken.pair.frame, broken.scoring())) << name;
    }
}

TEST(ScoringRowsView, PublishedOnlyFromIracingScoringThatPlacesEveryCar) {
    LeaderPits unknown_car;
    // publish() asks for car 4, so the record is requested directly here with a car that has no
    // row. One unknown car is enough to refuse the whole record.
    EXPECT_FALSE([&] {
        ViewDeadlines d;
        d.first = d.second = t0 + std::chrono::seconds(1);
        const ClassGapFrame frame = unknown_car.scoring();
        return scoring_rows_record(unknown_car.pair.status, unknown_car.pair.frame, frame, d, {9});
    }()) << "car 9 is not in the rows";

    LeaderPits no_clock;
    // The rows and the time stay as they were; the kind of the clock alone withholds the record.
    no_clock.snapshot.clock_kind = kClockUnavailable;
    EXPECT_FALSE(no_clock.publish());

    // Le Mans Ultimate's scoring places no car on the track surface the view needs.
    LeaderPits lmu;
    // The status and the frame are both moved to the other simulator, with the same identity and
    // adapter, so that a disagreement between the two is not what refuses the record.
    lmu.pair.status = frame_fixtures::active_status(live::SimulatorKind::lmu);
    lmu.pair.frame.source = std::make_shared<const live::FrameSource>(
        live::FrameSource{live::SimulatorKind::lmu, live::AdapterKind::lmu_reviewed, {}});
    lmu.pair.frame.identity = lmu.pair.status.session->identity;
    lmu.pair.frame.adapter = lmu.pair.status.session->adapter;
    EXPECT_FALSE(lmu.publish());
}

}  // namespace scoring_rows_view_test
}  // namespace zv::readout
