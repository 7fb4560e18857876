#include "sim_controls/marker_fields.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zv::sim_controls {
namespace {

core::Json parsed(const std::string& text) {
    auto value = core::parse_strict(text);
    EXPECT_TRUE(value) << text;
    return value ? *value : core::Json();
}

TEST(MarkerMutationFields, ClosedSetPerVariant) {
    const auto create = MarkerMutationVariant::create;
    const auto by_id = MarkerMutationVariant::by_id;
    const struct {
        const char* text;
        MarkerMutationVariant variant;
        bool accepted;
    } cases[] = {
        {R"({"label":"T1","mode":"now","secondsBack":5,"revision":2,"contextGeneration":9})", create, true},
        {R"({"label":"T1"})", create, true},  // missing keys are the value reader's concern
        {R"({"label":"T1","markerId":"m"})", create, false},
        {R"({"markerId":"m","revision":2,"contextGeneration":9})", by_id, true},
        {R"({"markerID":"m","revision":2,"contextGeneration":9})", by_id, false},
        {R"({"markerId":"m","label":"T1"})", by_id, false},
        {R"({"markerId ":"m"})", by_id, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(check_marker_mutation_fields(parsed(c.text), c.variant).has_value(), c.accepted) << c.text;
    }
    EXPECT_FALSE(check_marker_mutation_fields(parsed("[]"), by_id));
}

TEST(MarkerMutationFields, UnknownFieldErrorListsTheVariantsKeysInOrder) {
    const auto create = check_marker_mutation_fields(parsed(R"({"label":"T1","markerId":"m"})"),
                                                     MarkerMutationVariant::create);
    ASSERT_FALSE(create);
    EXPECT_EQ(create.error().kind, core::JsonErrorKind::UnknownField);
    EXPECT_EQ(create.error().message,
              "unknown field `markerId`, expected one of `label`, `mode`, `secondsBack`, `revision`, "
              "`contextGeneration`");
    const auto by_id = check_marker_mutation_fields(parsed(R"({"MarkerId":"m"})"), MarkerMutationVariant::by_id);
    ASSERT_FALSE(by_id);
    EXPECT_EQ(by_id.error().message,
              "unknown field `MarkerId`, expected one of `markerId`, `revision`, `contextGeneration`");
}

}  // namespace
}  // namespace zv::sim_controls
