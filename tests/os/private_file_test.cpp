/*
 * Puts different things under a name and opens them through open_private_file in its read, append
 * and read-write modes. A refusal is compared by its error code, so the reason must be right and
 * not just the failure. After the refused opens the tests look at the disk again, because a mode
 * that creates or writes could have changed something before it refused. The last test needs root
 * and is skipped without it.
 */
#include "os/private_file.hpp"

#include "os/file.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace zv::os {
namespace {

namespace fs = std::filesystem;

// One read of at most 256 bytes is enough for the short texts used here. A failed open or read
// gives an empty string, which then fails the caller's comparison.
std::string contents_of(const fs::path& path) {
    auto fd = open_read(path);
    EXPECT_TRUE(fd) << path;
    if (!fd) return {};
    std::string out(256, '\0');
    auto n = read_some(fd->get(), std::as_writable_bytes(std::span(out)));
    out.resize(n ? *n : 0);
    return out;
}

// Whatever sits under the name, the open answers at once, and only a regular
// file of ours is kept; nothing is created or written through a link.
TEST(OsFile, APrivateFileIsARegularFileOfOursAndNothingElse) {
    test::TempDir dir;
    const auto file = dir.write("ours", "kept");
    const auto target = dir.write("target", "target");
    fs::create_symlink(target, dir / "link");
    // An open that creates and follows links would make "nowhere" through this one; its absence is
    // checked after the loop.
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_directory(dir / "folder");

    struct Case {
        fs::path path;
        std::error_code refused;
    };
    const Case cases[] = {
        {dir / "link", PrivateFileRefusal::link},
        {dir / "dangling", PrivateFileRefusal::link},
        {dir / "fifo", PrivateFileRefusal::not_regular},
        {dir / "folder", PrivateFileRefusal::not_regular},
        {"/dev/null", PrivateFileRefusal::not_regular},
    };
    // The creating modes must refuse the same things for the same reasons as the plain read.
    for (const PrivateOpen how : {PrivateOpen::read, PrivateOpen::append_create, PrivateOpen::read_write_create}) {
        SCOPED_TRACE(static_cast<int>(how));
        for (const auto& c : cases) {
            auto opened = open_private_file(c.path, how);
            ASSERT_FALSE(opened) << c.path;
            EXPECT_EQ(opened.error(), c.refused) << c.path << ": " << opened.error().message();
        }
        auto kept = open_private_file(file, how);
        // F_GETFL gives the flags of the open file, so this sees a non-blocking flag left over
        // from the open.
        ASSERT_TRUE(kept) << kept.error().message();
        // Reads and writes of the file wait as usual.
        EXPECT_EQ(::fcntl(kept->get(), F_GETFL) & O_NONBLOCK, 0);
    }
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
    EXPECT_EQ(contents_of(target), "target");
    // Without a mode argument a missing file is an error and is not created.
    EXPECT_EQ(open_private_file(dir / "missing").error(), std::errc::no_such_file_or_directory);
    EXPECT_EQ(make_error_code(PrivateFileRefusal::link).message(), "a symbolic link, not a file of ours");
}

TEST(OsFile, APrivateFileIsCreatedOwnerOnlyAndAppendedTo) {
    test::TempDir dir;
    const auto path = dir / "log";
    // With an empty umask the permissions seen below come from the open alone. The umask belongs
    // to the whole process, so it is put back straight after the open.
    const mode_t before = ::umask(0);
    auto created = open_private_file(path, PrivateOpen::append_create);
    ::umask(before);
    ASSERT_TRUE(created);
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::mask, fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_TRUE(write_all(created->get(), std::as_bytes(std::span(std::string_view("one\n")))));
    // The first descriptor is still open. The second open finds the file there and must neither
    // truncate it nor write over "one".
    auto again = open_private_file(path, PrivateOpen::append_create);
    ASSERT_TRUE(again);
    ASSERT_TRUE(write_all(again->get(), std::as_bytes(std::span(std::string_view("two\n")))));
    EXPECT_EQ(contents_of(path), "one\ntwo\n");
}

// Another user's file in our folder is not ours to read or write, whatever its mode.
TEST(OsFile, AnotherUsersFileIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    test::TempDir dir;
    const auto path = dir.write("foreign", "theirs");
    // The mode lets everyone read and write, so only the owner can be the ground for refusing.
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    for (const PrivateOpen how : {PrivateOpen::read, PrivateOpen::append_create, PrivateOpen::read_write_create}) {
        EXPECT_EQ(open_private_file(path, how).error(), PrivateFileRefusal::not_ours);
    }
    EXPECT_EQ(contents_of(path), "theirs");
}

}  // namespace
}  // namespace zv::os
