#pragma once

// Shared by the suites of the LMU watcher and its periodic jobs: the per-file
// processing fixture (folder, database, registry, events) with a watcher
// record on the same services, a signed-in user, the fake wall clock set to
// the current second, generated sessions moved in whole and files the game
// cannot let go of.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "file_processing_fixture.hpp"
#include "files/watcher_health.hpp"
#include "lmu/watcher.hpp"

namespace zv::lmu::testing {

class LmuWatcherTest : public LmuFileTest {
protected:
    void SetUp() override {
        // Stored times are whole seconds; the fake clock stands still on one.
        clock_.set_wall(now_);
        LmuFileTest::SetUp();
        watcher_ = std::make_unique<LmuWatcher>(state_->services.job);
        watcher_->app = state_->app;
        LmuFileServices& services = watcher_->services;
        services.registry = state_->services.registry;
        services.activity = state_->services.activity;
        services.folder_sources = state_->services.folder_sources;
        services.locked_file_wait = state_->services.locked_file_wait;
        watcher_->sync = std::make_shared<core::SyncState>(runtime_.executor());
        watcher_->sync->set_user_id("driver-1");
        watcher_->watchdog = std::make_shared<files::WatchdogHandle>(clock_);
        watcher_->machine_id = [] { return std::expected<std::string, std::string>("machine-1"); };
        set_settings(true, true, text_ago(std::chrono::hours(24)));
    }

    std::string text_ago(std::chrono::seconds age) const { return storage::rfc3339_text(now_ - age); }

    void set_settings(bool auto_process, bool seen_list, std::optional<std::string> installed_at) {
        auto lock = database().lock();
        ASSERT_TRUE(lock->execute(
            "UPDATE lmu_settings SET auto_process_new_files = ?1, has_seen_file_list = ?2, installed_at = ?3 "
            "WHERE id = 1",
            auto_process, seen_list, installed_at));
    }

    // A short driven session of `laps` timed laps at `path`, last modified
    // `age` before the fake now and moved in whole, so that the folder sees it
    // appear in one step. Without a date in its name the session starts at
    // that time, so two sessions stored in one test need different ages.
    std::filesystem::path write_session(const std::filesystem::path& path, std::size_t laps = 2,
                                        std::chrono::seconds age = std::chrono::hours(1)) {
        const std::filesystem::path staged = LmuFileTest::write_session(dir_ / "staging" / path.filename(), laps);
        age_file(staged, age);
        std::filesystem::rename(staged, path);
        return path;
    }

    // A file the database engine can never open: as far as the watcher can
    // tell, one the game still holds.
    std::filesystem::path write_unopenable(const std::filesystem::path& path,
                                           std::chrono::seconds age = std::chrono::hours(1)) {
        std::ofstream(path, std::ios::binary) << "not a database";
        age_file(path, age);
        return path;
    }

    void age_file(const std::filesystem::path& path, std::chrono::seconds age) {
        std::filesystem::last_write_time(path, std::chrono::file_clock::from_sys(now_ - age));
    }

    std::string status_of(std::string_view file_name) {
        auto lock = database().lock();
        auto value = lock->query_optional<std::string>("SELECT status FROM lmu_files WHERE file_name = ?1", file_name);
        return value && *value ? **value : "no row";
    }

    // Code and message of the row, for failure messages.
    std::string error_of(std::string_view file_name) {
        auto lock = database().lock();
        auto value = lock->query_optional<std::string>(
            "SELECT coalesce(error_code, '') || ' ' || coalesce(error_message, '') FROM lmu_files WHERE file_name = ?1",
            file_name);
        return value && *value ? **value : "no row";
    }

    std::vector<core::Json> events_of(std::string_view type) {
        std::vector<core::Json> found;
        for (const core::Json& e : events()) {
            if (e.at("type") == type) found.push_back(e);
        }
        return found;
    }

    core::WallTime now_ = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    std::unique_ptr<LmuWatcher> watcher_;
};

}  // namespace zv::lmu::testing
