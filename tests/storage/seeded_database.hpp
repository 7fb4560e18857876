#pragma once

// A fresh, fully migrated zarnel.db in a temporary folder, held locked for
// the test, with small helpers that seed sessions, laps and other rows.
// Every value is bound; column names come from the tests themselves.

#include "core/clock.hpp"
#include "storage/local_database.hpp"
#include "storage_test_support.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zv::storage::testing {

using Cell = std::variant<std::nullptr_t, std::int64_t, double, std::string>;
using Cells = std::vector<std::pair<std::string, Cell>>;

// `overrides` replace the cells of the same column in `base`, or are added.
Cells merged(Cells base, const Cells& overrides);

class SeededDatabase {
public:
    SeededDatabase();

    Connection& db() { return **lock_; }

    // Closes the database, runs `body` with its folder and opens it again. A
    // child process may use the file meanwhile: an open connection must not
    // cross a fork.
    void while_closed(const std::function<void(const std::filesystem::path&)>& body);

    // Inserts one row; `cells` name the columns.
    void insert(std::string_view table, const Cells& cells);
    // A session with the NOT NULL columns filled; `cells` add or override.
    void session(std::string_view id, const Cells& cells = {});
    // A lap of `session_id` with the NOT NULL columns filled.
    void lap(std::string_view id, std::string_view session_id, const Cells& cells = {});
    // A detected corner of `lap_id` in `session_id`, with the NOT NULL columns filled.
    void corner(std::string_view id, std::string_view session_id, std::string_view lap_id, const Cells& cells = {});
    // An engineer report and a programme result of `session_id`, with the NOT
    // NULL columns filled.
    void engineer_report(std::string_view id, std::string_view session_id, const Cells& cells = {});
    void program_result(std::string_view id, std::string_view session_id, const Cells& cells = {});
    // The acknowledged corner generation of `lap_id`, as an upload leaves it.
    void acked_corner_snapshot(std::string_view lap_id, std::string_view session_id);
    // A telemetry file row of `table` ("ibt_files" or "lmu_files") in `status`,
    // named after its id, with the NOT NULL columns filled.
    void file(std::string_view table, std::string_view id, std::string_view status, const Cells& cells = {});
    // Runs a statement without parameters and fails the test on error.
    void exec(std::string_view sql);

    template <class T>
    T value(std::string_view sql) {
        auto v = db().query_value<T>(sql);
        if (!v) throw std::runtime_error(std::string(sql) + ": " + v.error().text());
        return std::move(*v);
    }

    // Starts at 2025-01-01T00:00:00Z.
    core::FakeClock clock;

private:
    TempDir dir_;
    std::optional<LocalDatabase> database_;
    std::optional<LocalDatabase::Lock> lock_;
};

}  // namespace zv::storage::testing
