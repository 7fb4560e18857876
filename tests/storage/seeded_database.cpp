/*
 * Opens a database in a temporary directory and fills it with rows for tests. The row helpers
 * start from a list of default cells, lay the caller's cells over it with merged and pass the
 * result to insert, which builds and runs one parameterised statement. Failures are thrown as
 * std::runtime_error, so a broken setup ends the test instead of skewing its result. The object
 * holds the database together with a lock on it, and while_closed gives up both for a while and
 * then takes them again. No helper adds the parent rows its ids refer to, so callers insert a
 * session before its laps and corners.
 */
#include "seeded_database.hpp"

#include "storage/internal/schema.hpp"
#include "storage/open.hpp"
#include "support/test_database.hpp"

#include <stdexcept>

namespace zv::storage::testing {

namespace {

// Throws because the constructor calls it from its initialiser list, where an error result could
// not be handed on.
LocalDatabase open_fresh(const TempDir& dir) {
    auto db = test::open_fresh_database(dir.path());
    if (!db) throw std::runtime_error("cannot open the test database: " + db.error().text());
    return std::move(*db);
}

}  // namespace

// Overrides win and keep the column's place in the list; columns not in base go to the end. Laying
// {lap_number 2, note "a"} over {id "l1", lap_number 1} gives id "l1", lap_number 2, note "a".
// Each column ends up in the list once, even if overrides names it twice, in which case the last
// cell counts; a repeated column would make the INSERT ambiguous.
Cells merged(Cells base, const Cells& overrides) {
    for (const auto& [column, cell] : overrides) {
        bool replaced = false;
        for (auto& [c, v] : base) {
            if (c == column) {
                v = cell;
                replaced = true;
            }
        }
        if (!replaced) base.emplace_back(column, cell);
    }
    return base;
}

// Members are initialised in the order of their declaration, so the header must keep dir_ before
// database_ and database_ before lock_: each is built from the one before.
SeededDatabase::SeededDatabase() : database_(open_fresh(dir_)), lock_(database_->lock()) {}

void SeededDatabase::while_closed(const std::function<void(const std::filesystem::path&)>& body) {
    // The lock goes first because it belongs to the database that is destroyed next; reopening
    // takes the two in the opposite order.
    lock_.reset();
    database_.reset();
    // Receives the directory, not a database file. There is no open database while it runs, so
    // body must work on the files alone and not call the row helpers.
    body(dir_.path());
    database_.emplace(open_fresh(dir_));
    lock_.emplace(database_->lock());
}

// For the cells id and lap_number in laps this prepares "INSERT INTO laps (id, lap_number) VALUES
// (?1, ?2)". Names are pasted in unquoted and must be valid SQL as they stand, while values are
// bound and need no escaping. An empty list gives "()", which SQLite rejects, so at least one cell
// is required.
void SeededDatabase::insert(std::string_view table, const Cells& cells) {
    std::string columns;
    std::string marks;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (i > 0) {
            columns += ", ";
            marks += ", ";
        }
        columns += cells[i].first;
        marks += '?';
        marks += std::to_string(i + 1);
    }
    auto stmt = db().prepare("INSERT INTO " + std::string(table) + " (" + columns + ") VALUES (" + marks + ")");
    if (!stmt) throw std::runtime_error(stmt.error().text());
    for (std::size_t i = 0; i < cells.size(); ++i) {
        // The visit selects the bind overload for the type the cell holds, so integers, reals and
        // text are stored as such. Parameters count from 1, cells from 0.
        auto bound = std::visit([&](const auto& v) { return stmt->bind(static_cast<int>(i + 1), v); }, cells[i].second);
        if (!bound) throw std::runtime_error(bound.error().text());
    }
    // The table is named because a row helper hides the statement from the test that called it.
    if (auto done = stmt->run(); !done) throw std::runtime_error("insert into " + std::string(table) + ": " + done.error().text());
}

// The caller's cells are laid over the id as well, so an "id" among them replaces the argument;
// the same goes for the other helpers that take cells.
void SeededDatabase::session(std::string_view id, const Cells& cells) {
    insert("sessions", merged({{"id", std::string(id)},
                               {"track_name", "Track"},
                               {"car_name", "Car"},
                               {"session_type", "Practice"},
                               {"started_at", "2025-01-01T10:00:00+00:00"},
                               {"created_at", "2025-01-01T11:00:00+00:00"}},
                              cells));
}

