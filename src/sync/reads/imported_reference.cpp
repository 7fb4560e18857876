/*
 * Asks the backend for a page of imported laps or one selected lap and turns the reply into
 * checked JSON. A read starts by validating the request, then races the HTTP exchange against the
 * budget and account watchers. Inside the exchange the body is fetched, the owner scope is
 * compared again, the bytes are parsed on the blocking pool, and scope and budget are tested once
 * more before the answer leaves. Parsers first prove an object's key set, then read its members,
 * because member access throws on a missing key. The race flag is shared between the branches and
 * turns a late exchange into no answer.
 */
#include "sync/reads/imported_reference.hpp"

#include "core/async_impl.hpp"
#include "workspace/imported_sample_codec.hpp"
#include "core/hash.hpp"
#include "core/utf8.hpp"
#include "core/uuid.hpp"
#include "sync/account/auth.hpp"
#include "sync/reads/imported_save.hpp"
#include "sync/reads/imported_save_reply.hpp"
#include "sync/backend/read_transport.hpp"
#include "telemetry/historical_native.hpp"
#include "core/try.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <set>
#include <span>
#include <utility>

namespace zv::sync {

namespace {

using RefFailure = HostFailureKind;
using telemetry::ReadBudget;

// Each key table serves twice: as the exact set a reply object must have, and as the order in
// which its members are written out again. Changing an entry changes both what is accepted and
// what is answered.
constexpr std::array<std::string_view, 16> kImportedLapKeys = {
    "lapId",       "ownerId",       "name",           "track",          "car",       "series",
    "garage61LapId", "storedLapTime", "lapTimeEvidence", "lapLengthMeters", "iracingTrackId", "sampleCount",
    "sizeBytes",   "createdAt",     "lapRevision",    "carMismatch"};
constexpr std::array<std::string_view, 10> kImportedListKeys = {
    "schemaVersion", "contract", "callerId", "anchorSessionId", "sim", "trackName",
    "trackConfig",   "anchorRevision", "laps", "nextCursor"};
constexpr std::array<std::string_view, 2> kCursorKeys = {"createdAt", "lapId"};
constexpr std::array<std::string_view, 4> kImportedFrameKeys = {"schemaVersion", "contract", "resource",
                                                                 "sourceSha256"};
constexpr std::array<std::string_view, 10> kImportedResourceKeys = {
    "schemaVersion", "contract", "callerId", "anchorSessionId", "sim", "trackName",
    "trackConfig",   "anchorRevision", "lap", "representation"};
// A frame is 4 length bytes, the header and the payload. With the header at this limit, the
// 21,233,668-byte frame limit leaves 21,233,668 - 4 - 262,144 = 20,971,520 bytes for the payload,
// which is 20 MiB.
constexpr std::size_t kMaxFrameHeaderBytes = 262'144;
constexpr std::size_t kImportedFrameDepth = 16;
constexpr std::size_t kDigestStepBytes = 8'192;

// The sense is inverted from the budget check: an empty result means the read may go on, a value
// is the failure to return.
std::optional<RefFailure> reference_budget_end(const ReadBudget& budget) {
    auto checked = telemetry::check_read_budget(budget);
    if (checked) return std::nullopt;
    return telemetry::host_failure_of(checked.error());
}

// An object with exactly `keys` (each once: the strict parse refuses repeats).
template <std::size_t N>
bool has_exactly_these_keys(const core::Json& value, const std::array<std::string_view, N>& keys) {
    // Equal size plus the presence of each distinct key rules out extras without a second loop: a
    // cursor with createdAt, lapId and one more member has size 3, not 2.
    if (!value.is_object() || value.size() != N) return false;
    for (const auto key : keys) {
        if (!value.contains(key)) return false;
    }
    return true;
}

// The same members in the order of `keys`.
template <std::size_t N>
core::Json in_key_order(const core::Json& value, const std::array<std::string_view, N>& keys) {
    // Throws if a key is missing, so the key set has to be proved first. Nested objects are copied
    // as they stand, which is why callers reorder laps and cursors separately.
    core::Json ordered = core::Json::object();
    for (const auto key : keys) ordered[std::string(key)] = value.at(key);
    return ordered;
}

// An empty string passes here, since only the length and the absence of NUL are tested; null
// passes only for members marked nullable.
bool is_text_within(const core::Json& value, bool nullable) {
    if (nullable && value.is_null()) return true;
    return value.is_string() && is_bounded_text(value.get_ref<const std::string&>(), false);
}

bool is_non_negative_number(const core::Json& value, bool nullable) {
    if (nullable && value.is_null()) return true;
    // Unsigned values are settled first because the signed test also holds for them, and one above
    // the 64-bit signed range would read as negative below.
    if (value.is_number_unsigned()) return true;
    if (value.is_number_integer()) return value.get<std::int64_t>() >= 0;
    if (!value.is_number_float()) return false;
    const double number = value.get<double>();
    return std::isfinite(number) && number >= 0.0;
}

bool is_int32_not_negative(const core::Json& value) {
    // The comparison is made at 64 bits before any narrowing, so 4294967297 is refused instead of
    // wrapping to 1. A float is refused even when whole: 100 passes, 100.0 does not.
    if (value.is_number_unsigned()) return value.get<std::uint64_t>() <= std::numeric_limits<std::int32_t>::max();
    if (value.is_number_integer()) {
        const auto number = value.get<std::int64_t>();
        return number >= 0 && number <= std::numeric_limits<std::int32_t>::max();
    }
    return false;
}

bool is_text_of(const core::Json& value, std::string_view text) {
    return value.is_string() && value.get_ref<const std::string&>() == text;
}

bool is_canonical_text(const core::Json& value) {
    return value.is_string() && parse_canonical_timestamp(value.get_ref<const std::string&>()).has_value();
}

bool is_uuid_text_of(const core::Json& value, const core::Uuid& expected) {
    // Compares the parsed identifiers, not their spelling. Text that does not parse gives no value
    // and so cannot equal the expected one.
    return value.is_string() && core::parse_rfc4122_uuid(value.get_ref<const std::string&>()) == expected;
}

bool track_config_matches(const core::Json& value, const std::optional<std::string>& expected) {
    // Null stands only for an absent configuration. An expected empty string is a value of its own
    // and needs an empty string in the reply.
    if (value.is_null()) return !expected;
    return expected && is_text_of(value, *expected);
}

// The anchor, caller, simulator and track of a list or resource header.
bool imported_header_matches_request(const core::Json& header, const ImportedReferenceRequest& request) {
    const auto anchor = core::parse_rfc4122_uuid(request.anchor_session_id);
    const auto& version = header.at("schemaVersion");
    // The integer test is needed beside the comparison, since a float 1.0 would also compare equal
    // to 1. The owner and anchor tests stand before the terms that dereference them, so their
    // place in this chain matters. The anchor revision is checked for form only, as the request
    // holds nothing to compare it with.
    return version.is_number_integer() && version == 1 && request.scope.owner_id &&
           is_uuid_text_of(header.at("callerId"), *request.scope.owner_id) && anchor &&
           is_uuid_text_of(header.at("anchorSessionId"), *anchor) &&
           is_text_of(header.at("sim"), core::simulator_kind_text(request.sim)) &&
           is_text_of(header.at("trackName"), request.expected_track_context.track_name) &&
           track_config_matches(header.at("trackConfig"), request.expected_track_context.track_config) &&
           is_canonical_text(header.at("anchorRevision"));
}

// createdAt first, lapId on a tie, both byte-wise.
bool newer_than(const core::Json& earlier, const core::Json& later) {
    const auto& a_created = earlier.at("createdAt").get_ref<const std::string&>();
    const auto& b_created = later.at("createdAt").get_ref<const std::string&>();
    // The order is strict: two laps with the same time and id are not newer than one another. With
    // equal times, lap "b" followed by "a" is in order and "a" followed by "b" is not. Both laps
    // must already be validated, since the members are read as strings without a test.
    if (a_created != b_created) return b_created < a_created;
    return later.at("lapId").get_ref<const std::string&>() < earlier.at("lapId").get_ref<const std::string&>();
}

std::string imported_reference_request_body(const ImportedReferenceRequest& request) {
    core::Json operation;
    if (const auto* list = std::get_if<ImportedListOperation>(&request.operation)) {
        // The cursor member is sent for the first page too, as null, and is replaced by the time
        // and id pair when the request continues from an earlier page.
        operation = core::Json{{"kind", "list"}, {"cursor", nullptr}};
        if (list->cursor) {
            operation["cursor"] = core::Json{{"createdAt", list->cursor->created_at}, {"lapId", list->cursor->lap_id}};
        }
    } else {
        operation = core::Json{{"kind", "selected"},
                               {"lapId", std::get<ImportedSelectedOperation>(request.operation).lap_id}};
    }
    const core::Json body{{"schemaVersion", 1},
                          {"anchorSessionId", request.anchor_session_id},
                          {"sim", core::simulator_kind_text(request.sim)},
                          {"expectedTrackContext", expected_track_context_to_value(request.expected_track_context)},
                          {"operation", std::move(operation)}};
    return core::write_json(body);
}

using ReferenceAnswer = std::expected<core::Json, RefFailure>;

// One list page or one selected lap: the fetch, the scope still the
// request's, the parse on the blocking pool, then the scope and the budget
// once more.
core::async::Task<std::optional<ReferenceAnswer>> imported_reference_exchange(std::shared_ptr<SyncService> service,
                                                                              ImportedReferenceRequest request,
                                                                              ReadBudget budget, RaceOver over) {
    const bool list = std::holds_alternative<ImportedListOperation>(request.operation);
    // The two operations share one path but differ in reply type and size: a list is plain JSON of
    // at most 262,144 bytes, a selected lap is a binary frame of up to 21,233,668 bytes.
    ReferenceFetch fetch{.path = kImportedReferencePath,
                         .media_type = list ? std::string_view("application/json") : kImportedReferenceMediaType,
                         .limit = list ? kMaxImportedListBytes : kMaxReferenceFrameBytes,
                         .body = imported_reference_request_body(request)};
    auto body = co_await fetch_reference_body(service, request.scope, std::move(fetch), budget, over);
    // The outer optional is empty only when the race has ended, and that is passed on as no
    // answer. A real failure sits in the inner value.
    if (!body) co_return std::nullopt;
    if (!*body) co_return ReferenceAnswer(std::unexpected(body->error()));
    // The account may have changed while the request was on its way, so the reply is dropped
    // before any parsing work is spent on it.
    if (!co_await owner_scope_still_current(*service, request.scope)) {
        co_return ReferenceAnswer(std::unexpected(RefFailure::scope_changed));
    }
    // The job owns the body and a copy of the request, because it runs on another executor. The
    // frame parser works with views into these bytes, so they have to live as long as the job
    // does; the JSON it returns holds its own data.
    auto job = [bytes = std::move(**body), request, budget, list] {
        return list ? parse_imported_reference_list(bytes, request, budget)
                    : parse_imported_reference_frame(bytes, request, budget);
    };
    ReferenceAnswer parsed = std::unexpected(RefFailure::unavailable);
    try {
        parsed = co_await core::async::run_blocking(service->backend.client.blocking_executor(), std::move(job));
    } catch (...) {
        // An exception from the pool or from the parse ends as an ordinary failure, so the race
        // receives an answer and not a throw.
        co_return ReferenceAnswer(std::unexpected(RefFailure::unavailable));
    }
    // Parsing takes time as well, so the scope is compared a second time; otherwise laps of the
    // previous account could be handed to the next one.
    if (!co_await owner_scope_still_current(*service, request.scope)) {
        co_return ReferenceAnswer(std::unexpected(RefFailure::scope_changed));
    }
    if (auto ended = reference_budget_end(budget)) co_return ReferenceAnswer(std::unexpected(*ended));
    co_return parsed;
}

}  // namespace

bool is_reference_identifier(std::string_view text) {
    if (text.empty() || text.size() > 128) return false;
    for (const char c : text) {
        // Explicit ranges keep the rule to ASCII whatever the locale, and bytes of multi-byte
        // characters fall outside them.
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!letter && !(c >= '0' && c <= '9') && c != '_' && c != '-') return false;
    }
    return true;
}

