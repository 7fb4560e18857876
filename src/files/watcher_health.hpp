#pragma once

// What the watchdog shares with each run of a telemetry folder watcher (of
// either simulator): the restart signal that ends a run when the telemetry
// folder changed, the health record that the status commands show, and the
// count of restarts made because the folder notifications missed files.

#include "core/async.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace zv::files {

struct WatcherHealth {
    bool running = false;
    std::optional<std::string> watch_path;
    std::optional<std::string> started_at;
    std::optional<std::string> last_event_at;
    std::optional<std::string> last_reconcile_at;
    // Why the watcher last stopped.
    std::optional<std::string> last_error;
    // Starts since launch, saturating.
    std::uint32_t starts = 0;

    friend bool operator==(const WatcherHealth&, const WatcherHealth&) = default;
};

// Keys running, watchPath, startedAt, lastEventAt, lastReconcileAt,
// lastError, starts; absent texts are null.
core::Json to_json(const WatcherHealth& health);
// The value of a status reply's `health` key: null or the object above.
core::Json health_json(const std::optional<WatcherHealth>& health);

// The reply of the watcher status commands.
struct WatcherStatus {
    bool is_running = false;
    std::string watch_path;  // empty when unknown
    std::uint32_t files_processed = 0;
    std::optional<std::string> last_processed_file;
    std::optional<std::string> last_error;
    std::optional<WatcherHealth> health;

    friend bool operator==(const WatcherStatus&, const WatcherStatus&) = default;
};

// Keys isRunning, watchPath, filesProcessed, lastProcessedFile, lastError, health.
core::Json to_json(const WatcherStatus& status);

// One watcher's health record behind its own short lock. Times are stamped
// from `clock` as UTC RFC 3339 texts with a +00:00 offset.
class WatcherHealthHolder {
public:
    explicit WatcherHealthHolder(const core::Clock& clock);

    WatcherHealth snapshot() const;

private:
    friend void mark_watcher_started(WatcherHealthHolder&, const std::filesystem::path&);
    friend void mark_watcher_stopped(WatcherHealthHolder&, std::optional<std::string>);
    friend void note_watcher_event(WatcherHealthHolder&);
    friend void note_watcher_reconcile(WatcherHealthHolder&);
    std::string now_text() const;

    const core::Clock* clock_;
    // A holder that failed mid-update leaves the record as it stands; it is used as is.
    mutable core::async::Mutex<WatcherHealth> record_;
};

// Running, watch path = the folder as text, started now, last error cleared, starts + 1.
void mark_watcher_started(WatcherHealthHolder& holder, const std::filesystem::path& folder);
// Not running; a given text replaces the last error, none keeps it.
void mark_watcher_stopped(WatcherHealthHolder& holder, std::optional<std::string> error);
// The watcher handled a folder event now.
void note_watcher_event(WatcherHealthHolder& holder);
// The watcher listed its folder now.
void note_watcher_reconcile(WatcherHealthHolder& holder);
inline WatcherHealth snapshot_watcher_health(const WatcherHealthHolder& holder) { return holder.snapshot(); }

// A change counter with wake-ups. A request raises the counter and then wakes
// every current subscriber; nothing is stored for later subscribers, who see
// the change through the counter.
class RestartSignal {
public:
    class Subscription {
    public:
        Subscription(Subscription&& other) noexcept;
        Subscription& operator=(Subscription&&) = delete;
        Subscription(const Subscription&) = delete;
        Subscription& operator=(const Subscription&) = delete;
        // Once this returns, the wake-up is never called again.
        ~Subscription();

    private:
        friend class RestartSignal;
        Subscription(RestartSignal* signal, std::uint64_t id) : signal_(signal), id_(id) {}
        RestartSignal* signal_;
        std::uint64_t id_;
    };

    std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }
    void request();
    // `wake` runs on the requesting thread, under the signal's lock: it must
    // be quick and must not subscribe or unsubscribe. The signal must outlive
    // the subscription.
    [[nodiscard]] Subscription subscribe(std::function<void()> wake);

private:
    std::atomic<std::uint64_t> generation_{0};
    std::mutex mutex_;
    std::uint64_t next_id_ = 0;
    std::map<std::uint64_t, std::function<void()>> subscribers_;
};

// The watchdog's record for one simulator's watcher, shared with every run.
struct WatchdogHandle {
    explicit WatchdogHandle(const core::Clock& clock);

    RestartSignal restart;
    WatcherHealthHolder health;
    // Restarts made this launch because the notifications missed files.
    std::atomic<std::uint32_t> missed_files{0};
};

// How a missed-files finding is logged and acted on, from the number of
// earlier findings this launch.
enum class MissedFilesKind : std::uint8_t {
    first = 0,                 // ERROR, restart
    again_restarting = 1,      // WARN, restart
    again_not_restarting = 2,  // WARN, keep running on the periodic listing
};
MissedFilesKind missed_files_kind(std::uint32_t earlier_findings);

// Logs under "<name in lower case>::watcher" ("IBT" gives ibt::watcher).
void log_missed_files(std::string_view watcher_name, std::uint64_t missed, MissedFilesKind kind);

// What processing reports back to the watcher's status.
struct WatcherProgress {
    std::uint32_t files_processed = 0;
    std::optional<std::string> last_processed_file;
    std::optional<std::string> last_error;

    bool operator==(const WatcherProgress&) const = default;
};

}  // namespace zv::files
