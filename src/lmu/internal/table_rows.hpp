#pragma once

// Reading a channel table row by row: the statement runs once, every column
// is checked for the kind it is read as, and each row goes to a callback.
// Failures name the channel as the caller gave it.

#include <cstddef>
#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/try.hpp"
#include "lmu/internal/engine.hpp"
#include "lmu/internal/parse_error.hpp"

namespace zv::lmu {

// An engine failure while reading a channel: "{channel}: {message}".
inline LmuParseError engine_failure(std::string_view channel, std::string_view message) {
    return DuckDb{fmt::format("{}: {}", channel, message)};
}

// The table name as it may stand in a statement: only letters, digits, spaces
// and underscores are kept, inside double quotes.
std::string channel_table(std::string_view name);

// `on_row(chunk, row_in_chunk, row_index)` returns std::expected<void, LmuParseError>;
// its first failure ends the read.
template <class RowFn>
std::expected<void, LmuParseError> read_rows(engine::Connection& connection, std::string_view channel,
                                             const std::string& sql, std::initializer_list<engine::ValueKind> kinds,
                                             RowFn&& on_row) {
    auto result = connection.query(sql);
    if (!result) return std::unexpected(engine_failure(channel, result.error()));
    std::size_t column = 0;
    for (engine::ValueKind kind : kinds) {
        if (auto ok = result->check_kind(column++, kind); !ok) {
            return std::unexpected(engine_failure(channel, ok.error()));
        }
    }
    std::size_t index = 0;
    for (;;) {
        auto chunk = result->next_chunk();
        if (!chunk) return std::unexpected(engine_failure(channel, chunk.error()));
        if (!*chunk) return {};
        const engine::Chunk& rows = **chunk;
        for (std::size_t i = 0; i < rows.size(); ++i, ++index) {
            ZV_TRY(on_row(rows, i, index));
        }
    }
}

}  // namespace zv::lmu
