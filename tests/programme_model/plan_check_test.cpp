/*
 * Checks the rules a finished plan must meet, the matching of combos and the reading of values
 * from a trace. The plan rules run from a table: each case changes a fresh valid plan and states
 * the exact message expected, or none if the plan passes. Messages begin with the path of the
 * offending field in most cases, and where a case breaks two rules it also fixes which one is
 * reported first. Combos and traces are tested by direct calls that need no plan.
 */
#include "programme_model/plan_check.hpp"
#include "programme_model/trace.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace zv::programme_model {
namespace {

// The index is built into both ids, so stints made with different indices do not share them.
// std::to_string widens the byte to int and gives "1", not a character.
PlannedStint stint(std::uint8_t index) {
    return PlannedStint{.index = index,
                        .id = "stint-" + std::to_string(index),
                        .label = "Stint",
                        .primary = {"p" + std::to_string(index), "Clean laps", LapsV1{{.min_laps = 3}}}};
}

// The starting point of the table. It has to pass unchanged, which the "valid" case confirms;
// otherwise the other cases would report a fault they did not cause.
ProgramPlan valid_plan() {
    return ProgramPlan{.origin = PreparationOrigin{"prep", "race", "phase", "rev"},
                       .title = "Practice",
                       .session_type = PracticeType::fp1,
                       .stints = {stint(1), stint(2)}};
}

// All n notes are identical. The case with 5 of them passes, so repeated item ids within a stint
// are no violation.
std::vector<PlannedNote> notes(std::size_t n) { return std::vector<PlannedNote>(n, PlannedNote{"n", "Note"}); }

struct Case {
    const char* name;
    std::function<void(ProgramPlan&)> change;
    const char* message;  // nullptr: the plan passes
};

TEST(PlanCheck, FirstViolationWithItsPath) {
    // Limits are tested from both sides, such as titles of 96 and 97 characters. A byte order mark
    // and a no-break space count as blank, while a NEL character does not.
    const Case cases[] = {
        {"valid", [](ProgramPlan&) {}, nullptr},
        {"seven stints",
         [](ProgramPlan& p) {
             p.stints.clear();
             for (std::uint8_t i = 1; i <= 7; ++i) p.stints.push_back(stint(i));
             // Position 2 should hold index 3, so the numbering is broken too; the expected
             // message shows that the count of stints is checked first.
             p.stints[2].index = 9;
         },
         "stints: more than 6 entries"},
        {"no stints", [](ProgramPlan& p) { p.stints.clear(); }, "stints: fewer than 1 entries"},
        {"title of 96", [](ProgramPlan& p) { p.title = std::string(96, 'x'); }, nullptr},
        {"title of 97", [](ProgramPlan& p) { p.title = std::string(97, 'x'); },
         "title: blank or longer than 96 characters"},
        {"title of 96 two-byte characters", [](ProgramPlan& p) {
             p.title.clear();
             // Each pass adds one character of two bytes. The title is 192 bytes long and still
             // passes, so the limit counts characters and not bytes.
             for (int i = 0; i < 96; ++i) p.title += "\xC3\xA9";
         }, nullptr},
        {"title of spaces", [](ProgramPlan& p) { p.title = "   "; }, "title: blank or longer than 96 characters"},
        {"title of a byte order mark and a no-break space", [](ProgramPlan& p) { p.title = "\xEF\xBB\xBF\xC2\xA0"; },
         "title: blank or longer than 96 characters"},
        {"title of one NEL", [](ProgramPlan& p) { p.title = "\xC2\x85"; }, nullptr},
        {"blank phase id", [](ProgramPlan& p) { std::get<PreparationOrigin>(p.origin).phase_id = " "; },
         "origin.phaseId: must not be empty"},
        {"long revision", [](ProgramPlan& p) { std::get<PreparationOrigin>(p.origin).revision = std::string(500, 'r'); },
         nullptr},
        {"blank preset id", [](ProgramPlan& p) { p.origin = PresetOrigin{""}; }, "origin.presetId: must not be empty"},
        {"stints 1, 3", [](ProgramPlan& p) { p.stints[1].index = 3; },
         "stints[1].index: stints must be contiguous from 1 (missing stint 2)"},
        {"id of 65", [](ProgramPlan& p) { p.stints[0].id = std::string(65, 'i'); },
         "stints[0].id: blank or longer than 64 characters"},
        {"three conditions",
         [](ProgramPlan& p) { p.stints[1].conditions.assign(3, p.stints[1].primary); },
         "stints[1].conditions: stint 2 has 3 conditions (max 2)"},
        {"2 conditions and 6 notes",
         [](ProgramPlan& p) {
             p.stints[0].conditions.assign(2, p.stints[0].primary);
             // The primary counts as an objective as well: 1 + 2 + 6 = 9, one over the limit of 8.
             p.stints[0].notes = notes(6);
         },
         "stints[0]: more than 8 objectives"},
        {"2 conditions and 5 notes",
         [](ProgramPlan& p) {
             p.stints[0].conditions.assign(2, p.stints[0].primary);
             // 1 + 2 + 5 = 8, exactly the limit.
             p.stints[0].notes = notes(5);
         },
         nullptr},
        {"blank primary item", [](ProgramPlan& p) { p.stints[0].primary.item_id = ""; },
         "stints[0].primary.itemId: blank or longer than 64 characters"},
        {"condition of 60 laps",
         [](ProgramPlan& p) { p.stints[1].conditions = {{"c", "Long", LapsV1{{.min_laps = 60}}}}; },
         "stints[1].conditions[0].measure: minLaps must be between 1 and 50"},
        {"blank stint note label", [](ProgramPlan& p) { p.stints[1].notes = {PlannedNote{"n", ""}}; },
         "stints[1].notes[0].label: blank or longer than 96 characters"},
        {"blank plan note", [](ProgramPlan& p) { p.notes = {PlannedNote{"n", "ok"}, PlannedNote{"\t", "ok"}}; },
         "notes[1].itemId: blank or longer than 64 characters"},
        {"quali with a laps primary and a blank title",
         [](ProgramPlan& p) {
             p.session_type = PracticeType::quali;
             p.stints.resize(1);
             // The blank title is a second violation. The quali rule is reported instead, so it is
             // checked before the title.
             p.title = "";
         },
         "Qualy requires a version 2 qualifying measure"},
        {"quali with qualifying primaries",
         [](ProgramPlan& p) {
             p.session_type = PracticeType::quali;
             // Both primaries are replaced, as the plan keeps its two stints here.
             for (auto& s : p.stints) s.primary.measure = QualifyingV2{{.attempts = 3, .max_delta_pct = 1}};
         },
         nullptr},
    };
    for (const auto& c : cases) {
        // Built anew for each case, so no change leaks into the next.
        ProgramPlan plan = valid_plan();
        c.change(plan);
        const auto result = validate_plan(plan);
        if (c.message == nullptr) {
            // gtest evaluates the streamed text only when the check fails, so error() is not
            // called on a passing result.
            EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error();
        } else {
            ASSERT_FALSE(result.has_value()) << c.name;
            EXPECT_EQ(result.error(), c.message) << c.name;
        }
    }
}

// Unlike titles and ids, a part made of one space is accepted. Only the length counts here, from 1
// to 256.
TEST(PlanCheck, ComboPartsNeedNoBlankTest) {
    EXPECT_TRUE(is_valid_combo_part(" "));
    EXPECT_FALSE(is_valid_combo_part(""));
    EXPECT_TRUE(is_valid_combo_part(std::string(256, 'c')));
    EXPECT_FALSE(is_valid_combo_part(std::string(257, 'c')));
}

TEST(TraceReading, InterpolatesOnlyBetweenCloseNeighbours) {
    // Points are pairs of fraction and value. 0.0025 lies halfway between the two, which gives
    // 250; a fraction that hits a point gives that point's value.
    const std::vector<TracePoint> close = {{0.0, 0}, {0.005, 500}};
    EXPECT_DOUBLE_EQ(*value_at_fraction(close, 0.0025), 250);
    EXPECT_DOUBLE_EQ(*value_at_fraction(close, 0.005), 500);
    EXPECT_DOUBLE_EQ(*value_at_fraction(close, 0.0), 0);

    // 0.01 lies between the two points, but they are too far apart to interpolate, so there is no
    // value.
    const std::vector<TracePoint> gap = {{0.0, 0}, {0.02, 2000}};
    EXPECT_FALSE(value_at_fraction(gap, 0.01));

    // Just before the point, a distance of 5e-9 still counts as hitting it. Just after the last
    // point there is nothing to read towards, so the same distance gives no value.
    const std::vector<TracePoint> single = {{0.5, 50000}};
    EXPECT_FALSE(value_at_fraction(single, 0.5 + 5e-9));
    EXPECT_DOUBLE_EQ(*value_at_fraction(single, 0.5 - 5e-9), 50000);

    const std::vector<TracePoint> late = {{0.3, 1}};
    EXPECT_FALSE(value_at_fraction(late, 0.2));

    // Fractions outside 0 to 1 and values that are not finite give no result, even though the
    // trace itself is good.
    for (const double bad : {1.5, -0.1, std::nan(""), std::numeric_limits<double>::infinity()}) {
        EXPECT_FALSE(value_at_fraction(close, bad)) << bad;
    }
    EXPECT_FALSE(value_at_fraction({}, 0.5));

    // Two points at one fraction: no gap to interpolate over.
    const std::vector<TracePoint> doubled = {{0.1, 10}, {0.1, 20}, {0.105, 30}};
    // The first of the two points wins at their shared fraction. Beyond it the second is the
    // start: 0.1025 is halfway to 0.105, so 20 and 30 give 25.
    EXPECT_DOUBLE_EQ(*value_at_fraction(doubled, 0.1), 10);
    EXPECT_DOUBLE_EQ(*value_at_fraction(doubled, 0.1025), 25);
}

TEST(PlanCheck, CombosOfProgrammeEvidence) {
    const ComboKeys a{"lmu", "car/x/y", "Spa", "GP"};
    EXPECT_TRUE(is_valid_combo(a));
    EXPECT_FALSE(is_valid_combo({"LMU", "car", "Spa", std::nullopt}));
    EXPECT_FALSE(is_valid_combo({"lmu", "", "Spa", std::nullopt}));
    // The cars differ only after the first slash, and the combos still match.
    EXPECT_TRUE(combos_match(a, {"lmu", "car/z/w", "Spa", "GP"}));
    // A last part present on one side only is a mismatch, not a wildcard.
    EXPECT_FALSE(combos_match(a, {"lmu", "car/x/y", "Spa", std::nullopt}));
    EXPECT_FALSE(combos_match(a, {"iracing", "car/x/y", "Spa", "GP"}));
    const ComboKeys no_track{"iracing", "car", std::nullopt, std::nullopt};
    // Without a track a combo does not match even itself.
    EXPECT_FALSE(combos_match(no_track, no_track));
}

}  // namespace
}  // namespace zv::programme_model
