#pragma once

// Reads the columns of one result row into record fields, keeping the first
// failure: once a column failed, later reads do nothing, so a mapper reads
// its columns in order and checks once at the end.

#include "core/json.hpp"
#include "core/try.hpp"
#include "storage/connection.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zv::storage {

class RowReader {
public:
    explicit RowReader(const Statement& row) : row_(row) {}

    template <class T>
    void read(int column, T& out) {
        if (error_) return;
        auto value = row_.get<T>(column);
        if (value) {
            out = std::move(*value);
        } else {
            error_ = std::move(value.error());
        }
    }

    // A REAL column narrowed to 32 bits (beyond the float range: infinity).
    void read_f32(int column, std::optional<float>& out) {
        std::optional<double> wide;
        read(column, wide);
        if (!error_) out = wide ? std::optional<float>(core::json_detail::to_f32(*wide)) : std::nullopt;
    }

    const std::optional<DatabaseError>& error() const { return error_; }

private:
    const Statement& row_;
    std::optional<DatabaseError> error_;
};

// Every remaining row of an executed statement, each read into a new element
// by `read_row(RowReader&, T&)`; the first failing row ends it.
template <class T, class ReadRow>
Result<std::vector<T>> read_rows(Statement& stmt, ReadRow read_row) {
    std::vector<T> out;
    while (true) {
        auto row = ZV_TRY(stmt.step());
        if (!row) return out;
        RowReader r(stmt);
        read_row(r, out.emplace_back());
        if (r.error()) return std::unexpected(*r.error());
    }
}

// The first column of every remaining row of an executed statement, as text.
inline Result<std::vector<std::string>> read_text_column(Statement& stmt) {
    std::vector<std::string> values;
    while (true) {
        auto row = ZV_TRY(stmt.step());
        if (!row) return values;
        auto value = ZV_TRY(stmt.get<std::string>(0));
        values.push_back(std::move(value));
    }
}

}  // namespace zv::storage
