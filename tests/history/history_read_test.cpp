// The history read modes: the options the trace and detail commands decode,
// and the outputs a read builds for each mode from a decoded lap.

#include "history/history_read.hpp"

#include "core/json.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace zv::history {
namespace {

using namespace std::chrono_literals;
using telemetry::LapReadFailure;

// Returns nullopt both when the text does not parse and when the decoder refuses the value. The
// refused texts in the tests are well-formed JSON, so an empty result there points to the decoder
// rather than the parser.
std::optional<HistoryTraceWindow> trace_options_of(const std::string& text) {
    auto value = core::parse_strict(text);
    if (!value) return std::nullopt;
    auto window = decode_history_trace_options(*value);
    if (!window) return std::nullopt;
    return *window;
}

// Works as the trace helper does, but yields the bare offset as a 64-bit integer, so large values
// can be compared without rounding.
std::optional<std::uint64_t> detail_options_of(const std::string& text) {
    auto value = core::parse_strict(text);
    if (!value) return std::nullopt;
    auto offset = decode_history_detail_options(*value);
    if (!offset) return std::nullopt;
    return *offset;
}

// The triple is positional: start fraction, end fraction, limit. Both forms must decode to the
// same three fields.
TEST(HistoryReadOptions, TraceOptionsAreAnExactObjectOrATriple) {
    auto object = trace_options_of(R"({"startFraction":0,"endFraction":1,"limit":2})");
    ASSERT_TRUE(object);
    EXPECT_EQ(object->start_fraction, 0.0);
    EXPECT_EQ(object->end_fraction, 1.0);
    EXPECT_EQ(object->limit, 2u);
    auto triple = trace_options_of("[0.2,0.4,64]");
    ASSERT_TRUE(triple);
    EXPECT_EQ(triple->start_fraction, 0.2);
    EXPECT_EQ(triple->end_fraction, 0.4);
    EXPECT_EQ(triple->limit, 64u);
    // Values outside the window's rules decode: the command refuses them.
    EXPECT_TRUE(trace_options_of(R"({"startFraction":0.5,"endFraction":0.5,"limit":513})"));

    // The shape is strict. An array of two or four elements, an extra key, a missing key, a
    // fractional or negative limit, a number given as a string and a JSON null are each refused.
    // The failing text is printed so the case can be told apart.
    for (const char* refused : {"[0.2,0.4]", "[0.2,0.4,64,1]",
                                R"({"startFraction":0,"endFraction":1,"limit":2,"maxDeltaSeconds":1})",
                                R"({"startFraction":0,"endFraction":1})",
                                R"({"startFraction":0,"endFraction":1,"limit":2.5})",
                                R"({"startFraction":0,"endFraction":1,"limit":-1})",
                                R"({"startFraction":"0","endFraction":1,"limit":2})", "null"}) {
        EXPECT_FALSE(trace_options_of(refused)) << refused;
    }
}

// 9007199254740991 is 2^53 - 1, the end of the range in which a double holds each integer exactly.
// The next value, 2^53, must also come back unchanged, so the decoder neither caps the offset
// there nor rounds it.
TEST(HistoryReadOptions, DetailOptionsHoldExactlyTheOffset) {
    EXPECT_EQ(detail_options_of(R"({"inventoryOffset":9007199254740991})"), 9007199254740991u);
    EXPECT_EQ(detail_options_of(R"({"inventoryOffset":9007199254740992})"), 9007199254740992u);
    EXPECT_EQ(detail_options_of("[7]"), 7u);
    // An offset that is not a whole number of zero or more is refused, as is an object or array
    // that holds anything besides the one value.
    for (const char* refused : {"{}", R"({"inventoryOffset":1.5})", R"({"inventoryOffset":-1})",
                                R"({"inventoryOffset":1,"limit":2})", "[]", "[1,2]"}) {
        EXPECT_FALSE(detail_options_of(refused)) << refused;
    }
}

// Builds a reference, a scope, a budget and a decoded lap that agree with each other, so a read
// succeeds as set up. A test then changes one of them, and the failure it sees comes from that
// change.
class HistoryReadTask : public ::testing::Test {
protected:
    HistoryReadTask() {
        scope = core::OwnerScope{.environment = "prod:eu",
                                 .workspace_id = *core::parse_uuid("11111111-1111-4111-8111-111111111111"),
                                 .account_epoch = 3,
                                 .owner_id = core::parse_uuid("22222222-2222-4222-8222-222222222222")};
        ref.scope = scope;
        ref.session_id = *core::parse_uuid("33333333-3333-4333-8333-333333333333");
        ref.lap_id = *core::parse_uuid("44444444-4444-4444-8444-444444444444");
        ref.owner.verified_id = scope.owner_id;
        // The decoded lap copies both digests from the reference further down. Changing them here
        // keeps the two in step; setting them separately would break the match.
        ref.compressed_sha256 = std::string(64, 'a');
        ref.decoded_sha256 = std::string(64, 'b');
        ref.version_evidence = telemetry::VersionEvidence::explicit_v2;
        ref.units_contract = std::string(kExplicitUnitsContract);
        // Uses the real clock with an hour to spare, so the deadline does not pass while a test
        // runs.
        budget.deadline = std::chrono::steady_clock::now() + 1h;
        // The text has one element while the vector below has ten samples. The outputs are checked
        // against both: the text must pass through unchanged, and the sample count of 10 must come
        // from the vector.
        decoded.decoded_json = R"([{"v":2}])";
        decoded.compressed_sha256 = ref.compressed_sha256;
        decoded.decoded_sha256 = ref.decoded_sha256;
        decoded.version_evidence = telemetry::VersionEvidence::explicit_v2;
        // Ten samples, 100 ms apart from 0 to 900, with d rising by 1000 from 0 to 9000. A d of
        // 5000 lies at fraction 0.5, so the window from 0 to 0.5 holds i = 0 to 5. The interval
        // counts and the 0.9 second span expected below follow from these steps.
        for (std::uint16_t i = 0; i < 10; ++i) {
            RawSample sample;
            sample.v = 2;
            sample.ts = i * 100u;
            sample.s = 30.0;
            sample.d = static_cast<std::uint16_t>(i * 1000);
            decoded.samples.push_back(sample);
        }
    }

