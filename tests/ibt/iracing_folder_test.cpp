// Finding and judging the iRacing telemetry folder under a Documents folder
// made for the test.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "ibt/iracing_folder.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_dir.hpp"

namespace zv::ibt {
namespace {

namespace fs = std::filesystem;

using test::ScopedEnv;

// Each test builds a folder tree in the scratch directory, points XDG_DOCUMENTS_DIR or HOME at it,
// and compares the resolved path or the status text. The steps build on each other: files and
// variables set early in a test stay in force, so the expected status moves from notInstalled
// through needsConfiguration to configured as the tree grows. Reordering the steps changes the
// results.
class IracingFolderTest : public test::ScratchDirTest {
protected:
    // The parent folders come first because an ofstream creates none. The stream is a temporary,
    // so the file is closed before the function returns.
    static void touch(const fs::path& p) {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << "x";
    }
    // Folding value and error into one string lets a single comparison tell a wrong status from a
    // failure.
    static std::string status(const std::optional<std::string>& configured = std::nullopt) {
        const auto checked = check_iracing_config(configured);
        return checked ? std::string(iracing_config_status_text(*checked)) : "error: " + checked.error();
    }
};

TEST_F(IracingFolderTest, DefaultFolderLiesUnderDocuments) {
    const ScopedEnv documents("XDG_DOCUMENTS_DIR", (dir_ / "Documents").string());
    EXPECT_EQ(default_iracing_telemetry_dir(), dir_ / "Documents" / "iRacing" / "telemetry");
    EXPECT_EQ(resolve_iracing_telemetry_dir(std::nullopt), default_iracing_telemetry_dir());
    EXPECT_EQ(resolve_iracing_telemetry_dir(""), default_iracing_telemetry_dir());
    EXPECT_EQ(resolve_iracing_telemetry_dir("/data/tel"), fs::path("/data/tel"));

    const ScopedEnv relative("XDG_DOCUMENTS_DIR", "Documents");  // ignored: not absolute
    const ScopedEnv home("HOME", dir_.string());
    EXPECT_EQ(iracing_documents_dir(), dir_ / "Documents" / "iRacing");
    const ScopedEnv no_home("HOME", std::nullopt);
    EXPECT_EQ(default_iracing_telemetry_dir(), std::nullopt);
    EXPECT_EQ(status(), "error: Could not find Documents directory");
    touch(dir_ / "elsewhere" / "a.ibt");
    EXPECT_EQ(status((dir_ / "elsewhere").string()), "configured");  // a configured folder needs no Documents
}

TEST_F(IracingFolderTest, ConfigurationStatusOfTheFolder) {
    const ScopedEnv documents("XDG_DOCUMENTS_DIR", (dir_ / "Documents").string());
    const fs::path telemetry = dir_ / "Documents" / "iRacing" / "telemetry";
    touch(dir_ / "elsewhere" / "a.ibt");
    EXPECT_EQ(status(), "notInstalled");
    EXPECT_EQ(status((dir_ / "missing").string()), "needsConfiguration");

    // The iRacing folder alone, still without telemetry, is enough to leave notInstalled.
    fs::create_directories(dir_ / "Documents" / "iRacing");
    EXPECT_EQ(status(), "needsConfiguration");
    touch(telemetry / "sub" / "a.ibt");  // subfolders are not entered
    touch(telemetry / "notes.ibtx");
    EXPECT_EQ(status(), "needsConfiguration");
    // The extension matches in upper case too, while .ibtx above did not count.
    touch(telemetry / "RACE.IBT");
    EXPECT_EQ(status(), "configured");
    EXPECT_EQ(status((dir_ / "elsewhere").string()), "configured");
    EXPECT_EQ(status((dir_ / "missing").string()), "needsConfiguration");

    if (::geteuid() != 0) {  // root reads any folder
        fs::permissions(telemetry, fs::perms::none);
        EXPECT_EQ(status(), "error: Failed to read telemetry directory: Permission denied (os error 13)");
        // Access is given back so that the scratch folder can be removed; the EXPECT above does
        // not stop the test, so this line is reached even on a mismatch.
        fs::permissions(telemetry, fs::perms::owner_all);
    }
}

}  // namespace
}  // namespace zv::ibt