bool is_bounded_text(std::string_view text, bool required) {
    return text.size() <= 512 && text.find('\0') == std::string_view::npos && (!required || !text.empty());
}

bool is_valid_imported_cursor(const ImportedCursor& cursor) {
    return parse_canonical_timestamp(cursor.created_at).has_value() && is_reference_identifier(cursor.lap_id);
}

core::Json expected_track_context_to_value(const HistoricalTrackContext& context) {
    return core::Json{{"trackName", context.track_name}, {"trackConfig", core::optional_json(context.track_config)}};
}

std::expected<void, HostFailureKind> validate_imported_reference_request(const ImportedReferenceRequest& request) {
    const auto& track = request.expected_track_context;
    bool valid = request.schema_version == 1 && request.scope.owner_id && is_bounded_text(track.track_name, true) &&
                 (!track.track_config || is_bounded_text(*track.track_config, false)) &&
                 core::parse_rfc4122_uuid(request.anchor_session_id) && core::parse_rfc4122_uuid(request.request_id);
    // A selected lap needs a well-formed id. For a list only a cursor that is present is checked,
    // because an absent one simply asks for the first page.
    if (const auto* selected = std::get_if<ImportedSelectedOperation>(&request.operation)) {
        valid = valid && is_reference_identifier(selected->lap_id);
    } else if (const auto& cursor = std::get<ImportedListOperation>(request.operation).cursor) {
        valid = valid && is_valid_imported_cursor(*cursor);
    }
    if (!valid) return std::unexpected(RefFailure::invalid_data);
    return {};
}

