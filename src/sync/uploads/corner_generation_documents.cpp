/*
 * Builds the JSON bodies that describe one stored corner snapshot to the backend and checks the
 * replies to them. GenerationIdentity ties both sides together: it is taken from the row, written
 * into the lap row and the presign, commit and rollover bodies, and compared with what the
 * registration, commit and rollover replies echo. Head and presign replies are matched by lap,
 * session or object key instead. Replies are read strictly, by exact member count, type and fixed
 * texts, and a mismatch becomes one common error. The functions keep no state, so the caller must
 * pass the same row or identity for a request and its reply.
 */
#include "sync/uploads/corner_generation_documents.hpp"

#include "core/clock.hpp"
#include "core/hash.hpp"
#include "core/try.hpp"
#include "storage/uploads/corner_snapshot_payload.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

namespace zv::sync {

namespace {

namespace e = sync_errors;

// 59 minutes and 59.999 seconds, one millisecond short of an hour.
constexpr std::uint64_t kLongestOfficialLapMs = 3'599'999;
// Exact sizes of complete replies. As each expected member is also looked up by name, an equal
// count leaves no room for an unknown one. A reader that learns a new member needs its count
// raised too.
constexpr std::size_t kGenerationObjectMembers = 12;
constexpr std::size_t kHeadReplyMembers = 4;
constexpr std::size_t kPresignReplyMembers = 5;
constexpr std::size_t kRolloverReplyMembers = 8;

// Capital letters are refused, so the same id or digest cannot appear in two spellings.
bool generation_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// An absent member and a JSON null look the same to callers: both give a null pointer. Otherwise
// the pointer refers into `object`, which must outlive it unchanged.
const core::Json* generation_member_of(const core::Json& object, std::string_view name) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(name);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

bool generation_text_is(const core::Json& object, std::string_view name, std::string_view wanted) {
    const auto it = object.find(name);
    return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == wanted;
}

// None for an absent member, a null or a value of another type; the text is not converted from
// numbers.
std::optional<std::string> generation_text_member(const core::Json& object, std::string_view name) {
    const auto it = object.find(name);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The ten identity members of `object`, every one present with its type and rule.
std::optional<GenerationIdentity> read_identity_members(const core::Json& object) {
    const auto schema_it = object.find("schemaVersion");
    const auto analysis_it = object.find("analysisVersion");
    if (schema_it == object.end() || analysis_it == object.end()) return std::nullopt;
    auto schema = core::read_integer<std::uint8_t>(*schema_it);
    auto analysis = core::read_integer<std::uint32_t>(*analysis_it);
    // Only schema 1 is accepted, while the analysis version may be any 32-bit number from 1 up.
    if (!schema || *schema != 1 || !analysis || *analysis < 1) return std::nullopt;
    GenerationIdentity identity;
    identity.schema_version = *schema;
    identity.analysis_version = *analysis;
    // Pairs each member name with the field it fills, so one loop can read them all. The pointers
    // refer to the local identity, which is returned only after every check has passed.
    const std::array<std::pair<std::string_view, std::string*>, 8> texts{{
        {"codec", &identity.codec},
        {"generationId", &identity.generation_id},
        {"sessionId", &identity.session_id},
        {"lapId", &identity.lap_id},
        {"compressedSha256", &identity.compressed_sha256},
        {"decodedSha256", &identity.decoded_sha256},
        {"sourceMetadataSha256", &identity.source_metadata_sha256},
        {"cornerSnapshotSha256", &identity.corner_snapshot_sha256},
    }};
    for (const auto& [name, out] : texts) {
        auto text = generation_text_member(object, name);
        if (!text) return std::nullopt;
        *out = std::move(*text);
    }
    if (identity.codec != kGenerationCodec) return std::nullopt;
    for (const std::string* id : {&identity.generation_id, &identity.session_id, &identity.lap_id}) {
        if (!is_canonical_generation_uuid(*id)) return std::nullopt;
    }
    for (const std::string* digest : {&identity.compressed_sha256, &identity.decoded_sha256,
                                      &identity.source_metadata_sha256, &identity.corner_snapshot_sha256}) {
        if (!is_generation_digest(*digest)) return std::nullopt;
    }
    return identity;
}

// Writes the same ten names that read_identity_members reads. A name changed on one side only
// would make this code refuse identities in its own format.
void put_identity_members(core::Json& object, const GenerationIdentity& identity) {
    object["schemaVersion"] = identity.schema_version;
    object["codec"] = identity.codec;
    object["generationId"] = identity.generation_id;
    object["sessionId"] = identity.session_id;
    object["lapId"] = identity.lap_id;
    object["analysisVersion"] = identity.analysis_version;
    object["compressedSha256"] = identity.compressed_sha256;
    object["decodedSha256"] = identity.decoded_sha256;
    object["sourceMetadataSha256"] = identity.source_metadata_sha256;
    object["cornerSnapshotSha256"] = identity.corner_snapshot_sha256;
}

// An empty optional becomes an explicit null, so the member is present either way. The rollover
// reply is compared with this same form.
core::Json generation_optional_text(const std::optional<std::string>& text) {
    return text ? core::Json(*text) : core::Json(nullptr);
}

// 0 gives false, 1 true, absent null; anything else (JSON booleans too) fails.
std::expected<core::Json, SyncError> generation_metadata_flag(const core::Json* value) {
    if (value == nullptr) return core::Json(nullptr);
    // 1.0 is a float to the JSON library and therefore fails, just as 2 does.
    if (value->is_number_integer()) {
        if (*value == 0) return core::Json(false);
        if (*value == 1) return core::Json(true);
    }
    return std::unexpected(invalid_generation_reply());
}

core::Json generation_copied_member(const core::Json* value) { return value == nullptr ? core::Json(nullptr) : *value; }

// Accepts both cases, since a percent escape may be written either way; -1 marks any other
// character.
int generation_hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes one name or value of a query: "+" becomes a space and "%3B" becomes ";". A broken escape
// fails the whole text and is not copied through.
std::optional<std::string> generation_percent_decoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i] == '+' ? ' ' : text[i]);
            continue;
        }
        // An escape needs two more characters. In "a%3" the sign stands at 1, and 1 + 2 reaches
        // the size of 3, so the text fails before anything is read past its end.
        if (i + 2 >= text.size()) return std::nullopt;
        const int high = generation_hex_digit(text[i + 1]);
        const int low = generation_hex_digit(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out.push_back(static_cast<char>(high * 16 + low));
        // Moves to the second digit; the loop's own step then goes on to the next character.
        i += 2;
    }
    return out;
}

}  // namespace

