// Verified staging of a release: the binding of the signed file name to the
// announced version, the sealed staged file and its re-check, and the whole
// download served by the stand-in release server with a key made here.

#include "updater_trail_recorder.hpp"
#include "commands/updates/update_staging.hpp"

#include "support/child_process.hpp"
#include "support/emitted_events.hpp"
#include "support/fake_backend.hpp"
#include "support/release_signer.hpp"
#include "support/temp_dir.hpp"
#include "sync/sync_test_support.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>

namespace zv::commands {
namespace {

using namespace std::chrono_literals;

// Checks the way of an update from signature to staged file in three layers. The first tests bind
// a signed file name to the announced product and version, the next ones write, re-read, consume
// and drop a staged file, and the last ones run the whole download against a local server. The
// download tests share one slot, event list and folder through the fixture. A refused release must
// leave the slot empty and no file behind, so the tests look at the folder as well as the returned
// errors.
constexpr std::string_view kProduct = "Zarnel Vodeviv";

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Counts just the names with the staging prefix, so other files in the folder do not matter. The
// folder must exist, since directory_iterator throws otherwise.
std::size_t staged_files_in(const std::filesystem::path& folder) {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().filename().string().starts_with(kStagedUpdatePrefix)) ++count;
    }
    return count;
}

TEST(SignedInstallerBinding, NamesExactlyOneInstallerOfTheAnnouncedRelease) {
    const test::ReleaseSigner signer;
    // The signed content "x" is arbitrary: the binding receives neither the download nor a public
    // key, so it judges the comment alone. Matching key and bytes is left to the download path.
    const auto signature = [&signer](std::string_view comment) { return signer.sign("x", comment); };
    // Fields in the comment are separated by tabs. The accepted name is made of product, version
    // and architecture joined by underscores, followed by "-setup.exe".
    EXPECT_TRUE(bind_signed_installer(signature("timestamp:1\tfile:Zarnel Vodeviv_1.6.0_x64-setup.exe"), kProduct,
                                      "1.6.0"));
    struct Case {
        std::string comment;
        std::string expected;
    };
    const std::string other = "The signed installer is ";
    // In order: no file field, the same file named twice, an older version, a suffix in the wrong
    // case, an empty architecture and an architecture containing a hyphen. Even two identical
    // names are refused, because exactly one is required.
    const std::vector<Case> refused = {
        {"timestamp:1", "The update signature does not name exactly one installer file"},
        {"file:Zarnel Vodeviv_1.6.0_x64-setup.exe\tfile:Zarnel Vodeviv_1.6.0_x64-setup.exe",
         "The update signature does not name exactly one installer file"},
        {"file:Zarnel Vodeviv_1.5.0_x64-setup.exe",
         other + "Zarnel Vodeviv_1.5.0_x64-setup.exe, not the Zarnel Vodeviv 1.6.0 release the update announced"},
        {"file:Zarnel Vodeviv_1.6.0_x64-SETUP.EXE", other + "Zarnel Vodeviv_1.6.0_x64-SETUP.EXE, not the"},
        {"file:Zarnel Vodeviv_1.6.0_-setup.exe", other + "Zarnel Vodeviv_1.6.0_-setup.exe, not the"},
        {"file:Zarnel Vodeviv_1.6.0_x-64-setup.exe", other + "Zarnel Vodeviv_1.6.0_x-64-setup.exe, not the"},
    };
    for (const auto& c : refused) {
        const auto verdict = bind_signed_installer(signature(c.comment), kProduct, "1.6.0");
        ASSERT_FALSE(verdict) << c.comment;
        // Comparing the start is enough: the later rows stop at "not the", and the 1.5.0 row
        // spells out the full message once.
        EXPECT_TRUE(verdict.error().starts_with(c.expected)) << verdict.error();
    }
    // This decodes as base64 and has four lines, but the third lacks the trusted comment prefix.
    // The "%%%%" below fails earlier, as it is not base64 at all.
    const auto no_comment = bind_signed_installer(test::base64_of("untrusted comment: a\nb\nc\nd\n"), kProduct, "1.6.0");
    ASSERT_FALSE(no_comment);
    EXPECT_EQ(no_comment.error(), "The update signature carries no trusted comment");
    const auto unreadable = bind_signed_installer("%%%%", kProduct, "1.6.0");
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error(), "The update signature is not readable");
}

