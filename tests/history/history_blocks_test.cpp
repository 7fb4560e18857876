// The history reply blocks: their JSON text key by key, and the builders of
// the evidence block, the trace of one stored lap and its sample document.

#include "history/history_blocks.hpp"

#include "core/json.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace zv::history {
namespace {

using namespace std::chrono_literals;
using telemetry::LapReadFailure;

// Takes only text that parses, since the optional is dereferenced unchecked.
core::Uuid history_uuid_of(std::string_view text) { return *core::parse_uuid(text); }

// Serves both as the scope stored in a ref and as the current scope handed to the builders. The
// two must be equal for a build to go through, so a test that wants a refusal changes one copy.
core::OwnerScope history_scope() {
    return core::OwnerScope{.environment = "prod:eu",
                            .workspace_id = history_uuid_of("11111111-1111-4111-8111-111111111111"),
                            .account_epoch = 3,
                            .owner_id = history_uuid_of("22222222-2222-4222-8222-222222222222")};
}

// An hour is far longer than any test here takes, so a build ends early only when a test cancels
// the budget.
telemetry::ReadBudget history_budget() {
    telemetry::ReadBudget budget;
    budget.deadline = std::chrono::steady_clock::now() + 1h;
    return budget;
}

// The baseline with nothing in doubt: a verified owner, an explicit version and a units contract.
// A block built from it carries only the five general limitations; tests take single facts away to
// see which limitation, reason or null appears.
HistoryRef explicit_ref() {
    HistoryRef ref;
    ref.scope = history_scope();
    ref.session_id = history_uuid_of("33333333-3333-4333-8333-333333333333");
    ref.lap_id = history_uuid_of("44444444-4444-4444-8444-444444444444");
    ref.sim = core::SimulatorKind::iracing;
    ref.owner.verified_id = ref.scope.owner_id;
    ref.compressed_sha256 = std::string(64, 'a');
    ref.decoded_sha256 = std::string(64, 'b');
    ref.version_evidence = telemetry::VersionEvidence::explicit_v2;
    // Without this contract the trace builder reports version_uncertain, even when the version
    // evidence is explicit.
    ref.units_contract = std::string(kExplicitUnitsContract);
    return ref;
}

TEST(HistoryBlockJson, RefAndBlockKeysInOrder) {
    HistoryRef ref = explicit_ref();
    // Each missing fact has its own written form: the simulator becomes "unknown", the owner a
    // status of "legacyUnknown", and the units contract null. The lost owner and the uncertain
    // version also add ownerUnknown and versionUncertain after the five general limitations,
    // making seven.
    ref.sim.reset();
    ref.owner.verified_id.reset();
    ref.units_contract.reset();
    ref.version_evidence = telemetry::VersionEvidence::implicit_v2_default_uncertain;
    HistoryBlock block = build_history_observations("corner_trace", {ref}, HistoryBlockState::empty,
                                                    HistoryBlockReason::distance_not_observed, HistoryComparison{});
    std::string out;
    write_history_block(out, block);
    const std::string a64(64, 'a');
    const std::string b64(64, 'b');
    // The whole text is compared, so a moved key, or a null key that is left out, fails the test.
    EXPECT_EQ(out,
              R"({"schemaVersion":1,"blockType":"corner_trace","state":"empty","reason":"distanceNotObserved","refs":[)"
              R"({"kind":"history","scope":{"ownerId":"22222222-2222-4222-8222-222222222222","environment":"prod:eu",)"
              R"("workspaceId":"11111111-1111-4111-8111-111111111111","accountEpoch":3},"source":"local",)"
              R"("sessionId":"33333333-3333-4333-8333-333333333333","lapId":"44444444-4444-4444-8444-444444444444",)"
              R"("sim":"unknown","owner":{"status":"legacyUnknown"},"metadataRevision":null,"compressedSha256":")" +
                  a64 + R"(","decodedSha256":")" + b64 +
                  R"(","companionDigest":null,"versionEvidence":"implicitV2DefaultUncertain","unitsContract":null}],)"
                  R"("algorithm":"divuved-history-observations-v1","policy":"divuved-history-byte-equivalence-v1",)"
                  R"("limitations":["identityUnknown","nativeContinuityUnknown","wholeLapCoverageUnknown",)"
                  R"("officialValidityUnknown","firstObservedClock","ownerUnknown","versionUncertain"],)"
                  R"("data":{"kind":"comparison","comparability":"unverified","uniqueContentObservations":0,)"
                  R"("durationDeltaSeconds":null}})");

    // The lists are emptied after the build because the builder fills in limitations by itself.
    // Empty lists must be written as [] and not be dropped.
    block.limitations.clear();
    block.refs.clear();
    out.clear();
    write_history_block(out, block);
    EXPECT_NE(out.find(R"("refs":[],)"), std::string::npos);
    EXPECT_NE(out.find(R"("limitations":[],)"), std::string::npos);
}

