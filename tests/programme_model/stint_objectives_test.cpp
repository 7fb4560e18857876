/*
 * Exercises two readers of stored programme JSON: one turns a stored plan into checked objectives,
 * the other finds which stint of a phase a run belongs to. Version-1 runs are matched by comparing
 * ids, roles and measures with the phase, version-2 runs by judging their sealed evidence against
 * the phase's item. Separate helpers build the phase side, whose measures carry stint and role,
 * and the stored side, whose measures do not, so a test can alter one without the other. An empty
 * result covers both no match and input that cannot be read.
 */
#include "programme_model/stint_objectives.hpp"

#include "support/programme_evidence.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zv::programme_model {
namespace {

Json so_laps_measure(Json stint, const char* role, int min_laps) {
    return Json{{"stint", std::move(stint)}, {"role", role}, {"kind", "laps"},
                {"params", Json{{"minLaps", min_laps}, {"consecutive", true}}}};
}

Json so_item(const std::string& id, Json measure) {
    return Json{{"id", id}, {"label", "Label " + id}, {"completed", false}, {"measure", std::move(measure)}};
}

// A stored objective: the measure as a stored result keeps it.
Json so_stored(const std::string& id, int min_laps) {
    return Json{{"itemId", id},
                {"measure", Json{{"kind", "laps"}, {"params", Json{{"minLaps", min_laps}, {"consecutive", true}}}}}};
}

Json so_plan(Json primary, Json conditions) {
    return Json{{"stint", Json{{"primary", std::move(primary)}, {"conditions", std::move(conditions)}}}};
}

// Stint 1: primary "p1" (3 laps), conditions "c-b" and "c-a"; stint 2: "p2".
Json so_v1_phase() {
    // c-b stands before c-a here, so a comparison by position would fail against a plan sorted by
    // id. A later test reaches p2 as items[3], which ties it to this order.
    return Json{{"id", "phase-1"},
                {"sessionType", "fp1"},
                {"items", Json::array({so_item("p1", so_laps_measure(1, "primary", 3)),
                                       so_item("c-b", so_laps_measure(1, "condition", 2)),
                                       so_item("c-a", so_laps_measure(1, "condition", 1)),
                                       so_item("p2", so_laps_measure(2, "primary", 5))})}};
}

TEST(StintObjectives, StoredStintsReadOnlyWhenEveryObjectiveIsAcceptable) {
    // The two ids straddle the limit. id64 just fits; id65 has 63 letters and one emoji, which
    // makes 64 code points but 63 + 2 = 65 code units, so a reader that counts code points would
    // accept it.
    const std::string id64(64, 'x');
    // U+1F600 is two UTF-16 code units.
    const std::string id65 = std::string(63, 'x') + "\xF0\x9F\x98\x80";
    const struct {
        const char* name;
        Json plan;
        bool readable;
    } cases[] = {
        {"two conditions", so_plan(so_stored("p1", 3), Json::array({so_stored("c1", 1), so_stored("c2", 1)})), true},
        {"three conditions",
         so_plan(so_stored("p1", 3), Json::array({so_stored("c1", 1), so_stored("c2", 1), so_stored("c3", 1)})), false},
        {"id of 64 code units", so_plan(so_stored(id64, 3), Json::array()), true},
        {"id of 65 code units", so_plan(so_stored(id65, 3), Json::array()), false},
        {"id of spaces", so_plan(so_stored("   ", 3), Json::array()), false},
        {"one id twice", so_plan(so_stored("p1", 3), Json::array({so_stored("p1", 1)})), false},
        {"an unreadable condition", so_plan(so_stored("p1", 3), Json::array({Json{{"itemId", "c1"}}})), false},
        {"conditions not a list", so_plan(so_stored("p1", 3), Json::object()), false},
        {"no stint", Json{{"primary", so_stored("p1", 3)}}, false},
        {"an invalid measure", so_plan(so_stored("p1", 0), Json::array()), false},
    };
    // One bad condition makes the whole plan unreadable; the reader does not return a shortened
    // list.
    for (const auto& c : cases) EXPECT_EQ(stored_stint_objectives(c.plan).has_value(), c.readable) << c.name;

    // Conditions are sorted, and a fast lap against the ideal lap gets its default margin.
    Json best = so_stored("p1", 3);
    // No margin is stored here, so the reader has to supply the 200 ms checked below.
    best["measure"] = Json{{"kind", "bestLap"}, {"params", Json{{"mode", "idealHalfway"}}}};
    const auto read = stored_stint_objectives(so_plan(best, Json::array({so_stored("c2", 1), so_stored("c1", 1)})));
    // An empty result must end the test here, because the next lines dereference it. The
    // holds_alternative checks below do the same for std::get, which throws on the wrong
    // alternative.
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->conditions[0].item_id, "c1");
    ASSERT_TRUE(std::holds_alternative<BestLapV1>(read->primary.measure));
    const auto& mode = std::get<BestLapV1>(read->primary.measure).mode;
    ASSERT_TRUE(std::holds_alternative<IdealHalfway>(mode));
    EXPECT_EQ(std::get<IdealHalfway>(mode).margin_ms, 200.0);
}

