#include "ibt/watcher.hpp"

#include "core/log.hpp"
#include "ibt/file_events.hpp"
#include "ibt/found_file.hpp"
#include "ibt/registered_file.hpp"
#include "ibt/watcher_health.hpp"
#include "storage/file_list.hpp"
#include "storage/file_registry.hpp"
#include "storage/time_text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <random>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace zv::ibt {

namespace {

namespace fs = std::filesystem;
using storage::TelemetryFileStatus;

std::shared_ptr<spdlog::logger> logger() {
    static const auto log = core::log::target("ibt::watcher");
    return log;
}

// 100 ns intervals from 1601-01-01 to 1970-01-01, and the unit of a Windows file time.
constexpr std::int64_t kFileTimeUnixOffset = 116'444'736'000'000'000;
using FileTimeTicks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;

// A tick taken this soon after it was due still counts as on time.
constexpr std::chrono::milliseconds kTickTolerance{5};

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
    logger()->warn("Failed to get IBT settings: {}", settings.error().text());
    storage::IbtSettings fallback;
    fallback.auto_process_new_files = false;
    fallback.has_seen_file_list = false;
    return fallback;
}

// The file's own modification time; none when the file system gave none
// (the inspection then stamped the current time instead).
std::optional<core::WallTime> modification_time(const FoundIbtFile& found) {
    if (!found.raw_modified || *found.raw_modified <= kFileTimeUnixOffset) return std::nullopt;
    return core::WallTime(
        std::chrono::duration_cast<core::WallTime::duration>(FileTimeTicks(*found.raw_modified - kFileTimeUnixOffset)));
}

