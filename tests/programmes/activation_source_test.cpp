// The activation's source argument: its two tagged forms, their defaults,
// and the inputs the reader refuses before anything is activated.

#include "programmes/activation_source.hpp"

#include <gtest/gtest.h>

namespace zv::programmes {
namespace {

using core::Json;

// Parses literal JSON and passes it to read_activate_source, then looks at the source that was
// read or at the refusal. The first test takes accepted texts and uses std::get to pick the
// expected form, which throws if the other form was read. The second runs a table of texts that
// must each be refused.
std::expected<ProgramActivateSource, core::JsonError> read(std::string_view text) {
    return read_activate_source(Json::parse(text));
}

TEST(ActivationSource, ReadsBothFormsWithTheirDefaults) {
    // The kind tag stands second here, so the reader has to find it by name and not by position.
    const auto spanish = read(R"({"lang":"es","kind":"preset"})");
    ASSERT_TRUE(spanish) << spanish.error().message;
    const auto& preset = std::get<PresetSource>(*spanish);
    EXPECT_EQ(preset.language, Language::es);
    EXPECT_FALSE(preset.session_type);
    EXPECT_FALSE(preset.overrides);

    // An explicit null means the same as leaving the key out, but only for some keys: sessionType
    // and overrides take it, while the refusal table below has null stints, enabled and
    // acknowledgeUnverified.
    const auto nulls = read(R"({"kind":"preset","lang":"en","sessionType":null,"overrides":null})");
    ASSERT_TRUE(nulls);
    EXPECT_FALSE(std::get<PresetSource>(*nulls).overrides);

    // Both stints name index 2, and both are kept in the order given. The first gives only its
    // index, so it shows the defaults: enabled is true and params stays unset.
    const auto typed = read(R"({"kind":"preset","lang":"en","sessionType":"fp10",
        "overrides":{"stints":[{"index":2},{"index":2,"enabled":false,"params":{"minLaps":3}}],"onMiss":"advance"}})");
    ASSERT_TRUE(typed) << typed.error().message;
    const auto& changed = std::get<PresetSource>(*typed);
    EXPECT_EQ(changed.session_type, programme_model::PracticeType::fp10);
    ASSERT_TRUE(changed.overrides);
    ASSERT_EQ(changed.overrides->stints.size(), 2u);
    EXPECT_TRUE(changed.overrides->stints[0].enabled);
    EXPECT_FALSE(changed.overrides->stints[0].params);
    EXPECT_EQ(changed.overrides->stints[1].params, (Json{{"minLaps", 3}}));
    EXPECT_EQ(changed.overrides->on_miss, programme_model::OnMiss::advance);

    // An empty overrides object is not the same as null: the optional is filled, and holds no
    // stints.
    const auto empty = read(R"({"kind":"preset","lang":"en","overrides":{}})");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(std::get<PresetSource>(*empty).overrides->stints.empty());

    // An empty raceEventId is taken as it is; the reader asks only that the key be there.
    const auto phase = read(R"({"kind":"preparation","raceEventId":"","phaseId":"p1"})");
    ASSERT_TRUE(phase);
    EXPECT_EQ(std::get<PreparationSource>(*phase).race_event_id, "");
    EXPECT_FALSE(std::get<PreparationSource>(*phase).acknowledge_unverified);
}

TEST(ActivationSource, RefusesWrongFormsAndTexts) {
    // Most entries change one thing in an accepted text, so the change is what refuses it. For
    // session types, fp10 reads above, while fp0, fp01, fp11 and the capitals of FP1 do not. An
    // index of 256, a negative one and a fraction are refused too, and so are unknown keys, such
    // as lang in a preparation.
    for (const char* text : {
             R"({"lang":"en"})",
             R"({"kind":"Preset","lang":"en"})",
             R"({"kind":"preset"})",
             R"({"kind":"preset","lang":"EN"})",
             R"({"kind":"preset","lang":"en","sessionType":"fp0"})",
             R"({"kind":"preset","lang":"en","sessionType":"fp01"})",
             R"({"kind":"preset","lang":"en","sessionType":"fp11"})",
             R"({"kind":"preset","lang":"en","sessionType":"FP1"})",
             R"({"kind":"preset","lang":"en","overrides":{"stints":null}})",
             R"({"kind":"preset","lang":"en","overrides":{"onMiss":"stop"}})",
             R"({"kind":"preset","lang":"en","overrides":{"extra":1}})",
             R"({"kind":"preset","lang":"en","overrides":{"stints":[{"index":256}]}})",
             R"({"kind":"preset","lang":"en","overrides":{"stints":[{"index":-1}]}})",
             R"({"kind":"preset","lang":"en","overrides":{"stints":[{"index":1.5}]}})",
             R"({"kind":"preset","lang":"en","overrides":{"stints":[{"index":1,"enabled":null}]}})",
             R"({"kind":"preset","lang":"en","overrides":{"stints":[{"enabled":true}]}})",
             R"({"kind":"preparation","raceEventId":"r","phaseId":"p","acknowledgeUnverified":null})",
             R"({"kind":"preparation","raceEventId":"r","phaseId":"p","lang":"en"})",
             R"({"kind":"preparation","raceEventId":"r"})",
             R"("preset")",
         }) {
        EXPECT_FALSE(read(text)) << text;
    }
}

}  // namespace
}  // namespace zv::programmes
