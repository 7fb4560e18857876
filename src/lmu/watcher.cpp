/*
 * Watches the telemetry folder for the length of one run and brings new files into the database. A
 * run finds the folder, opens the watch, scans what is already there, then serves file events and
 * two timers until the loop ends. Files are registered first and processed only if sign-in,
 * settings, installation time and pause state allow it; otherwise the row stays discovered and the
 * retry timer comes back to it. The watcher object outlives a run and carries the shared state,
 * among it the dropped-events flag and the watchdog.
 */
#include "lmu/watcher.hpp"

#include "core/log_fmt.hpp"
#include "core/try.hpp"
#include "files/file_events.hpp"
#include "files/watch_loop.hpp"
#include "core/async_impl.hpp"
#include "lmu/internal/reconcile.hpp"
#include "storage/recordings/file_settings.hpp"
#include "files/paths.hpp"
#include "files/processing_activity.hpp"
#include "files/watcher_health.hpp"

#include <fmt/format.h>

#include <system_error>
#include <utility>

#include <asio/this_coro.hpp>

namespace zv::lmu {

namespace {

namespace fs = std::filesystem;
using RunEnd = std::expected<void, std::string>;

constexpr files::WatchNames kNames{"LMU file watcher", "LMU directory"};

using core::log::logger;

// Without a sync object the user counts as signed out.
bool is_signed_in(const LmuWatcher& watcher) { return watcher.sync != nullptr && watcher.sync->signed_in(); }

// Empty both when the settings could not be read and when they hold no installation time. The view
// points into `settings`, which must outlive it.
std::optional<std::string_view> installed_at(const std::optional<storage::LmuSettings>& settings) {
    if (!settings || !settings->installed_at) return std::nullopt;
    return std::string_view(*settings->installed_at);
}

// Signed in and the settings allow it; unreadable settings never do.
bool auto_processing_allowed(bool signed_in, const std::optional<storage::LmuSettings>& settings) {
    return settings && files::should_auto_process(signed_in, *settings);
}

// One run on one folder. It keeps references to the watcher and its watchdog, so both must outlive
// it, and its handlers capture `this`, so it must stay at one address while the loop runs.
class WatcherRun {
public:
    // Dereferences the watchdog without a test; the caller must have made sure that there is one.
    WatcherRun(LmuWatcher& watcher, fs::path folder, std::uint64_t seen_generation, LmuWatcherConfig config,
               core::async::Executor executor)
        : watcher_(watcher),
          watchdog_(*watcher.watchdog),
          folder_(std::move(folder)),
          config_(config),
          executor_(executor),
          loop_(executor, watchdog_.restart, seen_generation, watcher.events_dropped, config.queue_capacity) {}

    WatcherRun(const WatcherRun&) = delete;
    WatcherRun& operator=(const WatcherRun&) = delete;

    core::async::Task<RunEnd> run() {
        // A folder that cannot be opened ends the run here, before any file is registered.
        ZV_CO_TRY_VOID(loop_.open(folder_, kNames));
        co_await first_scan();
        logger<"lmu::watcher">()->info("LMU watcher started, monitoring for new .duckdb files");
        // Started after the first scan, which may process a long queue, so no tick falls due while
        // that is still going on.
        loop_.start_timers(config_.retry_period, config_.reconcile_period);
        co_return co_await loop_.run(
            watchdog_.health, kNames,
            files::WatchHandlers{"LMU", logger<"lmu::watcher">().get(), [this](const fs::path& path) { return on_file_changed(path); },
                               [this](const fs::path& path) { return on_file_removed(path); },
                               [this] { return on_retry_tick(); }, [this] { return on_reconcile_tick(); }, {}});
    }

private:
    const core::Clock& clock() const { return watcher_.services.clock(); }

    // The settings, or none (after a warning) when they cannot be read.
    core::async::Task<std::optional<storage::LmuSettings>> read_settings() {
        auto lock = co_await watcher_.services.job.database.lock_async();
        auto settings = storage::load_lmu_settings(*lock, clock());
        if (settings) co_return std::move(*settings);
        logger<"lmu::watcher">()->warn("Failed to get LMU settings: {}", settings.error().text());
        co_return std::nullopt;
    }

