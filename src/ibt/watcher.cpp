#include "ibt/watcher.hpp"

#include "core/log_fmt.hpp"
#include "core/try.hpp"
#include "files/file_events.hpp"
#include "core/async_impl.hpp"
#include "ibt/found_file.hpp"
#include "ibt/registered_file.hpp"
#include "files/watch_loop.hpp"
#include "files/watcher_health.hpp"
#include "storage/recordings/file_list.hpp"
#include "storage/recordings/file_registry.hpp"
#include "storage/time_text.hpp"
#include "files/paths.hpp"
#include "files/processing_activity.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <random>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <asio/this_coro.hpp>

namespace zv::ibt {

namespace {

namespace fs = std::filesystem;
using storage::TelemetryFileStatus;

using core::log::logger;

constexpr files::WatchNames kNames{"file watcher", "directory"};

std::optional<std::string_view> installed_at(const storage::IbtSettings& settings) {
    if (!settings.installed_at) return std::nullopt;
    return std::string_view(*settings.installed_at);
}

bool is_signed_in(const IbtWatcherState& state) { return state.sync != nullptr && state.sync->signed_in(); }

bool is_paused(const IbtWatcherState& state) {
    return state.processing_paused != nullptr && state.processing_paused->load(std::memory_order_acquire);
}

// A failed read counts as no automatic processing and a first run.
storage::IbtSettings read_settings(storage::Connection& connection, const core::Clock& clock) {
    auto settings = storage::load_ibt_settings(connection, clock);
    if (settings) return std::move(*settings);
    logger<"ibt::watcher">()->warn("Failed to get IBT settings: {}", settings.error().text());
    storage::IbtSettings fallback;
    fallback.auto_process_new_files = false;
    fallback.has_seen_file_list = false;
    return fallback;
}

// The file's own modification time; none when the file system gave none
// (the inspection then stamped the current time instead).
std::optional<core::WallTime> modification_time(const FoundIbtFile& found) {
    if (!found.raw_modified) return std::nullopt;
    return files::wall_time_from_file_time(*found.raw_modified);
}

// Known, not in the future and old enough that the simulator is done with it.
bool is_settled(const FoundIbtFile& found, core::WallTime now, std::chrono::seconds age) {
    return files::modified_at_least_ago(modification_time(found), now, age);
}

std::uint32_t saturating_add(std::uint32_t a, std::uint64_t b) {
    const std::uint64_t sum = std::uint64_t{a} + b;
    return sum > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                           : static_cast<std::uint32_t>(sum);
}

core::async::Executor blocking_pool(const IbtWatcherState& state, const core::async::Executor& fallback) {
    return state.analysis.blocking ? state.analysis.blocking : fallback;
}

// Registration of every listed file, in list order, and the start-up batches.
core::async::Task<void> auto_process_at_start(IbtWatcherState& state, std::vector<fs::path> files,
                                              std::size_t listed, std::uint32_t registered,
                                              std::uint32_t estimated_laps, const IbtWatcherConfig& config) {
    auto activity = files::enter_processing_activity(state.activity, files::ProcessingSource::iracing_watcher);

    const std::vector<fs::path> sized = files::smallest_first(std::move(files));

    const std::size_t total = sized.size();
    logger<"ibt::watcher">()->info("Auto-processing {} files in progressive batches (smallest first)", total);
    core::Json scan = core::Json::object();
    scan["totalFiles"] = listed;
    scan["newFiles"] = registered;
    scan["toProcess"] = total;
    scan["estimatedTotalLaps"] = estimated_laps;
    files::emit_file_activity(state.app, "bulk_scan_complete", "", "", scan);

    std::size_t completed = 0;
    std::size_t batch = 0;
    std::size_t next = 0;
    bool paused = false;
    while (next < total && !paused) {
        ++batch;
        const std::size_t end = std::min(total, next + (batch == 1 ? config.first_batch : config.later_batch));
        for (; next < end; ++next) {
            if (is_paused(state)) {
                logger<"ibt::watcher">()->info("Processing paused; the rest of the scan stays queued");
                paused = true;
                break;
            }
            co_await process_registered_file(state, sized[next]);
            ++completed;
            core::Json progress = core::Json::object();
            progress["total"] = total;
            progress["completed"] = completed;
            progress["batch"] = batch;
            files::emit_file_activity(state.app, "auto_process_progress", "", files::path_text(sized[next].filename()),
                               progress);
        }
        if (!paused && next < total) {
            logger<"ibt::watcher">()->debug("Batch {} complete ({}/{}), cooling down {}ms", batch, completed, total,
                            config.batch_pause.count());
            co_await core::async::sleep_for(config.batch_pause);
        }
    }
    logger<"ibt::watcher">()->info("Auto-processing complete: {}/{} files processed in {} batches", completed, total, batch);

    std::uint32_t sessions = 0;
    std::uint32_t laps = 0;
    {
        auto lock = co_await state.database.lock_async();
        if (auto counts = storage::count_ibt_files_by_status(*lock)) {
            sessions = counts->ready;
            laps = saturating_add(counts->total_laps, counts->pending_laps);
        }
    }
    if (state.app) {
        // Keys in byte order, as every event object.
        core::Json done = core::Json::object();
        done["laps"] = laps;
        done["processed"] = completed;
        done["sessions"] = sessions;
        done["total"] = total;
        state.app("ibt:batch-complete", done);
    }
}

// Turns the state's retry signal into the loop's outside signal. A wake-up
// taken after the run ended is handed back for the next run.
core::async::Task<void> follow_retry_signal(std::shared_ptr<core::async::Notify> retry,
                                            std::shared_ptr<files::WatchSignals> signals) {
    while (true) {
        co_await retry->notified();
        if (signals->over.load(std::memory_order_acquire)) {
            retry->notify_one();
            co_return;
        }
        signals->signal_pending.store(true, std::memory_order_release);
        signals->wake.notify_one();
    }
}

using RunEnd = std::expected<void, std::string>;

class WatcherRun {
public:
    WatcherRun(IbtWatcherState& state, fs::path folder, std::uint64_t seen_generation, IbtWatcherConfig config,
               core::async::Executor executor)
        : state_(state),
          watchdog_(*state.watchdog),
          folder_(std::move(folder)),
          config_(config),
          executor_(executor),
          loop_(executor, watchdog_.restart, seen_generation, state.events_dropped, config.queue_capacity) {}