GenerationIdentity GenerationIdentity::of(const storage::CornerSnapshotRow& row) {
    // The values are assigned by position, so they must follow the order in which
    // GenerationIdentity declares its fields. Two swapped texts would still compile.
    return {row.schema_version,         row.codec,          row.generation_id,
            row.session_id,             row.lap_id,         row.analysis_version,
            row.compressed_sha256,      row.decoded_sha256, row.source_metadata_sha256,
            row.corner_snapshot_sha256};
}

bool generation_manifest_differs(const GenerationIdentity& a, const GenerationIdentity& b) { return !(a == b); }

// The common answer to a malformed or mismatched document: an Api error with one fixed text that
// holds nothing of the reply's content.
SyncError invalid_generation_reply() { return e::Api{std::string(kGenerationInvalidReply)}; }

bool is_canonical_generation_uuid(std::string_view text) {
    // With the length settled first, the fixed positions read below are always inside the text.
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !generation_lower_hex(text[i])) return false;
    }
    // Position 14 is the UUID's version digit and position 19 its variant digit.
    // "00000000-0000-4000-8000-000000000000" passes with 4 and 8, while the all-zero UUID fails on
    // its version.
    return text[14] >= '1' && text[14] <= '8' && std::string_view("89ab").find(text[19]) != std::string_view::npos;
}

bool is_generation_digest(std::string_view text) {
    return core::is_lower_hex_sha256(text);
}

// With sorted keys, the order in which the builders set their members does not affect the written
// text.
std::string write_generation_document(const core::Json& document) {
    return core::write_json(document, {.keys = core::KeyOrder::Sorted, .floats = core::FloatForm::Shortest});
}

