/*
 * Answers two questions from the local database, one page at a time and as finished JSON text:
 * which sessions a scope has, and which laps one session has. Both page functions take the same
 * path: check budget, version and scope, turn the cursor text into a start key, open the guard and
 * transaction, collect rows through a callback, commit, and only then build the reply. The cursor
 * in a reply names the last row consumed, together with the scope and list it belongs to, so the
 * next request can be matched against them. Storage and telemetry failures are translated into
 * browser failures on the way out.
 */
#include "history/local_browser.hpp"

#include "core/base64url.hpp"
#include "core/clock.hpp"
#include "core/try.hpp"
#include "core/utf8.hpp"
#include "history/analysis_index.hpp"
#include "history/budgeted_local_read.hpp"
#include "history/cursor_scope.hpp"
#include "storage/sessions/local_browser_rows.hpp"
#include "telemetry/wire_uuid.hpp"

#include <array>
#include <utility>
#include <vector>

namespace zv::history {

namespace {

using BrowserFail = BrowserReadFailure;
using telemetry::LapReadFailure;

constexpr std::array<std::string_view, 2> kSessionsRequestFields = {"schemaVersion", "cursor"};
// The minimum of 1 counts the fields ahead of the cursor, which is read as optional; the laps
// shape below has two such fields.
constexpr core::RecordShape kSessionsRequestShape{
    .name = "LocalSessionsRequest", .fields = kSessionsRequestFields, .min_elements = 1};
constexpr std::array<std::string_view, 3> kLapsRequestFields = {"schemaVersion", "sessionId", "cursor"};
constexpr core::RecordShape kLapsRequestShape{
    .name = "LocalLapsRequest", .fields = kLapsRequestFields, .min_elements = 2};
constexpr std::array<std::string_view, 6> kCursorFields = {"schemaVersion", "scope", "kind",
                                                           "sessionId",     "order", "id"};
constexpr core::RecordShape kCursorShape{.name = "BrowserCursor", .fields = kCursorFields, .allow_array = false};
// This is 9007199254740991, the largest value up to which a double holds every integer exactly, so
// a reader that parses JSON numbers as doubles sees the same count.
constexpr std::uint64_t kMaxBrowserCount = (std::uint64_t{1} << 53) - 1;

// Oversized data is reported as invalid data. The default gathers the remaining failures under
// database, and a newly added LapReadFailure would land there too unless it gets its own case.
BrowserReadFailure browser_failure_of(LapReadFailure failure) {
    switch (failure) {
        case LapReadFailure::scope_changed: return BrowserFail::scope_changed;
        case LapReadFailure::cancelled: return BrowserFail::cancelled;
        case LapReadFailure::deadline: return BrowserFail::deadline;
        case LapReadFailure::invalid_data:
        case LapReadFailure::too_large: return BrowserFail::invalid_data;
        default: return BrowserFail::database;
    }
}

// Lets ZV_TRY be used on calls that fail with LapReadFailure inside functions that fail with
// BrowserFail. The success value passes through unchanged; the void case is split off because it
// has no value to move.
template <class T>
std::expected<T, BrowserFail> browser_step(std::expected<T, LapReadFailure> step) {
    if (!step) return std::unexpected(browser_failure_of(step.error()));
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*step);
    }
}

// The UUID in one of its common spellings.
std::optional<core::Uuid> read_lenient_uuid(std::string_view text) {
    // The prefix is nine characters and is matched in any letter case. It is removed before the
    // braces are looked at, so a prefixed and braced UUID is accepted as well.
    if (text.size() > 9 && core::ascii_lower(text.substr(0, 9)) == "urn:uuid:") text.remove_prefix(9);
    // 38 is the 36 characters of a hyphenated UUID plus two braces, so the 36 characters from
    // index 1 are the UUID itself.
    if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
    // Bare digits are cut into groups of 8, 4, 4, 4 and 12, starting at 0, 8, 12, 16 and 20, and
    // joined with hyphens for the parser. A text of any other length goes to the parser as it
    // stands.
    if (text.size() == 32) {
        const std::string hyphenated = std::string(text.substr(0, 8)) + "-" + std::string(text.substr(8, 4)) + "-" +
                                       std::string(text.substr(12, 4)) + "-" + std::string(text.substr(16, 4)) + "-" +
                                       std::string(text.substr(20));
        return core::parse_uuid(hyphenated);
    }
    return core::parse_uuid(text);
}

