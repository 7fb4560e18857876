/*
 * Runs the owner-only functions against real folders and files, since modes, owners, access lists
 * and links come from the file system. The fixture gives a test an empty scratch root; `folder`
 * sets a known mode there, the function under test runs, and `mode_of` reads back what is on disk.
 * The first three tests only ask for a verdict; the last three have modes tightened, or expect a
 * refusal that leaves them as they were.
 */
#include "platform/owner_only.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <vector>

namespace zv::platform {
namespace {

namespace fs = std::filesystem;

class OwnerOnlyFolder : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("zv-owner-only-" + std::to_string(::getpid()));
        // The process id keeps test programs running side by side apart, but ids come round again,
        // so whatever an interrupted run left under this name is cleared first.
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path folder(const char* name, mode_t mode) {
        auto path = root_ / name;
        // A mode given at creation would be cut down by the umask, so the exact bits are set by a
        // chmod afterwards.
        fs::create_directory(path);
        ::chmod(path.c_str(), mode);
        return path;
    }

    fs::path root_;
};

// Only 0700 itself passes: one stray execute bit (0701), the sticky bit (01700) or a missing owner
// write bit (0500) each give false.
TEST_F(OwnerOnlyFolder, ModeAndOwnerDecide) {
    EXPECT_EQ(folder_is_owner_only(folder("private", 0700)), true);
    EXPECT_EQ(folder_is_owner_only(folder("group", 0750)), false);
    EXPECT_EQ(folder_is_owner_only(folder("others", 0701)), false);
    EXPECT_EQ(folder_is_owner_only(folder("sticky", 01700)), false);
    EXPECT_EQ(folder_is_owner_only(folder("less", 0500)), false);

    // Giving a folder away takes root. The mode stays 0700, so the owner alone decides the answer.
    if (::geteuid() == 0) {
        auto foreign = folder("foreign", 0700);
        ASSERT_EQ(::chown(foreign.c_str(), 4242, 4242), 0);
        EXPECT_EQ(folder_is_owner_only(foreign), false);
    }
}

TEST_F(OwnerOnlyFolder, AnExtraAccessEntryIsNotOwnerOnly) {
    auto path = folder("acl", 0700);
    // An access list in the kernel's form: user::rwx, user:4242:r-x, group::---,
    // mask::r-x, other::---.
    struct Entry {
        std::uint16_t tag, perm;
        std::uint32_t id;
    };
    // Five entries of 8 bytes follow a 4-byte version, 44 bytes in all. A named user needs a mask
    // entry, and the kernel shows that mask as the group bits of the mode: stat gives 0750
    // although the owning group has no access.
    const Entry entries[] = {{0x01, 7, 0xffffffff}, {0x02, 5, 4242}, {0x04, 0, 0xffffffff},
                             {0x10, 5, 0xffffffff}, {0x20, 0, 0xffffffff}};
    std::vector<std::uint8_t> blob(4 + sizeof entries);
    const std::uint32_t version = 2;
    std::memcpy(blob.data(), &version, 4);
    std::memcpy(blob.data() + 4, entries, sizeof entries);
    if (::setxattr(path.c_str(), "system.posix_acl_access", blob.data(), blob.size(), 0) != 0) {
        GTEST_SKIP() << "access lists not supported here";
    }
    EXPECT_EQ(folder_is_owner_only(path), false);
}

TEST_F(OwnerOnlyFolder, WhatIsNotAPlainFolderIsRefused) {
    // The target would pass on its own, so refusing the link shows that it is not followed.
    auto target = folder("target", 0700);
    fs::create_directory_symlink(target, root_ / "link");
    std::ofstream(root_ / "file") << "x";
    for (const auto& path : {root_ / "link", root_ / "file", root_ / "missing"}) {
        auto result = folder_is_owner_only(path);
        EXPECT_FALSE(result) << path;
    }
}

mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    // Keeps the special bits as well, so a leftover set-group-id or sticky bit fails the
    // comparison.
    return st.st_mode & 07777;
}

TEST_F(OwnerOnlyFolder, FoldersAndFilesAreMadePrivate) {
    const auto data = root_ / "parent" / "data";
    ASSERT_TRUE(make_owner_only_folder(data));
    EXPECT_EQ(mode_of(data), 0700u);
    EXPECT_EQ(folder_is_owner_only(data), true);
    ASSERT_TRUE(make_owner_only_folder(folder("open", 0755)));
    EXPECT_EQ(mode_of(root_ / "open"), 0700u);

    const auto database = data / "zarnel.db";
    ASSERT_TRUE(make_owner_only_file(database, false));
    EXPECT_FALSE(fs::exists(database));  // a missing file stays missing unless asked for
    ASSERT_TRUE(make_owner_only_file(database, true));
    EXPECT_EQ(mode_of(database), 0600u);
    std::ofstream(data / "zarnel.db-wal") << "x";
    ::chmod((data / "zarnel.db-wal").c_str(), 0644);
    ASSERT_TRUE(make_owner_only_file(data / "zarnel.db-wal", false));
    EXPECT_EQ(mode_of(data / "zarnel.db-wal"), 0600u);
}

// Others lose every permission, the owner keeps exactly theirs: what the
// owner made read-only is never made writable again.
TEST_F(OwnerOnlyFolder, MakingPrivateNeverAddsAPermission) {
    struct Case {
        mode_t before, after;
    };
    // `after` is `before & 0700`: 0555 gives 0500, 02775 loses its set-group-id bit too, and 0300
    // gains no read bit.
    const Case cases[] = {{0755, 0700}, {0555, 0500}, {0500, 0500}, {0750, 0700}, {02775, 0700}, {0300, 0300}};
    for (const auto& c : cases) {
        const auto name = "folder-" + std::to_string(c.before);
        ASSERT_TRUE(make_owner_only_folder(folder(name.c_str(), c.before)));
        EXPECT_EQ(mode_of(root_ / name), c.after) << std::oct << c.before;
    }
    const Case files[] = {{0644, 0600}, {0444, 0400}, {0400, 0400}, {0666, 0600}, {0755, 0700}, {0200, 0200}};
    for (const auto& c : files) {
        const auto file = root_ / ("file-" + std::to_string(c.before));
        std::ofstream(file) << "x";
        ::chmod(file.c_str(), c.before);
        ASSERT_TRUE(make_owner_only_file(file, true));
        EXPECT_EQ(mode_of(file), c.after) << std::oct << c.before;
    }
}

TEST_F(OwnerOnlyFolder, LinksAndWrongKindsAreNotFollowedOrChanged) {
    auto target = folder("target", 0755);
    fs::create_directory_symlink(target, root_ / "link");
    std::ofstream(root_ / "file") << "x";
    ::chmod((root_ / "file").c_str(), 0644);
    fs::create_symlink(root_ / "file", root_ / "file-link");
    EXPECT_FALSE(make_owner_only_folder(root_ / "link"));
    EXPECT_FALSE(make_owner_only_folder(root_ / "file"));
    EXPECT_FALSE(make_owner_only_file(root_ / "file-link", true));
    EXPECT_FALSE(make_owner_only_file(target, true));
    // The links lead to this 0755 folder and the 0644 file: had a call followed one, the mode
    // would be tighter here.
    EXPECT_EQ(mode_of(target), 0755u);
    EXPECT_EQ(mode_of(root_ / "file"), 0644u);
}

}  // namespace
}  // namespace zv::platform