core::Json generation_identity_to_json(const GenerationIdentity& identity) {
    core::Json object = core::Json::object();
    put_identity_members(object, identity);
    return object;
}

// The rule decides whether "pending" is acceptable: a registration may still be pending, whereas a
// head and a commit reply must be completed.
std::expected<GenerationObject, SyncError> parse_generation_object(const core::Json& value, GenerationStateRule rule) {
    if (!value.is_object() || value.size() != kGenerationObjectMembers) return std::unexpected(invalid_generation_reply());
    if (!generation_text_is(value, "contract", storage::kCornerSnapshotProtocol)) return std::unexpected(invalid_generation_reply());
    auto state = generation_text_member(value, "state");
    const bool state_ok =
        state && (*state == "completed" || (rule == GenerationStateRule::pending_or_completed && *state == "pending"));
    if (!state_ok) return std::unexpected(invalid_generation_reply());
    // Twelve members of which contract, state and the ten read: no stranger among them.
    auto identity = read_identity_members(value);
    if (!identity) return std::unexpected(invalid_generation_reply());
    return GenerationObject{std::move(*identity), std::move(*state)};
}

// Asks by lap and session without naming a generation, since the current generation is what the
// reply is to tell.
core::Json head_query_body(const storage::CornerSnapshotRow& row) {
    core::Json body = core::Json::object();
    body["lapId"] = row.lap_id;
    body["operation"] = "head";
    body["schemaVersion"] = 1;
    body["sessionId"] = row.session_id;
    return body;
}

// Has three outcomes: an error for a malformed or foreign reply, an empty optional when the lap
// has no head, and the head's generation id. The empty optional is a valid answer and not a
// failure.
std::expected<std::optional<std::string>, SyncError> parse_head_reply(const core::Json& value,
                                                                     std::string_view session_id,
                                                                     std::string_view lap_id) {
    if (!value.is_object() || value.size() != kHeadReplyMembers) return std::unexpected(invalid_generation_reply());
    const auto schema = value.find("schemaVersion");
    if (schema == value.end() || !schema->is_number_integer() || *schema != 1) {
        return std::unexpected(invalid_generation_reply());
    }
    if (!generation_text_is(value, "contract", storage::kCornerSnapshotProtocol)) return std::unexpected(invalid_generation_reply());
    auto lap_state = generation_text_member(value, "lapState");
    if (!lap_state || (*lap_state != "absent" && *lap_state != "present")) {
        return std::unexpected(invalid_generation_reply());
    }
    const auto head = value.find("head");
    if (head == value.end()) return std::unexpected(invalid_generation_reply());
    // A null head is accepted with either lap state; only a head object demands "present".
    if (head->is_null()) return std::optional<std::string>{};
    auto generation = ZV_TRY(parse_generation_object(*head, GenerationStateRule::completed));
    // A well-formed head of another lap or session is refused as well, so its id cannot be taken
    // for this lap's.
    if (generation.identity.session_id != session_id || generation.identity.lap_id != lap_id ||
        *lap_state != "present") {
        return std::unexpected(invalid_generation_reply());
    }
    return std::optional<std::string>(std::move(generation.identity.generation_id));
}

// Narrows the number to a float and widens it again through its shortest decimal text. 0.1 thus
// stays 0.1, where casting the float back to double would give 0.10000000149011612.
std::expected<core::Json, SyncError> normalise_metadata_float(const core::Json* value) {
    if (value == nullptr) return core::Json(nullptr);
    if (!value->is_number()) return std::unexpected(invalid_generation_reply());
    const float narrowed = core::json_detail::to_f32(value->get<double>());
    // JSON has no infinity or NaN, so a number that does not stay finite when narrowed is refused.
    if (!std::isfinite(narrowed)) return std::unexpected(invalid_generation_reply());
    // 64 characters are more than the shortest text of any float needs.
    std::array<char, 64> text{};
    const auto written = std::to_chars(text.data(), text.data() + text.size(), narrowed);
    double widened = 0.0;
    std::from_chars(text.data(), written.ptr, widened);
    return core::Json(widened);
}