bool validate_imported_lap_metadata(const core::Json& lap, const core::Uuid& owner_id) {
    // Must come first, as the reads below throw on a missing member. After it, each nullable
    // member still has to be present, with null as its value.
    if (!has_exactly_these_keys(lap, kImportedLapKeys)) return false;
    const auto& lap_id = lap.at("lapId");
    return lap_id.is_string() && is_reference_identifier(lap_id.get_ref<const std::string&>()) &&
           is_uuid_text_of(lap.at("ownerId"), owner_id) && is_text_within(lap.at("name"), false) &&
           is_text_within(lap.at("track"), false) && is_text_within(lap.at("car"), false) &&
           is_text_within(lap.at("series"), true) && is_text_within(lap.at("garage61LapId"), true) &&
           is_non_negative_number(lap.at("storedLapTime"), true) &&
           is_non_negative_number(lap.at("lapLengthMeters"), true) &&
           is_text_of(lap.at("lapTimeEvidence"), "legacyDeclaredSecondsUnknown") &&
           (lap.at("iracingTrackId").is_null() || is_int32_not_negative(lap.at("iracingTrackId"))) &&
           is_int32_not_negative(lap.at("sampleCount")) && is_int32_not_negative(lap.at("sizeBytes")) &&
           is_canonical_text(lap.at("createdAt")) && is_canonical_text(lap.at("lapRevision")) &&
           lap.at("carMismatch").is_boolean();
}

