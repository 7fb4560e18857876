// Path changes of a configured telemetry folder, and files that only seem to
// lie in their folder.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "support/scratch_dir.hpp"
#include "files/telemetry_folder.hpp"

namespace zv::files {
namespace {

namespace fs = std::filesystem;

// Checks three path rules of the telemetry folder: when a configured path counts as changed,
// whether a file really lives in the folder it is named in, and whether a file path lies below a
// folder. The first is a comparison of texts and needs nothing on disk. The other two run on real
// files, directories and links made under the scratch directory.
class TelemetryFolderTest : public test::ScratchDirTest {
protected:
    static void touch(const fs::path& p) {
        // An output stream does not create missing directories; without this the file would
        // silently not be made.
        fs::create_directories(p.parent_path());
        std::ofstream(p) << "x";
    }
};

TEST_F(TelemetryFolderTest, PathChangesAreExactTexts) {
    struct Case {
        std::optional<std::string> before;
        std::optional<std::string> after;
        bool changed;
    };
    // No path and an empty path both mean that no folder is set, so moving between them is no
    // change. Otherwise a different spelling counts, even a trailing slash or another letter case.
    const Case cases[] = {
        {std::nullopt, "", false},
        {"", std::nullopt, false},
        {std::nullopt, "/tel", true},
        {"/tel", "", true},
        {"/tel", "/tel", false},
        {"/tel", "/tel/", true},
        {"/tel", "/TEL", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(telemetry_path_changed(c.before, c.after), c.changed)
            << c.before.value_or("(none)") << " -> " << c.after.value_or("(none)");
    }
}

TEST_F(TelemetryFolderTest, OnlyAPlainFileStaysInItsFolder) {
    const fs::path folder = dir_ / "telemetry";
    touch(folder / "plain.ibt");
    touch(dir_ / "other" / "real.ibt");
    // The link's own path is inside the folder, but its target is in the sibling directory, so it
    // must be refused.
    fs::create_symlink(dir_ / "other" / "real.ibt", folder / "link.ibt");
    fs::create_directories(folder / "dir.ibt");
    EXPECT_TRUE(file_stays_in_folder(folder / "plain.ibt"));
    // A dot component names the same folder and must not make the file look misplaced.
    EXPECT_TRUE(file_stays_in_folder(folder / "." / "plain.ibt"));
    EXPECT_FALSE(file_stays_in_folder(folder / "link.ibt"));
    EXPECT_FALSE(file_stays_in_folder(folder / "missing.ibt"));
    EXPECT_FALSE(file_stays_in_folder(folder / "dir.ibt"));
    EXPECT_FALSE(file_stays_in_folder("plain.ibt"));  // no folder at all
}

TEST_F(TelemetryFolderTest, AFileLiesInsideAFolderComponentByComponent) {
    const fs::path folder = dir_ / "Telemetry";
    // Only the folder is created, not the files named in the cases, so the check cannot depend on
    // the file being there.
    fs::create_directories(folder);
    struct Case {
        fs::path file;
        fs::path folder;
        bool inside;
    };
    // Telemetry2 begins with the text Telemetry but is a different component, so a plain prefix
    // test would wrongly accept it. The folder is also not inside itself.
    const Case cases[] = {
        {folder / "a.duckdb", folder, true},
        {folder / "2024" / "a.duckdb", folder, true},
        {folder / "a.duckdb", folder / "", true},  // a trailing separator
        {dir_ / "Telemetry2" / "a.duckdb", folder, false},
        {folder, folder, false},
        // A folder that does not resolve is compared as given.
        {dir_ / "gone" / "a.duckdb", dir_ / "gone" / "", true},
        {dir_ / "gone2" / "a.duckdb", dir_ / "gone", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(lies_inside_folder(c.file, c.folder), c.inside) << c.file << " in " << c.folder;
    }
}

}  // namespace
}  // namespace zv::files
