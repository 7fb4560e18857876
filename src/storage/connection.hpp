#pragma once

// The SQLite connection of the local database, with its cache of prepared
// statements, typed parameter binding and strict column reads. Values always
// reach SQL as bound parameters; statement texts are program constants.

#include "core/try.hpp"
#include "storage/error.hpp"

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace zv::storage {

template <class T>
using Result = std::expected<T, DatabaseError>;

using Blob = std::span<const std::uint8_t>;

// A parameter bound by its name (":owner"). The name is a constant of the
// program; the value is what the caller supplies.
struct NamedParam {
    std::string_view name;
    std::variant<std::nullptr_t, std::int64_t, double, std::string> value;
};

class Connection;

namespace detail {
struct StatementCache;
}

// A prepared statement borrowed from the connection's cache. It goes back to
// the cache (reset, bindings cleared) when it is destroyed, so it must not
// outlive its connection.
class Statement {
public:
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&&) = delete;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // Parameters are numbered from 1, as in "?1".
    Result<void> bind(int index, std::nullptr_t);
    Result<void> bind(int index, std::nullopt_t) { return bind(index, nullptr); }
    Result<void> bind(int index, std::int64_t value);
    Result<void> bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
    Result<void> bind(int index, bool value) { return bind(index, static_cast<std::int64_t>(value ? 1 : 0)); }
    Result<void> bind(int index, double value);
    Result<void> bind(int index, std::string_view text);
    Result<void> bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
    Result<void> bind(int index, const char* text) { return bind(index, std::string_view(text)); }
    Result<void> bind(int index, Blob bytes);
    template <class T>
    Result<void> bind(int index, const std::optional<T>& value) {
        if (!value) return bind(index, nullptr);
        return bind(index, *value);
    }

    // Binds the arguments to ?1, ?2, ... in order.
    template <class... Args>
    Result<void> bind_all(const Args&... args) {
        Result<void> result;
        int index = 0;
        ((result = result ? bind(++index, args) : result), ...);
        return result;
    }

    // Binds each parameter by name. A name the statement does not contain is
    // refused, so a statement cannot silently drop a filter it was meant to get.
    Result<void> bind_named(std::span<const NamedParam> params);

    // Advances; true when a row is ready, false when the statement is done.
    Result<bool> step();
    // Steps to the end, ignoring rows; the number of rows changed.
    Result<int> run();

    int column_count() const;
    bool column_is_null(int column) const;

    // Strict reads: a column must hold the storage class the type asks for
    // (REAL or INTEGER for double); NULL only for std::optional.
    template <class T>
    Result<T> get(int column) const;

private:
    friend class Connection;
    Statement(detail::StatementCache* cache, std::string sql, sqlite3_stmt* stmt);
    DatabaseError error() const;

    detail::StatementCache* cache_;
    std::string sql_;
    sqlite3_stmt* stmt_;
};

class Connection {
public:
    static constexpr std::size_t kStatementCacheCapacity = 16;

    // Opens `path` with the given sqlite3_open_v2 flags.
    static Result<Connection> open(const std::filesystem::path& path, int flags);

    Connection(Connection&&) noexcept;
    Connection& operator=(Connection&&) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    sqlite3* handle() const;

    // One statement through the cache (keyed by its text).
    Result<Statement> prepare(std::string_view sql);
    // A batch of statements without parameters (schema steps, pragmas).
    Result<void> execute_batch(std::string_view sql);
    // One statement with bound arguments; the number of rows changed.
    template <class... Args>
    Result<int> execute(std::string_view sql, const Args&... args) {
        auto stmt = ZV_TRY(prepare(sql));
        ZV_TRY(stmt.bind_all(args...));
        return stmt.run();
    }
    // The first column of the first row; "no row" when there is none.
    template <class T, class... Args>
    Result<T> query_value(std::string_view sql, const Args&... args) {
        auto row = ZV_TRY(query_optional<T>(sql, args...));
        if (!row) return std::unexpected(DatabaseError::other(OtherErrorKind::no_row, "Query returned no rows"));
        return std::move(*row);
    }
    template <class T, class... Args>
    Result<std::optional<T>> query_optional(std::string_view sql, const Args&... args) {
        auto stmt = ZV_TRY(prepare(sql));
        ZV_TRY(stmt.bind_all(args...));
        auto has_row = ZV_TRY(stmt.step());
        if (!has_row) return std::optional<T>{};
        auto value = ZV_TRY(stmt.get<T>(0));
        return std::optional<T>(std::move(value));
    }

    Result<void> set_busy_timeout(std::chrono::milliseconds timeout);
    // Whether SQLite opened the "main" database read-only.
    Result<bool> main_is_read_only() const;
    // True outside an explicit transaction.
    bool in_autocommit() const;

    std::size_t cached_statements() const;

    // The connection's last failure as an error value (for result code `rc`).
    DatabaseError error(int rc) const;

    // Finalizes the cached statements and closes; every later call is refused
    // with `closed_error()`. Closing twice does nothing.
    void close() noexcept;
    bool is_closed() const { return db_ == nullptr; }
    static DatabaseError closed_error();

private:
    explicit Connection(sqlite3* db);

    sqlite3* db_ = nullptr;
    std::unique_ptr<detail::StatementCache> cache_;
};

// A transaction that rolls back unless committed. Deferred is the default;
// writers that must hold the write lock from the start ask for immediate.
class Transaction {
public:
    enum class Mode { deferred, immediate };

    static Result<Transaction> begin(Connection& connection, Mode mode = Mode::deferred);

    Transaction(Transaction&& other) noexcept;
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction();

    Result<void> commit();
    Result<void> rollback();

private:
    explicit Transaction(Connection& connection) : connection_(&connection) {}
    Connection* connection_;
};

// Runs a statement batch in a transaction of its own; on any failure nothing
// of it stays.
Result<void> execute_batch_in_transaction(Connection& connection, std::string_view sql, Transaction::Mode mode);

// ---- strict column reads ----

namespace detail {
Result<std::int64_t> column_int64(sqlite3_stmt* stmt, int column);
Result<double> column_double(sqlite3_stmt* stmt, int column);
Result<std::string> column_text(sqlite3_stmt* stmt, int column);
Result<std::vector<std::uint8_t>> column_blob(sqlite3_stmt* stmt, int column);
bool column_null(sqlite3_stmt* stmt, int column);

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
}  // namespace detail

template <class T>
Result<T> Statement::get(int column) const {
    if constexpr (detail::is_optional<T>::value) {
        if (detail::column_null(stmt_, column)) return T{};
        auto inner = ZV_TRY(get<typename T::value_type>(column));
        return T(std::move(inner));
    } else if constexpr (std::is_same_v<T, bool>) {
        auto v = ZV_TRY(detail::column_int64(stmt_, column));
        return v != 0;
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        return detail::column_int64(stmt_, column);
    } else if constexpr (std::is_integral_v<T>) {
        auto v = ZV_TRY(detail::column_int64(stmt_, column));
        if (!std::in_range<T>(v)) {
            return std::unexpected(DatabaseError::other(OtherErrorKind::out_of_range,
                                                        "Integer " + std::to_string(v) + " out of range"));
        }
        return static_cast<T>(v);
    } else if constexpr (std::is_same_v<T, double>) {
        return detail::column_double(stmt_, column);
    } else if constexpr (std::is_same_v<T, std::string>) {
        return detail::column_text(stmt_, column);
    } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
        return detail::column_blob(stmt_, column);
    } else {
        static_assert(sizeof(T) == 0, "unsupported column type");
    }
}

}  // namespace zv::storage
