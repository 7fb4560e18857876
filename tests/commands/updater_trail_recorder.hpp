#pragma once

// Records the updater's crash-report trail while it lives.

#include "commands/updater_trail.hpp"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace zv::commands::testing {

class UpdaterTrailRecorder {
public:
    using Entry = std::pair<UpdaterTrailLevel, std::string>;

    UpdaterTrailRecorder() {
        set_updater_crash_trail(UpdaterCrashTrail{
            .breadcrumb = [this](UpdaterTrailLevel level, std::string text) { record(breadcrumbs_, level, text); },
            .message = [this](UpdaterTrailLevel level, std::string text) { record(messages_, level, text); },
        });
    }
    ~UpdaterTrailRecorder() { set_updater_crash_trail({}); }
    UpdaterTrailRecorder(const UpdaterTrailRecorder&) = delete;
    UpdaterTrailRecorder& operator=(const UpdaterTrailRecorder&) = delete;

    std::vector<Entry> breadcrumbs() const {
        std::lock_guard lock(mutex_);
        return breadcrumbs_;
    }
    std::vector<Entry> messages() const {
        std::lock_guard lock(mutex_);
        return messages_;
    }

private:
    void record(std::vector<Entry>& to, UpdaterTrailLevel level, std::string& text) {
        std::lock_guard lock(mutex_);
        to.emplace_back(level, std::move(text));
    }

    mutable std::mutex mutex_;
    std::vector<Entry> breadcrumbs_;
    std::vector<Entry> messages_;
};

}  // namespace zv::commands::testing