// Each lap gets number 1 and a time of 90 seconds unless cells says otherwise, so tests with
// several laps in a session should number them.
void SeededDatabase::lap(std::string_view id, std::string_view session_id, const Cells& cells) {
    insert("laps", merged({{"id", std::string(id)},
                           {"session_id", std::string(session_id)},
                           {"lap_number", std::int64_t{1}},
                           {"lap_time_ms", std::int64_t{90'000}},
                           {"summary", "{}"},
                           {"braking_zones", "[]"},
                           {"created_at", "2025-01-01T10:05:00+00:00"}},
                          cells));
}

void SeededDatabase::corner(std::string_view id, std::string_view session_id, std::string_view lap_id,
                            const Cells& cells) {
    insert("session_corners", merged({{"id", std::string(id)},
                                      {"session_id", std::string(session_id)},
                                      {"lap_id", std::string(lap_id)},
                                      {"corner_index", std::int64_t{0}},
                                      {"corner_type", "medium"},
                                      {"start_dist", 0.1},
                                      {"end_dist", 0.2},
                                      {"created_at", "x"}},
                                     cells));
}

// The times are the text "x", not dates: a test that parses or sorts by them has to pass its own.
void SeededDatabase::engineer_report(std::string_view id, std::string_view session_id, const Cells& cells) {
    insert("engineer_reports", merged({{"id", std::string(id)},
                                       {"session_id", std::string(session_id)},
                                       {"stint_number", std::int64_t{1}},
                                       {"report_text", "r"},
                                       {"metrics_json", "{}"},
                                       {"created_at", "x"},
                                       {"updated_at", "x"}},
                                      cells));
}

// The live session id is derived from the row's id, "p1" giving "live-p1", so results with
// different ids also differ there.
void SeededDatabase::program_result(std::string_view id, std::string_view session_id, const Cells& cells) {
    insert("program_results", merged({{"id", std::string(id)},
                                      {"session_id", std::string(session_id)},
                                      {"live_session_id", "live-" + std::string(id)},
                                      {"sim", "iracing"},
                                      {"opened_at", "x"},
                                      {"closed_at", "x"},
                                      {"stint_index", std::int64_t{1}},
                                      {"attempt", std::int64_t{1}},
                                      {"run", std::int64_t{1}},
                                      {"origin", "preset"},
                                      {"outcome", "perfect"},
                                      {"plan_json", "{}"},
                                      {"outcome_json", "{}"},
                                      {"created_at", "x"},
                                      {"updated_at", "x"}},
                                     cells));
}

// The table is a parameter so that one helper serves any table with these columns. The path is
// only text built from the id, "/t/f1" for "f1"; no file is created.
void SeededDatabase::file(std::string_view table, std::string_view id, std::string_view status, const Cells& cells) {
    insert(table, merged({{"id", std::string(id)},
                          {"file_path", "/t/" + std::string(id)},
                          {"file_name", std::string(id)},
                          {"file_size_bytes", std::int64_t{100}},
                          {"file_modified_at", "2025-01-01T00:00:00+00:00"},
                          {"status", std::string(status)},
                          {"discovered_at", "2025-01-01T00:00:00+00:00"},
                          {"created_at", "2025-01-01T00:00:00+00:00"},
                          {"updated_at", "2025-01-01T00:00:00+00:00"}},
                         cells));
}

// Takes no cells, so each row is in state "acked". The generation id follows from the lap, "l1"
// giving "l1-generation".
void SeededDatabase::acked_corner_snapshot(std::string_view lap_id, std::string_view session_id) {
    // Nothing is hashed here: the four digest columns share one string with the length of a
    // SHA-256 in hex, so code that recomputes a digest from the row will not find a match.
    const std::string digest(64, '0');
    insert("corner_snapshots", {{"lap_id", std::string(lap_id)},
                                {"session_id", std::string(session_id)},
                                {"generation_id", std::string(lap_id) + "-generation"},
                                {"schema_version", std::int64_t{1}},
                                {"codec", std::string(kCornerSnapshotCodec)},
                                {"analysis_version", std::int64_t{7}},
                                {"compressed_sha256", digest},
                                {"decoded_sha256", digest},
                                {"source_metadata_json", "{}"},
                                {"source_metadata_sha256", digest},
                                {"corner_snapshot_json", "[]"},
                                {"corner_snapshot_sha256", digest},
                                {"state", "acked"},
                                {"created_at", "x"},
                                {"updated_at", "x"}});
}

void SeededDatabase::exec(std::string_view sql) {
    // Runs the SQL as given, with no values bound, and puts it in the error so that the failing
    // setup step can be recognised.
    if (auto done = db().execute_batch(sql); !done) throw std::runtime_error(std::string(sql) + ": " + done.error().text());
}

}  // namespace zv::storage::testing
