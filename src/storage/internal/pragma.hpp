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

// The bytes the free pages hold: freelist_count times page_size, a value
// that cannot be read counting as 0; a product out of range saturates at the
// largest (the smallest when the signs differ) signed 64-bit value.
std::int64_t free_page_bytes(Connection& connection);

}  // namespace zv::storage
