#pragma once

// Every failure of a backend or sync call is one SyncError. This header holds
// the variants with their display and reason texts, the predicates the
// upload phases decide by (retry, park, give up), the classification of a
// failed backend reply into a variant, and the conversion into the command
// error the front end receives.

#include "core/command_error.hpp"
#include "core/json.hpp"
#include "storage/error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace zv::sync {

namespace sync_errors {

struct NotAuthenticated {
    friend bool operator==(const NotAuthenticated&, const NotAuthenticated&) = default;
};
struct TokenExpired {
    friend bool operator==(const TokenExpired&, const TokenExpired&) = default;
};
// The HTTP client's own failure text.
struct Network {
    std::string error;
    friend bool operator==(const Network&, const Network&) = default;
};
struct Api {
    std::string text;
    friend bool operator==(const Api&, const Api&) = default;
};
struct Database {
    storage::DatabaseError error;
    friend bool operator==(const Database&, const Database&) = default;
};
struct Storage {
    std::string text;
    friend bool operator==(const Storage&, const Storage&) = default;
};
struct PresignExpired {
    friend bool operator==(const PresignExpired&, const PresignExpired&) = default;
};
struct Cancelled {
    friend bool operator==(const Cancelled&, const Cancelled&) = default;
};
struct RateLimited {
    std::uint64_t seconds = 0;
    friend bool operator==(const RateLimited&, const RateLimited&) = default;
};
struct BackfillHeld {
    std::uint64_t seconds = 0;
    friend bool operator==(const BackfillHeld&, const BackfillHeld&) = default;
};
struct UploadsDraining {
    std::uint64_t seconds = 0;
    friend bool operator==(const UploadsDraining&, const UploadsDraining&) = default;
};
struct BackendNotReady {
    std::uint64_t seconds = 0;
    friend bool operator==(const BackendNotReady&, const BackendNotReady&) = default;
};
struct CloudSourceMissing {
    friend bool operator==(const CloudSourceMissing&, const CloudSourceMissing&) = default;
};
struct CloudSourceConflict {
    friend bool operator==(const CloudSourceConflict&, const CloudSourceConflict&) = default;
};
struct SourceArchived {
    std::uint64_t seconds = 0;
    friend bool operator==(const SourceArchived&, const SourceArchived&) = default;
};
struct ClientOutdated {
    std::string min_version;
    std::string message;
    friend bool operator==(const ClientOutdated&, const ClientOutdated&) = default;
};
struct DeleteBlocked {
    friend bool operator==(const DeleteBlocked&, const DeleteBlocked&) = default;
};
struct ResetAccountChanged {
    friend bool operator==(const ResetAccountChanged&, const ResetAccountChanged&) = default;
};
struct ParentMissing {
    friend bool operator==(const ParentMissing&, const ParentMissing&) = default;
};
struct InvalidData {
    std::optional<std::string> field;
    friend bool operator==(const InvalidData&, const InvalidData&) = default;
};
struct SessionNotOwned {
    friend bool operator==(const SessionNotOwned&, const SessionNotOwned&) = default;
};
struct SessionDeleted {
    friend bool operator==(const SessionDeleted&, const SessionDeleted&) = default;
};

}  // namespace sync_errors

// The alternatives stand in the order every table of the sync engine uses.
using SyncError = std::variant<
    sync_errors::NotAuthenticated, sync_errors::TokenExpired, sync_errors::Network, sync_errors::Api,
    sync_errors::Database, sync_errors::Storage, sync_errors::PresignExpired, sync_errors::Cancelled,
    sync_errors::RateLimited, sync_errors::BackfillHeld, sync_errors::UploadsDraining, sync_errors::BackendNotReady,
    sync_errors::CloudSourceMissing, sync_errors::CloudSourceConflict, sync_errors::SourceArchived,
    sync_errors::ClientOutdated, sync_errors::DeleteBlocked, sync_errors::ResetAccountChanged,
    sync_errors::ParentMissing, sync_errors::InvalidData, sync_errors::SessionNotOwned, sync_errors::SessionDeleted>;

// The display text ("API error: 500: ...").
std::string fmt_sync_error(const SyncError& error);
// "network error" for Network, the display text otherwise: for messages in
// race lists, the programme cache and preparation results.
std::string describe_sync_error(const SyncError& error);
// The short reason stored with a failed upload.
std::string sync_error_reason(const SyncError& error);
// The command error code of the variant ("SYNC_FAILED", "RATE_LIMITED", ...).
std::string_view sync_error_code(const SyncError& error);

// No retry can succeed.
bool is_permanent_rejection(const SyncError& error);
// An upload may be retried in place.
bool is_retryable(const SyncError& error);
// A refusal that concerns every request of the account, not one item: a
// refused sign-in, a server-directed wait, a demanded client version. The
// child uploads of the auxiliary phase end their pass on it.
bool ends_child_upload(const SyncError& error);
// A passing server or transport trouble that does not count against an item.
bool is_transient_server_error(const SyncError& error);
// The request itself was refused.
bool is_permanent_client_error(const SyncError& error);

// A wait the server asked for: Retry-After clamped to 5..3600 s, else 60 s.
std::uint64_t retry_seconds(std::optional<std::uint64_t> retry_after);

// TokenExpired for a 403 whose JSON "message" marks the sign-in session
// invalid; none for anything else (also a body that is not JSON).
std::optional<SyncError> check_session_invalid(long status, std::string_view body);
// A rate limit of the backfill guard, which holds only old sessions back: the
// body is an object whose "scope" is the text "backfill" (case matters).
bool is_backfill_scope(const core::Json& body);
// A 401's error code: TokenExpired when the backend itself refused the token
// ("divuved_session_invalid" or "unauthorized"), otherwise a gateway in front
// of it that is not ready yet (BackendNotReady with the clamped wait).
SyncError classify_unauthorized_code(std::string_view code, std::optional<std::uint64_t> retry_after);
// The minimum version a 426 names, when it is a text of at most 64 bytes of
// digits, "." and "-" (empty too); none otherwise (also when absent).
std::optional<std::string> sanitize_min_version(const core::Json* value);
// What a 401 means: TokenExpired when the backend itself refused the token
// ("error" is "divuved_session_invalid" or "unauthorized"), otherwise a
// gateway in front of it that is not ready yet.
SyncError classify_unauthorized_response(std::string_view body, std::optional<std::uint64_t> retry_after);
// A failed reply other than 401, by its status and JSON "error" code.
SyncError classify_error_response(long status, std::string_view body, std::optional<std::uint64_t> retry_after);
// The entry point for every failed backend reply.
SyncError api_error_for_status(long status, std::string_view body, std::optional<std::uint64_t> retry_after);

// The command error of a failure: the variant's code, its display text, no context.
core::CommandError sync_command_error(SyncError error);
core::CommandError command_error_from_texts(std::string_view code, std::string_view message);

}  // namespace zv::sync
