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
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path folder(const char* name, mode_t mode) {
        auto path = root_ / name;
        fs::create_directory(path);
        ::chmod(path.c_str(), mode);
        return path;
    }

    fs::path root_;
};

TEST_F(OwnerOnlyFolder, ModeAndOwnerDecide) {
    EXPECT_EQ(folder_is_owner_only(folder("private", 0700)), true);
    EXPECT_EQ(folder_is_owner_only(folder("group", 0750)), false);
    EXPECT_EQ(folder_is_owner_only(folder("others", 0701)), false);
    EXPECT_EQ(folder_is_owner_only(folder("sticky", 01700)), false);
    EXPECT_EQ(folder_is_owner_only(folder("less", 0500)), false);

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
    auto target = folder("target", 0700);
    fs::create_directory_symlink(target, root_ / "link");
    std::ofstream(root_ / "file") << "x";
    for (const auto& path : {root_ / "link", root_ / "file", root_ / "missing"}) {
        auto result = folder_is_owner_only(path);
        EXPECT_FALSE(result) << path;
    }
}

}  // namespace
}  // namespace zv::platform