TEST(StagedUpdateFile, ReadsBackOnlyTheBytesThatWereVerified) {
    const test::TempDir dir;
    auto staged = stage_verified_update(bytes_of("verified installer"), dir.path());
    ASSERT_TRUE(staged) << staged.error();
    EXPECT_TRUE(staged->path().filename().string().starts_with(kStagedUpdatePrefix));
    EXPECT_EQ(staged->path().filename().string().size(), kStagedUpdatePrefix.size() + 6);
    auto back = staged->read_verified();
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(std::string(back->begin(), back->end()), "verified installer");

    {
        // Same length, other bytes.
        std::fstream out(staged->path(), std::ios::in | std::ios::out | std::ios::binary);
        // The stream was opened for reading and writing, so nothing is truncated. "V" replaces "v"
        // and the length stays at 18 bytes, which leaves the content check to catch it.
        out.seekp(0);
        out << "V";
    }
    const auto altered = staged->read_verified();
    ASSERT_FALSE(altered);
    EXPECT_EQ(altered.error(), "Staged update integrity changed");
    // The content is wrong too by now, yet the length error is the one returned, so the length is
    // compared first.
    std::filesystem::resize_file(staged->path(), 3);
    EXPECT_EQ(staged->read_verified().error(), "Staged update length changed");

    // Consuming succeeds although the file was altered and cut short, because it removes the file
    // without judging the contents. Afterwards both reading and consuming report the same error.
    ASSERT_TRUE(staged->consume());
    EXPECT_EQ(staged_files_in(dir.path()), 0U);
    EXPECT_EQ(staged->read_verified().error(), "Staged update already consumed");
    EXPECT_EQ(staged->consume().error(), "Staged update already consumed");
}

TEST(StagedUpdateFile, RefusesAnEmptyUpdateAndRemovesADroppedOne) {
    const test::TempDir dir;
    const auto empty = stage_verified_update({}, dir.path());
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), "Invalid update size");
    // A missing staging folder is an error; it is not created on demand.
    EXPECT_EQ(stage_verified_update(bytes_of("x"), dir / "missing").error(), "Cannot stage verified update");
    {
        // The scope ends without consume(), so the destructor has to delete the file. Without
        // that, abandoned updates would pile up in the folder.
        auto staged = stage_verified_update(bytes_of("x"), dir.path());
        ASSERT_TRUE(staged);
        EXPECT_EQ(staged_files_in(dir.path()), 1U);
    }
    EXPECT_EQ(staged_files_in(dir.path()), 0U);
}

TEST(StagedUpdateFile, RefusesAnUpdateAboveTheSizeLimitUnread) {
    // Reserved address space only: the size is refused before a byte is read.
    const std::size_t size = kMaxStagedUpdateBytes + 1;
    // PROT_NONE makes any read of the range fault, so a staging routine that touched the bytes
    // before checking the size would crash the test. MAP_NORESERVE avoids setting swap aside for a
    // range this large.
    void* reserved = ::mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    // mmap signals failure with MAP_FAILED, not with a null pointer.
    ASSERT_NE(reserved, MAP_FAILED);
    const test::TempDir dir;
    const auto staged = stage_verified_update({static_cast<const std::uint8_t*>(reserved), size}, dir.path());
    ::munmap(reserved, size);
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error(), "Invalid update size");
    EXPECT_EQ(staged_files_in(dir.path()), 0U);
}

