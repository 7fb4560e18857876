/*
 * Compares the JSON text written for live frame values with the exact text expected. Because text
 * is compared and not parsed values, the order of keys, the form of numbers and the choice between
 * null and a missing key are all fixed by these cases.
 */
#include "live/frame_json.hpp"

#include <gtest/gtest.h>

namespace zv::live {
namespace {

std::string text(const core::Json& value) { return core::write_json(value); }

TEST(FrameJson, WritesEachValueInItsDocumentedForm) {
    // Several inputs carry data that must not reach the output: the label of a kind other than
    // "other", the seconds of an unavailable clock and the visits of a pit observation that was
    // not made. A missing session number is written as null, while these are left out altogether.
    const std::vector<std::pair<core::Json, std::string>> cases{
        {serialize_simulator_kind(SimulatorKind::lmu), R"("lmu")"},
        {serialize_session_key({std::int64_t{-5}, std::nullopt}), R"({"uniqueId":-5,"sessionNum":null})"},
        {serialize_session_kind({SessionKindTag::offline_testing, "ignored"}), R"({"kind":"offlineTesting"})"},
        {serialize_session_kind({SessionKindTag::other, "Hot lap"}), R"({"kind":"other","label":"Hot lap"})"},
        {serialize_validity(Validity::invalid), R"("invalid")"},
        {serialize_guard_state(GuardState::guard_verified), R"("guardVerified")"},
        {serialize_known(true), R"("unknown")"},
        {serialize_clock_reading({ClockOrigin::derived, 83.25}), R"({"origin":"derived","seconds":83.25})"},
        {serialize_clock_reading({ClockOrigin::unavailable, 83.25}), R"({"origin":"unavailable"})"},
        {serialize_pit_observation({true, true, 2}), R"({"availability":"observed","visited":true,"transitions":2})"},
        {serialize_pit_observation({false, true, 2}), R"({"availability":"unknown"})"},
        {serialize_adapter(new_adapter(SimulatorKind::iracing)),
         R"({"id":"iracing-sdk-v2","layoutVersion":"2","simulatorBuild":null,"qualification":"pendingWindows"})"},
        {serialize_session_identity({IdentityPart::known("lmu:car:a"), IdentityPart::unknown({}),
                                     IdentityPart::unknown(IdentityUnknownReason::not_mapped),
                                     IdentityPart::known("lmu:layout:c")}),
         R"({"car":{"availability":"known","key":"lmu:car:a"},)"
         R"("variant":{"availability":"unknown","reason":"notPublished"},)"
         R"("track":{"availability":"unknown","reason":"notMapped"},)"
         R"("layout":{"availability":"known","key":"lmu:layout:c"}})"},
    };
    // Runs on after a mismatch, so one run shows all the forms that changed.
    for (const auto& [value, expected] : cases) EXPECT_EQ(text(value), expected);
}

}  // namespace
}  // namespace zv::live
