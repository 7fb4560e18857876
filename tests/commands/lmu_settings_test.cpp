// The LMU settings, status and configuration commands: first-run values, what
// a save writes and when it restarts the watcher, the first look at the file
// list, the folder answers, and the status with the watcher free or busy.

#include "commands/files/lmu_settings.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "core/json.hpp"
#include "lmu/watcher.hpp"
#include "files/watcher_health.hpp"
#include "lmu_test_support.hpp"

namespace zv::commands {
namespace {

using ::testing::EndsWith;

// Drives the LMU settings, folder, configuration and status commands on the base fixture's
// database and fake clock, which starts at 2025-01-01T00:00:00 and moves only when a test advances
// it. settings() and save() go through the commands themselves, so a saved value is checked by
// reading it back. control_ is the watchdog handle given to the save and status commands: its
// restart generation counts requested restarts, and its health record backs the status answer when
// the watcher slot is locked.
class LmuSettingsTest : public testing::LmuCommandTest {
protected:
    core::Json settings() {
        const auto reply = run(get_lmu_settings(db(), clock_));
        EXPECT_TRUE(reply);
        return reply ? core::parse_strict(*reply).value() : core::Json();
    }
    void save(const std::optional<std::string>& folder, std::optional<std::string> installed_at = std::nullopt) {
        // The flags are the opposite of the first-run defaults, so reading them back shows that
        // the save wrote them.
        storage::LmuSettings wanted{.auto_process_new_files = false,
                                    .auto_sync_after_process = true,
                                    .telemetry_path = folder,
                                    .has_seen_file_list = true,
                                    .installed_at = std::move(installed_at),
                                    .auto_sync_paused = true};
        ASSERT_EQ(run(set_lmu_settings(db(), control_, wanted, clock_)), std::string("null"));
    }