TEST(HistoryBlockJson, DataKinds) {
    HistoryTrace trace;
    trace.start_fraction = 0.25;
    trace.end_fraction = 0.5;
    trace.sample_count = 9;
    trace.displayed_samples = 1;
    // JSON has no NaN, so the speed must come out as null while the other numbers of the point
    // stay as they are. The interval count and the window are left unset above to show their
    // defaults, 0 and null.
    trace.trace.push_back(HistoryTracePoint{.lap_fraction = 0.3,
                                            .observed_offset_seconds = 1.5,
                                            .speed_kmh = std::numeric_limits<double>::quiet_NaN(),
                                            .brake_ratio = 0.0,
                                            .throttle_ratio = 1.0,
                                            .stored_flags = 24});
    HistoryCornerTable table;
    // Only a few corner fields are set. The unset speeds are written as null, but an unset maximum
    // speed leaves its key out altogether; the end of this test sets it and expects the key.
    HistoryCornerRow plain{.reference_index = 0, .lap_id = explicit_ref().lap_id, .corner = {}};
    plain.corner.row_id = "c1";
    plain.corner.corner_type = "hairpin";
    plain.corner.end_fraction = 0.1;
    plain.corner.apex_speed_kmh = 80.0;
    table.rows.push_back(plain);
    table.correspondence = "sameTrack";
    HistoryStintSummary summary;
    HistoryStint stint;
    stint.source_content_sha256 = "x";
    stint.lap_ids = {explicit_ref().lap_id};
    HistoryLapTiming timing;
    timing.lap_id = explicit_ref().lap_id;
    timing.sim_clean = true;
    stint.lap_timings = {timing};
    // push_back copies the stint, so its laps and timings have to be filled in before this line to
    // reach the summary.
    summary.stints.push_back(stint);
    // The members not named here keep their defaults, which the expected text shows as zero
    // counts.
    HistoryPopulation population{.requested_resources = 2, .duration_stddev_seconds = 0.5};

    const std::vector<std::pair<HistoryBlockData, std::string>> cases = {
        {trace,
         R"({"kind":"trace","segment":{"startFraction":0.25,"endFraction":0.5},"sampleCount":9,"displayedSamples":1,)"
         R"("observedIntervals":0,"observedWindowSeconds":null,"trace":[{"lapFraction":0.3,)"
         R"("observedOffsetSeconds":1.5,"speedKmh":null,"brakeRatio":0.0,"throttleRatio":1.0,"storedFlags":24}]})"},
        {table,
         R"({"kind":"cornerTable","rows":[{"referenceIndex":0,"lapId":"44444444-4444-4444-8444-444444444444",)"
         R"("rowId":"c1","cornerIndex":0,"cornerType":"hairpin","startFraction":0.0,"endFraction":0.1,)"
         R"("entrySpeedKmh":null,"apexSpeedKmh":80.0,"exitSpeedKmh":null,"maxLateralG":null,)"
         R"("steeringCorrections":null,"brakingZoneIndex":null}],"correspondence":"sameTrack",)"
         R"("missingCornerLaps":0,"rowsTruncated":false})"},
        {summary,
         R"({"kind":"stintSummary","inventoryComplete":false,"totalSessionLaps":0,"selectedResources":0,)"
         R"("stints":[{"sourceContentSha256":"x","sourceSegment":0,"startSample":null,"endSample":null,)"
         R"("membership":"","lapIds":["44444444-4444-4444-8444-444444444444"],"uniqueContentObservations":0,)"
         R"("duplicateResources":0,"unknownContentObservations":0,"officialTimedLaps":0,"derivedTimedLaps":0,)"
         R"("unknownTimingLaps":0,"cleanLaps":0,"dirtyLaps":0,"unknownCleanLaps":0,"meanOfficialSeconds":null,)"
         R"("meanDerivedSeconds":null,"bestOfficialSeconds":null,"bestDerivedSeconds":null,"lapTimings":[)"
         R"({"lapId":"44444444-4444-4444-8444-444444444444","officialSeconds":null,"derivedSeconds":null,)"
         R"("simClean":true}]}],"unknownMembershipLaps":0})"},
        {population,
         R"({"kind":"population","requestedResources":2,"uniqueContentObservations":0,"duplicateResources":0,)"
         R"("normalizedContentObservations":0,"officiallyEligibleObservations":0,)"
         R"("unknownEligibilityObservations":0,"durationStddevSeconds":0.5})"},
    };
    for (const auto& [data, expected] : cases) {
        // The data is independent of the block type, state and reason, so the same values serve
        // all four kinds.
        HistoryBlock block = build_history_observations("x", {explicit_ref()}, HistoryBlockState::partial,
                                                        HistoryBlockReason::observed_samples_only, data);
        std::string out;
        write_history_block(out, block);
        const std::size_t at = out.find(R"("data":)");
        ASSERT_NE(at, std::string::npos);
        // "data": is seven characters long, and the data is the block's last entry, followed by
        // one closing brace. Skipping 7 and keeping size - at - 8 characters leaves the data
        // object alone: with 100 characters and the key at 60, it takes the 32 characters from 67
        // to 98 and drops the brace at 99. A new key after the data would break this cut.
        EXPECT_EQ(out.substr(at + 7, out.size() - at - 8), expected);
        // Every block is one JSON object.
        EXPECT_TRUE(core::parse_strict(out));
    }

    // A row with a maximum speed carries the key; its neighbours stay null.
    table.rows[0].corner.max_speed_kmh = 250.0;
    // The cases above hold copies of the table, so the speed set on the row shows up only in this
    // block. An empty list of refs is accepted too.
    HistoryBlock block = build_history_observations("x", {}, HistoryBlockState::partial,
                                                    HistoryBlockReason::observed_samples_only, table);
    std::string out;
    write_history_block(out, block);
    EXPECT_NE(out.find(R"("exitSpeedKmh":null,"maxSpeedKmh":250.0,"maxLateralG")"), std::string::npos);
}