core::async::Task<bool> owner_scope_still_current(const SyncService& service, const core::OwnerScope& scope) {
    // Both read locks are held until the return, so the token and the user are judged together and
    // not at two different moments.
    auto token_lock = co_await service.backend.access_token.read_async();
    auto user_lock = co_await service.user_id().read_async();
    if (!*token_lock || service.backend.account_epoch.load() != scope.account_epoch) co_return false;
    // A user id that is absent or does not parse counts as no user, and that matches only a scope
    // without an owner.
    const std::optional<core::Uuid> user =
        *user_lock ? core::parse_rfc4122_uuid(**user_lock) : std::optional<core::Uuid>{};
    if (!user) co_return !scope.owner_id;
    co_return user == scope.owner_id;
}

HostFailureKind reference_status_failure(long status) {
    switch (status) {
        case 401:
        case 403:
        // A lap that does not exist and one the account may not read give the same failure, so
        // callers cannot tell them apart.
        case 404: return RefFailure::denied;
        case 408: return RefFailure::cancelled;
        case 409: return RefFailure::content_changed;
        case 413: return RefFailure::too_large;
        case 504: return RefFailure::deadline;
        default: return RefFailure::unavailable;
    }
}

core::async::Task<std::optional<std::expected<std::string, HostFailureKind>>> fetch_reference_body(
    std::shared_ptr<SyncService> service, core::OwnerScope scope, ReferenceFetch fetch, telemetry::ReadBudget budget,
    RaceOver over) {
    using Out = std::expected<std::string, RefFailure>;
    if (auto ended = reference_budget_end(budget)) co_return Out(std::unexpected(*ended));
    // The token is read under the caller's scope, so a request made for one account is not sent
    // with the token of another.
    auto token = co_await read_access_token_in_scope(*service, scope);
    if (!token) co_return Out(std::unexpected(token.error()));
    if (service->backend.base_url.empty() || service->backend.api_key.empty()) {
        co_return Out(std::unexpected(RefFailure::unavailable));
    }
    auto client = build_imported_save_client(*service);
    if (!client) co_return Out(std::unexpected(client.error()));
    auto endpoint = imported_save_endpoint_url(service->backend.base_url, fetch.path);
    if (!endpoint) co_return Out(std::unexpected(endpoint.error()));

    HttpRequest http;
    http.method = "POST";
    http.url = std::move(*endpoint);
    // Identity encoding is requested here and a reply with a Content-Encoding header is refused
    // below. The size limit therefore counts the very bytes that are parsed, with no unpacking in
    // between.
    http.headers = {{"apikey", service->backend.api_key},
                    {"Authorization", "Bearer " + *token},
                    {"Accept", std::string(fetch.media_type)},
                    {"Accept-Encoding", "identity"},
                    {"Content-Type", "application/json"}};
    http.body = std::move(fetch.body);
    http.max_body_bytes = fetch.limit;
    // The race flag is copied into the stop check, so a send still under way can be told to end
    // once another branch has answered.
    StopCheck stop = [over] { return over->load(); };
    auto response = co_await client->send(std::move(http), std::move(stop));
    // Looked at before the response, because a send stopped by the race may come back as an error
    // that must not be reported as a failure of the read.
    if (over->load()) co_return std::nullopt;
    // When the send fails after the budget has ended, the budget's own reason is reported; only
    // otherwise is the service called unavailable.
    if (!response) co_return Out(std::unexpected(reference_budget_end(budget).value_or(RefFailure::unavailable)));
    // The status comes before the media type, so that an error reply in another format is still
    // reported by its status, for example 409 as changed content.
    if (response->status != 200) co_return Out(std::unexpected(reference_status_failure(response->status)));
    if (!single_media_type_is(response->headers, fetch.media_type) ||
        has_header(response->headers, "Content-Encoding")) {
        co_return Out(std::unexpected(RefFailure::invalid_data));
    }
    // Tested before the general body error, so a body cut off at the limit is reported as too
    // large and not as unavailable.
    if (response->body_too_large || response->body.size() > fetch.limit) {
        co_return Out(std::unexpected(RefFailure::too_large));
    }
    if (response->body_error) co_return Out(std::unexpected(RefFailure::unavailable));
    co_return Out(std::move(response->body));
}

