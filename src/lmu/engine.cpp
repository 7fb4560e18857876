/*
 * Wraps the DuckDB C interface in owning types. A Connection opens a database file read-only and
 * runs prepared statements, a Result keeps the outcome with its column types, and a Chunk gives
 * typed access to the cells of one batch of rows. Callers run a query, check that its columns
 * convert to the kinds they want, then fetch chunks until none is left. A Chunk points back to its
 * Result, which must therefore stay alive and in place while chunks are read. Failures come back
 * as text in std::expected.
 */
#include "lmu/internal/engine.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <fmt/format.h>

namespace zv::lmu::engine {

namespace {

// HUGEINT is left out because its 128 bits do not fit the 64-bit reads used here.
bool is_integer(duckdb_type type) {
    switch (type) {
        case DUCKDB_TYPE_TINYINT:
        case DUCKDB_TYPE_SMALLINT:
        case DUCKDB_TYPE_INTEGER:
        case DUCKDB_TYPE_BIGINT:
        case DUCKDB_TYPE_UTINYINT:
        case DUCKDB_TYPE_USMALLINT:
        case DUCKDB_TYPE_UINTEGER:
        case DUCKDB_TYPE_UBIGINT:
            return true;
        default:
            return false;
    }
}

std::string_view type_name(duckdb_type type) {
    switch (type) {
        case DUCKDB_TYPE_BOOLEAN: return "BOOLEAN";
        case DUCKDB_TYPE_TINYINT: return "TINYINT";
        case DUCKDB_TYPE_SMALLINT: return "SMALLINT";
        case DUCKDB_TYPE_INTEGER: return "INTEGER";
        case DUCKDB_TYPE_BIGINT: return "BIGINT";
        case DUCKDB_TYPE_UTINYINT: return "UTINYINT";
        case DUCKDB_TYPE_USMALLINT: return "USMALLINT";
        case DUCKDB_TYPE_UINTEGER: return "UINTEGER";
        case DUCKDB_TYPE_UBIGINT: return "UBIGINT";
        case DUCKDB_TYPE_FLOAT: return "FLOAT";
        case DUCKDB_TYPE_DOUBLE: return "DOUBLE";
        case DUCKDB_TYPE_DECIMAL: return "DECIMAL";
        case DUCKDB_TYPE_VARCHAR: return "VARCHAR";
        case DUCKDB_TYPE_HUGEINT: return "HUGEINT";
        case DUCKDB_TYPE_BLOB: return "BLOB";
        case DUCKDB_TYPE_TIMESTAMP: return "TIMESTAMP";
        // Worded to fit the message in check_kind, which puts it after "holds".
        default: return "a type that is neither a number nor text";
    }
}

// Column data is a bare array, so T must have exactly the stored width; a wrong T would read from
// the wrong offset. Neither the row number nor a null is checked here.
template <class T>
T stored(const void* data, std::size_t row) {
    return static_cast<const T*>(data)[row];
}

// UBIGINT is missing because its upper half does not fit a signed 64-bit value, so callers handle
// it before coming here. An empty answer means the type is not one of the integers listed.
std::optional<std::int64_t> signed_value(duckdb_type type, const void* v, std::size_t row) {
    switch (type) {
        case DUCKDB_TYPE_TINYINT: return stored<std::int8_t>(v, row);
        case DUCKDB_TYPE_SMALLINT: return stored<std::int16_t>(v, row);
        case DUCKDB_TYPE_INTEGER: return stored<std::int32_t>(v, row);
        case DUCKDB_TYPE_BIGINT: return stored<std::int64_t>(v, row);
        case DUCKDB_TYPE_UTINYINT: return stored<std::uint8_t>(v, row);
        case DUCKDB_TYPE_USMALLINT: return stored<std::uint16_t>(v, row);
        case DUCKDB_TYPE_UINTEGER: return stored<std::uint32_t>(v, row);
        default: return std::nullopt;
    }
}

}  // namespace

// ---- chunk ----------------------------------------------------------------------

Chunk::Chunk(duckdb_data_chunk chunk, const Result* result)
    : chunk_(chunk), result_(result), size_(duckdb_data_chunk_get_size(chunk)) {
    // The pointers are fetched once per chunk, so that reading a cell is a plain array access.
    // They belong to the chunk and end with it. A null validity pointer means that the column has
    // no nulls in this chunk.
    for (std::size_t c = 0; c < result->column_count_; ++c) {
        duckdb_vector vector = duckdb_data_chunk_get_vector(chunk, c);
        data_[c] = duckdb_vector_get_data(vector);
        validity_[c] = duckdb_vector_get_validity(vector);
    }
}

Chunk::Chunk(Chunk&& other) noexcept
    : chunk_(std::exchange(other.chunk_, nullptr)), result_(other.result_), size_(other.size_) {
    for (std::size_t c = 0; c < kMaxColumns; ++c) {
        // The cached pointers stay good after the move, because they lead into memory owned by the
        // chunk handle, not by this object.
        data_[c] = other.data_[c];
        validity_[c] = other.validity_[c];
    }
}

Chunk::~Chunk() {
    if (chunk_ != nullptr) duckdb_destroy_data_chunk(&chunk_);
}

// The cell of a null row holds no meaningful value, so callers test is_null first. Integers beyond
// 2^53 are rounded to the nearest double.
std::expected<double, std::string> Chunk::real(std::size_t column, std::size_t row) const {
    const auto& type = result_->columns_[column];
    const void* v = data_[column];
    switch (type.type) {
        case DUCKDB_TYPE_DOUBLE: return stored<double>(v, row);
        case DUCKDB_TYPE_FLOAT: return static_cast<double>(stored<float>(v, row));
        case DUCKDB_TYPE_UBIGINT: return static_cast<double>(stored<std::uint64_t>(v, row));
        case DUCKDB_TYPE_DECIMAL: {
            const auto raw = signed_value(type.decimal_storage, v, row);
            // The stored integer is divided by the power of ten worked out in query. Decimals
            // without a recorded storage type are turned away by check_kind, so the fallback of 0
            // does not serve checked columns.
            return static_cast<double>(raw.value_or(0)) / type.decimal_divisor;
        }
        default: {
            const auto raw = signed_value(type.type, v, row);
            if (!raw) return std::unexpected(fmt::format("a {} value is not a number", type_name(type.type)));
            return static_cast<double>(*raw);
        }
    }
}

// Converts without loss or not at all: a value out of range is an error instead of being cut off,
// and a floating-point or decimal column is refused, not rounded.
std::expected<std::int32_t, std::string> Chunk::int32(std::size_t column, std::size_t row) const {
    const duckdb_type type = result_->columns_[column].type;
    const void* v = data_[column];
    std::optional<std::int64_t> raw;
    if (type == DUCKDB_TYPE_UBIGINT) {
        const std::uint64_t u = stored<std::uint64_t>(v, row);
        // The range is tested while the value is still unsigned; converted first, a number from
        // 2^63 up would turn negative. 2147483647 passes and 2147483648 is refused.
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
            raw = static_cast<std::int64_t>(u);
        } else {
            return std::unexpected(fmt::format("the value {} does not fit a 32-bit integer", u));
        }
    } else {
        raw = signed_value(type, v, row);
    }
    if (!raw) return std::unexpected(fmt::format("a {} value is not an integer", type_name(type)));
    if (*raw < std::numeric_limits<std::int32_t>::min() || *raw > std::numeric_limits<std::int32_t>::max()) {
        return std::unexpected(fmt::format("the value {} does not fit a 32-bit integer", *raw));
    }
    return static_cast<std::int32_t>(*raw);
}

