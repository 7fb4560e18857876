/*
 * Each helper throws std::runtime_error when its database call or the job fails, with the SQL or
 * the recording's path in the text, so a broken setup stops the test where it happens. The insert
 * helpers go through exec, which takes the database's lock for one statement and gives it back on
 * return. Sessions and file rows are built from structs whose defaults agree with each other, and
 * link_file joins the two by id. store_recording goes further: it inserts its own file row and
 * then runs the real processing job to its end on the given runtime.
 */
#pragma once

// A fresh, migrated local database for the background jobs' tests, and the
// few stored rows those jobs read: sessions, .ibt file rows and the links
// between them. Every value is bound.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "core/async.hpp"
#include "core/clock.hpp"
#include "ibt/processing_job.hpp"
#include "storage/local_database.hpp"
#include "storage/open.hpp"
#include "files/file_timestamps.hpp"
#include "support/test_database.hpp"

namespace zv::ibt::testing {

inline storage::LocalDatabase fresh_database(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    auto db = test::open_fresh_database(folder);
    if (!db) throw std::runtime_error("cannot open the test database: " + db.error().text());
    // `*db` is an lvalue, so without the move this would ask for a copy of the database rather
    // than hand over the opened one.
    return std::move(*db);
}

template <class... Args>
void exec(const storage::LocalDatabase& db, std::string_view sql, const Args&... args) {
    // Held until the function returns, so it covers the whole statement but never spans two calls.
    auto lock = db.lock();
    if (auto done = lock->execute(sql, args...); !done) {
        throw std::runtime_error(std::string(sql) + ": " + done.error().text());
    }
}

// T appears only in the result and cannot be deduced, so callers name it, as in
// value<std::int64_t>(db, "SELECT count(*) FROM sessions").
template <class T, class... Args>
T value(const storage::LocalDatabase& db, std::string_view sql, const Args&... args) {
    auto lock = db.lock();
    auto v = lock->query_value<T>(sql, args...);
    if (!v) throw std::runtime_error(std::string(sql) + ": " + v.error().text());
    return std::move(*v);
}

// Start time, track and car are the same texts that insert_ibt_file writes, so a default session
// and a default file row describe the same drive. Change them in both places.
struct SessionRow {
    std::string id;
    std::string started_at = "2024-03-09T21:00:00+00:00";
    std::string session_type = "Race";
    std::string sim = "iracing";
    std::int64_t is_synced = 0;
    std::optional<std::string> owner{};
    std::optional<std::string> environment{};
    std::string track = "testring";
    std::string car = "Test GT";
    std::optional<std::int64_t> subsession_id{};
};

inline void insert_session(const storage::LocalDatabase& db, const SessionRow& s) {
    // Arguments follow the placeholder numbers, not the column list: created_at is a literal
    // between ?5 and ?6, so sim is the eighth column but the sixth value. Most values are strings,
    // so a swapped pair would still compile.
    exec(db,
         "INSERT INTO sessions (id, track_name, car_name, session_type, started_at, created_at, sim, is_synced, "
         "owner_user_id, owner_environment, subsession_id) VALUES (?1, ?2, ?3, ?4, ?5, '2025-01-01T00:00:00+00:00', "
         "?6, ?7, ?8, ?9, ?10)",
         s.id, s.track, s.car, s.session_type, s.started_at, s.sim, s.is_synced, s.owner, s.environment,
         s.subsession_id);
}

struct FileRow {
    std::string id;
    std::string path;
    std::string status = "ready";
    std::optional<std::string> session_id{};  // the file row's own link
    std::optional<std::int64_t> laps_count{};
};

inline void insert_ibt_file(const storage::LocalDatabase& db, const FileRow& f) {
    // The name is cut from the path: "a/run.ibt" gives "run.ibt". The last three times are 'x',
    // which is no date, so they suit only tests that do not parse them.
    exec(db,
         "INSERT INTO ibt_files (id, file_path, file_name, file_size_bytes, file_modified_at, status, session_id, "
         "track_name, car_name, laps_count, discovered_at, created_at, updated_at) VALUES (?1, ?2, ?3, 1, "
         "'2024-03-09T21:00:00+00:00', ?4, ?5, 'testring', 'Test GT', ?6, 'x', 'x', 'x')",
         f.id, f.path, std::filesystem::path(f.path).filename().string(), f.status, f.session_id, f.laps_count);
}

// The link that the batch store writes for every session it stores from a file.
inline void link_file(const storage::LocalDatabase& db, std::string_view file_id, std::string_view session_id) {
    // Leaves the file row's own session_id untouched, so a test can set either link without the
    // other.
    exec(db, "INSERT INTO source_file_sessions (file_kind, file_id, session_id) VALUES ('ibt', ?1, ?2)", file_id,
         session_id);
}

// Registers the recording at `path` as `file_id` and stores it as the
// processing job does; the job's result.
inline IbtProcessingResult store_recording(const storage::LocalDatabase& db, core::async::Runtime& runtime,
                                           const core::Clock& clock, const std::filesystem::path& path,
                                           const std::string& file_id, files::WallClockZone zone) {
    insert_ibt_file(db, FileRow{.id = file_id, .path = path.string(), .status = "processing"});
    // Holds the clock by address; that is sound because the wait below keeps this function, and so
    // the caller's clock, in place until the job is done.
    IbtProcessingContext processing{db, IbtAnalysisContext{.calibrator = nullptr,
                                                           .blocking = runtime.blocking_executor(),
                                                           .clock = &clock,
                                                           .zone = zone}};
    IbtProcessingRequest request{path, file_id, nullptr};
    // get() blocks the calling thread until the coroutine ends, so call this from outside the
    // runtime's threads. An exception leaving the job is rethrown here; an error it returns is
    // handled below.
    auto stored =
        asio::co_spawn(runtime.executor(), run_ibt_processing_job(std::move(processing), request), asio::use_future)
            .get();
    if (!stored) throw std::runtime_error("cannot store " + path.string() + ": " + error_message(stored.error()));
    return std::move(*stored);
}

}  // namespace zv::ibt::testing