std::expected<core::Json, HostFailureKind> parse_imported_reference_list(std::string_view body,
                                                                         const ImportedReferenceRequest& request,
                                                                         const telemetry::ReadBudget& budget) {
    if (auto ended = reference_budget_end(budget)) return std::unexpected(*ended);
    // Size and nesting are bounded on the raw text, before the parser builds a value from it.
    if (!telemetry::check_json_limits(body, kMaxImportedListBytes, kMaxImportedListDepth)) {
        return std::unexpected(RefFailure::too_large);
    }
    const auto invalid = std::unexpected(RefFailure::invalid_data);
    auto json = core::parse_strict(body);
    if (!json || !has_exactly_these_keys(*json, kImportedListKeys)) return invalid;
    if (!std::holds_alternative<ImportedListOperation>(request.operation) ||
        !is_text_of(json->at("contract"), kImportedListContract) ||
        !imported_header_matches_request(*json, request)) {
        return invalid;
    }
    const auto& laps = json->at("laps");
    if (!laps.is_array() || laps.size() > kMaxImportedListLaps) return invalid;
    // The strict order below does not rule out repeats by itself: one lap id could return with an
    // older creation time. The set catches that case.
    std::set<std::string> seen;
    core::Json ordered_laps = core::Json::array();
    for (std::size_t i = 0; i < laps.size(); ++i) {
        if (auto ended = reference_budget_end(budget)) return std::unexpected(*ended);
        const auto& lap = laps[i];
        // The owner can be dereferenced here because the header check above refuses a request
        // without one.
        if (!validate_imported_lap_metadata(lap, *request.scope.owner_id)) return invalid;
        if (!seen.insert(lap.at("lapId").get<std::string>()).second) return invalid;
        if (i > 0 && !newer_than(laps[i - 1], lap)) return invalid;
        ordered_laps.push_back(in_key_order(lap, kImportedLapKeys));
    }
    const auto& next = json->at("nextCursor");
    if (!next.is_null()) {
        // An empty page cannot announce a next one, and this test also guards the reads of the
        // last lap below. An empty page with a null cursor is a valid answer.
        if (!has_exactly_these_keys(next, kCursorKeys) || !next.at("createdAt").is_string() ||
            !next.at("lapId").is_string() || laps.empty()) {
            return invalid;
        }
        const ImportedCursor cursor{.created_at = next.at("createdAt").get<std::string>(),
                                    .lap_id = next.at("lapId").get<std::string>()};
        // The cursor has to name the last lap of this page exactly, so that the next page
        // continues directly after it and no lap is skipped or repeated.
        if (!is_valid_imported_cursor(cursor) || laps.back().at("createdAt") != next.at("createdAt") ||
            laps.back().at("lapId") != next.at("lapId")) {
            return invalid;
        }
    }
    if (auto ended = reference_budget_end(budget)) return std::unexpected(*ended);
    // This copies the laps and cursor with their members as received; the two assignments below
    // put the reordered versions in their place.
    auto page = in_key_order(*json, kImportedListKeys);
    page["laps"] = std::move(ordered_laps);
    if (!next.is_null()) page["nextCursor"] = in_key_order(next, kCursorKeys);
    return page;
}

