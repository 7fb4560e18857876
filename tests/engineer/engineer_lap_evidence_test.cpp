// The engineer's lap evidence built from small laps made here: the request
// check, the lap-time statistics and stint membership of session rows, and
// each evidence kind with the failures it maps.

#include "engineer/engineer_lap_evidence.hpp"

#include "core/clock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zv::engineer {
namespace {

using namespace std::chrono_literals;

// Builds lap evidence from laps made in memory and checks the blocks, the review records and the
// failures. evidence_source and stint_row make one lap's reference and session row, stint_lap and
// corner_lap combine them, and evidence_of sends a request through build_engineer_lap_evidence
// with evidence_scope as the expected scope. Tests then alter one property of a good lap and look
// for its effect. Laps, stored blocks and review items are parallel lists, picked by the indices
// of the request.
core::Uuid evidence_uuid(int n) {
    // Pads the number with zeros to the twelve digits of the last group: 42 gives 000000000042.
    // The number must not be negative, as a minus sign would spoil the id.
    const std::string digits = std::to_string(n);
    return *core::parse_uuid("00000000-0000-4000-8000-" + std::string(12 - digits.size(), '0') + digits);
}

// The scope that evidence is requested for. evidence_source gives laps the same one, so a test
// gets a scope conflict by changing a single field of a lap's copy.
core::OwnerScope evidence_scope() {
    return core::OwnerScope{.environment = "production:ab",
                            .workspace_id = evidence_uuid(9001),
                            .account_epoch = 4,
                            .owner_id = evidence_uuid(9002)};
}

// The deadline lies an hour ahead on the real clock, far beyond a test's run. Tests of lateness
// put in a FakeClock instead.
telemetry::ReadBudget evidence_budget() {
    telemetry::ReadBudget budget;
    budget.deadline = std::chrono::steady_clock::now() + 1h;
    return budget;
}

// A lap read under the test scope; `content` names its decoded digest.
LapDataSource evidence_source(int lap, char content = 'b', bool explicit_version = true,
                              core::SimulatorKind sim = core::SimulatorKind::iracing) {
    LapDataSource source;
    source.budget = evidence_budget();
    history::HistoryRef& ref = source.ref;
    ref.scope = evidence_scope();
    ref.session_id = evidence_uuid(5000);
    ref.lap_id = evidence_uuid(lap);
    ref.sim = sim;
    // Matches the owner in the scope. Without it a block lists owner_unknown among its
    // limitations.
    ref.owner.verified_id = ref.scope.owner_id;
    // The same for each lap made here, so that the decoded digest alone tells contents apart.
    ref.compressed_sha256 = std::string(64, 'a');
    ref.decoded_sha256 = std::string(64, content);
    // When false, both the version evidence and the units contract keep their defaults, and the
    // builders answer version_uncertain.
    if (explicit_version) {
        ref.version_evidence = telemetry::VersionEvidence::explicit_v2;
        ref.units_contract = std::string(history::kExplicitUnitsContract);
    }
    return source;
}

const std::string kStintSource(64, 'c');

// A clean, valid, timed lap of the stint [100, 400) covering [start, end).
history::SessionLapRow stint_row(int lap, std::uint64_t start, std::uint64_t end, std::int64_t ms) {
    history::SessionLapRow row;
    row.lap_id = evidence_uuid(lap);
    row.official_lap_ms = ms;
    // Five milliseconds off the official time, so that a result taken from the wrong kind of time
    // shows: 90.005 instead of 90.0.
    row.derived_lap_ms = ms + 5;
    row.track_coverage = 1.0;
    row.sim_clean = true;
    row.is_valid = true;
    row.is_out_lap = false;
    row.is_in_lap = false;
    row.source_content_sha256 = kStintSource;
    row.source_segment = 2;
    // The digest repeats the lap number's last digit, so laps 1 and 11 would count as the same
    // content. The tests keep to single digits.
    row.stored_sample_digest = std::string(64, static_cast<char>('0' + lap % 10));
    row.lap_start_sample = start;
    row.lap_end_sample = end;
    // Membership of a stint needs detector version 1 and the state `on_track`. The bounds are
    // those of the whole stint, not of this lap.
    row.pit_context = telemetry::PitContext{.detector_version = 1,
                                            .state = "on_track",
                                            .reason = std::nullopt,
                                            .stint_start_sample = 100,
                                            .stint_end_sample = 400};
    return row;
}

// Lap 1 read, in a session of three laps that tile the stint; listed out of
// order so that the summary's own order shows.
EvidenceLap stint_lap() {
    EvidenceLap lap;
    lap.source = evidence_source(1);
    lap.lap_id = evidence_uuid(1);
    // Tests reach into this list by position: index 0 is lap 3, index 1 is lap 1, the lap that was
    // read, and index 2 is lap 2.
    lap.session_rows = std::vector{stint_row(3, 300, 400, 90'500), stint_row(1, 100, 200, 91'000),
                                   stint_row(2, 200, 300, 90'000)};
    lap.inventory_complete = true;
    lap.total_session_laps = 3;
    return lap;
}

// The defaults leave out stored blocks and review items and give a fresh budget, so a test names
// only what its evidence kind needs.
std::expected<EngineerLapEvidence, EvidenceFailure> evidence_of(std::uint8_t kind, std::vector<std::uint64_t> indices,
                                                                const std::vector<EvidenceLap>& laps,
                                                                const std::vector<std::optional<history::HistoryBlock>>& blocks = {},
                                                                const std::vector<ReviewItem>& items = {},
                                                                const telemetry::ReadBudget& budget = evidence_budget()) {
    return build_engineer_lap_evidence(EvidenceRequest{.kind = kind, .lap_indices = std::move(indices)}, laps,
                                       blocks, items, evidence_scope(), budget);
}

const history::HistoryBlock& block_of(const std::expected<EngineerLapEvidence, EvidenceFailure>& evidence) {
    // The reference points into the argument. When evidence_of is called in place, the caller must
    // copy the block in the same statement, as the temporary ends with it. A review record in
    // place of a block makes std::get throw.
    return std::get<history::HistoryBlock>(*evidence);
}

TEST(EngineerLapEvidenceRequest, KindsAndIndices) {
    struct Case {
        std::uint8_t kind;
        std::vector<std::uint64_t> indices;
        bool accepted;
    };
    // Kinds 1 and 4 are refused with two laps, while 2, 7 and 9 take several. Indices must be
    // distinct and below the lap count, so 8 is out of range for eight laps. An empty list is
    // refused, and so are nine entries.
    const std::vector<Case> cases = {
        {1, {0}, true},
        {4, {2}, true},
        {2, {0, 1, 2}, true},
        {7, {0, 1, 2, 3, 4, 5, 6, 7}, true},
        {8, {3}, true},
        {9, {1, 0}, true},
        {3, {0}, false},
        {0, {0}, false},
        {5, {0}, false},
        {6, {0}, false},
        {10, {0}, false},
        {1, {0, 1}, false},
        {4, {0, 1}, false},
        {4, {}, false},
        {2, {}, false},
        {2, {0, 1, 2, 3, 4, 5, 6, 7, 0}, false},
        {7, {1, 1}, false},
        {2, {8}, false},
    };
    for (const Case& c : cases) {
        const EvidenceRequest request{.kind = c.kind, .lap_indices = c.indices};
        EXPECT_EQ(check_evidence_request(request, 8), c.accepted) << int(c.kind) << " x" << c.indices.size();
    }

    // The builder applies the same check itself: two laps are at hand here, yet a bad kind, a
    // surplus index or a repeated index gives invalid_request.
    const std::vector<EvidenceLap> laps(2, stint_lap());
    EXPECT_EQ(evidence_of(3, {0}, laps).error(), EvidenceFailure::invalid_request);
    EXPECT_EQ(evidence_of(4, {0, 1}, laps).error(), EvidenceFailure::invalid_request);
    EXPECT_EQ(evidence_of(2, {1, 1}, laps).error(), EvidenceFailure::invalid_request);
}

// Two laps of 92.0 and 90.0 seconds qualify and seven are each spoiled in one way. The spoiled
// laps that have a time are faster, at 80.0, so counting one by mistake would show in the best
// time and pull down the mean.
TEST(EngineerLapEvidenceStatistics, OnlyQualifyingLapsCount) {
    auto row = [](int lap, std::int64_t ms) { return stint_row(lap, 0, 1, ms); };
    std::vector<history::SessionLapRow> rows{row(1, 92'000), row(2, 90'000)};
    rows[1].sim_clean.reset();  // unknown cleanliness still counts
    history::SessionLapRow invalid = row(3, 80'000);
    invalid.is_valid = false;
    history::SessionLapRow out_lap = row(4, 80'000);
    out_lap.is_out_lap = true;
    history::SessionLapRow in_lap = row(5, 80'000);
    in_lap.is_in_lap.reset();  // must be known false
    history::SessionLapRow short_lap = row(6, 80'000);
    // Just short of enough coverage. A coverage that is not known disqualifies a lap as well,
    // unlike an unknown cleanliness.
    short_lap.track_coverage = 0.94;
    history::SessionLapRow no_coverage = row(7, 80'000);
    no_coverage.track_coverage.reset();
    history::SessionLapRow dirty = row(8, 80'000);
    dirty.sim_clean = false;
    history::SessionLapRow untimed = row(9, 0);
    untimed.official_lap_ms.reset();
    untimed.derived_lap_ms.reset();
    for (const history::SessionLapRow& ignored : {invalid, out_lap, in_lap, short_lap, no_coverage, dirty, untimed}) {
        rows.push_back(ignored);
    }

    EXPECT_EQ(best_lap_seconds(rows, LapTimeSelector::official), 90.0);
    // (92.0 + 90.0) / 2 = 91.0.
    EXPECT_EQ(mean_lap_seconds(rows, LapTimeSelector::official), 91.0);
    EXPECT_EQ(best_lap_seconds(rows, LapTimeSelector::derived), 90.005);
    // Compared with a tolerance because 92.005 and 90.005 have no exact binary form, so their mean
    // may be off in the last digits.
    EXPECT_DOUBLE_EQ(mean_lap_seconds(rows, LapTimeSelector::derived).value(), 91.005);

    // Back to the two qualifying laps, now without official times. The answer is then no value,
    // not zero, as it is for an empty list.
    rows.resize(2);
    rows[0].official_lap_ms.reset();
    rows[1].official_lap_ms.reset();
    EXPECT_EQ(best_lap_seconds(rows, LapTimeSelector::official), std::nullopt);
    EXPECT_EQ(mean_lap_seconds(rows, LapTimeSelector::official), std::nullopt);
    EXPECT_EQ(mean_lap_seconds({}, LapTimeSelector::derived), std::nullopt);
}

TEST(EngineerLapEvidenceStatistics, StintMembershipNeedsOnTrackContextAndSource) {
    const history::SessionLapRow row = stint_row(1, 100, 200, 90'000);
    // The membership takes its samples from the pit context, 100 to 400, and not from the lap's
    // own range of 100 to 200. Laps of one stint therefore compare equal.
    EXPECT_EQ(stint_membership(row),
              (StintMembership{.source_content_sha256 = kStintSource, .source_segment = 2, .start_sample = 100,
                               .end_sample = 400}));

    // Each of these rows lacks one thing the membership is built on: the source digest, the
    // on-track state, the known detector version or the whole pit context.
    history::SessionLapRow no_source = row;
    no_source.source_content_sha256.reset();
    history::SessionLapRow in_pit = row;
    in_pit.pit_context->state = "pit_or_transition";
    history::SessionLapRow newer_detector = row;
    newer_detector.pit_context->detector_version = 2;
    history::SessionLapRow no_context = row;
    no_context.pit_context.reset();
    for (const history::SessionLapRow& outside : {no_source, in_pit, newer_detector, no_context}) {
        EXPECT_EQ(stint_membership(outside), std::nullopt);
    }

    // Open-ended stints are still memberships; absent samples match absent ones.
    history::SessionLapRow open = row;
    open.pit_context->stint_end_sample.reset();
    history::SessionLapRow open_too = stint_row(2, 200, 300, 90'000);
    open_too.pit_context->stint_end_sample.reset();
    EXPECT_EQ(stint_membership(open), stint_membership(open_too));
    // An open stint is not the same as one that ends at 400, even with the same source, segment
    // and start.
    EXPECT_NE(stint_membership(open), stint_membership(row));
}

TEST(EngineerLapEvidenceStoredBlock, CopiesTheLapsBlock) {
    const std::vector<EvidenceLap> laps{stint_lap(), stint_lap()};
    history::HistoryStintSummary data;
    // An arbitrary value that marks this block, so the comparison below shows that its data was
    // copied too.
    data.total_session_laps = 7;
    const history::HistoryBlock stored = history::build_history_observations("corner_trace", {laps[1].source.ref},
                                                           history::HistoryBlockState::partial,
                                                           history::HistoryBlockReason::observed_samples_only, data);
    // One entry for each lap, in lap order. Lap 0 has no stored block.
    const std::vector<std::optional<history::HistoryBlock>> blocks{std::nullopt, stored};

    auto copied = evidence_of(kEvidenceStoredBlock, {1}, laps, blocks);
    ASSERT_TRUE(copied.has_value());
    EXPECT_EQ(block_of(copied), stored);

    // Two ways to have no block give the same failure: an empty entry for the lap, and a list too
    // short to hold one.
    EXPECT_EQ(evidence_of(kEvidenceStoredBlock, {0}, laps, blocks).error(), EvidenceFailure::unavailable);
    EXPECT_EQ(evidence_of(kEvidenceStoredBlock, {1}, laps).error(), EvidenceFailure::unavailable);
}

TEST(EngineerLapEvidenceStoredBlock, IdentityAndBudgetFailures) {
    std::vector<EvidenceLap> laps{stint_lap()};
    // The block is present, so the failures below come from the scope and the budgets and not from
    // missing data.
    const std::vector<std::optional<history::HistoryBlock>> blocks{history::HistoryBlock{}};

    laps[0].source.ref.scope.account_epoch = 5;  // read under another sign-in
    EXPECT_EQ(evidence_of(kEvidenceStoredBlock, {0}, laps, blocks).error(), EvidenceFailure::scope_conflict);

    laps = {stint_lap()};
    // Cancels the budget the lap was read with, while the request's own budget stays good. Either
    // one stops the work; the end of this test cancels the other.
    laps[0].source.budget.cancel.cancel();
    EXPECT_EQ(evidence_of(kEvidenceStoredBlock, {0}, laps, blocks).error(), EvidenceFailure::cancelled);

    core::FakeClock clock;
    telemetry::ReadBudget late;
    late.deadline = clock.monotonic_now() + 1s;
    late.clock = &clock;
    // The clock now stands exactly on the deadline, and that already counts as too late.
    clock.advance(1s);
    EXPECT_EQ(evidence_of(kEvidenceStoredBlock, {0}, {stint_lap()}, blocks, {}, late).error(),
              EvidenceFailure::deadline);

    telemetry::ReadBudget cancelled = evidence_budget();
    cancelled.cancel.cancel();
    EXPECT_EQ(evidence_of(kEvidenceStoredBlock, {0}, {stint_lap()}, blocks, {}, cancelled).error(),
              EvidenceFailure::cancelled);
}

// Checks the block for three laps that fill their stint from 100 to 400 without a gap. The stint's
// membership is `complete`, while the state of the block around it is still `partial`; the two
// words judge different things.
TEST(EngineerLapEvidenceStint, CompleteStintSummary) {
    const EvidenceLap lap = stint_lap();
    auto evidence = evidence_of(kEvidenceStintSummary, {0}, {lap});
    ASSERT_TRUE(evidence.has_value());
    const history::HistoryBlock& block = block_of(evidence);
    EXPECT_EQ(block.block_type, "stint_summary");
    EXPECT_EQ(block.state, history::HistoryBlockState::partial);
    EXPECT_EQ(block.reason, history::HistoryBlockReason::native_companion_observations);
    EXPECT_EQ(block.algorithm, "divuved-history-native-companion-v1");
    EXPECT_EQ(block.policy, "divuved-history-native-pit-membership-v1");
    EXPECT_EQ(block.refs, std::vector{lap.source.ref});
    EXPECT_TRUE(block.limitations.empty());

    const auto& summary = std::get<history::HistoryStintSummary>(block.data);
    EXPECT_TRUE(summary.inventory_complete);
    EXPECT_EQ(summary.total_session_laps, 3U);
    // One lap was selected and read, against three listed in the session. The other two enter the
    // summary through their rows alone.
    EXPECT_EQ(summary.selected_resources, 1U);
    EXPECT_EQ(summary.unknown_membership_laps, 0U);
    ASSERT_EQ(summary.stints.size(), 1U);
    const history::HistoryStint& stint = summary.stints[0];
    EXPECT_EQ(stint.membership, "complete");
    EXPECT_EQ(stint.source_content_sha256, kStintSource);
    EXPECT_EQ(stint.source_segment, 2U);
    EXPECT_EQ(stint.start_sample, 100U);
    EXPECT_EQ(stint.end_sample, 400U);
    // Ordered by start sample, although the rows were listed as 3, 1, 2.
    EXPECT_EQ(stint.lap_ids, (std::vector{evidence_uuid(1), evidence_uuid(2), evidence_uuid(3)}));
    EXPECT_EQ(stint.unique_content_observations, 3U);
    EXPECT_EQ(stint.official_timed_laps, 3U);
    EXPECT_EQ(stint.derived_timed_laps, 3U);
    EXPECT_EQ(stint.clean_laps, 3U);
    EXPECT_EQ(stint.best_official_seconds, 90.0);
    // (91.0 + 90.0 + 90.5) / 3 = 90.5.
    EXPECT_EQ(stint.mean_official_seconds, 90.5);
    EXPECT_EQ(stint.best_derived_seconds, 90.005);
    ASSERT_EQ(stint.lap_timings.size(), 3U);
    EXPECT_EQ(stint.lap_timings[0], (history::HistoryLapTiming{.lap_id = evidence_uuid(1), .official_seconds = 91.0,
                                                      .derived_seconds = 91.005, .sim_clean = true}));
}

// Follows four laps of one stint through the content check. In sorted order lap 4 is new, lap 1 is
// new, lap 2 cannot be used and lap 3 repeats lap 1. Times and cleanliness are then taken from
// laps 4 and 1 alone.
TEST(EngineerLapEvidenceStint, ContentAndTimingOnlyFromWhatRowsCarry) {
    EvidenceLap lap = stint_lap();
    auto& rows = *lap.session_rows;
    rows[0].stored_sample_digest = rows[1].stored_sample_digest;  // lap 3 repeats lap 1's content
    rows[2].unusable_content = true;                              // lap 2 content cannot be used
    // This row still belongs to the stint, because membership rests on the pit context, which
    // stays in place when the lap's own samples are removed.
    history::SessionLapRow untimed = stint_row(4, 400, 400, 0);            // same stint, no times, unknown clean
    untimed.official_lap_ms.reset();
    untimed.derived_lap_ms.reset();
    untimed.sim_clean.reset();
    untimed.lap_start_sample.reset();
    untimed.lap_end_sample.reset();
    rows.push_back(untimed);

    const history::HistoryBlock block = block_of(evidence_of(kEvidenceStintSummary, {0}, {lap}));
    const history::HistoryStint& stint = std::get<history::HistoryStintSummary>(block.data).stints.at(0);
    // The row without a chronology sorts first and breaks the tiling.
    EXPECT_EQ(stint.lap_ids, (std::vector{evidence_uuid(4), evidence_uuid(1), evidence_uuid(2), evidence_uuid(3)}));
    EXPECT_EQ(stint.membership, "partial");
    EXPECT_EQ(stint.unique_content_observations, 2U);  // laps 4 and 1
    EXPECT_EQ(stint.duplicate_resources, 1U);          // lap 3
    EXPECT_EQ(stint.unknown_content_observations, 1U); // lap 2
    // Lap 1. Lap 4 has no time, and the faster laps 2 and 3 are left out with their content, which
    // is why the best time below is 91.0 and not 90.0.
    EXPECT_EQ(stint.official_timed_laps, 1U);
    EXPECT_EQ(stint.unknown_timing_laps, 1U);
    EXPECT_EQ(stint.unknown_clean_laps, 1U);
    EXPECT_EQ(stint.clean_laps, 1U);
    EXPECT_EQ(stint.best_official_seconds, 91.0);
    // One timing for each of the two laps with new content. Lap 4 keeps its entry although nothing
    // in it is known.
    ASSERT_EQ(stint.lap_timings.size(), 2U);
    EXPECT_EQ(stint.lap_timings[0], (history::HistoryLapTiming{.lap_id = evidence_uuid(4), .official_seconds = std::nullopt, .derived_seconds = std::nullopt,
                                                      .sim_clean = std::nullopt}));
    EXPECT_EQ(block.limitations, (std::vector{history::HistoryLimitation::pit_boundary_unknown,
                                              history::HistoryLimitation::official_validity_unknown}));
}

TEST(EngineerLapEvidenceStint, PartialMembership) {
    struct Case {
        const char* what;
        // A plain function pointer is enough, since the lambdas below capture nothing.
        void (*change)(EvidenceLap&);
        std::vector<history::HistoryLimitation> limitations;
    };
    // Each change stops the laps from covering the stint for certain. Lap 2 ending at 290 leaves
    // ten samples before lap 3 at 300, and lap 3 ending at 390 stops ten short of 400. An
    // incomplete inventory has the same effect although the listed laps still fit.
    const std::vector<Case> cases = {
        {"gap between laps", [](EvidenceLap& lap) { (*lap.session_rows)[2].lap_end_sample = 290; },
         {history::HistoryLimitation::pit_boundary_unknown}},
        {"last lap ends early", [](EvidenceLap& lap) { (*lap.session_rows)[0].lap_end_sample = 390; },
         {history::HistoryLimitation::pit_boundary_unknown}},
        {"inventory incomplete", [](EvidenceLap& lap) { lap.inventory_complete = false; },
         {history::HistoryLimitation::inventory_incomplete, history::HistoryLimitation::pit_boundary_unknown}},
        {"open stint",
         [](EvidenceLap& lap) {
             // The end goes from each row, as a row with another end would fall into another
             // stint.
             for (history::SessionLapRow& row : *lap.session_rows) row.pit_context->stint_end_sample.reset();
         },
         {history::HistoryLimitation::pit_boundary_unknown}},
        {"lap inside the stint without membership",
         [](EvidenceLap& lap) {
             // Samples 150 to 160 lie within the stint, but the row's state does not say that it
             // belongs there. That doubt is enough to make the membership partial.
             history::SessionLapRow stray = stint_row(7, 150, 160, 90'000);
             stray.pit_context->state = "unknown";
             lap.session_rows->push_back(stray);
         },
         {history::HistoryLimitation::pit_boundary_unknown}},
    };
    for (const Case& c : cases) {
        EvidenceLap lap = stint_lap();
        c.change(lap);
        const history::HistoryBlock block = block_of(evidence_of(kEvidenceStintSummary, {0}, {lap}));
        const auto& summary = std::get<history::HistoryStintSummary>(block.data);
        ASSERT_EQ(summary.stints.size(), 1U) << c.what;
        EXPECT_EQ(summary.stints[0].membership, "partial") << c.what;
        EXPECT_EQ(block.state, history::HistoryBlockState::partial) << c.what;
        // Compares the order of the limitations as well as their presence.
        EXPECT_EQ(block.limitations, c.limitations) << c.what;
    }

    // A repeated chronology (the same lap stored twice) still tiles.
    EvidenceLap twice = stint_lap();
    // Covers the same samples as lap 2, so the chain 100, 200, 300, 400 is unbroken when the
    // repeat is passed over.
    history::SessionLapRow again = stint_row(8, 200, 300, 90'000);
    twice.session_rows->push_back(again);
    const history::HistoryBlock block = block_of(evidence_of(kEvidenceStintSummary, {0}, {twice}));
    EXPECT_EQ(std::get<history::HistoryStintSummary>(block.data).stints.at(0).membership, "complete");
}

TEST(EngineerLapEvidenceStint, UnavailableWithoutMembershipOrVersion) {
    EvidenceLap no_pit = stint_lap();
    (*no_pit.session_rows)[1].pit_context->state = "pit_or_transition";
    // Index 1 is the row of the lap that was read. Without its membership no stint is summarised,
    // even though laps 2 and 3 still have theirs. The request succeeds and the block itself says
    // that it is unavailable.
    history::HistoryBlock block = block_of(evidence_of(kEvidenceStintSummary, {0}, {no_pit}));
    EXPECT_EQ(block.state, history::HistoryBlockState::unavailable);
    EXPECT_EQ(block.reason, history::HistoryBlockReason::companion_unavailable);
    EXPECT_TRUE(std::get<history::HistoryStintSummary>(block.data).stints.empty());
    EXPECT_EQ(std::get<history::HistoryStintSummary>(block.data).unknown_membership_laps, 1U);
    EXPECT_EQ(block.limitations, std::vector{history::HistoryLimitation::pit_boundary_unknown});

    // A complete stint is still not summarised from samples of uncertain version.
    EvidenceLap implicit = stint_lap();
    implicit.source = evidence_source(1, 'b', false);
    // The missing owner adds a limitation without changing the reason, which comes from the
    // version.
    implicit.source.ref.owner.verified_id.reset();
    block = block_of(evidence_of(kEvidenceStintSummary, {0}, {implicit}));
    EXPECT_EQ(block.state, history::HistoryBlockState::unavailable);
    EXPECT_EQ(block.reason, history::HistoryBlockReason::version_uncertain);
    EXPECT_TRUE(std::get<history::HistoryStintSummary>(block.data).stints.empty());
    EXPECT_EQ(block.limitations, (std::vector{history::HistoryLimitation::owner_unknown, history::HistoryLimitation::pit_boundary_unknown,
                                              history::HistoryLimitation::version_uncertain}));

    (*implicit.session_rows)[1].pit_context.reset();
    // With both the version and the pit context lacking, the version decides the reason.
    block = block_of(evidence_of(kEvidenceStintSummary, {0}, {implicit}));
    EXPECT_EQ(block.reason, history::HistoryBlockReason::version_uncertain);

    EvidenceLap unread = stint_lap();
    // From here on the request itself fails and gives no block: the session rows were not read,
    // the lap is not among them, or the lap was read under another scope.
    unread.session_rows.reset();
    EXPECT_EQ(evidence_of(kEvidenceStintSummary, {0}, {unread}).error(), EvidenceFailure::unavailable);
    EvidenceLap not_listed = stint_lap();
    not_listed.lap_id = evidence_uuid(42);
    EXPECT_EQ(evidence_of(kEvidenceStintSummary, {0}, {not_listed}).error(), EvidenceFailure::unavailable);
    EvidenceLap other_scope = stint_lap();
    other_scope.source.ref.scope.environment = "production:cd";
    EXPECT_EQ(evidence_of(kEvidenceStintSummary, {0}, {other_scope}).error(), EvidenceFailure::scope_conflict);
}

telemetry::HistoricalCornerDto evidence_corner(int index, std::string type = "corner") {
    telemetry::HistoricalCornerDto corner;
    // Depends on the index alone, so corners of different laps can carry the same row id.
    corner.row_id = "row-" + std::to_string(index);
    corner.corner_index = index;
    corner.corner_type = std::move(type);
    corner.start_fraction = 0.001 * index;
    corner.end_fraction = 0.001 * index + 0.0005;
    return corner;
}

// A lap with `corners` detected corners and a straight between each.
EvidenceLap corner_lap(int lap, int corners) {
    EvidenceLap out = stint_lap();
    out.source = evidence_source(lap);
    out.lap_id = evidence_uuid(lap);
    // Says that the corner list was read to its end. When it is false the table is marked as
    // truncated.
    out.corners_complete = true;
    for (int i = 0; i < corners; ++i) {
        out.corner_rows.push_back(evidence_corner(i));
        // Numbered from 1000 so that a straight does not share a row id with a corner of the same
        // lap.
        out.corner_rows.push_back(evidence_corner(1000 + i, "straight"));
    }
    return out;
}

// The reference points into the block, which has to outlive it.
const history::HistoryCornerTable& table_of(const history::HistoryBlock& block) { return std::get<history::HistoryCornerTable>(block.data); }

TEST(EngineerLapEvidenceCorners, TableStopsAtSixtyFourRows) {
    // Together 70 corners, six more than the table holds. Lap 1 fills rows 0 to 39, and lap 2
    // fills 40 to 63 with its corners 0 to 23.
    const std::vector<EvidenceLap> laps{corner_lap(1, 40), corner_lap(2, 30)};
    const history::HistoryBlock block = block_of(evidence_of(kEvidenceCornerTable, {0, 1}, laps));
    EXPECT_EQ(block.block_type, "corner_table");
    EXPECT_EQ(block.state, history::HistoryBlockState::partial);
    EXPECT_EQ(block.refs, (std::vector{laps[0].source.ref, laps[1].source.ref}));
    EXPECT_EQ(block.limitations, std::vector{history::HistoryLimitation::inventory_incomplete});
    const history::HistoryCornerTable& table = table_of(block);
    EXPECT_EQ(table.correspondence, "perLapDetectedIntervals");
    ASSERT_EQ(table.rows.size(), 64U);
    EXPECT_TRUE(table.rows_truncated);
    EXPECT_EQ(table.missing_corner_laps, 0U);
    // Straights must be dropped before rows are counted. Otherwise the 80 intervals of lap 1 would
    // fill the table by themselves and lap 2 would have no row.
    for (const history::HistoryCornerRow& row : table.rows) EXPECT_NE(row.corner.corner_type, "straight");
    EXPECT_EQ(table.rows[39].reference_index, 0U);
    EXPECT_EQ(table.rows[40].reference_index, 1U);
    EXPECT_EQ(table.rows[40].lap_id, evidence_uuid(2));
    EXPECT_EQ(table.rows[63].corner, evidence_corner(23));
}

TEST(EngineerLapEvidenceCorners, MissingAndRepeatedCorners) {
    EvidenceLap repeated = corner_lap(1, 2);
    // Within one lap a repeated row id is dropped, so this lap gives two rows and not three.
    repeated.corner_rows.push_back(evidence_corner(0));  // the same row id again
    EvidenceLap unread = corner_lap(2, 3);
    // Without session rows the lap counts as missing its corners, although three corner rows are
    // present.
    unread.session_rows.reset();
    const std::vector<EvidenceLap> laps{repeated, unread, corner_lap(3, 1)};

    // Request order sets the reference index; the same row id of two laps is two rows.
    history::HistoryBlock block = block_of(evidence_of(kEvidenceCornerTable, {2, 1, 0}, laps));
    history::HistoryCornerTable table = table_of(block);
    // One row from lap 3 and two from lap 1.
    ASSERT_EQ(table.rows.size(), 3U);
    EXPECT_EQ(table.rows[0].reference_index, 0U);
    EXPECT_EQ(table.rows[0].lap_id, evidence_uuid(3));
    // The index is the position in the request. The lap at position 1 gave no rows but keeps its
    // number, so lap 1 has 2 and not 1.
    EXPECT_EQ(table.rows[1].reference_index, 2U);
    EXPECT_EQ(table.rows[1].corner.row_id, table.rows[0].corner.row_id);
    EXPECT_EQ(table.missing_corner_laps, 1U);
    EXPECT_FALSE(table.rows_truncated);
    EXPECT_EQ(block.refs.at(0).lap_id, evidence_uuid(3));
    EXPECT_EQ(block.limitations, std::vector{history::HistoryLimitation::official_validity_unknown});

    // A lap whose corner list was cut short marks the table truncated.
    std::vector<EvidenceLap> cut{corner_lap(1, 2)};
    cut[0].corners_complete = false;
    table = table_of(block_of(evidence_of(kEvidenceCornerTable, {0}, cut)));
    // Both rows are there and the limit of 64 is far off, so the flag comes from the unfinished
    // reading alone.
    EXPECT_EQ(table.rows.size(), 2U);
    EXPECT_TRUE(table.rows_truncated);

    // One lap of uncertain version: no corners gathered at all.
    std::vector<EvidenceLap> uncertain{corner_lap(1, 2), corner_lap(2, 2)};
    uncertain[1].source = evidence_source(2, 'b', false);
    block = block_of(evidence_of(kEvidenceCornerTable, {0, 1}, uncertain));
    EXPECT_TRUE(table_of(block).rows.empty());
    // Both laps count as missing, the one with a certain version too, as a single uncertain lap
    // empties the whole table.
    EXPECT_EQ(table_of(block).missing_corner_laps, 2U);
    EXPECT_EQ(block.limitations, std::vector{history::HistoryLimitation::version_uncertain});

    std::vector<EvidenceLap> foreign{corner_lap(1, 2), corner_lap(2, 2)};
    // A lap without an owner in its scope is not taken for one with the expected owner. The
    // request fails as a whole, although the first lap matches.
    foreign[1].source.ref.scope.owner_id.reset();
    EXPECT_EQ(evidence_of(kEvidenceCornerTable, {0, 1}, foreign).error(), EvidenceFailure::scope_conflict);
}

TEST(EngineerLapEvidencePopulation, ConsistencyBlock) {
    // No laps is a valid input: the answer is a block in the state `empty` with a population of
    // defaults, not a failure.
    auto empty = build_consistency_block({}, evidence_scope());
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->block_type, "consistency");
    EXPECT_EQ(empty->state, history::HistoryBlockState::empty);
    EXPECT_EQ(empty->reason, history::HistoryBlockReason::insufficient_observations);
    EXPECT_EQ(std::get<history::HistoryPopulation>(empty->data), history::HistoryPopulation{});

    // Lap 2 repeats lap 1. Lap 3 has the same digest but comes from another simulator, so it
    // counts as content of its own. Lap 4 differs in content and has no certain version.
    const std::vector<LapDataSource> laps{evidence_source(1, 'b'), evidence_source(2, 'b'),
                                          evidence_source(3, 'b', true, core::SimulatorKind::lmu),
                                          evidence_source(4, 'd', false)};
    auto block = build_consistency_block(laps, evidence_scope());
    ASSERT_TRUE(block.has_value());
    EXPECT_EQ(block->state, history::HistoryBlockState::unavailable);
    EXPECT_EQ(block->reason, history::HistoryBlockReason::eligibility_unknown);
    // The references keep the duplicate, while the counts below set it apart.
    EXPECT_EQ(block->refs.size(), 4U);
    EXPECT_EQ(block->limitations.back(), history::HistoryLimitation::version_uncertain);
    EXPECT_EQ(std::get<history::HistoryPopulation>(block->data),
              (history::HistoryPopulation{.requested_resources = 4,
                                 .unique_content_observations = 3,
                                 .duplicate_resources = 1,
                                 .normalized_content_observations = 3,
                                 .officially_eligible_observations = 0,
                                 .unknown_eligibility_observations = 3,
                                 .duration_stddev_seconds = std::nullopt}));

    // Nine copies of one lap are still too many: the number of laps given decides, not the number
    // of different contents.
    const std::vector<LapDataSource> nine(9, evidence_source(1));
    EXPECT_EQ(build_consistency_block(nine, evidence_scope()).error(), EvidenceStepCode::too_many_laps);
    EXPECT_EQ(evidence_failure_of(EvidenceStepCode::too_many_laps), EvidenceFailure::unavailable);

    core::OwnerScope invalid = evidence_scope();
    // An expected scope that is itself invalid is refused even when there are no laps to compare
    // with it.
    invalid.account_epoch = 0;
    EXPECT_EQ(build_consistency_block({}, invalid).error(), EvidenceStepCode::scope_conflict);
    std::vector<LapDataSource> cancelled{evidence_source(1)};
    cancelled[0].budget.cancel.cancel();
    EXPECT_EQ(build_consistency_block(cancelled, evidence_scope()).error(), EvidenceStepCode::cancelled);
}

TEST(EngineerLapEvidencePopulation, LapCompareBlock) {
    struct Case {
        const char* what;
        LapDataSource second;
        history::HistoryComparability comparability;
        history::HistoryBlockState state;
        history::HistoryBlockReason reason;
        std::uint64_t unique;
    };
    // The first lap is the same in each case: content b, iRacing, explicit version. A simulator
    // mismatch makes equal digests count as two contents, while an uncertain version leaves them
    // as one but withholds byte_equivalent.
    const std::vector<Case> cases = {
        {"same content", evidence_source(2, 'b'), history::HistoryComparability::byte_equivalent, history::HistoryBlockState::partial,
         history::HistoryBlockReason::observed_samples_only, 1},
        {"other content", evidence_source(2, 'e'), history::HistoryComparability::unverified, history::HistoryBlockState::unavailable,
         history::HistoryBlockReason::compatibility_unverified, 2},
        {"other sim", evidence_source(2, 'b', true, core::SimulatorKind::lmu), history::HistoryComparability::incompatible,
         history::HistoryBlockState::incompatible, history::HistoryBlockReason::sim_mismatch, 2},
        {"uncertain version", evidence_source(2, 'b', false), history::HistoryComparability::unverified,
         history::HistoryBlockState::unavailable, history::HistoryBlockReason::version_uncertain, 1},
    };
    for (const Case& c : cases) {
        auto block = build_lap_compare_block(evidence_source(1, 'b'), c.second, evidence_scope());
        ASSERT_TRUE(block.has_value()) << c.what;
        EXPECT_EQ(block->block_type, "lap_compare") << c.what;
        EXPECT_EQ(block->state, c.state) << c.what;
        EXPECT_EQ(block->reason, c.reason) << c.what;
        // No time difference is given in these cases, not even for laps of equal content.
        EXPECT_EQ(std::get<history::HistoryComparison>(block->data),
                  (history::HistoryComparison{.comparability = c.comparability, .unique_content_observations = c.unique,
                                     .duration_delta_seconds = std::nullopt}))
            << c.what;
    }
    LapDataSource foreign = evidence_source(2);
    foreign.ref.scope.workspace_id = evidence_uuid(77);
    EXPECT_EQ(build_lap_compare_block(evidence_source(1), foreign, evidence_scope()).error(),
              EvidenceStepCode::scope_conflict);
}

struct ReviewFixture {
    std::vector<EvidenceLap> laps;
    // Needs an entry for each lap, even an empty one. A list shorter than the laps makes a review
    // unavailable.
    std::vector<std::optional<history::HistoryBlock>> blocks;
    std::vector<ReviewItem> items;
};

// Laps 1 and 2 share their content; lap 3 differs.
ReviewFixture review_fixture() {
    ReviewFixture f;
    const char contents[] = {'b', 'b', 'e'};
    for (int i = 0; i < 3; ++i) {
        f.laps.push_back(corner_lap(i + 1, 1));
        f.blocks.emplace_back(std::nullopt);
        // The first value is 10, 11 or 12 by lap, so a test can tell whose measures ended up at
        // which position.
        f.items.push_back(ReviewItem{.measures = {.values = {std::uint64_t(10 + i), 7}},
                                     .observed = true,
                                     .reference_eligible = true,
                                     .source = evidence_source(i + 1, contents[i])});
    }
    return f;
}

std::expected<EngineerLapEvidence, EvidenceFailure> review_of(const ReviewFixture& f, std::uint8_t kind,
                                                              std::vector<std::uint64_t> indices) {
    return evidence_of(kind, std::move(indices), f.laps, f.blocks, f.items);
}

// Asks for laps 1 and 0 in that order, so positions in the record run against the lap indices:
// position 0 is lap index 1. That lap was not observed, which is what brings in step 0 with
// position 0.
TEST(EngineerLapEvidenceReview, FullRecord) {
    ReviewFixture f = review_fixture();
    f.items[1].observed = false;
    auto evidence = review_of(f, kEvidenceReviewFull, {1, 0});
    ASSERT_TRUE(evidence.has_value());
    const auto& record = std::get<CoachingReviewRecord>(*evidence);
    EXPECT_EQ(record.review_contract, "divuved-evidence-review-coaching-v1");
    EXPECT_EQ(record.practice_contract, "divuved-readonly-next-practice-v1");
    EXPECT_EQ(record.mode, 0);
    EXPECT_EQ(record.format, 1);
    EXPECT_EQ(record.evidence_status, 0);
    EXPECT_EQ(record.reference_status, 0);
    EXPECT_EQ(record.reference_comparison, 1);  // byte-equivalent
    EXPECT_EQ(record.measures, (std::vector{ReviewMeasureEntry{.position = 0, .measures = f.items[1].measures},
                                            ReviewMeasureEntry{.position = 1, .measures = f.items[0].measures}}));
    // The status of the last step goes with reference_comparison. Here it is 4 with a comparison
    // of 1; the next test has 5 with 2, and 3 with 0.
    EXPECT_EQ(record.steps, (std::vector{ReviewStep{.code = 0, .status = 0, .positions = {0}},
                                         ReviewStep{.code = 1, .status = 1, .positions = {0, 1}},
                                         ReviewStep{.code = 2, .status = 4, .positions = {0, 1}}}));
    // Both laps hold content b, so there is one content and one repeat, yet both count as
    // normalized.
    EXPECT_EQ(record.counts, (history::HistoryPopulation{.requested_resources = 2,
                                           .unique_content_observations = 1,
                                           .duplicate_resources = 1,
                                           .normalized_content_observations = 2,
                                           .officially_eligible_observations = 0,
                                           .unknown_eligibility_observations = 1,
                                           .duration_stddev_seconds = std::nullopt}));
    // Built from the same sources in the order of the request. The record takes over the
    // limitations of this block and adds inventory_incomplete at the end, whatever the laps are
    // like.
    auto consistency = build_consistency_block(std::vector{f.items[1].source, f.items[0].source}, evidence_scope());
    std::vector<history::HistoryLimitation> limitations = consistency->limitations;
    limitations.push_back(history::HistoryLimitation::inventory_incomplete);
    EXPECT_EQ(record.limitations, limitations);
}

TEST(EngineerLapEvidenceReview, ModesAndStatuses) {
    const ReviewFixture f = review_fixture();

    // Indices 0 and 2 hold contents b and e. The steps-only kind gives mode 1 and leaves the
    // measures out altogether instead of giving an empty list.
    auto steps_only = review_of(f, kEvidenceReviewSteps, {0, 2});
    const auto& steps_record = std::get<CoachingReviewRecord>(*steps_only);
    EXPECT_EQ(steps_record.mode, 1);
    EXPECT_EQ(steps_record.measures, std::nullopt);
    EXPECT_EQ(steps_record.reference_comparison, 2);  // unverified
    ASSERT_TRUE(steps_record.steps.has_value());
    EXPECT_EQ(steps_record.steps->size(), 2U);  // every lap observed: no step 0
    EXPECT_EQ(steps_record.steps->back().status, 5);

    auto one_lap = review_of(f, kEvidenceReviewFull, {2});
    const auto& one = std::get<CoachingReviewRecord>(*one_lap);
    // A single lap has nothing to be compared with, which is a value of its own and not the
    // `unverified` of two differing laps.
    EXPECT_EQ(one.reference_comparison, 0);
    EXPECT_EQ(one.steps->back(), (ReviewStep{.code = 2, .status = 3, .positions = {0}}));

    struct Case {
        const char* what;
        void (*change)(ReviewFixture&);
        std::uint8_t evidence_status;
        std::uint8_t reference_status;
    };
    // Observation comes before eligibility. With one lap not observed both statuses are 0,
    // although the three laps are still eligible; with each lap observed, a single lap that is not
    // eligible moves the reference status from 2 to 3.
    const std::vector<Case> cases = {
        {"all observed and eligible", [](ReviewFixture&) {}, 1, 2},
        {"one not eligible", [](ReviewFixture& g) { g.items[2].reference_eligible = false; }, 1, 3},
        {"one not observed", [](ReviewFixture& g) { g.items[0].observed = false; }, 0, 0},
    };
    for (const Case& c : cases) {
        ReviewFixture g = review_fixture();
        c.change(g);
        auto evidence = review_of(g, kEvidenceReviewMeasures, {0, 1, 2});
        ASSERT_TRUE(evidence.has_value()) << c.what;
        const auto& record = std::get<CoachingReviewRecord>(*evidence);
        EXPECT_EQ(record.mode, 2) << c.what;
        // The measures-only kind is the reverse of the steps-only one: steps are absent and
        // measures are there for each lap asked for.
        EXPECT_EQ(record.steps, std::nullopt) << c.what;
        ASSERT_TRUE(record.measures.has_value()) << c.what;
        EXPECT_EQ(record.measures->size(), 3U) << c.what;
        EXPECT_EQ(record.evidence_status, c.evidence_status) << c.what;
        EXPECT_EQ(record.reference_status, c.reference_status) << c.what;
    }
}

TEST(EngineerLapEvidenceReview, Failures) {
    ReviewFixture short_items = review_fixture();
    // The request names lap 0, which still has its item. It fails all the same, as the list has to
    // match the laps in length.
    short_items.items.pop_back();
    EXPECT_EQ(review_of(short_items, kEvidenceReviewFull, {0}).error(), EvidenceFailure::unavailable);
    ReviewFixture short_blocks = review_fixture();
    short_blocks.blocks.pop_back();
    EXPECT_EQ(review_of(short_blocks, kEvidenceReviewSteps, {0}).error(), EvidenceFailure::unavailable);

    ReviewFixture foreign = review_fixture();
    // Only the item's source is changed and the lap's own stays good, so a review has to check the
    // sources of its items too.
    foreign.items[1].source.ref.scope.account_epoch = 9;
    EXPECT_EQ(review_of(foreign, kEvidenceReviewFull, {0, 1}).error(), EvidenceFailure::scope_conflict);

    ReviewFixture late = review_fixture();
    core::FakeClock clock;
    // Sets a deadline on the budget of a single item. The clock then moves two seconds, one past
    // that deadline, while the request's own budget still has an hour.
    late.items[2].source.budget.deadline = clock.monotonic_now() + 1s;
    late.items[2].source.budget.clock = &clock;
    clock.advance(2s);
    EXPECT_EQ(review_of(late, kEvidenceReviewMeasures, {2}).error(), EvidenceFailure::deadline);
}

}  // namespace
}  // namespace zv::engineer
