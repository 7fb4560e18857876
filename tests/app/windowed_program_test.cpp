// The real program in its windowed shell, on a display of the suite's own.

#include "program_process.hpp"
#include "support/session_bus.hpp"
#include "support/xvfb.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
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

    // The title comes with the answers, the paint a little later on a busy machine.
    std::string colours;
    for (const auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(250ms)) {
        colours = x.run("import -window root png:- | identify -format %k -");
        if (std::atoi(colours.c_str()) > 16) break;
    }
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

using test::SessionBus;

// The tray menu's Quit row ends the program in order, as the page's button does.
TEST_F(WindowedProgram, TheTrayMenusQuitRowEndsTheProgramInOrder) {
    test::Xvfb x;
    ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
    SessionBus bus;
    ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
    env_["DISPLAY"] = x.display();
    env_["DBUS_SESSION_BUS_ADDRESS"] = bus.address();

    Program program({}, env_);
    ASSERT_FALSE(wait_for_window(x, "--onlyvisible --name 'database=ok'").empty()) << program.err();
    const std::string gdbus = "DBUS_SESSION_BUS_ADDRESS='" + bus.address() + "' gdbus call --session ";
    const std::string menu = " --object-path /org/ayatana/NotificationItem/com_zarnel_vodeviv/Menu";
    // The menu is served by one of the bus's clients: the one whose layout has the row.
    std::string owner;
    std::string quit_row;
    const std::string names =
        x.run(gdbus + "--dest org.freedesktop.DBus --object-path /org/freedesktop/DBus --method org.freedesktop.DBus.ListNames");
    const std::regex unique("':1\\.[0-9]+'");
    for (auto it = std::sregex_iterator(names.begin(), names.end(), unique); it != std::sregex_iterator(); ++it) {
        const std::string name = it->str().substr(1, it->str().size() - 2);
        const std::string layout =
            x.run(gdbus + "--dest " + name + menu + " --method com.canonical.dbusmenu.GetLayout -- 0 -1 \"['label']\"");
        std::smatch row;
        if (std::regex_search(layout, row, std::regex("\\(([0-9]+), \\{'label': <'Quit'>\\}"))) {
            owner = name;
            quit_row = row[1];
            break;
        }
    }
    ASSERT_FALSE(owner.empty()) << "no client of the bus serves the tray menu: " << names;
    x.run(gdbus + "--dest " + owner + menu + " --method com.canonical.dbusmenu.Event -- " + quit_row + " clicked '<0>' 0");
    EXPECT_EQ(program.exit_code(60s), 0) << program.err();
    const auto database = root_ / "data" / "com.zarnel.vodeviv" / "zarnel.db";
    EXPECT_FALSE(std::filesystem::exists(database.string() + "-wal"));
}

// The windowed program serves the line protocol on the socket of
// `--ipc-socket`, as the headless one does: requests as the main window,
// events, and the quit in order.
TEST_F(WindowedProgram, ServesTheLineProtocolOnItsSocket) {
    test::Xvfb x;
    ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
    env_["DISPLAY"] = x.display();
    const auto socket_path = root_ / "run" / "ipc.sock";
    Program program({"--minimized", "--ipc-socket", socket_path.string()}, env_);
    ASSERT_TRUE(program.err_contains("main window stays in the tray", 60s)) << program.err();
    const int client = connect_local(socket_path);
    ASSERT_GE(client, 0) << "nothing listens on " << socket_path;
    std::string buffer;
    // Lines until the one `wanted` picks, other events passing by.
    const auto until = [&](const std::function<bool(const Json&)>& wanted) -> Json {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (auto line = next_line(client, buffer, deadline)) {
            auto parsed = core::parse_strict(*line);
            if (parsed && wanted(*parsed)) return *parsed;
        }
        return "no such line";
    };
    const auto send = [client](std::string_view line) {
        ASSERT_EQ(::send(client, line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
    };
    const auto answer_to = [&until](int id) { return until([id](const Json& j) { return j.value("id", Json()) == id; }); };

    send(R"({"id":1,"cmd":"get_main_window_shown"})" "\n");
    EXPECT_EQ(answer_to(1), Json::parse(R"({"id":1,"ok":false})"));
    {
        Program again({}, env_);
        EXPECT_EQ(again.exit_code(30s), 0) << again.err();
    }
    EXPECT_EQ(until([](const Json& j) { return j.value("event", "") == "divuved:window-shown"; })["payload"], nullptr);
    send(R"({"id":2,"cmd":"quit_app"})" "\n");
    EXPECT_EQ(answer_to(2), Json::parse(R"({"id":2,"ok":null})"));
    ::close(client);
    EXPECT_EQ(program.exit_code(60s), 0) << program.err();
    EXPECT_FALSE(std::filesystem::exists(socket_path));
}

// The web view's own data and cache folders are the user's alone, as every
// private folder of ours: made owner-only when new, tightened when an older
// run left them open, before the web view writes there.
TEST_F(WindowedProgram, TheWebViewsDataFoldersAreOwnerOnly) {
    test::Xvfb x;
    ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
    env_["DISPLAY"] = x.display();
    const auto data = root_ / "data" / "zarnel_divuved";
    const auto cache = root_ / "cache" / "zarnel_divuved";
    std::filesystem::create_directories(data / "storage");
    std::ofstream(data / "storage" / "kept") << "x";
    std::filesystem::permissions(data, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                           std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                           std::filesystem::perms::others_exec);

    Program p({"--minimized"}, env_);
    ASSERT_TRUE(p.err_contains("main window stays in the tray", 60s)) << p.err();
    for (const auto& folder : {data, cache}) {
        EXPECT_EQ(std::filesystem::symlink_status(folder).permissions() & std::filesystem::perms::mask,
                  std::filesystem::perms::owner_all)
            << folder;
    }
    EXPECT_TRUE(std::filesystem::exists(data / "storage" / "kept"));
    p.kill();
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
