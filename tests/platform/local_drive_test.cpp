// Local-drive judgement by file system type, and the Steam roots under $HOME.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/local_drive.hpp"
#include "platform/steam_roots.hpp"
#include "support/temp_dir.hpp"

namespace zv::platform {
namespace {

namespace fs = std::filesystem;

// The second path has no existing part below the temp folder, and the third goes on below a
// regular file, where nothing can exist. Both must still get an answer from what does exist above
// them.
TEST(LocalDriveTest, PathsOnTheTempFolderAreLocalEvenBeforeTheyExist) {
    test::TempDir dir;
    std::ofstream(dir / "file") << "x";
    EXPECT_TRUE(on_local_drive(dir.path()));
    EXPECT_TRUE(on_local_drive(dir / "not" / "made" / "yet"));
    EXPECT_TRUE(on_local_drive(dir / "file" / "below-a-file"));
}

TEST(LocalDriveTest, NetworkAndFuseTypesAreRemote) {
    // Some of these values do not fit a signed 32-bit integer, hence the 64-bit type. The last one
    // differs from a local type below only in its final digit, so the whole number has to be
    // compared.
    for (const std::int64_t remote : {0x6969L, 0xFF534D42L, 0xFE534D42L, 0x517BL, 0x65735546L, 0x01021997L}) {
        EXPECT_TRUE(is_remote_file_system_type(remote)) << std::hex << remote;
    }
    // ext4, tmpfs, btrfs, xfs, overlayfs
    for (const std::int64_t local : {0xEF53L, 0x01021994L, 0x9123683EL, 0x58465342L, 0x794C7630L}) {
        EXPECT_FALSE(is_remote_file_system_type(local)) << std::hex << local;
    }
}

TEST(SteamRootsTest, ThreeClientFoldersUnderHome) {
    const char* saved = std::getenv("HOME");
    // Copied, because the text getenv points to may change once setenv is called.
    const std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
    ::setenv("HOME", "/home/driver", 1);
    const std::vector<fs::path> roots = steam_roots();
    ::setenv("HOME", "relative", 1);
    const std::vector<fs::path> relative_home = steam_roots();
    ::unsetenv("HOME");
    const std::vector<fs::path> no_home = steam_roots();
    // HOME belongs to the whole process, so later tests would see the change. If it was unset
    // before, the unsetenv above has already restored that.
    if (previous) ::setenv("HOME", previous->c_str(), 1);

    EXPECT_EQ(roots, (std::vector<fs::path>{"/home/driver/.steam/steam", "/home/driver/.local/share/Steam",
                                            "/home/driver/.var/app/com.valvesoftware.Steam/.local/share/Steam"}));
    EXPECT_TRUE(relative_home.empty());
    EXPECT_TRUE(no_home.empty());
}

}  // namespace
}  // namespace zv::platform
