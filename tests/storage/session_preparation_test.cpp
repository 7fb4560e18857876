// Preparing a processed session: its laps in order, and the derived content of
// its setup snapshot row with the bounded raw snapshot.

#include "storage/recordings/session_preparation.hpp"

#include "core/gzip.hpp"
#include "core/hash.hpp"
#include "processing_fixtures.hpp"

#include <gtest/gtest.h>

#include <random>

namespace zv::storage {
namespace {

using telemetry::SetupParseOutcome;

// Lap numbers start at 1 while vector indexes start at 0, which matters when an error names a lap:
// laps[1] is lap 2. One sample per lap keeps the fixture far below the blob limit.
telemetry::ProcessedSession session_with_laps(int laps) {
    telemetry::ProcessedSession session;
    session.source_file_kind = "ibt";
    for (int i = 1; i <= laps; ++i) {
        telemetry::ProcessedLap lap;
        lap.lap_number = static_cast<std::uint32_t>(i);
        lap.samples = {testing::sample(0.0, 20.0F)};
        session.laps.push_back(lap);
    }
    return session;
}

// The default sim agrees with the "ibt" file kind used by snapshot_of, so for callers that pass
// only an outcome, the outcome alone decides the derived status.
telemetry::SetupSnapshotDivuved capture(SetupParseOutcome outcome, std::string sim = "iracing") {
    telemetry::SetupSnapshotDivuved c;
    c.outcome = outcome;
    c.sim = std::move(sim);
    c.source_run_id = "run-1";
    c.channel = "ibt";
    return c;
}

// Wraps the capture in a one-lap session, because a session without laps is refused before its
// setup matters. If preparation fails, the failure is recorded and a default snapshot comes back,
// so the calling test goes on without dereferencing an empty optional. Tests that expect a refusal
// must call prepare_processed_session themselves.
PreparedSetupSnapshot snapshot_of(telemetry::SetupSnapshotDivuved c, const std::string& kind = "ibt") {
    auto session = session_with_laps(1);
    session.source_file_kind = kind;
    session.setup_snapshot = std::move(c);
    auto prepared = prepare_processed_session(std::move(session));
    EXPECT_TRUE(prepared) << (prepared ? "" : prepared.error().text());
    return prepared && prepared->setup_snapshot ? *prepared->setup_snapshot : PreparedSetupSnapshot{};
}

TEST(SessionPreparation, LapsInOrderAndTheFirstFailureEndsIt) {
    auto empty = prepare_processed_session(telemetry::ProcessedSession{});
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().text(), "processed-session preparation failed: a processed session must contain at least one lap");

    auto one = prepare_processed_session(session_with_laps(1));
    ASSERT_TRUE(one);
    EXPECT_EQ(one->laps.size(), 1U);
    EXPECT_FALSE(one->setup_snapshot);
    // The prepared value carries the session itself along with the encoded laps, so the caller can
    // move the session in and still reach it afterwards.
    EXPECT_EQ(one->session.laps.size(), 1U) << "the session is handed on unchanged";

