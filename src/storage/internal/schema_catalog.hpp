#pragma once

// Questions about the schema catalogue of an open connection, and the named
// groups of schema objects that a complete database of each era has. The
// migrations use them to infer the version of an unversioned file and the
// verification after migrating uses them to refuse an incomplete one.

#include "storage/connection.hpp"

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zv::storage::catalog {

Result<bool> table_exists(Connection& connection, std::string_view table);
Result<bool> index_exists(Connection& connection, std::string_view index);
Result<bool> trigger_exists(Connection& connection, std::string_view trigger);
// Column names of a table ordered by name; none for a missing table.
Result<std::vector<std::string>> column_names(Connection& connection, std::string_view table);
// The table exists and has every one of the columns (others may be there too).
Result<bool> has_columns(Connection& connection, std::string_view table, std::span<const std::string_view> columns);
Result<bool> has_columns(Connection& connection, std::string_view table, std::initializer_list<std::string_view> columns);
Result<bool> indexes_exist(Connection& connection, std::span<const std::string_view> indexes);
Result<bool> indexes_exist(Connection& connection, std::initializer_list<std::string_view> indexes);

// Names of the tables whose name does not start with "sqlite_", by name.
Result<std::vector<std::string>> user_tables(Connection& connection);

struct ColumnSet {
    std::string_view table;
    std::vector<std::string_view> columns;
};

struct ShapeGroup {
    std::string_view name;
    std::vector<std::string_view> tables;
    std::vector<ColumnSet> columns;
    std::vector<std::string_view> indexes;
};

// "v1 foundation", "v2 telemetry shape", ... "v7 R2 cleanup", "v14 setup
// snapshots", in this order.
const std::vector<ShapeGroup>& shape_groups();
Result<bool> group_complete(Connection& connection, const ShapeGroup& group);

}  // namespace zv::storage::catalog
