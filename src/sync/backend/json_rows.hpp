#pragma once

// The backend's table reads answer a JSON array of rows; each caller reads one
// row its own way, and the first row that fails refuses the whole reply.

#include "core/json.hpp"

#include <cmath>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace zv::sync {

// A number the backend reads, or null where the value is not finite.
inline core::Json finite_or_null(double value) { return std::isfinite(value) ? core::Json(value) : core::Json(nullptr); }

// `read_row` takes one element (`const core::Json&`) and gives
// `std::expected<Row, core::JsonError>`; the answer is the rows in order or the
// first failure's message.
template <class ReadRow>
auto read_json_rows(std::string_view body, ReadRow read_row)
    -> std::expected<std::vector<typename std::invoke_result_t<ReadRow&, const core::Json&>::value_type>,
                     std::string> {
    using Row = typename std::invoke_result_t<ReadRow&, const core::Json&>::value_type;
    auto parsed = core::parse_strict(body);
    if (!parsed) return std::unexpected(std::move(parsed.error().message));
    auto elements = core::read_array(*parsed);
    if (!elements) return std::unexpected(std::move(elements.error().message));
    std::vector<Row> rows;
    rows.reserve(elements->size());
    for (const core::Json& element : *elements) {
        auto row = read_row(element);
        if (!row) return std::unexpected(std::move(row.error().message));
        rows.push_back(std::move(*row));
    }
    return rows;
}

}  // namespace zv::sync
