/*
 * Runs the local SQLite database: opens it, recycles prepared statements, binds and reads values,
 * and guards transactions. A prepared statement leaves the connection's cache, or is compiled on a
 * miss, is bound and stepped by the caller, and returns to the cache when its Statement is
 * destroyed. Statements hold a raw pointer to the cache and transactions a raw pointer to the
 * connection, so both must end before what they point to. Failures come back as values whose text
 * is read from the sqlite3 handle, so an error has to be captured before the next call on that
 * handle overwrites it.
 */
#include "storage/connection.hpp"

#include "core/atomic_file.hpp"
#include "core/try.hpp"
#include "os/file.hpp"

#include <sqlite3.h>

#include <list>
#include <utility>

namespace zv::storage {

namespace detail {

// Prepared statements by SQL text, most recently returned first. A statement
// in use is out of the cache; it comes back when its Statement is destroyed.
struct StatementCache {
    struct Entry {
        std::string sql;
        sqlite3_stmt* stmt;
    };
    // Bounds the idle statements; those currently borrowed are not counted.
    std::size_t capacity = Connection::kStatementCacheCapacity;
    std::list<Entry> entries;

    // Removes the entry it hands out, so one sqlite3_stmt never has two users. If the same text is
    // prepared again while the first is still borrowed, the lookup misses, a second copy is
    // compiled, and later both can sit in the list.
    sqlite3_stmt* take(std::string_view sql) {
        for (auto it = entries.begin(); it != entries.end(); ++it) {
            if (it->sql == sql) {
                sqlite3_stmt* stmt = it->stmt;
                entries.erase(it);
                return stmt;
            }
        }
        return nullptr;
    }

    // The reset comes first because a statement left half-read keeps its read transaction open;
    // clearing the bindings then drops the old values, so the next user starts with NULLs. The
    // list evicts from the back: with 16 entries held, returning a 17th finalizes the one returned
    // longest ago.
    void give_back(std::string sql, sqlite3_stmt* stmt) {
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
        entries.push_front({std::move(sql), stmt});
        while (entries.size() > capacity) {
            sqlite3_finalize(entries.back().stmt);
            entries.pop_back();
        }
    }

    void clear() {
        for (auto& e : entries) sqlite3_finalize(e.stmt);
        entries.clear();
    }
};

namespace {
// SQLite can return no column name when it runs out of memory; the message then carries the column
// index, as in "Column 2 is not TEXT".
DatabaseError wrong_type(sqlite3_stmt* stmt, int column, std::string_view wanted) {
    const char* name = sqlite3_column_name(stmt, column);
    std::string text = "Column ";
    text += name != nullptr ? name : std::to_string(column);
    text += " is not ";
    text += wanted;
    return DatabaseError::other(OtherErrorKind::wrong_column_type, std::move(text));
}
}  // namespace

// The type is tested before the value is fetched because SQLite would otherwise convert without
// complaint: the text 'abc' would read as 0.
Result<std::int64_t> column_int64(sqlite3_stmt* stmt, int column) {
    if (sqlite3_column_type(stmt, column) != SQLITE_INTEGER) return std::unexpected(wrong_type(stmt, column, "INTEGER"));
    return static_cast<std::int64_t>(sqlite3_column_int64(stmt, column));
}

// INTEGER is accepted too, so a stored 3 reads as 3.0; magnitudes above 2^53 may be rounded.
Result<double> column_double(sqlite3_stmt* stmt, int column) {
    const int type = sqlite3_column_type(stmt, column);
    if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) return std::unexpected(wrong_type(stmt, column, "REAL"));
    return sqlite3_column_double(stmt, column);
}

Result<std::string> column_text(sqlite3_stmt* stmt, int column) {
    if (sqlite3_column_type(stmt, column) != SQLITE_TEXT) return std::unexpected(wrong_type(stmt, column, "TEXT"));
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
    // The byte count is asked for after sqlite3_column_text, so it measures the UTF-8 form, and
    // passing it explicitly keeps text with an embedded NUL whole.
    return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
}

Result<std::vector<std::uint8_t>> column_blob(sqlite3_stmt* stmt, int column) {
    if (sqlite3_column_type(stmt, column) != SQLITE_BLOB) return std::unexpected(wrong_type(stmt, column, "BLOB"));
    const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, column));
    // SQLite returns a null pointer for a zero-length blob; with a count of 0 the range is empty
    // and so is the vector.
    return std::vector<std::uint8_t>(data, data + sqlite3_column_bytes(stmt, column));
}