// There is no way to report an error here: a type that is neither boolean nor integer reads as
// false, so the column should pass check_kind for a flag beforehand.
bool Chunk::flag(std::size_t column, std::size_t row) const {
    const duckdb_type type = result_->columns_[column].type;
    const void* v = data_[column];
    if (type == DUCKDB_TYPE_BOOLEAN) return stored<std::uint8_t>(v, row) != 0;  // one byte per flag
    if (type == DUCKDB_TYPE_UBIGINT) return stored<std::uint64_t>(v, row) != 0;
    return signed_value(type, v, row).value_or(0) != 0;
}

std::string_view Chunk::text(std::size_t column, std::size_t row) const {
    // The engine's accessor takes a mutable pointer but only reads through it.
    auto* strings = static_cast<duckdb_string_t*>(const_cast<void*>(data_[column]));
    // This has to be a reference: short strings are stored inside the struct itself, so a view
    // into a local copy would dangle. The view returned is good only as long as the chunk.
    duckdb_string_t& s = strings[row];
    return {duckdb_string_t_data(&s), duckdb_string_t_length(s)};
}

// ---- result ---------------------------------------------------------------------

Result::Result(Result&& other) noexcept
    : result_(other.result_), owned_(std::exchange(other.owned_, false)), column_count_(other.column_count_) {
    // Chunks keep the address of the Result that made them, so moving a Result while its chunks
    // are in use leaves them pointing at the old object. Move it before the first fetch.
    for (std::size_t i = 0; i < kMaxColumns; ++i) columns_[i] = other.columns_[i];
}

