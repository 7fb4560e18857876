/*
 * Pins how desktop_exec_line quotes arguments: each is double-quoted, % is doubled, a backslash
 * becomes four because it is escaped at two levels, and a line break is refused.
 */
#include "platform/autostart.hpp"

#include <gtest/gtest.h>

namespace zv::platform {
namespace {

TEST(DesktopExecLine, EachArgumentStaysOneArgument) {
    const auto line = desktop_exec_line({"/opt/My App/run", "--name=a\"b", "$HOME", "50%", "back\\slash", "`x`"});
    ASSERT_TRUE(line) << line.error();
    EXPECT_EQ(*line, R"("/opt/My App/run" "--name=a\\"b" "\\$HOME" "50%%" "back\\\\slash" "\\`x\\`")");
    EXPECT_FALSE(desktop_exec_line({"/bin/run", "two\nlines"}));
}

}  // namespace
}  // namespace zv::platform
