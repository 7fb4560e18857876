/*
 * Checks how a stored stint result is judged again from its own evidence, first against one
 * measure and then as a whole met run. Stored holds an editable evidence document. A test changes
 * it, and judge then seals it and derives a matching context, so a refusal comes from the changed
 * field and not from a stale digest. The outcome path wraps sealed evidence with owner,
 * environment and combo for is_met_run, where an edit made after sealing must be noticed. Whether
 * a test edits before or after sealing therefore decides what it proves.
 */
#include "programme_model/reevaluate.hpp"

#include "core/json.hpp"
#include "support/programme_evidence.hpp"

#include <gtest/gtest.h>

namespace zv::programme_model {
namespace {

Json combo() { return Json{{"sim", "iracing"}, {"carId", "67"}, {"trackId", "219"}, {"layoutId", "gp"}}; }

// Stored evidence as the results writer leaves it, sealed with its digests.
struct Stored {
    // Tests edit this freely. Its digests may be stale, since sealed works on a copy and replaces
    // them there.
    Json evidence;

    Stored() : evidence(test::sealed_evidence("user-1", "production", combo())) {}

    // The baseline is sealed first because the outer digest covers the baseline together with its
    // digest; in the reverse order the outer one would be stale at once. A null baseline has
    // nothing to seal and stays null.
    Json sealed() const {
        Json e = evidence;
        if (e["baseline"].is_object()) {
            e["baseline"].erase("digest");
            e["baseline"]["digest"] = core::canonical_sha256_hex(e["baseline"]);
        }
        // A digest cannot cover itself, so the old one goes before hashing. A reader must drop the
        // same key, as context_of does, to reach the same value.
        e.erase("digest");
        e["digest"] = core::canonical_sha256_hex(e);
        return e;
    }

    // Owner, environment and combo are fixed here and not read from the evidence, so a changed
    // ownerId in the evidence shows up as evidence_context_mismatch. Both digests are recomputed
    // without their own key, while the outer one still includes the baseline's digest, just as in
    // sealed.
    static Json context_of(const Json& sealed) {
        Json without = sealed;
        without.erase("digest");
        Json baseline = sealed["baseline"];
        if (baseline.is_object()) baseline.erase("digest");
        return Json{{"ownerId", "user-1"},
                    {"environment", "production"},
                    {"combo", combo()},
                    {"verifiedEvidenceDigest", core::canonical_sha256_hex(without)},
                    {"verifiedBaselineDigest",
                     baseline.is_null() ? Json(nullptr) : Json(core::canonical_sha256_hex(baseline))}};
    }

    EvidenceVerdict judge(const Json& measure) const {
        const Json e = sealed();
        return reevaluate_objective(measure, e, context_of(e));
    }