    // Registers every listed file that can be described, and queues those that are new, settled,
    // within the size limit and modified after the installation. Processing starts only when the
    // whole folder is registered, so the queue can be sorted by size.
    core::async::Task<void> first_scan() {
        auto listed = list_lmu_telemetry_files(folder_);
        if (!listed) {
            logger<"lmu::watcher">()->warn("Failed to read LMU telemetry directory: {}", listed.error().message);
            co_return;
        }
        logger<"lmu::watcher">()->info("Found {} DuckDB files in LMU telemetry directory", listed->size());

        // Sign-in and settings are read once, so the same decision holds for the whole scan.
        const bool signed_in = is_signed_in(watcher_);
        const std::optional<storage::LmuSettings> settings = co_await read_settings();
        // This only writes the log line; whether files are processed is decided by the call below.
        if (!settings || !settings->has_seen_file_list) {
            logger<"lmu::watcher">()->info(
                "LMU first run — registering files but not auto-processing. User should open File Manager to "
                "review.");
        }
        const bool auto_process = auto_processing_allowed(signed_in, settings);
        // Taken once, so that file ages are measured against one moment however long the
        // registering takes.
        const core::WallTime scan_start = clock().wall_now();

        std::uint32_t registered = 0;
        std::uint32_t pre_install = 0;
        std::vector<fs::path> queue;
        for (const fs::path& path : *listed) {
            const auto description = describe_lmu_file(path, clock());
            if (!description) {
                logger<"lmu::watcher">()->warn("Failed to get metadata for {}: {}", files::path_text(path), description.error().message);
                continue;
            }
            storage::Result<storage::FileRegistration> registration;
            {
                // Locked for one file at a time, so other database work can get in between files
                // of a large folder.
                auto lock = co_await watcher_.services.job.database.lock_async();
                registration = register_found_lmu_file(*lock, *description, clock());
            }
            if (!registration) {
                logger<"lmu::watcher">()->warn("Failed to register LMU file {}: {}", description->file_path,
                               registration.error().text());
                continue;
            }
            // A row known from before is not queued here; if it is still discovered, the retry
            // tick takes it up.
            if (!registration->inserted) continue;
            ++registered;
            const auto modified = files::wall_time_from_file_time(static_cast<std::int64_t>(description->modified_ticks));
            // A file of exactly 209,715,200 bytes (200 MiB) still passes, one byte more does not.
            // One modified less than the settle age before the scan may still be being written, so
            // it is registered but not queued.
            if (description->file_size_bytes > kMaxLmuFileBytes || !auto_process ||
                !files::modified_at_least_ago(modified, scan_start, config_.settle_age)) {
                continue;
            }
            if (files::is_later_timestamp(description->file_modified_at, installed_at(settings))) {
                queue.push_back(path);
            } else {
                ++pre_install;
            }
        }
        if (registered > 0) logger<"lmu::watcher">()->info("Registered {} new LMU files", registered);
        if (pre_install > 0) {
            logger<"lmu::watcher">()->info("Skipped {} LMU pre-install files (modified before installed_at cutoff)", pre_install);
        }
        if (queue.empty()) co_return;
        // Dropping the queue loses nothing: the rows are registered, and the retry tick reads them
        // from the database once the pause is over.
        if (watcher_.is_paused()) {
            logger<"lmu::watcher">()->info("Processing paused; {} new LMU files stay queued", queue.size());
            co_return;
        }
        co_await process_queue(files::smallest_first(std::move(queue)));
    }

    // Processes the files one after another in the order given, under a single activity that lasts
    // until the function returns.
    core::async::Task<void> process_queue(std::vector<fs::path> queue) {
        logger<"lmu::watcher">()->info("Auto-processing {} LMU files (smallest first)", queue.size());
        std::optional<files::ProcessingActivityGuard> activity;
        if (watcher_.services.activity) {
            activity.emplace(
                files::enter_processing_activity(watcher_.services.activity, files::ProcessingSource::lmu_watcher));
        }
        for (std::size_t i = 0; i < queue.size(); ++i) {
            // Looked at between files only; a file already being processed runs to its end.
            if (watcher_.is_paused()) {
                logger<"lmu::watcher">()->info("Processing paused; the rest of the LMU scan stays queued");
                break;
            }
            co_await process_lmu_file_at_path(watcher_, queue[i]);
            core::Json progress = core::Json::object();
            // The total is fixed and the count covers files attempted, whatever came of them:
            // after the second of three files this sends completed 2 of total 3.
            progress["total"] = queue.size();
            progress["completed"] = i + 1;
            emit_lmu_file_activity(watcher_.app, "auto_process_progress", "", files::path_text(queue[i].filename()),
                                   progress);
        }
        logger<"lmu::watcher">()->info("LMU auto-processing complete: {} files", queue.size());
    }