std::expected<ReferenceFrame, HostFailureKind> split_reference_frame(std::string_view body,
                                                                     std::size_t header_depth) {
    if (body.size() > kMaxReferenceFrameBytes) return std::unexpected(RefFailure::too_large);
    if (body.size() < 4) return std::unexpected(RefFailure::invalid_data);
    std::uint32_t header_length = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        // The length is big-endian: bytes 00 00 01 02 give 258. The cast keeps a byte of 0x80 or
        // more from being sign-extended into the higher bits.
        header_length = (header_length << 8) | static_cast<unsigned char>(body[i]);
    }
    if (header_length == 0 || header_length > kMaxFrameHeaderBytes) return std::unexpected(RefFailure::too_large);
    // The subtraction cannot wrap, because bodies shorter than 4 bytes were refused above.
    if (body.size() - 4 < header_length) return std::unexpected(RefFailure::invalid_data);
    const auto header = body.substr(4, header_length);
    if (!telemetry::check_json_limits(header, kMaxFrameHeaderBytes, header_depth)) {
        return std::unexpected(RefFailure::too_large);
    }
    auto metadata = core::parse_strict(header);
    if (!metadata) return std::unexpected(RefFailure::invalid_data);
    // The payload is a view into the caller's buffer and is valid only as long as that buffer. It
    // is empty when the body ends with the header.
    return ReferenceFrame{.metadata = std::move(*metadata), .payload = body.substr(4 + header_length)};
}

