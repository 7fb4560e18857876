/*
 * Runs one telemetry folder watch from start to end and holds the helpers its handlers need for
 * listings, retries and file ages. The watch callback fills a bounded queue and wakes the loop;
 * the loop looks at its sources, picks a ready one at random and hands it to a handler, then looks
 * again. Callbacks hold the queue and the signals through shared pointers, not the loop itself, so
 * a late one finds them alive. Call open(), then start_timers(), then run(). Database helpers do
 * their file checks on the blocking executor before they take the database lock for changes.
 */
#include "files/watch_loop.hpp"

#include "files/file_events.hpp"
#include "files/paths.hpp"
#include "core/log_fmt.hpp"
#include "core/async_impl.hpp"
#include "storage/time_text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <unordered_set>
#include <utility>

#include <asio/error_code.hpp>

namespace zv::files {

namespace {

namespace fs = std::filesystem;

// A tick taken this soon after it was due still counts as on time.
constexpr std::chrono::milliseconds kTickTolerance{5};

// 100 ns intervals from 1601-01-01 to 1970-01-01, and the unit of a Windows file time.
constexpr std::int64_t kFileTimeUnixOffset = 116'444'736'000'000'000;
using FileTimeTicks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;

// A link in the telemetry folder is not a recording of its own: the simulator
// writes plain files, a link to one of them would store its sessions twice,
// and a link to anywhere else is refused when processed. So links are never
// registered, and a row for one would only sit there failing.
bool is_link(const fs::path& path) {
    // The link itself is examined, not its target. An error counts as "not a link", so a file that
    // vanished right after its notification still reaches the handler.
    std::error_code ec;
    return fs::is_symlink(path, ec);
}

// "LMU file watcher" stays as it is; "file watcher" starts a sentence as "File watcher".
std::string sentence_start(std::string_view text) {
    // The conversion covers ASCII a to z, where capitals lie 32 lower: 'f' (102) becomes 'F' (70).
    // Empty text and text that starts otherwise come back unchanged.
    std::string out(text);
    if (!out.empty() && out.front() >= 'a' && out.front() <= 'z') out.front() = static_cast<char>(out.front() - 32);
    return out;
}

}  // namespace

// `seen_generation` is the restart generation the caller has already acted on. If the signal has
// moved on since then, the first round of next() already finds a restart ready, so a request made
// before the run started is not lost.
WatchLoop::WatchLoop(core::async::Executor executor, RestartSignal& restart, std::uint64_t seen_generation,
                     std::shared_ptr<std::atomic<bool>> events_dropped, std::size_t queue_capacity)
    : restart_(restart),
      seen_generation_(seen_generation),
      events_dropped_(std::move(events_dropped)),
      queue_capacity_(queue_capacity),
      signals_(std::make_shared<WatchSignals>(executor)),
      wake_timer_(executor) {}

WatchLoop::~WatchLoop() {
    // Set before anything is torn down, so a helper task that holds the shared signals can see the
    // end of the run even after this object is gone.
    signals_->over.store(true, std::memory_order_release);
    // The notification thread ends here, before the queue it feeds can go.
    watch_.reset();
    // The cancelled wait completes with an error code, which its handler ignores. That handler
    // owns a reference to the signals, so it may run after the destructor.
    wake_timer_.cancel();
}

// Builds the parts in the order they depend on each other: the queue, the watch that feeds it,
// then the restart subscription. On failure the parts already made stay in the members and go with
// the loop.
std::expected<void, std::string> WatchLoop::open(const fs::path& folder, const WatchNames& names) {
    auto signals = signals_;
    queue_ = std::make_shared<FolderEventQueue>(queue_capacity_, events_dropped_,
                                                [signals] { signals->wake.notify_one(); });
    // The callback owns a share of the queue and does not touch `this`, because it runs on the
    // notification thread.
    auto watch = platform::create_folder_watch(
        [queue = queue_](platform::FolderEvent event) { queue->offer(std::move(event)); });
    if (!watch) return std::unexpected(fmt::format("Failed to create {}: {}", names.watcher, watch.error()));
    watch_ = std::move(*watch);
    if (auto watching = watch_->watch(folder); !watching) {
        return std::unexpected(fmt::format("Failed to watch {}: {}", names.directory, watching.error()));
    }
    // The subscription is merely a wake-up. A restart requested before this point is still found,
    // since next() compares generations instead of counting wake-ups.
    restart_subscription_.emplace(restart_.subscribe([signals] { signals->wake.notify_one(); }));
    return {};
}

// Fills both intervals. next() and wait_for_something() dereference them unchecked, so this must
// come before run().
void WatchLoop::start_timers(std::chrono::steady_clock::duration short_period,
                             std::chrono::steady_clock::duration long_period) {
    short_interval_.emplace(make_watch_interval(short_period));
    long_interval_.emplace(make_watch_interval(long_period));
}

core::async::Task<void> WatchLoop::wait_for_something() {
    // One timer serves both intervals by waiting for the earlier deadline: with ticks due in 2 s
    // and 30 s it fires in 2 s. Setting a new expiry cancels a wait still pending from an earlier
    // round, and the error code keeps that cancelled wait from waking the loop.
    wake_timer_.expires_at(std::min(short_interval_->deadline(), long_interval_->deadline()));
    wake_timer_.async_wait([signals = signals_](const asio::error_code& ec) {
        if (!ec) signals->wake.notify_one();
    });
    // Returning says nothing about which source is ready, or whether one is. The caller must check
    // them again.
    co_await signals_->wake.notified();
}

// Collects the sources that are ready at one instant, shuffles them and gives the first. The
// others are not consumed: their state stays as it is and they are found again in the next round.
// With a steady flow of file changes and a due tick, the tick still has an even chance or nearly
// so each round.
core::async::Task<WatchSource> WatchLoop::next() {
    while (true) {
        const auto now = std::chrono::steady_clock::now();
        std::vector<WatchSource> ready;
        // The seen generation is not updated here, so a restart stays ready until it is picked,
        // and run() then ends.
        if (restart_.generation() != seen_generation_) ready.push_back(WatchSource::restart);
        if (queue_->ready()) ready.push_back(WatchSource::change);
        if (short_interval_->deadline() <= now) ready.push_back(WatchSource::short_tick);
        if (long_interval_->deadline() <= now) ready.push_back(WatchSource::long_tick);
        if (signals_->signal_pending.load(std::memory_order_acquire)) ready.push_back(WatchSource::signal);
        if (ready.empty()) {
            co_await wait_for_something();
            continue;
        }
        std::shuffle(ready.begin(), ready.end(), random_);
        switch (ready.front()) {
            case WatchSource::short_tick:
                // The result can be ignored: the steady clock does not go back, so a deadline that
                // had passed at `now` has passed here too. Reading the clock again makes a late
                // tick count its next period from the moment it is taken.
                short_interval_->take_if_due(std::chrono::steady_clock::now());
                break;
            case WatchSource::long_tick:
                long_interval_->take_if_due(std::chrono::steady_clock::now());
                break;
            case WatchSource::signal:
                // Cleared before the handler runs, so a signal that arrives during the handler
                // sets the flag again and gets a round of its own.
                signals_->signal_pending.store(false, std::memory_order_release);
                break;
            case WatchSource::restart:
            case WatchSource::change:
                break;
        }
        co_return ready.front();
    }
}

// The outer optional tells whether there was an item, the inner expected whether the run can go
// on. The health record is touched for real file events, not for an error or the end of the
// stream.
std::optional<std::expected<platform::FolderEvent, std::string>> WatchLoop::take_change(WatcherHealthHolder& health,
                                                                                         const WatchNames& names) {
    auto item = queue_->take();
    if (!item) return std::nullopt;
    if (std::holds_alternative<FolderEventQueue::Closed>(*item)) {
        return std::unexpected(fmt::format("{} stopped delivering events", sentence_start(names.watcher)));
    }
    auto& event = std::get<platform::FolderEvent>(*item);
    if (event.kind == platform::FolderEventKind::error) {
        return std::unexpected(fmt::format("{} reported an error: {}", sentence_start(names.watcher), event.error));
    }
    note_watcher_event(health);
    return std::move(event);
}

// `health` and `names` are references used across suspensions, so the caller must keep them alive
// until the task finishes. The handlers are taken by value and live in the coroutine. Each one is
// awaited before the next source is picked, so handlers of one run do not overlap.
core::async::Task<std::expected<void, std::string>> WatchLoop::run(WatcherHealthHolder& health,
                                                                   const WatchNames& names, WatchHandlers handlers) {
    while (true) {
        switch (co_await next()) {
            case WatchSource::restart:
                handlers.log->info("{} watcher restart requested (telemetry folder changed)", handlers.tag);
                co_return std::expected<void, std::string>{};
            case WatchSource::change: {
                auto change = take_change(health, names);
                // Leaves the switch, not the loop: an empty queue just leads to another round.
                if (!change) break;
                if (!*change) co_return std::unexpected(std::move(change->error()));
                // Refers into `change`, which stays in the coroutine's frame until this block
                // ends, so the path remains valid while a handler is suspended.
                const platform::FolderEvent& event = **change;
                if (event.kind == platform::FolderEventKind::created ||
                    event.kind == platform::FolderEventKind::modified) {
                    if (!is_link(event.path)) co_await handlers.changed(event.path);
                } else if (event.kind == platform::FolderEventKind::removed) {
                    // No link check here: the path is gone, so there is nothing left to examine.
                    co_await handlers.removed(event.path);
                }
                break;
            }
            case WatchSource::short_tick:
                co_await handlers.short_tick();
                break;
            case WatchSource::long_tick:
                if (co_await handlers.long_tick()) co_return std::expected<void, std::string>{};
                break;
            case WatchSource::signal:
                // A run without this handler drops the signal, whose flag next() has already
                // cleared.
                if (handlers.signal) co_await handlers.signal();
                break;
        }
    }
}

bool restart_after_missed_files(WatchdogHandle& watchdog, std::string_view tag, const WatchNames& names,
                                std::uint64_t missed, bool events_were_dropped) {
    if (missed == 0 || events_were_dropped) return false;
    // Counts findings, not files: a listing that missed five files adds one. fetch_add gives the
    // count before this finding, so the first one sees 0. Findings that no longer cause a restart
    // are counted too.
    const std::uint32_t earlier = watchdog.missed_files.fetch_add(1, std::memory_order_acq_rel);
    const MissedFilesKind kind = missed_files_kind(earlier);
    log_missed_files(tag, missed, kind);
    if (kind == MissedFilesKind::again_not_restarting) return false;
    mark_watcher_stopped(watchdog.health,
                         fmt::format("{} missed {} file(s); restarted it", sentence_start(names.watcher), missed));
    return true;
}

storage::Result<bool> inserted_row(const storage::Result<storage::FileRegistration>& registration) {
    if (!registration) return std::unexpected(registration.error());
    return registration->inserted;
}

// Works in three steps: read the "discovered" rows under the lock, check their files without it,
// then prune and register under a second lock. Rows may change between the two locks. Database
// failures are logged and the pass goes on.
core::async::Task<std::uint64_t> settle_folder_listing(ListingContext context, std::vector<ListedFile> files,
                                                       WatcherHealthHolder* health) {
    // Rows waiting for files that are no longer there.
    std::vector<storage::DiscoveredFile> discovered;
    {
        auto lock = co_await context.database.lock_async();
        auto rows = context.kind == core::SimulatorKind::iracing ? storage::discovered_ibt_files(*lock)
                                                                 : storage::discovered_lmu_files(*lock);
        if (rows) {
            discovered = std::move(*rows);
        } else {
            // `discovered` stays empty after this, so nothing is pruned, but the listed files are
            // still registered.
            context.log.warn("{} reconcile could not read the discovered files: {}", context.tag, rows.error().text());
        }
    }
    // Capturing by reference works because `discovered` lives in this coroutine, which waits for
    // the check to finish before going on.
    auto find_gone = [&discovered] {
        std::vector<std::string> ids;
        for (const auto& row : discovered) {
            if (storage::is_file_removed(fs::path(row.file_path))) ids.push_back(row.id);
        }
        return ids;
    };
    const std::vector<std::string> gone_ids =
        co_await core::async::run_blocking(context.blocking, std::move(find_gone));
    const core::WallTime listed_at = context.clock.wall_now();

    std::uint64_t missed = 0;
    {
        auto lock = co_await context.database.lock_async();
        if (!gone_ids.empty()) {
            auto pruned = storage::prune_discovered_files(*lock, context.kind, gone_ids);
            if (!pruned) {
                context.log.warn("{} reconcile prune failed: {}", context.tag, pruned.error().text());
            } else if (*pruned > 0) {
                context.log.info("{} reconcile pruned {} missing files", context.tag, *pruned);
            }
        }
        for (const ListedFile& file : files) {
            auto inserted = file.register_row(*lock);
            if (!inserted) {
                context.log.warn("{} reconcile could not register {}: {}", context.tag, file.path_text,
                                 inserted.error().text());
                continue;
            }
            if (!*inserted) continue;
            // A file younger than the limit may still have its notification on the way. With a
            // limit of 60 s, a new row for a file modified 10 s ago is registered but not counted,
            // while one modified 90 s ago is.
            if (modified_at_least_ago(file.modified, listed_at, context.missed_age)) ++missed;
            context.log.info("{} reconcile registered {}", context.tag, file.file_name);
        }
    }
    if (health != nullptr) note_watcher_reconcile(*health);
    co_return missed;
}

// `database`, `log` and the text behind `tag` are used after suspensions and must outlive the
// task; `path` is a copy of its own.
core::async::Task<void> forget_removed_file(storage::LocalDatabase& database, core::async::Executor blocking,
                                            core::SimulatorKind kind, fs::path path, std::string_view tag,
                                            spdlog::logger& log) {
    // Named first: g++ 12 destroys a capturing temporary of a co_await expression twice.
    auto ask = [path] { return storage::is_file_removed(path); };
    // The notification alone is not enough: a program may delete a file and write it anew under
    // the same name, and then the row must stay.
    const bool gone = co_await core::async::run_blocking(std::move(blocking), std::move(ask));
    if (!gone) co_return;
    const std::string text = path_text(path);
    // One lock covers both the lookup and the prune, so the row found is the row pruned. A failed
    // lookup is treated like a missing row.
    auto lock = co_await database.lock_async();
    std::optional<storage::TelemetryFileRecord> row;
    if (kind == core::SimulatorKind::iracing) {
        auto found = storage::get_ibt_file_by_path(*lock, text);
        if (found && *found) row = std::move(**found);
    } else {
        auto found = storage::get_lmu_file_by_path(*lock, text);
        if (found && *found) row = std::move(**found);
    }
    if (!row) co_return;
    const std::vector<std::string> ids{row->id};
    // Only a row still "discovered" goes; a failure leaves it for the next listing.
    auto removed = storage::prune_discovered_files(*lock, kind, ids);
    if (removed && *removed > 0) log.info("Forgot deleted {} file {}", tag, row->file_name);
}

core::async::Task<void> recover_stranded_rows(storage::LocalDatabase& database, const storage::FilesInFlight& claims,
                                              const core::Clock& clock, std::chrono::seconds age,
                                              spdlog::logger& log) {
    // With an age of 600 s at 12:00:00 the cutoff is 11:50:00. It is fixed before waiting for the
    // lock, so a long wait does not make younger rows count as stranded.
    const std::string cutoff = storage::rfc3339_text(clock.wall_now() - age);
    auto lock = co_await database.lock_async();
    auto recovered = storage::recover_stranded_processing_files(*lock, cutoff, claims, clock);
    if (!recovered) log.warn("Could not recover stale processing files: {}", recovered.error().text());
}

// With candidates a, b, c and a batch of 2, the first call picks a and b, the second c and a, the
// third b and a: whoever waited longest goes first, and ties follow the candidate order.
std::vector<std::size_t> rotate_retry_batch(std::map<std::string, std::uint64_t>& last_selected,
                                            std::uint64_t& tick, std::span<const std::string_view> candidates,
                                            std::span<const std::string_view> waiting, std::size_t batch) {
    // Raised before use, so a counter that starts at 0 never stamps a selection with 0, the value
    // that means "not tried yet".
    ++tick;
    const auto tick_of = [&last_selected](std::string_view path) {
        const auto found = last_selected.find(std::string(path));
        return found == last_selected.end() ? std::uint64_t{0} : found->second;
    };
    std::vector<std::size_t> order(candidates.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Sorts positions instead of paths, since the caller gets positions back. Stability keeps the
    // caller's preference among equal ticks.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return tick_of(candidates[a]) < tick_of(candidates[b]); });
    order.resize(std::min(order.size(), batch));
    for (const std::size_t i : order) last_selected[std::string(candidates[i])] = tick;

    // Drops the history of paths that no longer wait, which keeps the map from growing without
    // end. The set holds views into the caller's texts. A selected candidate missing from
    // `waiting` loses its new tick here as well.
    const std::unordered_set<std::string_view> still_waiting(waiting.begin(), waiting.end());
    std::erase_if(last_selected, [&](const auto& entry) { return !still_waiting.contains(entry.first); });
    return order;
}

std::string pre_install_query_cutoff(const std::optional<std::string>& installed_at) {
    if (!installed_at) return {};
    const auto installed = core::parse_rfc3339(*installed_at);
    if (!installed) return {};
    // 86'400 seconds are 24 hours.
    return storage::rfc3339_text(*installed - std::chrono::seconds(86'400));
}

std::vector<fs::path> smallest_first(std::vector<fs::path> files) {
    struct Sized {
        fs::path path;
        std::uintmax_t size;
    };
    std::vector<Sized> sized;
    sized.reserve(files.size());
    for (auto& path : files) {
        std::error_code ec;
        // Each size is read once, before sorting. Reading it inside the comparison could give
        // different answers for a file still being written, and the sort needs a consistent order.
        // It must also come before the path is moved away in the next statement.
        const std::uintmax_t size = fs::file_size(path, ec);
        sized.push_back(Sized{std::move(path), ec ? std::numeric_limits<std::uintmax_t>::max() : size});
    }
    std::stable_sort(sized.begin(), sized.end(), [](const Sized& a, const Sized& b) { return a.size < b.size; });
    std::vector<fs::path> sorted;
    sorted.reserve(sized.size());
    for (Sized& item : sized) sorted.push_back(std::move(item.path));
    return sorted;
}

std::optional<core::WallTime> wall_time_from_file_time(std::int64_t file_time) {
    // Exactly 1970-01-01 gives none as well, and so does a file time of 0. The difference below is
    // therefore positive: 15,000,000 units past the offset become 1.5 s after 1970.
    if (file_time <= kFileTimeUnixOffset) return std::nullopt;
    return core::WallTime(
        std::chrono::duration_cast<core::WallTime::duration>(FileTimeTicks(file_time - kFileTimeUnixOffset)));
}

bool modified_at_least_ago(const std::optional<core::WallTime>& modified, core::WallTime now,
                           std::chrono::seconds age) {
    // The limit is inclusive: with an age of 60 s, a file modified exactly 60 s ago counts and one
    // modified 59 s ago does not. A modification time in the future does not count.
    return modified && *modified <= now && now - *modified >= age;
}

std::expected<std::vector<fs::path>, telemetry::IoError> list_files_by_extension(const fs::path& folder,
                                                                                 std::string_view extension) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return std::unexpected(telemetry::io_error_from_errno(ec.value()));

    struct Entry {
        fs::path path;
        std::optional<fs::file_time_type> modified;
    };
    std::vector<Entry> entries;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return std::unexpected(telemetry::io_error_from_errno(ec.value()));
        const fs::directory_entry& entry = *it;
        if (!extension_equals_ignore_case(entry.path(), extension)) continue;
        // A separate error code per entry, so that trouble with one file skips that file and does
        // not fail the listing.
        std::error_code entry_ec;
        // A folder that happens to carry the extension holds no telemetry.
        if (entry.is_symlink(entry_ec) || entry.is_directory(entry_ec)) continue;
        const auto status = entry.status(entry_ec);
        if (entry_ec || !fs::exists(status)) continue;
        Entry item{entry.path(), std::nullopt};
        const auto modified = entry.last_write_time(entry_ec);
        // An unreadable time does not drop the entry; it only moves it to the end of the order.
        if (!entry_ec) item.modified = modified;
        entries.push_back(std::move(item));
    }
    // Times 300, none and 500 come out as 500, 300, none. Two entries without a time compare as
    // equal and keep the order the directory gave them.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (a.modified && b.modified) return *a.modified > *b.modified;
        return a.modified.has_value() && !b.modified.has_value();
    });
    std::vector<fs::path> paths;
    paths.reserve(entries.size());
    for (Entry& entry : entries) paths.push_back(std::move(entry.path));
    return paths;
}

