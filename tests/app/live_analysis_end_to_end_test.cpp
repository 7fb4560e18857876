// The real program following a recording played into the simulator's shared
// memory in real time, read back through the live commands: the laps it
// closes, how each compares with the lap before, and the fuel strategy on top.
// Played at 20 Hz: a tick the reader misses breaks the fuel laps' anchors, as
// it would with the simulator, and a virtual machine's processor can be held
// back for longer than a 60 Hz tick even when idle; a 50 ms tick is not missed.

#include "core/json.hpp"
#include "program_process.hpp"
#include "support/ibt_writer.hpp"
#include "support/iracing_player/iracing_player.hpp"
#include "support/iracing_player/lap_recording.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace zv::app {
namespace {

using namespace std::chrono_literals;
using core::Json;
using e2e::Program;

// Apart from the other suites: no Documents of the machine's user, and the
// simulator's shared memory under names of this test's own.
class LiveAnalysisEndToEnd : public e2e::LiveProgramTest {};

// The policy as the front end sends it: consumption and horizon given, the
// tank read from the simulator.
Json explicit_consumption_policy(double litres_per_lap, int remaining_laps) {
    Json policy = Json::parse(R"({"schemaVersion":1,"policyVersion":"divuved-explicit-live-strategy-v1","revision":1,
        "consumption":{"kind":"explicitLitresPerLap","value":1.0},"reserveLaps":1.0,"extraRacingLaps":0,
        "overtimeSeconds":0.0,"horizon":{"kind":"explicitRemainingLaps","value":1},"tank":{"kind":"nativeOnly"},
        "maximumFutureLegLaps":null,"requiredRemainingStops":0,"maximumStops":4,"stopWindows":[],"refuelAllowed":true,
        "rounding":{"kind":"exactLitres"},"service":{"fuelRateLitresPerSecond":2.0,"fixedStationarySeconds":5.0,
        "changeTyresEachStop":false,"tyreServiceSeconds":null,"overlap":"sequential","pitLaneLossSeconds":20.0}})");
    policy["consumption"]["value"] = litres_per_lap;
    policy["horizon"]["value"] = remaining_laps;
    return policy;
}

// The same policy with the consumption of the last `laps` fuel laps the
// simulator's own readings closed.
Json observed_consumption_policy(int laps, int remaining_laps) {
    Json policy = explicit_consumption_policy(1.0, remaining_laps);
    policy["consumption"] = Json{{"kind", "nativeEligibleLast"}, {"count", laps}};
    return policy;
}

// The lap ordinal of a block's first reference (the latest lap it rests on), or -1.
std::int64_t target_lap_of(const Json& block) {
    const Json& refs = block["refs"];
    if (!refs.is_array() || refs.empty() || !refs[0]["lapOrdinal"].is_number_integer()) return -1;
    return refs[0]["lapOrdinal"].get<std::int64_t>();
}

const Json* block_of(const Json& reply, std::string_view type) {
    if (!reply["ok"]["blocks"].is_array()) return nullptr;
    for (const Json& block : reply["ok"]["blocks"]) {
        if (block["blockType"] == type) return &block;
    }
    return nullptr;
}