Result::~Result() {
    if (owned_) duckdb_destroy_result(&result_);
}

std::size_t Result::column_count() const { return column_count_; }

// Run once per column before any cell is read, so that a wrong column type is reported with its
// position instead of failing row by row. Integer kinds of any listed width pass for int32, since
// the range can only be judged value by value.
std::expected<void, std::string> Result::check_kind(std::size_t column, ValueKind kind) const {
    if (column >= column_count_) return std::unexpected(fmt::format("the result has no column {}", column));
    const auto& c = columns_[column];
    bool ok = false;
    switch (kind) {
        case ValueKind::real:
            ok = is_integer(c.type) || c.type == DUCKDB_TYPE_FLOAT || c.type == DUCKDB_TYPE_DOUBLE ||
                 (c.type == DUCKDB_TYPE_DECIMAL && c.decimal_storage != DUCKDB_TYPE_INVALID);
            break;
        case ValueKind::int32: ok = is_integer(c.type); break;
        case ValueKind::flag: ok = c.type == DUCKDB_TYPE_BOOLEAN || is_integer(c.type); break;
        case ValueKind::text: ok = c.type == DUCKDB_TYPE_VARCHAR; break;
    }
    if (ok) return {};
    // Indexed by the numeric value of the kind, so the order here has to follow the ValueKind
    // enumerators.
    static constexpr std::string_view kinds[] = {"a number", "an integer", "a flag", "text"};
    return std::unexpected(fmt::format("column {} holds {}, which does not convert to {}", column,
                                       type_name(c.type), kinds[static_cast<int>(kind)]));
}

std::expected<std::optional<Chunk>, std::string> Result::next_chunk() {
    // A null chunk can mean the end of the rows or a failure. The error text tells them apart, so
    // that a broken read is not taken for a short table.
    duckdb_data_chunk chunk = duckdb_fetch_chunk(result_);
    if (chunk != nullptr) return std::optional<Chunk>(Chunk(chunk, this));
    const char* error = duckdb_result_error(&result_);
    if (error != nullptr) return std::unexpected(std::string(error));
    return std::optional<Chunk>();
}

// ---- connection -----------------------------------------------------------------

Connection::~Connection() {
    // The connection goes before the database it runs on, and a database borrowed through
    // another() is left for its owner to close.
    if (connection_ != nullptr) duckdb_disconnect(&connection_);
    if (database_ != nullptr && owns_database_) duckdb_close(&database_);
}

// Opens a second connection to the same database instance, without reading the file's settings
// again or taking over ownership.
std::expected<Connection, std::string> Connection::another() const {
    Connection out;
    out.database_ = database_;
    out.owns_database_ = false;
    if (database_ == nullptr || duckdb_connect(database_, &out.connection_) == DuckDBError) {
        // Cleared so that the destructor of the abandoned object does not try to disconnect.
        out.connection_ = nullptr;
        return std::unexpected(std::string("failed to connect to the database"));
    }
    return out;
}