// The metadata holds these documents as text within JSON; here they become real JSON values. An
// absent one gives null, and a text that does not parse fails.
std::expected<core::Json, SyncError> parse_embedded_json(const core::Json* value) {
    if (value == nullptr) return core::Json(nullptr);
    if (!value->is_string()) return std::unexpected(invalid_generation_reply());
    return generation_value_or_invalid(core::parse_strict(value->get_ref<const std::string&>()));
}

// Combines the row's ids with the members of its stored metadata. A flag, number or embedded
// document that fails its check abandons the whole lap, so the caller never receives a partly
// filled one.
std::expected<core::Json, SyncError> build_generation_lap_row(const storage::CornerSnapshotRow& row,
                                                              std::string_view user_id) {
    // Must live until the end of the function, because `member` hands out pointers into it.
    auto metadata = ZV_TRY(generation_value_or_invalid(core::parse_strict(row.source_metadata_json)));
    const core::Json& source = metadata;
    const auto member = [&](std::string_view name) { return generation_member_of(source, name); };

    core::Json lap = core::Json::object();
    lap["user_id"] = user_id;
    lap["client_id"] = row.lap_id;
    lap["session_id"] = row.session_id;
    lap["lap_number"] = generation_copied_member(member("lapNumber"));
    lap["lap_time_ms"] = generation_copied_member(member("derivedLapTimeMs"));
    for (const auto& [target, name] : {std::pair{"is_valid", "isValid"}, std::pair{"is_out_lap", "isOutLap"},
                                       std::pair{"is_in_lap", "isInLap"}, std::pair{"sim_clean", "simClean"}}) {
        auto flag = ZV_TRY(generation_metadata_flag(member(name)));
        lap[target] = std::move(flag);
    }
    for (const auto& [target, name] :
         {std::pair{"fuel_used", "fuelUsed"}, std::pair{"track_coverage_pct", "trackCoveragePct"}}) {
        auto number = ZV_TRY(normalise_metadata_float(member(name)));
        lap[target] = std::move(number);
    }
    if (const core::Json* official = member("officialLapTimeMs")) {
        // The type is tested before the value is read, so a negative or fractional number is
        // refused and not converted.
        if (!official->is_number_unsigned() ||
            official->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
            return std::unexpected(invalid_generation_reply());
        }
        const auto ms = official->get<std::uint64_t>();
        // A time outside this range is left out while the rest of the lap stands: 0 and 3600000
        // merely omit the member, whereas 4294967296 exceeds 32 bits and has already failed the
        // lap above.
        if (ms >= 1 && ms <= kLongestOfficialLapMs) lap["official_lap_time_ms"] = ms;
    }
    for (const auto& [target, name] :
         {std::pair{"summary", "summaryJson"}, std::pair{"braking_zones", "brakingZonesJson"},
          std::pair{"sector_times", "sectorTimesJson"}, std::pair{"tire_data", "tireDataJson"},
          std::pair{"chronology", "chronologyJson"}}) {
        auto embedded = ZV_TRY(parse_embedded_json(member(name)));
        lap[target] = std::move(embedded);
    }
    // A fixed word and not a link; the generation is described by the cornerGeneration object
    // below.
    lap["telemetry_url"] = "generation";
    core::Json generation = generation_identity_to_json(GenerationIdentity::of(row));
    // Sent as the stored text. Parsing and writing it anew could change its bytes, and with them
    // any digest taken over it.
    generation["sourceMetadataJson"] = row.source_metadata_json;
    generation["expectedGenerationId"] = generation_optional_text(row.expected_generation_id);
    lap["cornerGeneration"] = std::move(generation);
    return lap;
}

// Both states count as success, and the returned object's state tells the caller which one it was.
// The whole identity must match, so a reply about another generation of the same lap is refused.
std::expected<GenerationObject, SyncError> parse_registration_reply(const core::Json& value,
                                                                    const GenerationIdentity& identity) {
    auto generation = parse_generation_object(value, GenerationStateRule::pending_or_completed);
    if (!generation) return generation;
    if (generation_manifest_differs(generation->identity, identity)) return std::unexpected(invalid_generation_reply());
    return generation;
}

