#pragma once

// The slice of the DuckDB C API that the telemetry reader uses: a database
// opened read-only with every outside facility off, its one connection,
// prepared statements with text parameters, and results read chunk by chunk
// with their values converted per column. Engine failures come back as the
// engine's own message; callers add what they were reading.

#include <duckdb.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zv::lmu::engine {

// How a column's values are read: a 64-bit float from any integer, float or
// small decimal column; a 32-bit integer from an integer column whose values
// fit; a flag from a boolean or integer column (non-zero is true); text from a
// text column.
enum class ValueKind { real, int32, flag, text };

class Result;

// One chunk of a result; valid until the next chunk is fetched.
class Chunk {
public:
    Chunk(const Chunk&) = delete;
    Chunk& operator=(const Chunk&) = delete;
    Chunk(Chunk&& other) noexcept;
    Chunk& operator=(Chunk&&) = delete;
    ~Chunk();

    std::size_t size() const { return size_; }
    bool is_null(std::size_t column, std::size_t row) const {
        const std::uint64_t* mask = validity_[column];
        return mask != nullptr && ((mask[row / 64] >> (row % 64)) & 1U) == 0;
    }
    // Preconditions: the row is not NULL and the column was checked for the kind
    // with Result::check_kind. A value that does not convert gives the message.
    std::expected<double, std::string> real(std::size_t column, std::size_t row) const;
    std::expected<std::int32_t, std::string> int32(std::size_t column, std::size_t row) const;
    bool flag(std::size_t column, std::size_t row) const;
    std::string_view text(std::size_t column, std::size_t row) const;

private:
    friend class Result;
    Chunk(duckdb_data_chunk chunk, const Result* result);

    static constexpr std::size_t kMaxColumns = 8;
    duckdb_data_chunk chunk_;
    const Result* result_;
    std::size_t size_ = 0;
    // Fetched once per chunk: the values and validity masks of each column.
    const void* data_[kMaxColumns]{};
    const std::uint64_t* validity_[kMaxColumns]{};
};

class Result {
public:
    Result(const Result&) = delete;
    Result& operator=(const Result&) = delete;
    Result(Result&& other) noexcept;
    Result& operator=(Result&&) = delete;
    ~Result();

    std::size_t column_count() const;
    // Whether the column can be read as `kind`; the message names the type otherwise.
    std::expected<void, std::string> check_kind(std::size_t column, ValueKind kind) const;
    // The next chunk, none at the end; an engine failure gives its message.
    std::expected<std::optional<Chunk>, std::string> next_chunk();

private:
    friend class Connection;
    friend class Chunk;
    Result() = default;

    duckdb_result result_{};
    bool owned_ = false;
    // Per column: the physical type and, for decimals, the power of ten to divide by.
    struct ColumnType {
        duckdb_type type = DUCKDB_TYPE_INVALID;
        duckdb_type decimal_storage = DUCKDB_TYPE_INVALID;
        double decimal_divisor = 1.0;
    };
    static constexpr std::size_t kMaxColumns = 8;
    ColumnType columns_[kMaxColumns]{};
    std::size_t column_count_ = 0;
};

class Connection {
public:
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    Connection(Connection&& other) noexcept
        : database_(std::exchange(other.database_, nullptr)), connection_(std::exchange(other.connection_, nullptr)),
          owns_database_(other.owns_database_) {}
    Connection& operator=(Connection&&) = delete;
    ~Connection();

    // The database at `path`, read-only, external access off, extensions
    // neither installed nor loaded on demand. Never creates or writes a file.
    static std::expected<Connection, std::string> open_read_only(const std::filesystem::path& path);
    // A further connection to the same open database, so that another thread
    // can run queries beside this one (one connection runs its queries one
    // after another). It is dropped before this one.
    std::expected<Connection, std::string> another() const;

    // Prepares `sql`, binds the texts to its parameters in order, runs it and
    // drops the statement. At most eight result columns.
    std::expected<Result, std::string> query(std::string_view sql,
                                             std::initializer_list<std::string_view> texts = {});

private:
    Connection() = default;

    duckdb_database database_ = nullptr;
    duckdb_connection connection_ = nullptr;
    bool owns_database_ = true;
};

// A name placed in a statement as an identifier: wrapped in double quotes, an
// embedded double quote doubled.
std::string quote_identifier(std::string_view name);

}  // namespace zv::lmu::engine