    // The stored result's outcome as the activation carries it.
    Json outcome(std::string primary = "p1") const {
        // The primary carries an item id and no measure; is_met_run takes the measure from the
        // planned stint.
        return Json{{"_v2Combo", combo()},
                    {"_v2Evidence", sealed()},
                    {"_v2Owner", "user-1"},
                    {"_v2Environment", "production"},
                    {"stint", Json{{"primary", Json{{"itemId", std::move(primary)}}}}}};
    }
};

Json laps_measure(int min, bool consecutive = true) {
    return Json{{"kind", "laps"}, {"params", Json{{"minLaps", min}, {"consecutive", consecutive}}}};
}
Json consistency_measure(double sigma, double pace) {
    return Json{{"kind", "consistency"},
                {"params", Json{{"lastN", 5}, {"maxSigmaPct", sigma}, {"maxPaceDeltaPct", pace}}}};
}
Json best_lap_measure(std::string conditions) {
    return Json{{"kind", "bestLap"},
                {"params", Json{{"mode", "idealHalfway"}, {"toleranceMs", 1000}, {"idealConditions", conditions}}}};
}

TEST(Reevaluate, JudgesStoredEvidenceByKind) {
    Stored s;
    auto v = s.judge(laps_measure(6));
    EXPECT_EQ(v.verdict, VerdictWord::met) << v.reason;
    EXPECT_EQ(v.laps.size(), 6U);
    // sigma 150 ms of a 89,500 ms best is 0.168 %; the mean 90,000 is 0.56 % off the best.
    v = s.judge(consistency_measure(0.2, 1));
    EXPECT_EQ(v.verdict, VerdictWord::met) << v.reason;
    EXPECT_EQ(v.reason, "joint_window_proven");
    // The 1,000 ms tolerance does not lift the target above the baseline's 89,500 ms best, so the
    // fastest stored lap misses by 350 ms.
    v = s.judge(best_lap_measure("similar"));
    EXPECT_EQ(v.verdict, VerdictWord::missed) << "best 89,850 against a target of 89,500";
    EXPECT_EQ(s.judge(best_lap_measure("any")).reason, "baseline_conditions_mismatch");
}

// A stint the plan allowed and the live engine judged met is met from its
// stored result too: the plan's own ranges, wider than the narrow contract.
TEST(Reevaluate, ConsistencyUsesThePlansOwnRanges) {
    Stored s;
    // Lap 1 slow: its window has sigma 1.06 %, over a 1 % limit; the window of
    // laps 2-6 (0.17 %) proves the objective.
    s.evidence["laps"][0]["timeMs"] = 92350.0;
    // A limit of 1.05 % sits just under the first window's 1.06 %, so laps 1 to 5 fail and the
    // search has to move on by one lap.
    auto v = s.judge(consistency_measure(1.05, 5));
    EXPECT_EQ(v.laps, (std::vector<std::string>{"lap-2", "lap-3", "lap-4", "lap-5", "lap-6"}));
    // Limits a plan accepts past the narrower 0.05-1 % and 0-3 %.
    v = s.judge(consistency_measure(2, 5));
    EXPECT_EQ(v.verdict, VerdictWord::met) << v.reason;
    // 5 % and 10 % are still accepted, while 5.01 %, 10.5 % and 0.04 % are refused as a contract
    // instead of being judged as misses.
    EXPECT_EQ(s.judge(consistency_measure(5, 10)).verdict, VerdictWord::met);
    EXPECT_EQ(s.judge(consistency_measure(5.01, 5)).reason, "unsupported_contract");
    EXPECT_EQ(s.judge(consistency_measure(2, 10.5)).reason, "unsupported_contract");
    EXPECT_EQ(s.judge(consistency_measure(0.04, 5)).reason, "unsupported_contract");
}

TEST(Reevaluate, RefusesWhatItCannotVouchFor) {
    struct Case {
        const char* name;
        void (*change)(Json& evidence);
        Json measure;
        const char* reason;
    };
    const Case cases[] = {
        {"policy differs by a character", [](Json& e) { e["policyVersion"] = "preparation-v2.2"; }, laps_measure(3),
         "unsupported_contract"},
        {"owner differs from the stored owner", [](Json& e) { e["ownerId"] = "user-2"; }, laps_measure(3),
         "evidence_context_mismatch"},
        {"another track", [](Json& e) { e["combo"]["trackId"] = "220"; }, laps_measure(3), "evidence_context_mismatch"},
        {"consistency without a baseline", [](Json& e) { e["baseline"] = nullptr; }, consistency_measure(1, 3),
         "compatible_frozen_baseline_required"},
        {"baseline of another track",
         [](Json& e) { e["baseline"]["combo"]["trackId"] = "220"; }, consistency_measure(1, 3),
         "compatible_frozen_baseline_required"},
        {"ideal slower than best", [](Json& e) { e["baseline"]["idealLapMs"] = 89600.0; }, laps_measure(3),
         "unsupported_contract"},
        {"a lap id twice", [](Json& e) { e["laps"][3]["lapId"] = "lap-2"; }, laps_measure(3), "unsupported_contract"},
        {"continuity A, B, A",
         [](Json& e) {
             // Lap 3 leaves for c2 and lap 4 returns to c1. If an id could come back after
             // another, two separate stretches might pass as one.
             e["laps"][2]["continuityId"] = "c2";
             e["laps"][3]["continuityId"] = "c1";
         },
         laps_measure(3), "unsupported_contract"},
        {"ordinal going back", [](Json& e) { e["laps"][2]["ordinal"] = 1; }, laps_measure(3), "unsupported_contract"},
        {"closed before started", [](Json& e) { e["driven"]["closedAt"] = "2026-12-19T19:59:59Z"; }, laps_measure(3),
         "unsupported_contract"},
        {"a key missing", [](Json& e) { e.erase("qualifying"); }, laps_measure(3), "unsupported_contract"},
        {"a lap key missing", [](Json& e) { e["laps"][0].erase("valid"); }, laps_measure(3), "unsupported_contract"},
        {"an unknown off-track word", [](Json& e) { e["laps"][0]["offTrack"] = "maybe"; }, laps_measure(3),
         "unsupported_contract"},
        {"zero lap time", [](Json& e) { e["laps"][0]["timeMs"] = 0; }, laps_measure(3), "unsupported_contract"},
        {"qualifying attempts not the flying laps",
         [](Json& e) {
             // One attempt is listed, yet six laps are stored and none is marked as an out-lap, so
             // the list cannot be the flying laps.
             e["qualifying"] = Json{{"pitExitObserved", true}, {"outlapObserved", true}, {"closed", true},
                                    {"attempts", Json::array({Json{{"lapId", "lap-1"}, {"ordinal", 1}}})}};
         },
         laps_measure(3), "unsupported_contract"},
        {"missed with a truncated population",
         [](Json& e) {
             // With lap 3 invalid the longest run is laps 4 to 6, three of the four wanted. Laps
             // cut from the population might have supplied the fourth, so a miss cannot be
             // declared.
             e["populationComplete"] = false;
             e["laps"][2]["valid"] = false;
         },
         laps_measure(4), "truncated_population"},
    };
    for (const auto& c : cases) {
        // Fresh evidence per case keeps one edit from leaking into the next.
        Stored s;
        c.change(s.evidence);
        const auto v = s.judge(c.measure);
        EXPECT_EQ(v.verdict, VerdictWord::insufficient_evidence) << c.name;
        EXPECT_EQ(v.reason, c.reason) << c.name;
        EXPECT_TRUE(v.laps.empty()) << c.name;
    }

    Stored s;
    s.evidence["baseline"] = nullptr;
    EXPECT_EQ(s.judge(laps_measure(3)).verdict, VerdictWord::met) << "a laps objective needs no baseline";
    // Absent laps cannot undo a run already proven, so an incomplete population blocks a miss but
    // not a met.
    s.evidence["populationComplete"] = false;
    EXPECT_EQ(s.judge(laps_measure(3)).verdict, VerdictWord::met) << "met stays met";
    EXPECT_EQ(s.judge(Json{{"kind", "laps"}, {"params", Json{{"minLaps", 51}, {"consecutive", true}}}}).reason,
              "unsupported_contract");
}

TEST(Reevaluate, TenThousandLapsAtMost) {
    Stored s;
    Json laps = Json::array();
    // The limit is inclusive. One lap more makes the whole document unsupported, even though its
    // first 50 laps would prove the objective.
    for (std::uint64_t n = 1; n <= kMaxEvidenceLaps; ++n) laps.push_back(test::evidence_lap(n, 90000));
    s.evidence["laps"] = laps;
    EXPECT_EQ(s.judge(laps_measure(50)).verdict, VerdictWord::met);
    s.evidence["laps"].push_back(test::evidence_lap(kMaxEvidenceLaps + 1, 90000));
    EXPECT_EQ(s.judge(laps_measure(50)).reason, "unsupported_contract");
}

TEST(Reevaluate, QualifyingFromItsAttempts) {
    Stored s;
    // Lap 1 becomes the out-lap, so the flying laps are 2 to 6 and their attempt ordinals run from
    // 1 to 5, one less than the lap number.
    s.evidence["laps"][0]["outlap"] = true;
    Json attempts = Json::array();
    for (std::uint64_t n = 2; n <= 6; ++n) attempts.push_back(Json{{"lapId", "lap-" + std::to_string(n)}, {"ordinal", n - 1}});
    s.evidence["qualifying"] =
        Json{{"pitExitObserved", true}, {"outlapObserved", true}, {"closed", true}, {"attempts", attempts}};
    const Json quali{{"kind", "qualifying"},
                     {"params", Json{{"attempts", 3}, {"maxDeltaPct", 1}, {"idealConditions", "similar"}}}};
    // Three allowed attempts cover laps 2 to 4, and the verdict names just the one that proves the
    // target.
    const auto v = s.judge(quali);
    EXPECT_EQ(v.verdict, VerdictWord::met) << v.reason;
    EXPECT_EQ(v.laps, std::vector<std::string>{"lap-3"});
}

// The primary gets the id p1 to match the default item id in outcome.
PlannedStint stint(Measure primary, std::vector<PlannedObjective> conditions = {}) {
    return PlannedStint{.id = "s1", .label = "Stint", .primary = {"p1", "P", std::move(primary)}, .conditions = std::move(conditions)};
}

TEST(Reevaluate, MetRunFromTheStoredOutcome) {
    Stored s;
    const auto laps = stint(LapsV2{{.min_laps = 5, .consecutive = true}},
                            {{"c1", "C", ConsistencyV2{{.last_n = 5, .max_sigma_pct = 2, .max_pace_delta_pct = 5}}}});
    EXPECT_TRUE(is_met_run(laps, s.outcome()));
    EXPECT_FALSE(is_met_run(laps, s.outcome("p2"))) << "another primary";

    // This edit comes after sealing, so the recomputed digest no longer matches. Laps 2 to 6 would
    // still prove both objectives by themselves, which leaves the digest as the reason for the
    // refusal.
    auto edited = s.outcome();
    edited["_v2Evidence"]["laps"][0]["timeMs"] = 89000.0;  // digest left as it was
    EXPECT_FALSE(is_met_run(laps, edited));

    auto foreign = s.outcome();
    // The digest is intact here, but the evidence still names user-1 as its owner.
    foreign["_v2Owner"] = "user-2";
    EXPECT_FALSE(is_met_run(laps, foreign));
    auto no_combo = s.outcome();
    no_combo.erase("_v2Combo");
    EXPECT_FALSE(is_met_run(laps, no_combo));

    // The version-2 primary would hold by itself; one condition that cannot be met from evidence
    // is enough to fail the run.
    const auto v1_condition = stint(LapsV2{{.min_laps = 5, .consecutive = true}}, {{"c1", "C", LapsV1{{.min_laps = 1}}}});
    EXPECT_FALSE(is_met_run(v1_condition, s.outcome())) << "a version-1 measure is never met from evidence";
    EXPECT_FALSE(is_met_run(stint(LapsV2{{.min_laps = 7, .consecutive = false}}), s.outcome()));
}

}  // namespace
}  // namespace zv::programme_model
