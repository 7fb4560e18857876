// The real program in its windowed shell, on a display of the suite's own.

#include "program_process.hpp"
#include "support/xvfb.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

namespace zv::app::e2e {
namespace {

class WindowedProgram : public ProgramTest {
protected:
    // Polls until `find` (an xdotool search) names a window; its id, or empty.
    std::string wait_for_window(const test::Xvfb& x, const std::string& find, std::chrono::seconds limit = 90s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            std::istringstream ids(x.run("xdotool search " + find));
            std::string id;
            if (std::getline(ids, id) && !id.empty()) return id;
            std::this_thread::sleep_for(200ms);
        }
        return {};
    }
};

// The main page reads the database, the files, the live and the sync state
// through the commands and writes what came back into its title. Started in
// the tray, the window stays hidden until a second launch shows it; a later
// one shows it again, which the page sees as an event. The page's Quit button
// ends the program in order.
TEST_F(WindowedProgram, StartsHiddenShowsOnRelaunchQuitsFromThePage) {
    test::Xvfb x;
    ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
    env_["DISPLAY"] = x.display();

    Program first({"--minimized"}, env_);
    ASSERT_TRUE(first.err_contains("main window stays in the tray", 60s)) << first.err();
    EXPECT_EQ(x.run("xdotool search --onlyvisible --name 'Zarnel Vodeviv'"), "");

    const auto relaunch = [this] {
        Program again({}, env_);
        EXPECT_EQ(again.exit_code(30s), 0);
        EXPECT_NE(again.err().find("already running"), std::string::npos) << again.err();
    };
    relaunch();
    const std::string id = wait_for_window(x, "--onlyvisible --name 'database=ok files=ok live=ok sync=ok'");
    ASSERT_FALSE(id.empty()) << first.err();
    relaunch();
    EXPECT_FALSE(wait_for_window(x, "--onlyvisible --name 'events=[1-9]'", 30s).empty())
        << x.run("xprop -id " + id + " WM_NAME");

    const std::string colours = x.run("import -window root png:- | identify -format %k -");
    EXPECT_GT(std::atoi(colours.c_str()), 16) << "the screenshot is blank: " << colours;

    // The Quit button sits at the window's top right corner.
    std::smatch size;
    const std::string geometry = x.run("xdotool getwindowgeometry " + id);
    ASSERT_TRUE(std::regex_search(geometry, size, std::regex("Geometry: ([0-9]+)x([0-9]+)"))) << geometry;
    const int width = std::stoi(size[1]);
    x.run("xdotool mousemove --window " + id + " " + std::to_string(width - 56) + " 24 click 1");
    EXPECT_EQ(first.exit_code(60s), 0) << first.err();
    const std::string log = first.err();
    EXPECT_EQ(log.find("Quitting while work still runs"), std::string::npos) << log;
    // The database was closed in order: its write-ahead log folded in and gone.
    const auto database = root_ / "data" / "com.zarnel.vodeviv" / "zarnel.db";
    EXPECT_TRUE(std::filesystem::exists(database));
    EXPECT_FALSE(std::filesystem::exists(database.string() + "-wal"));
}

TEST_F(WindowedProgram, WithoutADisplayItSaysSoInOneLineAndFails) {
    env_["DISPLAY"] = "";
    env_["WAYLAND_DISPLAY"] = "";
    Program p({}, env_);
    const auto code = p.exit_code(30s);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 1);
    const std::string err = p.err();
    EXPECT_NE(err.find("Fatal error while running Zarnel Vodeviv: no display to open windows on"), std::string::npos)
        << err;
}

TEST_F(WindowedProgram, ADisplayThatCannotBeOpenedIsSaidInOneLineToo) {
    env_["DISPLAY"] = ":4093";  // no server there
    env_["WAYLAND_DISPLAY"] = "";
    Program p({}, env_);
    const auto code = p.exit_code(30s);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 1);
    EXPECT_NE(p.err().find("cannot open the display :4093"), std::string::npos) << p.err();
}

}  // namespace
}  // namespace zv::app::e2e