std::expected<void, SyncError> check_commit_reply(const core::Json& value, const GenerationIdentity& identity) {
    // Unlike at registration, "pending" is an error here: a commit counts only once the generation
    // is completed.
    auto generation = ZV_TRY(parse_generation_object(value, GenerationStateRule::completed));
    if (generation_manifest_differs(generation.identity, identity)) return std::unexpected(invalid_generation_reply());
    return {};
}

core::Json generation_presign_body(const GenerationIdentity& identity, std::uint64_t content_length) {
    core::Json body = core::Json::object();
    body["content_length"] = content_length;
    body["cornerGeneration"] = generation_identity_to_json(identity);
    body["lap_id"] = identity.lap_id;
    body["operation"] = "put";
    return body;
}

// The last part is the digest of the compressed data, so different content gets a different key.
// The presign check compares keys character by character, which means this layout must agree with
// the server's. Example: "prod/users/u1/laps/l1/generations/g1/ab12.json.gz".
std::string generation_object_key(std::string_view environment, std::string_view user_id,
                                  const GenerationIdentity& identity) {
    return fmt::format("{}/users/{}/laps/{}/generations/{}/{}.json.gz", environment, user_id, identity.lap_id,
                       identity.generation_id, identity.compressed_sha256);
}

// Tells whether the link's signature covers the If-None-Match header, by looking for it in the
// signed-header list of the query. "X-Amz-SignedHeaders=host%3Bif-none-match" decodes to
// "host;if-none-match" and gives true.
bool url_signs_if_none_match(std::string_view url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) return false;
    const auto query_start = url.find('?', scheme_end + 3);
    if (query_start == std::string_view::npos || query_start == scheme_end + 3) return false;
    std::string_view query = url.substr(query_start + 1);
    // A fragment is not part of the query, so it is cut off before the parameters are split.
    query = query.substr(0, query.find('#'));
    std::optional<std::string> signed_headers;
    int seen = 0;
    while (!query.empty()) {
        const auto end = query.find('&');
        const std::string_view pair = query.substr(0, end);
        // Without a further "&" the pair was the rest of the query, and the empty view ends the
        // loop.
        query = end == std::string_view::npos ? std::string_view() : query.substr(end + 1);
        const auto equals = pair.find('=');
        // Names are decoded before the comparison, so a list whose name is written with escapes is
        // found and counted too.
        auto name = generation_percent_decoded(pair.substr(0, equals));
        if (!name) return false;
        if (*name != "X-Amz-SignedHeaders") continue;
        ++seen;
        signed_headers = generation_percent_decoded(equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1));
        if (!signed_headers) return false;
    }
    // Exactly one list must be present, as two could contradict each other. This also guarantees
    // that the optional read next holds a value.
    if (seen != 1) return false;
    std::string_view list = *signed_headers;
    while (true) {
        const auto end = list.find(';');
        // Whole entries are compared, so "x-if-none-match" does not count, and neither does a
        // spelling with capitals.
        if (list.substr(0, end) == "if-none-match") return true;
        if (end == std::string_view::npos) return false;
        list = list.substr(end + 1);
    }
}

// Accepts a link only for a put of exactly the expected key, over https, with If-None-Match among
// its signed headers, and not yet expired at `now`.
std::expected<PresignResponse, SyncError> parse_generation_presign(const core::Json& value,
                                                                   std::string_view expected_key, core::WallTime now) {
    if (!value.is_object() || value.size() != kPresignReplyMembers) return std::unexpected(invalid_generation_reply());
    auto url = generation_text_member(value, "url");
    auto method = generation_text_member(value, "method");
    auto expires_at = generation_text_member(value, "expires_at");
    auto telemetry_url = generation_text_member(value, "telemetry_url");
    const auto key = value.find("object_key");
    // Tests the shape only. A null object_key passes here but is refused below, because this
    // upload needs its key confirmed.
    if (!url || !method || !expires_at || !telemetry_url || key == value.end() ||
        !(key->is_string() || key->is_null())) {
        return std::unexpected(invalid_generation_reply());
    }
    auto operation = read_presign_method(*method);
    // The string test must precede get_ref, which throws on the null key that the shape check lets
    // through.
    if (!operation || *operation != ObjectOperation::put || !key->is_string() ||
        key->get_ref<const std::string&>() != expected_key || !is_https_url(*url) || !url_signs_if_none_match(*url)) {
        return std::unexpected(invalid_generation_reply());
    }
    // Expiry is judged last, so PresignExpired, which is_retryable accepts, is reported only for a
    // link that passed the other checks.
    auto expired = ZV_TRY(presign_link_expired(*expires_at, now));
    if (expired) return std::unexpected(e::PresignExpired{});
    return PresignResponse{std::move(*url), std::move(*method), std::move(*expires_at), std::move(*telemetry_url),
                           key->get<std::string>()};
}

