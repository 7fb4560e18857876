/*
 * Keeps a watcher's health record, carries restart requests to the watcher's runs, and decides how
 * missed files are reported. The mark and note functions stamp the record under its lock, snapshot
 * copies it out, and the to_json overloads turn such copies into status replies. Separately,
 * RestartSignal raises a counter and calls the subscribed wake-ups. missed_files_kind maps a count
 * of earlier findings to a kind, which log_missed_files turns into a log line.
 */
#include "files/watcher_health.hpp"

#include "core/log_fmt.hpp"
#include "core/utf8.hpp"
#include "storage/time_text.hpp"

#include <cctype>
#include <limits>
#include <utility>

namespace zv::files {

core::Json to_json(const WatcherHealth& health) {
    core::Json j = core::Json::object();
    j["running"] = health.running;
    j["watchPath"] = core::optional_json(health.watch_path);
    j["startedAt"] = core::optional_json(health.started_at);
    j["lastEventAt"] = core::optional_json(health.last_event_at);
    j["lastReconcileAt"] = core::optional_json(health.last_reconcile_at);
    j["lastError"] = core::optional_json(health.last_error);
    j["starts"] = health.starts;
    return j;
}

core::Json health_json(const std::optional<WatcherHealth>& health) {
    return health ? to_json(*health) : core::Json(nullptr);
}

core::Json to_json(const WatcherStatus& status) {
    core::Json j = core::Json::object();
    j["isRunning"] = status.is_running;
    j["watchPath"] = status.watch_path;
    j["filesProcessed"] = status.files_processed;
    j["lastProcessedFile"] = core::optional_json(status.last_processed_file);
    j["lastError"] = core::optional_json(status.last_error);
    j["health"] = health_json(status.health);
    return j;
}

// Keeps a pointer to the clock, so the clock must outlive the holder.
WatcherHealthHolder::WatcherHealthHolder(const core::Clock& clock) : clock_(&clock) {}

// The temporary guard lives until the copy is made, so the caller gets one consistent record and
// holds no lock afterwards.
WatcherHealth WatcherHealthHolder::snapshot() const { return *record_.lock(); }

std::string WatcherHealthHolder::now_text() const { return storage::rfc3339_text(clock_->wall_now()); }

void mark_watcher_started(WatcherHealthHolder& holder, const std::filesystem::path& folder) {
    // Texts are made before the lock so that the critical section only assigns.
    std::string path = core::to_utf8_lossy(folder.string());
    std::string now = holder.now_text();
    auto record = holder.record_.lock();
    record->running = true;
    record->watch_path = std::move(path);
    record->started_at = std::move(now);
    // Clears the error of an earlier stop, so a running watcher doesn't report it as current.
    record->last_error.reset();
    // Stops at the maximum, as one more increment would wrap the count to 0.
    if (record->starts != std::numeric_limits<std::uint32_t>::max()) ++record->starts;
}

void mark_watcher_stopped(WatcherHealthHolder& holder, std::optional<std::string> error) {
    auto record = holder.record_.lock();
    record->running = false;
    if (error) record->last_error = std::move(*error);
}

void note_watcher_event(WatcherHealthHolder& holder) {
    std::string now = holder.now_text();
    holder.record_.lock()->last_event_at = std::move(now);
}

void note_watcher_reconcile(WatcherHealthHolder& holder) {
    std::string now = holder.now_text();
    holder.record_.lock()->last_reconcile_at = std::move(now);
}

// Takes the signal pointer away from the source, whose destructor then does nothing. The entry is
// thus erased once, by the last object to hold it.
RestartSignal::Subscription::Subscription(Subscription&& other) noexcept
    : signal_(std::exchange(other.signal_, nullptr)), id_(other.id_) {}

RestartSignal::Subscription::~Subscription() {
    if (signal_ == nullptr) return;
    // Waits for a request that is calling wake-ups, since request holds the same mutex throughout
    // its loop.
    std::lock_guard lock(signal_->mutex_);
    signal_->subscribers_.erase(id_);
}

void RestartSignal::request() {
    // Raised before the wake-ups, so a woken subscriber always sees the change.
    generation_.fetch_add(1, std::memory_order_acq_rel);
    std::lock_guard lock(mutex_);
    for (const auto& [id, wake] : subscribers_) wake();
}

RestartSignal::Subscription RestartSignal::subscribe(std::function<void()> wake) {
    std::lock_guard lock(mutex_);
    // Ids count up and aren't reused after an erase, so a subscription's destructor can't remove a
    // later subscriber's entry.
    const std::uint64_t id = next_id_++;
    subscribers_.emplace(id, std::move(wake));
    return Subscription(this, id);
}

WatchdogHandle::WatchdogHandle(const core::Clock& clock) : health(clock) {}

// With 0 earlier findings the result is first, with 1 or 2 again_restarting, and from 3 on
// again_not_restarting. So the first three findings call for a restart and the fourth doesn't.
MissedFilesKind missed_files_kind(std::uint32_t earlier_findings) {
    if (earlier_findings == 0) return MissedFilesKind::first;
    if (earlier_findings <= 2) return MissedFilesKind::again_restarting;
    return MissedFilesKind::again_not_restarting;
}

void log_missed_files(std::string_view watcher_name, std::uint64_t missed, MissedFilesKind kind) {
    std::string module;
    // std::tolower needs a value in the unsigned char range; a negative char passed directly would
    // be undefined behaviour.
    for (const char c : watcher_name) module.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    const auto log = core::log::target(module + "::watcher");
    switch (kind) {
        case MissedFilesKind::first:
            log->error("{} file watcher missed {} file(s); restarting it (further misses this launch log at WARN)",
                       watcher_name, missed);
            return;
        case MissedFilesKind::again_restarting:
            log->warn("{} file watcher missed {} file(s) again; restarting it", watcher_name, missed);
            return;
        case MissedFilesKind::again_not_restarting:
            log->warn(
                "{} file watcher missed {} file(s) again; not restarting it, the folder is listed every 10 minutes "
                "instead",
                watcher_name, missed);
            return;
    }
}

}  // namespace zv::files
