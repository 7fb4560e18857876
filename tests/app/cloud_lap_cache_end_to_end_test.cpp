// A cloud lap read through the real program keeps the lap's blob in the
// persistent analysis cache: the next run reads the same content back from
// that entry without writing another, the cache's lock file keeps a second
// process out while the program holds it (and the program out while another
// process holds it, without failing the read), and the full reset clears the
// account's entries.

#include "history/persistent_cache.hpp"
#include "core/hash.hpp"
#include "core/json.hpp"
#include "program_process.hpp"
#include "stand_in_account.hpp"
#include "support/fake_backend.hpp"
#include "sync/cloud_lap_reply_parts.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace zv::app {
namespace {

namespace fs = std::filesystem;
namespace cache = history::persistent_cache;
using namespace std::chrono_literals;
using core::Json;
using e2e::Program;

const std::string kAnalysisLap = "/functions/v1/desktop-analysis-lap";

class CloudLapCacheEndToEnd : public e2e::ProgramTest {
protected:
    void SetUp() override {
        e2e::ProgramTest::SetUp();
        e2e::use_stand_in(env_, root_, backend_, "sb_publishable_e2e_cloud_lap");
        backend_.route("POST", kAnalysisLap, sync::testing::LapReplyParts(blob_).reply());
    }

    Json call(Program& p, const std::string& cmd, Json args = Json::object()) {
        return p.call({{"id", cmd + std::to_string(++calls_)}, {"cmd", cmd}, {"args", std::move(args)}});
    }

    fs::path program_data() const { return e2e::program_data(root_); }
    fs::path cache_folder() const { return program_data() / std::string(cache::kCacheFolderName); }
    std::vector<fs::path> entries() const {
        std::vector<fs::path> found;
        if (!fs::exists(cache_folder())) return found;
        for (const auto& item : fs::directory_iterator(cache_folder())) {
            if (cache::is_entry_file_name(item.path().filename().string())) found.push_back(item.path());
        }
        return found;
    }

    // The cloud lap asked for under the signed-in account's scope at `epoch`.
    Json cloud_request(std::uint64_t epoch) const {
        return {{"schemaVersion", 1},
                {"scope", e2e::stand_in_scope(root_, backend_, sync::testing::kUserId, epoch)},
                {"source", "cloud"},
                {"snapshotId", "6a5b4c3d-2e1f-4a09-8b7c-6d5e4f3a2b1c"},
                {"sessionId", sync::testing::kLapSession},
                {"lapId", sync::testing::kLapLap},
                {"sim", "iracing"},
                {"expectedCompressedSha256", blob_.compressed_sha256}};
    }
    void expect_lap_read(Program& p, std::uint64_t epoch) {
        const Json read = call(p, "get_divuved_analysis_lap", {{"request", cloud_request(epoch)}});
        ASSERT_TRUE(read.contains("ok")) << read;
        EXPECT_EQ(read["ok"]["state"], "available") << read;
        EXPECT_EQ(read["ok"]["artifact"]["compressedSha256"], blob_.compressed_sha256);
        EXPECT_EQ(read["ok"]["artifact"]["sampleCount"], 50);
    }
    std::size_t blob_requests() const { return backend_.requests_to("POST", kAnalysisLap).size(); }

    static std::string file_bytes(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    test::FakeBackend backend_;
    storage::CompressedTelemetryBlob blob_ = sync::testing::cloud_lap_blob();
    int calls_ = 0;
};

TEST_F(CloudLapCacheEndToEnd, ACloudLapIsRetainedServedAfterARestartAndClearedByTheReset) {
    {
        auto p = std::make_unique<Program>(std::vector<std::string>{"--headless"}, env_, zv::app::e2e::stand_in_executable());
        p->started();
        EXPECT_EQ(call(*p, "check_auth")["ok"], "no_credentials");
        ASSERT_TRUE(e2e::sign_in_as(*p, backend_, sync::testing::kUserId, sync::testing::kLongLivedToken));

        // Another process holds the cache: the program reads from the download and keeps nothing.
        {
            auto held = cache::open_analysis_cache_store(program_data());
            ASSERT_TRUE(held) << cache::cache_fault_text(held.error());
            expect_lap_read(*p, 2);
            EXPECT_TRUE(entries().empty());
        }
        expect_lap_read(*p, 2);
        ASSERT_EQ(entries().size(), 1U) << p->err();
        EXPECT_EQ(blob_requests(), 2U);
        // Now the program holds "cache.lock": another process cannot open the cache.
        EXPECT_TRUE(fs::exists(cache_folder() / std::string(cache::kCacheLockName)));
        auto second = cache::open_analysis_cache_store(program_data());
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error(), cache::CacheFault::unavailable);
        p->close_input();
        EXPECT_EQ(p->exit_code(), 0);
    }
    const fs::path entry = entries().at(0);
    const auto written = fs::last_write_time(entry);
    const std::string kept = file_bytes(entry);

    // The next run of the program, signed in again at start-up.
    auto p = std::make_unique<Program>(std::vector<std::string>{"--headless"}, env_, zv::app::e2e::stand_in_executable());
    p->started();
    EXPECT_EQ(call(*p, "check_auth")["ok"], "authenticated");
    // The same content comes from the retained entry: the entry is neither rewritten nor joined by another.
    expect_lap_read(*p, 2);
    EXPECT_EQ(entries(), std::vector<fs::path>{entry});
    EXPECT_EQ(fs::last_write_time(entry), written);
    EXPECT_EQ(file_bytes(entry), kept);
    EXPECT_EQ(blob_requests(), 3U);

    // An entry whose bytes no longer give its digest is never served: the read comes from the download.
    std::string altered = kept;
    altered.back() = static_cast<char>(altered.back() ^ 0x33);
    std::ofstream(entry, std::ios::binary | std::ios::trunc) << altered;
    expect_lap_read(*p, 2);
    EXPECT_EQ(file_bytes(entry), altered);

    backend_.route("POST", "/functions/v1/desktop-delete-all-user-data",
                   test::FakeReply(200, R"({"deleted_sessions":0,"deleted_laps":0,"r2_cleanup_failures":0})"));
    const Json reset = call(*p, "nuclear_reset", {{"expectedAuthScopeRevision", "1:true"}});
    ASSERT_TRUE(reset.contains("ok")) << reset;
    EXPECT_TRUE(entries().empty());
    EXPECT_TRUE(fs::exists(cache_folder() / std::string(cache::kCacheLockName)));
    p->close_input();
    EXPECT_EQ(p->exit_code(), 0);
}

}  // namespace
}  // namespace zv::app