    auto three = session_with_laps(3);
    // One sample over the limit of 100000 is enough to be refused. Laps 2 and 3 both break it, so
    // the error shows which one ends the work.
    three.laps[1].samples.assign(kMaxBlobSamples + 1, testing::sample(0.0, 1.0F));
    three.laps[2].samples.assign(kMaxBlobSamples + 1, testing::sample(0.0, 1.0F));
    auto refused = prepare_processed_session(std::move(three));
    ASSERT_FALSE(refused);
    // The 2 is the lap_number of laps[1], not its index. Had preparation gone on past the first
    // failure, or reported the last one, lap 3 would appear here.
    EXPECT_EQ(refused.error(), (ProcessedSessionError{LapTooLarge{2, "samples", 100001, 100000}}));
}

// The file kind decides the simulator first: "ibt" gives iracing and "duckdb" gives lmu, while an
// unknown kind such as "csv" keeps the capture's own. An exact outcome becomes exact_eligible only
// if the capture's sim equals that result, so an exact lmu capture in an ibt file drops to
// partial.
TEST(SessionPreparation, DerivedStatusOfTheSetupRow) {
    struct Case {
        const char* name;
        SetupParseOutcome outcome;
        // This is the simulator the capture claims, an input; the sim field further down is the
        // one expected on the prepared row.
        std::string capture_sim;
        std::string kind;
        std::vector<std::string> issue_codes;
        std::string sim;
        std::string status;
        // The first issue's code wins: {"missing_car", "other"} gives "missing_car", and a partial
        // outcome with an issue carries a code too. The generic "setup_snapshot_parse_failed"
        // stands in only when a failed parse lists no issues, and a partial outcome without issues
        // has no code at all.
        std::optional<std::string> error_code;
    };
    const Case cases[] = {
        {"exact", SetupParseOutcome::exact, "iracing", "ibt", {}, "iracing", "exact_eligible", std::nullopt},
        {"exact from the other simulator", SetupParseOutcome::exact, "lmu", "ibt", {}, "iracing", "partial",
         std::nullopt},
        {"exact from a DuckDB file", SetupParseOutcome::exact, "lmu", "duckdb", {}, "lmu", "exact_eligible",
         std::nullopt},
        {"unknown file kind keeps the capture's sim", SetupParseOutcome::exact, "lmu", "csv", {}, "lmu",
         "exact_eligible", std::nullopt},
        {"partial", SetupParseOutcome::partial, "iracing", "ibt", {}, "iracing", "partial", std::nullopt},
        {"failed without issues", SetupParseOutcome::parse_failed, "iracing", "ibt", {}, "iracing", "parse_failed",
         "setup_snapshot_parse_failed"},
        {"failed with issues", SetupParseOutcome::parse_failed, "iracing", "ibt", {"missing_car", "other"},
         "iracing", "parse_failed", "missing_car"},
        {"partial with an issue", SetupParseOutcome::partial, "iracing", "ibt", {"unmapped_key"}, "iracing",
         "partial", "unmapped_key"},
    };
    for (const Case& c : cases) {
        auto cap = capture(c.outcome, c.capture_sim);
        for (const auto& code : c.issue_codes) cap.issues.push_back({code, std::nullopt});
        const PreparedSetupSnapshot s = snapshot_of(cap, c.kind);
        EXPECT_EQ(s.sim, c.sim) << c.name;
        EXPECT_EQ(s.parse_status, c.status) << c.name;
        // The flag and the status text state the same fact twice, so they must agree in each case.
        EXPECT_EQ(s.exact_eligible, c.status == "exact_eligible") << c.name;
        EXPECT_EQ(s.parse_error_code, c.error_code) << c.name;
    }
}

TEST(SessionPreparation, MappingDiagnosticsAndValueSpace) {
    auto cap = capture(SetupParseOutcome::partial);
    // The quotes inside the name must reach the JSON as \" or the diagnostics would no longer
    // parse.
    cap.setup_name = "baseline \"wet\"";
    cap.setup_passed_tech = false;
    cap.car_id = 67;
    cap.parameter_count = 120;
    cap.runtime_control_count = 4;
    cap.mapping_coverage = 0.75;
    cap.base_parameter_paths = {"Chassis.Front.ToeIn"};
    cap.missing_identity_keys = {"a", "b"};
    // One issue has a key and one has none, to show that a missing key is left out of its object
    // and not written as null.
    cap.issues = {{"unmapped_key", "Chassis.Rear.Wing"}, {"no_key", std::nullopt}};
    cap.value_space = "zn-setup-values-v1";
    cap.canonical_vector_json = R"({"algorithm":"x"})";
    const PreparedSetupSnapshot s = snapshot_of(cap);
    // The text is compared whole, so field order is part of the contract. Unset single values such
    // as setupIsModified appear as null and empty lists as [], so the fields at the top level are
    // present even when the capture has nothing for them.
    EXPECT_EQ(s.mapping_diagnostics_json,
              R"({"setupName":"baseline \"wet\"","setupIsModified":null,"setupLoadType":null,"setupPassedTech":false,)"
              R"("updateCount":null,"carId":67,"parameterCount":120,"runtimeControlCount":4,"mappingCoverage":0.75,)"
              R"("potentiallyMixed":false,"baseParameterPaths":["Chassis.Front.ToeIn"],"runtimeControlPaths":[],)"
              R"("missingIdentityKeys":["a","b"],"duplicateIdentityKeys":[],"unexpectedIdentityKeys":[],)"
              R"("issues":[{"code":"unmapped_key","key":"Chassis.Rear.Wing"},{"code":"no_key"}]})");
    EXPECT_TRUE(s.current_value_space);
    EXPECT_EQ(s.canonical_vector_json, cap.canonical_vector_json);

    // "zn-setup-values-v10" begins with the current tag, so a prefix comparison would accept it.
    // Only an exact match counts as the current value space.
    cap.value_space = "zn-setup-values-v10";
    EXPECT_FALSE(snapshot_of(cap).current_value_space);
}