std::expected<Connection, std::string> Connection::open_read_only(const std::filesystem::path& path) {
    duckdb_config config = nullptr;
    if (duckdb_create_config(&config) == DuckDBError) {
        duckdb_destroy_config(&config);
        return std::unexpected(std::string("failed to create config"));
    }
    static constexpr std::pair<const char*, const char*> settings[] = {
        {"access_mode", "READ_ONLY"},
        {"enable_external_access", "false"},
        {"autoinstall_known_extensions", "0"},
        {"autoload_known_extensions", "0"},
        // Channel tables are read in the order their rows were written
        // without sorting on the row id: a plain scan keeps that order.
        {"preserve_insertion_order", "true"},
        // Each query runs on the thread that asks for it. The reader already
        // scans several channels at once, one connection a thread; the
        // engine's own pool (one thread a processor of the machine) only
        // added threads that took turns with those on the same cores.
        {"threads", "1"},
    };
    for (const auto& [name, value] : settings) {
        // A setting that cannot be applied makes the whole open fail, because going on without it
        // could mean a database opened for writing or with external access.
        if (duckdb_set_config(config, name, value) == DuckDBError) {
            duckdb_destroy_config(&config);
            return std::unexpected(fmt::format("failed to set {} in config", name));
        }
    }
    Connection out;
    char* error = nullptr;
    const std::string native = path.string();
    const duckdb_state opened = duckdb_open_ext(native.c_str(), &out.database_, config, &error);
    // The config is needed only for the call above, so it is released before the outcome is looked
    // at, which covers both paths.
    duckdb_destroy_config(&config);
    if (opened == DuckDBError) {
        // The engine allocated this text, so it is copied before it is freed.
        std::string message = error != nullptr ? error : "failed to open the database";
        duckdb_free(error);
        return std::unexpected(std::move(message));
    }
    if (duckdb_connect(out.database_, &out.connection_) == DuckDBError) {
        out.connection_ = nullptr;
        return std::unexpected(std::string("failed to connect to the database"));
    }
    return out;
}

// The texts fill the statement's parameters in order. They are bound as values and not pasted into
// the SQL, so quotes in them need no escaping.
std::expected<Result, std::string> Connection::query(std::string_view sql,
                                                     std::initializer_list<std::string_view> texts) {
    duckdb_prepared_statement statement = nullptr;
    // The C interface wants a terminated string, which a string_view does not promise.
    const std::string text(sql);
    // Releases the statement on every way out, including a failed prepare. The error text belongs
    // to the statement, and it is copied into the return value before this destructor runs.
    struct Dropper {
        duckdb_prepared_statement* s;
        ~Dropper() { duckdb_destroy_prepare(s); }
    } dropper{&statement};
    if (duckdb_prepare(connection_, text.c_str(), &statement) == DuckDBError) {
        const char* error = duckdb_prepare_error(statement);
        return std::unexpected(std::string(error != nullptr ? error : "failed to prepare the statement"));
    }
    // Parameters are numbered from 1. The index has already moved on when a bind fails, so the
    // message subtracts one.
    idx_t index = 1;
    for (std::string_view value : texts) {
        if (duckdb_bind_varchar_length(statement, index++, value.data(), value.size()) == DuckDBError) {
            return std::unexpected(fmt::format("failed to bind parameter {}", index - 1));
        }
    }
    Result result;
    // Ownership is set before the statement runs, because a failed result also has to be
    // destroyed; it holds the error text.
    result.owned_ = true;
    if (duckdb_execute_prepared(statement, &result.result_) == DuckDBError) {
        const char* error = duckdb_result_error(&result.result_);
        return std::unexpected(std::string(error != nullptr ? error : "failed to run the statement"));
    }
    const idx_t columns = duckdb_column_count(&result.result_);
    // Result and Chunk keep their columns in arrays of fixed size, so a wider result has to be
    // refused before the loop below fills them.
    if (columns > Result::kMaxColumns) return std::unexpected(fmt::format("the result has {} columns", columns));
    result.column_count_ = columns;
    for (idx_t c = 0; c < columns; ++c) {
        auto& column = result.columns_[c];
        column.type = duckdb_column_type(&result.result_, c);
        if (column.type != DUCKDB_TYPE_DECIMAL) continue;
        duckdb_logical_type logical = duckdb_column_logical_type(&result.result_, c);
        const duckdb_type storage = duckdb_decimal_internal_type(logical);
        const std::uint8_t scale = duckdb_decimal_scale(logical);
        duckdb_destroy_logical_type(&logical);
        // Decimals wider than 18 digits are stored in 128 bits; they are not read.
        if (storage == DUCKDB_TYPE_SMALLINT || storage == DUCKDB_TYPE_INTEGER || storage == DUCKDB_TYPE_BIGINT) {
            column.decimal_storage = storage;
            // The scale is the number of digits after the point: 123.45 with scale 2 is stored as
            // 12345 and divided by 100 when read.
            column.decimal_divisor = std::pow(10.0, scale);
        }
    }
    return result;
}

// Table and column names cannot be bound as parameters, so they are put into the SQL text in
// quoted form. A quote inside the name is doubled: a"b becomes "a""b".
std::string quote_identifier(std::string_view name) {
    std::string out;
    out.reserve(name.size() + 2);
    out.push_back('"');
    for (char c : name) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

}  // namespace zv::lmu::engine
