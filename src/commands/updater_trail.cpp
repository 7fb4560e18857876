#include "commands/updater_trail.hpp"

#include <mutex>
#include <utility>

namespace zv::commands {

namespace {

struct UpdaterTrailSenders {
    std::mutex mutex;
    UpdaterCrashTrail trail;
};

UpdaterTrailSenders& updater_trail_senders() {
    static UpdaterTrailSenders senders;
    return senders;
}

}  // namespace

void set_updater_crash_trail(UpdaterCrashTrail trail) {
    auto& senders = updater_trail_senders();
    std::lock_guard lock(senders.mutex);
    senders.trail = std::move(trail);
}

void updater_breadcrumb(UpdaterTrailLevel level, std::string message) {
    auto& senders = updater_trail_senders();
    std::lock_guard lock(senders.mutex);
    if (senders.trail.breadcrumb) senders.trail.breadcrumb(level, std::move(message));
}

void updater_crash_message(UpdaterTrailLevel level, std::string message) {
    auto& senders = updater_trail_senders();
    std::lock_guard lock(senders.mutex);
    if (senders.trail.message) senders.trail.message(level, std::move(message));
}

}  // namespace zv::commands
