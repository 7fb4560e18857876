#pragma once

// The parts of a telemetry folder watcher run that do not depend on the
// simulator: the change watch feeding a bounded queue, the wait for the next
// ready source (restart request, change, two timers, an outside signal) in a
// random order, the missed-files rule after a periodic listing, the listing's
// prune-and-register pass, the recovery of stranded rows, the least-recently
// tried rotation of the retry drain, and the time rules on file ages.

#include "core/async.hpp"
#include "core/clock.hpp"
#include "files/watcher_health.hpp"
#include "core/log.hpp"
#include "platform/folder_watch.hpp"
#include "storage/recordings/file_registry.hpp"
#include "storage/recordings/file_settings.hpp"
#include "storage/local_database.hpp"
#include "telemetry/io_error.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/steady_timer.hpp>

namespace zv::files {

// A periodic timer in monotonic time. The first tick is due one period after
// `start`; a tick taken late makes the next one due one period after it was
// taken, so late ticks never come in a burst.
class WatchInterval {
public:
    WatchInterval(std::chrono::steady_clock::duration period, core::MonotonicTime start);

    core::MonotonicTime deadline() const { return deadline_; }
    // True when a tick is due at `now`; the tick is then taken.
    bool take_if_due(core::MonotonicTime now);

private:
    std::chrono::steady_clock::duration period_;
    core::MonotonicTime deadline_;
};

// Starts now on the steady clock.
WatchInterval make_watch_interval(std::chrono::steady_clock::duration period);

// The change events between the notification thread and the run. Offering
// never waits for room: a full queue drops the event and raises the
// events-dropped flag, as an overflow reported by the system does. The error
// and the end of the stream are kept whatever the fill.
class FolderEventQueue {
public:
    struct Closed {};
    using Item = std::variant<platform::FolderEvent, Closed>;

    // `wake` is called after every offer (also for dropped events), from the
    // offering thread.
    FolderEventQueue(std::size_t capacity, std::shared_ptr<std::atomic<bool>> events_dropped,
                     std::function<void()> wake);

    void offer(platform::FolderEvent event);
    // File events in arrival order, then the error, then Closed; none while
    // nothing is waiting.
    std::optional<Item> take();
    bool ready() const;

private:
    std::size_t capacity_;
    std::shared_ptr<std::atomic<bool>> events_dropped_;
    std::function<void()> wake_;
    mutable std::mutex mutex_;
    std::deque<platform::FolderEvent> events_;
    std::optional<platform::FolderEvent> error_;
    bool closed_ = false;
};

// Signed in, processing of new files on, and the file list seen once.
bool should_auto_process(bool signed_in, const storage::IbtSettings& settings);


// How a watcher names itself in the texts its run ends with.
struct WatchNames {
    std::string_view watcher;    // "file watcher", "LMU file watcher"
    std::string_view directory;  // "directory", "LMU directory"
};

enum class WatchSource { restart, change, short_tick, long_tick, signal };

// What a run shares with the notification thread and with helper tasks.
struct WatchSignals {
    explicit WatchSignals(core::async::Executor executor) : wake(std::move(executor)) {}
    // Something may be ready; the loop looks at every source when woken.
    core::async::Notify wake;
    // An outside signal arrived (WatchSource::signal); cleared when handed out.
    std::atomic<bool> signal_pending{false};
    // The run is over; helper tasks hand back what they take from now on.
    std::atomic<bool> over{false};
};

// What a run does with each source. Paths come with any extension; the
// handlers pick their own files.
struct WatchHandlers {
    std::string_view tag;  // "IBT", "LMU": "<tag> watcher restart requested ..."
    spdlog::logger* log = nullptr;
    // A file was created or modified; never called for a symbolic link.
    std::function<core::async::Task<void>(const std::filesystem::path&)> changed;
    std::function<core::async::Task<void>(const std::filesystem::path&)> removed;
    std::function<core::async::Task<void>()> short_tick;
    // True ends the run with success (the watchdog starts a fresh one).
    std::function<core::async::Task<bool>()> long_tick;
    // The outside signal; never ready for a run without one.
    std::function<core::async::Task<void>()> signal;
};

// One run's sources. Destroying it stops the change watch first (no
// notification arrives afterwards), then the timers.
class WatchLoop {
public:
    WatchLoop(core::async::Executor executor, RestartSignal& restart, std::uint64_t seen_generation,
              std::shared_ptr<std::atomic<bool>> events_dropped, std::size_t queue_capacity);
    WatchLoop(const WatchLoop&) = delete;
    WatchLoop& operator=(const WatchLoop&) = delete;
    ~WatchLoop();

    // Creates the change watch on `folder` (not recursive). The error is the
    // text the run ends with: "Failed to create <watcher>: ..." or "Failed to
    // watch <directory>: ...".
    std::expected<void, std::string> open(const std::filesystem::path& folder, const WatchNames& names);

    // Both timers first fire one period from now.
    void start_timers(std::chrono::steady_clock::duration short_period,
                      std::chrono::steady_clock::duration long_period);

    const std::shared_ptr<WatchSignals>& signals() const { return signals_; }

    // The main loop: handles the sources one at a time until a restart is
    // requested or a long tick asks for one (success), or the notifications
    // fail (their text). Needs open() and start_timers().
    core::async::Task<std::expected<void, std::string>> run(WatcherHealthHolder& health, const WatchNames& names,
                                                           WatchHandlers handlers);

private:
    // Waits until a source is ready and gives one of the ready ones, picked in
    // a fresh random order each round so that none starves. A tick given is
    // taken; a signal given is cleared.
    core::async::Task<WatchSource> next();