bool column_null(sqlite3_stmt* stmt, int column) { return sqlite3_column_type(stmt, column) == SQLITE_NULL; }

}  // namespace detail

// ---- Statement ----

Statement::Statement(detail::StatementCache* cache, std::string sql, sqlite3_stmt* stmt)
    : cache_(cache), sql_(std::move(sql)), stmt_(stmt) {}

// The source gives up its statement, so its destructor returns nothing and the statement enters
// the cache once.
Statement::Statement(Statement&& other) noexcept
    : cache_(other.cache_), sql_(std::move(other.sql_)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement::~Statement() {
    if (stmt_ != nullptr) cache_->give_back(std::move(sql_), stmt_);
}

// Reads the handle's most recent error, so it must run directly after the failed call.
DatabaseError Statement::error() const {
    sqlite3* db = sqlite3_db_handle(stmt_);
    return DatabaseError::sqlite(sqlite3_extended_errcode(db), std::string(sqlite3_errmsg(db)));
}

Result<void> Statement::bind(int index, std::nullptr_t) {
    if (const int rc = sqlite3_bind_null(stmt_, index); rc != SQLITE_OK) return std::unexpected(error());
    return {};
}

Result<void> Statement::bind(int index, std::int64_t value) {
    if (const int rc = sqlite3_bind_int64(stmt_, index, value); rc != SQLITE_OK) return std::unexpected(error());
    return {};
}

Result<void> Statement::bind(int index, double value) {
    if (const int rc = sqlite3_bind_double(stmt_, index, value); rc != SQLITE_OK) return std::unexpected(error());
    return {};
}

Result<void> Statement::bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's buffer may go
    // away before the statement is stepped.
    const int rc = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    if (rc != SQLITE_OK) return std::unexpected(error());
    return {};
}

Result<void> Statement::bind(int index, Blob bytes) {
    // An empty span may carry no pointer; SQLite would then bind NULL.
    static const std::uint8_t empty = 0;
    const void* data = bytes.empty() ? &empty : bytes.data();
    const int rc = sqlite3_bind_blob64(stmt_, index, data, bytes.size(), SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) return std::unexpected(error());
    return {};
}

// Stops at the first failure. Parameters bound before it stay bound until the statement goes back
// to the cache, so after an error the statement should be dropped rather than run.
Result<void> Statement::bind_named(std::span<const NamedParam> params) {
    for (const NamedParam& param : params) {
        // The lookup needs a NUL-terminated name, which a string_view does not promise; the
        // leading colon is part of the name.
        const std::string name(param.name);
        const int index = sqlite3_bind_parameter_index(stmt_, name.c_str());
        if (index == 0) {
            return std::unexpected(
                DatabaseError::other(OtherErrorKind::invalid_parameter, "Invalid parameter name: " + name));
        }
        // The type held in the variant picks the bind overload, so a nullptr becomes SQL NULL and
        // a std::string becomes TEXT.
        auto bound = std::visit([&](const auto& value) { return bind(index, value); }, param.value);
        if (!bound) return bound;
    }
    return {};
}

Result<bool> Statement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return std::unexpected(error());
}

// Stepping to the end matters even when rows are ignored, since outside a transaction a write is
// committed when its statement finishes. The count is SQLite's for the latest INSERT, UPDATE or
// DELETE on the connection, leaving out changes made by triggers, so it has meaning for those
// statements alone.
Result<int> Statement::run() {
    while (true) {
        auto more = ZV_TRY(step());
        if (!more) break;
    }
    return sqlite3_changes(sqlite3_db_handle(stmt_));
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

bool Statement::column_is_null(int column) const { return detail::column_null(stmt_, column); }

// ---- Connection ----

Connection::Connection(sqlite3* db) : db_(db), cache_(std::make_unique<detail::StatementCache>()) {}

// The cache lives on the heap and keeps its address, so borrowed statements survive the move. A
// Transaction does not follow: it still points at the old Connection object.
Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}

