#include "storage/internal/pragma.hpp"

#include <algorithm>
#include <limits>
#include <string>

namespace zv::storage {

std::optional<std::int64_t> read_pragma_integer(Connection& connection, std::string_view name) {
    // The name becomes statement text: only a bare PRAGMA name may get there.
    const bool plain_name = !name.empty() && std::ranges::all_of(name, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    });
    if (!plain_name) return std::nullopt;
    auto value = connection.query_optional<std::int64_t>("PRAGMA " + std::string(name));
    if (!value || !*value) return std::nullopt;
    return **value;
}

std::int64_t free_page_bytes(Connection& connection) {
    // A figure that cannot be read counts as nothing free: the caller only
    // compares it with a compaction threshold.
    const std::int64_t free_pages = read_pragma_integer(connection, "freelist_count").value_or(0);
    const std::int64_t page_size = read_pragma_integer(connection, "page_size").value_or(0);
    std::int64_t bytes = 0;
    if (__builtin_mul_overflow(free_pages, page_size, &bytes)) {
        return (free_pages < 0) == (page_size < 0) ? std::numeric_limits<std::int64_t>::max()
                                                   : std::numeric_limits<std::int64_t>::min();
    }
    return bytes;
}

}  // namespace zv::storage