std::expected<std::string, HostFailureKind> budgeted_payload_sha256(std::string_view payload,
                                                                    const telemetry::ReadBudget& budget) {
    core::Sha256 digest;
    // The last step is clipped to what remains: 20,000 bytes are fed as 8,192, 8,192 and 3,616. An
    // empty payload skips the loop and gives the digest of empty input.
    for (std::size_t at = 0; at < payload.size(); at += kDigestStepBytes) {
        if (auto ended = reference_budget_end(budget)) return std::unexpected(*ended);
        digest.update(payload.substr(at, kDigestStepBytes));
    }
    const auto bytes = digest.finish();
    return core::to_hex(bytes);
}

std::expected<CheckedImportedFrame, HostFailureKind> check_imported_reference_frame(
    std::string_view body, const ImportedReferenceRequest& request, const telemetry::ReadBudget& budget) {
    if (auto ended = reference_budget_end(budget)) return std::unexpected(*ended);
    auto frame = ZV_TRY(split_reference_frame(body, kImportedFrameDepth));
    const auto invalid = std::unexpected(RefFailure::invalid_data);
    const auto* selected = std::get_if<ImportedSelectedOperation>(&request.operation);
    const auto& metadata = frame.metadata;
    if (selected == nullptr || !has_exactly_these_keys(metadata, kImportedFrameKeys)) return invalid;
    const auto& version = metadata.at("schemaVersion");
    const auto& resource = metadata.at("resource");
    // The order of these terms matters: the resource's key set is proved before its header and lap
    // are read, and the lap is validated before its id is compared with the requested one.
    if (!version.is_number_integer() || version != 1 ||
        !is_text_of(metadata.at("contract"), "divuved-imported-reference-frame-v1") ||
        !has_exactly_these_keys(resource, kImportedResourceKeys) ||
        !is_text_of(resource.at("contract"), "divuved-imported-reference-v1") ||
        !imported_header_matches_request(resource, request) ||
        !validate_imported_lap_metadata(resource.at("lap"), *request.scope.owner_id) ||
        !is_text_of(resource.at("lap").at("lapId"), selected->lap_id)) {
        return invalid;
    }
    const auto& representation = resource.at("representation");
    const auto& source_sha = metadata.at("sourceSha256");
    // The digest must be 64 lower-case digits because it is compared as text with the hexadecimal
    // form computed below; upper case would never match.
    if (!(is_text_of(representation, "json") || is_text_of(representation, "gzip")) || !source_sha.is_string() ||
        source_sha.get_ref<const std::string&>().size() != 64 ||
        source_sha.get_ref<const std::string&>().find_first_not_of("0123456789abcdef") != std::string::npos) {
        return invalid;
    }
    // Hashing the whole payload is left until the cheap header checks have passed. A mismatch is
    // reported as changed content, since the header itself was well formed.
    auto digest = ZV_TRY(budgeted_payload_sha256(frame.payload, budget));
    if (digest != source_sha.get_ref<const std::string&>()) return std::unexpected(RefFailure::content_changed);
    auto ordered = in_key_order(resource, kImportedResourceKeys);
    ordered["lap"] = in_key_order(resource.at("lap"), kImportedLapKeys);
    return CheckedImportedFrame{.resource = std::move(ordered),
                                .representation = representation.get<std::string>(), .payload = frame.payload};
}