core::Json commit_request_body(const storage::CornerSnapshotRow& row) {
    core::Json body = generation_identity_to_json(GenerationIdentity::of(row));
    // Joins the ten identity members as stored text, not as nested JSON.
    body["cornerSnapshotJson"] = row.corner_snapshot_json;
    return body;
}

// Names the generation to be replaced together with the head the row expects, null when it expects
// none. The reply has to repeat both.
core::Json rollover_request_body(const storage::CornerSnapshotRow& row) {
    core::Json body = core::Json::object();
    body["cornerGeneration"] = generation_identity_to_json(GenerationIdentity::of(row));
    body["expectedGenerationId"] = generation_optional_text(row.expected_generation_id);
    body["operation"] = "rolloverMissing";
    return body;
}

// Returns the replacement id only when the reply repeats this row's identity and expected head, so
// an answer meant for another request is not applied to the row.
std::expected<std::string, SyncError> parse_rollover_reply(const core::Json& value,
                                                           const storage::CornerSnapshotRow& row) {
    if (!value.is_object() || value.size() != kRolloverReplyMembers) return std::unexpected(invalid_generation_reply());
    const auto schema = value.find("schemaVersion");
    if (schema == value.end() || !schema->is_number_integer() || *schema != 1 ||
        !generation_text_is(value, "contract", kRolloverContract) || !generation_text_is(value, "state", "replacementReady")) {
        return std::unexpected(invalid_generation_reply());
    }
    const auto identity = value.find("identity");
    // The nested identity stands without contract and state, hence ten members and not the twelve
    // of a generation object.
    if (identity == value.end() || !identity->is_object() || identity->size() != 10) {
        return std::unexpected(invalid_generation_reply());
    }
    auto echoed = read_identity_members(*identity);
    if (!echoed || generation_manifest_differs(*echoed, GenerationIdentity::of(row))) {
        return std::unexpected(invalid_generation_reply());
    }
    const auto expected = value.find("expectedGenerationId");
    // An empty expected id is written as null and would match a null in the reply. The bound flag
    // is therefore required as well, and an unbound row is refused whatever the reply says.
    if (!row.expected_head_bound || expected == value.end() ||
        *expected != generation_optional_text(row.expected_generation_id)) {
        return std::unexpected(invalid_generation_reply());
    }
    auto replacement = generation_text_member(value, "replacementGenerationId");
    // A replacement carrying the row's own id would replace nothing.
    if (!replacement || !is_canonical_generation_uuid(*replacement) || *replacement == row.generation_id) {
        return std::unexpected(invalid_generation_reply());
    }
    const auto fenced_text = generation_text_member(value, "fencedAt");
    const auto verified_text = generation_text_member(value, "absenceVerifiedAt");
    const auto fenced = fenced_text ? core::parse_rfc3339(*fenced_text) : std::nullopt;
    const auto verified = verified_text ? core::parse_rfc3339(*verified_text) : std::nullopt;
    // The absence must have been verified at or after the fencing, since an earlier look says
    // nothing about the time up to the fence. Equal times pass, and a missing or unreadable time
    // fails.
    if (!fenced || !verified || *verified < *fenced) return std::unexpected(invalid_generation_reply());
    return std::move(*replacement);
}

}  // namespace zv::sync
