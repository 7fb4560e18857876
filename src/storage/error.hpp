#pragma once

// The error every storage operation returns: a failure reported by SQLite
// (its kind, extended result code and message) or another failure with a text.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace zv::storage {

// Kinds of SQLite failure, by primary result code.
enum class SqliteErrorKind {
    InternalMalfunction,
    PermissionDenied,
    OperationAborted,
    DatabaseBusy,
    DatabaseLocked,
    OutOfMemory,
    ReadOnly,
    OperationInterrupted,
    SystemIoFailure,
    DatabaseCorrupt,
    NotFound,
    DiskFull,
    CannotOpen,
    FileLockingProtocolFailed,
    SchemaChanged,
    TooBig,
    ConstraintViolation,
    TypeMismatch,
    ApiMisuse,
    NoLargeFileSupport,
    AuthorizationForStatementDenied,
    ParameterOutOfRange,
    NotADatabase,
    Unknown,
};

std::string_view sqlite_error_kind_name(SqliteErrorKind kind);
// Classifies by the primary code (the low byte of an extended code).
SqliteErrorKind sqlite_error_kind_of(int result_code);

struct SqliteFailure {
    SqliteErrorKind kind = SqliteErrorKind::Unknown;
    int extended_code = 0;
    std::optional<std::string> message;

    friend bool operator==(const SqliteFailure&, const SqliteFailure&) = default;
};

enum class OtherErrorKind {
    no_row,             // a query that must give a row gave none
    wrong_column_type,  // a column held another storage class (or NULL) than the reader wants
    out_of_range,       // an integer that does not fit the reader's type
    conversion_failed,  // a stored value of the right class whose text does not convert (a bad time text)
    invalid_parameter,  // a value that cannot be handed to SQLite (a path with a NUL byte)
    invalid_data,       // stored data or schema that the program refuses
    general,            // anything else with a text
};

struct OtherError {
    OtherErrorKind kind = OtherErrorKind::general;
    std::string text;

    friend bool operator==(const OtherError&, const OtherError&) = default;
};

struct DatabaseError {
    std::variant<SqliteFailure, OtherError> detail;

    static DatabaseError sqlite(int extended_code, std::optional<std::string> message);
    static DatabaseError other(OtherErrorKind kind, std::string text);
    static DatabaseError invalid_data(std::string text) { return other(OtherErrorKind::invalid_data, std::move(text)); }

    const SqliteFailure* sqlite_failure() const { return std::get_if<SqliteFailure>(&detail); }
    const OtherError* other_error() const { return std::get_if<OtherError>(&detail); }
    bool is_sqlite_kind(SqliteErrorKind kind) const;

    // The message when there is one, else SQLite's fixed description of the code.
    std::string text() const;

    friend bool operator==(const DatabaseError&, const DatabaseError&) = default;
};

}  // namespace zv::storage