// Known, not in the future and old enough that the simulator is done with it.
bool is_settled(const FoundIbtFile& found, core::WallTime now, std::chrono::seconds age) {
    const auto modified = modification_time(found);
    return modified && *modified <= now && now - *modified >= age;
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
    auto activity = enter_processing_activity(state.activity, ProcessingSource::iracing_watcher);

    struct Sized {
        fs::path path;
        std::uintmax_t size;
    };
    std::vector<Sized> sized;
    sized.reserve(files.size());
    for (auto& path : files) {
        std::error_code ec;
        const std::uintmax_t size = fs::file_size(path, ec);
        sized.push_back(Sized{std::move(path), ec ? std::numeric_limits<std::uintmax_t>::max() : size});
    }
    std::stable_sort(sized.begin(), sized.end(), [](const Sized& a, const Sized& b) { return a.size < b.size; });

    const std::size_t total = sized.size();
    logger()->info("Auto-processing {} files in progressive batches (smallest first)", total);
    core::Json scan = core::Json::object();
    scan["totalFiles"] = listed;
    scan["newFiles"] = registered;
    scan["toProcess"] = total;
    scan["estimatedTotalLaps"] = estimated_laps;
    emit_file_activity(state.app, "bulk_scan_complete", "", "", scan);

    std::size_t completed = 0;
    std::size_t batch = 0;
    std::size_t next = 0;
    bool paused = false;
    while (next < total && !paused) {
        ++batch;
        const std::size_t end = std::min(total, next + (batch == 1 ? config.first_batch : config.later_batch));
        for (; next < end; ++next) {
            if (is_paused(state)) {
                logger()->info("Processing paused; the rest of the scan stays queued");
                paused = true;
                break;
            }
            co_await process_registered_file(state, sized[next].path);
            ++completed;
            core::Json progress = core::Json::object();
            progress["total"] = total;
            progress["completed"] = completed;
            progress["batch"] = batch;
            emit_file_activity(state.app, "auto_process_progress", "", path_text(sized[next].path.filename()),
                               progress);
        }
        if (!paused && next < total) {
            logger()->debug("Batch {} complete ({}/{}), cooling down {}ms", batch, completed, total,
                            config.batch_pause.count());
            co_await core::async::sleep_for(config.batch_pause);
        }
    }
    logger()->info("Auto-processing complete: {}/{} files processed in {} batches", completed, total, batch);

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

core::async::Task<void> recover_stranded_files(IbtWatcherState& state, const IbtWatcherConfig& config) {
    const core::Clock& clock = state.clock_or_system();
    const std::string cutoff = storage::rfc3339_text(clock.wall_now() - config.stranded_age);
    auto lock = co_await state.database.lock_async();
    auto recovered = storage::recover_stranded_processing_files(*lock, cutoff, state.registry->claims(), clock);
    if (!recovered) logger()->warn("Could not recover stale processing files: {}", recovered.error().text());
}

// What a run shares with the notification thread and its helper task.
struct RunSignals {
    explicit RunSignals(core::async::Executor executor) : wake(std::move(executor)) {}
    // Something may be ready; the loop looks at every source when woken.
    core::async::Notify wake;
    std::atomic<bool> retry_pending{false};
    std::atomic<bool> over{false};
};

// Turns the state's retry signal into a flag the loop can look at. A wake-up
// taken after the run ended is handed back for the next run.
core::async::Task<void> follow_retry_signal(std::shared_ptr<core::async::Notify> retry,
                                            std::shared_ptr<RunSignals> signals) {
    while (true) {
        co_await retry->notified();
        if (signals->over.load(std::memory_order_acquire)) {
            retry->notify_one();
            co_return;
        }
        signals->retry_pending.store(true, std::memory_order_release);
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
          seen_generation_(seen_generation),
          config_(config),
          executor_(executor),
          signals_(std::make_shared<RunSignals>(executor)),
          wake_timer_(executor) {}

    WatcherRun(const WatcherRun&) = delete;
    WatcherRun& operator=(const WatcherRun&) = delete;

    ~WatcherRun() {
        signals_->over.store(true, std::memory_order_release);
        // The notification thread ends here, before the queue it feeds can go.
        watch_.reset();
        wake_timer_.cancel();
    }

    core::async::Task<RunEnd> run() {
        auto signals = signals_;
        queue_ = std::make_shared<FolderEventQueue>(config_.queue_capacity, state_.events_dropped,
                                                    [signals] { signals->wake.notify_one(); });
        auto watch = platform::create_folder_watch(
            [queue = queue_](platform::FolderEvent event) { queue->offer(std::move(event)); });
        if (!watch) co_return std::unexpected("Failed to create file watcher: " + watch.error());
        watch_ = std::move(*watch);
        if (auto watching = watch_->watch(folder_); !watching) {
            co_return std::unexpected("Failed to watch directory: " + watching.error());
        }
        restart_subscription_.emplace(watchdog_.restart.subscribe([signals] { signals->wake.notify_one(); }));
        if (state_.retry_signal) {
            core::async::spawn(executor_, "ibt watcher retry signal", follow_retry_signal(state_.retry_signal, signals));
        }

        co_await register_at_start();

        logger()->info("IBT watcher started, monitoring for new files");
        retry_interval_.emplace(make_watch_interval(config_.retry_period));
        reconcile_interval_.emplace(make_watch_interval(config_.reconcile_period));
        co_return co_await main_loop();
    }

private:
    enum class Source { restart, event, retry_tick, reconcile_tick, retry_signal };

    const core::Clock& clock() const { return state_.clock_or_system(); }

    core::async::Task<void> register_at_start() {
        auto listed = list_ibt_files(folder_);
        if (!listed) {
            logger()->warn("Failed to read telemetry directory: {}", listed.error().message);
            co_return;
        }
        logger()->info("Found {} IBT files in telemetry directory", listed->size());

        const bool signed_in = is_signed_in(state_);
        storage::IbtSettings settings;
        {
            auto lock = co_await state_.database.lock_async();
            settings = read_settings(*lock, clock());
        }
        if (!settings.has_seen_file_list) {
            logger()->info(
                "First run detected - registering files but not auto-processing. User should open File Manager to "
                "review.");
        }
        const bool auto_process = should_auto_process(signed_in, settings);

        const KnownFileIndex index = co_await load_known_file_index(state_.database);
        std::uint32_t registered = 0;
        std::uint32_t pre_install = 0;
        std::uint32_t estimated_laps = 0;
        std::vector<fs::path> to_process;
        for (const fs::path& path : *listed) {
            const auto found = inspect_ibt_file(path, index, clock());
            if (!found) {
                logger()->warn("Failed to get metadata for {}: {}", path_text(path), found.error().message);
                continue;
            }
            storage::Result<storage::FileRegistration> registration;
            {
                auto lock = co_await state_.database.lock_async();
                registration = register_found_file(*lock, *found, clock());
            }
            if (!registration) {
                logger()->warn("Failed to register IBT file {}: {}", found->path_text, registration.error().text());
                continue;
            }
            if (!registration->inserted || found->size_bytes > kMaxIbtFileBytes) continue;
            ++registered;
            estimated_laps = saturating_add(estimated_laps, found->estimated_laps.value_or(0));
            if (auto_process && is_settled(*found, clock().wall_now(), config_.settle_age)) {
                if (is_later_timestamp(found->modified_at, installed_at(settings))) {
                    to_process.push_back(path);
                } else {
                    ++pre_install;
                }
            }
        }

        if (registered > 0) logger()->info("Registered {} new IBT files", registered);
        if (pre_install > 0) {
            logger()->info("Skipped {} pre-install files (modified before installed_at cutoff)", pre_install);
        }
        if (to_process.empty()) co_return;
        if (is_paused(state_)) {
            logger()->info("Processing paused; {} new files stay queued until it resumes", to_process.size());
            co_return;
        }
        co_await auto_process_at_start(state_, std::move(to_process), listed->size(), registered, estimated_laps,
                                       config_);
    }

    // Sources that are ready now, in a fresh random order, so that none is favoured.
    std::vector<Source> ready_sources() {
        const auto now = std::chrono::steady_clock::now();
        std::vector<Source> ready;
        if (watchdog_.restart.generation() != seen_generation_) ready.push_back(Source::restart);
        if (queue_->ready()) ready.push_back(Source::event);
        if (retry_interval_->deadline() <= now) ready.push_back(Source::retry_tick);
        if (reconcile_interval_->deadline() <= now) ready.push_back(Source::reconcile_tick);
        if (signals_->retry_pending.load(std::memory_order_acquire)) ready.push_back(Source::retry_signal);
        std::shuffle(ready.begin(), ready.end(), random_);
        return ready;
    }

    core::async::Task<void> wait_for_something() {
        wake_timer_.expires_at(std::min(retry_interval_->deadline(), reconcile_interval_->deadline()));
        wake_timer_.async_wait([signals = signals_](const asio::error_code& ec) {
            if (!ec) signals->wake.notify_one();
        });
        co_await signals_->wake.notified();
    }

    core::async::Task<RunEnd> main_loop() {
        while (true) {
            const auto ready = ready_sources();
            if (ready.empty()) {
                co_await wait_for_something();
                continue;
            }
            std::optional<RunEnd> end;
            switch (ready.front()) {
                case Source::restart:
                    logger()->info("IBT watcher restart requested (telemetry folder changed)");
                    end = RunEnd{};
                    break;
                case Source::event:
                    end = co_await handle_event();
                    break;
                case Source::retry_tick:
                    retry_interval_->take_if_due(std::chrono::steady_clock::now());
                    co_await on_retry_tick();
                    break;
                case Source::reconcile_tick:
                    reconcile_interval_->take_if_due(std::chrono::steady_clock::now());
                    end = co_await on_reconcile_tick();
                    break;
                case Source::retry_signal:
                    signals_->retry_pending.store(false, std::memory_order_release);
                    logger()->info("Retry signal received (iRacing stopped?), checking deferred files");
                    co_await core::async::sleep_for(config_.retry_signal_delay);
                    co_await retry_deferred_files(state_, config_);
                    break;
            }
            if (end) co_return std::move(*end);
        }
    }

    core::async::Task<std::optional<RunEnd>> handle_event() {
        auto item = queue_->take();
        if (!item) co_return std::nullopt;
        if (std::holds_alternative<FolderEventQueue::Closed>(*item)) {
            co_return RunEnd(std::unexpected(std::string("File watcher stopped delivering events")));
        }
        auto& event = std::get<platform::FolderEvent>(*item);
        note_watcher_event(watchdog_.health);
        switch (event.kind) {
            case platform::FolderEventKind::error:
                co_return RunEnd(std::unexpected("File watcher reported an error: " + event.error));
            case platform::FolderEventKind::created:
            case platform::FolderEventKind::modified:
                co_await on_file_changed(event.path);
                break;
            case platform::FolderEventKind::removed:
                co_await on_file_removed(event.path);
                break;
            case platform::FolderEventKind::overflow:
            case platform::FolderEventKind::closed:
                break;
        }
        co_return std::nullopt;
    }

    core::async::Task<void> on_file_changed(const fs::path& path) {
        if (!extension_equals_ignore_case(path, "ibt")) co_return;

        const auto now = clock().monotonic_now();
        std::erase_if(state_.debounce, [&](const auto& entry) { return now - entry.second >= config_.debounce; });
        if (state_.debounce.contains(path)) co_return;
        state_.debounce.emplace(path, now);

        const auto found = inspect_ibt_file_unindexed(path, clock());
        if (!found) {
            logger()->warn("Failed to get metadata for {}: {}", path_text(path), found.error().message);
            co_return;
        }

        const bool signed_in = is_signed_in(state_);
        bool inserted = false;
        bool eligible = false;
        {
            auto lock = co_await state_.database.lock_async();
            auto registration = register_found_file(*lock, *found, clock());
            if (!registration) {
                logger()->warn("Failed to register IBT file {}: {}", found->path_text, registration.error().text());
                co_return;
            }
            const storage::IbtSettings settings = read_settings(*lock, clock());
            inserted = registration->inserted;
            const bool queued = inserted || (registration->status == storage::file_status_text(
                                                                         TelemetryFileStatus::discovered) &&
                                             found->size_bytes <= kMaxIbtFileBytes);
            const std::string& modified = inserted ? found->modified_at : registration->file_modified_at;
            eligible = should_auto_process(signed_in, settings) && queued &&
                       is_later_timestamp(modified, installed_at(settings));
        }
        if (inserted) logger()->info("Registered new IBT file: {}", found->file_name);

        if (!eligible || is_paused(state_) || !is_settled(*found, clock().wall_now(), config_.settle_age)) co_return;
        if (!probe_file_readable(path)) co_return;
        auto activity = enter_processing_activity(state_.activity, ProcessingSource::iracing_watcher);
        co_await process_registered_file(state_, path);
    }

    core::async::Task<void> on_file_removed(const fs::path& path) {
        if (!extension_equals_ignore_case(path, "ibt")) co_return;
        // Named first: g++ 12 destroys a capturing temporary of a co_await expression twice.
        auto ask = [path] { return storage::is_file_removed(path); };
        const bool gone = co_await core::async::run_blocking(blocking_pool(state_, executor_), std::move(ask));
        if (!gone) co_return;
        auto lock = co_await state_.database.lock_async();
        auto row = storage::get_ibt_file_by_path(*lock, path_text(path));
        if (!row || !*row) co_return;
        const std::vector<std::string> ids{(*row)->id};
        auto removed = storage::prune_discovered_files(*lock, storage::FileKind::ibt, ids);
        if (removed && *removed > 0) logger()->info("Forgot deleted IBT file {}", (*row)->file_name);
    }

    core::async::Task<void> on_retry_tick() {
        if (state_.events_dropped->exchange(false, std::memory_order_acq_rel)) {
            logger()->warn("IBT watcher dropped events under load; listing the folder");
            co_await reconcile_ibt_folder(state_, folder_, config_);
        }
        co_await recover_stranded_files(state_, config_);
        co_await retry_deferred_files(state_, config_);
    }

    core::async::Task<std::optional<RunEnd>> on_reconcile_tick() {
        const bool dropped = state_.events_dropped->exchange(false, std::memory_order_acq_rel);
        const std::uint32_t missed = co_await reconcile_ibt_folder(state_, folder_, config_);
        // Files missed while events were being dropped say nothing about the notifications.
        if (missed == 0 || dropped) co_return std::nullopt;
        const std::uint32_t earlier = watchdog_.missed_files.fetch_add(1, std::memory_order_acq_rel);
        log_missed_files("IBT", missed, missed_files_kind(earlier));
        if (missed_files_kind(earlier) == MissedFilesKind::again_not_restarting) co_return std::nullopt;
        mark_watcher_stopped(watchdog_.health, fmt::format("File watcher missed {} file(s); restarted it", missed));
        co_return RunEnd{};
    }

    IbtWatcherState& state_;
    WatchdogHandle& watchdog_;
    fs::path folder_;
    std::uint64_t seen_generation_;
    IbtWatcherConfig config_;
    core::async::Executor executor_;
    std::shared_ptr<RunSignals> signals_;
    std::shared_ptr<FolderEventQueue> queue_;
    std::unique_ptr<platform::FolderWatch> watch_;
    std::optional<RestartSignal::Subscription> restart_subscription_;
    std::optional<WatchInterval> retry_interval_;
    std::optional<WatchInterval> reconcile_interval_;
    asio::steady_timer wake_timer_;
    std::mt19937 random_{std::random_device{}()};
};

}  // namespace

WatchInterval::WatchInterval(std::chrono::steady_clock::duration period, core::MonotonicTime start)
    : period_(period), deadline_(start + period) {}

bool WatchInterval::take_if_due(core::MonotonicTime now) {
    if (now < deadline_) return false;
    // On time the rhythm is kept; a late tick puts the next one a whole period after it.
    deadline_ = now - deadline_ <= kTickTolerance ? deadline_ + period_ : now + period_;
    return true;
}

WatchInterval make_watch_interval(std::chrono::steady_clock::duration period) {
    return WatchInterval(period, std::chrono::steady_clock::now());
}

FolderEventQueue::FolderEventQueue(std::size_t capacity, std::shared_ptr<std::atomic<bool>> events_dropped,
                                   std::function<void()> wake)
    : capacity_(capacity), events_dropped_(std::move(events_dropped)), wake_(std::move(wake)) {}

void FolderEventQueue::offer(platform::FolderEvent event) {
    {
        std::lock_guard lock(mutex_);
        switch (event.kind) {
            case platform::FolderEventKind::closed:
                closed_ = true;
                break;
            case platform::FolderEventKind::error:
                if (!error_) error_ = std::move(event);
                break;
            case platform::FolderEventKind::overflow:
                events_dropped_->store(true, std::memory_order_release);
                break;
            case platform::FolderEventKind::created:
            case platform::FolderEventKind::modified:
            case platform::FolderEventKind::removed:
                if (events_.size() < capacity_) {
                    events_.push_back(std::move(event));
                } else {
                    events_dropped_->store(true, std::memory_order_release);
                }
                break;
        }
    }
    if (wake_) wake_();
}

std::optional<FolderEventQueue::Item> FolderEventQueue::take() {
    std::lock_guard lock(mutex_);
    if (!events_.empty()) {
        platform::FolderEvent event = std::move(events_.front());
        events_.pop_front();
        return Item(std::move(event));
    }
    if (error_) {
        platform::FolderEvent event = std::move(*error_);
        error_.reset();
        // The error is handed out once; later takes go on to the end of the stream.
        return Item(std::move(event));
    }
    if (closed_) return Item(Closed{});
    return std::nullopt;
}

bool FolderEventQueue::ready() const {
    std::lock_guard lock(mutex_);
    return !events_.empty() || error_.has_value() || closed_;
}

bool should_auto_process(bool signed_in, const storage::IbtSettings& settings) {
    return signed_in && settings.auto_process_new_files && settings.has_seen_file_list;
}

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
        auto listed = list_ibt_files(folder);
        if (!listed) return std::unexpected(std::move(listed.error()));
        std::vector<FoundIbtFile> found;
        found.reserve(listed->size());
        for (const fs::path& path : *listed) {
            if (auto file = inspect_ibt_file(path, index, clock)) found.push_back(std::move(*file));
        }
        return found;
    };
    auto inspected = co_await core::async::run_blocking(pool, std::move(list_and_inspect));
    if (!inspected) {
        logger()->warn("IBT reconcile could not list {}: {}", path_text(folder), inspected.error().message);
        co_return 0;
    }

    // Rows waiting for files that are no longer there.
    std::vector<storage::DiscoveredFile> discovered;
    {
        auto lock = co_await state.database.lock_async();
        auto rows = storage::discovered_ibt_files(*lock);
        if (rows) {
            discovered = std::move(*rows);
        } else {
            logger()->warn("IBT reconcile could not read the discovered files: {}", rows.error().text());
        }
    }
    auto find_gone = [&discovered] {
        std::vector<std::string> ids;
        for (const auto& row : discovered) {
            if (storage::is_file_removed(fs::path(row.file_path))) ids.push_back(row.id);
        }
        return ids;
    };
    std::vector<std::string> gone_ids = co_await core::async::run_blocking(pool, std::move(find_gone));
    const core::WallTime listed_at = clock.wall_now();

    std::uint32_t missed = 0;
    {
        auto lock = co_await state.database.lock_async();
        if (!gone_ids.empty()) {
            auto pruned = storage::prune_discovered_files(*lock, storage::FileKind::ibt, gone_ids);
            if (!pruned) {
                logger()->warn("IBT reconcile prune failed: {}", pruned.error().text());
            } else if (*pruned > 0) {
                logger()->info("IBT reconcile pruned {} missing files", *pruned);
            }
        }
        // Registers, never processes.
        for (const FoundIbtFile& found : *inspected) {
            auto registration = register_found_file(*lock, found, clock);
            if (!registration) {
                logger()->warn("IBT reconcile could not register {}: {}", found.path_text, registration.error().text());
                continue;
            }
            if (!registration->inserted) continue;
            const auto modified = modification_time(found);
            if (modified && listed_at - *modified >= config.missed_age) ++missed;
            logger()->info("IBT reconcile registered {}", found.file_name);
        }
    }
    if (state.watchdog) note_watcher_reconcile(state.watchdog->health);
    co_return missed;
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
        if (!should_auto_process(signed_in, settings)) co_return;

        // Rows up to a day older than the installation are read too, so that the
        // log can say how many files from before it were passed over.
        std::string cutoff;
        if (settings.installed_at) {
            if (auto installed = core::parse_rfc3339(*settings.installed_at)) {
                cutoff = storage::rfc3339_text(*installed - std::chrono::seconds(86'400));
            }
        }
        const std::string sql = fmt::format(
            "SELECT {}, {} FROM ibt_files WHERE status = 'discovered' AND file_modified_at > ?1 "
            "ORDER BY file_modified_at DESC",
            storage::kIbtFileColumns, storage::upload_state_case_sql(storage::FileKind::ibt));
        auto statement = lock->prepare(sql);
        if (!statement || !statement->bind(1, cutoff)) co_return;
        while (true) {
            auto has_row = statement->step();
            if (!has_row) co_return;
            if (!*has_row) break;
            auto row = storage::map_ibt_file_row(*statement);
            if (!row) co_return;
            rows.push_back(std::move(*row));
        }
    }

    // Files from before the installation are left to the user.
    std::vector<const storage::IbtFileRecord*> candidates;
    for (const auto& row : rows) {
        if (is_later_timestamp(row.file_modified_at, installed_at(settings))) candidates.push_back(&row);
    }
    const std::size_t pre_install = rows.size() - candidates.size();

    // Least recently tried first; a path never tried counts as tick 0.
    const auto tick_of = [&state](const storage::IbtFileRecord* row) {
        const auto found = state.retry_rotation.find(row->file_path);
        return found == state.retry_rotation.end() ? std::uint64_t{0} : found->second;
    };
    std::stable_sort(candidates.begin(), candidates.end(),
                     [&](const auto* a, const auto* b) { return tick_of(a) < tick_of(b); });
    const std::size_t batch_size = std::min(candidates.size(), config.retry_batch);
    const std::size_t left_for_later = candidates.size() - batch_size;

    // The rotation forgets paths that are no longer waiting.
    ++state.retry_tick;
    for (std::size_t i = 0; i < batch_size; ++i) state.retry_rotation[candidates[i]->file_path] = state.retry_tick;
    std::unordered_set<std::string_view> waiting;
    for (const auto& row : rows) waiting.insert(row.file_path);
    std::erase_if(state.retry_rotation, [&waiting](const auto& entry) { return !waiting.contains(entry.first); });

    // Files the simulator still writes wait for a later tick.
    std::vector<const storage::IbtFileRecord*> accessible;
    for (std::size_t i = 0; i < batch_size; ++i) {
        if (probe_file_readable(fs::path(candidates[i]->file_path))) accessible.push_back(candidates[i]);
    }
    if (accessible.empty()) co_return;

    logger()->info(
        "Retrying {} deferred files now accessible (Discovered status; {} left for later ticks, {} pre-install files "
        "skipped)",
        accessible.size(), left_for_later, pre_install);
    auto activity = enter_processing_activity(state.activity, ProcessingSource::iracing_watcher);
    for (const storage::IbtFileRecord* row : accessible) {
        if (is_paused(state)) break;
        logger()->debug("Processing deferred file: {}", row->file_name);
        const fs::path path(row->file_path);
        co_await process_registered_file(state, path);
    }
}

}  // namespace zv::ibt