    WatcherRun(const WatcherRun&) = delete;
    WatcherRun& operator=(const WatcherRun&) = delete;

    core::async::Task<RunEnd> run() {
        ZV_CO_TRY_VOID(loop_.open(folder_, kNames));
        if (state_.retry_signal) {
            core::async::spawn(executor_, "ibt watcher retry signal",
                               follow_retry_signal(state_.retry_signal, loop_.signals()));
        }

        co_await register_at_start();

        logger<"ibt::watcher">()->info("IBT watcher started, monitoring for new files");
        loop_.start_timers(config_.retry_period, config_.reconcile_period);
        co_return co_await loop_.run(
            watchdog_.health, kNames,
            files::WatchHandlers{"IBT", logger<"ibt::watcher">().get(), [this](const fs::path& path) { return on_file_changed(path); },
                          [this](const fs::path& path) { return on_file_removed(path); },
                          [this] { return on_retry_tick(); }, [this] { return on_reconcile_tick(); },
                          [this] { return on_retry_signal(); }});
    }

private:
    const core::Clock& clock() const { return state_.clock_or_system(); }

    core::async::Task<void> register_at_start() {
        auto listed = list_ibt_files(folder_);
        if (!listed) {
            logger<"ibt::watcher">()->warn("Failed to read telemetry directory: {}", listed.error().message);
            co_return;
        }
        logger<"ibt::watcher">()->info("Found {} IBT files in telemetry directory", listed->size());

        const bool signed_in = is_signed_in(state_);
        storage::IbtSettings settings;
        {
            auto lock = co_await state_.database.lock_async();
            settings = read_settings(*lock, clock());
        }
        if (!settings.has_seen_file_list) {
            logger<"ibt::watcher">()->info(
                "First run detected - registering files but not auto-processing. User should open File Manager to "
                "review.");
        }
        const bool auto_process = files::should_auto_process(signed_in, settings);

        const KnownFileIndex index = co_await load_known_file_index(state_.database);
        std::uint32_t registered = 0;
        std::uint32_t pre_install = 0;
        std::uint32_t estimated_laps = 0;
        std::vector<fs::path> to_process;
        for (const fs::path& path : *listed) {
            const auto found = inspect_ibt_file(path, index, clock());
            if (!found) {
                logger<"ibt::watcher">()->warn("Failed to get metadata for {}: {}", files::path_text(path), found.error().message);
                continue;
            }
            storage::Result<storage::FileRegistration> registration;
            {
                auto lock = co_await state_.database.lock_async();
                registration = register_found_file(*lock, *found, clock());
            }
            if (!registration) {
                logger<"ibt::watcher">()->warn("Failed to register IBT file {}: {}", found->path_text, registration.error().text());
                continue;
            }
            if (!registration->inserted || found->size_bytes > kMaxIbtFileBytes) continue;
            ++registered;
            estimated_laps = saturating_add(estimated_laps, found->estimated_laps.value_or(0));
            if (auto_process && is_settled(*found, clock().wall_now(), config_.settle_age)) {
                if (files::is_later_timestamp(found->modified_at, installed_at(settings))) {
                    to_process.push_back(path);
                } else {
                    ++pre_install;
                }
            }
        }

        if (registered > 0) logger<"ibt::watcher">()->info("Registered {} new IBT files", registered);
        if (pre_install > 0) {
            logger<"ibt::watcher">()->info("Skipped {} pre-install files (modified before installed_at cutoff)", pre_install);
        }
        if (to_process.empty()) co_return;
        if (is_paused(state_)) {
            logger<"ibt::watcher">()->info("Processing paused; {} new files stay queued until it resumes", to_process.size());
            co_return;
        }
        co_await auto_process_at_start(state_, std::move(to_process), listed->size(), registered, estimated_laps,
                                       config_);
    }

