#pragma once

// What the two track-map managers (paths and calibrations) share: where maps
// come from, the in-memory map per track, the set of tracks being built, and
// the get-or-create protocol over them.
//
// The memory map and the in-progress set each have their own lock, taken for
// one lookup or one change and never across a wait, a request or a database
// statement, so a plain thread lock serves on the asynchronous runtime.

#include "calibration/error.hpp"
#include "calibration/internal/svg_fetch.hpp"
#include "core/async.hpp"
#include "core/clock.hpp"
#include "storage/local_database.hpp"

#include <spdlog/logger.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace zv::calibration {

struct MapSource {
    // Nothing: no origin is configured, so maps are never fetched (stored ones still serve).
    std::optional<std::string> base_url;
    HttpClient client;
    // May hold no open database: the tables are then skipped.
    std::optional<storage::LocalDatabase> database;
    // Where the blocking HTTP request runs.
    core::async::Executor blocking;
    // Stamps created_at; never null.
    const core::Clock* clock = nullptr;
};

// Now, to the millisecond that the tables keep, so that a remembered value
// and its stored row agree.
inline core::WallTime stamp(const core::Clock& clock) {
    return std::chrono::floor<std::chrono::milliseconds>(clock.wall_now());
}

// Fetches the track's map document on the source's blocking pool; NoOrigin,
// without a request, when the source has no base URL.
core::async::Task<std::expected<std::string, CalibrationError>> fetch_map(const MapSource& source,
                                                                         std::int32_t track_id);

// How long a request waits, once, for another request building the same track.
inline constexpr std::chrono::milliseconds kWaitForOtherBuild{500};

namespace detail {

template <class T>
class TrackCache {
public:
    std::optional<T> find(std::int32_t track_id) const {
        std::shared_lock lock(mutex_);
        const auto it = map_.find(track_id);
        if (it == map_.end()) return std::nullopt;
        return it->second;
    }
    void put(std::int32_t track_id, T value) {
        std::unique_lock lock(mutex_);
        map_.insert_or_assign(track_id, std::move(value));
    }

private:
    mutable std::shared_mutex mutex_;
    std::unordered_map<std::int32_t, T> map_;
};

class InProgressSet {
public:
    bool contains(std::int32_t track_id) const {
        std::lock_guard lock(mutex_);
        return ids_.contains(track_id);
    }
    void insert(std::int32_t track_id) {
        std::lock_guard lock(mutex_);
        ids_.insert(track_id);
    }
    void erase(std::int32_t track_id) {
        std::lock_guard lock(mutex_);
        ids_.erase(track_id);
    }

private:
    mutable std::mutex mutex_;
    std::set<std::int32_t> ids_;
};

template <class Row>
using RowReader = storage::Result<std::optional<Row>> (*)(storage::Connection&, std::int32_t);
template <class Row>
using RowWriter = storage::Result<void> (*)(storage::Connection&, std::int32_t, const Row&);

// The track's row of a table, `what` naming its content in the log: nothing
// without a database or a row, or when the row cannot be read (logged).
template <class Row>
core::async::Task<std::optional<Row>> read_stored(const MapSource& source, std::int32_t track_id, RowReader<Row> read,
                                                  const std::shared_ptr<spdlog::logger>& log, std::string_view what) {
    if (!source.database) co_return std::nullopt;
    storage::Result<std::optional<Row>> row;
    {
        auto lock = co_await source.database->lock_async();
        row = read(*lock, track_id);
    }
    if (!row) {
        log->warn("Failed to load {} from database: {}", what, row.error().text());
        co_return std::nullopt;
    }
    co_return std::move(*row);
}

// Writes the track's row when a database is open; a failure is only logged,
// since the value is used all the same.
template <class Row>
core::async::Task<void> write_stored(const MapSource& source, std::int32_t track_id, const Row& row,
                                     RowWriter<Row> write, const std::shared_ptr<spdlog::logger>& log,
                                     std::string_view what) {
    if (!source.database) co_return;
    storage::Result<void> stored;
    {
        auto lock = co_await source.database->lock_async();
        stored = write(*lock, track_id, row);
    }
    if (stored) {
        log->info("Stored {} for track {}", what, track_id);
        log->debug("Saved {} to database for track {}", what, track_id);
    } else {
        log->warn("Failed to save {} to database for track {}: {}", what, track_id,
                  CalibrationError::database(stored.error().text()).display());
    }
}

// Get or create: the stored value when there is one; else, when another
// request is building the track, one wait and one more lookup; else build,
// keep on success, and leave the in-progress set. The check of the set and
// the insertion into it are separate lock sections, so two requests may both
// build; the later one's value then replaces the earlier one.
//
// Steps provides: Task<optional<T>> load(id); void reused(id); void waiting(id);
// Task<expected<T, CalibrationError>> build(id); Task<void> keep(id, const T&).
template <class T, class Steps>
core::async::Task<std::expected<T, CalibrationError>> get_or_create(InProgressSet& in_progress,
                                                                    std::int32_t track_id, Steps& steps) {
    if (auto found = co_await steps.load(track_id)) {
        steps.reused(track_id);
        co_return std::move(*found);
    }
    if (in_progress.contains(track_id)) {
        steps.waiting(track_id);
        co_await core::async::sleep_for(kWaitForOtherBuild);
        if (auto found = co_await steps.load(track_id)) co_return std::move(*found);
    }
    in_progress.insert(track_id);
    struct Leave {
        InProgressSet& set;
        std::int32_t id;
        ~Leave() { set.erase(id); }
    } leave{in_progress, track_id};
    auto built = co_await steps.build(track_id);
    if (built) co_await steps.keep(track_id, *built);
    co_return built;
}

}  // namespace detail

}  // namespace zv::calibration
