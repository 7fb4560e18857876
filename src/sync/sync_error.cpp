/*
 * Turns a failed backend reply into one SyncError and derives the rest from that value: texts,
 * command code, and the decisions to retry or give up. A reply enters through
 * api_error_for_status, which splits off a 401, tries the invalid-session mark and the known JSON
 * error codes, and otherwise keeps status and body as an Api text. The predicates later read that
 * text by its prefix, so its "status: body" form binds both halves. Reasons and codes come from a
 * table indexed by the variant's position. No state is kept between calls.
 */
#include "sync/sync_error.hpp"

#include "core/json.hpp"
#include "core/overloaded.hpp"
#include "core/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace zv::sync {

namespace {

namespace e = sync_errors;

// The fixed texts of each variant, in the variant's order. A reason or
// display with "{}" takes the variant's value.
struct VariantTexts {
    std::string_view code;
    std::string_view reason;
};

// Row n belongs to alternative n of SyncError, because the lookups use error.index(). Adding or
// moving an alternative needs the same change here; the size check below notices a missing row,
// but not two swapped ones.
constexpr std::array<VariantTexts, 22> kTexts{{
    {"NOT_AUTHENTICATED", "not authenticated"},
    {"SESSION_EXPIRED", "authentication expired"},
    {"NETWORK_ERROR", "network error contacting the server"},
    {"SYNC_FAILED", "server rejected the upload (HTTP {})"},
    {"DATABASE_ERROR", "local database error"},
    {"SYNC_FAILED", "storage upload error"},
    {"SYNC_FAILED", "upload link expired"},
    {"CANCELLED", "cancelled"},
    {"RATE_LIMITED", "rate limited"},
    {"RATE_LIMITED", "old sessions held by the backfill guard"},
    {"RATE_LIMITED", "uploads draining"},
    {"RATE_LIMITED", "cloud service not ready"},
    {"SYNC_FAILED", "cloud source no longer available"},
    {"SYNC_FAILED", "cloud source conflict"},
    {"SYNC_FAILED", "cloud source archived"},
    {"CLIENT_OUTDATED", "client update required"},
    {"DELETE_BLOCKED", "blocked by linked records"},
    {"RESET_REMOTE_DONE_ACCOUNT_CHANGED", "cloud reset completed; account changed"},
    {"SYNC_FAILED", "waiting for its parent to reach the cloud"},
    {"SYNC_FAILED", "the cloud rejected the data as invalid"},
    {"SYNC_FAILED", "session belongs to another account"},
    {"SYNC_FAILED", "session was deleted in the cloud"},
}};
static_assert(std::variant_size_v<SyncError> == kTexts.size());

// Bounds for a wait the server names, and the wait used when it names none: 2 becomes 5, 7200
// becomes 3600.
constexpr std::uint64_t kMinRetrySeconds = 5;
constexpr std::uint64_t kMaxRetrySeconds = 3600;
constexpr std::uint64_t kDefaultRetrySeconds = 60;
// Counted in code points, not bytes.
constexpr std::size_t kInvalidFieldChars = 64;

const std::string* api_text(const SyncError& error) {
    const auto* api = std::get_if<e::Api>(&error);
    return api == nullptr ? nullptr : &api->text;
}

// The leading HTTP status of an Api text built as "{status}: {body}".
std::optional<std::string_view> leading_status(std::string_view text) {
    // The first colon must follow exactly three characters: "404: gone" goes on to the digit
    // check, while "timeout: x" or a text without a colon gives none.
    if (text.find(':') != 3) return std::nullopt;
    const auto digits = text.substr(0, 3);
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    return digits;
}

// False for every variant other than Api, since only that one carries an HTTP status at the start
// of its text.
bool api_begins_with_any(const SyncError& error, std::initializer_list<std::string_view> prefixes) {
    const std::string* text = api_text(error);
    if (text == nullptr) return false;
    return std::any_of(prefixes.begin(), prefixes.end(),
                       [text](std::string_view prefix) { return text->starts_with(prefix); });
}

// The body as a JSON object, when it is one.
std::optional<core::Json> json_object(std::string_view body) {
    auto parsed = core::parse_strict(body);
    // An array or a bare number may parse but is refused, so callers can look up members straight
    // away.
    if (!parsed || !parsed->is_object()) return std::nullopt;
    return std::move(*parsed);
}

// A member of another type counts as absent. A numeric "error" therefore leaves the reply to the
// plain Api text.
std::optional<std::string> string_member(const core::Json& object, std::string_view key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Apart from the archived code, a code counts only together with its expected status:
// "session_deleted" gives SessionDeleted with 410 and nothing with 404. None tells the caller to
// fall back to the Api text.
std::optional<SyncError> classify_by_code(long status, const std::string& code, const core::Json& body,
                                          std::optional<std::uint64_t> retry_after) {
    const std::uint64_t retry = retry_seconds(retry_after);
    if (code == "CORNER_GENERATION_SOURCE_CONFLICT" && status == 409) return e::CloudSourceConflict{};
    if (code == "CORNER_GENERATION_SOURCE_ARCHIVED") {
        // An archived source stays parked for an hour unless the server says otherwise.
        return e::SourceArchived{retry_after ? retry : kMaxRetrySeconds};
    }
    if (code == "CORNER_GENERATION_SOURCE_GONE" && status == 410) return e::CloudSourceMissing{};
    if ((code == "CORNER_GENERATION_UNAVAILABLE" || code == "CORNER_GENERATION_BUSY" ||
         code == "divuved_session_busy" || code == "upstream_degraded") &&
        status == 503) {
        return e::BackendNotReady{retry};
    }
    if (code == "parent_session_missing" && (status == 409 || status == 503)) return e::ParentMissing{};
    if (code == "parent_lap_missing" && status == 409) return e::ParentMissing{};
    if (code == "session_not_owned" && (status == 403 || status == 409)) return e::SessionNotOwned{};
    if (code == "corner_parent_owner_mismatch" && status == 400) return e::SessionNotOwned{};
    if (code == "invalid_payload" && status == 400) {
        auto field = string_member(body, "field");
        // An absent or non-text field leaves the optional empty, and the rejection stands without
        // it. A long one is cut, as the server chooses its length.
        if (field) field = std::string(core::first_code_points(*field, kInvalidFieldChars));
        return e::InvalidData{std::move(field)};
    }
    if (code == "session_deleted" && status == 410) return e::SessionDeleted{};
    if ((code == "uploads_draining" || code == "reset_in_progress") && status == 409) {
        return e::UploadsDraining{retry};
    }
    if (code == "rate_limited" && status == 429) {
        // Both kinds of hold arrive with the same code and status, so only the scope in the body
        // tells them apart.
        if (is_backfill_scope(body)) return e::BackfillHeld{retry};
        return e::RateLimited{retry};
    }
    if (code == "client_outdated" && status == 426) {
        // A missing or malformed version becomes "0.0.0", so the demand for an update is still
        // reported as ClientOutdated. The null pointer stands for an absent member.
        const auto version = body.find("minVersion");
        return e::ClientOutdated{sanitize_min_version(version == body.end() ? nullptr : &*version).value_or("0.0.0"),
                                 string_member(body, "error_description").value_or("Client update required.")};
    }
    return std::nullopt;
}

}  // namespace

// Has one lambda for each alternative and no catch-all, so a new variant does not compile here
// until it gets a text. The lambdas returning a literal name std::string as their result because
// std::visit needs the same type from every branch.
std::string fmt_sync_error(const SyncError& error) {
    return std::visit(
        core::Overloaded{
            [](const e::NotAuthenticated&) -> std::string { return "Not authenticated"; },
            [](const e::TokenExpired&) -> std::string { return "Token expired or invalid - please log in again"; },
            [](const e::Network& v) { return fmt::format("Network error: {}", v.error); },
            [](const e::Api& v) { return fmt::format("API error: {}", v.text); },
            [](const e::Database& v) { return fmt::format("Database error: {}", v.error.text()); },
            [](const e::Storage& v) { return fmt::format("R2 storage error: {}", v.text); },
            [](const e::PresignExpired&) -> std::string { return "Presigned R2 URL expired"; },
            [](const e::Cancelled&) -> std::string { return "Sync cancelled by user"; },
            [](const e::RateLimited& v) { return fmt::format("Rate limited; retry after {}s", v.seconds); },
            [](const e::BackfillHeld& v) {
                return fmt::format("Old sessions held by the backfill guard; retry after {}s", v.seconds);
            },
            [](const e::UploadsDraining& v) { return fmt::format("Uploads draining; retry after {}s", v.seconds); },
            [](const e::BackendNotReady& v) {
                return fmt::format("Backend not ready; retry after {}s", v.seconds);
            },
            [](const e::CloudSourceMissing&) -> std::string {
                return "The cloud copy this lap belongs to no longer exists";
            },
            [](const e::CloudSourceConflict&) -> std::string {
                return "The cloud rejected this lap's data as belonging to another source";
            },
            [](const e::SourceArchived& v) {
                return fmt::format("Lap parked: its cloud source is archived; retry after {}s", v.seconds);
            },
            [](const e::ClientOutdated& v) { return fmt::format("Client outdated: server requires v{}", v.min_version); },
            [](const e::DeleteBlocked&) -> std::string {
                return "the server still has linked records for it that must be removed first";
            },
            [](const e::ResetAccountChanged&) -> std::string {
                return "the cloud data was deleted, then the account changed";
            },
            [](const e::ParentMissing&) -> std::string { return "waiting for its parent to reach the cloud"; },
            [](const e::InvalidData&) -> std::string { return "the cloud rejected the data as invalid"; },
            [](const e::SessionNotOwned&) -> std::string { return "the session belongs to another account"; },
            [](const e::SessionDeleted&) -> std::string { return "the session was deleted in the cloud"; },
        },
        error);
}

std::string describe_sync_error(const SyncError& error) {
    // Leaves out the HTTP client's own failure text, which fmt_sync_error would append.
    if (std::holds_alternative<e::Network>(error)) return "network error";
    return fmt_sync_error(error);
}

// Only the Api row holds a "{}", so only that variant goes through the formatter. "503: busy"
// gives "server rejected the upload (HTTP 503)"; a text without a leading status gives "HTTP
// unknown" in its place.
std::string sync_error_reason(const SyncError& error) {
    const std::string_view reason = kTexts[error.index()].reason;
    if (const std::string* text = api_text(error)) {
        // The pattern is read from the table at run time, so fmt cannot check it while compiling
        // and needs the runtime wrapper.
        return fmt::format(fmt::runtime(reason), leading_status(*text).value_or("unknown"));
    }
    return std::string(reason);
}

// The view points into the constant table and therefore outlives the error it was asked for.
std::string_view sync_error_code(const SyncError& error) { return kTexts[error.index()].code; }

bool is_permanent_rejection(const SyncError& error) {
    if (std::holds_alternative<e::CloudSourceMissing>(error) || std::holds_alternative<e::CloudSourceConflict>(error) ||
        std::holds_alternative<e::DeleteBlocked>(error) || std::holds_alternative<e::InvalidData>(error) ||
        std::holds_alternative<e::SessionNotOwned>(error)) {
        return true;
    }
    // The wording outranks the status: "500: violates foreign key constraint" is permanent,
    // although a 500 is otherwise retryable. The text is lowered first because the markers are in
    // lower case.
    if (const std::string* text = api_text(error)) {
        const std::string lowered = core::ascii_lower(*text);
        for (std::string_view marker : {"foreign key constraint", "fk_violation", "unique constraint",
                                        "check constraint", "check_violation"}) {
            if (lowered.find(marker) != std::string::npos) return true;
        }
        return false;
    }
    if (const auto* storage = std::get_if<e::Storage>(&error)) {
        // Other storage errors may be retried; this wording is the exception, and its case
        // matters.
        return storage->text.find("not configured") != std::string::npos;
    }
    return false;
}

bool is_retryable(const SyncError& error) {
    // Must come first, because a permanent wording overrides both the Storage variant and the
    // status prefixes tested below.
    if (is_permanent_rejection(error)) return false;
    if (std::holds_alternative<e::Network>(error) || std::holds_alternative<e::Storage>(error) ||
        std::holds_alternative<e::PresignExpired>(error)) {
        return true;
    }
    // A 429 is still an Api error only when it did not pass through api_error_for_status, which
    // turns it into RateLimited or a more specific variant. RateLimited itself gives false here,
    // as its wait is not an in-place retry.
    return api_begins_with_any(error, {"429", "500", "502", "503", "504"});
}

bool ends_child_upload(const SyncError& error) {
    // SourceArchived also carries a wait but is left out, because it parks a single lap and the
    // other uploads can go on.
    return std::holds_alternative<e::TokenExpired>(error) ||
           std::holds_alternative<e::RateLimited>(error) ||
           std::holds_alternative<e::BackfillHeld>(error) ||
           std::holds_alternative<e::UploadsDraining>(error) ||
           std::holds_alternative<e::BackendNotReady>(error) ||
           std::holds_alternative<e::ClientOutdated>(error);
}

// Narrower than is_retryable: a Storage error and an Api text beginning with 429 are retryable
// there but not transient here.
bool is_transient_server_error(const SyncError& error) {
    if (is_permanent_rejection(error)) return false;
    if (std::holds_alternative<e::Network>(error) || std::holds_alternative<e::PresignExpired>(error)) return true;
    return api_begins_with_any(error, {"500", "502", "503", "504"});
}

// Variants without a lambda of their own fall to the generic one and count as refused, so a new
// variant gives true until it is listed. An exact lambda wins over the generic one. For Api, "404:
// gone" gives true, while "500: down" and a bare "404" give false.
bool is_permanent_client_error(const SyncError& error) {
    return std::visit(
        core::Overloaded{
            [](const e::Api& v) { return v.text.find(':') == 3 && v.text.starts_with('4'); },
            [](const e::Network&) { return false; },
            [](const e::Database&) { return false; },
            [](const e::Storage&) { return false; },
            [](const e::PresignExpired&) { return false; },
            [](const e::Cancelled&) { return false; },
            [](const e::BackendNotReady&) { return false; },
            [](const e::DeleteBlocked&) { return false; },
            [](const e::ResetAccountChanged&) { return false; },
            [](const auto&) { return true; },
        },
        error);
}

std::uint64_t retry_seconds(std::optional<std::uint64_t> retry_after) {
    if (!retry_after) return kDefaultRetrySeconds;
    // A named wait of 0 becomes 5, so the result is never an empty wait.
    return std::clamp(*retry_after, kMinRetrySeconds, kMaxRetrySeconds);
}

std::optional<SyncError> check_session_invalid(long status, std::string_view body) {
    // Only a 403 has its body parsed here. The mark stands in "message", unlike the codes in
    // "error", and a missing message compares unequal and gives none.
    if (status != 403) return std::nullopt;
    const auto object = json_object(body);
    if (object && string_member(*object, "message") == "DIVUVED_SESSION_INVALID") return e::TokenExpired{};
    return std::nullopt;
}

bool is_backfill_scope(const core::Json& body) {
    // The object check comes first, so callers may pass any JSON value.
    return body.is_object() && string_member(body, "scope") == "backfill";
}

SyncError classify_unauthorized_code(std::string_view code, std::optional<std::uint64_t> retry_after) {
    if (code == "divuved_session_invalid" || code == "unauthorized") return e::TokenExpired{};
    // An unknown or empty code leads to a wait and not to a lost sign-in.
    return e::BackendNotReady{retry_seconds(retry_after)};
}

// Refuses an unfit text as a whole and does not trim it: "1.4.0-2" passes, "v1.4" does not. The
// length is counted in bytes.
std::optional<std::string> sanitize_min_version(const core::Json* value) {
    constexpr std::size_t kLongestVersion = 64;
    if (value == nullptr || !value->is_string()) return std::nullopt;
    const auto& text = value->get_ref<const std::string&>();
    if (text.size() > kLongestVersion) return std::nullopt;
    const bool plain = std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.' || c == '-'; });
    if (!plain) return std::nullopt;
    return text;
}

SyncError classify_unauthorized_response(std::string_view body, std::optional<std::uint64_t> retry_after) {
    const auto object = json_object(body);
    // A body that is not a JSON object counts as an empty code. An HTML page sent with a 401 and
    // no wait thus gives BackendNotReady with 60 seconds.
    const std::string code = object ? string_member(*object, "error").value_or("") : std::string();
    return classify_unauthorized_code(code, retry_after);
}

SyncError classify_error_response(long status, std::string_view body, std::optional<std::uint64_t> retry_after) {
    if (auto invalid = check_session_invalid(status, body)) return std::move(*invalid);
    // A body that is no object, a missing or unknown code, and a known code with the wrong status
    // all drop to the Api text below. Its leading "503: " is what leading_status and the
    // predicates read, so that form must stay.
    if (const auto object = json_object(body)) {
        if (const auto code = string_member(*object, "error")) {
            if (auto known = classify_by_code(status, *code, *object, retry_after)) return std::move(*known);
        }
    }
    // The body goes into log lines and messages: one line, no terminal escape codes.
    return e::Api{fmt::format("{}: {}", status, core::escape_control_characters(core::to_utf8_lossy(body)))};
}

SyncError api_error_for_status(long status, std::string_view body, std::optional<std::uint64_t> retry_after) {
    // A 401 is split off first, because its codes decide between a refused token and a gateway
    // that is not ready.
    if (status == 401) return classify_unauthorized_response(body, retry_after);
    SyncError error = classify_error_response(status, body, retry_after);
    // Only an unclassified 429 is replaced, so a BackfillHeld found through the body keeps its
    // variant. A plain 429 naming 2 seconds becomes RateLimited with 5.
    if (status == 429 && std::holds_alternative<e::Api>(error)) return e::RateLimited{retry_seconds(retry_after)};
    return error;
}

core::CommandError sync_command_error(SyncError error) {
    return core::make_command_error(std::string(sync_error_code(error)), fmt_sync_error(error));
}

core::CommandError command_error_from_texts(std::string_view code, std::string_view message) {
    return core::make_command_error(std::string(code), std::string(message));
}

}  // namespace zv::sync