std::expected<std::optional<std::string>, core::JsonError> optional_cursor(const core::Record& record) {
    return record.get_optional<std::string>("cursor");
}

// The checks every read makes first: the budget, the request's version and
// the live scope.
std::expected<void, BrowserFail> check_browser_read(std::uint8_t schema_version, const core::OwnerScope& live,
                                                    const telemetry::ReadBudget& budget) {
    // The budget comes first, so a read that has already run out reports that, even if its version
    // or scope is bad too.
    ZV_TRY(browser_step(telemetry::check_read_budget(budget)));
    if (schema_version != 1 || !core::is_valid_owner_scope(live)) return std::unexpected(BrowserFail::invalid_data);
    return {};
}

// The cursor of `text` for a page of this kind under `live`.
std::expected<std::optional<storage::BrowserKey>, BrowserFail> page_key(const std::optional<std::string>& text,
                                                                        const core::OwnerScope& live, bool laps,
                                                                        const std::optional<core::Uuid>& session) {
    // No cursor means no start key, which asks for the first page.
    if (!text) return std::optional<storage::BrowserKey>{};
    auto cursor = ZV_TRY(decode_browser_cursor(*text));
    // A cursor serves only the list it was made for. One from the laps of session A is refused for
    // session B, and a lap cursor is refused for the sessions list, where the expected session is
    // absent.
    if (cursor.laps != laps || cursor.session_id != session) return std::unexpected(BrowserFail::invalid_data);
    // For laps the order is a lap number, held to 0 through 4294967295. For sessions it is a start
    // epoch and has no such limit here.
    if (laps && (cursor.order < 0 || cursor.order > 0xFFFF'FFFFLL)) return std::unexpected(BrowserFail::invalid_data);
    // Tested last, so a well-formed cursor for the right list that was made under another scope is
    // reported as a scope change and not as bad data.
    if (cursor.scope != live) return std::unexpected(BrowserFail::scope_changed);
    return std::optional<storage::BrowserKey>(storage::BrowserKey{.order = cursor.order, .id = std::move(cursor.id)});
}

// The read guard and the transaction of one page, in that order.
struct BrowserRead {
    // Members are destroyed in reverse order of declaration, so the transaction ends while the
    // guard is still in place. Swapping the two would reverse that.
    BudgetedLocalRead guard;
    storage::Transaction transaction;
};

// If the transaction cannot begin, the guard taken just before is released as this function
// returns. On success both move into the result, which the caller must keep alive until its last
// row is read.
std::expected<BrowserRead, BrowserFail> open_browser_read(storage::Connection& connection,
                                                          const telemetry::ReadBudget& budget) {
    auto guard = ZV_TRY(browser_step(begin_budgeted_local_read(connection, budget)));
    auto transaction =
        ZV_TRY(browser_step(storage::map_read_failure(storage::Transaction::begin(connection), budget)));
    return BrowserRead{std::move(guard), std::move(transaction)};
}

// The budget is tested once more before the commit. If it has run out, or the commit fails, the
// caller returns the failure and the rows already collected are dropped.
std::expected<void, BrowserFail> close_browser_read(BrowserRead& read, const telemetry::ReadBudget& budget) {
    ZV_TRY(browser_step(telemetry::check_read_budget(budget)));
    return browser_step(storage::map_read_failure(read.transaction.commit(), budget));
}

// Writing the cursor through the JSON writer adds the quotes, so the result can be placed straight
// after a key; the absent case is the bare word null.
std::string cursor_field(const std::optional<BrowserCursor>& next) {
    return next ? core::write_json(core::Json(encode_browser_cursor(*next))) : std::string("null");
}

// A missing value stays missing and is shown as null, distinct from false. Of the stored numbers
// only 1 means true; 0 and, say, 2 both give false.
std::optional<bool> flag_of(const std::optional<std::int64_t>& value) {
    if (!value) return std::nullopt;
    return *value == 1;
}

telemetry::CatalogueEntry lap_entry(const core::Uuid& lap, const core::Uuid& session, telemetry::CatalogueSimulator sim) {
    return telemetry::CatalogueEntry{.id = lap,
                                     .kind = telemetry::CatalogueEntryKind::lap,
                                     .parent_session_id = session,
                                     .sim = sim,
                                     .owner = std::nullopt,
                                     .tombstoned = false,
                                     .telemetry = telemetry::CatalogueTelemetry::present,
                                     .metadata_revision = std::nullopt,
                                     .canonical_identity = {},
                                     .canonical_digest = std::nullopt};
}

// The page's index: its laps beside a cloud side that was not asked.
std::expected<std::string, BrowserFail> laps_page_index(const core::OwnerScope& live, const core::Uuid& session,
                                                        telemetry::CatalogueSimulator sim, std::uint64_t total,
                                                        const std::vector<core::Uuid>& listed, bool more) {
    // The snapshot describes the whole session (one session, all its laps) while its entries hold
    // only this page. The snapshot id is new on each call, so two reads of the same page do not
    // give identical index text.
    telemetry::CatalogueSnapshot local{.scope = live,
                                       .snapshot_id = core::new_uuid_v4(),
                                       .session_count = 1,
                                       .lap_count = total,
                                       .entries = {},
                                       .source = telemetry::CatalogueSource::local,
                                       .completeness = telemetry::CatalogueCompleteness::complete,
                                       .issue = telemetry::CatalogueIssue::none};
    // Completeness is judged against the session's total, not just against the existence of a next
    // page. With 120 laps and a last page that lists 20, more is false but 20 differs from 120, so
    // the index is still partial. A skipped row has the same effect.
    if (more || listed.size() != total) {
        local.completeness = telemetry::CatalogueCompleteness::partial;
        local.issue = telemetry::CatalogueIssue::truncation;
    }
    // The session goes in ahead of its laps, and each lap entry names it as parent.
    local.entries.push_back(telemetry::CatalogueEntry{.id = session,
                                                      .kind = telemetry::CatalogueEntryKind::session,
                                                      .parent_session_id = std::nullopt,
                                                      .sim = sim,
                                                      .owner = std::nullopt,
                                                      .tombstoned = false,
                                                      .telemetry = telemetry::CatalogueTelemetry::unknown,
                                                      .metadata_revision = std::nullopt,
                                                      .canonical_identity = {},
                                                      .canonical_digest = std::nullopt});
    for (const auto& lap : listed) local.entries.push_back(lap_entry(lap, session, sim));
    // The counts are absent rather than zero: the cloud was not asked, which differs from a cloud
    // that holds nothing.
    const telemetry::CatalogueSnapshot cloud{.scope = live,
                                             .snapshot_id = core::new_uuid_v4(),
                                             .session_count = std::nullopt,
                                             .lap_count = std::nullopt,
                                             .entries = {},
                                             .source = telemetry::CatalogueSource::cloud,
                                             .completeness = telemetry::CatalogueCompleteness::unavailable,
                                             .issue = telemetry::CatalogueIssue::not_requested};
    auto merged = merge_catalogues(local, cloud, live);
    if (!merged) return std::unexpected(BrowserFail::invalid_data);
    auto text = serialize_analysis_index(*merged);
    if (!text) return std::unexpected(BrowserFail::invalid_data);
    return std::move(*text);
}

}  // namespace

std::expected<BrowserSessionsRequest, core::JsonError> read_browser_sessions_request(const core::Json& value) {
    auto record = ZV_TRY(core::Record::read(value, kSessionsRequestShape));
    BrowserSessionsRequest request;
    // Only the JSON type is settled here. The value is compared with 1 in check_browser_read, when
    // the page is read.
    request.schema_version = ZV_TRY(record.get<std::uint8_t>("schemaVersion"));
    request.cursor = ZV_TRY(optional_cursor(record));
    return request;
}

std::expected<BrowserLapsRequest, core::JsonError> read_browser_laps_request(const core::Json& value) {
    auto record = ZV_TRY(core::Record::read(value, kLapsRequestShape));
    BrowserLapsRequest request;
    request.schema_version = ZV_TRY(record.get<std::uint8_t>("schemaVersion"));
    const auto session_text = ZV_TRY(record.get<std::string>("sessionId"));
    const auto session = read_lenient_uuid(session_text);
    // The lookup can be dereferenced without a test because the same key was read successfully a
    // few lines above.
    if (!session) return std::unexpected(core::invalid_value(**record.require("sessionId"), "a UUID"));
    request.session_id = *session;
    request.cursor = ZV_TRY(optional_cursor(record));
    return request;
}

// The JSON is put together by hand in the field order of kCursorFields. The row id goes through
// the JSON writer because it is stored text and might need escaping; the session id comes from a
// UUID and does not.
std::string encode_browser_cursor(const BrowserCursor& cursor) {
    std::string json = "{\"schemaVersion\":1,\"scope\":" + serialize_owner_scope(cursor.scope) + ",\"kind\":";
    json += cursor.laps ? "\"lap\"" : "\"session\"";
    json += ",\"sessionId\":";
    json += cursor.session_id ? "\"" + cursor.session_id->to_string() + "\"" : std::string("null");
    json += ",\"order\":" + std::to_string(cursor.order) + ",\"id\":" + core::write_json(core::Json(cursor.id)) + "}";
    return core::encode_base64url(json);
}

std::expected<BrowserCursor, BrowserReadFailure> decode_browser_cursor(std::string_view text) {
    const auto invalid = std::unexpected(BrowserFail::invalid_data);
    // The length limit is applied before decoding, so an oversized text costs no decoding or
    // parsing.
    if (text.empty() || text.size() > kMaxBrowserCursorBytes) return invalid;
    auto bytes = core::decode_base64url(text);
    // Encoding the bytes again must give the same text. This refuses other spellings of the same
    // bytes, so a cursor has one accepted form.
    if (!bytes || core::encode_base64url(*bytes) != text) return invalid;
    auto json = core::parse_strict(*bytes);
    if (!json) return invalid;
    auto record = core::Record::read(*json, kCursorShape);
    if (!record) return invalid;
    const auto version = record->get<std::uint8_t>("schemaVersion");
    const auto kind = record->get<std::string>("kind");
    const auto session = record->get_nullable<std::string>("sessionId");
    const auto order = record->get<std::int64_t>("order");
    const auto id = record->get<std::string>("id");
    const core::Json* scope_value = record->find("scope");
    // All fields are read first and judged together, since every failure has the same answer. A
    // null sessionId passes here: the field was read, and it is the inner optional that is empty.
    if (!version || *version != 1 || !kind || (*kind != "session" && *kind != "lap") || !session || !order || !id ||
        scope_value == nullptr) {
        return invalid;
    }
    // The scope is written back to text because its reader takes text, the form that
    // serialize_owner_scope produced when the cursor was made.
    auto scope = read_cursor_scope(core::write_json(*scope_value));
    if (!scope) return invalid;
    BrowserCursor cursor{.scope = std::move(*scope), .laps = *kind == "lap", .session_id = std::nullopt,
                         .order = *order, .id = *id};
    // Kind and session are not matched with each other here. A lap cursor without a session
    // decodes, and page_key then refuses it because the requested session is present.
    if (*session) {
        auto parsed = telemetry::parse_wire_uuid(**session);
        if (!parsed) return invalid;
        cursor.session_id = *parsed;
    }
    // The id is the stored text of the row the page ended on, which need not
    // be a canonical UUID (such rows are skipped, not listed); never nil.
    if (cursor.id.size() != 36 || cursor.id == core::Uuid{}.to_string() || core::has_control_character(cursor.id)) {
        return invalid;
    }
    return cursor;
}

// Normalises a stored start time to millisecond precision while keeping its own offset, so the
// local time of day survives. A text that does not parse gives no value, and the page then shows
// null.
std::optional<std::string> browser_start_time(std::string_view stored) {
    std::string text(stored);
    // Index 10 follows the ten characters of the date, so "2024-05-01 18:30:00Z" becomes
    // "2024-05-01T18:30:00Z" before parsing.
    if (text.size() > 10 && text[10] == ' ') text[10] = 'T';
    const auto instant = core::parse_rfc3339(text);
    if (!instant) return std::nullopt;
    const char last = text.back();
    if (last == 'Z' || last == 'z') return core::format_rfc3339_utc_millis(*instant);
    // Without six characters the subtraction below would wrap around, as sizes are unsigned.
    if (text.size() < 6) return std::nullopt;
    const std::string offset = text.substr(text.size() - 6);
    const int sign = offset[0] == '-' ? -1 : 1;
    // The last six characters have the form "+05:30", with digits at 1, 2, 4 and 5. That example
    // gives 5 * 60 + 30 = 330 minutes; the sign is applied separately.
    const int minutes = ((offset[1] - '0') * 10 + (offset[2] - '0')) * 60 + (offset[4] - '0') * 10 + (offset[5] - '0');
    // Both "+00:00" and "-00:00" end up in the "Z" form.
    if (minutes == 0) return core::format_rfc3339_utc_millis(*instant);
    // The formatter writes UTC only, so the instant is shifted to make its UTC digits read as
    // local time. For "2024-05-01T18:30:00+02:00" the instant is 16:30 UTC; adding 120 minutes
    // prints 18:30:00.000, and the original offset is put back in place of the "Z".
    std::string local = core::format_rfc3339_utc_millis(*instant + std::chrono::minutes{sign * minutes});
    local.pop_back();  // the "Z" of the shifted instant
    return local + offset;
}

// Control characters go first, so they do not use up any of the 256 code points, and trimming
// comes last, so a cut that falls after a space leaves no trailing blank. A removed tab leaves
// nothing behind: "Spa" and "GP" with a tab between them become "SpaGP".
std::string browser_label(std::string_view stored) {
    std::string kept;
    for (const char32_t cp : core::code_points_of(stored)) {
        if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) continue;
        core::append_utf8(kept, cp);
    }
    return std::string(core::trim_white_space(core::first_code_points(kept, 256)));
}

