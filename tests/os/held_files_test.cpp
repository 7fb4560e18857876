/*
 * Checks which processes have a file open and whether one of them can write to it. A child process
 * opens the file with chosen flags, and the descriptor scan, the held-for-writing question by path
 * and by descriptor, and the read lease must then agree about it. The second test makes this
 * process the writer, where the answers differ with the Writers argument.
 */
#include "os/held_files.hpp"
#include "os/linux/read_lease.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>


#include "os/unique_fd.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace zv::os {
namespace {

UniqueFd open_for_reading(const std::filesystem::path& path) {
    return UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

TEST(HeldForWriting, OnlyAWriterInAnotherProcessHoldsTheFile) {
    struct Case {
        const char* name;
        int child_flags;
        bool held;
    };
    const Case cases[] = {
        {"write only", O_WRONLY, true},
        {"read and write", O_RDWR, true},
        {"read only", O_RDONLY, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const auto path = dir.write("recording.ibt", "data");
        test::FileHolder child(path, c.child_flags);
        ASSERT_TRUE(child.opened());
        const std::filesystem::path files[] = {path, dir / "absent"};
        // The scan runs before this process opens the file below, which would add a second entry.
        // The absent path adds none and does not fail the scan.
        const auto found = descriptors_of(files);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].pid, child.pid());
        EXPECT_EQ(found[0].writable, c.held);
        EXPECT_EQ(process_name(child.pid()), "zv-holder");

        EXPECT_EQ(held_for_writing(path), c.held);
        const auto ours = open_for_reading(path);
        ASSERT_TRUE(ours);
        EXPECT_EQ(held_for_writing(ours.get()), c.held);
        // Our own descriptor is read-only, so counting this process too changes nothing.
        EXPECT_EQ(held_for_writing(ours.get(), Writers::any_process), c.held);
        // Our own file: the lease answers, and a writer anywhere refuses it.
        EXPECT_EQ(linux_impl::read_lease_available(ours.get()), std::optional<bool>(!c.held));

        child.let_go();
        // Our reader is still open here; only the child's descriptor had made the file held.
        EXPECT_FALSE(held_for_writing(path));
    }
}

TEST(HeldForWriting, OurOwnWriterCountsOnlyWhenAsked) {
    test::TempDir dir;
    const auto path = dir.write("own.ibt", "data");
    // Stays open to the end of the test, since the checks below depend on this writer.
    const UniqueFd own(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(own);
    const auto reader = open_for_reading(path);
    // The lease is refused (we write it ourselves), and the scan finds only us.
    EXPECT_EQ(linux_impl::read_lease_available(reader.get()), std::optional<bool>(false));
    EXPECT_FALSE(held_for_writing(path));
    EXPECT_FALSE(held_for_writing(reader.get()));
    EXPECT_TRUE(held_for_writing(path, Writers::any_process));
    EXPECT_TRUE(held_for_writing(reader.get(), Writers::any_process));

    const std::filesystem::path files[] = {path};
    const auto found = descriptors_of(files);
    // There is one entry for each descriptor, not for each process: the writer and the reader are
    // both ours.
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].pid, current_process_id());

    // A file that does not exist counts as not held, whichever writers are asked about.
    EXPECT_FALSE(held_for_writing(dir / "missing"));
    EXPECT_FALSE(held_for_writing(dir / "missing", Writers::any_process));
    // With no paths to look for, the result is empty although the file is open twice.
    EXPECT_TRUE(descriptors_of(std::span<const std::filesystem::path>(files, 0)).empty());
}

}  // namespace
}  // namespace zv::os
