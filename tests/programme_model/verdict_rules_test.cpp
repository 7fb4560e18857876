/*
 * Checks the judging rules directly on lap structures, with no JSON evidence, digest or context in
 * between. Laps are classified as clean, dirty, unknown or excluded, and the rules for clean laps,
 * best lap, consistency and qualifying build on that. The tests keep a proven miss apart from
 * insufficient evidence, where an unknown lap or an attempt still to come leaves the answer open.
 * They also pin the reason words, the laps named as proof and the numbers in details.
 */
#include "programme_model/verdict_rules.hpp"

#include <gtest/gtest.h>

namespace zv::programme_model {
namespace {

// A complete, clean, timed lap of continuity "c" with ordinal n and id "L{n}".
EvidenceLap clean(std::uint64_t n, double ms = 90000) {
    return EvidenceLap{.time_ms = ms,
                       .lap_id = "L" + std::to_string(n),
                       .continuity_id = "c",
                       .ordinal = n,
                       .complete = true,
                       .clean = OwnClean::yes,
                       .off_track = "clean",
                       .incidents = 0,
                       .incidents_coverage = "complete"};
}
// Differs from clean in the lap's own flag alone, so its time is still 90,000 ms.
EvidenceLap dirty(std::uint64_t n) {
    auto lap = clean(n);
    lap.clean = OwnClean::no;
    return lap;
}
EvidenceLap unknown(std::uint64_t n) {
    auto lap = clean(n);
    lap.clean = OwnClean::unknown;
    return lap;
}
RuleEvidence iracing(std::vector<EvidenceLap> laps) { return RuleEvidence{.sim = "iracing", .laps = std::move(laps)}; }

// The order is: out-laps and in-laps are excluded, an incomplete lap is unknown even if its flag
// says no, one sign of dirt makes a lap dirty, a gap in the proof makes it unknown, and the rest
// is clean. Testing for gaps before dirt would hide two iRacing incidents on a lap whose own flag
// is unknown.
TEST(VerdictRules, LapClassificationFirstMatchWins) {
    struct Case {
        const char* name;
        void (*change)(EvidenceLap&);
        const char* sim;
        LapClass expected;
    };
    // Incident counts weigh on iRacing laps and not on lmu ones: 2 incidents leave an lmu lap
    // clean.
    const Case cases[] = {
        {"clean", [](EvidenceLap&) {}, "iracing", LapClass::clean},
        {"out-lap over dirty", [](EvidenceLap& l) { l.outlap = true; l.clean = OwnClean::no; }, "iracing", LapClass::excluded},
        {"in-lap", [](EvidenceLap& l) { l.inlap = true; }, "iracing", LapClass::excluded},
        {"incomplete", [](EvidenceLap& l) { l.complete = false; l.clean = OwnClean::no; }, "iracing", LapClass::unknown},
        {"own flag false", [](EvidenceLap& l) { l.clean = OwnClean::no; }, "lmu", LapClass::dirty},
        {"sim word dirty", [](EvidenceLap& l) { l.off_track = "dirty"; l.clean = OwnClean::unknown; }, "lmu", LapClass::dirty},
        {"iRacing incidents", [](EvidenceLap& l) { l.incidents = 2; l.clean = OwnClean::unknown; }, "iracing", LapClass::dirty},
        {"incidents elsewhere", [](EvidenceLap& l) { l.incidents = 2; }, "lmu", LapClass::clean},
        {"own flag unknown", [](EvidenceLap& l) { l.clean = OwnClean::unknown; }, "lmu", LapClass::unknown},
        {"sim word unknown", [](EvidenceLap& l) { l.off_track = "unknown"; }, "lmu", LapClass::unknown},
        {"0 incidents, partial coverage", [](EvidenceLap& l) { l.incidents_coverage = "partial"; }, "iracing", LapClass::unknown},
        {"no incident count", [](EvidenceLap& l) { l.incidents.reset(); }, "iracing", LapClass::unknown},
    };
    for (const auto& c : cases) {
        auto lap = clean(1);
        c.change(lap);
        EXPECT_EQ(classify_evidence_lap(lap, c.sim), c.expected) << c.name;
    }

    // A null previous lap stands for the start of a run. After that the ordinal must rise by
    // exactly one within the same continuity.
    auto a = clean(5);
    auto b = clean(6);
    EXPECT_TRUE(is_next_lap(nullptr, a));
    EXPECT_TRUE(is_next_lap(&a, b));
    b.ordinal = 7;
    EXPECT_FALSE(is_next_lap(&a, b));
    b.ordinal = 6;
    b.continuity_id = "d";
    EXPECT_FALSE(is_next_lap(&a, b));
    // Adding one to the largest unsigned value wraps to 0, so a plain "previous + 1" comparison
    // would accept ordinal 0 as the next lap.
    a.ordinal = std::numeric_limits<std::uint64_t>::max();
    b = a;
    b.ordinal = 0;
    EXPECT_FALSE(is_next_lap(&a, b)) << "the largest ordinal has no next lap";
}

TEST(VerdictRules, CleanLaps) {
    const auto runs = iracing({clean(1), clean(2), clean(3), dirty(4), clean(5), clean(6)});
    auto v = reevaluate_clean_laps(3, true, runs);
    EXPECT_EQ(v.verdict, VerdictWord::met);
    EXPECT_EQ(v.reason, "clean_laps_proven");
    EXPECT_EQ(v.laps, (std::vector<std::string>{"L1", "L2", "L3"}));
    EXPECT_EQ(core::canonical_json(v.details), R"({"cleanLaps":5,"maxConsecutiveCleanLaps":3})");

    // The six laps are known to be clean or dirty, so the shortfall is proven and counts as
    // missed.
    v = reevaluate_clean_laps(4, true, runs);
    EXPECT_EQ(v.verdict, VerdictWord::missed);
    EXPECT_EQ(v.reason, "clean_lap_target_not_met");
    EXPECT_TRUE(v.laps.empty());

    // Without the consecutive rule the count passes over lap 4 and takes the clean laps on both
    // sides of it.
    v = reevaluate_clean_laps(5, false, runs);
    EXPECT_EQ(v.verdict, VerdictWord::met);
    EXPECT_EQ(v.laps, (std::vector<std::string>{"L1", "L2", "L3", "L5", "L6"}));

    // A skipped ordinal breaks the run as a dirty lap would.
    auto gap = iracing({clean(1), clean(2), clean(4), clean(5), clean(6)});
    EXPECT_EQ(core::canonical_json(reevaluate_clean_laps(4, true, gap).details),
              R"({"cleanLaps":5,"maxConsecutiveCleanLaps":3})");

    // Zero incidents without complete coverage prove nothing.
    auto partial = clean(3);
    partial.incidents_coverage = "partial";
    // If lap 3 proved clean the target of three would be met, so its unknown state rules out a
    // miss.
    v = reevaluate_clean_laps(3, true, iracing({clean(1), clean(2), partial}));
    EXPECT_EQ(v.verdict, VerdictWord::insufficient_evidence);
    EXPECT_EQ(v.reason, "cleanliness_unavailable");
}

TEST(VerdictRules, BestLap) {
    const auto laps = iracing({clean(1, 91000), clean(2, 90400), dirty(3), clean(4, 90400)});
    // Halfway between the best of 90,000 and the ideal of 89,000 is 89,500, and the 100 ms
    // tolerance makes it 89,600. The fastest clean lap, 90,400, misses that.
    auto v = reevaluate_best_lap(100, 90000, 89000, laps);
    EXPECT_EQ(v.verdict, VerdictWord::missed);
    EXPECT_EQ(v.reason, "fast_lap_target_not_met");
    EXPECT_EQ(core::canonical_json(v.details), R"({"bestLapMs":90400.0,"targetMs":89600.0})");

    // The tolerance pushes halfway past the best: the best is the target.
    v = reevaluate_best_lap(1000, 90400, 89000, laps);
    EXPECT_EQ(v.verdict, VerdictWord::met);
    EXPECT_EQ(v.laps, std::vector<std::string>{"L2"}) << "ties go to the earlier lap";
    EXPECT_EQ(v.details["targetMs"], 90400.0);

    EXPECT_EQ(reevaluate_best_lap(0, 90000, std::nullopt, laps).reason, "calibrating");
    // Both laps have a time, but neither is clean, so there is no best lap and details hold the
    // target alone.
    v = reevaluate_best_lap(0, 90000, 89000, iracing({dirty(1), unknown(2)}));
    EXPECT_EQ(v.reason, "valid_lap_time_required");
    EXPECT_EQ(core::canonical_json(v.details), R"({"targetMs":89500.0})");
}

TEST(VerdictRules, ConsistencyWindows) {
    // 1, 2, 3, dirty 4, 5, 6: the dirty lap is skipped, the window is 1-3, 5, 6.
    std::vector<EvidenceLap> laps = {clean(1, 90000), clean(2, 90100), clean(3, 89900), dirty(4), clean(5, 90000),
                                     clean(6, 90000)};
    // Deviations of 100, -100 and three zeros around a mean of 90,000 give a sigma below 0.1 %.
    auto v = reevaluate_consistency(0.1, 1, true, 90000, iracing(laps));
    EXPECT_EQ(v.verdict, VerdictWord::met);
    EXPECT_EQ(v.reason, "joint_window_proven");
    EXPECT_EQ(v.laps, (std::vector<std::string>{"L1", "L2", "L3", "L5", "L6"}));
    EXPECT_DOUBLE_EQ(v.details["meanMs"].get<double>(), 90000.0);

    // An unknown lap, unlike a dirty one, cuts the window. It leaves stretches of three and two
    // laps, both short of five.
    laps[3] = unknown(4);
    v = reevaluate_consistency(0.1, 1, true, 90000, iracing(laps));
    EXPECT_EQ(v.verdict, VerdictWord::insufficient_evidence);
    EXPECT_EQ(v.reason, "five_clean_times_required");

    laps[3] = clean(4, 90000);
    laps[4].ordinal = 7;  // 5 missing: lap 7 after 4 restarts the window
    laps[5].ordinal = 8;
    EXPECT_EQ(reevaluate_consistency(0.1, 1, true, 90000, iracing(laps)).reason, "five_clean_times_required");

    // Too slow for the pace ceiling: the last window's numbers are kept.
    std::vector<EvidenceLap> slow;
    for (std::uint64_t n = 1; n <= 6; ++n) slow.push_back(clean(n, 92000));
    // A sigma of zero is not enough: 92,000 is 2.22 % off 90,000, over the 1 % ceiling, and both
    // limits must hold in the same window.
    v = reevaluate_consistency(1, 1, true, 90000, iracing(slow));
    EXPECT_EQ(v.verdict, VerdictWord::missed);
    EXPECT_EQ(v.reason, "joint_window_not_met");
    EXPECT_EQ(core::canonical_json(v.details), R"({"meanMs":92000.0,"sigmaPct":0.0})");
    // A 3 % ceiling would admit 2.22 %, so the absent baseline, passed as false and 0, is what
    // stops the judgement.
    EXPECT_EQ(reevaluate_consistency(1, 3, false, 0, iracing(slow)).reason, "best_baseline_required");
}

TEST(VerdictRules, Qualifying) {
    // out-lap, then flying laps 2 and 3 as attempts 1 and 2.
    auto out = clean(1);
    out.outlap = true;
    RuleEvidence e = iracing({out, clean(2, 91000), clean(3, 90950)});
    // Attempts refer to laps by id, and the place in the list is the attempt number.
    e.qualifying = QualifyingEvidence{.pit_exit_observed = true, .outlap_observed = true, .attempt_laps = {"L2", "L3"}};

    // 91,000 and 90,950 both miss the target, but two of three attempts are used and the run is
    // not closed.
    auto v = reevaluate_qualifying(1, 3, true, 90000, e);  // target 90,900
    EXPECT_EQ(v.verdict, VerdictWord::insufficient_evidence) << "a third attempt may still come";
    EXPECT_EQ(v.reason, "qualifying_target_not_met");
    EXPECT_EQ(core::canonical_json(v.details), R"({"targetMs":90900.0})");

    EXPECT_EQ(reevaluate_qualifying(1, 2, true, 90000, e).verdict, VerdictWord::missed) << "all allowed driven";
    e.qualifying->closed = true;
    EXPECT_EQ(reevaluate_qualifying(1, 3, true, 90000, e).verdict, VerdictWord::missed) << "closed";

    // 1.1 % moves the target to 90,990: L2 at 91,000 still misses and L3 at 90,950 meets it. With
    // one attempt allowed, L3 falls outside.
    v = reevaluate_qualifying(1.1, 3, true, 90000, e);
    EXPECT_EQ(v.verdict, VerdictWord::met);
    EXPECT_EQ(v.laps, std::vector<std::string>{"L3"});
    EXPECT_EQ(v.reason, "qualifying_attempt_proven");
    EXPECT_EQ(reevaluate_qualifying(1.1, 1, true, 90000, e).verdict, VerdictWord::missed)
        << "only the first attempt counts when one is allowed";

    // The new L2 has a time of 90,000, inside the target, but its unknown class can prove neither
    // a pass nor a miss.
    e.laps[1] = unknown(2);
    EXPECT_EQ(reevaluate_qualifying(1, 3, true, 90000, e).reason, "attempt_evidence_incomplete");
    // The attempt evidence is still incomplete here, so a missing ideal is reported ahead of it.
    EXPECT_EQ(reevaluate_qualifying(1, 3, false, 0, e).reason, "calibrating");
    e.qualifying->outlap_observed = false;
    EXPECT_EQ(reevaluate_qualifying(1, 3, true, 90000, e).reason, "qualifying_start_not_observed");
    e.qualifying.reset();
    EXPECT_EQ(reevaluate_qualifying(1, 3, true, 90000, e).reason, "qualifying_start_not_observed");
}

}  // namespace
}  // namespace zv::programme_model
