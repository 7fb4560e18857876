// The folder scan: new files registered and counted once, discovered rows of
// vanished files pruned, rows in any other status kept, the size limit, and
// a folder that is not there.

#include "commands/files/ibt_scan.hpp"

#include "ibt_test_support.hpp"
#include "support/ibt_writer.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace zv::commands {
namespace {

namespace fs = std::filesystem;
using testing::IbtCommandTest;

// Works on real files in iRacing/telemetry under the test's Documents folder, which is where the
// scan looks while telemetry_path is not set.
class IbtScanTest : public IbtCommandTest {
protected:
    void SetUp() override {
        // Must run first: it sets documents_ and the environment variable that leads the scan
        // there.
        IbtCommandTest::SetUp();
        folder_ = documents_ / "iRacing" / "telemetry";
        fs::create_directories(folder_);
    }
    CommandReply scan() { return run(scan_ibt_folder(*db_, runtime_.blocking_executor())); }
    void file(std::string_view name, std::uintmax_t size = 200) {
        // The temporary stream is closed at the end of this statement, so the byte is on file
        // before the resize below sets the final size.
        std::ofstream(folder_ / name) << "x";
        fs::resize_file(folder_ / name, size);
    }
    std::int64_t rows(std::string_view where = "1") {
        // The condition is pasted into the SQL as it is. The default "1" is true for all rows.
        return value<std::int64_t>("SELECT COUNT(*) FROM ibt_files WHERE " + std::string(where));
    }

    fs::path folder_;
};

TEST_F(IbtScanTest, RegistersNewFilesOnceAndIgnoresOthers) {
    EXPECT_EQ(scan(), CommandReply("0"));
    file("a.ibt");
    file("b.IBT");
    file("notes.txt");
    fs::create_directories(folder_ / "sub");
    std::ofstream(folder_ / "sub" / "deep.ibt") << "x";
    // "a.ibt" and "b.IBT" count, so the case of the extension does not matter. The text file and
    // the .ibt file in the subfolder are left out.
    EXPECT_EQ(scan(), CommandReply("2"));
    file("c.ibt");
    file("d.ibt");
    file("e.ibt");
    // The reply counts new registrations, not files present: 3 here, although the folder now holds
    // five .ibt files.
    EXPECT_EQ(scan(), CommandReply("3"));
    EXPECT_EQ(scan(), CommandReply("0"));
    EXPECT_EQ(rows("status = 'discovered'"), 5);
}

TEST_F(IbtScanTest, PrunesOnlyDiscoveredRowsOfVanishedFiles) {
    file("waiting.ibt");
    file("done.ibt");
    ASSERT_EQ(scan(), CommandReply("2"));
    // Stands for a file that was processed, whose row has to outlive the file itself.
    exec("UPDATE ibt_files SET status = 'ready' WHERE file_name = 'done.ibt'");
    fs::remove(folder_ / "waiting.ibt");
    fs::remove(folder_ / "done.ibt");
    // Pruning the row of "waiting.ibt" does not show in the reply, which counts registrations.
    EXPECT_EQ(scan(), CommandReply("0"));
    EXPECT_EQ(rows(), 1);
    EXPECT_EQ(rows("file_name = 'done.ibt'"), 1);
}

TEST_F(IbtScanTest, AFileOverTheSizeLimitIsRegisteredAsSkipped) {
    // The size is 600 MiB, set by resizing, so no such amount of data is written.
    file("huge.ibt", 600ull * 1024 * 1024);
    EXPECT_EQ(scan(), CommandReply("1"));
    EXPECT_EQ(rows("status = 'skipped_too_large'"), 1);
}

TEST_F(IbtScanTest, AMissingFolderAnswersZeroAndRemovesNothing) {
    file("a.ibt");
    ASSERT_EQ(scan(), CommandReply("1"));
    exec("UPDATE ibt_settings SET telemetry_path = ?1", (dir_ / "absent").string());
    // A folder that cannot be found is not taken for an empty one, so the row of "a.ibt" stays.
    EXPECT_EQ(scan(), CommandReply("0"));
    EXPECT_EQ(rows(), 1);

    ::unsetenv("XDG_DOCUMENTS_DIR");
    const char* home = std::getenv("HOME");
    // A copy is kept because the pointer from getenv may not outlive the unsetenv below.
    const std::string saved_home = home != nullptr ? home : "";
    ::unsetenv("HOME");
    exec("UPDATE ibt_settings SET telemetry_path = NULL");
    // With neither variable and no stored path there is no folder to derive, which is an error and
    // not a zero. The check is an EXPECT, so HOME is put back below even when it fails.
    EXPECT_EQ(scan(), std::unexpected(std::string("Could not find telemetry directory")));
    if (home != nullptr) ::setenv("HOME", saved_home.c_str(), 1);
}

}  // namespace
}  // namespace zv::commands
