// The local lap manifest of a stored session: laps stored by the batch store
// verify with the requested lap first; changed, damaged, oversized, removed
// and mis-keyed laps; and the read budget with its guard on the connection.

#include "analysis/local_manifest.hpp"

#include "analysis/budgeted_local_read.hpp"
#include "core/gzip.hpp"
#include "core/hash.hpp"
#include "core/uuid.hpp"
#include "seeded_database.hpp"
#include "storage/batch_store.hpp"
#include "storage/session_preparation.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace zv::analysis {
namespace {

using namespace std::chrono_literals;
using storage::testing::SeededDatabase;
using telemetry::LapReadFailure;

const core::WallTime kStart = std::chrono::sys_days{std::chrono::year{2025} / 3 / 1} + 14h;
// The digest of a fixed text. It goes into the chronology of the laps and is expected back
// unchanged in the manifest entries.
const std::string kSourceDigest = core::sha256_hex(std::string_view("source file"));

telemetry::LapSample sample(double time, float speed, float lap_dist_pct) {
    telemetry::LapSample s;
    s.session_time = time;
    s.speed = speed;
    s.lap_dist_pct = lap_dist_pct;
    s.throttle = 0.8F;
    return s;
}

// Laps are numbered from 1. Lap time, sample times, speeds and chronology all depend on the lap
// number, so the laps differ in content; the tests that swap one lap's blob for another's rely on
// that.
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
            // Lap 1 runs from 100.0 to 102.9 s with speeds 42 to 71 rising in step... the lap
            // fraction goes from 0 to 29/30 and so stays below 1.
            lap.samples.push_back(sample(i * 100.0 + k * 0.1, 40.0F + static_cast<float>(i + k), k / 30.0F));
        }
        const std::uint64_t first = static_cast<std::uint64_t>(i) * 1000;
        // The first pair of bounds does not overlap between laps: 1000 to 1900 for lap 1, 2000 to
        // 2900 for lap 2.
        lap.facts.chronology = telemetry::DivuveddLapChronology{
            1, kSourceDigest, 0, first, first + 900, first * 1000, first * 1000 + 90'000'000};
        // Equal to the lap's own time, which the manifest test relies on when it compares the
        // derived with the official time.
        lap.facts.official_lap_time_ms = lap.lap_time_ms;
        lap.facts.sim_clean = true;
        lap.summary.pit_context = telemetry::PitContext{1, "on_track", std::nullopt, 10, 100'000};
        s.laps.push_back(std::move(lap));
    }
    return s;
}

// Each test gets a fresh database with one session of three laps, put there by the real
// preparation and batch store, so the manifest reads rows and blobs as the program writes them.
// Tests then damage single rows by SQL and read again through read(), which shares one verdict
// cache within a test.
class LocalManifest : public ::testing::Test {
protected:
    // Failures are thrown because the fatal assertions of GoogleTest cannot be used in a
    // constructor; the framework reports the exception as a failed test.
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
        // The manifest lists the laps after the requested one by id, so the tests index this
        // sorted list. An index therefore says nothing about the lap number.
        std::sort(lap_ids.begin(), lap_ids.end());
    }

    std::vector<std::uint8_t> blob(const std::string& lap_id) {
        auto b = s.db().query_value<std::vector<std::uint8_t>>("SELECT telemetry_blob FROM laps WHERE id=?1", lap_id);
        if (!b) throw std::runtime_error(b.error().text());
        return *b;
    }
    void set_blob(const std::string& lap_id, const std::vector<std::uint8_t>& bytes) {
        // A failed assertion here leaves only this helper; the calling test runs on.
        ASSERT_TRUE(s.db().execute("UPDATE laps SET telemetry_blob=?1 WHERE id=?2", storage::Blob(bytes), lap_id));
    }

    // Without an expected digest the blob is judged by its content alone; with one, a sound blob
    // that has another digest is refused too.
    telemetry::LocalManifestRequest request(const std::string& lap_id,
                                            std::optional<std::string> expected = std::nullopt) {
        telemetry::LocalManifestRequest r;
        r.session_id = *core::parse_uuid(session_id);
        r.requested_lap_id = *core::parse_uuid(lap_id);
        r.expected_compressed_sha256 = std::move(expected);
        return r;
    }
    // Measured on the real steady clock, not on the fixture's clock. The default of an hour keeps
    // the deadline out of the way, and a negative value gives a budget that has already ended.
    static telemetry::ReadBudget budget(std::chrono::nanoseconds left = 1h) {
        telemetry::ReadBudget b;
        b.deadline = std::chrono::steady_clock::now() + left;
        return b;
    }
    std::expected<std::vector<telemetry::HistoricalLapDto>, LapReadFailure> read(
        const telemetry::LocalManifestRequest& r, const telemetry::ReadBudget& b = budget()) {
        // The default budget is built anew at each call, so its hour starts with the read.
        return read_session_local_manifest(s.db(), r, b, cache);
    }

    SeededDatabase s;
    storage::SessionIdentityJournal journal;
    std::string session_id;
    std::vector<std::string> lap_ids;  // in id order
    telemetry::BlobVerdictCache cache;
};

TEST_F(LocalManifest, StoredLapsVerifyWithTheRequestedLapFirst) {
    // The largest id is requested, so that the expected order (third, first, second) differs from
    // plain id order.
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
        // The two digests cover the blob as stored and its unpacked bytes; unpacking is capped at
        // 20 MiB.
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
    EXPECT_EQ(cache.size(), 3U);
    // The read context's cache serves the next read of the same blobs.
    ASSERT_TRUE(read(request(lap_ids.front())));
    // Another lap is requested, but the three blobs are the same, so no verdict is added.
    EXPECT_EQ(cache.size(), 3U);
}

