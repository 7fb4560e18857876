#pragma once

// The programme results a suite's writer stored, read back column by column.

#include <optional>
#include <string>
#include <string_view>

#include "storage/local_database.hpp"

namespace zv::test {

// One column of the stored rows in run order, comma-separated.
inline std::string stored_result_column(storage::LocalDatabase& database, std::string_view column) {
    auto lock = database.lock();
    auto value = lock->query_value<std::optional<std::string>>(
        "SELECT group_concat(v, ',') FROM (SELECT CAST(" + std::string(column) +
        " AS TEXT) AS v FROM program_results ORDER BY run)");
    return value && *value ? **value : std::string();
}

}  // namespace zv::test