    core::async::Task<void> on_file_removed(const fs::path& path) {
        if (!files::extension_equals_ignore_case(path, "ibt")) co_return;
        co_await files::forget_removed_file(state_.database, blocking_pool(state_, executor_),
                                            core::SimulatorKind::iracing, path, "IBT", *logger<"ibt::watcher">());
    }

    core::async::Task<void> on_retry_signal() {
        logger<"ibt::watcher">()->info("Retry signal received (iRacing stopped?), checking deferred files");
        co_await core::async::sleep_for(config_.retry_signal_delay);
        co_await retry_deferred_files(state_, config_);
    }

    core::async::Task<void> on_file_changed(const fs::path& path) {
        if (!files::extension_equals_ignore_case(path, "ibt")) co_return;

        const auto now = clock().monotonic_now();
        std::erase_if(state_.debounce, [&](const auto& entry) { return now - entry.second >= config_.debounce; });
        if (state_.debounce.contains(path)) co_return;
        state_.debounce.emplace(path, now);

        const auto found = inspect_ibt_file_unindexed(path, clock());
        if (!found) {
            logger<"ibt::watcher">()->warn("Failed to get metadata for {}: {}", files::path_text(path), found.error().message);
            co_return;
        }

        const bool signed_in = is_signed_in(state_);
        bool inserted = false;
        bool eligible = false;
        {
            auto lock = co_await state_.database.lock_async();
            auto registration = register_found_file(*lock, *found, clock());
            if (!registration) {
                logger<"ibt::watcher">()->warn("Failed to register IBT file {}: {}", found->path_text, registration.error().text());
                co_return;
            }
            const storage::IbtSettings settings = read_settings(*lock, clock());
            inserted = registration->inserted;
            const bool queued = inserted || (registration->status == storage::file_status_text(
                                                                         TelemetryFileStatus::discovered) &&
                                             found->size_bytes <= kMaxIbtFileBytes);
            const std::string& modified = inserted ? found->modified_at : registration->file_modified_at;
            eligible = files::should_auto_process(signed_in, settings) && queued &&
                       files::is_later_timestamp(modified, installed_at(settings));
        }
        if (inserted) logger<"ibt::watcher">()->info("Registered new IBT file: {}", found->file_name);

        if (!eligible || is_paused(state_) || !is_settled(*found, clock().wall_now(), config_.settle_age)) co_return;
        if (!probe_file_readable(path)) co_return;
        auto activity = files::enter_processing_activity(state_.activity, files::ProcessingSource::iracing_watcher);
        co_await process_registered_file(state_, path);
    }

    core::async::Task<void> on_retry_tick() {
        if (state_.events_dropped->exchange(false, std::memory_order_acq_rel)) {
            logger<"ibt::watcher">()->warn("IBT watcher dropped events under load; listing the folder");
            co_await reconcile_ibt_folder(state_, folder_, config_);
        }
        co_await files::recover_stranded_rows(state_.database, state_.registry->claims(), clock(), config_.stranded_age,
                                       *logger<"ibt::watcher">());
        co_await retry_deferred_files(state_, config_);
    }

    core::async::Task<bool> on_reconcile_tick() {
        const bool dropped = state_.events_dropped->exchange(false, std::memory_order_acq_rel);
        const std::uint32_t missed = co_await reconcile_ibt_folder(state_, folder_, config_);
        co_return files::restart_after_missed_files(watchdog_, "IBT", kNames, missed, dropped);
    }

