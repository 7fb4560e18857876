/*
 * Exercises keeping analysed laps on disk and serving them back. The fixture builds a cache in a
 * temporary folder, and its helpers lock the shared state, then look up or keep a lap under its
 * identity and the digest of its compressed bytes. The tests look at the folder itself as well as
 * at return values, to show what was written, evicted or left alone. The last part drives a whole
 * cloud read through a counting sealer, which tells whether a lap was sealed from the download or
 * from its retained copy.
 */
#include "history/cache_retention.hpp"

#include "core/gzip.hpp"
#include "support/analysis_cache_entries.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "telemetry/compressed_sample.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <vector>

namespace zv::history::persistent_cache {
namespace {

namespace fs = std::filesystem;

// A lap's stored blob: `count` samples 10 ms apart, gzip-compressed.
std::vector<std::uint8_t> retention_blob(std::size_t count, float speed) {
    // Samples are joined by hand into one JSON array. The speed is the same in all of them, so two
    // blobs of equal count but different speed give different content, and with it different
    // digests, for the same lap.
    std::string text = "[";
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) text += ',';
        telemetry::CompressedTelemetrySample sample;
        sample.v = 2;
        sample.ts = static_cast<std::uint32_t>(i * 10);
        sample.s = speed;
        sample.d = static_cast<std::uint16_t>(i);
        telemetry::serialize_compressed_telemetry_sample(sample, text);
    }
    text += ']';
    return *core::gzip_compress(text);
}

// Shared ground for the tests: one temporary folder, one cache state over it, and one cloud lap
// whose scope matches it.
class CacheRetention : public ::testing::Test {
protected:
    fs::path cache_folder() const { return data_.path() / std::string(kCacheFolderName); }

