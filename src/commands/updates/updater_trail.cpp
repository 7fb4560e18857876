/*
 * Passes the updater's breadcrumbs and messages to one process-wide set of senders, looked up anew
 * on each call.
 */
#include "commands/updates/updater_trail.hpp"

#include "core/process_senders.hpp"

#include <utility>

namespace zv::commands {

namespace {

core::ProcessSenders<UpdaterCrashTrail>& updater_trail_senders() {
    // Built at first use, so even a caller running during static initialisation finds it
    // constructed.
    static core::ProcessSenders<UpdaterCrashTrail> senders;
    return senders;
}

}  // namespace

void set_updater_crash_trail(UpdaterCrashTrail trail) { updater_trail_senders().replace(std::move(trail)); }

void updater_breadcrumb(UpdaterTrailLevel level, std::string message) {
    updater_trail_senders().with([&](const UpdaterCrashTrail& trail) {
        // Calling an empty std::function throws, so a breadcrumb without a sender is dropped here.
        if (trail.breadcrumb) trail.breadcrumb(level, std::move(message));
    });
}

void updater_crash_message(UpdaterTrailLevel level, std::string message) {
    updater_trail_senders().with([&](const UpdaterCrashTrail& trail) {
        if (trail.message) trail.message(level, std::move(message));
    });
}

}  // namespace zv::commands