    // The reference keeps its own copy of this scope, so a test can pass a different scope to the
    // read and leave the reference as it was.
    core::OwnerScope scope;
    HistoryRef ref;
    telemetry::ReadBudget budget;
    DecodedLapBlob decoded;
};

TEST_F(HistoryReadTask, EachModeBuildsItsOutput) {
    // The limit of 3 is below the six samples in the window. The limit cuts what is displayed to
    // 3, while the observed intervals still count all six samples, giving 5.
    const HistoryTraceWindow half{.start_fraction = 0.0, .end_fraction = 0.5, .limit = 3};
    auto trace = run_historical_lap_task(HistoryReadMode::trace(half), ref, decoded, 40, budget, scope);
    ASSERT_TRUE(trace);
    ASSERT_TRUE(trace->block);
    EXPECT_FALSE(trace->samples);
    EXPECT_FALSE(trace->whole_trace);
    const auto& data = std::get<HistoryTrace>(trace->block->data);
    EXPECT_EQ(data.displayed_samples, 3u);
    EXPECT_EQ(data.observed_intervals, 5u);  // six samples in [0, 0.5]

    // Both modes must hand back the whole stored document and no trace block, whatever offset the
    // detail mode carries. The 40 passed in comes back as the compressed size.
    for (const HistoryReadMode& mode : {HistoryReadMode::samples(), HistoryReadMode::detail(12)}) {
        auto document = run_historical_lap_task(mode, ref, decoded, 40, budget, scope);
        ASSERT_TRUE(document);
        EXPECT_FALSE(document->block);
        EXPECT_FALSE(document->viewer);
        EXPECT_FALSE(document->whole_trace);
        ASSERT_TRUE(document->samples);
        EXPECT_EQ(document->samples->decoded_json, decoded.decoded_json);
        EXPECT_EQ(document->samples->sample_count, 10u);
        EXPECT_EQ(document->samples->compressed_bytes, 40u);
    }
}

TEST_F(HistoryReadTask, ABadWindowAMovedScopeAndAnEndedBudgetStopTheRead) {
    // Start equals end, so the window has no width. Such a window decodes without complaint, and
    // the read itself must refuse it.
    const HistoryTraceWindow empty{.start_fraction = 0.5, .end_fraction = 0.5, .limit = 3};
    auto window = run_historical_lap_task(HistoryReadMode::trace(empty), ref, decoded, 40, budget, scope);
    EXPECT_EQ(window.error(), LapReadFailure::invalid_data);

    // Only the epoch differs, 4 against the reference's 3, and that alone must stop the read.
    core::OwnerScope moved = scope;
    moved.account_epoch += 1;
    EXPECT_EQ(run_historical_lap_task(HistoryReadMode::samples(), ref, decoded, 40, budget, moved).error(),
              LapReadFailure::scope_changed);

    // Cancelled last because the budget belongs to the fixture and the reads above need it open.
    budget.cancel.cancel();
    EXPECT_EQ(run_historical_lap_task(HistoryReadMode::detail(0), ref, decoded, 40, budget, scope).error(),
              LapReadFailure::cancelled);
}

// The trace window ends at 0.5, yet the summary must span 0 to 1 and count all ten samples, so it
// is built from the stored lap and not from the requested window.
TEST_F(HistoryReadTask, TheWholeTraceFlagAddsTheSummaryOfTheStoredLap) {
    HistoryReadMode trace = HistoryReadMode::trace({.start_fraction = 0.0, .end_fraction = 0.5, .limit = 3});
    HistoryReadMode samples = HistoryReadMode::samples();
    // Iterates over pointers so the flag is set on the two named modes themselves. The address
    // also tells which mode is running, and the change to samples carries on to the end of the
    // test.
    for (HistoryReadMode* mode : {&trace, &samples}) {
        mode->whole_trace = true;
        auto read = run_historical_lap_task(*mode, ref, decoded, 40, budget, scope);
        ASSERT_TRUE(read);
        // What the kind asks for is still built beside the summary.
        EXPECT_EQ(read->block.has_value(), mode == &trace);
        EXPECT_EQ(read->samples.has_value(), mode == &samples);
        ASSERT_TRUE(read->whole_trace);
        const HistoryWholeTrace& whole = *read->whole_trace;
        EXPECT_EQ(whole.label, "wholeStoredTrace");
        EXPECT_EQ(whole.start_fraction, 0.0);
        EXPECT_EQ(whole.end_fraction, 1.0);
        EXPECT_EQ(whole.sample_count, 10u);
        // Ten samples have nine gaps between them, and the time runs from 0 to 900 ms, which is
        // 0.9 seconds.
        EXPECT_EQ(whole.observed_intervals, 9u);
        ASSERT_TRUE(whole.observed_window_seconds);
        EXPECT_DOUBLE_EQ(*whole.observed_window_seconds, 0.9);
        EXPECT_EQ(whole.state, HistoryBlockState::partial);
        EXPECT_EQ(whole.reason, HistoryBlockReason::observed_samples_only);
        EXPECT_EQ(whole.history, ref);
    }

    // A lap without a units contract is summarised as such, not refused.
    ref.units_contract.reset();
    // Turns the samples mode into a trace read. Its whole-trace flag is still set from the loop
    // above, so the summary is requested here too.
    samples.kind = HistoryReadKind::trace;
    samples.window = {.start_fraction = 0.6, .end_fraction = 1.0, .limit = 2};
    auto broken = run_historical_lap_task(samples, ref, decoded, 40, budget, scope);
    ASSERT_TRUE(broken);
    ASSERT_TRUE(broken->whole_trace);
    EXPECT_EQ(broken->whole_trace->state, HistoryBlockState::unavailable);
}

// With the flag set, a failure must end the read as a whole instead of returning the document
// without its summary.
TEST_F(HistoryReadTask, TheWholeTraceEndsTheReadWithItsFailure) {
    HistoryReadMode mode = HistoryReadMode::samples();
    mode.whole_trace = true;
    core::OwnerScope moved = scope;
    // Here the workspace differs while the epoch stays the same, the counterpart of the epoch
    // check in the earlier test.
    moved.workspace_id = *core::parse_uuid("55555555-5555-4555-8555-555555555555");
    EXPECT_EQ(run_historical_lap_task(mode, ref, decoded, 40, budget, moved).error(), LapReadFailure::scope_changed);

    // A separate budget whose deadline passed a second ago and whose cancel flag is not raised, so
    // the failure must be the deadline.
    telemetry::ReadBudget late;
    late.deadline = std::chrono::steady_clock::now() - 1s;
    EXPECT_EQ(run_historical_lap_task(mode, ref, decoded, 40, late, scope).error(), LapReadFailure::deadline);

    // This budget still has most of its hour left, so the cancel flag is the reason the read ends.
    budget.cancel.cancel();
    EXPECT_EQ(run_historical_lap_task(mode, ref, decoded, 40, budget, scope).error(), LapReadFailure::cancelled);
}

}  // namespace
}  // namespace zv::history