    core::async::Task<void> on_file_removed(const fs::path& path) {
        // The file is already gone, so its name is all there is to judge it by.
        if (!files::extension_equals_ignore_case(path, kLmuTelemetryExtension)) co_return;
        co_await files::forget_removed_file(watcher_.services.job.database, watcher_.blocking_pool(executor_),
                                            core::SimulatorKind::lmu, path, "LMU", *logger<"lmu::watcher">());
    }

    // Registers the file on each event and processes it at once if it can be. A file being written
    // can raise many events, so each step must bear being repeated.
    core::async::Task<void> on_file_changed(const fs::path& path) {
        // Other files in the folder also raise events, for example a ".wal" next to a database,
        // and are passed over here.
        if (!files::extension_equals_ignore_case(path, kLmuTelemetryExtension)) co_return;
        logger<"lmu::watcher">()->debug("LMU file event: {}", files::path_text(path));
        const auto description = describe_lmu_file(path, clock());
        if (!description) {
            logger<"lmu::watcher">()->warn("Cannot read LMU file metadata: {}", description.error().message);
            co_return;
        }
        storage::Result<storage::FileRegistration> registration;
        {
            auto lock = co_await watcher_.services.job.database.lock_async();
            registration = register_found_lmu_file(*lock, *description, clock());
        }
        if (!registration) {
            logger<"lmu::watcher">()->warn("Failed to register LMU file {}: {}", description->file_name, registration.error().text());
            co_return;
        }
        // Announced only when the row is created, so later events for the same file do not report
        // it as discovered again.
        if (registration->inserted) {
            logger<"lmu::watcher">()->info("Registered new LMU file: {} (id: {})", description->file_name, registration->id);
            emit_lmu_file_activity(watcher_.app, "discovered", registration->id, description->file_name);
        }
        // Only a row still marked discovered goes on. Without this, a later event would start work
        // again on a file that is already being processed, is ready or has failed.
        if (registration->status != storage::file_status_text(storage::TelemetryFileStatus::discovered) ||
            description->file_size_bytes > kMaxLmuFileBytes) {
            co_return;
        }

        const bool signed_in = is_signed_in(watcher_);
        std::optional<storage::LmuSettings> settings;
        {
            auto lock = co_await watcher_.services.job.database.lock_async();
            // Unlike in read_settings, a failure here is not logged; the settings stay empty and
            // the file is not processed on this event.
            if (auto loaded = storage::load_lmu_settings(*lock, clock())) settings = std::move(*loaded);
        }
        // These tests need no disk access, so they come before the probe, which opens the file.
        bool process = auto_processing_allowed(signed_in, settings) &&
                       files::is_later_timestamp(registration->file_modified_at, installed_at(settings)) &&
                       !watcher_.is_paused();
        if (process) {
            // Named first: g++ 12 destroys a capturing temporary of a co_await expression twice.
            auto probe = [path] { return lmu_file_opens_now(path); };
            // The probe can block, so it runs on the pool. A file the game still holds turns
            // `process` false.
            process = co_await core::async::run_blocking(watcher_.blocking_pool(executor_), std::move(probe));
        }
        // No further event is needed for this file: the row stays discovered, and the retry tick
        // tries it again later.
        if (!process) {
            logger<"lmu::watcher">()->debug("LMU file {} registered as discovered (not processed now)", registration->id);
            co_return;
        }
        co_await process_lmu_file_at_path(watcher_, path);
    }

    // The order matters: listing the folder and recovering stranded rows come first, so the rows
    // they write are in place when the discovered ones are read.
    core::async::Task<void> on_retry_tick() {
        // Reads and clears the flag in one step, before the listing. Events dropped while the
        // listing runs set it again and are dealt with on a later tick; clearing it afterwards
        // would wipe that out.
        if (watcher_.events_dropped->exchange(false, std::memory_order_acq_rel)) {
            logger<"lmu::watcher">()->warn("LMU watcher dropped events under load; listing the folder");
            (void)co_await reconcile_lmu_folder(watcher_, folder_, config_);
        }
        co_await files::recover_stranded_rows(watcher_.services.job.database, watcher_.services.registry->claims(),
                                            clock(), config_.stranded_age, *logger<"lmu::watcher">());
        co_await retry_discovered_lmu_files(watcher_, config_);
    }

