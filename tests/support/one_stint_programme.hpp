#pragma once

// A standard programme of one three-lap stint, built by the engine as an
// activation builds it, for the tests that only need some programme running.

#include "programme_model/engine.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace zv::test_support {

inline programme_model::ProgrammeEngine one_stint_programme(std::string activation) {
    auto engine = programme_model::build_programme_engine(programme_model::ProgrammeActivation{
        .activation_id = std::move(activation),
        .car_key = "iracing:car:1",
        .plan = programme_model::ProgramPlan{
            .origin = programme_model::PresetOrigin{"standard"},
            .title = "Practice",
            .session_type = programme_model::PracticeType::fp1,
            .stints = {programme_model::PlannedStint{.index = 1, .id = "s1", .label = "Stint",
                                             .primary = {"p1", "Laps", programme_model::LapsV1{{.min_laps = 3}}}}}}});
    EXPECT_TRUE(engine.has_value());
    return std::move(*engine);
}

}  // namespace zv::test_support
