#include "app/startup_hook.hpp"

#include "app/build_settings.hpp"
#include "app/services.hpp"
#include "app/ui_zoom_commands.hpp"
#include "app/window_services.hpp"
#include "core/atomic_file.hpp"
#include "core/json.hpp"
#include "core/log_fmt.hpp"
#include "os/file.hpp"
#include "platform/owner_only.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <utility>

namespace zv::app {

namespace {

namespace fs = std::filesystem;

std::shared_ptr<spdlog::logger> setup_log() { return core::log::target("setup"); }
std::shared_ptr<spdlog::logger> zoom_log() { return core::log::target("ui_zoom"); }

constexpr std::uint32_t kFitMargin = 24;
// ui-zoom.json holds one small object; anything larger is not ours.
constexpr std::size_t kZoomFileLimit = 64 * 1024;

void set_title(shell::Windows& app) {
    auto window = app.window(shell::kMainWindowLabel);
    if (!window) {
        setup_log()->error("No 'main' window at setup: window title keeps the compiled-in value");
        return;
    }
    if (auto r = window->set_title(build::kProductName); !r) {
        setup_log()->error("Could not set the window title from the bundle name: {}", r.error());
    }
}

void restore_text_size(shell::Shell& app, Services& services) {
    auto state = std::make_shared<UiZoomState>();
    double factor = kZoomNormal;
    if (auto folder = app.app_data_dir(); !folder) {
        zoom_log()->error("No app-data folder for the text size, using Normal: {}", folder.error());
    } else {
        state->record_path = *folder / "ui-zoom.json";
        // No record write runs before the state is placed, and no other instance runs.
        core::remove_own_temp_files(*folder, kTextSizeTempPrefix);
        // A missing or damaged file gives Normal without a word; what is not a
        // file of ours is not read at all (a FIFO there would hang the start).
        auto text = core::read_file_limited(*state->record_path, kZoomFileLimit, {.regular_only = true});
        if (text) {
            factor = zoom_factor_from_text(*text);
        } else if (text.error().kind == core::ReadFileErrorKind::not_regular) {
            zoom_log()->warn("The text size file is not a file of ours, using Normal: {}", text.error().message);
        }
    }
    if (auto window = app.window(shell::kMainWindowLabel); !window) {
        zoom_log()->error("No 'main' window to restore the text size on");
    } else if (auto r = window->set_zoom(factor); !r) {
        zoom_log()->error("Could not restore the text size: {}", r.error());
    }
    *state->factor.lock() = factor;
    services.start.ui_zoom.place(std::move(state));
}

void fit_to_screen(shell::Windows& app) {
    auto window = app.window(shell::kMainWindowLabel);
    if (!window) return;
    auto monitor = window->current_monitor();
    if (!monitor || !*monitor) monitor = app.primary_monitor();
    if (!monitor || !*monitor) return;
    const auto inner = window->inner_size();
    const auto outer = window->outer_size();
    if (!inner || !outer) return;
    const auto& area = (*monitor)->work_area;
    const auto fitted = fitted_inner_size(*inner, *outer, {area.width, area.height});
    if (!fitted) return;
    if (auto r = window->set_inner_size(*fitted); !r) {
        setup_log()->error("Could not fit the window to the screen: {}", r.error());
        return;
    }
    if (auto r = window->center(); !r) setup_log()->error("Could not centre the fitted window: {}", r.error());
}

RecoveryBootReport report_of(RecoveryCause cause, std::optional<fs::path> folder, std::string error_text) {
    RecoveryBootReport report;
    report.cause = cause;
    report.data_folder = std::move(folder);
    report.error_text = std::move(error_text);
    return report;
}

}  // namespace

double zoom_factor_from_text(std::string_view text) {
    auto parsed = core::parse_strict(text);
    if (!parsed || !parsed->is_object()) return kZoomNormal;
    const auto level = parsed->find("level");
    if (level == parsed->end() || !level->is_number()) return kZoomNormal;
    return offered_zoom_factor(level->get<double>()).value_or(kZoomNormal);
}

std::optional<double> offered_zoom_factor(double level) {
    for (const double factor : {kZoomSmall, kZoomNormal, kZoomLarge}) {
        // A NaN is never close.
        if (std::abs(level - factor) <= 0.001) return factor;
    }
    return std::nullopt;
}

std::optional<shell::PhysicalSize> fitted_inner_size(shell::PhysicalSize inner, shell::PhysicalSize outer,
                                                     shell::PhysicalSize work_area) {
    const auto fit = [](std::uint32_t inner_side, std::uint32_t outer_side, std::uint32_t area_side) {
        if (outer_side <= area_side) return inner_side;
        const std::int64_t allowed = std::max<std::int64_t>(std::int64_t{area_side} - kFitMargin, 0);
        const std::int64_t excess = std::int64_t{outer_side} - allowed;
        return static_cast<std::uint32_t>(std::max<std::int64_t>(std::int64_t{inner_side} - excess, 0));
    };
    const shell::PhysicalSize fitted{fit(inner.width, outer.width, work_area.width),
                                     fit(inner.height, outer.height, work_area.height)};
    if (fitted == inner) return std::nullopt;
    return fitted;
}

void startup_hook(shell::Shell& app, Services& services, const StartupContext& context) {
    set_title(app);
    restore_text_size(app, services);
    fit_to_screen(app);
    const auto& args = app.args();
    if (std::find(args.begin(), args.end(), "--minimized") == args.end()) show_main_window(app);

    const auto recover = [&](RecoveryBootReport report) {
        enter_recovery_boot(app, services, std::move(report), context.executor, context.blocking,
                            context.recovery_timings);
    };

    auto folder = app.app_data_dir();
    if (!folder) {
        setup_log()->error("App data folder unavailable: {}", folder.error());
        recover(report_of(RecoveryCause::DataFolderUnknown, std::nullopt, folder.error()));
        return;
    }
    std::error_code ec;
    fs::create_directories(folder->parent_path(), ec);
    if (!ec) {
        if (auto created = os::create_folder(*folder, core::kPrivateFolderMode); !created) ec = created.error();
    }
    if (!ec && !fs::is_directory(*folder, ec)) ec = std::make_error_code(std::errc::not_a_directory);
    if (ec) {
        setup_log()->error("App data folder could not be created: {}", ec.message());
        recover(report_of(RecoveryCause::DataFolderNotCreated, *folder, ec.message()));
        return;
    }

    // The sealed token in the database is only as private as the file: the
    // machine key behind the seal can be derived by any local user.
    if (auto private_folder = platform::make_owner_only_folder(*folder); !private_folder) {
        setup_log()->warn("App data folder could not be made owner-only: {}", private_folder.error().reason);
    }
    const auto database = *folder / "zarnel.db";
    for (const auto& [file, create] : {std::pair{database, true}, std::pair{fs::path(database.native() + "-wal"), false},
                                       std::pair{fs::path(database.native() + "-shm"), false}}) {
        if (auto private_file = platform::make_owner_only_file(file, create); !private_file) {
            setup_log()->warn("Database file {} could not be made owner-only: {}", file.filename().string(),
                              private_file.error().reason);
        }
    }
    auto opened = context.database->open(database, services.start.database);
    if (opened) {
        if (context.start_services) context.start_services(app, services, *folder);
        return;
    }
    setup_log()->error("Database initialization failed: {}", opened.error());
    auto report = report_of(RecoveryCause::DatabaseUnavailable, *folder, opened.error());
    report.file_trouble = context.database->probe(database);
    if (report.file_trouble == DatabaseFileTrouble::InUse) report.holders = context.database->holders(database);
    report.schema_newer = opened.error().find("is newer than this app supports") != std::string::npos;
    recover(std::move(report));
}

}  // namespace zv::app
