#pragma once

// What runs after the migration steps on every open: re-create schema objects
// that other code relies on but a damaged file may lack, refuse a schema that
// cannot be queried safely or whose foreign keys are broken, and compare a
// digest of the whole schema shape with the canonical one (only logged).

#include "storage/connection.hpp"

#include <span>
#include <string>
#include <vector>

namespace zv::storage {

// Lines describing every user table's columns, every index (with its stored
// SQL) and its columns, and every foreign key; sorted by byte order.
Result<std::vector<std::string>> schema_shape_listing(Connection& connection);

// SHA-256 (lower-case hex) of the lines joined with "\n".
std::string schema_shape_digest(std::span<const std::string> listing);

// "table=1234abcd table2=..." with the first 8 hex digits of each table's own
// digest, to point at the table whose shape differs.
std::string per_table_shape_summary(std::span<const std::string> listing);

// Refuses a database with any row whose parent is missing. It reads every
// row of every table with a foreign key: the cost grows with the data.
Result<void> check_foreign_keys(Connection& connection);

// The repairs, shape checks, foreign-key check (unless left out) and digest
// comparison. Fails only for an incomplete shape, broken foreign keys or a
// catalogue read error during those checks; repairs and the digest comparison
// only log.
Result<void> repair_and_verify_schema(Connection& connection, bool with_foreign_keys = true);

}  // namespace zv::storage