std::expected<core::Json, HostFailureKind> parse_imported_reference_frame(std::string_view body,
                                                                          const ImportedReferenceRequest& request,
                                                                          const telemetry::ReadBudget& budget) {
    auto frame = ZV_TRY(check_imported_reference_frame(body, request, budget));
    const auto payload =
        std::span(reinterpret_cast<const std::uint8_t*>(frame.payload.data()), frame.payload.size());
    // The representation named in the header tells the decoder whether to expect plain JSON; the
    // other accepted value is gzip.
    auto samples = workspace::decode_garage61_samples(payload, frame.representation == "json", budget);
    if (!samples) return std::unexpected(telemetry::host_failure_of(samples.error()));
    // The digest covers only the payload, so the count stated in the header is compared separately
    // with the one the decoder found.
    if (frame.resource.at("lap").at("sampleCount") != samples->sample_count) {
        return std::unexpected(RefFailure::content_changed);
    }
    if (auto ended = reference_budget_end(budget)) return std::unexpected(*ended);
    std::string raw_json(samples->decoded.begin(), samples->decoded.end());
    // The decoded text is returned as a JSON string, which has to be valid UTF-8.
    if (!core::is_valid_utf8(raw_json)) return std::unexpected(RefFailure::invalid_data);
    return core::Json{{"schemaVersion", 1},
                      {"contract", kImportedReadContract},
                      {"resource", std::move(frame.resource)},
                      {"representation", samples->plain ? "json" : "gzip"},
                      {"decodedSha256", std::move(samples->decoded_sha256)},
                      {"compressedSha256", core::optional_json(samples->compressed_sha256)},
                      {"sampleCount", samples->sample_count},
                      {"sourceBytes", samples->input_bytes},
                      {"rawJson", std::move(raw_json)}};
}

core::async::Task<std::expected<core::Json, HostFailureKind>> race_reference_read(
    std::shared_ptr<SyncService> service, core::OwnerScope scope, telemetry::ReadBudget budget,
    RaceBranch<std::expected<core::Json, HostFailureKind>> exchange) {
    // Compared before the watchers start, so a scope that is already out of date fails at once
    // without a request being sent.
    const auto current = co_await current_owner_scope(*service, scope.workspace_id);
    if (current != scope) co_return std::unexpected(RefFailure::scope_changed);
    if (auto ended = reference_budget_end(budget)) co_return std::unexpected(*ended);
    auto branches = budget_and_account_watchers<ReferenceAnswer>(
        service, scope.account_epoch, budget,
        WatcherAnswers<ReferenceAnswer>{.cancelled = std::unexpected(RefFailure::cancelled),
                                        .deadline = std::unexpected(RefFailure::deadline),
                                        .scope_changed = std::unexpected(RefFailure::scope_changed)});
    // The exchange joins after the cancel, deadline and account watchers, and the first branch to
    // answer decides the result.
    branches.push_back(std::move(exchange));
    co_return co_await first_answer(std::move(branches));
}

core::async::Task<std::expected<core::Json, HostFailureKind>> fetch_imported_reference(
    std::shared_ptr<SyncService> service, ImportedReferenceRequest request, telemetry::ReadBudget budget) {
    ZV_CO_TRY_VOID(validate_imported_reference_request(request));
    // The scope is copied out first because the request is moved into the exchange on the next
    // line.
    auto scope = request.scope;
    RaceBranch<ReferenceAnswer> exchange = [service, request = std::move(request), budget](RaceOver over) {
        // The request is passed by value, so the coroutine keeps its own copy and does not depend
        // on the lifetime of this lambda.
        return imported_reference_exchange(service, request, budget, std::move(over));
    };
    co_return co_await race_reference_read(std::move(service), std::move(scope), budget, std::move(exchange));
}

}  // namespace zv::sync
