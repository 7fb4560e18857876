#include "sync/reads/analysis_lap_fetch.hpp"

#include "history/persistent_cache_entry.hpp"
#include "history/retained_analysis.hpp"
#include "cloud_lap_reply_parts.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <vector>

namespace zv::sync {
namespace {

namespace fs = std::filesystem;
namespace cache = history::persistent_cache;
using Failure = telemetry::AnalysisLapFailure;

constexpr std::string_view kRetentionUnavailable = "Optional analysis retention unavailable";

core::OwnerScope job_scope() {
    return core::OwnerScope{.environment = "production:abc",
                            .workspace_id = *core::parse_uuid(testing::kLapWorkspace),
                            .account_epoch = 2,
                            .owner_id = core::parse_uuid(testing::kUserId)};
}

AnalysisLapRequest job_request() {
    return AnalysisLapRequest{.scope = job_scope(),
                              .session_id = *core::parse_uuid(testing::kLapSession),
                              .lap_id = *core::parse_uuid(testing::kLapLap),
                              .sim = core::SimulatorKind::iracing,
                              .expected_metadata_revision = std::nullopt,
                              .expected_compressed_sha256 = std::nullopt};
}

telemetry::ReadBudget job_budget() {
    return telemetry::ReadBudget{
        .cancel = {}, .deadline = std::chrono::steady_clock::now() + std::chrono::seconds{20}, .clock = nullptr};
}

class CloudAnalysisLapJob : public ::testing::Test {
protected:
    CloudAnalysisLapReply reply_of(const testing::LapReplyParts& parts) {
        auto read = read_analysis_lap_reply(parts.response(), job_request(), job_budget(), std::nullopt);
        EXPECT_TRUE(read) << (read ? "" : telemetry::analysis_lap_failure_text(read.error()));
        return read ? std::move(*read) : CloudAnalysisLapReply{};
    }

    std::expected<VerifiedCloudLap, Failure> run(const AnalysisLapRequest& request = job_request(),
                                                 const telemetry::ReadBudget& budget = job_budget()) {
        return run_cloud_analysis_lap_job(state_, reply_of(testing::LapReplyParts(blob_)), request, budget);
    }

    fs::path folder() const { return data_.path() / std::string(cache::kCacheFolderName); }

    std::vector<fs::path> entries() const {
        std::vector<fs::path> found;
        if (!fs::exists(folder())) return found;
        for (const auto& item : fs::directory_iterator(folder())) {
            if (cache::is_entry_file_name(item.path().filename().string())) found.push_back(item.path());
        }
        return found;
    }

