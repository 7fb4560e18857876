/*
 * Checks the preparation of the local-voice folder under a data folder: it is created when
 * missing, and old temporary files in it are deleted. The current time is passed in, so the tests
 * set file ages against a fixed moment instead of waiting.
 */
#include "observation/voice_folder.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.hpp"

namespace zv::observation {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The unnamed stream closes at the end of its statement. The time must be set after that, since a
// later flush would make the file new again.
void write_aged(const fs::path& path, std::chrono::system_clock::time_point at) {
    std::ofstream(path) << "x";
    fs::last_write_time(path, std::chrono::file_clock::from_sys(at));
}

TEST(VoiceFolder, OnlyRegularTemporariesOlderThanAnHourGo) {
    test::TempDir dir;
    const auto now = std::chrono::system_clock::now();
    auto first = prepare_voice_folder(dir.path(), now);
    ASSERT_TRUE(first);
    const fs::path folder = *first;
    EXPECT_EQ(folder, fs::canonical(dir.path()) / "local-voice");

    write_aged(folder / "recent.tmp", now - 59min);
    write_aged(folder / "old.tmp", now - 61min);
    // A time ahead of now is no age at all, so such a file stays however far off it is.
    write_aged(folder / "future.tmp", now + 2h);
    // The replacing writes' own temporaries: ".tmp" and six random characters.
    write_aged(folder / ".tmpRecent", now - 59min);
    write_aged(folder / ".tmpOld123", now - 61min);
    write_aged(folder / ".tmpFuture", now + 2h);
    // Age alone is not enough: this file is five hours old but has no temporary name.
    write_aged(folder / "old.json", now - 5h);
    fs::create_directory(folder / "dir.tmp");
    write_aged(dir.path() / "outside", now - 5h);
    // The target is old enough to go, so judging the link by its target would delete the link or
    // the file outside the folder.
    fs::create_symlink(dir.path() / "outside", folder / "link.tmp");

    ASSERT_TRUE(prepare_voice_folder(dir.path(), now));
    EXPECT_TRUE(fs::exists(folder / "recent.tmp"));
    EXPECT_FALSE(fs::exists(folder / "old.tmp"));
    EXPECT_TRUE(fs::exists(folder / "future.tmp"));
    EXPECT_TRUE(fs::exists(folder / ".tmpRecent"));
    EXPECT_FALSE(fs::exists(folder / ".tmpOld123"));
    EXPECT_TRUE(fs::exists(folder / ".tmpFuture"));
    EXPECT_TRUE(fs::exists(folder / "old.json"));
    EXPECT_TRUE(fs::is_directory(folder / "dir.tmp"));
    EXPECT_TRUE(fs::is_symlink(folder / "link.tmp"));
    EXPECT_TRUE(fs::exists(dir.path() / "outside"));
}

TEST(VoiceFolder, LinksAndNonDirectoriesAreRefused) {
    test::TempDir dir;
    const auto now = std::chrono::system_clock::now();
    fs::create_directory(dir.path() / "elsewhere");
    fs::create_directory(dir.path() / "data");
    fs::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "data" / "local-voice");
    // The link leads to a real directory and is refused all the same, with a reason of its own.
    EXPECT_EQ(prepare_voice_folder(dir.path() / "data", now), std::unexpected(VoiceFolderRefusal::link));

    fs::create_directory(dir.path() / "plain");
    std::ofstream(dir.path() / "plain" / "local-voice") << "not a folder";
    EXPECT_EQ(prepare_voice_folder(dir.path() / "plain", now), std::unexpected(VoiceFolderRefusal::not_prepared));
    EXPECT_EQ(prepare_voice_folder("relative", now), std::unexpected(VoiceFolderRefusal::not_prepared));
}

}  // namespace
}  // namespace zv::observation
