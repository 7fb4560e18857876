// Rig diagnostics: the hashed identifiers, the one-minute repeat guard and
// the budget of each kind. The guards are process-wide; every test that reads
// the log sets up outputs of its own, which starts them over, so the tests do
// not depend on each other's order.

#include "core/rig_diagnostic.hpp"

#include "core/clock.hpp"
#include "core/hash.hpp"
#include "core/log_fmt.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

namespace zv::core {
namespace {

// The log's lines, for the life of the object.
class Lines {
public:
    Lines() {
        log::Options options;
        options.stderr_output = false;
        options.extra_sinks.push_back(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_));
        log::init(std::move(options));
    }
    ~Lines() {
        log::Options quiet;
        quiet.stderr_output = false;
        log::init(std::move(quiet));
    }
    std::string text() const { return out_.str(); }
    std::size_t count(std::string_view needle) const {
        const std::string all = text();
        std::size_t n = 0;
        for (auto at = all.find(needle); at != std::string::npos; at = all.find(needle, at + needle.size())) ++n;
        return n;
    }

private:
    std::ostringstream out_;
};

RigDiagnostic reset_of_source(int revision) {
    return {RigBoundary::divuved, RigReason::reset, "iracing",
            {rig_identifier("source", "iracing:1:" + std::to_string(revision))}, 1, revision};
}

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

// A source that resets every few frames names a new live context each time:
// each record is new to the repeat guard, and only the budget of the kind
// holds the log to a few lines a minute.
TEST(RigDiagnostic, AFloodOfOneKindWritesItsFirstRecordsAndThenOneCountAMinute) {
    const Lines lines;
    FakeClock clock;
    int written = 0;
    for (int revision = 1; revision <= 1000; ++revision) {
        written += emit_rig_diagnostic(reset_of_source(revision), clock) ? 1 : 0;
        clock.advance(std::chrono::milliseconds{50});
    }
    EXPECT_EQ(written, 8);
    EXPECT_EQ(lines.count(": rig diagnostic boundary=divuved reason=reset"), 8u) << lines.text();
    // The first is written in full.
    EXPECT_NE(lines.text().find("rig diagnostic boundary=divuved reason=reset sim=iracing ids=source:" +
                                rig_digest("source", "iracing:1:1") + " generation=1 context_revision=1"),
              std::string::npos);
    // Another kind has a budget of its own.
    const RigDiagnostic observed{RigBoundary::divuved, RigReason::observed, "iracing",
                                 {rig_identifier("source", "iracing:1:1000")}, 1, 1000};
    EXPECT_TRUE(emit_rig_diagnostic(observed, clock));
    EXPECT_EQ(lines.count("repeated log lines suppressed"), 0u);

    // 50 s in; the minute since the first record is over 10 s later, and
    // the next record writes the count of the 992 left out before itself.
    clock.advance(std::chrono::seconds{10});
    EXPECT_TRUE(emit_rig_diagnostic(reset_of_source(1001), clock));
    EXPECT_EQ(lines.count("repeated log lines suppressed kind=\"rig diagnostic boundary=divuved reason=reset "
                          "sim=iracing\" suppressed=992 window_s=60"),
              1u)
        << lines.text();
    EXPECT_EQ(lines.count(": rig diagnostic boundary=divuved reason=reset"), 9u);
    EXPECT_FALSE(emit_rig_diagnostic(reset_of_source(1001), clock));
    EXPECT_EQ(lines.count("repeated log lines suppressed"), 1u);
}

TEST(RigDiagnostic, NewLogOutputsHaveSeenNoRecordYet) {
    FakeClock clock;
    const RigDiagnostic record = reset_of_source(1);
    {
        const Lines lines;
        EXPECT_TRUE(emit_rig_diagnostic(record, clock));
        EXPECT_FALSE(emit_rig_diagnostic(record, clock));
    }
    const Lines lines;
    EXPECT_TRUE(emit_rig_diagnostic(record, clock));
    EXPECT_EQ(lines.count(": rig diagnostic boundary=divuved"), 1u);
}

}  // namespace
}  // namespace zv::core