std::expected<std::string, BrowserReadFailure> read_local_sessions_page(storage::Connection& connection,
                                                                        const core::OwnerScope& live,
                                                                        const BrowserSessionsRequest& request,
                                                                        const telemetry::ReadBudget& budget) {
    ZV_TRY(check_browser_read(request.schema_version, live, budget));
    const auto after = ZV_TRY(page_key(request.cursor, live, false, std::nullopt));
    // This object holds the guard and transaction for the rest of the function, so an early return
    // on a failed step releases both.
    auto read = ZV_TRY(open_browser_read(connection, budget));

    core::Json sessions = core::Json::array();
    std::size_t consumed = 0;
    bool more = false;
    std::optional<storage::BrowserKey> last;
    auto take = [&](const storage::BrowserSessionRow& row) -> storage::RowRead<void> {
        // A row that arrives when the page is full is neither listed nor counted. It only proves
        // that another page exists.
        if (consumed == kBrowserSessionsPerPage) {
            more = true;
            return {};
        }
        // Counting the row and noting its key happen before it is judged, so a row that is skipped
        // below still moves the cursor on. A page may therefore list fewer sessions than it
        // consumed, or none, and still lead to the next one.
        ++consumed;
        last = storage::BrowserKey{.order = row.start_epoch, .id = row.id};
        const auto id = telemetry::parse_wire_uuid(row.id);
        // An unreadable id or a lap count outside 0 to kMaxBrowserCount drops this one row and not
        // the whole page. The sign is tested first because the cast would turn a negative count
        // into a huge one.
        if (!id || row.lap_count < 0 || static_cast<std::uint64_t>(row.lap_count) > kMaxBrowserCount) return {};
        sessions.push_back(core::Json{{"sessionId", id->to_string()},
                                      {"sim", row.sim},
                                      {"trackName", browser_label(row.track_name)},
                                      {"carName", browser_label(row.car_name)},
                                      {"startedAt", core::optional_json(row.started_at
                                                                            ? browser_start_time(*row.started_at)
                                                                            : std::nullopt)},
                                      {"totalLaps", row.lap_count}});
        return {};
    };
    ZV_TRY(browser_step(storage::read_browser_sessions(connection, live, after, budget, take)));
    ZV_TRY(close_browser_read(read, budget));

    std::optional<BrowserCursor> next;
    // The cursor points at the last consumed row, listed or not, and never at the extra row that
    // set more, so that row is left for the next page.
    if (more && last) next = BrowserCursor{.scope = live, .laps = false, .session_id = std::nullopt,
                                           .order = last->order, .id = last->id};
    return "{\"schemaVersion\":1,\"scope\":" + serialize_owner_scope(live) +
           ",\"sessions\":" + core::write_json(sessions) + ",\"nextCursor\":" + cursor_field(next) + "}";
}

