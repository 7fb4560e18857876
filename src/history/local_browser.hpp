#pragma once

// The local history browser's reads: a page of the account's stored sessions
// that still carry telemetry (newest first, 50 rows a page) and a page of one
// session's laps (in lap order, 100 rows a page, with the page's analysis
// index), each under one read budget in one read transaction. Paging is by an
// opaque cursor bound to the owner scope and to what it pages; rows that
// cannot be listed are skipped but still move the cursor, so no run of bad
// rows can stop the paging.

#include "core/json.hpp"
#include "core/owner_scope.hpp"
#include "core/uuid.hpp"
#include "storage/connection.hpp"
#include "telemetry/read_budget.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zv::history {

inline constexpr std::size_t kBrowserSessionsPerPage = 50;
inline constexpr std::size_t kBrowserLapsPerPage = 100;
inline constexpr std::size_t kMaxBrowserCursorBytes = 2'048;
// How long after the command's start a browser read may run.
inline constexpr std::chrono::seconds kBrowserReadBound{3};

struct BrowserSessionsRequest {
    std::uint8_t schema_version = 0;
    std::optional<std::string> cursor;
};

struct BrowserLapsRequest {
    std::uint8_t schema_version = 0;
    core::Uuid session_id;
    std::optional<std::string> cursor;
};

// Exactly their keys (`cursor` may be left out or null), or the array of
// their values in order. A laps request's session id may be written in any
// form a UUID is commonly written in: hyphenated, 32 digits, braced or behind
// "urn:uuid:", either case.
std::expected<BrowserSessionsRequest, core::JsonError> read_browser_sessions_request(const core::Json& value);
std::expected<BrowserLapsRequest, core::JsonError> read_browser_laps_request(const core::Json& value);

enum class BrowserReadFailure : std::uint8_t {
    scope_changed,  // the cursor was issued for another scope
    cancelled,
    deadline,
    database,
    invalid_data,
    not_found,  // no session of the owner under the requested id
    removed,    // the session is removed in the cloud
};

// Where a page ends: the cursor of the next page.
struct BrowserCursor {
    core::OwnerScope scope;
    bool laps = false;
    std::optional<core::Uuid> session_id;  // laps only
    std::int64_t order = 0;                // start epoch, or lap number
    std::string id;                        // the last consumed row's id as stored (36 bytes)
};

std::string encode_browser_cursor(const BrowserCursor& cursor);
// 1 to 2,048 bytes of unpadded base64url that re-encode to themselves,
// holding exactly the six keys; any other text is invalid data.
std::expected<BrowserCursor, BrowserReadFailure> decode_browser_cursor(std::string_view text);

// Blocking: the JSON text of the page, or the failure. `live` is the scope
// the command read; the caller holds the connection alone.
std::expected<std::string, BrowserReadFailure> read_local_sessions_page(storage::Connection& connection,
                                                                        const core::OwnerScope& live,
                                                                        const BrowserSessionsRequest& request,
                                                                        const telemetry::ReadBudget& budget);
std::expected<std::string, BrowserReadFailure> read_local_laps_page(storage::Connection& connection,
                                                                    const core::OwnerScope& live,
                                                                    const BrowserLapsRequest& request,
                                                                    const telemetry::ReadBudget& budget);

// A stored start time written again in RFC 3339 form with milliseconds and
// its own offset ("Z" for zero); a space may stand for the "T". None when it
// is not such a date-time.
std::optional<std::string> browser_start_time(std::string_view stored);

// Control characters (U+0000-U+001F, U+007F-U+009F) removed, cut to 256
// characters, trimmed.
std::string browser_label(std::string_view stored);

}  // namespace zv::history
