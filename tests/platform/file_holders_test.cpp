/*
 * Checks, on real files in a temporary folder, the probes that tell whether a file can be opened,
 * which processes hold it, and who owns or may write it. Child processes keep files open, because
 * a writer in another process makes the probe fail while readers and this process's own writers do
 * not. Failures are compared as errno codes.
 */
#include "platform/file_holders.hpp"

#include <gtest/gtest.h>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace zv::platform {
namespace {

TEST(FileHolders, WriterInAnotherProcessMakesTheFileHeldAndNamesIt) {
    test::TempDir dir;
    const auto path = dir.write("held.db", "data");
    {
        test::FileHolder child(path, O_RDWR);
        ASSERT_TRUE(child.opened());
        const auto probe = probe_file_open(path);
        EXPECT_EQ(probe.kind, FileOpenProbe::Kind::os_error);
        EXPECT_TRUE(is_held_code(probe.os_code));

        // The second path does not exist; it must add no holder and must not spoil the search for
        // the first.
        const std::filesystem::path files[] = {path, dir.path() / "absent-wal"};
        const auto holders = find_file_holders(files);
        ASSERT_EQ(holders.size(), 1u);
        EXPECT_EQ(holders[0].pid, child.pid());
        EXPECT_EQ(holders[0].name, "zv-holder");
    }
    // Leaving the block destroyed the child, so its descriptor is gone and both probes must see
    // the file as free.
    EXPECT_EQ(probe_file_open(path).kind, FileOpenProbe::Kind::opened);
    const std::filesystem::path files[] = {path};
    EXPECT_TRUE(find_file_holders(files).empty());
}

TEST(FileHolders, ReadersAndOurOwnWritersDoNotHoldTheFile) {
    test::TempDir dir;
    const auto path = dir.write("shared.db", "data");
    test::FileHolder reader(path, O_RDONLY);
    ASSERT_TRUE(reader.opened());
    const int own = ::open(path.c_str(), O_RDWR);
    ASSERT_GE(own, 0);
    EXPECT_EQ(probe_file_open(path).kind, FileOpenProbe::Kind::opened);
    // Still listed as a holder: it has the file open.
    const std::filesystem::path files[] = {path};
    // One entry, although this process has the file open too: its own descriptor adds none.
    ASSERT_EQ(find_file_holders(files).size(), 1u);
    ::close(own);
}

TEST(FileHolders, ProbeReportsAbsenceAndOtherFailures) {
    test::TempDir dir;
    EXPECT_EQ(probe_file_open(dir.path() / "none").kind, FileOpenProbe::Kind::absent);
    const auto folder = probe_file_open(dir.path());
    EXPECT_EQ(folder.kind, FileOpenProbe::Kind::os_error);
    // Opening a folder just for reading would succeed; EISDIR comes from asking for write access.
    EXPECT_EQ(folder.os_code, EISDIR);
    EXPECT_EQ(io_error_kind_name(EISDIR), "IsADirectory");
    EXPECT_EQ(io_error_kind_name(ENOENT), "NotFound");
    EXPECT_EQ(io_error_kind_name(EPROTO), "Other");
}

TEST(FileHolders, ReadOnlyMarkIsTheMissingWritePermission) {
    test::TempDir dir;
    const auto path = dir.write("ro.db", "data");
    // The mark has to follow the mode bits, since a trial write would succeed for root.
    ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
    EXPECT_EQ(read_only_attribute(path), true);
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    EXPECT_EQ(read_only_attribute(path), false);
    EXPECT_EQ(read_only_attribute(dir.path() / "none").error(), ENOENT);
}

TEST(FileHolders, FolderWriteProbeLeavesNothingBehind) {
    test::TempDir dir;
    ASSERT_TRUE(create_and_remove_file(dir.path() / ".probe"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / ".probe"));
    EXPECT_EQ(create_and_remove_file(dir.path() / "missing" / ".probe").error(), ENOENT);
    // The folder belongs to whoever runs the test, so the expected class depends on whether that
    // is root.
    EXPECT_EQ(file_owner_class(dir.path()), ::geteuid() == 0 ? FileOwnerClass::administrators : FileOwnerClass::user);
    EXPECT_EQ(file_owner_class(dir.path() / "none"), FileOwnerClass::unknown);
}

}  // namespace
}  // namespace zv::platform