    IbtWatcherState& state_;
    files::WatchdogHandle& watchdog_;
    fs::path folder_;
    IbtWatcherConfig config_;
    core::async::Executor executor_;
    files::WatchLoop loop_;
};

}  // namespace

core::async::Task<std::expected<void, std::string>> start_ibt_watcher(IbtWatcherState& state, fs::path folder,
                                                                       std::uint64_t seen_generation,
                                                                       IbtWatcherConfig config) {
    if (!state.watchdog) co_return std::unexpected(std::string("The IBT watcher was started without its watchdog"));
    const core::async::Executor executor = co_await asio::this_coro::executor;
    WatcherRun run(state, std::move(folder), seen_generation, config, executor);
    co_return co_await run.run();
}

core::async::Task<std::uint32_t> reconcile_ibt_folder(IbtWatcherState& state, fs::path folder,
                                                      IbtWatcherConfig config) {
    const core::Clock& clock = state.clock_or_system();
    const core::async::Executor pool = blocking_pool(state, co_await asio::this_coro::executor);

    // What is in the folder now, measured against what is registered.
    KnownFileIndex index = co_await load_known_file_index(state.database);
    auto list_and_inspect = [&folder, &clock, index = std::move(index)]()
        -> std::expected<std::vector<FoundIbtFile>, telemetry::IoError> {
        auto listed = ZV_TRY(list_ibt_files(folder));
        std::vector<FoundIbtFile> found;
        found.reserve(listed.size());
        for (const fs::path& path : listed) {
            if (auto file = inspect_ibt_file(path, index, clock)) found.push_back(std::move(*file));
        }
        return found;
    };
    auto inspected = co_await core::async::run_blocking(pool, std::move(list_and_inspect));
    if (!inspected) {
        logger<"ibt::watcher">()->warn("IBT reconcile could not list {}: {}", files::path_text(folder), inspected.error().message);
        co_return 0;
    }

    std::vector<files::ListedFile> listed;
    listed.reserve(inspected->size());
    for (FoundIbtFile& found : *inspected) {
        files::ListedFile file{found.path_text, found.file_name, modification_time(found), {}};
        file.register_row = [&clock, found = std::move(found)](storage::Connection& connection) {
            return files::inserted_row(register_found_file(connection, found, clock));
        };
        listed.push_back(std::move(file));
    }
    const files::ListingContext context{
        state.database, pool, core::SimulatorKind::iracing, "IBT", *logger<"ibt::watcher">(), clock, config.missed_age};
    const std::uint64_t missed = co_await files::settle_folder_listing(
        context, std::move(listed), state.watchdog ? &state.watchdog->health : nullptr);
    co_return static_cast<std::uint32_t>(std::min<std::uint64_t>(missed, std::numeric_limits<std::uint32_t>::max()));
}

core::async::Task<void> retry_deferred_files(IbtWatcherState& state, IbtWatcherConfig config) {
    if (is_paused(state)) co_return;
    const core::Clock& clock = state.clock_or_system();
    const bool signed_in = is_signed_in(state);

    storage::IbtSettings settings;
    std::vector<storage::IbtFileRecord> rows;
    {
        auto lock = co_await state.database.lock_async();
        settings = read_settings(*lock, clock);
        if (!files::should_auto_process(signed_in, settings)) co_return;

        const std::string cutoff = files::pre_install_query_cutoff(settings.installed_at);
        auto found = storage::discovered_ibt_files_after(*lock, cutoff);
        if (!found) co_return;
        rows = std::move(*found);
    }

    // Files from before the installation are left to the user.
    std::vector<const storage::IbtFileRecord*> candidates;
    for (const auto& row : rows) {
        if (files::is_later_timestamp(row.file_modified_at, installed_at(settings))) candidates.push_back(&row);
    }
    const std::size_t pre_install = rows.size() - candidates.size();

    std::vector<std::string_view> candidate_paths;
    for (const auto* row : candidates) candidate_paths.push_back(row->file_path);
    std::vector<std::string_view> waiting;
    for (const auto& row : rows) waiting.push_back(row.file_path);
    const std::vector<std::size_t> picked =
        files::rotate_retry_batch(state.retry_rotation, state.retry_tick, candidate_paths, waiting, config.retry_batch);
    const std::size_t left_for_later = candidates.size() - picked.size();

    // Files the simulator still writes wait for a later tick.
    std::vector<const storage::IbtFileRecord*> accessible;
    for (const std::size_t i : picked) {
        if (probe_file_readable(fs::path(candidates[i]->file_path))) accessible.push_back(candidates[i]);
    }
    if (accessible.empty()) co_return;

    logger<"ibt::watcher">()->info(
        "Retrying {} deferred files now accessible (Discovered status; {} left for later ticks, {} pre-install files "
        "skipped)",
        accessible.size(), left_for_later, pre_install);
    auto activity = files::enter_processing_activity(state.activity, files::ProcessingSource::iracing_watcher);
    for (const storage::IbtFileRecord* row : accessible) {
        if (is_paused(state)) break;
        logger<"ibt::watcher">()->debug("Processing deferred file: {}", row->file_name);
        const fs::path path(row->file_path);
        co_await process_registered_file(state, path);
    }
}

}  // namespace zv::ibt