TEST_F(LocalManifest, ChangedOrDamagedBlobIsRefusedForTheRequestedLapOnly) {
    const std::string& requested = lap_ids[0];
    const std::string known_digest = core::sha256_hex(blob(requested));

    // A sound blob that is not the one the requester knows.
    set_blob(requested, blob(lap_ids[1]));
    auto swapped = read(request(requested, known_digest));
    ASSERT_FALSE(swapped);
    EXPECT_EQ(swapped.error(), LapReadFailure::content_changed);

    auto damaged = blob(lap_ids[1]);
    // Flips four bits of one byte in the middle, past the gzip header, so the blob still begins
    // like a gzip stream.
    damaged[damaged.size() / 2] ^= 0x5a;
    set_blob(requested, damaged);
    // No digest is given here, so the refusal comes from the damaged content and not from a
    // mismatch with a known digest.
    auto refused = read(request(requested));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), LapReadFailure::invalid_data);

    auto from_another = read(request(lap_ids[2]));
    ASSERT_TRUE(from_another);
    ASSERT_EQ(from_another->size(), 3U);
    // With the third lap requested the order is third, first, second, which puts the damaged lap
    // at index 1. It stays listed without digests, while its chronology is still reported.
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
    EXPECT_EQ(read(request(requested)).error(), LapReadFailure::invalid_data);
    s.exec("UPDATE laps SET telemetry_blob=zeroblob(8388609) WHERE id='" + requested + "'");
    EXPECT_EQ(read(request(requested)).error(), LapReadFailure::too_large);
    auto others = read(request(lap_ids[0]));
    ASSERT_TRUE(others);
    // The oversized lap follows the requested one and loses its digest, but does not fail the
    // read.
    EXPECT_FALSE((*others)[1].compressed_sha256);
}

TEST_F(LocalManifest, RemovedLapsAreLeftOutAndTheRowLimitHolds) {
    // This value takes the lap out of the manifest although its row and blob are still there.
    s.exec("UPDATE laps SET is_synced=2 WHERE id='" + lap_ids[1] + "'");
    auto entries = read(request(lap_ids[2]));
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 2U);
    EXPECT_EQ((*entries)[0].lap_id.to_string(), lap_ids[2]);
    EXPECT_EQ((*entries)[1].lap_id.to_string(), lap_ids[0]);

    auto limited_request = request(lap_ids[2]);
    // The limit counts the requested lap as well, and that lap is the one kept.
    limited_request.row_limit = 1;
    auto limited = read(limited_request);
    ASSERT_TRUE(limited);
    ASSERT_EQ(limited->size(), 1U);
    EXPECT_EQ((*limited)[0].lap_id.to_string(), lap_ids[2]);
}

// Unlike a damaged blob, which degrades one entry, a single mis-keyed row fails the whole read,
// even though the requested lap itself is sound.
TEST_F(LocalManifest, LapIdThatIsNotCanonicalIsInvalidData) {
    std::string upper = core::new_uuid_v4().to_string();
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    s.lap(upper, session_id, {{"lap_number", std::int64_t{9}}});
    EXPECT_EQ(read(request(lap_ids[0])).error(), LapReadFailure::invalid_data);
}

TEST_F(LocalManifest, EndedBudgetEndsTheReadAndTheBusyTimeoutComesBack) {
    // Differs from the 5000 ms the connection has otherwise, so the check below tells a restored
    // value from one reset to the default.
    ASSERT_TRUE(s.db().set_busy_timeout(2500ms));
    auto past = budget(-1ms);
    EXPECT_EQ(read(request(lap_ids[0]), past).error(), LapReadFailure::deadline);
    auto cancelled = budget();
    // This budget still has its hour left, so the failure can only come from the cancel flag.
    cancelled.cancel.cancel();
    EXPECT_EQ(read(request(lap_ids[0]), cancelled).error(), LapReadFailure::cancelled);
    ASSERT_TRUE(read(request(lap_ids[0])));
    EXPECT_EQ(s.value<std::int64_t>("PRAGMA busy_timeout"), 2500);
    // Neither the two failed reads nor the good one may leave a transaction open on the
    // connection.
    EXPECT_TRUE(s.db().in_autocommit());
}

TEST_F(LocalManifest, GuardInterruptsALongStatementWhenCancelled) {
    auto b = budget();
    {
        auto guard = begin_budgeted_local_read(s.db(), b);
        ASSERT_TRUE(guard);
        // While the guard lives, a locked database answers at once instead of waiting beyond the
        // budget.
        EXPECT_EQ(s.value<std::int64_t>("PRAGMA busy_timeout"), 0);
        auto endless = s.db().prepare("WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM n) "
                                      "SELECT count(*) FROM n");
        ASSERT_TRUE(endless);
        // The copied flag shares its state with the budget, so cancelling it here reaches the
        // guard. The pause lets the statement get going first, and the thread is joined before the
        // statement and the guard are destroyed.
        std::jthread canceller([flag = b.cancel] {
            std::this_thread::sleep_for(50ms);
            flag.cancel();
        });
        // The statement never ends by itself: that it returns at all is the interruption.
        auto stepped = map_read_failure(endless->step(), b);
        ASSERT_FALSE(stepped);
        EXPECT_EQ(stepped.error(), LapReadFailure::cancelled);
        EXPECT_TRUE(guard->interrupted());
    }
    // The end of the scope destroyed the guard, which put the connection's former timeout back.
    EXPECT_EQ(s.value<std::int64_t>("PRAGMA busy_timeout"), 5000);

    // A budget that has already ended touches nothing.
    auto past = budget(-1ms);
    EXPECT_EQ(begin_budgeted_local_read(s.db(), past).error(), LapReadFailure::deadline);
}

}  // namespace
}  // namespace zv::analysis