    // Lists the folder on every tick, whether or not events were dropped, and passes the number of
    // missed files on with the flag to decide the answer given to the loop.
    core::async::Task<bool> on_reconcile_tick() {
        // Cleared before the listing, so a drop during it is kept for the next tick.
        const bool dropped = watcher_.events_dropped->exchange(false, std::memory_order_acq_rel);
        const std::uint64_t missed = co_await reconcile_lmu_folder(watcher_, folder_, config_);
        co_return files::restart_after_missed_files(watchdog_, "LMU", kNames, missed, dropped);
    }

    // Members are initialised in this order, not in that of the constructor's list. `loop_` is
    // built from `watchdog_.restart`, so it must stay below `watchdog_`.
    LmuWatcher& watcher_;
    files::WatchdogHandle& watchdog_;
    fs::path folder_;
    LmuWatcherConfig config_;
    core::async::Executor executor_;
    files::WatchLoop loop_;
};

}  // namespace

// Finds the folder, then keeps the running flag, the health record and the last error in step with
// the run it awaits. Failing to work out a folder is an error, while a known folder that does not
// exist yet ends the run normally.
core::async::Task<std::expected<void, std::string>> run_lmu_watcher(LmuWatcher& watcher, LmuWatcherConfig config) {
    if (!watcher.watchdog) co_return std::unexpected(std::string("The LMU watcher was started without its watchdog"));
    // Read first, so that a folder change made while this start looks up the
    // folder still ends the run it starts.
    const std::uint64_t generation = watcher.watchdog->restart.generation();
    {
        auto lock = co_await watcher.services.job.database.lock_async();
        // A failed read keeps the setting of the previous start.
        if (auto settings = storage::load_lmu_settings(*lock, watcher.services.clock())) {
            watcher.telemetry_path_setting = settings->telemetry_path;
        }
    }
    const auto& sources = watcher.services.folder_sources;
    const auto folder = resolve_lmu_telemetry_dir(watcher.telemetry_path_setting,
                                                  sources ? *sources : platform_folder_sources());
    if (!folder) co_return std::unexpected(std::string("Could not find LMU telemetry directory"));
    watcher.watch_path = files::path_text(*folder);
    std::error_code ec;
    // Returns before the watcher is marked as started, so neither the running flag nor the health
    // record shows a run.
    if (const auto status = fs::status(*folder, ec); ec || !fs::exists(status)) {
        logger<"lmu::watcher">()->debug("LMU telemetry directory does not exist yet: {}", watcher.watch_path);
        co_return RunEnd{};
    }

    logger<"lmu::watcher">()->info("Starting LMU watcher on: {}", watcher.watch_path);
    // Set before the wait, since start_lmu_watcher returns only when the run is over; the lines
    // after it undo this.
    watcher.running = true;
    files::mark_watcher_started(watcher.watchdog->health, *folder);
    auto ended = co_await start_lmu_watcher(watcher, *folder, generation, config);
    watcher.running = false;
    // A normal end passes no error text; a failed one is recorded here and also as the last error
    // in the progress.
    files::mark_watcher_stopped(watcher.watchdog->health,
                              ended ? std::nullopt : std::optional<std::string>(ended.error()));
    if (!ended) watcher.progress.lock()->last_error = ended.error();
    co_return ended;
}

core::async::Task<std::expected<void, std::string>> start_lmu_watcher(LmuWatcher& watcher, fs::path folder,
                                                                       std::uint64_t seen_generation,
                                                                       LmuWatcherConfig config) {
    // Tested here as well because this function can be called directly, and WatcherRun
    // dereferences the watchdog.
    if (!watcher.watchdog) co_return std::unexpected(std::string("The LMU watcher was started without its watchdog"));
    const core::async::Executor executor = co_await asio::this_coro::executor;
    // Lives in this coroutine's frame until the run has ended, which keeps the `this` held by its
    // handlers valid.
    WatcherRun run(watcher, std::move(folder), seen_generation, config, executor);
    co_return co_await run.run();
}

}  // namespace zv::lmu
