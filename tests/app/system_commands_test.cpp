// The system commands through the command table: the folder picker's three
// answers, start at log-on, and the refusals answered in place.

#include "dispatch_call.hpp"
#include "fake_shell.hpp"

#include <gtest/gtest.h>

namespace zv::app {
namespace {

using testing::dispatch_and_wait;
using testing::FakeShell;

// folder_choice is an optional inside an optional, which is how the fake picker tells its three
// outcomes apart: a path inside both stands for a chosen folder, an engaged outer one with nothing
// in it for a cancel, and an empty outer one for a picker that went away without answering.
TEST(SystemCommands, TheFolderPickerAnswersAFolderNullOrADialogError) {
    FakeShell app;
    app.folder_choice = std::optional<std::filesystem::path>("/home/me/telemetry");
    shell::Answer chosen = dispatch_and_wait(app, "select_directory", "main", "{}");
    EXPECT_TRUE(chosen.ok);
    EXPECT_EQ(chosen.value, "/home/me/telemetry");

    // A cancel is a successful answer with a null value, so a caller has to look at the value as
    // well as at ok.
    app.folder_choice = std::optional<std::filesystem::path>();
    shell::Answer cancelled = dispatch_and_wait(app, "select_directory", "main", "{}");
    EXPECT_TRUE(cancelled.ok);
    EXPECT_EQ(cancelled.value, nullptr);

    // reset() empties the outer optional, unlike the assignment above, which left it engaged
    // around an empty one.
    app.folder_choice.reset();
    shell::Answer lost = dispatch_and_wait(app, "select_directory", "main", "{}");
    EXPECT_FALSE(lost.ok);
    EXPECT_EQ(lost.value, "Dialog error: the folder picker closed without an answer");
}

TEST(SystemCommands, StartAtLogOnPassesTheFacilitysErrorOn) {
    FakeShell app;
    shell::Answer on = dispatch_and_wait(app, "set_autostart_enabled", "main", R"({"enabled":true})");
    EXPECT_TRUE(on.ok);
    EXPECT_EQ(on.value, nullptr);
    EXPECT_EQ(app.autostart, true);
    // The facility's text has to reach the caller unchanged, with no prefix such as the picker's
    // "Dialog error:".
    app.autostart_change = std::unexpected(std::string("autostart entry: read-only file system"));
    shell::Answer off = dispatch_and_wait(app, "set_autostart_enabled", "main", R"({"enabled":false})");
    EXPECT_FALSE(off.ok);
    EXPECT_EQ(off.value, "autostart entry: read-only file system");
    EXPECT_FALSE(dispatch_and_wait(app, "set_autostart_enabled", "main", R"({"enabled":"yes"})").ok);
}

TEST(SystemCommands, RefusalsAnsweredInPlace) {
    FakeShell app;
    EXPECT_EQ(dispatch_and_wait(app, "open_external_url", "main", R"({"url":"http://www.iracing.com/"})").value,
              "External URL is not allowed");
    // The third argument is the label of the calling window. From "overlay" the command is denied,
    // while the call from "main" below gets as far as having its code judged.
    const shell::Answer other_window = dispatch_and_wait(app, "log_divuved_viewer_diagnostic", "overlay",
                                                         R"({"phase":"catalog","code":"catalog_read"})");
    EXPECT_FALSE(other_window.ok);
    EXPECT_EQ(other_window.value, "permission_denied");
    EXPECT_EQ(dispatch_and_wait(app, "log_divuved_viewer_diagnostic", "main", R"({"phase":"catalog","code":"x"})").value,
              "invalid_diagnostic");
}

}  // namespace
}  // namespace zv::app