TEST(HistoryBlockJson, SamplesAndViewerEntries) {
    // These two writers add entries to an object that the caller opens and closes. `first` says
    // whether a comma is due: it starts true and is not reset between the calls, yet the expected
    // text has a comma before the second entry, so the first writer has to clear it.
    std::string out = "{";
    bool first = true;
    // The sample document travels as a JSON string with its quotes escaped, not as a nested array,
    // so the receiver gets the same text back.
    HistorySamples samples{.decoded_json = R"([{"ts":1}])", .compressed_sha256 = "c", .decoded_sha256 = "d",
                           .version_evidence = telemetry::VersionEvidence::explicit_v2, .sample_count = 1,
                           .compressed_bytes = 30, .decoded_bytes = 10};
    write_history_samples(out, first, samples);
    // An absent part is still written, as null, so both keys are always present in the reply.
    write_history_viewer(out, first, std::nullopt);
    out += "}";
    EXPECT_EQ(out, R"({"samples":{"schemaVersion":1,"encoding":"jsonUtf8","decodedJson":"[{\"ts\":1}]",)"
                   R"("compressedSha256":"c","decodedSha256":"d","versionEvidence":"explicitV2","sampleCount":1,)"
                   R"("compressedBytes":30,"decodedBytes":10},"viewer":null})");

    // The object already holds an entry, so `first` starts false and the viewer needs a comma in
    // front. The two writers are also called in the opposite order, which shows that neither
    // depends on the other having run.
    out = "{\"descriptor\":{}";
    first = false;
    // The owner is left unset and has to appear as null.
    HistoryViewer viewer;
    viewer.contract = "k";
    viewer.session_id = explicit_ref().session_id;
    viewer.lap_id = explicit_ref().lap_id;
    viewer.sim = core::SimulatorKind::lmu;
    viewer.metadata_sha256 = "m";
    viewer.metadata_json = "{}";
    write_history_viewer(out, first, viewer);
    write_history_samples(out, first, std::nullopt);
    out += "}";
    EXPECT_EQ(out, R"({"descriptor":{},"viewer":{"schemaVersion":1,"contract":"k","ownerId":null,)"
                   R"("sessionId":"33333333-3333-4333-8333-333333333333",)"
                   R"("lapId":"44444444-4444-4444-8444-444444444444","sim":"lmu","metadataSha256":"m",)"
                   R"("metadataJson":"{}"},"samples":null})");
}

// Samples 100 ms apart over the whole lap, speed in m/s.
std::vector<RawSample> lap_samples(std::size_t count) {
    std::vector<RawSample> samples;
    for (std::size_t i = 0; i < count; ++i) {
        RawSample sample;
        sample.v = 2;
        // Starting at 1000 instead of 0 tells an offset from the first sample apart from the raw
        // time.
        sample.ts = static_cast<std::uint32_t>(1000 + i * 100);
        sample.s = 50.0;
        // Spreads the distance over 0 to 10000, the whole lap. The division drops the remainder,
        // but the last sample lands on 10000 exactly. Needs a count of at least 2, or the divisor
        // is zero.
        sample.d = static_cast<std::uint16_t>(i * 10'000 / (count - 1));
        // Stored on a scale of 10000, so 2500 must read back as the ratio 0.25 and the throttle's
        // 5000 as 0.5.
        sample.b = 2500;
        sample.th = 5000;
        // Even positions carry 8 and odd ones 9, so the flags of a kept point tell which of two
        // neighbours was chosen.
        sample.fl = static_cast<std::uint8_t>(i % 2 == 0 ? 8 : 9);
        samples.push_back(sample);
    }
    return samples;
}

// Throws when the block holds another kind of data. The reference points into the block, which has
// to outlive it.
const HistoryTrace& trace_of(const HistoryBlock& block) { return std::get<HistoryTrace>(block.data); }

TEST(HistoryTraceBuild, ThinsTheWindowEvenly) {
    const auto samples = lap_samples(1000);
    auto block = build_history_trace(explicit_ref(), samples, {.start_fraction = 0.0, .end_fraction = 1.0, .limit = 3},
                                     history_budget(), history_scope());
    ASSERT_TRUE(block);
    EXPECT_EQ(block->block_type, "corner_trace");
    EXPECT_EQ(block->state, HistoryBlockState::partial);
    EXPECT_EQ(block->reason, HistoryBlockReason::observed_samples_only);
    EXPECT_EQ(block->limitations.size(), 5U);  // owner verified, units contract set
    const HistoryTrace& trace = trace_of(*block);
    EXPECT_EQ(trace.sample_count, 1000U);
    EXPECT_EQ(trace.displayed_samples, 3U);
    EXPECT_EQ(trace.observed_intervals, 999U);
    // 999 intervals of 100 ms: the window runs from the first to the last sample, and thinning to
    // three points does not shorten it.
    EXPECT_DOUBLE_EQ(*trace.observed_window_seconds, 99.9);
    ASSERT_EQ(trace.trace.size(), 3U);
    // Kept positions 0, 499 and 999.
    EXPECT_DOUBLE_EQ(trace.trace[0].observed_offset_seconds, 0.0);
    // The middle of 0 and 999 is 499.5 and the lower position is taken. Its time is 1000 + 49900
    // ms, which is 49.9 s after the first sample.
    EXPECT_DOUBLE_EQ(trace.trace[1].observed_offset_seconds, 49.9);
    EXPECT_DOUBLE_EQ(trace.trace[2].lap_fraction, 1.0);
    // 50 m/s times 3.6.
    EXPECT_DOUBLE_EQ(trace.trace[1].speed_kmh, 180.0);
    EXPECT_DOUBLE_EQ(trace.trace[1].brake_ratio, 0.25);
    EXPECT_DOUBLE_EQ(trace.trace[1].throttle_ratio, 0.5);
    // Position 499 is odd and so carries 9; position 500 would give 8.
    EXPECT_EQ(trace.trace[1].stored_flags, 9);

    // A window: offsets still count from the lap's first sample.
    auto window = build_history_trace(explicit_ref(), samples, {.start_fraction = 0.5, .end_fraction = 0.6, .limit = 512},
                                      history_budget(), history_scope());
    ASSERT_TRUE(window);
    // Distances from 5000 to 6000 belong to positions 500 (5005) to 599 (5995), since 499 gives
    // 4994 and 600 gives 6006. These 100 samples are below the limit of 512, so none is thinned
    // out.
    EXPECT_EQ(trace_of(*window).displayed_samples, 100U);
    // The first point lies 50.0 s into the lap; counted from the window's start it would be 0.
    EXPECT_GT(trace_of(*window).trace.front().observed_offset_seconds, 49.0);
}

TEST(HistoryTraceBuild, UnusableSamplesGiveAnEmptyTraceWithTheReason) {
    // Builds a fresh ten-sample lap for each call, so a change made for one case does not reach
    // the next. Its times run from 1000 to 1900 and its distances rise in steps of about 1111.
    auto with = [](auto change) {
        auto samples = lap_samples(10);
        change(samples);
        return samples;
    };
    struct Case {
        const char* name;
        std::vector<RawSample> samples;
        HistoryBlockState state;
        HistoryBlockReason reason;
    };
    // The largest double is finite as stored but overflows when multiplied by 3.6 for km/h.
    // Distance 1 follows 3333, and time 1001 follows 1300. The gap shifts the samples from
    // position 6 on, which makes one step 5100 ms instead of 100. A single sample is unavailable
    // and no samples are empty, though both give the same reason.
    const std::vector<Case> cases = {
        {"speed not finite", with([](auto& s) { s[3].s = std::numeric_limits<double>::max(); }),
         HistoryBlockState::unavailable, HistoryBlockReason::invalid_channel_value},
        {"distance going back", with([](auto& s) { s[4].d = 1; }), HistoryBlockState::unavailable,
         HistoryBlockReason::distance_regressed},
        {"time going back", with([](auto& s) { s[4].ts = 1001; }), HistoryBlockState::unavailable,
         HistoryBlockReason::duplicate_time},
        {"a gap in time", with([](auto& s) { for (std::size_t i = 6; i < s.size(); ++i) s[i].ts += 5000; }),
         HistoryBlockState::unavailable, HistoryBlockReason::time_discontinuity},
        {"one sample", with([](auto& s) { s.resize(1); }), HistoryBlockState::unavailable,
         HistoryBlockReason::distance_not_observed},
        {"no samples", {}, HistoryBlockState::empty, HistoryBlockReason::distance_not_observed},
    };
    for (const auto& c : cases) {
        auto block = build_history_trace(explicit_ref(), c.samples, {.start_fraction = 0.0, .end_fraction = 1.0, .limit = 64},
                                         history_budget(), history_scope());
        // Samples that cannot be used are no read failure: the caller still gets a block, with its
        // state and reason set.
        ASSERT_TRUE(block) << c.name;
        EXPECT_EQ(block->state, c.state) << c.name;
        EXPECT_EQ(block->reason, c.reason) << c.name;
        // One bad sample empties the whole trace; the good samples before it are not shown.
        EXPECT_TRUE(trace_of(*block).trace.empty()) << c.name;
        EXPECT_FALSE(trace_of(*block).observed_window_seconds) << c.name;
    }

    // Repeated times are dropped without a reason.
    auto repeated = with([](auto& s) { s[5].ts = s[4].ts; });
    auto block = build_history_trace(explicit_ref(), repeated, {.start_fraction = 0.0, .end_fraction = 1.0, .limit = 64},
                                     history_budget(), history_scope());
    ASSERT_TRUE(block);
    EXPECT_EQ(block->state, HistoryBlockState::partial);
    // One of ten samples is dropped, leaving nine samples and eight intervals. The 200 ms step
    // this leaves is not taken for a gap.
    EXPECT_EQ(trace_of(*block).observed_intervals, 8U);

    HistoryRef uncertain = explicit_ref();
    // The version evidence stays explicit, so the missing units contract alone has to bring both
    // the reason and the last limitation.
    uncertain.units_contract.reset();
    auto version = build_history_trace(uncertain, lap_samples(10), {.start_fraction = 0.0, .end_fraction = 1.0, .limit = 64},
                                       history_budget(), history_scope());
    ASSERT_TRUE(version);
    EXPECT_EQ(version->reason, HistoryBlockReason::version_uncertain);
    EXPECT_EQ(version->limitations.back(), HistoryLimitation::version_uncertain);
}

TEST(HistoryTraceBuild, RefusesAMovedScopeAnEndedBudgetAndABadWindow) {
    const auto samples = lap_samples(10);
    const HistoryTraceWindow whole{.start_fraction = 0.0, .end_fraction = 1.0, .limit = 2};
    core::OwnerScope moved = history_scope();
    // The epoch is the only difference from the ref's scope, and it is enough to refuse the build.
    moved.account_epoch = 4;
    EXPECT_EQ(build_history_trace(explicit_ref(), samples, whole, history_budget(), moved).error(),
              LapReadFailure::scope_changed);
    auto cancelled = history_budget();
    cancelled.cancel.cancel();
    EXPECT_EQ(build_history_trace(explicit_ref(), samples, whole, cancelled, history_scope()).error(),
              LapReadFailure::cancelled);
    // The refused windows are one of no width, one that ends just past the lap, and limits of 1
    // and 513. The thinning test above is accepted with 512. A window that cannot be used is an
    // error, unlike samples that cannot, which give an empty block.
    for (const HistoryTraceWindow& bad : {HistoryTraceWindow{.start_fraction = 0.5, .end_fraction = 0.5, .limit = 2},
                                          HistoryTraceWindow{.start_fraction = 0.0, .end_fraction = 1.0000001, .limit = 2},
                                          HistoryTraceWindow{.start_fraction = 0.0, .end_fraction = 1.0, .limit = 1},
                                          HistoryTraceWindow{.start_fraction = 0.0, .end_fraction = 1.0, .limit = 513}}) {
        EXPECT_EQ(build_history_trace(explicit_ref(), samples, bad, history_budget(), history_scope()).error(),
                  LapReadFailure::invalid_data);
    }
}

TEST(HistorySamplesBuild, CopiesTheDocumentWithItsFacts) {
    DecodedLapBlob decoded;
    decoded.compressed_sha256 = "c";
    decoded.decoded_sha256 = "d";
    // The text deliberately does not match the three samples below. The expected facts thus show
    // their sources: the sample count comes from the decoded list, the byte count from the text
    // (20,000 spaces plus two brackets) and the compressed size from the argument.
    decoded.decoded_json = std::string(20'000, ' ') + "[]";
    decoded.samples = lap_samples(3);
    decoded.version_evidence = telemetry::VersionEvidence::explicit_v2;
    auto samples = build_history_samples(explicit_ref(), decoded, 77, history_budget(), history_scope());
    ASSERT_TRUE(samples);
    EXPECT_EQ(samples->decoded_json, decoded.decoded_json);
    EXPECT_EQ(samples->sample_count, 3U);
    EXPECT_EQ(samples->compressed_bytes, 77U);
    EXPECT_EQ(samples->decoded_bytes, 20'002U);

    // 8 MiB plus one byte. The size is only a number passed in, so no large input is needed.
    EXPECT_EQ(build_history_samples(explicit_ref(), decoded, 8'388'609, history_budget(), history_scope()).error(),
              LapReadFailure::too_large);
    // The byte C3 opens a two-byte UTF-8 character, but 28 cannot continue one. The reply carries
    // the document as UTF-8 text, so it is refused here.
    decoded.decoded_json = "[\"\xC3\x28\"]";
    EXPECT_EQ(build_history_samples(explicit_ref(), decoded, 77, history_budget(), history_scope()).error(),
              LapReadFailure::invalid_data);
}

}  // namespace
}  // namespace zv::history