    files::WatchdogHandle control_{clock_};
};

TEST_F(LmuSettingsTest, FirstReadCreatesTheDefaultRow) {
    // SetUp has already loaded the settings and so created the row; it must go for this to be a
    // first read.
    exec("DELETE FROM lmu_settings");
    const core::Json json = settings();
    EXPECT_EQ(core::write_json(json),
              R"({"autoProcessNewFiles":true,"autoSyncAfterProcess":false,"telemetryPath":null,)"
              R"("hasSeenFileList":false,"installedAt":"2025-01-01T00:00:00+00:00","autoSyncPaused":false})");
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM lmu_settings"), 1);
}

TEST_F(LmuSettingsTest, SaveKeepsInstalledAtAndRestartsOnlyForAnotherFolder) {
    // SetUp stored a folder. Clearing it first makes the save of no folder below an unchanged
    // value, which must not count as a restart.
    configure_folder(std::nullopt);
    const auto installed = settings().at("installedAt");
    clock_.advance(std::chrono::hours(1));
    // The 1999 time sent by the caller must be ignored, and with the clock an hour on, a fresh
    // stamp would show up as well.
    save(std::nullopt, "1999-01-01T00:00:00+00:00");
    const core::Json saved = settings();
    EXPECT_EQ(saved.at("installedAt"), installed);
    EXPECT_EQ(saved.at("autoProcessNewFiles"), false);
    EXPECT_EQ(saved.at("autoSyncPaused"), true);
    EXPECT_EQ(control_.restart.generation(), 0U);

    // Each step: the folder saved and the restarts counted so far.
    const std::vector<std::pair<std::optional<std::string>, std::uint64_t>> steps = {
        {"", 1}, {"", 1}, {"/games/Telemetry", 2}, {"/games/Telemetry", 2}, {"/Games/Telemetry", 3}, {std::nullopt, 4}};
    // The comparison is on the exact stored value. No folder and "" differ, so the first step
    // restarts; saving "" again does not; and changing only "games" to "Games" counts as another
    // folder.
    for (const auto& [folder, restarts] : steps) {
        save(folder);
        EXPECT_EQ(control_.restart.generation(), restarts) << folder.value_or("(none)");
        EXPECT_EQ(settings().at("telemetryPath"), folder ? core::Json(*folder) : core::Json(nullptr));
    }
}

TEST_F(LmuSettingsTest, FileListSeenMovesInstalledAtOnlyTheFirstTime) {
    settings();
    clock_.advance(std::chrono::hours(1));
    // The first call moves installedAt from 00:00 to 01:00. The second runs at 02:00 and must
    // leave 01:00, because the list is already marked as seen.
    ASSERT_EQ(run(mark_lmu_file_list_seen(db(), clock_)), std::string("null"));
    const auto first = settings();
    EXPECT_EQ(first.at("installedAt"), "2025-01-01T01:00:00+00:00");
    EXPECT_EQ(first.at("hasSeenFileList"), true);
    clock_.advance(std::chrono::hours(1));
    ASSERT_EQ(run(mark_lmu_file_list_seen(db(), clock_)), std::string("null"));
    EXPECT_EQ(settings().at("installedAt"), "2025-01-01T01:00:00+00:00");
}

TEST_F(LmuSettingsTest, FolderAnswersUseTheStoredFolderUncheckedElseTheDefault) {
    const lmu::FolderSources none{};
    // Nothing creates this folder, yet it is returned as stored. An empty string counts as no
    // folder and falls through to the default, which is null when there are no sources.
    configure_folder("/nowhere/Telemetry");
    EXPECT_EQ(run(get_lmu_telemetry_directory(db(), none)), std::string(R"("/nowhere/Telemetry")"));
    configure_folder("");
    EXPECT_EQ(run(get_lmu_telemetry_directory(db(), none)), std::string("null"));
    // "Docs" is not created either, so the default path is built from the sources without checking
    // that it exists.
    const lmu::FolderSources documents{.steam_roots = {}, .documents = dir_ / "Docs"};
    EXPECT_EQ(run(get_lmu_telemetry_directory(db(), documents)),
              core::write_json(core::Json((dir_ / "Docs" / "Le Mans Ultimate" / "Telemetry").string())));

    // With no Documents folder known, the text still names a generic Documents path instead of
    // failing.
    EXPECT_THAT(get_lmu_config_instructions(none),
                EndsWith("saved to: Documents\\Le Mans Ultimate\\Telemetry\n\nZarnel will automatically detect and "
                         "process\nnew telemetry files when you complete a session."));
    EXPECT_THAT(get_lmu_config_instructions(documents), ::testing::HasSubstr("3. Enable \"Telemetry Recording\" (one-time setting)\n"));
}

TEST_F(LmuSettingsTest, ConfigCheckLooksForTelemetryFilesInTheStoredFolder) {
    const auto blocking = runtime_.blocking_executor();
    EXPECT_EQ(run(check_lmu_config_cmd(db(), blocking, {})), std::string(R"("needsConfiguration")"));
    // The mixed-case extension must still count as a telemetry file; this one file turns the
    // answer to "configured".
    std::ofstream(folder_ / "s.DuckDB") << "x";
    EXPECT_EQ(run(check_lmu_config_cmd(db(), blocking, {})), std::string(R"("configured")"));
    configure_folder(std::nullopt);
    // With no stored folder and no sources, the command still succeeds: the problem travels as an
    // "error" object inside the reply.
    EXPECT_EQ(run(check_lmu_config_cmd(db(), blocking, {})), std::string(R"({"error":"Could not find Documents directory"})"));
}

TEST_F(LmuSettingsTest, StatusAnswersFromTheHealthRecordWhileTheWatcherIsBusy) {
    auto watcher = std::make_shared<lmu::LmuWatcher>(services_->job);
    // The watcher has its own watchdog, apart from control_. Nothing has been marked on control_
    // yet, so the one start reported below must come from this record.
    watcher->watchdog = std::make_shared<files::WatchdogHandle>(clock_);
    watcher->running = true;
    watcher->watch_path = "/watched";
    *watcher->progress.lock() = {.files_processed = 4, .last_processed_file = "/watched/a.duckdb", .last_error = "e"};
    files::mark_watcher_started(watcher->watchdog->health, "/watched");
    LmuWatcherSlot slot(watcher);

    const auto free = core::parse_strict(get_lmu_status(slot, control_)).value();
    EXPECT_EQ(free.at("isRunning"), true);
    EXPECT_EQ(free.at("filesProcessed"), 4);
    EXPECT_EQ(free.at("lastProcessedFile"), "/watched/a.duckdb");
    EXPECT_EQ(free.at("health").at("starts"), 1);

    // A different path from the watcher's "/watched" shows which source the busy answer used.
    files::mark_watcher_started(control_.health, "/health");
    files::mark_watcher_stopped(control_.health, "stopped: missed files");
    // The guard must stay alive through the next status call, since releasing it would let the
    // command read the watcher again. While it is held, the file count falls back to 0 and the
    // last file to null, as the health record has neither.
    auto held = slot.lock.try_lock();
    ASSERT_TRUE(held);
    EXPECT_EQ(get_lmu_status(slot, control_),
              R"({"isRunning":false,"watchPath":"/health","filesProcessed":0,"lastProcessedFile":null,)"
              R"("lastError":"stopped: missed files","health":{"running":false,"watchPath":"/health",)"
              R"("startedAt":"2025-01-01T00:00:00+00:00","lastEventAt":null,"lastReconcileAt":null,)"
              R"("lastError":"stopped: missed files","starts":1}})");
}

}  // namespace
}  // namespace zv::commands