std::expected<std::string, BrowserReadFailure> read_local_laps_page(storage::Connection& connection,
                                                                    const core::OwnerScope& live,
                                                                    const BrowserLapsRequest& request,
                                                                    const telemetry::ReadBudget& budget) {
    ZV_TRY(check_browser_read(request.schema_version, live, budget));
    const auto after = ZV_TRY(page_key(request.cursor, live, true, request.session_id));
    auto read = ZV_TRY(open_browser_read(connection, budget));
    // The queries and the reply use this one spelling, whichever spelling the request used.
    const std::string session_text = request.session_id.to_string();

    // The session is looked up before its laps, so an unknown or removed session gets its own
    // answer instead of an empty list. The lookup, the count and the lap rows all run inside the
    // transaction opened above.
    const auto state = ZV_TRY(browser_step(storage::read_browser_session(connection, session_text, live, budget)));
    if (!state) return std::unexpected(BrowserFail::not_found);
    // The value 2 marks a removed session. Only 0 and 1 may go on to the laps; any other number is
    // treated as bad data.
    if (state->is_synced == 2) return std::unexpected(BrowserFail::removed);
    if (state->is_synced != 0 && state->is_synced != 1) return std::unexpected(BrowserFail::invalid_data);
    // Stays unknown unless the stored text matches one of the two names exactly, and an unknown
    // simulator ends the read, because each index entry carries it.
    telemetry::CatalogueSimulator sim = telemetry::CatalogueSimulator::unknown;
    if (state->sim == "iracing") sim = telemetry::CatalogueSimulator::iracing;
    if (state->sim == "lmu") sim = telemetry::CatalogueSimulator::lmu;
    if (sim == telemetry::CatalogueSimulator::unknown) return std::unexpected(BrowserFail::invalid_data);
    const auto total = ZV_TRY(browser_step(storage::count_browser_laps(connection, session_text, budget)));
    // A negative count would also be caught here, since the cast turns it into a number far above
    // the limit.
    if (static_cast<std::uint64_t>(total) > kMaxBrowserCount) return std::unexpected(BrowserFail::invalid_data);

    core::Json laps = core::Json::array();
    std::vector<core::Uuid> listed;
    std::size_t consumed = 0;
    bool more = false;
    std::optional<storage::BrowserKey> last;
    auto take = [&](const storage::BrowserLapRow& row) -> storage::RowRead<void> {
        if (consumed == kBrowserLapsPerPage) {
            more = true;
            return {};
        }
        ++consumed;
        // As for sessions, the key is noted before the id is parsed, so the next page starts
        // beyond a skipped row. The order is the lap number, which page_key checks when the cursor
        // comes back.
        last = storage::BrowserKey{.order = row.lap_number, .id = row.id};
        const auto id = telemetry::parse_wire_uuid(row.id);
        if (!id) return {};
        // The id joins the index list and the lap its JSON in the same step, so the index names
        // the same laps as the page, in the same order.
        listed.push_back(*id);
        laps.push_back(core::Json{{"lapId", id->to_string()},
                                  {"lapNumber", row.lap_number},
                                  {"lapTimeMs", core::optional_json(row.lap_time_ms)},
                                  {"isValid", core::optional_json(flag_of(row.is_valid))},
                                  {"isOutLap", core::optional_json(flag_of(row.is_out_lap))},
                                  {"isInLap", core::optional_json(flag_of(row.is_in_lap))},
                                  {"simClean", core::optional_json(flag_of(row.sim_clean))}});
        return {};
    };
    ZV_TRY(browser_step(storage::read_browser_laps(connection, session_text, after, budget, take)));
    ZV_TRY(close_browser_read(read, budget));

    // Runs after the commit, on values already in memory, so building the index does not hold the
    // transaction open.
    const auto index = ZV_TRY(laps_page_index(live, request.session_id, sim, static_cast<std::uint64_t>(total),
                                              listed, more));
    std::optional<BrowserCursor> next;
    if (more && last) next = BrowserCursor{.scope = live, .laps = true, .session_id = request.session_id,
                                           .order = last->order, .id = last->id};
    // The session text is placed between plain quotes without escaping because it was produced
    // from a parsed UUID. The index is already JSON and is inserted as an object, not as a string.
    return "{\"schemaVersion\":1,\"scope\":" + serialize_owner_scope(live) + ",\"sessionId\":\"" + session_text +
           "\",\"laps\":" + core::write_json(laps) + ",\"index\":" + index + ",\"nextCursor\":" + cursor_field(next) +
           "}";
}

}  // namespace zv::history
