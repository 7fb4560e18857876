// The real program in headless mode: the text size and the changelog marker
// set in one run are what the next run starts with, and the boot gate of a
// build without updates lets the program start.

#include "program_process.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace zv::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::Json;
using e2e::Program;

// Both programs in the test are started with the same inherited environment, which is how the
// second finds what the first stored.
class DesktopSettingsEndToEnd : public e2e::ProgramTest {
protected:
    fs::path zoom_record() const { return root_ / "data" / "com.zarnel.vodeviv" / "ui-zoom.json"; }
    // Returns the whole reply, so the expected values include the request's id.
    Json ask(Program& p, int id, std::string_view cmd, Json args = Json::object()) {
        return p.call(Json{{"id", id}, {"cmd", cmd}, {"args", std::move(args)}});
    }
};

TEST_F(DesktopSettingsEndToEnd, TheTextSizeAndTheChangelogMarkerOutlastARestart) {
    {
        Program p({"--headless"}, env_);
        p.started();
        EXPECT_EQ(ask(p, 1, "get_ui_zoom"), Json::parse(R"({"id":1,"ok":1.2307692307692308})"));
        // The level sent is not kept as it is: 1.077 is answered, and later stored, as
        // 1.0769230769230769.
        EXPECT_EQ(ask(p, 2, "set_ui_zoom", {{"level", 1.077}}),
                  Json::parse(R"({"id":2,"ok":1.0769230769230769})"));
        EXPECT_EQ(ask(p, 3, "get_seen_changelog_version"), Json::parse(R"({"id":3,"ok":null})"));
        EXPECT_EQ(ask(p, 4, "record_seen_changelog_version", {{"version", "1.5.11"}}),
                  Json::parse(R"({"id":4,"ok":"1.5.11"})"));
        EXPECT_EQ(ask(p, 5, "check_boot_version_gate"),
                  Json::parse(R"({"id":5,"ok":{"blocked":false,"minVersion":""}})"));
        // Closing the input ends the program. Waiting for its exit before opening the record
        // ensures that the first run has finished writing.
        p.close_input();
        EXPECT_EQ(p.exit_code(30s), 0);
    }
    std::ifstream record(zoom_record());
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(record), {}), R"({"level":1.0769230769230769})");

    Program again({"--headless"}, env_);
    again.started();
    EXPECT_EQ(ask(again, 1, "get_ui_zoom"), Json::parse(R"({"id":1,"ok":1.0769230769230769})"));
    // An older version does not move the marker back. By number 9 is less than 11, so 1.5.11
    // stays, whereas a plain text comparison would rank "1.5.9" higher.
    EXPECT_EQ(ask(again, 2, "record_seen_changelog_version", {{"version", "1.5.9"}}),
              Json::parse(R"({"id":2,"ok":"1.5.11"})"));
    EXPECT_EQ(ask(again, 3, "get_seen_changelog_version"), Json::parse(R"({"id":3,"ok":"1.5.11"})"));
    again.close_input();
    EXPECT_EQ(again.exit_code(30s), 0);
}

}  // namespace
}  // namespace zv::app