// Closes its own database before taking over the other; the self-assignment test keeps it from
// closing the one it is about to keep.
Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        close();
        db_ = std::exchange(other.db_, nullptr);
        cache_ = std::move(other.cache_);
    }
    return *this;
}

Connection::~Connection() { close(); }

// Cached statements are finalized before the handle closes, since an unfinalized one would keep
// the database alive under sqlite3_close_v2. The cache is cleared even when the handle is already
// gone, so a statement returned after an explicit close is finalized by the destructor's call. A
// moved-from connection has neither, and nothing happens.
void Connection::close() noexcept {
    if (cache_) cache_->clear();
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = nullptr;
}

Result<Connection> Connection::open(const std::filesystem::path& path, int flags) {
    const std::string& name = path.native();
    // SQLite takes a C string and would stop at the NUL, opening a different file from the one
    // named.
    if (name.find('\0') != std::string::npos) {
        return std::unexpected(DatabaseError::other(OtherErrorKind::invalid_parameter,
                                                    "Database path contains a NUL byte"));
    }
    // SQLite would create a missing database with the umask's mode, and its
    // journal, WAL and shared-memory files take the mode of the database: one
    // made here starts owner-only, and so does every side file. An existing
    // file keeps its mode; a failure here is SQLite's to report.
    if ((flags & SQLITE_OPEN_CREATE) != 0 && (flags & SQLITE_OPEN_MEMORY) == 0 && !name.empty() && name != ":memory:" &&
        !((flags & SQLITE_OPEN_URI) != 0 && name.starts_with("file:"))) {
        (void)os::create_new_file(path, core::kPrivateFileMode);
    }
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite normally supplies a handle even when opening fails, and that handle holds the
        // message and must be closed. It is null when memory ran out, which leaves the bare result
        // code.
        if (db == nullptr) return std::unexpected(DatabaseError::sqlite(rc, std::nullopt));
        auto err = DatabaseError::sqlite(sqlite3_extended_errcode(db), std::string(sqlite3_errmsg(db)));
        sqlite3_close_v2(db);
        return std::unexpected(std::move(err));
    }
    // From here on result codes carry the detailed cause, such as which constraint failed.
    sqlite3_extended_result_codes(db, 1);
    return Connection(db);
}

sqlite3* Connection::handle() const { return db_; }

DatabaseError Connection::closed_error() {
    return DatabaseError::other(OtherErrorKind::general, "The local database is closed: the application is quitting");
}

// With an open handle the code comes from the handle and `rc` is not used; `rc` counts only once
// the connection is closed.
DatabaseError Connection::error(int rc) const {
    if (db_ == nullptr) return DatabaseError::sqlite(rc, std::nullopt);
    return DatabaseError::sqlite(sqlite3_extended_errcode(db_), std::string(sqlite3_errmsg(db_)));
}

Result<Statement> Connection::prepare(std::string_view sql) {
    // Tested before the cache is touched, because a moved-from connection has no cache either.
    if (db_ == nullptr) return std::unexpected(closed_error());
    if (sqlite3_stmt* cached = cache_->take(sql)) return Statement(cache_.get(), std::string(sql), cached);
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    // The length is passed, so the text needs no terminating NUL. The persistent flag tells SQLite
    // that the statement will be kept for a long time.
    const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                                      &stmt, &tail);
    if (rc != SQLITE_OK) return std::unexpected(error(rc));
    // SQLite reports success with no statement for text that is blank or holds just comments.
    if (stmt == nullptr) {
        return std::unexpected(DatabaseError::other(OtherErrorKind::invalid_parameter, "Statement text is empty"));
    }
    // SQLite compiles the first statement and leaves `tail` at the rest. "SELECT 1; " passes, as a
    // space remains; "SELECT 1; SELECT 2" stops at the second S and is refused, and so is a
    // comment after the semicolon. Cached texts passed this test when they were first compiled.
    for (const char* p = tail; p != nullptr && p < sql.data() + sql.size(); ++p) {
        if (*p != ' ' && *p != '\n' && *p != '\t' && *p != '\r' && *p != ';') {
            sqlite3_finalize(stmt);
            return std::unexpected(DatabaseError::other(OtherErrorKind::invalid_parameter,
                                                        "Multiple statements provided"));
        }
    }
    return Statement(cache_.get(), std::string(sql), stmt);
}

