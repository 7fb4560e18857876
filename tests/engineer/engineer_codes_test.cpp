// What an engineer request answers for a refused lap read, and the rule of
// the optional analysis selection of its verified lap read.

#include "engineer/engineer_scope.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace zv::engineer {
namespace {

TEST(EngineerLapCodes, LapReadTextsGiveTheirCodes) {
    struct Case {
        std::string_view text;
        EngineerErrorCode state;
        EngineerErrorCode refusal;
    };
    const std::vector<Case> cases{
        {"scopeChanged", EngineerErrorCode::scope_changed, EngineerErrorCode::scope_changed},
        {"sourceUnavailable", EngineerErrorCode::storage_unavailable, EngineerErrorCode::storage_unavailable},
        {"deadline", EngineerErrorCode::deadline, EngineerErrorCode::deadline},
        {"cancelled", EngineerErrorCode::cancelled, EngineerErrorCode::cancelled},
        {"busy", EngineerErrorCode::context_unavailable, EngineerErrorCode::busy},
        {"tooLarge", EngineerErrorCode::context_unavailable, EngineerErrorCode::context_unavailable},
        {"Deadline", EngineerErrorCode::context_unavailable, EngineerErrorCode::context_unavailable},
        {"", EngineerErrorCode::context_unavailable, EngineerErrorCode::context_unavailable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(lap_read_state_from_code(c.text), c.state);
        EXPECT_EQ(lap_refusal_code(c.text), c.refusal);
    }
}

TEST(EngineerLapCodes, AnalysisSelectionsFitTheirKind) {
    struct Case {
        const char* what;
        LapAnalysisSelection selection;
        std::uint64_t selectors;
        bool accepted;
    };
    const std::vector<Case> cases{
        {"one lap of kind 1", {1, {0}}, 1, true},
        {"one lap of kind 4", {4, {2}}, 3, true},
        {"kind 7 over eight laps", {7, {0, 1, 2, 3, 4, 5, 6, 7}}, 8, true},
        {"kind 9 over a subset", {9, {3, 1}}, 4, true},
        {"kind 1 with two laps", {1, {0, 1}}, 2, false},
        {"kind 2 with nine laps", {2, {0, 1, 2, 3, 4, 5, 6, 7, 8}}, 9, false},
        {"kind 2 without laps", {2, {}}, 2, false},
        {"kind 3", {3, {0}}, 1, false},
        {"kind 0", {0, {0}}, 1, false},
        {"kind 10", {10, {0}}, 1, false},
        {"a repeated position", {8, {1, 0, 1}}, 3, false},
        {"a position past the selectors", {2, {0, 2}}, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(check_lap_analysis_selection(c.selection, c.selectors),
                  c.accepted ? EngineerErrorCode::proceed : EngineerErrorCode::invalid_request);
    }
}

}  // namespace
}  // namespace zv::engineer
