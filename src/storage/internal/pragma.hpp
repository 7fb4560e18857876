#pragma once

// Integer PRAGMA values of a SQLite database, and the free-space figure built
// from them.

#include "storage/connection.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace zv::storage {

// "PRAGMA <name>" and its single integer; none when the statement fails or
// yields no integer. `name` must be a PRAGMA name (letters and underscores,
// a constant of the program): anything else is refused unrun.
std::optional<std::int64_t> read_pragma_integer(Connection& connection, std::string_view name);

// freelist_count times page_size, saturating at the largest 64-bit value;
// none when either cannot be read or is negative.
std::optional<std::uint64_t> free_page_bytes(Connection& connection);

}  // namespace zv::storage