    static std::string file_bytes(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    test::TempDir data_;
    sync::AnalysisCacheHandle state_ = cache::make_analysis_cache_state(data_.path());
    storage::CompressedTelemetryBlob blob_ = testing::cloud_lap_blob();
};

TEST_F(CloudAnalysisLapJob, TheFirstReadRetainsAndTheSameContentWritesNothingMore) {
    auto first = run();
    ASSERT_TRUE(first) << telemetry::analysis_lap_failure_text(first.error());
    EXPECT_EQ(first->analysis.decoded.samples.size(), 50U);
    EXPECT_EQ(first->analysis.decoded.compressed_sha256, blob_.compressed_sha256);
    EXPECT_EQ(first->analysis.identity.metadata_revision, "rev-7");
    ASSERT_EQ(entries().size(), 1U);
    const fs::path entry = entries().front();
    const auto written = fs::last_write_time(entry);

    auto second = run();
    ASSERT_TRUE(second) << telemetry::analysis_lap_failure_text(second.error());
    EXPECT_EQ(second->analysis.compressed_blob, first->analysis.compressed_blob);
    EXPECT_EQ(second->analysis.decoded, first->analysis.decoded);
    EXPECT_EQ(entries(), std::vector<fs::path>{entry});
    EXPECT_EQ(fs::last_write_time(entry), written);

    // The same lap with other content is a second entry beside the first.
    blob_ = testing::cloud_lap_blob(60);
    ASSERT_TRUE(run());
    EXPECT_EQ(entries().size(), 2U);
}

TEST_F(CloudAnalysisLapJob, ARetainedCopyThatNoLongerMatchesIsNeverServed) {
    ASSERT_TRUE(run());
    const fs::path entry = entries().at(0);
    std::string altered = file_bytes(entry);
    altered.back() = static_cast<char>(altered.back() ^ 0x5A);
    fs::permissions(entry, fs::perms::owner_read | fs::perms::owner_write);
    std::ofstream(entry, std::ios::binary | std::ios::trunc) << altered;

    auto read = run();
    ASSERT_TRUE(read) << telemetry::analysis_lap_failure_text(read.error());
    EXPECT_EQ(read->analysis.compressed_blob, blob_.gzip);
    EXPECT_EQ(read->analysis.decoded.decoded_sha256, blob_.decoded_sha256);
    // The entry's name is taken, so the altered copy is not replaced.
    EXPECT_EQ(file_bytes(entry), altered);
}

TEST_F(CloudAnalysisLapJob, ABusyOrPoisonedCacheIsBypassed) {
    {
        // Another read holds the cache: this one never waits for it.
        auto held = state_->lock();
        auto read = std::async(std::launch::async, [this] { return run(); }).get();
        ASSERT_TRUE(read) << telemetry::analysis_lap_failure_text(read.error());
        EXPECT_EQ(read->analysis.decoded.samples.size(), 50U);
    }
    EXPECT_FALSE(fs::exists(folder()));

    try {
        auto guard = state_->lock();
        throw std::runtime_error("a holder ended abnormally");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(state_->poisoned());
    ASSERT_TRUE(run());
    EXPECT_FALSE(fs::exists(folder()));
    EXPECT_TRUE(state_->poisoned());

    ASSERT_TRUE(run_cloud_analysis_lap_job(nullptr, reply_of(testing::LapReplyParts(blob_)), job_request(),
                                           job_budget()));
}

TEST_F(CloudAnalysisLapJob, ACacheThatCannotRetainLeavesTheReadAlone) {
    ASSERT_TRUE(run());
    // A name the cache never writes makes every inventory refuse the folder.
    std::ofstream(folder() / "foreign.txt") << "x";
    test::LogCapture log;
    blob_ = testing::cloud_lap_blob(60);
    auto read = run();
    ASSERT_TRUE(read) << telemetry::analysis_lap_failure_text(read.error());
    EXPECT_EQ(read->analysis.decoded.samples.size(), 60U);
    EXPECT_EQ(log.count(kRetentionUnavailable), 1U);
    EXPECT_EQ(entries().size(), 1U);
}

TEST_F(CloudAnalysisLapJob, ChecksBeforeTheCacheIsUsed) {
    struct Case {
        const char* name;
        std::function<void(AnalysisLapRequest&, telemetry::ReadBudget&)> change;
        Failure failure;
    };
    const Case cases[] = {
        {"cancelled", [](AnalysisLapRequest&, telemetry::ReadBudget& b) { b.cancel.cancel(); }, Failure::cancelled},
        {"past its deadline",
         [](AnalysisLapRequest&, telemetry::ReadBudget& b) { b.deadline = std::chrono::steady_clock::now(); },
         Failure::deadline},
        {"other content expected",
         [](AnalysisLapRequest& r, telemetry::ReadBudget&) { r.expected_compressed_sha256 = std::string(64, '0'); },
         Failure::content_changed},
        {"scope of no account epoch", [](AnalysisLapRequest& r, telemetry::ReadBudget&) { r.scope.account_epoch = 0; },
         Failure::scope_changed},
        {"another owner's scope",
         [](AnalysisLapRequest& r, telemetry::ReadBudget&) { r.scope.owner_id = core::parse_uuid(testing::kLapGeneration); },
         Failure::invalid_data},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto request = job_request();
        auto budget = job_budget();
        c.change(request, budget);
        auto read = run_cloud_analysis_lap_job(state_, reply_of(testing::LapReplyParts(blob_)), request, budget);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), c.failure);
    }
    EXPECT_TRUE(entries().empty());
}

}  // namespace
}  // namespace zv::sync