WatchInterval::WatchInterval(std::chrono::steady_clock::duration period, core::MonotonicTime start)
    : period_(period), deadline_(start + period) {}

// With a 10 s period and a tick due at 100 s, taking it at 100.003 s sets the next one to 110 s,
// while taking it at 104 s sets it to 114 s. However many periods have passed, one call takes one
// tick.
bool WatchInterval::take_if_due(core::MonotonicTime now) {
    if (now < deadline_) return false;
    // On time the rhythm is kept; a late tick puts the next one a whole period after it.
    deadline_ = now - deadline_ <= kTickTolerance ? deadline_ + period_ : now + period_;
    return true;
}

WatchInterval make_watch_interval(std::chrono::steady_clock::duration period) {
    return WatchInterval(period, std::chrono::steady_clock::now());
}

// `events_dropped` must not be null, as offer() writes through it unchecked; `wake` may be empty.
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
                // The first error wins; later ones are ignored while it waits to be taken.
                if (!error_) error_ = std::move(event);
                break;
            case platform::FolderEventKind::overflow:
                // An overflow is not queued as an event. It leaves just the flag, the same trace
                // as an event dropped for lack of room.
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
    // Called after the mutex is released, so a reader woken at once does not block on it.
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
    // `closed_` is not reset, so every take from here on gives Closed again unless something else
    // is queued.
    if (closed_) return Item(Closed{});
    return std::nullopt;
}

// Tests the same three states as take(), so with a single reader a true here means that the next
// take() gives an item. After the stream closes it stays true, and a loop that went on past Closed
// would no longer wait.
bool FolderEventQueue::ready() const {
    std::lock_guard lock(mutex_);
    return !events_.empty() || error_.has_value() || closed_;
}

bool should_auto_process(bool signed_in, const storage::IbtSettings& settings) {
    return signed_in && settings.auto_process_new_files && settings.has_seen_file_list;
}

}  // namespace zv::files