    // The next queued item after WatchSource::change: a file change (noted on
    // the health record), or the text the run ends with for a notification
    // error or the end of the stream; none when the queue is empty.
    std::optional<std::expected<platform::FolderEvent, std::string>> take_change(WatcherHealthHolder& health,
                                                                                  const WatchNames& names);

    core::async::Task<void> wait_for_something();

    RestartSignal& restart_;
    std::uint64_t seen_generation_;
    std::shared_ptr<std::atomic<bool>> events_dropped_;
    std::size_t queue_capacity_;
    std::shared_ptr<WatchSignals> signals_;
    std::shared_ptr<FolderEventQueue> queue_;
    std::unique_ptr<platform::FolderWatch> watch_;
    std::optional<RestartSignal::Subscription> restart_subscription_;
    std::optional<WatchInterval> short_interval_;
    std::optional<WatchInterval> long_interval_;
    asio::steady_timer wake_timer_;
    std::mt19937 random_{std::random_device{}()};
};

// The missed-files rule after a periodic listing. Files missed while events
// were being dropped say nothing about the notifications, and neither does a
// listing that missed nothing. Otherwise the finding is counted and logged;
// the first three findings of a launch end the run (health record stopped
// with "<Watcher> missed N file(s); restarted it") so that the watchdog starts
// a fresh one: true then.
bool restart_after_missed_files(WatchdogHandle& watchdog, std::string_view tag, const WatchNames& names,
                                std::uint64_t missed, bool events_were_dropped);

// One file as a folder listing found it, with the registration of its row.
struct ListedFile {
    std::string path_text;
    std::string file_name;
    // The file's own last-write time; none when the file system gave none.
    std::optional<core::WallTime> modified;
    // Registers or refreshes the row; true when it inserted one.
    std::function<storage::Result<bool>(storage::Connection&)> register_row;
};

// The inserted flag of a registration, for ListedFile::register_row.
storage::Result<bool> inserted_row(const storage::Result<storage::FileRegistration>& registration);

struct ListingContext {
    storage::LocalDatabase& database;
    core::async::Executor blocking;
    core::SimulatorKind kind;
    std::string_view tag;  // "IBT", "LMU": first word of the log messages
    spdlog::logger& log;
    const core::Clock& clock;
    // A new file modified at least this long before the listing was missed.
    std::chrono::seconds missed_age;
};

// What a periodic listing does once the folder is listed: forgets the
// "discovered" rows whose files are gone (never those on a folder that cannot
// be listed), registers every listed file under one database lock, and gives
// the number of new files the notifications should have reported. Processes
// nothing; notes the listing on `health` when given.
core::async::Task<std::uint64_t> settle_folder_listing(ListingContext context, std::vector<ListedFile> files,
                                                       WatcherHealthHolder* health);

// A removal notification: forgets the row of `path` when the file is really
// gone and the row is still "discovered" ("Forgot deleted <tag> file <name>").
core::async::Task<void> forget_removed_file(storage::LocalDatabase& database, core::async::Executor blocking,
                                            core::SimulatorKind kind, std::filesystem::path path, std::string_view tag,
                                            spdlog::logger& log);

// Rows of both simulators left in "processing" for `age` by a task that is
// gone go back to "discovered"; a failure is logged and the run goes on.
core::async::Task<void> recover_stranded_rows(storage::LocalDatabase& database, const storage::FilesInFlight& claims,
                                              const core::Clock& clock, std::chrono::seconds age,
                                              spdlog::logger& log);

// The retry drain's fairness: a new tick, then up to `batch` of `candidates`
// (paths in the order preferred among equals) with the lowest tick of their
// last selection (0 for never), which get the new tick. Paths not in
// `waiting` are forgotten. Gives the selected positions in `candidates`.
std::vector<std::size_t> rotate_retry_batch(std::map<std::string, std::uint64_t>& last_selected,
                                            std::uint64_t& tick, std::span<const std::string_view> candidates,
                                            std::span<const std::string_view> waiting, std::size_t batch);

// The lower bound of the retry queries: a day before the installation, so
// that the log can say how many files from before it were passed over; empty
// (no bound) without a readable installation time.
std::string pre_install_query_cutoff(const std::optional<std::string>& installed_at);

// The entries directly in `folder` (not folders, not links) whose extension is
// `extension` in any letter case; unreadable entries are skipped. Newest
// modification first, entries without a modification time last. Fails when
// the folder cannot be listed.
std::expected<std::vector<std::filesystem::path>, telemetry::IoError> list_files_by_extension(
    const std::filesystem::path& folder, std::string_view extension);

// The files by their size on disk now, smallest first (stable); a file whose
// size cannot be read counts as the largest.
std::vector<std::filesystem::path> smallest_first(std::vector<std::filesystem::path> files);

// A Windows file time (100 ns units since 1601-01-01 UTC) as an instant;
// none for times before 1970.
std::optional<core::WallTime> wall_time_from_file_time(std::int64_t file_time);

// Known, not after `now`, and at least `age` before it.
bool modified_at_least_ago(const std::optional<core::WallTime>& modified, core::WallTime now,
                           std::chrono::seconds age);

}  // namespace zv::files
