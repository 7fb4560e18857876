/*
 * Translates SQLite result codes into the program's own error kinds, builds the two forms of
 * DatabaseError and gives their text. A SQLite failure keeps the full code beside the kind derived
 * from it, so callers can branch on the kind while the detail survives. The queries on an error
 * first ask which form it holds.
 */
#include "storage/error.hpp"

#include <sqlite3.h>

namespace zv::storage {

// Each name repeats its enumerator's spelling. The switch has no default, which lets a compiler
// warn when a new enumerator lacks a case here.
std::string_view sqlite_error_kind_name(SqliteErrorKind kind) {
    switch (kind) {
        case SqliteErrorKind::InternalMalfunction: return "InternalMalfunction";
        case SqliteErrorKind::PermissionDenied: return "PermissionDenied";
        case SqliteErrorKind::OperationAborted: return "OperationAborted";
        case SqliteErrorKind::DatabaseBusy: return "DatabaseBusy";
        case SqliteErrorKind::DatabaseLocked: return "DatabaseLocked";
        case SqliteErrorKind::OutOfMemory: return "OutOfMemory";
        case SqliteErrorKind::ReadOnly: return "ReadOnly";
        case SqliteErrorKind::OperationInterrupted: return "OperationInterrupted";
        case SqliteErrorKind::SystemIoFailure: return "SystemIoFailure";
        case SqliteErrorKind::DatabaseCorrupt: return "DatabaseCorrupt";
        case SqliteErrorKind::NotFound: return "NotFound";
        case SqliteErrorKind::DiskFull: return "DiskFull";
        case SqliteErrorKind::CannotOpen: return "CannotOpen";
        case SqliteErrorKind::FileLockingProtocolFailed: return "FileLockingProtocolFailed";
        case SqliteErrorKind::SchemaChanged: return "SchemaChanged";
        case SqliteErrorKind::TooBig: return "TooBig";
        case SqliteErrorKind::ConstraintViolation: return "ConstraintViolation";
        case SqliteErrorKind::TypeMismatch: return "TypeMismatch";
        case SqliteErrorKind::ApiMisuse: return "ApiMisuse";
        case SqliteErrorKind::NoLargeFileSupport: return "NoLargeFileSupport";
        case SqliteErrorKind::AuthorizationForStatementDenied: return "AuthorizationForStatementDenied";
        case SqliteErrorKind::ParameterOutOfRange: return "ParameterOutOfRange";
        case SqliteErrorKind::NotADatabase: return "NotADatabase";
        case SqliteErrorKind::Unknown: return "Unknown";
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer.
    return "Unknown";
}

// A new kind needs a case here as well as in sqlite_error_kind_name, otherwise its code ends up as
// Unknown.
SqliteErrorKind sqlite_error_kind_of(int result_code) {
    // Extended codes carry their detail above the low byte: SQLITE_CONSTRAINT_UNIQUE is 2067, and
    // 2067 & 0xff is 19, SQLITE_CONSTRAINT. Plain primary codes pass through unchanged.
    switch (result_code & 0xff) {
        case SQLITE_INTERNAL: return SqliteErrorKind::InternalMalfunction;
        case SQLITE_PERM: return SqliteErrorKind::PermissionDenied;
        case SQLITE_ABORT: return SqliteErrorKind::OperationAborted;
        case SQLITE_BUSY: return SqliteErrorKind::DatabaseBusy;
        case SQLITE_LOCKED: return SqliteErrorKind::DatabaseLocked;
        case SQLITE_NOMEM: return SqliteErrorKind::OutOfMemory;
        case SQLITE_READONLY: return SqliteErrorKind::ReadOnly;
        case SQLITE_INTERRUPT: return SqliteErrorKind::OperationInterrupted;
        case SQLITE_IOERR: return SqliteErrorKind::SystemIoFailure;
        case SQLITE_CORRUPT: return SqliteErrorKind::DatabaseCorrupt;
        case SQLITE_NOTFOUND: return SqliteErrorKind::NotFound;
        case SQLITE_FULL: return SqliteErrorKind::DiskFull;
        case SQLITE_CANTOPEN: return SqliteErrorKind::CannotOpen;
        case SQLITE_PROTOCOL: return SqliteErrorKind::FileLockingProtocolFailed;
        case SQLITE_SCHEMA: return SqliteErrorKind::SchemaChanged;
        case SQLITE_TOOBIG: return SqliteErrorKind::TooBig;
        case SQLITE_CONSTRAINT: return SqliteErrorKind::ConstraintViolation;
        case SQLITE_MISMATCH: return SqliteErrorKind::TypeMismatch;
        case SQLITE_MISUSE: return SqliteErrorKind::ApiMisuse;
        case SQLITE_NOLFS: return SqliteErrorKind::NoLargeFileSupport;
        case SQLITE_AUTH: return SqliteErrorKind::AuthorizationForStatementDenied;
        case SQLITE_RANGE: return SqliteErrorKind::ParameterOutOfRange;
        case SQLITE_NOTADB: return SqliteErrorKind::NotADatabase;
        // SQLITE_ERROR, the generic code that a syntax error gives, lands here too. Unknown is
        // thus an ordinary outcome, and the stored code and message have to tell more.
        default: return SqliteErrorKind::Unknown;
    }
}

// The kind is computed from the code here, so the two agree in errors made this way. Passing no
// message makes text() fall back to SQLite's description.
DatabaseError DatabaseError::sqlite(int extended_code, std::optional<std::string> message) {
    return DatabaseError{SqliteFailure{sqlite_error_kind_of(extended_code), extended_code, std::move(message)}};
}

DatabaseError DatabaseError::other(OtherErrorKind kind, std::string text) {
    return DatabaseError{OtherError{kind, std::move(text)}};
}

// False for an OtherError whatever kind is asked, so callers need not test the form first.
bool DatabaseError::is_sqlite_kind(SqliteErrorKind kind) const {
    const auto* failure = sqlite_failure();
    return failure != nullptr && failure->kind == kind;
}

std::string DatabaseError::text() const {
    if (const auto* failure = sqlite_failure()) {
        // A message that is present but empty is returned as it is; only an absent one leads to
        // the fallback.
        if (failure->message) return *failure->message;
        // The returned string belongs to SQLite and is copied into the result, so the caller has
        // nothing to free.
        return sqlite3_errstr(failure->extended_code);
    }
    // The variant has two alternatives, and the SQLite one was ruled out above.
    return std::get<OtherError>(detail).text;
}

}  // namespace zv::storage