// Four timed laps of different lengths, the third the best, and a long fifth
// lap during which the program is asked what it made of them.
TEST_F(LiveAnalysisEndToEnd, ClosedLapsTheirComparisonAndAStrategyFromARecordingPlayedInRealTime) {
    const std::vector<double> lap_seconds = {6.0, 5.5, 5.0, 5.25, 60.0};
    const test::DrivePlan plan{
        .laps = lap_seconds.size(), .hz = 20.0, .fuel_start = 40.0, .fuel_per_lap = 2.0, .each_lap_seconds = lap_seconds};
    const double frame = 1.0 / plan.hz;
    auto pieces = test::live_lap_recording(plan);
    ASSERT_TRUE(pieces) << pieces.error();

    Program p({"--headless"}, env_);
    p.started();
    const Json on = p.call({{"id", "on"}, {"cmd", "set_live_enabled"}, {"args", {{"enabled", true}}}});
    ASSERT_FALSE(on.contains("err")) << on;
    auto player = test::IracingPlayer::start(std::move(*pieces), test::PlayerOptions{.hz = plan.hz});
    ASSERT_TRUE(player) << player.error();

    // Every lap the tracker closes shows as the last lap until the next one
    // closes; every comparison the kernel makes is kept by the lap it judges.
    std::map<std::int64_t, Json> closed;
    std::map<std::int64_t, Json> comparisons;
    Json blocks;
    const auto hang_bound = std::chrono::steady_clock::now() + 120s;
    const auto read_last_lap = [&](const std::string& id) {
        const Json snapshot = p.call({{"id", id}, {"cmd", "get_live_snapshot"}});
        const Json& last = snapshot["ok"]["lastLap"];
        if (last.is_object()) closed.emplace(last["id"]["ordinal"].get<std::int64_t>(), last);
    };
    for (int n = 0; std::chrono::steady_clock::now() < hang_bound && (*player)->playing(); ++n) {
        read_last_lap("s" + std::to_string(n));
        blocks = p.call({{"id", "b" + std::to_string(n)}, {"cmd", "get_live_analysis_blocks"}});
        if (const Json* compare = block_of(blocks, "lap_compare"); compare && (*compare)["data"].is_object()) {
            comparisons.emplace(target_lap_of(*compare), *compare);
        }
        if (comparisons.contains(4)) break;
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE((*player)->playing()) << "the recording ended before the fourth lap was compared; last blocks: "
                                      << blocks;
    read_last_lap("last");  // the comparison may have come in before the snapshot showed its lap

    // Asked while the long fifth lap still plays: once the recording ends the
    // source goes and its competition with it. A player starved of the
    // processor on a loaded machine can leave the source stale for a moment;
    // that answer is asked again.
    const auto with_source = [](const Json& a) { return a.contains("ok") && a["ok"]["reason"] != "noSource"; };

    // The laps the simulator ran under green closed as fuel laps: from the
    // first line seen, laps 2 to 4 used 2 litres each, and the strategy on
    // the last three of them is as good as the one on the explicit figure.
    const auto with_windows = [](const Json& a) {
        return a.contains("ok") && a["ok"].is_object() && a["ok"]["fuel"]["eligibleLapWindows"].size() >= 3;
    };
    const Json competition = e2e::poll(p, {{"cmd", "get_live_competition"}}, with_windows);
    ASSERT_TRUE(with_windows(competition)) << competition;
    for (const Json& window : competition["ok"]["fuel"]["eligibleLapWindows"]) {
        EXPECT_NEAR(window["consumedLitres"]["value"].get<double>(), plan.fuel_per_lap, 1e-3) << window;
    }
    const Json native = e2e::poll(
        p, {{"cmd", "get_live_strategy"}, {"args", {{"policy", observed_consumption_policy(3, 20)}}}}, with_source);
    ASSERT_TRUE(native.contains("ok")) << native;
    ASSERT_EQ(native["ok"]["state"], "estimated") << native;
    EXPECT_NEAR(native["ok"]["plan"]["consumptionLitresPerLap"].get<double>(), plan.fuel_per_lap, 1e-3) << native;
    EXPECT_EQ(native["ok"]["plan"]["minimumFuelStops"], 1) << native;

    // Laps 1 to 4 closed with the recording's own times.
    ASSERT_EQ(closed.size(), 4u);
    for (const auto& [ordinal, lap] : closed) {
        SCOPED_TRACE(lap.dump());
        ASSERT_GE(ordinal, 1);
        ASSERT_EQ(lap["duration"]["origin"], "native");
        EXPECT_NEAR(lap["duration"]["seconds"].get<double>(), lap_seconds.at(static_cast<std::size_t>(ordinal - 1)),
                    frame);
    }

    // The last lap against the one before it, the best of the four: its time,
    // the best time and the difference.
    const Json& compare = comparisons.at(4);
    EXPECT_EQ(compare["state"], "partial") << compare;
    EXPECT_EQ(target_lap_of(compare), 4);
    ASSERT_EQ(compare["refs"].size(), 2u) << compare;
    EXPECT_EQ(compare["refs"][1]["lapOrdinal"], 3) << compare;
    EXPECT_NEAR(compare["data"]["targetDuration"]["value"].get<double>(), lap_seconds[3], frame) << compare;
    EXPECT_NEAR(compare["data"]["referenceDuration"]["value"].get<double>(), lap_seconds[2], frame) << compare;
    EXPECT_NEAR(compare["data"]["deltaSeconds"]["value"].get<double>(), lap_seconds[3] - lap_seconds[2], frame)
        << compare;
    // An earlier comparison seen on the way (a slow machine may read past it) tells the faster lap too.
    if (comparisons.contains(3)) {
        EXPECT_NEAR(comparisons[3]["data"]["deltaSeconds"]["value"].get<double>(), lap_seconds[2] - lap_seconds[1],
                    frame)
            << comparisons[3];
    }

    // The retained laps are bound to the snapshot they were read under: the
    // population of their crossings is computed, whatever it keeps of them.
    // A read that ran out of its budget on a busy machine is asked again.
    const auto answered = [](const Json& a) { return a.contains("ok"); };
    const Json population = e2e::poll(p, {{"cmd", "get_live_observed_population"}}, answered);
    ASSERT_TRUE(population.contains("ok")) << population;
    EXPECT_NE(population["ok"]["reason"], "populationUnbound") << population;
    EXPECT_GE(population["ok"]["retainedObservations"].get<std::int64_t>(), 3) << population;
    for (const Json& observation : population["ok"]["observations"]) {
        const auto ordinal = observation["reference"]["lapOrdinal"].get<std::int64_t>();
        ASSERT_GE(ordinal, 1) << observation;
        EXPECT_NEAR(observation["seconds"].get<double>(), lap_seconds.at(static_cast<std::size_t>(ordinal - 1)), frame)
            << observation;
    }

    // The strategy on the fuel in the car and the tank the simulator
    // reports: 20 laps at 2 litres, a reserve of one lap, with somewhat over
    // 31 litres on board and a 110-litre tank, make one stop.
    const Json strategy = e2e::poll(
        p, {{"cmd", "get_live_strategy"}, {"args", {{"policy", explicit_consumption_policy(2.0, 20)}}}}, with_source);
    ASSERT_TRUE(strategy.contains("ok")) << strategy;
    const Json& answer = strategy["ok"];
    ASSERT_EQ(answer["state"], "estimated") << answer;
    EXPECT_EQ(answer["reason"], "none") << answer;
    const Json& fuel_plan = answer["plan"];
    ASSERT_TRUE(fuel_plan.is_object()) << answer;
    // Fuel read in the fifth lap: between its start and a whole lap's use later.
    const double fuel_at_lap_five = plan.fuel_start - 4 * plan.fuel_per_lap;
    EXPECT_LE(fuel_plan["currentFuelLitres"].get<double>(), fuel_at_lap_five + 1e-3) << fuel_plan;
    EXPECT_GT(fuel_plan["currentFuelLitres"].get<double>(), fuel_at_lap_five - plan.fuel_per_lap) << fuel_plan;
    EXPECT_EQ(fuel_plan["tankCapacityLitres"], 110.0) << fuel_plan;
    EXPECT_EQ(fuel_plan["racingLapsFromNow"], 20) << fuel_plan;
    EXPECT_EQ(fuel_plan["consumptionLitresPerLap"], 2.0) << fuel_plan;
    EXPECT_EQ(fuel_plan["minimumFuelStops"], 1) << fuel_plan;
    ASSERT_EQ(fuel_plan["stops"].size(), 1u) << fuel_plan;
    // iRacing's adapter is never qualified, so no stop is recommended from it.
    EXPECT_EQ(answer["recommendation"], "unavailable") << answer;
    EXPECT_EQ(answer["recommendationReason"], "sourceUnqualified") << answer;

    (*player)->stop();
    p.close_input();
    EXPECT_EQ(p.exit_code(), 0);
}

}  // namespace
}  // namespace zv::app
