// The iRacing settings, status and configuration commands: saving settings
// and the watcher restart, the first look at the file list, the app.ini
// switches, the configuration check, the folder and the watcher status.

#include "commands/files/ibt_settings.hpp"
#include "files/watcher_health.hpp"

#include "ibt_test_support.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace zv::commands {
namespace {

using core::Json;
namespace fs = std::filesystem;
using testing::IbtCommandTest;

// Turns a reply into JSON. An error reply fails the test with its text but does not stop it: the
// caller then gets a JSON null. error() is read just in the failing case, because gtest skips the
// streamed part when the check holds.
Json parsed(const CommandReply& reply) {
    EXPECT_TRUE(reply.has_value()) << reply.error();
    return Json::parse(reply.value_or("null"));
}

// Creates missing parent folders and replaces any earlier content, so a test can write the same
// path twice.
void write_file(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

class IbtSettingsTest : public IbtCommandTest {
protected:
    // Reads the row through the storage layer, not through the command under test. The database
    // lock is released on return, before the next command runs.
    storage::IbtSettings stored() {
        auto lock = db_->lock();
        return storage::load_ibt_settings(*lock).value();
    }
    // Takes the settings by value, so a test can go on changing its own copy between saves.
    CommandReply save(storage::IbtSettings settings) {
        return run(set_ibt_settings(*db_, restart_, std::move(settings)));
    }

    // Counts requests to restart the watcher. The tests compare its generation, which starts at 0.
    files::RestartSignal restart_;
};

TEST_F(IbtSettingsTest, SavingRestartsTheWatcherOnlyWhenTheFolderChanges) {
    auto settings = parsed(run(get_ibt_settings(*db_)));
    EXPECT_EQ(settings["autoProcessNewFiles"], true);
    EXPECT_TRUE(settings["telemetryPath"].is_null());
    const auto installed = settings["installedAt"].get<std::string>();

    storage::IbtSettings next = stored();
    next.auto_sync_after_process = true;
    // An attempt to overwrite the installation time; the save succeeds but keeps the stored one.
    next.installed_at = "2001-01-01T00:00:00+00:00";
    EXPECT_EQ(save(next), CommandReply("null"));
    // Another setting changed and the folder did not, so no restart was asked for.
    EXPECT_EQ(restart_.generation(), 0u);
    EXPECT_TRUE(stored().auto_sync_after_process);
    EXPECT_EQ(stored().installed_at, installed) << "a stored installation time is never replaced";

    // A folder to save and the generation expected after that save. The generation is a running
    // total over all steps, so the steps depend on their order.
    struct Step {
        std::optional<std::string> folder;
        std::uint64_t generation;
    };
    // null -> text restarts, the same text does not, text -> null restarts,
    // and an empty text counts as no folder.
    for (const Step& step : {Step{"/t/a", 1}, Step{"/t/a", 1}, Step{"/t/b", 2}, Step{std::nullopt, 3},
                             Step{"", 3}}) {
        next.telemetry_path = step.folder;
        ASSERT_TRUE(save(next).has_value());
        // The totals run 1, 1, 2, 3, 3. The last step goes from no folder to an empty text, which
        // is no change and so no restart.
        EXPECT_EQ(restart_.generation(), step.generation) << step.folder.value_or("(none)");
    }
}

TEST_F(IbtSettingsTest, TheFirstLookAtTheListSetsTheInstallationTimeOnce) {
    ASSERT_EQ(run(mark_file_list_seen(*db_)), CommandReply("null"));
    const auto first = stored();
    EXPECT_TRUE(first.has_seen_file_list);
    // A time that the command would not choose itself, so the second call would be caught if it
    // replaced it.
    exec("UPDATE ibt_settings SET installed_at = '2020-05-05T00:00:00+00:00'");
    ASSERT_EQ(run(mark_file_list_seen(*db_)), CommandReply("null"));
    EXPECT_EQ(stored().installed_at, "2020-05-05T00:00:00+00:00");
}

TEST_F(IbtSettingsTest, DatabaseFailuresAnswerTheCommandError) {
    // Without the table the query of each command fails, which brings out the common error form.
    exec("DROP TABLE ibt_settings");
    for (const auto& reply : {run(get_ibt_settings(*db_)), run(mark_file_list_seen(*db_)),
                              run(get_telemetry_directory(*db_)),
                              run(check_iracing_config_cmd(*db_, runtime_.blocking_executor()))}) {
        ASSERT_FALSE(reply.has_value());
        EXPECT_EQ(Json::parse(reply.error())["code"], "DATABASE_ERROR");
    }
}

// Parses plain text, so it needs neither a database nor a folder.
TEST(IracingAppIni, ReadsTheTwoSwitchesOfTheMiscSection) {
    struct Case {
        const char* text;
        // A flag has three states: on, off, or no value when the file does not state it in a
        // usable way.
        IracingTelemetryFlags flags;
    };
    // The first case has a byte order mark, CRLF line ends, spaces round the value, a trailing
    // comment and other letter case, and still reads as on and off. Switches outside [Misc] do not
    // count. Values other than 0 and 1 give no value, even "true" and "01". When a key is repeated
    // the last one wins, so disk goes from 0 to 1, and a line that starts with # or ; is passed
    // over. A key without an equals sign gives no value.
    const Case cases[] = {
        {"\xEF\xBB\xBF[MISC]\r\nirsdkEnableMem   =  1 ; live\r\nIRSDKENABLEDISK=0\r\n", {true, false}},
        {"[Graphics]\nirsdkEnableMem=1\nirsdkEnableDisk=1\n", {}},
        {"[Misc]\nirsdkEnableMem=true\nirsdkEnableDisk=01\n", {}},
        {"[Misc]\nirsdkEnableDisk=0\n# irsdkEnableMem=1\nirsdkEnableDisk=1\n", {std::nullopt, true}},
        // A header without its closing bracket leaves the section.
        {"[ misc ]\nirsdkEnableMem=1\n[Misc\nirsdkEnableDisk=1\n", {true, std::nullopt}},
        {"[Misc]\nirsdkEnableMem\n; irsdkEnableDisk=1\n", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_iracing_app_ini(c.text), c.flags) << c.text;
}

TEST_F(IbtSettingsTest, TelemetrySwitchesComeFromTheAppIniInDocuments) {
    // Reads the file anew on each call, so the checks below see each rewrite.
    const auto flags = [&] { return parsed(run(check_iracing_telemetry_flags_cmd(runtime_.blocking_executor()))); };
    // No app.ini exists yet: both switches are unknown, which is not the same as off, and the
    // reply is no error.
    EXPECT_EQ(flags(), Json::parse(R"({"memory":null,"disk":null})"));
    write_file(documents_ / "iRacing" / "app.ini", "[Misc]\nirsdkEnableMem=1\nirsdkEnableDisk=0\n");
    EXPECT_EQ(flags().dump(), R"({"memory":true,"disk":false})");
    // Too long to be an app.ini: not read at all.
    write_file(documents_ / "iRacing" / "app.ini",
               "[Misc]\nirsdkEnableMem=1\n" + std::string(kMaxAppIniBytes, ' '));
    // The padding alone is kMaxAppIniBytes long, so with the two lines before it the file is over
    // the limit. The valid memory switch at its start is not reported either.
    EXPECT_EQ(flags(), Json::parse(R"({"memory":null,"disk":null})"));
}

TEST_F(IbtSettingsTest, ConfigurationCheckFollowsTheFolderAndItsFiles) {
    // Each step below builds on the folder left by the one before, so their order matters.
    const auto check = [&] { return parsed(run(check_iracing_config_cmd(*db_, runtime_.blocking_executor()))); };
    EXPECT_EQ(check(), "notInstalled");
    fs::create_directories(documents_ / "iRacing");
    EXPECT_EQ(check(), "needsConfiguration");
    write_file(documents_ / "iRacing" / "telemetry" / "notes.txt", "x");
    // The telemetry folder exists now, but a file of another type is no sign that logging works.
    EXPECT_EQ(check(), "needsConfiguration");
    write_file(documents_ / "iRacing" / "telemetry" / "RACE.IBT", "x");
    // One .ibt file is enough, whatever the case of its extension.
    EXPECT_EQ(check(), "configured");

    // A configured folder skips the installation check.
    fs::remove_all(documents_ / "iRacing");
    exec("UPDATE ibt_settings SET telemetry_path = ?1", (dir_ / "elsewhere").string());
    // This folder does not exist, and the iRacing folder is gone as well. Without the stored path
    // the answer would be "notInstalled", as at the start.
    EXPECT_EQ(check(), "needsConfiguration");
    EXPECT_EQ(parsed(run(get_telemetry_directory(*db_))), (dir_ / "elsewhere").string());

    ::unsetenv("XDG_DOCUMENTS_DIR");
    const char* home = std::getenv("HOME");
    // Copied because unsetenv may invalidate the pointer that getenv returned.
    const std::string saved_home = home != nullptr ? home : "";
    ::unsetenv("HOME");
    // An empty path counts as none, so the check falls back to Documents, which can no longer be
    // found.
    exec("UPDATE ibt_settings SET telemetry_path = ''");
    // This failure comes as a successful reply whose value is an object with "error", unlike the
    // database failures above.
    EXPECT_EQ(check(), Json::parse(R"({"error":"Could not find Documents directory"})"));
    EXPECT_EQ(parsed(run(get_telemetry_directory(*db_))), nullptr);
    // The instructions have no way to fail; without a Documents folder they name a generic Windows
    // path.
    EXPECT_NE(get_iracing_config_instructions().find("saved to: Documents\\iRacing\\telemetry\n"), std::string::npos);
    if (home != nullptr) ::setenv("HOME", saved_home.c_str(), 1);
}

TEST_F(IbtSettingsTest, InstructionsNameTheDefaultFolder) {
    const std::string text = get_iracing_config_instructions();
    EXPECT_TRUE(text.starts_with("To enable telemetry logging in iRacing:\n\n1. Open iRacing\n"));
    EXPECT_NE(text.find("enable \"Save telemetry to disk\""), std::string::npos);
    // With Documents known, the real path of this machine takes the place of the generic one.
    EXPECT_NE(text.find("saved to: " + (documents_ / "iRacing" / "telemetry").string() + "\n\nZarnel"),
              std::string::npos);
}

TEST_F(IbtSettingsTest, StatusAnswersFromTheHealthRecordWhileTheWatcherIsBusy) {
    core::FakeClock clock;
    files::WatcherHealthHolder health(clock);
    // The progress is set directly in the slot's state below, so no watcher has to run.
    IbtWatcherSlot watcher(std::make_shared<ibt::IbtWatcherState>(*db_));
    *watcher.state->progress.lock() = files::WatcherProgress{4, "/t/last.ibt", "boom"};
    files::mark_watcher_started(health, "/t");

    auto status = Json::parse(get_ibt_status(watcher, health));
    // With the slot free, running state and path come from the health record, and the counts, last
    // file and last error from the progress.
    EXPECT_EQ(status["isRunning"], true);
    EXPECT_EQ(status["watchPath"], "/t");
    EXPECT_EQ(status["filesProcessed"], 4);
    EXPECT_EQ(status["lastProcessedFile"], "/t/last.ibt");
    EXPECT_EQ(status["lastError"], "boom");
    EXPECT_EQ(status["health"]["starts"], 1);

    // Keeps the slot locked to the end of the test, as a busy watcher would. The status call must
    // answer without waiting for it.
    auto held = watcher.lock.try_lock();
    files::mark_watcher_stopped(health, "gone");
    status = Json::parse(get_ibt_status(watcher, health));
    // The progress cannot be read now, so the count is 0 and the last file null, even though 4 and
    // a path are still stored. The error is the health record's "gone" and no longer "boom", while
    // the path "/t" survives the stop. Comparing the dumps fixes the order of the keys too.
    EXPECT_EQ(status.dump(),
              Json({{"isRunning", false}, {"watchPath", "/t"}, {"filesProcessed", 0}, {"lastProcessedFile", nullptr},
                    {"lastError", "gone"}, {"health", files::to_json(health.snapshot())}})
                  .dump());
}

}  // namespace
}  // namespace zv::commands
