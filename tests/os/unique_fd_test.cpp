/*
 * Follows real descriptors of /dev/null through moves, release, reset and close. The raw number is
 * kept aside, so the kernel can be asked whether it is still open after the owner has let it go.
 */
#include "os/unique_fd.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace zv::os {
namespace {

// F_GETFD fails on a closed number. Numbers are reused, so this must be asked before anything else
// is opened.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

int open_null() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

TEST(UniqueFd, OwnsOneDescriptorThroughMovesAndClosesItOnce) {
    int raw = -1;
    {
        UniqueFd first(open_null());
        raw = first.get();
        ASSERT_TRUE(first);
        UniqueFd second(std::move(first));
        EXPECT_FALSE(first);
        EXPECT_EQ(second.get(), raw);
        UniqueFd third;
        third = std::move(second);
        EXPECT_FALSE(second);
        EXPECT_TRUE(is_open(raw));
    }
    EXPECT_FALSE(is_open(raw));
}

TEST(UniqueFd, MoveAssignmentClosesWhatItHeld) {
    UniqueFd target(open_null());
    const int old = target.get();
    // Opened while the first is still open, so the two numbers differ.
    UniqueFd source(open_null());
    target = std::move(source);
    EXPECT_FALSE(is_open(old));
    EXPECT_TRUE(is_open(target.get()));
}

TEST(UniqueFd, ReleaseGivesUpWithoutClosingAndResetTakesAnother) {
    UniqueFd fd(open_null());
    const int released = fd.release();
    EXPECT_FALSE(fd);
    EXPECT_TRUE(is_open(released));

    // Takes the released descriptor back, so the next reset has something to close.
    fd.reset(released);
    const int other = open_null();
    fd.reset(other);
    EXPECT_FALSE(is_open(released));
    EXPECT_EQ(fd.get(), other);
    fd.reset();
    EXPECT_FALSE(is_open(other));
    EXPECT_FALSE(fd);
}

TEST(UniqueFd, CloseReportsItsFailureAndLeavesTheOwnerEmpty) {
    UniqueFd fd(open_null());
    const int raw = fd.get();
    EXPECT_TRUE(fd.close());
    EXPECT_FALSE(fd);
    EXPECT_FALSE(is_open(raw));

    // An empty owner has nothing to close and reports that as an error.
    const auto again = fd.close();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), std::errc::bad_file_descriptor);
}

}  // namespace
}  // namespace zv::os