TEST(StagedUpdateFile, AFullDiskWhileWritingLeavesNoFile) {
    const test::TempDir dir;
    // A child whose file size limit stands in for a disk that fills up after 4 KiB.
    test::Child child([&dir](test::Child&) {
        ::signal(SIGXFSZ, SIG_IGN);
        // Soft and hard limit are both 4096 bytes. The limit is set in a child because an
        // unprivileged process cannot raise its hard limit again, and it would hamper the
        // remaining tests. With SIGXFSZ ignored, a write past the limit returns an error instead
        // of killing the process.
        const rlimit limit{4096, 4096};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 10;
        // 65,536 bytes are sixteen times the limit, so the write can start but never complete.
        const std::string bytes(65'536, 'x');
        const auto staged = stage_verified_update(bytes_of(bytes), dir.path());
        // A gtest failure inside the child would not count in the parent, so the exit code tells
        // which step went wrong: 10 for the limit, 11 for an unexpected success, 12 for another
        // error and 13 for a leftover file.
        if (staged) return 11;
        if (staged.error() != "Cannot write staged update") return 12;
        return staged_files_in(dir.path()) == 0 ? 0 : 13;
    });
    EXPECT_EQ(child.wait(), 0);
}

class UpdateDownloadTest : public ::testing::Test {
protected:
    // The name in the URL differs on purpose from the one in the signed comment: the binding goes
    // by the signed name, not by the address.
    static constexpr const char* kInstallerPath = "/releases/divuved-1.6.0-setup.exe";
    static constexpr std::string_view kComment = "timestamp:1\tfile:Zarnel Vodeviv_1.6.0_x64-setup.exe";

    // Calls share staging_ and the folder, so a second download meets what the first one left.
    // now_ms stays at 0, so to the download no time passes between chunks.
    UpdateDownloadServices services() {
        return UpdateDownloadServices{
            .staging = staging_,
            .product_name = std::string(kProduct),
            .public_key = signer_.public_key(),
            .ca_file = backend_.ca_file().string(),
            .staging_folder = dir_.path(),
            .blocking = harness_.runtime.blocking_executor(),
            .emit = events_.emitter(),
            .now_ms = [] { return std::int64_t{0}; },
        };
    }
    OfferedRelease release(std::string signature) {
        return OfferedRelease{.version = "1.6.0",
                              .url = backend_.origin() + kInstallerPath,
                              .signature = std::move(signature)};
    }
    void serve(std::string bytes) {
        backend_.route("GET", kInstallerPath, test::FakeReply(200, std::move(bytes), "application/octet-stream"));
    }
    std::vector<std::string> event_names() const {
        std::vector<std::string> names;
        for (const auto& e : events_.all()) names.push_back(e.event);
        return names;
    }

    test::FakeBackend backend_;
    test::TempDir dir_;
    test::ReleaseSigner signer_;
    std::shared_ptr<UpdaterStaging> staging_ = std::make_shared<UpdaterStaging>();
    test::EmittedEvents events_;
    sync::testing::ServiceHarness harness_;
};

TEST_F(UpdateDownloadTest, StagesTheSignedReleaseAndReplacesAnOlderStaging) {
    const std::string installer(300'000, 'i');
    serve(installer);
    testing::UpdaterTrailRecorder trail;
    // Returns once the coroutine has ended, so the slot, events and trail can be read below
    // without waiting.
    harness_.run(download_and_stage_update(services(), release(signer_.sign(installer, kComment))));
    EXPECT_EQ(trail.breadcrumbs("update_download"), (std::vector<testing::UpdaterTrailRecorder::Entry>{
                                       {UpdaterTrailLevel::info, "update_downloaded: v1.6.0"}}));
    EXPECT_TRUE(trail.messages().empty());
    {
        // The inner scope releases this lock before the second download, which needs the slot to
        // replace its contents.
        auto slot = staging_->slot.lock();
        ASSERT_TRUE(slot->has_value());
        EXPECT_EQ((*slot)->identity, 1U);
        EXPECT_EQ((*slot)->release.version, "1.6.0");
        auto back = (*slot)->read_verified();
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(back->size(), installer.size());
    }
    EXPECT_EQ(*staging_->ready_version.lock(), "1.6.0");
    const auto all = events_.all();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.front().event, "app:update-progress");
    EXPECT_EQ(all.back().event, "app:update-ready");
    EXPECT_EQ(all.back().payload, (core::Json{{"version", "1.6.0"}}));
    // The chunk that completes a download of known length always reports.
    const auto& last_progress = all.at(all.size() - 2);
    // The ready event comes last, so the entry before it is the final progress report, with both
    // figures at 300,000.
    EXPECT_EQ(last_progress.payload["downloaded"], installer.size());
    EXPECT_EQ(last_progress.payload["contentLength"], installer.size());
    EXPECT_EQ(backend_.requests_to("GET", kInstallerPath).at(0).header("Accept"), "application/octet-stream");

    // Staging the same version again still counts as a new staging: the identity rises from 1 to
    // 2, and replacing the old object deletes its file, leaving one in the folder.
    harness_.run(download_and_stage_update(services(), release(signer_.sign(installer, kComment))));
    EXPECT_EQ((*staging_->slot.lock())->identity, 2U);
    EXPECT_EQ(staged_files_in(dir_.path()), 1U);
}

TEST_F(UpdateDownloadTest, AReleaseThatFailsItsChecksIsNotStaged) {
    const std::string installer = "installer";
    // A signer with a key of its own; its signatures are well formed but do not belong to the
    // public key passed in services().
    const test::ReleaseSigner stranger;
    struct Case {
        std::string served;
        std::string signature;
        std::string error;
    };
    // Each row passes the checks before the one it targets. "tampered!" has the same 9 bytes in
    // length as "installer", the 1.5.0 row is correctly signed but names an older release, and the
    // empty download has a valid signature and fails on its size alone.
    const std::vector<Case> cases = {
        {installer, stranger.sign(installer, kComment), "The update was signed with another key"},
        {"tampered!", signer_.sign(installer, kComment), "The update signature does not match the download"},
        {installer, signer_.sign(installer, "file:Zarnel Vodeviv_1.5.0_x64-setup.exe"),
         "The signed installer is Zarnel Vodeviv_1.5.0_x64-setup.exe, not the Zarnel Vodeviv 1.6.0 release the "
         "update announced"},
        {"", signer_.sign("", kComment), "Invalid update size"},
    };
    for (const auto& c : cases) {
        // Clearing first ensures that the last event inspected belongs to this case and not to the
        // one before.
        events_.clear();
        serve(c.served);
        harness_.run(download_and_stage_update(services(), release(c.signature)));
        ASSERT_FALSE(events_.all().empty());
        EXPECT_EQ(events_.all().back().event, "app:update-download-failed") << c.error;
        EXPECT_EQ(events_.all().back().payload, (core::Json{{"error", c.error}}));
        EXPECT_FALSE(staging_->slot.lock()->has_value());
        EXPECT_FALSE(staging_->ready_version.lock()->has_value());
    }
    backend_.route("GET", kInstallerPath, test::FakeReply(404, "gone", "text/plain"));
    // Created after the loop so that it records this failure alone. The signature here is good,
    // which leaves the HTTP status as the cause.
    testing::UpdaterTrailRecorder trail;
    harness_.run(download_and_stage_update(services(), release(signer_.sign(installer, kComment))));
    EXPECT_EQ(events_.all().back().payload, (core::Json{{"error", "The update server answered HTTP 404"}}));
    const std::string failure = "The update server answered HTTP 404";
    EXPECT_EQ(trail.breadcrumbs("update_download"), (std::vector<testing::UpdaterTrailRecorder::Entry>{
                                       {UpdaterTrailLevel::warning, "update_download_failed: " + failure}}));
    EXPECT_EQ(trail.messages(), (std::vector<testing::UpdaterTrailRecorder::Entry>{
                                    {UpdaterTrailLevel::warning, "Vodeviv update download failed: " + failure}}));
    // Covers the four cases above and the 404 together: none of them may leave a file behind.
    EXPECT_EQ(staged_files_in(dir_.path()), 0U);
}

}  // namespace
}  // namespace zv::commands