Result<void> Connection::execute_batch(std::string_view sql) {
    if (db_ == nullptr) return std::unexpected(closed_error());
    // The copy supplies the terminating NUL that sqlite3_exec needs. Execution stops at the first
    // failing statement, and outside a transaction the ones before it stay applied.
    const std::string text(sql);
    const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(error(rc));
    return {};
}

Result<void> Connection::set_busy_timeout(std::chrono::milliseconds timeout) {
    if (db_ == nullptr) return std::unexpected(closed_error());
    // A timeout of zero or less turns waiting off, so a locked database fails at once.
    const int rc = sqlite3_busy_timeout(db_, static_cast<int>(timeout.count()));
    if (rc != SQLITE_OK) return std::unexpected(error(rc));
    return {};
}

Result<bool> Connection::main_is_read_only() const {
    if (db_ == nullptr) return std::unexpected(closed_error());
    const int answer = sqlite3_db_readonly(db_, "main");
    if (answer == 1) return true;
    if (answer == 0) return false;
    return std::unexpected(DatabaseError::other(OtherErrorKind::general,
                                                "The read-only state of the main database is unknown"));
}

// A closed connection counts as having no transaction, which lets a rollback after close() return
// success without issuing SQL.
bool Connection::in_autocommit() const { return db_ == nullptr || sqlite3_get_autocommit(db_) != 0; }

std::size_t Connection::cached_statements() const { return cache_->entries.size(); }

// ---- Transaction ----

Result<Transaction> Transaction::begin(Connection& connection, Mode mode) {
    // SQLite refuses BEGIN inside an open transaction, so transactions on one connection cannot be
    // nested; the inner begin returns the error and the outer one stays open.
    ZV_TRY(connection.execute_batch(mode == Mode::immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED"));
    return Transaction(connection);
}

// The emptied source no longer rolls back in its destructor, so the new object alone decides the
// outcome.
Transaction::Transaction(Transaction&& other) noexcept : connection_(std::exchange(other.connection_, nullptr)) {}

namespace {

// An interrupt meant for the statements before (a read's deadline) can land
// on the ROLLBACK itself and leave the transaction open for the next user of
// the connection; the interrupt is spent by then, so once more ends it.
Result<void> roll_back_open_transaction(Connection& connection) {
    auto done = connection.execute_batch("ROLLBACK");
    if (!done && !connection.in_autocommit()) done = connection.execute_batch("ROLLBACK");
    return done;
}

}  // namespace

Transaction::~Transaction() {
    if (connection_ != nullptr) (void)rollback();
}

// Gives up the connection first, so the destructor does nothing afterwards whatever the result. It
// needs a transaction that has not been committed, rolled back or moved from. On failure the
// caller receives the error of the COMMIT, not that of the rollback after it.
Result<void> Transaction::commit() {
    Connection* connection = std::exchange(connection_, nullptr);
    auto done = connection->execute_batch("COMMIT");
    if (!done) {
        // A failed COMMIT can leave the transaction open; never leave it so.
        if (!connection->in_autocommit()) (void)roll_back_open_transaction(*connection);
        return std::unexpected(done.error());
    }
    return {};
}

Result<void> Transaction::rollback() {
    Connection* connection = std::exchange(connection_, nullptr);
    // A second call finds no connection and succeeds. SQLite may also have rolled back by itself,
    // for instance on a full disk, and another ROLLBACK would then be an error.
    if (connection == nullptr || connection->in_autocommit()) return {};
    return roll_back_open_transaction(*connection);
}

Result<void> execute_batch_in_transaction(Connection& connection, std::string_view sql, Transaction::Mode mode) {
    auto tx = ZV_TRY(Transaction::begin(connection, mode));
    // The early return destroys `tx`, which rolls back. The batch must not hold a BEGIN or COMMIT
    // of its own, or it would clash with this transaction.
    if (auto done = connection.execute_batch(sql); !done) return done;
    return tx.commit();
}

}  // namespace zv::storage