TEST(StintObjectives, AVersionOneRunMatchesTheStintWithItsObjectives) {
    // The phase holds c-b, then c-a, so in_order differs from it and reordered agrees. Both must
    // match, which shows that position carries no weight.
    const Json in_order = so_plan(so_stored("p1", 3), Json::array({so_stored("c-a", 1), so_stored("c-b", 2)}));
    const Json reordered = so_plan(so_stored("p1", 3), Json::array({so_stored("c-b", 2), so_stored("c-a", 1)}));
    EXPECT_EQ(planned_stint_of_run(so_v1_phase(), in_order), 1u);
    EXPECT_EQ(planned_stint_of_run(so_v1_phase(), reordered), 1u) << "conditions in another order";
    // p2 has no conditions in stint 2, so an empty list is a full match and stint 1's conditions
    // are not held against it.
    EXPECT_EQ(planned_stint_of_run(so_v1_phase(), so_plan(so_stored("p2", 5), Json::array())), 2u);

    // A matching primary does not make up for a condition left out. c-a agrees in id and lap
    // count, but it has the condition role in the phase and so cannot select a stint.
    const struct {
        const char* name;
        Json phase;
        Json plan;
    } misses[] = {
        {"a condition missing", so_v1_phase(), so_plan(so_stored("p1", 3), Json::array({so_stored("c-a", 1)}))},
        {"another lap count", so_v1_phase(), so_plan(so_stored("p2", 4), Json::array())},
        {"the primary is a condition of the phase", so_v1_phase(),
         so_plan(so_stored("c-a", 1), Json::array())},
        {"an unknown primary", so_v1_phase(), so_plan(so_stored("p9", 5), Json::array())},
    };
    for (const auto& c : misses) EXPECT_FALSE(planned_stint_of_run(c.phase, c.plan).has_value()) << c.name;

    const Json p2 = so_plan(so_stored("p2", 5), Json::array());
    auto twice = so_v1_phase();
    // The copy sits in stint 3 with the same measure, so p2 could mean stint 2 or 3, and neither
    // is chosen.
    twice["items"].push_back(so_item("p2", so_laps_measure(3, "primary", 5)));
    EXPECT_FALSE(planned_stint_of_run(twice, p2).has_value()) << "the primary's item twice";
    // The stint number is read from the phase's JSON: 7, 0 and the fraction 1.5 are refused, not
    // clamped or rounded.
    for (const Json& stint : {Json(7), Json(0), Json(1.5)}) {
        auto numbered = so_v1_phase();
        numbered["items"][3]["measure"]["stint"] = stint;
        EXPECT_FALSE(planned_stint_of_run(numbered, p2).has_value()) << stint.dump();
    }
    auto two_primaries = so_v1_phase();
    // p2 itself still agrees with the plan, but a stint must have a single primary to be matched.
    two_primaries["items"].push_back(so_item("p3", so_laps_measure(2, "primary", 5)));
    EXPECT_FALSE(planned_stint_of_run(two_primaries, p2).has_value()) << "a second primary in the stint";
}

TEST(StintObjectives, AVersionTwoRunMatchesTheStintItsEvidenceMeets) {
    const Json combo{{"carId", "67"}, {"layoutId", nullptr}, {"sim", "iracing"}, {"trackId", "341"}};
    // Version-2 measures run in stint 1 only.
    const auto phase_of = [](int min_laps) {
        return Json{{"id", "phase-2"},
                    {"sessionType", "fp2"},
                    {"items", Json::array({test::v2_laps_item("short-run", 1, "primary", min_laps)})}};
    };
    const Json phase = phase_of(5);
    // The stored primary has an id but no measure. The lap count comes from the phase's item, and
    // the evidence decides whether it is met.
    const auto plan_for = [&](const std::string& item_id) {
        return Json{{"_v2Combo", combo},
                    {"_v2Evidence", test::sealed_evidence("user-1", "production", combo)},
                    {"_v2Owner", "user-1"},
                    {"_v2Environment", "production"},
                    {"stint", Json{{"primary", Json{{"itemId", item_id}}}, {"conditions", Json::array()}}}};
    };
    EXPECT_EQ(planned_stint_of_run(phase, plan_for("short-run")), 1u);
    // The evidence holds six clean laps, enough for 5 but not for 10, so unlike in version 1 the
    // lap target need not equal a stored one.
    EXPECT_FALSE(planned_stint_of_run(phase_of(10), plan_for("short-run")).has_value()) << "six laps of ten";
    EXPECT_FALSE(planned_stint_of_run(phase, plan_for("long-run")).has_value()) << "run for another item";

    auto tampered = plan_for("short-run");
    // The number of clean laps is unchanged, so the stale digest is what rejects this run.
    tampered["_v2Evidence"]["laps"][0]["timeMs"] = 80000.0;
    EXPECT_FALSE(planned_stint_of_run(phase, tampered).has_value());
    auto foreign = plan_for("short-run");
    foreign["_v2Owner"] = "user-2";
    EXPECT_FALSE(planned_stint_of_run(phase, foreign).has_value());

    auto unreadable = phase;
    // short-run alone would match, but an item whose measure has no params makes the phase
    // unusable as a whole.
    unreadable["items"].push_back(Json{{"id", "x"}, {"measure", Json{{"kind", "laps"}}}});
    EXPECT_FALSE(planned_stint_of_run(unreadable, plan_for("short-run")).has_value()) << "one item does not parse";
}

}  // namespace
}  // namespace zv::programme_model
