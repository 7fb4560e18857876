/*
 * Checks the JSON form of a strategy policy and its range rules as two separate gates: reading
 * refuses wrong shapes, keys and types, and is_valid_strategy_policy judges the numbers
 * afterwards. The tests start from the fixture's valid policy and change what they are about, so a
 * failure points at that change. Text passes through the strict parser before the reader, while
 * the tables of bad input edit a Json value or a policy directly and skip the parser. The exact
 * text is pinned once, and a round trip covers the other variants.
 */
#include "strategy/strategy_policy.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "strategy_policy_fixture.hpp"

namespace zv::strategy {
namespace {

using core::Json;
using testing::valid_strategy_policy;

Json policy_json_value(const StrategyPolicy& policy) { return strategy_policy_json(policy); }

// Parses and reads in one go and hands on the error of whichever step fails. A parse failure is
// also recorded as a test failure, since callers here pass text that must be well-formed; the
// early return keeps an empty result from being dereferenced.
std::expected<StrategyPolicy, core::JsonError> read_policy_text(std::string_view text) {
    auto value = core::parse_strict(text);
    EXPECT_TRUE(value.has_value()) << text;
    if (!value) return std::unexpected(value.error());
    return read_strategy_policy(*value);
}

// Compares the whole text, so a renamed key, another key order or another number format shows up
// here. Doubles with whole values keep their fraction (1.0, 100.0), integers have none, and empty
// optionals are written as null instead of being left out.
TEST(StrategyPolicy, WritesCompactTextInRecordOrder) {
    StrategyPolicy p = valid_strategy_policy();
    p.stop_windows = {StopWindowRule{1, 3, 9}};
    p.horizon = HorizonExplicitRemainingSeconds{3600.0, PaceExplicitSeconds{92.25}};
    p.service.tyre_service_seconds = std::nullopt;
    EXPECT_EQ(write_strategy_policy(p),
              R"({"schemaVersion":1,"policyVersion":"divuved-explicit-live-strategy-v1","revision":1,)"
              R"("consumption":{"kind":"explicitLitresPerLap","value":2.5},"reserveLaps":1.0,"extraRacingLaps":0,)"
              R"("overtimeSeconds":0.0,"horizon":{"kind":"explicitRemainingSeconds","value":3600.0,)"
              R"("pace":{"kind":"explicitSeconds","value":92.25}},"tank":{"kind":"explicitLitres","value":100.0},)"
              R"("maximumFutureLegLaps":null,"requiredRemainingStops":0,"maximumStops":4,)"
              R"("stopWindows":[{"stop":1,"earliestLapFromNow":3,"latestLapFromNow":9}],"refuelAllowed":true,)"
              R"("rounding":{"kind":"exactLitres"},"service":{"fuelRateLitresPerSecond":2.0,)"
              R"("fixedStationarySeconds":5.0,"changeTyresEachStop":false,"tyreServiceSeconds":null,)"
              R"("overlap":"sequential","pitLaneLossSeconds":20.0}})");
}

// What a policy does not change stays as the fixture has it, so the explicit consumption, tank and
// rounding forms go round as well. The policies are compared for equality and their texts for
// identity, because either check alone can miss a loss.
TEST(StrategyPolicy, WriteReadWriteIsStableForEveryVariant) {
    std::vector<StrategyPolicy> policies;
    for (int i = 0; i < 5; ++i) policies.push_back(valid_strategy_policy());
    policies[0].consumption = ConsumptionNativeEligibleLast{5};
    policies[0].horizon = HorizonNativeLapLimit{};
    policies[0].tank = TankNativeOnly{};
    policies[1].consumption = ConsumptionPartialObservedLast{8};
    policies[1].horizon = HorizonNativeTimeLimit{PaceObservedCrossingPopulation{}};
    policies[1].rounding = RoundingCeilingIncrement{0.1};
    // As a double this sum is 0.30000000000000004, so the round trip holds only if enough digits
    // are written; 0.3 would read back as a different number.
    policies[2].horizon = HorizonEarlierOfNativeLimits{PaceExplicitSeconds{0.1 + 0.2}};
    policies[2].maximum_future_leg_laps = 12;
    // Negative zero equals 0.0 when doubles are compared, so a sign lost in reading would show
    // only in the comparison of the two texts.
    policies[2].reserve_laps = -0.0;
    policies[3].horizon = HorizonExplicitRemainingSeconds{1e-7, PaceObservedCrossingPopulation{}};
    // The reverse of the fixture: the optionals it fills are empty here and the tyre time it
    // leaves empty is filled, so both states of each one go round.
    policies[3].service = ServicePolicy{.fuel_rate_litres_per_second = std::nullopt,
                                        .fixed_stationary_seconds = std::nullopt,
                                        .change_tyres_each_stop = true,
                                        .tyre_service_seconds = 12.5,
                                        .overlap = ServiceOverlap::fuel_and_tyres_simultaneous,
                                        .pit_lane_loss_seconds = std::nullopt};
    // Deliberately not in stop order, so that sorting the rules on the way would show up as a
    // difference.
    policies[4].stop_windows = {StopWindowRule{2, 0, 10}, StopWindowRule{1, 1, 1}};
    for (const StrategyPolicy& p : policies) {
        const std::string text = write_strategy_policy(p);
        auto back = read_policy_text(text);
        // The streamed message is evaluated only when the assertion fails, so error() is not
        // called on a result that holds a value.
        ASSERT_TRUE(back.has_value()) << text << ": " << back.error().message;
        EXPECT_EQ(*back, p) << text;
        EXPECT_EQ(write_strategy_policy(*back), text);
    }
}

// The reader also takes a plain array in place of the object, where position stands for the key.
// Only the top level is turned into an array; nested values such as the service stay objects.
TEST(StrategyPolicy, ReadsTheArrayOfItsValuesButNotAShorterOne) {
    const StrategyPolicy p = valid_strategy_policy();
    const Json object = policy_json_value(p);
    Json array = Json::array();
    for (const auto& [key, value] : object.items()) array.push_back(value);
    auto read = read_strategy_policy(array);
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ(*read, p);
    // One value too few is refused, although the object form may leave out an optional key.
    array.erase(array.size() - 1);
    EXPECT_FALSE(read_strategy_policy(array).has_value());
}

TEST(StrategyPolicy, AbsentAndNullOptionalNumbersReadAlike) {
    Json with_null = policy_json_value(valid_strategy_policy());
    Json without = with_null;
    without.erase("maximumFutureLegLaps");
    without["service"].erase("tyreServiceSeconds");
    without["service"].erase("pitLaneLossSeconds");
    auto a = read_strategy_policy(with_null);
    auto b = read_strategy_policy(without);
    ASSERT_TRUE(a.has_value());
    ASSERT_TRUE(b.has_value()) << b.error().message;
    EXPECT_FALSE(b->maximum_future_leg_laps.has_value());
    EXPECT_FALSE(b->service.pit_lane_loss_seconds.has_value());
    // The erased key held the fixture's 20.0, so the two policies really differ there. Putting it
    // back leaves only missing against null to compare.
    b->service.pit_lane_loss_seconds = a->service.pit_lane_loss_seconds;
    EXPECT_EQ(*a, *b);
}

TEST(StrategyPolicy, RefusesAtReadingTime) {
    struct Case {
        const char* name;
        std::function<void(Json&)> change;
    };
    const std::vector<Case> cases = {
        {"unknown top-level key", [](Json& j) { j["extra"] = 1; }},
        {"unknown key in service", [](Json& j) { j["service"]["tyreCompound"] = "soft"; }},
        {"unknown key in a stop window",
         [](Json& j) {
             // The first three fields form a proper rule, stop 1 from lap 0 to lap 2, so only the
             // extra key can cause the refusal.
             j["stopWindows"] =
                 Json::array({Json{{"stop", 1}, {"earliestLapFromNow", 0}, {"latestLapFromNow", 2}, {"x", 0}}});
         }},
        {"missing required key", [](Json& j) { j.erase("reserveLaps"); }},
        {"missing kind",
         [](Json& j) {
             // The alternative must not be inferred from the fields that happen to be present.
             j["tank"] = Json{{"value", 10.0}};
         }},
        {"unknown kind",
         [](Json& j) {
             j["tank"] = Json{{"kind", "guessed"}};
         }},
        {"missing variant field",
         [](Json& j) {
             j["consumption"] = Json{{"kind", "nativeEligibleLast"}};
         }},
        {"missing nested pace",
         [](Json& j) {
             j["horizon"] = Json{{"kind", "nativeTimeLimit"}};
         }},
        {"unknown nested pace kind",
         [](Json& j) {
             // The outer kind is right and the error sits one level down, so a failure in the
             // nested pace has to carry outward.
             j["horizon"] = Json{{"kind", "nativeTimeLimit"}, {"pace", Json{{"kind", "guess"}}}};
         }},
        {"count beyond 8 bits",
         [](Json& j) {
             // 256 is the first value past 8 bits (0 to 255). A plain narrowing cast would turn it
             // into 0, so the range has to be checked before converting.
             j["consumption"] = Json{{"kind", "partialObservedLast"}, {"count", 256}};
         }},
        {"negative revision", [](Json& j) { j["revision"] = -1; }},
        {"float for an integer", [](Json& j) { j["extraRacingLaps"] = 1.5; }},
        {"text for a bool", [](Json& j) { j["refuelAllowed"] = "yes"; }},
        {"text for a float", [](Json& j) { j["reserveLaps"] = "1"; }},
        {"unknown overlap", [](Json& j) { j["service"]["overlap"] = "parallel"; }},
        {"tank as a bare string", [](Json& j) { j["tank"] = "nativeOnly"; }},
        {"null for a required number", [](Json& j) { j["overtimeSeconds"] = nullptr; }},
    };
    for (const Case& c : cases) {
        // Built anew for each case, so that changes do not pile up and a refusal has one cause.
        Json j = policy_json_value(valid_strategy_policy());
        c.change(j);
        EXPECT_FALSE(read_strategy_policy(j).has_value()) << c.name;
    }
}

TEST(StrategyPolicy, Validation) {
    struct Case {
        const char* name;
        std::function<void(StrategyPolicy&)> change;
        bool valid;
    };
    // Pairs of cases fix an exact edge: revision 2^53 - 1 passes and 2^53 fails, native count 4
    // fails and 5 passes. A partial count of 3 passes, so the minimum of the count depends on its
    // kind.
    const std::vector<Case> cases = {
        {"as built", [](StrategyPolicy&) {}, true},
        {"revision 0", [](StrategyPolicy& p) { p.revision = 0; }, false},
        {"revision 2^53", [](StrategyPolicy& p) { p.revision = 9007199254740992ULL; }, false},
        {"revision 2^53 - 1", [](StrategyPolicy& p) { p.revision = 9007199254740991ULL; }, true},
        {"schema 2", [](StrategyPolicy& p) { p.schema_version = 2; }, false},
        {"other method", [](StrategyPolicy& p) { p.policy_version = "divuved-explicit-live-strategy-v2"; }, false},
        {"count 4", [](StrategyPolicy& p) { p.consumption = ConsumptionNativeEligibleLast{4}; }, false},
        {"count 5", [](StrategyPolicy& p) { p.consumption = ConsumptionNativeEligibleLast{5}; }, true},
        {"partial count 3", [](StrategyPolicy& p) { p.consumption = ConsumptionPartialObservedLast{3}; }, true},
        {"litres per lap 0", [](StrategyPolicy& p) { p.consumption = ConsumptionExplicitLitresPerLap{0.0}; }, false},
        {"litres per lap NaN", [](StrategyPolicy& p) { p.consumption = ConsumptionExplicitLitresPerLap{std::nan("")}; },
         false},
        {"two rules for stop 2",
         [](StrategyPolicy& p) {
             // Each window is in order by itself; what is refused is the second rule for the same
             // stop.
             p.stop_windows = {StopWindowRule{2, 0, 5}, StopWindowRule{2, 1, 6}};
         },
         false},
        {"rule for stop 3 of 2",
         [](StrategyPolicy& p) {
             // The maximum is lowered along with the rule, since under the fixture's 4 stops a
             // rule for stop 3 would be in range.
             p.maximum_stops = 2;
             p.stop_windows = {StopWindowRule{3, 0, 5}};
         },
         false},
        {"rule for stop 0",
         [](StrategyPolicy& p) {
             // Stops count from 1, so 0 names no stop even with a proper lap range.
             p.stop_windows = {StopWindowRule{0, 0, 5}};
         },
         false},
        {"rule earliest after latest",
         [](StrategyPolicy& p) {
             p.stop_windows = {StopWindowRule{1, 6, 5}};
         },
         false},
        {"rule latest beyond 100000",
         [](StrategyPolicy& p) {
             p.stop_windows = {StopWindowRule{1, 0, 100001}};
         },
         false},
        {"leg cap 0", [](StrategyPolicy& p) { p.maximum_future_leg_laps = 0; }, false},
        {"leg cap 100000", [](StrategyPolicy& p) { p.maximum_future_leg_laps = 100000; }, true},
        {"required 3 of 2",
         [](StrategyPolicy& p) {
             // The refusal comes from comparing the two fields: 3 stops required, only 2 allowed.
             p.required_remaining_stops = 3;
             p.maximum_stops = 2;
         },
         false},
        {"33 stops", [](StrategyPolicy& p) { p.maximum_stops = 33; }, false},
        {"explicit pace 0", [](StrategyPolicy& p) { p.horizon = HorizonNativeTimeLimit{PaceExplicitSeconds{0.0}}; },
         false},
        {"explicit pace 36000",
         [](StrategyPolicy& p) { p.horizon = HorizonEarlierOfNativeLimits{PaceExplicitSeconds{36000.0}}; }, true},
        {"remaining laps 100001", [](StrategyPolicy& p) { p.horizon = HorizonExplicitRemainingLaps{100001}; }, false},
        {"remaining seconds beyond a week",
         [](StrategyPolicy& p) {
             // A week is 7 * 86400 = 604800 seconds, so this is half a second too long.
             p.horizon = HorizonExplicitRemainingSeconds{604800.5, PaceObservedCrossingPopulation{}};
         },
         false},
        {"remaining seconds with pace 0",
         [](StrategyPolicy& p) {
             // The pace nested in this horizon is checked too, not just the one in the native time
             // limit.
             p.horizon = HorizonExplicitRemainingSeconds{60.0, PaceExplicitSeconds{0.0}};
         },
         false},
        {"tank 0 litres", [](StrategyPolicy& p) { p.tank = TankExplicitLitres{0.0}; }, false},
        {"rounding 100.5 litres", [](StrategyPolicy& p) { p.rounding = RoundingCeilingIncrement{100.5}; }, false},
        {"reserve -0.0", [](StrategyPolicy& p) { p.reserve_laps = -0.0; }, true},
        {"reserve negative", [](StrategyPolicy& p) { p.reserve_laps = -0.5; }, false},
        {"reserve infinite", [](StrategyPolicy& p) { p.reserve_laps = std::numeric_limits<double>::infinity(); },
         false},
        {"extra laps 1001", [](StrategyPolicy& p) { p.extra_racing_laps = 1001; }, false},
        {"overtime NaN", [](StrategyPolicy& p) { p.overtime_seconds = std::nan(""); }, false},
        {"fixed stationary 0", [](StrategyPolicy& p) { p.service.fixed_stationary_seconds = 0.0; }, true},
        {"fuel rate 0", [](StrategyPolicy& p) { p.service.fuel_rate_litres_per_second = 0.0; }, false},
        {"pit lane NaN", [](StrategyPolicy& p) { p.service.pit_lane_loss_seconds = std::nan(""); }, false},
        {"tyre time beyond 10 h", [](StrategyPolicy& p) { p.service.tyre_service_seconds = 36000.5; }, false},
    };
    for (const Case& c : cases) {
        StrategyPolicy p = valid_strategy_policy();
        c.change(p);
        EXPECT_EQ(is_valid_strategy_policy(p), c.valid) << c.name;
    }
}

// Validation refuses both count 4 and revision 0, yet the reader takes them because their types
// are right. Code that needs a usable policy must therefore validate after reading.
TEST(StrategyPolicy, ReadsButDoesNotValidateRanges) {
    Json j = policy_json_value(valid_strategy_policy());
    j["consumption"] = Json{{"kind", "nativeEligibleLast"}, {"count", 4}};
    j["revision"] = 0;
    auto read = read_strategy_policy(j);
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_FALSE(is_valid_strategy_policy(*read));
}

TEST(StrategyPolicy, NegativeZeroCountsAsZero) {
    std::string text = write_strategy_policy(valid_strategy_policy());
    // The assertion returns from the lambda only: a missing key fails the test but does not end
    // it. It also keeps replace() from being called with npos, which would throw.
    const auto replace = [&text](std::string_view from, std::string_view to) {
        const auto at = text.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        text.replace(at, from.size(), to);
    };
    // Integer -0 must read as 0 in an unsigned field instead of being refused as negative.
    replace(R"("extraRacingLaps":0)", R"("extraRacingLaps":-0)");
    replace(R"("overtimeSeconds":0.0)", R"("overtimeSeconds":-0.0)");
    auto read = read_policy_text(text);
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ(read->extra_racing_laps, 0U);
    EXPECT_TRUE(is_valid_strategy_policy(*read));
}

}  // namespace
}  // namespace zv::strategy
