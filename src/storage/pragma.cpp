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
    // The outer test catches a failed query, the inner one a query without a row; the caller sees
    // nullopt for both.
    if (!value || !*value) return std::nullopt;
    return **value;
}

std::optional<std::uint64_t> free_page_bytes(Connection& connection) {
    const auto free_pages = read_pragma_integer(connection, "freelist_count");
    const auto page_size = read_pragma_integer(connection, "page_size");
    if (!free_pages || !page_size || *free_pages < 0 || *page_size < 0) return std::nullopt;
    const auto pages = static_cast<std::uint64_t>(*free_pages);
    const auto size = static_cast<std::uint64_t>(*page_size);
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    // Dividing first detects the overflow without causing it, and the result then saturates. 3
    // pages of 4096 bytes give 12288.
    if (size != 0 && pages > kMax / size) return kMax;
    return pages * size;
}

}  // namespace zv::storage
