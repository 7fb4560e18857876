// The real program in headless mode against what another local user, or a
// careless one, can leave in its private folders: a database made read-only,
// a FIFO or a link under a private name, a day's log already at its cap.

#include "app/log_outputs.hpp"
#include "program_process.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace zv::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::Json;
using e2e::Program;

class PrivateFilesEndToEnd : public e2e::ProgramTest {
protected:
    fs::path data_folder() const { return root_ / "data" / "com.zarnel.vodeviv"; }
    fs::path log_folder() const { return root_ / "data" / "Zarnel"; }

    // Today's log file names (the next few minutes' too, should the date turn meanwhile).
    std::vector<fs::path> todays_logs() const {
        const auto now = std::chrono::system_clock::now();
        std::vector<fs::path> names{log_folder() / daily_log_name(now)};
        if (auto later = log_folder() / daily_log_name(now + 10min); later != names.front()) names.push_back(later);
        return names;
    }

    std::string text_of(const fs::path& path) const {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
};

mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// A database and folder their owner made read-only stay so: the start takes
// away only what others could do, is refused with the read-only error and
// explains it. Root writes through any mode, so the program then runs as an
// unprivileged user.
TEST_F(PrivateFilesEndToEnd, AReadOnlyDatabaseIsRefusedNotMadeWritable) {
    env_["HOME"] = (root_ / "home").string();
    fs::create_directories(root_ / "home");
    std::vector<std::string> args{"--headless"};
    const char* executable = e2e::app_executable();
    if (::geteuid() == 0) {
        args = {"--reuid=65534", "--regid=65534", "--clear-groups", "--", executable, "--headless"};
        executable = "/usr/bin/setpriv";
        for (const auto& entry : fs::recursive_directory_iterator(root_)) {
            ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0) << entry.path();
        }
        ASSERT_EQ(::chown(root_.c_str(), 65534, 65534), 0);
    }
    {
        Program first(args, env_, executable);
        first.started();
        first.close_input();
        ASSERT_EQ(first.exit_code(60s), 0) << first.err();
    }
    const auto database = data_folder() / "zarnel.db";
    ASSERT_TRUE(fs::exists(database));
    ASSERT_FALSE(fs::exists(database.string() + "-wal"));
    ASSERT_EQ(::chmod(database.c_str(), 0444), 0);
    ASSERT_EQ(::chmod(data_folder().c_str(), 0555), 0);

    Program p(args, env_, executable);
    p.close_input();
    Json dialog;
    for (int i = 0; i < 4 && !dialog.is_object(); ++i) {
        auto line = p.json_line(60s);
        if (line.is_object() && line.value("event", "") == "shell:dialog") dialog = line["payload"];
    }
    ASSERT_TRUE(dialog.is_object()) << p.err();
    EXPECT_TRUE(dialog["message"].get<std::string>().starts_with(
        "Vodeviv could not open its database because it is not allowed to write there."))
        << dialog;
    EXPECT_EQ(p.exit_code(30s), 1);
    EXPECT_NE(p.err().find("Database initialization failed: SQLite opened the database read-only"), std::string::npos)
        << p.err();
    EXPECT_EQ(mode_of(data_folder()), 0500u);
    EXPECT_EQ(mode_of(database), 0400u);
    ASSERT_EQ(::chmod(data_folder().c_str(), 0700), 0);  // for the clean-up
}

// Whatever is planted under a private name, the start goes on, the requests
// are answered and the end of input ends the program; what was planted is
// named in the log and not written through.
TEST_F(PrivateFilesEndToEnd, APlantedFifoOrLinkNeverHangsNorTakesWrites) {
    struct Case {
        const char* what;
        bool log;   // under today's log names, else under ui-zoom.json
        bool fifo;  // else a link to a file of the test's own
        const char* said;
    };
    const Case cases[] = {
        {"FIFO for the text size", false, true, "The text size file is not a file of ours, using Normal"},
        {"link for the text size", false, false, "The text size file is not a file of ours, using Normal"},
        {"FIFO for the log", true, true, "The daily log file was not opened: cannot open"},
        {"link for the log", true, false, "The daily log file was not opened: cannot open"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(root_ / "data");
        fs::create_directories(data_folder());
        fs::create_directories(log_folder());
        const fs::path target = root_ / "target.txt";
        std::ofstream(target) << "{\"level\": 1.3846}";
        std::vector<fs::path> planted = c.log ? todays_logs() : std::vector<fs::path>{data_folder() / "ui-zoom.json"};
        for (const auto& path : planted) {
            if (c.fifo) {
                ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
            } else {
                fs::create_symlink(target, path);
            }
        }

        Program p({"--headless"}, env_);
        EXPECT_EQ(p.call(Json{{"id", 1}, {"cmd", "get_main_window_shown"}}, 30s), Json::parse(R"({"id":1,"ok":true})"));
        p.close_input();
        EXPECT_EQ(p.exit_code(30s), 0);
        EXPECT_NE(p.err().find(c.said), std::string::npos) << p.err();
        EXPECT_EQ(text_of(target), "{\"level\": 1.3846}");
        for (const auto& path : planted) {
            EXPECT_EQ(fs::symlink_status(path).type(), c.fifo ? fs::file_type::fifo : fs::file_type::symlink);
        }
    }
}

// A day's log already at its cap gets one line saying so, then nothing more
// from this run; standard error keeps every line.
TEST_F(PrivateFilesEndToEnd, ADaysLogAtItsCapStopsGrowing) {
    fs::create_directories(log_folder());
    constexpr std::uint64_t kRoom = 100;  // less than one line
    for (const auto& path : todays_logs()) {
        std::ofstream(path).close();
        fs::resize_file(path, kDailyLogCapBytes - kRoom);  // sparse
    }
    Program p({"--headless"}, env_);
    p.started();
    for (int i = 0; i < 20; ++i) p.call(Json{{"id", i}, {"cmd", "get_ibt_file_counts"}});
    p.close_input();
    EXPECT_EQ(p.exit_code(30s), 0);
    EXPECT_NE(p.err().find("Starting Zarnel Vodeviv"), std::string::npos);
    const auto log = todays_logs().front();
    std::ifstream in(log, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(kDailyLogCapBytes - kRoom));
    const std::string written{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const auto notice = written.find("This log file reached its cap of");
    ASSERT_NE(notice, std::string::npos) << written.substr(0, 2000);
    EXPECT_EQ(written.find('\n', notice), written.size() - 1) << written.substr(0, 2000);
    EXPECT_LE(fs::file_size(log), kDailyLogCapBytes + 300);
}

}  // namespace
}  // namespace zv::app
