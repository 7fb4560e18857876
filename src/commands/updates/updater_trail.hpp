#pragma once

// The updater's trail in crash reports: a breadcrumb (category "updater") for
// each step of a check, a download and a restart, and a message of its own
// for a failed download or restart. The crash reporter belongs to the
// application; until it hands its senders over, the trail goes nowhere.

#include <functional>
#include <string>

namespace zv::commands {

enum class UpdaterTrailLevel { info, warning };

struct UpdaterCrashTrail {
    std::function<void(UpdaterTrailLevel, std::string message)> breadcrumb;
    std::function<void(UpdaterTrailLevel, std::string message)> message;
};

// Replaces the process's senders (empty ones stop the trail).
void set_updater_crash_trail(UpdaterCrashTrail trail);

void updater_breadcrumb(UpdaterTrailLevel level, std::string message);
void updater_crash_message(UpdaterTrailLevel level, std::string message);

}  // namespace zv::commands
