#pragma once

#include <functional>

// The start-up hook: runs once on the main thread before the event loop.
// It prepares the main window (title, text size, fit to the screen, shown
// unless started minimised), makes sure the application data folder exists
// and opens the database; a folder or database that cannot be used turns
// into the recovery boot. With the database open it starts the background
// services (app/setup).

#include "app/recovery.hpp"
#include "ipc/slot.hpp"
#include "core/async.hpp"
#include "shell/shell.hpp"
#include "storage/local_database.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::app {

struct Services;

// The three text sizes of the main web view, as page-zoom multipliers.
inline constexpr double kZoomSmall = 14.0 / 13.0;
inline constexpr double kZoomNormal = 16.0 / 13.0;
inline constexpr double kZoomLarge = 18.0 / 13.0;

// The text size in force, for the zoom commands.
struct UiZoomState {
    std::optional<std::filesystem::path> record_path;  // ui-zoom.json; absent without a data folder
    core::async::Mutex<double> factor{kZoomNormal};
};

// The offered factor within 0.001 of `level`, the first in size order; none for any other number.
std::optional<double> offered_zoom_factor(double level);

// The factor that the text of ui-zoom.json asks for; Normal for anything unusable.
double zoom_factor_from_text(std::string_view text);

// The inner size that makes the outer size fit the work area with a 24-pixel
// margin; absent when the window fits already.
std::optional<shell::PhysicalSize> fitted_inner_size(shell::PhysicalSize inner, shell::PhysicalSize outer,
                                                     shell::PhysicalSize work_area);

// The database step of the hook, kept behind an interface so that the hook
// does not depend on how the storage layer opens and probes its files.
class DatabaseStep {
public:
    virtual ~DatabaseStep() = default;
    // Opens, configures and migrates the database and places it as the
    // program's one database handle; on failure the error's display text.
    virtual std::expected<void, std::string> open(const std::filesystem::path& database,
                                                  Slot<storage::LocalDatabase>& place) = 0;
    // Test-opens the file and its "-wal" and "-shm" siblings and classifies the outcome.
    virtual DatabaseFileTrouble probe(const std::filesystem::path& database) = 0;
    // Names of the other programs holding the database files (at most 5, sorted, distinct).
    virtual std::vector<std::string> holders(const std::filesystem::path& database) = 0;
};

struct StartupContext {
    DatabaseStep* database = nullptr;
    core::async::Executor executor;  // for the recovery dialog task
    core::async::Executor blocking;
    RecoveryTimings recovery_timings;
    // Once the database is open, with the data folder: starts the background
    // services. None in tests of the hook alone.
    std::function<void(shell::Shell&, Services&, const std::filesystem::path&)> start_services{};
};

void startup_hook(shell::Shell& app, Services& services, const StartupContext& context);

}  // namespace zv::app