TEST(SessionPreparation, BoundedRawSnapshot) {
    const PreparedSetupSnapshot without = snapshot_of(capture(SetupParseOutcome::partial));
    // Bytes, hash and size belong together: without raw text none of the three is set.
    EXPECT_FALSE(without.raw_snapshot_gzip || without.raw_snapshot_hash || without.raw_snapshot_size_bytes);

    auto cap = capture(SetupParseOutcome::partial);
    cap.raw = telemetry::SetupRawText{"front:\n  camber: -3.1\n", 24, telemetry::SetupTextFormat::iracing_setup_yaml};
    const PreparedSetupSnapshot s = snapshot_of(cap);
    ASSERT_TRUE(s.raw_snapshot_gzip);
    auto envelope = core::gzip_decompress(*s.raw_snapshot_gzip, 1 << 20);
    ASSERT_TRUE(envelope);
    EXPECT_EQ(std::string(envelope->begin(), envelope->end()),
              R"({"format":"iracing_car_setup_yaml","content":"front:\n  camber: -3.1\n","byteLen":24})");
    // Hash and size describe the compressed bytes as stored, not the text inside. A check against
    // the unpacked envelope would therefore not match.
    EXPECT_EQ(s.raw_snapshot_hash, core::sha256_hex(*s.raw_snapshot_gzip));
    EXPECT_EQ(s.raw_snapshot_size_bytes, static_cast<std::int64_t>(s.raw_snapshot_gzip->size()));

    // Only the format changes here, so the different name at the start of the envelope comes from
    // the format field and not from the content.
    cap.raw->format = telemetry::SetupTextFormat::lmu_setup_json;
    auto lmu = core::gzip_decompress(*snapshot_of(cap).raw_snapshot_gzip, 1 << 20);
    ASSERT_TRUE(lmu);
    EXPECT_TRUE(std::string(lmu->begin(), lmu->end()).starts_with(R"({"format":"lmu_car_setup_json",)"));
}

// A raw text whose bounded snapshot gzip has exactly `wanted` bytes: random
// characters of a 64-letter alphabet cost six bits each, so the gzip grows by
// at most one byte per character and every size is reachable.
telemetry::SetupRawText raw_text_with_gzip_size(std::size_t wanted) {
    // None of these characters needs escaping in JSON, so each one of the text takes exactly one
    // byte in the envelope before compression.
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+-";
    // The fixed seed gives the same sequence on each run, so the search below takes the same path
    // every time.
    std::mt19937 random(11);
    // Every attempt takes a prefix of this one pool, so two lengths differ only at the tail and
    // their gzip sizes stay close. Twice the wanted size leaves room to grow beyond the first
    // guess of four thirds.
    std::string pool(wanted * 2, ' ');
    for (char& c : pool) c = alphabet[random() % 64];
    // Six bits per character means four characters for every three compressed bytes. For 1048576
    // bytes the first guess is 1398101 characters; the envelope and the gzip framing add some
    // bytes, which the loop then corrects.
    std::size_t length = wanted * 4 / 3;
    // The bound makes the search end even if it swings between two lengths without meeting the
    // wanted size.
    for (int attempt = 0; attempt < 64; ++attempt) {
        telemetry::SetupRawText raw{pool.substr(0, length), length, telemetry::SetupTextFormat::lmu_setup_json};
        const std::size_t size = bounded_setup_snapshot_gzip(raw)->size();
        if (size == wanted) return raw;
        // The difference is taken in signed arithmetic because a snapshot that is too large must
        // shorten the text: 30 bytes too many gives a step of -40 characters. One byte short gives
        // 4 / 3, which is 1, so the search still moves when it is nearly there.
        const auto step = (static_cast<std::ptrdiff_t>(wanted) - static_cast<std::ptrdiff_t>(size)) * 4 / 3;
        length = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(length) + (step == 0 ? (size < wanted ? 1 : -1) : step));
    }
    // This marks the running test as failed but does not stop it, so a raw text must still be
    // returned.
    ADD_FAILURE() << "no raw text gives a snapshot gzip of " << wanted << " bytes";
    return {};
}

// Both sides of the boundary are tried with real gzip sizes: exactly the limit is stored, and one
// byte more is refused. The limit is therefore inclusive, and crossing it fails the whole session
// instead of merely dropping the snapshot.
TEST(SessionPreparation, SnapshotGzipOfOneMebibyteIsTheLimit) {
    auto cap = capture(SetupParseOutcome::partial);
    cap.raw = raw_text_with_gzip_size(kMaxSetupSnapshotGzipBytes);
    EXPECT_EQ(snapshot_of(cap).raw_snapshot_size_bytes, static_cast<std::int64_t>(kMaxSetupSnapshotGzipBytes));

    cap.raw = raw_text_with_gzip_size(kMaxSetupSnapshotGzipBytes + 1);
    // The session is built by hand here because snapshot_of would report the expected refusal as a
    // test failure.
    auto session = session_with_laps(1);
    session.setup_snapshot = cap;
    auto refused = prepare_processed_session(std::move(session));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(),
              "processed-session preparation failed: bounded setup snapshot exceeds the 1 MiB compressed storage limit");
}

}  // namespace
}  // namespace zv::storage
