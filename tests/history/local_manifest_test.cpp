// The local lap manifest of a stored session: laps stored by the batch store
// verify with the requested lap first; changed, damaged, oversized, removed
// and mis-keyed laps; and the read budget with its guard on the connection.
// The proven form of one lap: its identity check, its seal, and the read of
// one local lap into it.

#include "history/local_manifest.hpp"
#include "history/verified_lap_analysis.hpp"

#include "history/budgeted_local_read.hpp"
#include "core/gzip.hpp"
#include "core/hash.hpp"
#include "core/uuid.hpp"
#include "seeded_database.hpp"
#include "storage/recordings/batch_store.hpp"
#include "storage/recordings/session_preparation.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <chrono>
#include <thread>
#include <utility>

namespace zv::history {
namespace {

using namespace std::chrono_literals;
using storage::testing::SeededDatabase;
using telemetry::LapReadFailure;

// A fixed start time keeps the stored rows independent of the day on which the tests run.
const core::WallTime kStart = std::chrono::sys_days{std::chrono::year{2025} / 3 / 1} + 14h;
// A real digest, so that it has the form of one. Each lap's chronology carries it, and the tests
// look for it in what they read back.
const std::string kSourceDigest = core::sha256_hex(std::string_view("source file"));

telemetry::LapSample sample(double time, float speed, float lap_dist_pct) {
    telemetry::LapSample s;
    s.session_time = time;
    s.speed = speed;
    s.lap_dist_pct = lap_dist_pct;
    s.throttle = 0.8F;
    return s;
}

// Builds laps that are complete enough to be verified and differ from one another. The speed
// depends on the lap number, so each lap gets its own blob, which the tests that swap blobs or
// compare digests rely on.
telemetry::ProcessedSession processed_session(int laps) {
    telemetry::ProcessedSession s;
    s.track_name = "Spa";
    s.car_name = "GT3";
    s.session_type = "Practice";
    s.sim = "iracing";
    s.source_file_kind = "ibt";
    s.started_at = kStart;
    s.ended_at = kStart + 40min;
    for (int i = 1; i <= laps; ++i) {
        telemetry::ProcessedLap lap;
        lap.lap_number = static_cast<std::uint32_t>(i);
        lap.lap_time_ms = 90'000 + static_cast<std::uint32_t>(i);
        lap.is_valid = true;
        for (int k = 0; k < 30; ++k) {
            // The samples lie 0.1 apart in time and spread over the lap: for lap 1 they run from
            // 100.0 to 102.9, and the distance goes from 0 to 29/30, never reaching 1.
            lap.samples.push_back(sample(i * 100.0 + k * 0.1, 40.0F + static_cast<float>(i + k), k / 30.0F));
        }
        // Every lap gets its own range. Lap 2 starts at 2000 and ends at 2900, with 2,000,000 and
        // 92,000,000 as the matching second pair.
        const std::uint64_t first = static_cast<std::uint64_t>(i) * 1000;
        lap.facts.chronology = telemetry::DivuveddLapChronology{
            1, kSourceDigest, 0, first, first + 900, first * 1000, first * 1000 + 90'000'000};
        // The official time repeats the lap time, so the time derived from the stored lap has to
        // come out equal to it in the manifest.
        lap.facts.official_lap_time_ms = lap.lap_time_ms;
        lap.facts.sim_clean = true;
        lap.summary.pit_context = telemetry::PitContext{1, "on_track", std::nullopt, 10, 100'000};
        s.laps.push_back(std::move(lap));
    }
    return s;
}

class LocalManifest : public ::testing::Test {
protected:
    // Stores three laps through the real preparation and batch store, so the tests read rows as
    // the program writes them. Failures throw because the fatal assertions of GoogleTest cannot be
    // used in a constructor.
    LocalManifest() {
        auto prepared = storage::prepare_processed_session(processed_session(3));
        if (!prepared) throw std::runtime_error(prepared.error().text());
        storage::BatchStoreOptions options;
        options.clock = &s.clock;
        options.journal = &journal;
        auto stored = storage::store_session_batch(s.db(), std::move(*prepared), options);
        if (!stored) throw std::runtime_error(stored.error().text());
        session_id = stored->session_id;
        lap_ids = stored->lap_ids;
        // The manifest lists the laps after the requested one by id, and the tests count on that
        // order. After the sort an index says nothing about the lap number.
        std::sort(lap_ids.begin(), lap_ids.end());
    }

    // Reads the stored bytes directly, past the code under test, so that digests can be computed
    // independently of the manifest.
    std::vector<std::uint8_t> blob(const std::string& lap_id) {
        auto b = s.db().query_value<std::vector<std::uint8_t>>("SELECT telemetry_blob FROM laps WHERE id=?1", lap_id);
        if (!b) throw std::runtime_error(b.error().text());
        return *b;
    }
    // Writes the bytes straight into the row and leaves its other columns alone. This is how a
    // test makes the blob disagree with what was stored or is known about it.
    void set_blob(const std::string& lap_id, const std::vector<std::uint8_t>& bytes) {
        ASSERT_TRUE(s.db().execute("UPDATE laps SET telemetry_blob=?1 WHERE id=?2", storage::Blob(bytes), lap_id));
    }

    // Without an expected digest the read cannot tell that the blob was exchanged for another
    // sound one; with it, a different blob is refused as changed.
    telemetry::LocalManifestRequest request(const std::string& lap_id,
                                            std::optional<std::string> expected = std::nullopt) {
        telemetry::LocalManifestRequest r;
        r.session_id = *core::parse_uuid(session_id);
        r.requested_lap_id = *core::parse_uuid(lap_id);
        r.expected_compressed_sha256 = std::move(expected);
        return r;
    }
    // A negative duration gives a budget whose deadline has already passed when the read begins.
    static telemetry::ReadBudget budget(std::chrono::nanoseconds left = 1h) {
        telemetry::ReadBudget b;
        b.deadline = std::chrono::steady_clock::now() + left;
        return b;
    }
    // All reads of one test go through the same cache, so a later read can use the verdicts of an
    // earlier one.
    std::expected<std::vector<telemetry::HistoricalLapDto>, LapReadFailure> read(
        const telemetry::LocalManifestRequest& r, const telemetry::ReadBudget& b = budget()) {
        return read_session_local_manifest(s.db(), r, b, cache);
    }

    SeededDatabase s;
    storage::SessionIdentityJournal journal;
    std::string session_id;
    std::vector<std::string> lap_ids;  // in id order
    telemetry::BlobVerdictCache cache;
};

TEST_F(LocalManifest, StoredLapsVerifyWithTheRequestedLapFirst) {
    // The last id is requested on purpose. In plain id order it would come last, so its place at
    // the front shows that the requested lap is moved there, giving the order 2, 0, 1.
    const std::string& requested = lap_ids.back();
    const auto stored_blob = blob(requested);
    auto entries = read(request(requested, core::sha256_hex(stored_blob)));
    ASSERT_TRUE(entries) << telemetry::lap_read_failure_text(entries.error());
    ASSERT_EQ(entries->size(), 3U);
    const std::vector<std::string> order = {lap_ids[2], lap_ids[0], lap_ids[1]};
    for (std::size_t i = 0; i < 3; ++i) {
        const telemetry::HistoricalLapDto& e = (*entries)[i];
        EXPECT_EQ(e.lap_id.to_string(), order[i]);
        const auto b = blob(order[i]);
        EXPECT_EQ(e.compressed_sha256, core::sha256_hex(b));
        // The second digest covers the decompressed bytes. It is computed here from the row
        // itself, with 20 MiB as the limit for unpacking.
        EXPECT_EQ(e.decoded_sha256, core::sha256_hex(*core::gzip_decompress(b, 20'971'520)));
        EXPECT_EQ(e.version_evidence, telemetry::VersionEvidence::explicit_v2);
        EXPECT_EQ(e.derived_lap_time_ms, e.official_lap_time_ms);
        EXPECT_EQ(e.measurement_valid, true);
        EXPECT_EQ(e.sim_clean, true);
        EXPECT_EQ(e.is_out_lap, false);
        EXPECT_EQ(e.analysis_version, storage::kCurrentLapAnalysisVersion);
        ASSERT_TRUE(e.chronology);
        EXPECT_EQ(e.chronology->source_content_sha256, kSourceDigest);
        EXPECT_EQ(e.pit_context, (telemetry::PitContext{1, "on_track", std::nullopt, 10, 100'000}));
        EXPECT_TRUE(telemetry::validate_historical_lap_dto(e));
    }
    // Three laps with three different blobs leave three verdicts in the cache.
    EXPECT_EQ(cache.size(), 3U);
    // The read context's cache serves the next read of the same blobs.
    ASSERT_TRUE(read(request(lap_ids.front())));
    EXPECT_EQ(cache.size(), 3U);
}

TEST_F(LocalManifest, ChangedOrDamagedBlobIsRefusedForTheRequestedLapOnly) {
    const std::string& requested = lap_ids[0];
    const std::string known_digest = core::sha256_hex(blob(requested));

    // A sound blob that is not the one the requester knows.
    set_blob(requested, blob(lap_ids[1]));
    // The blob now in the row decodes well, so nothing but the comparison with the known digest
    // can refuse it.
    auto swapped = read(request(requested, known_digest));
    ASSERT_FALSE(swapped);
    EXPECT_EQ(swapped.error(), LapReadFailure::content_changed);

    auto damaged = blob(lap_ids[1]);
    // An exclusive or with a nonzero value always changes the byte. The length and the beginning
    // of the blob stay as they were, so the damage shows only when the content is unpacked and
    // checked.
    damaged[damaged.size() / 2] ^= 0x5a;
    set_blob(requested, damaged);
    auto refused = read(request(requested));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), LapReadFailure::invalid_data);

    // The damaged lap is now merely one of the others. It comes second, after the requested lap,
    // and is still listed with its chronology, but without digests, because its blob could not be
    // verified.
    auto from_another = read(request(lap_ids[2]));
    ASSERT_TRUE(from_another);
    ASSERT_EQ(from_another->size(), 3U);
    const auto& degraded = (*from_another)[1];
    EXPECT_EQ(degraded.lap_id.to_string(), requested);
    EXPECT_FALSE(degraded.compressed_sha256);
    EXPECT_FALSE(degraded.decoded_sha256);
    EXPECT_TRUE(degraded.chronology);
}

TEST_F(LocalManifest, BlobOverTheCapNeverReachesMemory) {
    const std::string& requested = lap_ids[1];
    // 8 MiB is read and scanned (and is no gzip); one byte more is cut off by the query.
    s.exec("UPDATE laps SET telemetry_blob=zeroblob(8388608) WHERE id='" + requested + "'");
    // All-zero bytes cannot be gzip, which begins with a fixed two-byte mark. That the answer is
    // invalid_data and not too_large shows that a blob of exactly 8 MiB passes the size check.
    EXPECT_EQ(read(request(requested)).error(), LapReadFailure::invalid_data);
    s.exec("UPDATE laps SET telemetry_blob=zeroblob(8388609) WHERE id='" + requested + "'");
    EXPECT_EQ(read(request(requested)).error(), LapReadFailure::too_large);
    // The first lap is requested here, so the oversized one stands at index 1. It loses its
    // digests but does not stop the read.
    auto others = read(request(lap_ids[0]));
    ASSERT_TRUE(others);
    EXPECT_FALSE((*others)[1].compressed_sha256);
}

TEST_F(LocalManifest, RemovedLapsAreLeftOutAndTheRowLimitHolds) {
    s.exec("UPDATE laps SET is_synced=2 WHERE id='" + lap_ids[1] + "'");
    auto entries = read(request(lap_ids[2]));
    ASSERT_TRUE(entries);
    // The removed lap is missing from the list altogether, unlike a lap with a damaged blob, which
    // stays in it without digests.
    ASSERT_EQ(entries->size(), 2U);
    EXPECT_EQ((*entries)[0].lap_id.to_string(), lap_ids[2]);
    EXPECT_EQ((*entries)[1].lap_id.to_string(), lap_ids[0]);

    auto limited_request = request(lap_ids[2]);
    // The requested lap counts towards the limit and comes first, so a limit of 1 leaves exactly
    // that lap.
    limited_request.row_limit = 1;
    auto limited = read(limited_request);
    ASSERT_TRUE(limited);
    ASSERT_EQ(limited->size(), 1U);
    EXPECT_EQ((*limited)[0].lap_id.to_string(), lap_ids[2]);
}

TEST_F(LocalManifest, LapIdThatIsNotCanonicalIsInvalidData) {
    std::string upper = core::new_uuid_v4().to_string();
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    // The row is written directly with an upper-case id. The lap is not the requested one, yet the
    // whole read is refused: a bad blob costs a lap its digests, a bad id costs the caller the
    // manifest.
    s.lap(upper, session_id, {{"lap_number", std::int64_t{9}}});
    EXPECT_EQ(read(request(lap_ids[0])).error(), LapReadFailure::invalid_data);
}

TEST_F(LocalManifest, EndedBudgetEndsTheReadAndTheBusyTimeoutComesBack) {
    // The value differs from the 5000 that the connection has in the guard test, so a reader that
    // merely set that value again would not pass.
    ASSERT_TRUE(s.db().set_busy_timeout(2500ms));
    auto past = budget(-1ms);
    EXPECT_EQ(read(request(lap_ids[0]), past).error(), LapReadFailure::deadline);
    auto cancelled = budget();
    cancelled.cancel.cancel();
    EXPECT_EQ(read(request(lap_ids[0]), cancelled).error(), LapReadFailure::cancelled);
    ASSERT_TRUE(read(request(lap_ids[0])));
    // Two refused reads and one successful read lie behind this line, and none of them may leave
    // the connection with a changed timeout or an open transaction.
    EXPECT_EQ(s.value<std::int64_t>("PRAGMA busy_timeout"), 2500);
    EXPECT_TRUE(s.db().in_autocommit());
}

TEST_F(LocalManifest, GuardInterruptsALongStatementWhenCancelled) {
    auto b = budget();
    {
        // The guard works on the connection for as long as it lives. The inner block ends it, so
        // that the lines after the block can see the timeout put back.
        auto guard = begin_budgeted_local_read(s.db(), b);
        ASSERT_TRUE(guard);
        // With a timeout of 0 a locked database answers at once. Otherwise SQLite could wait
        // inside its own busy handler without regard to the budget.
        EXPECT_EQ(s.value<std::int64_t>("PRAGMA busy_timeout"), 0);
        // The recursion has no end condition, so counting its rows keeps a single step busy until
        // something interrupts it.
        auto endless = s.db().prepare("WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM n) "
                                      "SELECT count(*) FROM n");
        ASSERT_TRUE(endless);
        // The thread takes a copy of the cancel flag, and cancelling the copy also reaches the
        // budget the guard watches. Being declared last, the thread is joined first when the block
        // ends, before the statement and the guard go away.
        std::jthread canceller([flag = b.cancel] {
            std::this_thread::sleep_for(50ms);
            flag.cancel();
        });
        // The statement never ends by itself: that it returns at all is the interruption.
        auto stepped = map_read_failure(endless->step(), b);
        ASSERT_FALSE(stepped);
        EXPECT_EQ(stepped.error(), LapReadFailure::cancelled);
        // The guard itself reports the interruption, besides the step returning the failure for a
        // cancelled read.
        EXPECT_TRUE(guard->interrupted());
    }
    EXPECT_EQ(s.value<std::int64_t>("PRAGMA busy_timeout"), 5000);

    // A budget that has already ended touches nothing.
    auto past = budget(-1ms);
    EXPECT_EQ(begin_budgeted_local_read(s.db(), past).error(), LapReadFailure::deadline);
}

// ---- the proven form of one lap ---------------------------------------------

core::OwnerScope manifest_scope(std::optional<std::string_view> owner) {
    // All scopes built here share environment, workspace and epoch and differ only in the owner,
    // so a test that needs another kind of mismatch changes one field of a copy.
    core::OwnerScope scope;
    scope.environment = "prod";
    scope.workspace_id = *core::parse_uuid("11111111-1111-4111-8111-111111111111");
    // The epoch must not be 0, since a scope with epoch 0 does not count as valid. The tests use
    // neighbouring values such as 6 and 8 for a scope that has moved on.
    scope.account_epoch = 7;
    if (owner) scope.owner_id = *core::parse_uuid(*owner);
    return scope;
}

// The same open budget as the fixture gives, for the tests below that run without a database.
telemetry::ReadBudget open_manifest_budget() {
    telemetry::ReadBudget budget;
    budget.deadline = std::chrono::steady_clock::now() + 1h;
    return budget;
}

constexpr std::string_view kManifestOwner = "22222222-2222-4222-8222-222222222222";
constexpr std::string_view kManifestOtherOwner = "33333333-3333-4333-8333-333333333333";

// The starting point of the cases: a record that passes the check for its own scope while signed
// out. Session and lap need different ids and the simulator has to be set, because the check
// refuses a record without these.
LapIdentityRecord manifest_record(const core::OwnerScope& scope) {
    LapIdentityRecord record;
    record.scope = scope;
    record.session_id = *core::parse_uuid("44444444-4444-4444-8444-444444444444");
    record.lap_id = *core::parse_uuid("55555555-5555-4555-8555-555555555555");
    record.sim = core::SimulatorKind::lmu;
    return record;
}

TEST(LapManifestSeal, IdentityBelongsToTheScope) {
    const core::OwnerScope signed_out = manifest_scope(std::nullopt);
    const core::OwnerScope owned = manifest_scope(kManifestOwner);
    const auto owner = *core::parse_uuid(kManifestOwner);
    const auto other = *core::parse_uuid(kManifestOtherOwner);
    struct Case {
        const char* name;
        core::OwnerScope scope;
        // Applied to a fresh record that fits the scope of the case, so a refusal can be traced to
        // this one change.
        std::function<void(LapIdentityRecord&)> change;
        std::optional<LapReadFailure> failure;
    };
    // A verified owner has to be the owner of the scope, for local and cloud laps alike. A local
    // lap may have no verified owner while signed out, but a cloud lap without one is refused. A
    // record made for a different scope fails as scope_changed, apart from faults within the
    // record.
    const std::vector<Case> cases = {
        {"local lap of unknown owner, signed out", signed_out, [](auto&) {}, std::nullopt},
        {"local lap of the scope's owner", owned, [&](auto& r) { r.owner.verified_id = owner; }, std::nullopt},
        {"local lap of another owner", owned, [&](auto& r) { r.owner.verified_id = other; },
         LapReadFailure::invalid_data},
        {"local verified lap while signed out", signed_out, [&](auto& r) { r.owner.verified_id = owner; },
         LapReadFailure::invalid_data},
        {"cloud lap of the scope's owner", owned,
         [&](auto& r) {
             r.source = LapSource::cloud;
             r.owner.verified_id = owner;
         },
         std::nullopt},
        {"cloud lap of unknown owner", owned, [](auto& r) { r.source = LapSource::cloud; },
         LapReadFailure::invalid_data},
        {"same session and lap id", signed_out, [](auto& r) { r.lap_id = r.session_id; },
         LapReadFailure::invalid_data},
        {"nil lap id", signed_out, [](auto& r) { r.lap_id = core::Uuid{}; }, LapReadFailure::invalid_data},
        {"unknown simulator", signed_out, [](auto& r) { r.sim.reset(); }, LapReadFailure::invalid_data},
        {"revision with a control character", signed_out, [](auto& r) { r.metadata_revision = "rev\x7f"; },
         LapReadFailure::invalid_data},
        {"revision of 97 bytes", signed_out, [](auto& r) { r.metadata_revision = std::string(97, 'r'); },
         LapReadFailure::invalid_data},
        {"record of another epoch", signed_out, [](auto& r) { r.scope.account_epoch = 8; },
         LapReadFailure::scope_changed},
        {"record of another owner's scope", owned, [](auto& r) { r.scope.owner_id.reset(); },
         LapReadFailure::scope_changed},
    };
    for (const auto& c : cases) {
        LapIdentityRecord record = manifest_record(c.scope);
        c.change(record);
        auto checked = check_lap_identity_for_scope(record, c.scope);
        if (c.failure) {
            ASSERT_FALSE(checked) << c.name;
            EXPECT_EQ(checked.error(), *c.failure) << c.name;
        } else {
            EXPECT_TRUE(checked) << c.name;
        }
    }
    // A scope that is not valid is never the record's scope.
    core::OwnerScope invalid = signed_out;
    // The record gets the same scope, so comparing the two would find no difference. The refusal
    // shows that the scope is also checked for being valid by itself.
    invalid.account_epoch = 0;
    EXPECT_EQ(check_lap_identity_for_scope(manifest_record(invalid), invalid).error(), LapReadFailure::scope_changed);
}

// Builds a small sound blob of three samples whose timestamps start at first_ts: 0 gives 0, 10, 20
// and 5 gives 5, 15, 25. Two calls with different values give two blobs that both decode but do
// not match each other.
std::vector<std::uint8_t> manifest_blob(std::uint32_t first_ts) {
    std::string text = "[";
    for (std::uint32_t i = 0; i < 3; ++i) {
        if (i > 0) text += ',';
        text += "{\"v\":2,\"ts\":" + std::to_string(first_ts + i * 10) +
                ",\"s\":20.5,\"d\":" + std::to_string(i * 100) + ",\"b\":0,\"th\":10000,\"r\":6000,\"g\":3,"
                "\"st\":0,\"la\":0,\"lo\":0}";
    }
    return *core::gzip_compress(text + "]");
}

TEST(LapManifestSeal, SealsOnlyADecodeThatTheBlobGivesAgain) {
    const core::OwnerScope scope = manifest_scope(std::nullopt);
    const auto blob = manifest_blob(0);
    // A genuine decode of the blob, which every change below starts from.
    const auto decoded = *decode_stored_lap_blob(blob, kSampleLimits, open_manifest_budget());
    auto sealed = build_lap_manifest(blob, decoded, scope, manifest_record(scope), open_manifest_budget());
    ASSERT_TRUE(sealed) << telemetry::lap_read_failure_text(sealed.error());
    EXPECT_EQ(sealed->compressed_blob, blob);
    EXPECT_EQ(sealed->decoded, decoded);
    EXPECT_EQ(sealed->identity, manifest_record(scope));

    // Copies the blob and its decode, applies one change to either and returns the failure, or
    // nothing if the pair was sealed. The parameter is generic because each lambda passed in has
    // its own type.
    auto seal = [&](auto change) {
        DecodedLapBlob changed = decoded;
        std::vector<std::uint8_t> bytes = blob;
        change(changed, bytes);
        auto result = build_lap_manifest(std::move(bytes), std::move(changed), scope, manifest_record(scope),
                                         open_manifest_budget());
        return result ? std::optional<LapReadFailure>() : std::optional<LapReadFailure>(result.error());
    };
    // The changed sample is plausible by itself and is found only because the blob is decoded
    // again and compared.
    EXPECT_EQ(seal([](auto& d, auto&) { d.samples[1].ts += 1; }), LapReadFailure::content_changed);
    EXPECT_EQ(seal([](auto& d, auto&) { d.version_evidence = telemetry::VersionEvidence::implicit_v2_default_uncertain; }),
              LapReadFailure::content_changed);
    // The reverse case: the decode is left alone and the bytes are exchanged for another sound
    // blob.
    EXPECT_EQ(seal([](auto&, auto& b) { b = manifest_blob(5); }), LapReadFailure::content_changed);
    // A space at the end does not alter the meaning of the JSON, but the text has to match byte
    // for byte.
    EXPECT_EQ(seal([](auto& d, auto&) { d.decoded_json += ' '; }), LapReadFailure::content_changed);
    // A digest in capitals is wrong in form, which is answered as invalid data and not as changed
    // content.
    EXPECT_EQ(seal([](auto& d, auto&) {
                  for (char& c : d.decoded_sha256) c = static_cast<char>(std::toupper(c));
              }),
              LapReadFailure::invalid_data);
    EXPECT_EQ(seal([](auto& d, auto&) { d.extra_text = "x"; }), LapReadFailure::invalid_data);
    // The sample count is over the limit here, and the answer names the size although the samples
    // also no longer match the blob.
    EXPECT_EQ(seal([](auto& d, auto&) { d.samples.resize(100'001); }), LapReadFailure::too_large);

    // Blob, decode and record are the ones that were sealed above, so only the cancelled budget
    // can refuse them.
    auto cancelled = open_manifest_budget();
    cancelled.cancel.cancel();
    EXPECT_EQ(build_lap_manifest(blob, decoded, scope, manifest_record(scope), cancelled).error(),
              LapReadFailure::cancelled);
}

TEST(VerifiedLapAnalysis, SealsADownloadOnlyWithTheDigestsItWasVerifiedWith) {
    const core::OwnerScope scope = manifest_scope(std::nullopt);
    const auto blob = manifest_blob(0);
    const auto decoded = *decode_stored_lap_blob(blob, kSampleLimits, open_manifest_budget());
    // The digests come from a real decode of the same blob, as if a download had been verified
    // with them. The sealing decodes the bytes again and holds the result against these values.
    const VerifiedBlobDigests verified{.compressed_sha256 = decoded.compressed_sha256,
                                       .decoded_sha256 = decoded.decoded_sha256,
                                       .version_evidence = decoded.version_evidence};
    auto sealed = build_verified_lap_analysis(blob, verified, decoded.compressed_sha256, manifest_record(scope),
                                              open_manifest_budget());
    ASSERT_TRUE(sealed) << telemetry::lap_read_failure_text(sealed.error());
    EXPECT_EQ(sealed->decoded, decoded);
    EXPECT_EQ(sealed->compressed_blob, blob);

    struct Case {
        const char* name;
        // Each case changes one of the four inputs: the verified digests, the expected digest, the
        // bytes or the record. The order of the parameters is the order of the call further down.
        std::function<void(VerifiedBlobDigests&, std::optional<std::string>&, std::vector<std::uint8_t>&,
                           LapIdentityRecord&)>
            change;
        LapReadFailure failure;
    };
    // Digests that have the right form but belong to other content fail as content_changed, while
    // one in capitals fails as invalid_data. An empty blob counts as missing, and one byte over
    // the compressed limit is too large.
    const Case cases[] = {
        {"other decoded digest", [](auto& v, auto&, auto&, auto&) { v.decoded_sha256 = std::string(64, 'e'); },
         LapReadFailure::content_changed},
        {"other evidence",
         [](auto& v, auto&, auto&, auto&) { v.version_evidence = telemetry::VersionEvidence::implicit_v2_default_uncertain; },
         LapReadFailure::content_changed},
        {"other expected digest", [](auto&, auto& e, auto&, auto&) { e = std::string(64, '0'); },
         LapReadFailure::content_changed},
        {"another blob", [](auto&, auto&, auto& b, auto&) { b = manifest_blob(5); }, LapReadFailure::content_changed},
        {"digest in capitals", [](auto& v, auto&, auto&, auto&) { v.compressed_sha256 = std::string(64, 'A'); },
         LapReadFailure::invalid_data},
        {"empty blob", [](auto&, auto&, auto& b, auto&) { b.clear(); }, LapReadFailure::blob_missing},
        {"blob past the limit", [](auto&, auto&, auto& b, auto&) { b.resize(kSampleLimits.max_compressed_bytes + 1); },
         LapReadFailure::too_large},
        {"record of another epoch", [](auto&, auto&, auto&, auto& r) { r.scope.account_epoch = 0; },
         LapReadFailure::scope_changed},
        {"cloud lap without owner", [](auto&, auto&, auto&, auto& r) { r.source = LapSource::cloud; },
         LapReadFailure::invalid_data},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh copies for every case, because the change writes to them and two of them are moved
        // into the call. The expected digest starts out empty, so it plays a part only in the case
        // that sets it.
        VerifiedBlobDigests digests = verified;
        std::optional<std::string> expected;
        std::vector<std::uint8_t> bytes = blob;
        LapIdentityRecord record = manifest_record(scope);
        c.change(digests, expected, bytes, record);
        auto result = build_verified_lap_analysis(std::move(bytes), digests, expected, std::move(record),
                                                  open_manifest_budget());
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.failure);
    }
    auto cancelled = open_manifest_budget();
    cancelled.cancel.cancel();
    // Without an expected digest the other inputs are still the valid ones, which leaves the
    // cancelled budget as the reason for the refusal.
    EXPECT_EQ(build_verified_lap_analysis(blob, verified, std::nullopt, manifest_record(scope), cancelled).error(),
              LapReadFailure::cancelled);
}

class LocalLapManifest : public LocalManifest {
protected:
    // A request for one stored lap by a signed-out user, for the simulator the laps were stored
    // with. Its optional parts stay unset, and a test adds those it needs.
    LocalLapManifestRequest lap_request(const std::string& lap_id) {
        LocalLapManifestRequest r;
        r.scope = manifest_scope(std::nullopt);
        r.session_id = *core::parse_uuid(session_id);
        r.lap_id = *core::parse_uuid(lap_id);
        r.sim = core::SimulatorKind::iracing;
        return r;
    }
    // The second scope is built here and not taken from the request. A test that changes the scope
    // in the request thereby makes the two differ, which the read answers with scope_changed.
    std::expected<LocalLapManifestRead, LapReadFailure> read_lap(const LocalLapManifestRequest& r) {
        return read_local_lap_manifest(s.db(), r, manifest_scope(std::nullopt), budget());
    }
    void sql(const std::string& statement) { ASSERT_TRUE(s.db().execute(statement)); }
};

TEST_F(LocalLapManifest, ReadsAndSealsAStoredLap) {
    const std::string& lap = lap_ids[1];
    const auto stored = blob(lap);
    auto request = lap_request(lap);
    request.expected_compressed_sha256 = core::sha256_hex(stored);
    auto read = read_lap(request);
    ASSERT_TRUE(read) << telemetry::lap_read_failure_text(read.error());
    const LapManifest& manifest = read->manifest;
    EXPECT_EQ(manifest.compressed_blob, stored);
    // A lap from this database is sealed as local, with no verified owner and no revision, since
    // it was read while signed out and the revision belongs to the cloud listing.
    EXPECT_EQ(manifest.identity.source, LapSource::local);
    EXPECT_FALSE(manifest.identity.owner.verified_id);
    EXPECT_FALSE(manifest.identity.metadata_revision);
    EXPECT_EQ(manifest.identity.sim, core::SimulatorKind::iracing);
    EXPECT_EQ(manifest.decoded.compressed_sha256, core::sha256_hex(stored));
    // As many samples come back as processed_session gave each lap.
    EXPECT_EQ(manifest.decoded.samples.size(), 30U);
    EXPECT_EQ(manifest.decoded.version_evidence, telemetry::VersionEvidence::explicit_v2);
    EXPECT_EQ(read->row.sim, core::SimulatorKind::iracing);
    EXPECT_TRUE(read->row.lap_time_ms);
    EXPECT_EQ(read->row.sim_clean, 1);
    ASSERT_TRUE(read->row.chronology_json);
    // The row keeps the chronology as JSON text, so the digest of the source file is searched for
    // in it and not read from a field.
    EXPECT_NE(read->row.chronology_json->find(kSourceDigest), std::string::npos);
}

TEST_F(LocalLapManifest, RefusesWhatIsNotTheScopesReadableLap) {
    const std::string lap = lap_ids[0];
    const std::string other_blob_digest = core::sha256_hex(blob(lap_ids[2]));
    struct Case {
        const char* name;
        // Left empty where the stored rows are sound and only the request is at fault.
        std::string setup;  // SQL run first
        std::function<void(LocalLapManifestRequest&)> change;
        LapReadFailure failure;
    };
    const std::string where_session = " WHERE id='" + session_id + "'";
    const std::string where_lap = " WHERE id='" + lap + "'";
    // Ownership and absence share blob_missing, so a lap of another account looks like one that is
    // not there. Removal is told apart as tombstoned, for the lap and for its session. An empty
    // blob counts as missing, while sync states and simulator texts that are not known are invalid
    // data.
    const std::vector<Case> cases = {
        {"session of an owner", "UPDATE sessions SET owner_user_id='" + std::string(kManifestOtherOwner) +
                                    "',owner_environment='prod'" + where_session,
         [](auto&) {}, LapReadFailure::blob_missing},
        {"lap removed in the cloud", "UPDATE laps SET is_synced=2" + where_lap, [](auto&) {},
         LapReadFailure::tombstoned},
        {"session removed in the cloud", "UPDATE sessions SET is_synced=2" + where_session, [](auto&) {},
         LapReadFailure::tombstoned},
        {"unknown sync state", "UPDATE laps SET is_synced=3" + where_lap, [](auto&) {}, LapReadFailure::invalid_data},
        {"empty blob", "UPDATE laps SET telemetry_blob=x''" + where_lap, [](auto&) {}, LapReadFailure::blob_missing},
        {"blob of 8 MiB that is not gzip", "UPDATE laps SET telemetry_blob=zeroblob(8388608)" + where_lap,
         [](auto&) {}, LapReadFailure::invalid_data},
        {"blob over 8 MiB", "UPDATE laps SET telemetry_blob=zeroblob(8388609)" + where_lap, [](auto&) {},
         LapReadFailure::too_large},
        {"simulator text of neither", "UPDATE sessions SET sim='rfactor'" + where_session, [](auto&) {},
         LapReadFailure::invalid_data},
        {"other simulator asked for", "", [](auto& r) { r.sim = core::SimulatorKind::lmu; },
         LapReadFailure::invalid_data},
        {"upper-case expected digest", "",
         [&](auto& r) {
             // This digest would also be the wrong one for the lap, but the answer is
             // invalid_data: its form is checked before it is compared with the content.
             std::string upper = other_blob_digest;
             for (char& c : upper) c = static_cast<char>(std::toupper(c));
             r.expected_compressed_sha256 = upper;
         },
         LapReadFailure::invalid_data},
        {"digest of another lap", "", [&](auto& r) { r.expected_compressed_sha256 = other_blob_digest; },
         LapReadFailure::content_changed},
        {"request of another epoch", "", [](auto& r) { r.scope.account_epoch = 6; }, LapReadFailure::scope_changed},
        {"lap of another session", "", [&](auto& r) { r.session_id = r.lap_id; }, LapReadFailure::blob_missing},
    };
    // The state before the first case is kept here. The sync states are read from the rows and not
    // assumed, so the restoring statements give back exactly what the store wrote.
    const auto original_blob = blob(lap);
    const auto session_synced = *s.db().query_value<std::int64_t>("SELECT is_synced FROM sessions" + where_session);
    const auto lap_synced = *s.db().query_value<std::int64_t>("SELECT is_synced FROM laps" + where_lap);
    // The cases share one stored session. Everything a setup changes has to be put back at the end
    // of the loop, so a new case that touches another column needs that column added there, or the
    // cases after it fail for the wrong reason.
    for (const auto& c : cases) {
        if (!c.setup.empty()) sql(c.setup);
        auto request = lap_request(lap);
        c.change(request);
        auto read = read_lap(request);
        ASSERT_FALSE(read) << c.name;
        EXPECT_EQ(read.error(), c.failure) << c.name;
        // Put the rows back for the next case.
        sql("UPDATE sessions SET owner_user_id=NULL,owner_environment=NULL,sim='iracing',is_synced=" +
            std::to_string(session_synced) + where_session);
        sql("UPDATE laps SET is_synced=" + std::to_string(lap_synced) + where_lap);
        set_blob(lap, original_blob);
    }
}

TEST_F(LocalLapManifest, ReadsTheSessionAndTheDetailInventoryWhenAsked) {
    const std::string& lap = lap_ids[1];
    // Session and detail are read only when asked for, so a plain request returns neither.
    auto plain = read_lap(lap_request(lap));
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->session);
    EXPECT_FALSE(plain->detail);

    auto request = lap_request(lap);
    request.want_session_context = true;
    // An offset both asks for the detail document and says where its list of laps begins.
    request.detail_inventory_offset = 1;
    auto read = read_lap(request);
    ASSERT_TRUE(read) << telemetry::lap_read_failure_text(read.error());
    ASSERT_TRUE(read->session);
    EXPECT_EQ(read->session->laps.size(), lap_ids.size());
    EXPECT_EQ(read->session->live_laps, lap_ids.size());
    ASSERT_TRUE(read->detail);
    EXPECT_EQ(read->detail->lap_id, request.lap_id);
    auto opened = telemetry::open_historical_detail(*read->detail);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->lap_inventory.offset, 1u);
    EXPECT_EQ(opened->lap_inventory.total_count, lap_ids.size());
    // Offset 1 skips the first of three laps: two are listed, while the total above still counts
    // all three.
    EXPECT_EQ(opened->lap_inventory.laps.size(), lap_ids.size() - 1);

    // The first refusal of either read ends the lap read with its word.
    request.detail_inventory_offset = 9'007'199'254'740'992ULL;
    EXPECT_EQ(read_lap(request).error(), LapReadFailure::invalid_data);
    request.detail_inventory_offset = lap_ids.size() + 1;  // past the session's laps
    EXPECT_EQ(read_lap(request).error(), LapReadFailure::invalid_data);
    // An offset equal to the number of laps is the last valid one and gives an empty list; one
    // more was refused just above.
    request.detail_inventory_offset = lap_ids.size();
    EXPECT_TRUE(read_lap(request));
    // The two texts have 131,002 and 70,002 bytes with their JSON quotes. It is the detail
    // document carrying both that becomes too large.
    sql("UPDATE laps SET summary='\"" + std::string(131'000, 'y') + "\"',braking_zones='\"" +
        std::string(70'000, 'z') + "\"' WHERE id='" + lap + "'");
    EXPECT_EQ(read_lap(request).error(), LapReadFailure::too_large);
    // Without the offset no detail document is built, and the same row can be read again, so the
    // size limit above belongs to the document and not to the lap.
    request.detail_inventory_offset.reset();
    EXPECT_TRUE(read_lap(request));
}

TEST_F(LocalLapManifest, ChecksAgainstTheCloudContextAndTheListing) {
    const std::string& lap = lap_ids[0];
    auto sealed = read_lap(lap_request(lap));
    ASSERT_TRUE(sealed);
    const LapManifest& manifest = sealed->manifest;
    const core::OwnerScope scope = manifest_scope(std::nullopt);
    // Filled from the sealed lap itself, so the context agrees with it in every field until a case
    // changes one. Its owner is left unknown, as it is in the manifest.
    const CloudLapContext context{.owner = {},
                                  .session_id = manifest.identity.session_id,
                                  .lap_id = manifest.identity.lap_id,
                                  .sim = manifest.identity.sim,
                                  .compressed_sha256 = manifest.decoded.compressed_sha256,
                                  .decoded_sha256 = manifest.decoded.decoded_sha256};
    // The sizes are those of the compressed blob and of the decoded JSON text. The revision exists
    // only in the listing, since a local manifest has none, and it has to come back with the
    // entry.
    const AnalysisManifestEntry entry{.session_id = manifest.identity.session_id,
                                      .lap_id = manifest.identity.lap_id,
                                      .sim = manifest.identity.sim,
                                      .compressed_sha256 = manifest.decoded.compressed_sha256,
                                      .decoded_sha256 = manifest.decoded.decoded_sha256,
                                      .compressed_bytes = manifest.compressed_blob.size(),
                                      .decoded_bytes = manifest.decoded.decoded_json.size(),
                                      .metadata_revision = "rev-1"};
    // Sixty-four lower-case hex characters: right in form, so a refusal is about the content it
    // stands for.
    const std::string other_digest(64, 'a');
    // An id that is neither the session nor the lap, used wherever a case needs a different one.
    const auto other_id = *core::parse_uuid(kManifestOtherOwner);
    auto moved = scope;
    moved.account_epoch += 1;
    // A scope without an environment is not valid and is answered like one that has changed.
    auto invalid_scope = scope;
    invalid_scope.environment.clear();

    struct ContextCase {
        const char* name;
        std::function<void(CloudLapContext&, core::OwnerScope&)> change;
        std::optional<LapReadFailure> failure;
    };
    // The context separates two kinds of mismatch: another owner, session, lap or simulator is
    // invalid data, while a well-formed digest of other content means that the content has
    // changed.
    const std::vector<ContextCase> context_cases = {
        {"the lap as the context knows it", [](auto&, auto&) {}, std::nullopt},
        {"another account epoch", [&](auto&, auto& s) { s = moved; }, LapReadFailure::scope_changed},
        {"a scope that is not valid", [&](auto&, auto& s) { s = invalid_scope; }, LapReadFailure::scope_changed},
        {"a verified owner", [&](auto& c, auto&) { c.owner.verified_id = other_id; }, LapReadFailure::invalid_data},
        {"another session", [&](auto& c, auto&) { c.session_id = other_id; }, LapReadFailure::invalid_data},
        {"another lap", [&](auto& c, auto&) { c.lap_id = other_id; }, LapReadFailure::invalid_data},
        {"another simulator", [](auto& c, auto&) { c.sim = core::SimulatorKind::lmu; }, LapReadFailure::invalid_data},
        {"a digest that is not lower-case hex", [](auto& c, auto&) { c.decoded_sha256 = "ABC"; },
         LapReadFailure::invalid_data},
        {"another compressed digest", [&](auto& c, auto&) { c.compressed_sha256 = other_digest; },
         LapReadFailure::content_changed},
        {"another decoded digest", [&](auto& c, auto&) { c.decoded_sha256 = other_digest; },
         LapReadFailure::content_changed},
    };
    for (const auto& c : context_cases) {
        SCOPED_TRACE(c.name);
        CloudLapContext changed = context;
        core::OwnerScope given = scope;
        c.change(changed, given);
        auto checked = check_analysis_lap_against_manifest(changed, manifest, given, budget());
        if (c.failure) {
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error(), *c.failure);
        } else {
            EXPECT_TRUE(checked);
        }
    }

    struct ListingCase {
        const char* name;
        std::function<void(AnalysisManifestEntry&, core::OwnerScope&)> change;
        std::optional<LapReadFailure> failure;
    };
    // Unlike in the context check, a different digest in the listing is invalid data and not
    // changed content, as is a size that is off by one byte in either direction.
    const std::vector<ListingCase> listing_cases = {
        {"listed", [](auto&, auto&) {}, std::nullopt},
        {"another account epoch", [&](auto&, auto& s) { s = moved; }, LapReadFailure::scope_changed},
        {"another lap", [&](auto& e, auto&) { e.lap_id = other_id; }, LapReadFailure::invalid_data},
        {"another session", [&](auto& e, auto&) { e.session_id = other_id; }, LapReadFailure::invalid_data},
        {"another simulator", [](auto& e, auto&) { e.sim.reset(); }, LapReadFailure::invalid_data},
        {"another compressed digest", [&](auto& e, auto&) { e.compressed_sha256 = other_digest; },
         LapReadFailure::invalid_data},
        {"another decoded digest", [&](auto& e, auto&) { e.decoded_sha256 = other_digest; },
         LapReadFailure::invalid_data},
        {"another compressed size", [](auto& e, auto&) { e.compressed_bytes += 1; }, LapReadFailure::invalid_data},
        {"another decoded size", [](auto& e, auto&) { e.decoded_bytes -= 1; }, LapReadFailure::invalid_data},
    };
    for (const auto& c : listing_cases) {
        SCOPED_TRACE(c.name);
        AnalysisManifestEntry changed = entry;
        core::OwnerScope given = scope;
        c.change(changed, given);
        // The listing is searched, not taken from its first entry.
        AnalysisManifestEntry decoy = entry;
        // The decoy differs from the right entry only in its lap id and stands in front of it. In
        // the case of another lap both entries name the wrong lap, so the search finds nothing.
        decoy.lap_id = other_id;
        auto listed = check_manifest_listing(manifest, given, {decoy, changed}, budget());
        if (c.failure) {
            ASSERT_FALSE(listed);
            EXPECT_EQ(listed.error(), *c.failure);
        } else {
            ASSERT_TRUE(listed);
            // The whole entry is returned, with the revision that the sealed lap does not carry.
            EXPECT_EQ(*listed, changed);
        }
    }
    auto cancelled = budget();
    cancelled.cancel.cancel();
    EXPECT_EQ(check_analysis_lap_against_manifest(context, manifest, scope, cancelled).error(),
              LapReadFailure::cancelled);
    EXPECT_EQ(check_manifest_listing(manifest, scope, {entry}, cancelled).error(), LapReadFailure::cancelled);

    // Through the read: both checks pass and the listed entry comes back;
    // either refusal ends the read with its word.
    auto request = lap_request(lap);
    // Both checks are optional parts of the request. With them set, the read seals the lap first
    // and then holds it against the context and the listing.
    request.cloud_context = context;
    request.analysis_manifest = std::vector<AnalysisManifestEntry>{entry};
    auto read = read_lap(request);
    ASSERT_TRUE(read) << telemetry::lap_read_failure_text(read.error());
    EXPECT_EQ(read->listing, entry);
    request.cloud_context->decoded_sha256 = other_digest;
    EXPECT_EQ(read_lap(request).error(), LapReadFailure::content_changed);
    // The sound context is put back, so that the next refusal can come only from the listing.
    request.cloud_context = context;
    request.analysis_manifest->front().decoded_bytes += 1;
    EXPECT_EQ(read_lap(request).error(), LapReadFailure::invalid_data);
}

// ---- the session manifest seen from one lap ---------------------------------

class LocalManifestDocument : public LocalManifest {
protected:
    // A corner row of `lap` with SQL literals for the cells a case changes.
    void corner(const std::string& id, const std::string& lap, int index, const std::string& type = "'left'",
                const std::string& metadata = "'{\"acceleration_unit\":\"g\"}'", const std::string& start = "0.2",
                int synced = 0) {
        // Type, metadata and start go into the statement as SQL text, so a caller quotes strings
        // itself and can pass NULL. The end stays at 0.3, which means that any start above it
        // makes a row whose distances run backwards.
        const std::string statement =
            "INSERT INTO session_corners (id,session_id,lap_id,corner_index,corner_type,start_dist,end_dist,"
            "entry_speed,apex_speed,exit_speed,max_lateral_g,steering_corrections,braking_zone_index,metadata_json,"
            "is_synced,created_at) VALUES ('" + id + "','" + session_id + "','" + lap + "'," + std::to_string(index) +
            "," + type + "," + start + ",0.3,50.0,20.0,30.0,2.5,4,1," + metadata + "," + std::to_string(synced) +
            ",'2025-03-01T14:00:00Z')";
        ASSERT_TRUE(s.db().execute(statement)) << statement;
    }
    // The fixture has the same name as the type that is read, and inside this class the plain name
    // means the fixture. The qualified name reaches the type in the history namespace.
    std::expected<history::LocalManifest, LapReadFailure> manifest(const std::string& lap) {
        // The scope of the request and the current one are the same here; the test that needs them
        // to differ calls the reader itself.
        return read_local_manifest(s.db(), manifest_scope(std::nullopt), manifest_scope(std::nullopt),
                                   *core::parse_uuid(session_id), *core::parse_uuid(lap), budget());
    }
    void sql(const std::string& statement) { ASSERT_TRUE(s.db().execute(statement)) << statement; }
};

TEST_F(LocalManifestDocument, SelectedLapFirstItsCornersAndTheRevisionOfTheJson) {
    // The rows are stored with index 2 before index 1, so the order found below comes from the
    // read and not from the insertion.
    corner("c-2", lap_ids[2], 2);
    // The lateral value is stored as 2.5 like in the other rows, but its unit is not g. The read
    // leaves the value out and does not convert it or pass it on as if it were g.
    corner("c-1", lap_ids[2], 1, "'right'", "'{\"acceleration_unit\":\"m/s2\"}'");
    corner("s-1", lap_ids[2], 1, "'straight'");
    corner("c-other", lap_ids[0], 1);  // another lap's corner
    auto read = manifest(lap_ids[2]);
    ASSERT_TRUE(read) << telemetry::lap_read_failure_text(read.error());
    ASSERT_EQ(read->laps.size(), 3u);
    EXPECT_EQ(read->laps[0].lap_id.to_string(), lap_ids[2]);
    EXPECT_EQ(read->laps[1].lap_id.to_string(), lap_ids[0]);
    EXPECT_EQ(read->total_laps, 3u);
    EXPECT_TRUE(read->inventory_complete);
    EXPECT_TRUE(read->corners_complete);
    ASSERT_EQ(read->corners.size(), 3u);  // by type, then index
    EXPECT_EQ(read->corners[0].row_id, "c-2");
    EXPECT_EQ(read->corners[0].max_lateral_g, 2.5);
    EXPECT_EQ(read->corners[1].row_id, "c-1");
    EXPECT_FALSE(read->corners[1].max_lateral_g);  // not in g
    EXPECT_EQ(read->corners[2].row_id, "s-1");
    ASSERT_TRUE(read->corners[2].max_speed_kmh);
    // The stored 50.0 is in metres per second: 50 times 3.6 gives 180 km/h. For a straight it is
    // reported as the maximum speed, and the entry speed stays empty.
    EXPECT_DOUBLE_EQ(*read->corners[2].max_speed_kmh, 180.0);  // a straight's entry speed
    EXPECT_FALSE(read->corners[2].entry_speed_kmh);

    const std::string json = telemetry::write_canonical_companion(*read);
    // Searching backwards from position 0 can match only at the very start, so this compares the
    // beginning of the JSON with its fixed field order.
    EXPECT_EQ(json.rfind(R"({"schemaVersion":1,"sessionId":")" + session_id + R"(","lapId":")" + lap_ids[2] +
                             R"(","sim":"iracing","inventoryComplete":true,"totalLaps":3,"cornersComplete":true,"laps":[)",
                         0),
              0u)
        << json;
    // The revision is the digest of exactly this JSON, so any change to its fields, their order or
    // their formatting also changes the revision of data that stayed the same.
    EXPECT_EQ(local_manifest_revision(*read), core::sha256_hex(json));

    // The revision follows what is stored: the same rows, the same revision.
    const std::string revision = local_manifest_revision(*read);
    // The manifest is read again from the database, so this also shows that the reading order is
    // stable.
    EXPECT_EQ(local_manifest_revision(*manifest(lap_ids[2])), revision);
    // The apex speed goes from 20.0 to 21.0 in one corner of the selected lap, and that alone has
    // to give a new revision.
    sql("UPDATE session_corners SET apex_speed=21.0 WHERE id='c-2'");
    EXPECT_NE(local_manifest_revision(*manifest(lap_ids[2])), revision);
}

TEST_F(LocalManifestDocument, CornerTableBoundsAndRefusedRows) {
    // Seventy sound corners for one lap, six more than a manifest takes.
    for (int i = 0; i < 70; ++i) corner("c-" + std::to_string(100 + i), lap_ids[1], i);
    auto full = manifest(lap_ids[1]);
    ASSERT_TRUE(full) << telemetry::lap_read_failure_text(full.error());
    // The list is cut at 64 and marked as incomplete. The dropped count stays at 0 because it
    // counts refused rows, not those beyond the limit, and the JSON leaves the field out while it
    // is 0.
    EXPECT_EQ(full->corners.size(), 64u);
    EXPECT_FALSE(full->corners_complete);
    EXPECT_EQ(full->dropped_corners, 0u);
    EXPECT_EQ(telemetry::write_canonical_companion(*full).find("droppedCorners"), std::string::npos);

    corner("bad-straight", lap_ids[0], 1, "'straight'", "NULL", "0.9");  // start past end
    auto straight = manifest(lap_ids[0]);
    ASSERT_TRUE(straight);
    // A straight whose distances run backwards affects neither the completeness nor the dropped
    // count.
    EXPECT_TRUE(straight->corners_complete);
    EXPECT_EQ(straight->dropped_corners, 0u);
    // The same distances on a corner do count: it is dropped, the table is no longer complete, and
    // the JSON now names the number.
    corner("bad-corner", lap_ids[0], 2, "'left'", "NULL", "0.9");
    auto dropped = manifest(lap_ids[0]);
    ASSERT_TRUE(dropped);
    EXPECT_FALSE(dropped->corners_complete);
    EXPECT_EQ(dropped->dropped_corners, 1u);
    EXPECT_NE(telemetry::write_canonical_companion(*dropped).find(R"("droppedCorners":1)"), std::string::npos);

    corner("removed", lap_ids[0], 3, "'left'", "NULL", "0.2", 2);
    // A corner marked as removed is not skipped like a bad one. It ends the whole read, although
    // the lap and the session are still there.
    EXPECT_EQ(manifest(lap_ids[0]).error(), LapReadFailure::tombstoned);
}

TEST_F(LocalManifestDocument, SessionsAndLapsThatCannotBeRead) {
    const std::string where_session = " WHERE id='" + session_id + "'";
    struct Case {
        const char* name;
        std::string setup;
        // Takes back exactly what the setup changed, since all cases work on the same stored
        // session.
        std::string undo;
        LapReadFailure failure;
    };
    const std::vector<Case> cases = {
        {"session of another account",
         "UPDATE sessions SET owner_user_id='" + std::string(kManifestOtherOwner) + "',owner_environment='prod'" +
             where_session,
         "UPDATE sessions SET owner_user_id=NULL,owner_environment=NULL" + where_session, LapReadFailure::blob_missing},
        {"session removed", "UPDATE sessions SET is_synced=2" + where_session,
         "UPDATE sessions SET is_synced=0" + where_session, LapReadFailure::tombstoned},
        {"session simulator of neither", "UPDATE sessions SET sim='other'" + where_session,
         "UPDATE sessions SET sim='iracing'" + where_session, LapReadFailure::invalid_data},
        {"selected lap removed", "UPDATE laps SET is_synced=2 WHERE id='" + lap_ids[1] + "'",
         "UPDATE laps SET is_synced=0 WHERE id='" + lap_ids[1] + "'", LapReadFailure::tombstoned},
    };
    for (const Case& c : cases) {
        sql(c.setup);
        auto read = manifest(lap_ids[1]);
        ASSERT_FALSE(read) << c.name;
        EXPECT_EQ(read.error(), c.failure) << c.name;
        sql(c.undo);
    }
    // After the last undo the same lap can be read again, so the refusals above came from the
    // setups and not from rows that a case left damaged.
    EXPECT_TRUE(manifest(lap_ids[1]));
    EXPECT_EQ(manifest(session_id).error(), LapReadFailure::blob_missing);  // not a lap of it
    auto moved = manifest_scope(std::nullopt);
    moved.account_epoch += 1;
    // The request still carries the old scope while the current one is an epoch further, as after
    // a change of account during the read.
    EXPECT_EQ(read_local_manifest(s.db(), manifest_scope(std::nullopt), moved, *core::parse_uuid(session_id),
                                  *core::parse_uuid(lap_ids[1]), budget())
                  .error(),
              LapReadFailure::scope_changed);

    std::string upper = core::new_uuid_v4().to_string();
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    // Again a lap that was not selected: its upper-case id is enough to refuse the manifest of a
    // sound lap in the same session.
    s.lap(upper, session_id, {{"lap_number", std::int64_t{9}}});
    EXPECT_EQ(manifest(lap_ids[1]).error(), LapReadFailure::invalid_data);
}

TEST_F(LocalManifestDocument, TheHistoryDetailReadsInItsOwnFrame) {
    const auto scope = manifest_scope(std::nullopt);
    const auto session = *core::parse_uuid(session_id);
    const auto lap = *core::parse_uuid(lap_ids[1]);
    // Takes the current scope apart from the one the request was made with, so a case can move one
    // and keep the other; session, lap and simulator stay fixed.
    auto detail = [&](std::uint64_t offset, const core::OwnerScope& live, const telemetry::ReadBudget& b) {
        return read_local_history_detail(s.db(), scope, live, session, lap, core::SimulatorKind::iracing, offset, b);
    };
    auto document = detail(1, scope, budget());
    ASSERT_TRUE(document) << telemetry::lap_read_failure_text(document.error());
    EXPECT_EQ(document->contract, "divuved-history-detail-v1");
    EXPECT_EQ(document->lap_id, lap);
    // Opening the document checks it as a receiver would, and the offset given to the read has to
    // be found again inside it.
    auto opened = telemetry::open_historical_detail(*document);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->lap_inventory.offset, 1u);

    auto moved = scope;
    moved.account_epoch += 1;
    EXPECT_EQ(detail(0, moved, budget()).error(), LapReadFailure::scope_changed);
    EXPECT_EQ(detail(9'007'199'254'740'992ULL, scope, budget()).error(), LapReadFailure::invalid_data);
    telemetry::ReadBudget cancelled = budget();
    cancelled.cancel.cancel();
    EXPECT_EQ(detail(0, scope, cancelled).error(), LapReadFailure::cancelled);
    // Each column within its own cap, the document over its bound.
    sql("UPDATE laps SET summary='\"" + std::string(131'000, 'y') + "\"',braking_zones='\"" + std::string(70'000, 'z') +
        "\"' WHERE id='" + lap_ids[1] + "'");
    EXPECT_EQ(detail(0, scope, budget()).error(), LapReadFailure::too_large);
}

}  // namespace
}  // namespace zv::history
