#include "callouts/payload.hpp"

#include <gtest/gtest.h>

namespace zv::callouts {
namespace {

// The tag is the variant's position: the first, one in the middle and the last.
TEST(CalloutPayloadTag, FollowsTheVariantOrder) {
    EXPECT_EQ(callout_payload_tag(CalloutPayload{TelemetryReceived{}}), 0u);
    EXPECT_EQ(callout_payload_tag(CalloutPayload{PitServiceStatus{}}), 13u);
    EXPECT_EQ(callout_payload_tag(CalloutPayload{LapTimeReport{}}), 33u);
    EXPECT_EQ(callout_payload_tag(CalloutPayload{ClassGaps{}}), 43u);
    EXPECT_EQ(callout_payload_tag(CalloutPayload{ProgramProgress{}}), 55u);
    EXPECT_EQ(callout_kind_name(CalloutKind::LAP_PB), "LAP_PB");
}

}  // namespace
}  // namespace zv::callouts
