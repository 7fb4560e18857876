#pragma once

// A standard programme of one three-lap stint, built by the engine as an
// activation builds it, for the tests that only need some programme running.

#include "program/engine.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace zv::test_support {

inline program::ProgrammeEngine one_stint_programme(std::string activation) {
    auto engine = program::build_programme_engine(program::ProgrammeActivation{
        .activation_id = std::move(activation),
        .car_key = "iracing:car:1",
        .plan = program::ProgramPlan{
            .origin = program::PresetOrigin{"standard"},
            .title = "Practice",
            .session_type = program::PracticeType::fp1,
            .stints = {program::PlannedStint{.index = 1, .id = "s1", .label = "Stint",
                                             .primary = {"p1", "Laps", program::LapsV1{{.min_laps = 3}}}}}}});
    EXPECT_TRUE(engine.has_value());
    return std::move(*engine);
}

}  // namespace zv::test_support
