#pragma once

// What the telemetry folder watchers' supervisors share with the commands:
// the restart handle of each and the iRacing watcher's context. The
// supervisors themselves belong to the application.

#include "files/watcher_health.hpp"

#include <memory>
#include <optional>
#include <string>

namespace zv::calibration {
struct TrackCalibrator;
}
namespace zv::ibt {
struct IbtWatcherState;
}

namespace zv::commands {

using WatcherControl = files::WatchdogHandle;

// The pair that the supervisors and the settings and status commands share,
// iRacing first; also registered on its own.
struct WatcherControls {
    std::shared_ptr<WatcherControl> ibt;
    std::shared_ptr<WatcherControl> lmu;
};

// The iRacing watcher's context, owned by its supervisor and lent to each run.
struct IbtWatcherContext {
    std::shared_ptr<ibt::IbtWatcherState> state;
    // The track maps of the watcher's analysis, which borrows it by pointer.
    std::shared_ptr<calibration::TrackCalibrator> calibrator;
    std::shared_ptr<WatcherControl> control;
    // The folder setting as read at start-up, or after a change of it.
    std::optional<std::string> configured_folder;
    std::string watch_path;
    bool running = false;
    std::optional<std::string> last_error;
};

}  // namespace zv::commands
