// Rig diagnostics: the hashed identifiers and the one-minute repeat guard.

#include "core/rig_diagnostic.hpp"

#include "core/clock.hpp"
#include "core/hash.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace zv::core {
namespace {

TEST(RigDiagnostic, DigestsAreDomainSeparatedAndLabelsKnown) {
    const std::string expected = sha256_hex(std::string("divuved-rig-v1\0run\0live:1", 25)).substr(0, 24);
    EXPECT_EQ(rig_digest("run", "live:1"), expected);
    EXPECT_EQ(expected.size(), 24u);
    // The kind is part of what is hashed: the same value of two kinds differs.
    EXPECT_NE(rig_digest("result", "x"), rig_digest("session", "x"));
    EXPECT_EQ(rig_sim_label("iracing"), "iracing");
    EXPECT_EQ(rig_sim_label("lmu"), "lmu");
    EXPECT_EQ(rig_sim_label("LMU"), "unknown");
    EXPECT_EQ(rig_reason_text(RigReason::cycle_blocked), "cycleBlocked");
    EXPECT_EQ(rig_reason_text(RigReason::objective_met), "objectiveMet");
}

TEST(RigDiagnostic, AnEqualRecordIsWrittenAgainOnlyAfterAMinute) {
    FakeClock clock;
    const RigDiagnostic record{RigBoundary::sync, RigReason::upload_started, "lmu",
                               {rig_identifier("result", "repeat-guard-test")}, std::nullopt, std::nullopt};
    RigDiagnostic other = record;
    other.reason = RigReason::upload_retry;
    EXPECT_TRUE(emit_rig_diagnostic(record, clock));
    EXPECT_FALSE(emit_rig_diagnostic(record, clock));
    EXPECT_TRUE(emit_rig_diagnostic(other, clock));
    clock.advance(std::chrono::seconds{59});
    EXPECT_FALSE(emit_rig_diagnostic(record, clock));
    clock.advance(std::chrono::seconds{1});
    EXPECT_TRUE(emit_rig_diagnostic(record, clock));
}

}  // namespace
}  // namespace zv::core
