#pragma once

// Records the updater's crash-report trail while it lives.

#include "commands/updates/updater_trail.hpp"

#include <mutex>
#include <string>
#include <string_view>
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

    // The trail is the process's: a test reads the steps of its own kind
    // (by the start of their text), so that a check still finishing for an
    // earlier test cannot blur it.
    std::vector<Entry> breadcrumbs(std::string_view prefix = {}) const {
        std::lock_guard lock(mutex_);
        std::vector<Entry> kept;
        for (const auto& entry : breadcrumbs_) {
            if (entry.second.starts_with(prefix)) kept.push_back(entry);
        }
        return kept;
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