    // Lists only files whose names have the form of a cache entry, so other files in the folder do
    // not count. The folder may not exist before the first use, which gives an empty list. Sorting
    // makes two listings comparable, as directory order is unspecified.
    std::vector<std::string> entry_names() const {
        std::vector<std::string> names;
        if (!fs::exists(cache_folder())) return names;
        for (const auto& item : fs::directory_iterator(cache_folder())) {
            if (is_entry_file_name(item.path().filename().string())) names.push_back(item.path().filename());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    // The scope comes from the fixture, not from the identity. An identity meant to be kept under
    // it must therefore share its workspace, which is why the eviction tests copy lap_.workspace
    // into theirs.
    LapIdentityRecord record_of(const Identity& identity) const {
        return LapIdentityRecord{.scope = scope_,
                                 .metadata_revision = identity.metadata_revision,
                                 .session_id = identity.session,
                                 .lap_id = identity.lap,
                                 .source = identity.source,
                                 .owner = LapOwner{identity.owner},
                                 .sim = identity.sim};
    }

    // The lookup key includes the digest of `blob`, so the caller asks for this exact content and
    // not just for the lap. The state is locked only for the duration of the call.
    std::optional<RetainedLap> find(const Identity& identity, const std::vector<std::uint8_t>& blob) {
        auto holder = state_->lock();
        return find_retained_lap(*holder, scope_, record_of(identity), core::sha256_hex(blob), budget_.budget);
    }

    // Keeps a lap sealed from `blob`.
    void retain(const Identity& identity, const std::vector<std::uint8_t>& blob) {
        // A failed ASSERT leaves only this helper, not the calling test. The decoded lap is moved
        // into the manifest and must not be used after that.
        auto decoded = decode_stored_lap_blob(blob, kSampleLimits, budget_.budget);
        ASSERT_TRUE(decoded);
        auto sealed = build_lap_manifest(blob, std::move(*decoded), scope_, record_of(identity), budget_.budget);
        ASSERT_TRUE(sealed);
        auto holder = state_->lock();
        retain_analysis_lap(*holder, *sealed, budget_.budget);
    }

    // Keeps a payload that is not a lap at all: retention never decodes.
    void retain_raw(const Identity& identity, const std::vector<std::uint8_t>& blob) {
        // The compressed digest is computed from the real bytes, because tests work out the
        // entry's file name from it. The decoded side is filler: a digest of 64 times "d" and no
        // samples.
        const LapManifest lap{.identity = record_of(identity),
                              .compressed_blob = blob,
                              .decoded = DecodedLapBlob{.compressed_sha256 = core::sha256_hex(blob),
                                                        .decoded_sha256 = std::string(64, 'd'),
                                                        .decoded_json = {},
                                                        .samples = {},
                                                        .extra_text = std::nullopt,
                                                        .version_evidence = telemetry::VersionEvidence::explicit_v2},
                              .budget = budget_.budget};
        auto holder = state_->lock();
        retain_analysis_lap(*holder, lap, budget_.budget);
    }

    test::TempDir data_;
    test::CacheBudget budget_;
    // Declared after data_ because it is built from that path. Members are destroyed in reverse
    // order, so the state is let go before the folder it works in.
    std::shared_ptr<AnalysisCacheState> state_ = make_analysis_cache_state(data_.path());
    const core::Uuid owner_ = test::cache_test_uuid(0x31);
    const Identity lap_ = test::cloud_identity(owner_, test::cache_test_uuid(0x32));
    // Built from lap_ and owner_, so it has to stay below them.
    const core::OwnerScope scope_{.environment = lap_.environment,
                                  .workspace_id = lap_.workspace,
                                  .account_epoch = 3,
                                  .owner_id = owner_};
};

TEST_F(CacheRetention, AKeptLapIsFoundDecodedAndNothingIsWrittenTwice) {
    const auto blob = retention_blob(40, 30.0F);
    EXPECT_FALSE(find(lap_, blob));
    retain(lap_, blob);
    const auto kept = entry_names();
    ASSERT_EQ(kept.size(), 1U);

    // The hit carries the original compressed bytes as well as the 40 decoded samples, so nothing
    // has to be downloaded or kept apart from it.
    const auto hit = find(lap_, blob);
    ASSERT_TRUE(hit);
    EXPECT_TRUE(std::ranges::equal(hit->lap.blob(), blob));
    EXPECT_EQ(hit->lap.decoded().samples.size(), 40U);
    EXPECT_EQ(hit->lap.decoded().compressed_sha256, core::sha256_hex(blob));
    retain(lap_, blob);
    EXPECT_EQ(entry_names(), kept);

    // Another identity, or the same lap with other content, is not served by it.
    Identity local = lap_;
    // Only the source differs; the content is the same, yet the lookup misses.
    local.source = Source::local;
    EXPECT_FALSE(find(local, blob));
    const auto changed = retention_blob(40, 31.0F);
    EXPECT_FALSE(find(lap_, changed));
    // New content for the same lap becomes a second entry beside the first instead of replacing
    // it, and both can still be found.
    retain(lap_, changed);
    EXPECT_EQ(entry_names().size(), 2U);
    EXPECT_TRUE(find(lap_, blob));
    EXPECT_TRUE(find(lap_, changed));

    // A cloud lap without its revision has no cache identity.
    Identity unrevised = lap_;
    // Both ways of asking are checked: deriving the identity reports invalid_entry, while a lookup
    // simply misses without raising an error.
    unrevised.metadata_revision.reset();
    EXPECT_EQ(identity_from_selection(record_of(unrevised)).error(), CacheFault::invalid_entry);
    EXPECT_FALSE(find(unrevised, blob));
}

TEST_F(CacheRetention, AnAlteredRetainedCopyIsAMissAndIsNotRewritten) {
    const auto blob = retention_blob(40, 30.0F);
    retain(lap_, blob);
    const std::string name = entry_names().at(0);
    // Flip one payload byte in place (the file's last byte).
    {
        // Opening for both reading and writing keeps the existing bytes; output alone would
        // truncate the file. The XOR guarantees a value different from the payload's own last byte
        // while the file's length stays the same.
        std::fstream file(cache_folder() / name, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(-1, std::ios::end);
        file.put(static_cast<char>(blob.back() ^ 0x01));
    }
    // Read only after the block above has closed the stream, so the flush of the altered byte
    // cannot move the time later. An unchanged time at the end then shows that the second
    // retention left the file alone.
    const auto altered = fs::last_write_time(cache_folder() / name);
    EXPECT_FALSE(find(lap_, blob));
    retain(lap_, blob);
    EXPECT_EQ(fs::last_write_time(cache_folder() / name), altered);
}

TEST_F(CacheRetention, TheOldestEntriesGoToMakeRoom) {
    std::vector<Identity> laps;
    for (int i = 0; i < 8; ++i) {
        laps.push_back(test::cloud_identity(owner_, lap_.session));
        // Matches the fixture's scope, which record_of puts on the lap.
        laps.back().workspace = lap_.workspace;
        retain_raw(laps.back(), {static_cast<std::uint8_t>(i)});
        const std::string name = *cache_entry_file_name(laps.back(), core::sha256_hex(std::vector<std::uint8_t>{
                                                                          static_cast<std::uint8_t>(i)}));
        // Explicit times one second apart fix the age order, which writes made in quick succession
        // might not show. Lap 0 is thereby the oldest.
        fs::last_write_time(cache_folder() / name, fs::file_time_type(std::chrono::seconds(1'700'000'000 + i)));
    }
    ASSERT_EQ(entry_names().size(), 8U);
    const std::string oldest =
        *cache_entry_file_name(laps[0], core::sha256_hex(std::vector<std::uint8_t>{0}));
    // The ninth entry: the count stays at 8 and lap 0 makes way.
    retain_raw(lap_, {42});
    EXPECT_EQ(entry_names().size(), 8U);
    EXPECT_FALSE(fs::exists(cache_folder() / oldest));
}

// Seven entries of 4 MiB make 28 MiB, and 5 MiB more would make 33. Dropping the oldest brings
// that to 29 MiB, which fits, so the second oldest stays. With the new one there are 8 entries, a
// number the previous test shows is allowed, so it is the size that forces the eviction.
TEST_F(CacheRetention, TheByteLimitEvictsOnlyWhatIsNeeded) {
    constexpr std::size_t kMiB = 1 << 20;
    std::vector<std::string> names;
    for (int i = 0; i < 7; ++i) {
        Identity lap = test::cloud_identity(owner_, lap_.session);
        lap.workspace = lap_.workspace;
        const std::vector<std::uint8_t> payload(4 * kMiB, static_cast<std::uint8_t>(i));
        retain_raw(lap, payload);
        names.push_back(*cache_entry_file_name(lap, core::sha256_hex(payload)));
        fs::last_write_time(cache_folder() / names.back(), fs::file_time_type(std::chrono::seconds(1'700'000'000 + i)));
    }
    retain_raw(lap_, std::vector<std::uint8_t>(5 * kMiB, 0xee));
    EXPECT_EQ(entry_names().size(), 7U);
    EXPECT_FALSE(fs::exists(cache_folder() / names[0]));
    EXPECT_TRUE(fs::exists(cache_folder() / names[1]));
}

TEST_F(CacheRetention, ACacheThatCannotServeNeverFailsAndSaysLittle) {
    const auto blob = retention_blob(10, 30.0F);
    test::LogCapture log;
    {
        // Another instance holds the cache: no store, no log line.
        auto elsewhere = open_analysis_cache_store(data_.path());
        // Opened directly on the same folder and held until the block ends, so the fixture's own
        // state cannot get a store meanwhile. The later lookup can open one because this has been
        // released.
        ASSERT_TRUE(elsewhere);
        EXPECT_FALSE(find(lap_, blob));
        retain(lap_, blob);
    }
    EXPECT_FALSE(log.contains("Optional analysis retention unavailable"));
    EXPECT_TRUE(entry_names().empty());

    // An open store that turns bad: one debug line per failed retention.
    EXPECT_FALSE(find(lap_, blob));
    // The lookup just above has opened the store, so the foreign file appears in a folder already
    // in use. The temporary stream is closed at the end of the statement, before retention runs.
    std::ofstream(cache_folder() / "notes.txt") << "x";
    retain(lap_, blob);
    EXPECT_EQ(log.count("Optional analysis retention unavailable"), 1U);
    EXPECT_TRUE(entry_names().empty());

    // A scope that is not valid gets no store.
    fs::remove(cache_folder() / "notes.txt");
    // An account epoch of 0 makes the scope invalid. The valid scope asked for next through the
    // same holder still gets its store, so the refusal does not stick.
    core::OwnerScope signed_off = scope_;
    signed_off.account_epoch = 0;
    auto holder = state_->lock();
    EXPECT_EQ(analysis_cache_for_scope(*holder, signed_off, budget_.budget), nullptr);
    EXPECT_NE(analysis_cache_for_scope(*holder, scope_, budget_.budget), nullptr);
}

// A cloud read's sealing as the cache step sees it: every call counted, the
// download's digest expected, and a hook at the moment a lap is sealed.
class CountingSealer final : public CloudLapSealer {
public:
    CountingSealer(std::vector<std::uint8_t> download, LapIdentityRecord record, const telemetry::ReadBudget& budget)
        : download_(std::move(download)), record_(std::move(record)), budget_(budget) {}

    // `announced` must be set before a read, or the digest check fails and nothing is sealed.
    std::expected<void, LocalReadFailure> check_download(std::string_view compressed_sha256) override {
        if (compressed_sha256 != announced) return std::unexpected(LocalReadFailure::content_changed);
        return {};
    }
    std::expected<const LapManifest*, LocalReadFailure> seal(std::optional<RetainedLap> retained) override {
        // Counted before any decoding, so an attempt that then fails is still recorded.
        ++(retained ? from_cache : from_download);
        // Both origins give the same kind of decoded lap and go through the same sealing below.
        // Only the download has to be decoded here.
        auto lap = retained ? std::expected<OwnDecodedLap, LocalReadFailure>(std::move(retained->lap))
                            : decode_lap_for_sealing(download_, budget_);
        if (!lap) return std::unexpected(lap.error());
        auto built = seal_decoded_lap(std::move(*lap), record_.scope, record_, budget_);
        if (!built) return std::unexpected(built.error());
        // The caller receives a pointer into this member, so the lap stays reachable only while
        // the sealer lives and until its next successful seal.
        sealed = std::move(*built);
        if (on_sealed) on_sealed();
        return &*sealed;
    }

    std::string announced;
    int from_download = 0;
    int from_cache = 0;
    // Runs after the lap is stored and before seal returns, which lets a test change something at
    // exactly that point.
    std::function<void()> on_sealed;
    std::optional<LapManifest> sealed;

private:
    std::vector<std::uint8_t> download_;
    LapIdentityRecord record_;
    // Held by reference: the budget has to outlive the sealer.
    const telemetry::ReadBudget& budget_;
};

TEST_F(CacheRetention, ACloudReadIsSealedFromItsRetainedCopyOnceThereIsOne) {
    const auto blob = retention_blob(40, 30.0F);
    const auto read = [&](CountingSealer& sealer, const telemetry::ReadBudget& budget) {
        return read_cloud_lap_with_retention(state_.get(), record_of(lap_), blob, std::nullopt, budget, sealer);
    };
    CountingSealer first(blob, record_of(lap_), budget_.budget);
    first.announced = core::sha256_hex(blob);
    ASSERT_TRUE(read(first, budget_.budget));
    EXPECT_EQ(first.from_download, 1);
    EXPECT_EQ(entry_names().size(), 1U);

    // A new sealer starts with counters at zero, so they speak for this read alone.
    CountingSealer second(blob, record_of(lap_), budget_.budget);
    second.announced = core::sha256_hex(blob);
    auto served = read(second, budget_.budget);
    ASSERT_TRUE(served);
    EXPECT_EQ(second.from_cache, 1);
    EXPECT_EQ(second.from_download, 0);
    EXPECT_EQ((*served)->compressed_blob, blob);

    // Content the read's context does not expect ends it before the cache is looked at.
    CountingSealer unexpected(blob, record_of(lap_), budget_.budget);
    unexpected.announced = std::string(64, 'a');
    EXPECT_EQ(read(unexpected, budget_.budget).error(), LocalReadFailure::content_changed);
    // Neither counter moved, so seal was never called although a retained copy of this content
    // exists.
    EXPECT_EQ(unexpected.from_cache + unexpected.from_download, 0);

    // A flag raised once the lap is sealed still ends the read.
    test::CacheBudget late;
    // Other content than the blob kept earlier, so the lap has to come from the download. It has
    // its own budget, because cancelling the shared one would end the read that follows too.
    CountingSealer cancelled(retention_blob(40, 31.0F), record_of(lap_), late.budget);
    cancelled.announced = core::sha256_hex(retention_blob(40, 31.0F));
    cancelled.on_sealed = [&late] { late.budget.cancel.cancel(); };
    // Called directly because the lambda above always passes the first blob.
    EXPECT_EQ(read_cloud_lap_with_retention(state_.get(), record_of(lap_), retention_blob(40, 31.0F), std::nullopt,
                                            late.budget, cancelled)
                  .error(),
              LocalReadFailure::cancelled);
    EXPECT_EQ(cancelled.from_download, 1);

    // Held elsewhere, the cache is passed by: the download seals the lap.
    auto held = state_->lock();
    CountingSealer bypassed(blob, record_of(lap_), budget_.budget);
    // The read runs on another thread while this one keeps the lock until the test ends. If it
    // waited for the lock, get() would never return. A copy of this blob is retained, so a count
    // of one download shows that the cache was skipped.
    auto bypassing = std::async(std::launch::async, [&] { return read(bypassed, budget_.budget); });
    ASSERT_TRUE(bypassing.get());
    EXPECT_EQ(bypassed.from_download, 1);
}

}  // namespace
}  // namespace zv::history::persistent_cache
