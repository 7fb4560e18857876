// The rig reason an activation's refusal is recorded under.

#include "programmes/activation_commands.hpp"

#include <gtest/gtest.h>

namespace zv::programmes {
namespace {

// Feeds refusal texts to refusal_rig_reason and compares the reason that comes back. Three codes
// have a reason of their own, whether the code stands alone or is followed by a colon and details;
// the other texts here, a JSON error and an empty text among them, read as refused.
TEST(ActivationRefusal, RigReasonOfAnErrorText) {
    EXPECT_EQ(refusal_rig_reason("programPhaseCannotRun: Confirm"), core::RigReason::phase_unrunnable);
    EXPECT_EQ(refusal_rig_reason("programLiveBusy"), core::RigReason::live_busy);
    EXPECT_EQ(refusal_rig_reason("programStorage: disk I/O error"), core::RigReason::storage_unavailable);
    EXPECT_EQ(refusal_rig_reason(R"({"code":"DATABASE_ERROR","message":"x"})"), core::RigReason::refused);
    EXPECT_EQ(refusal_rig_reason("programComboMismatch: {}"), core::RigReason::refused);
    EXPECT_EQ(refusal_rig_reason(""), core::RigReason::refused);
}

}  // namespace
}  // namespace zv::programmes
