/*
 * Turns the server's answer to a historical request into a checked value or a short failure code.
 * The head check judges form and size; a success body then goes to read_historical_exercise_reply,
 * which ties it to the request, and a refusal body to one of the failure readers, which accept a
 * code only with a status it belongs to. Functions that take a raw body apply the size and nesting
 * limits before parsing it. The scope functions tell which word an action needs and whether a
 * grant holds it. Nothing is shared between calls but constant tables.
 */
#include "engineer/historical_exercise_reply.hpp"

#include "core/try.hpp"
#include "core/utf8.hpp"
#include "sync/backend/read_transport.hpp"
#include "telemetry/historical_native.hpp"
#include "workspace/record_fields.hpp"

#include <array>
#include <system_error>
#include <utility>

namespace zv::engineer {

namespace {

// The reader below repeats these names as text, so a key renamed here must be renamed there as
// well.
constexpr std::array<std::string_view, 5> kSummaryFields = {"id", "name", "duration", "tolerance", "curvePoints"};
constexpr core::RecordShape kSummaryShape{.name = "ExerciseSummary", .fields = kSummaryFields};

constexpr std::array<std::string_view, 8> kReplyFields = {"schemaVersion", "contract", "ownerId", "operationId",
                                                          "sessionId",     "lapId",    "state",   "exercise"};
constexpr core::RecordShape kReplyShape{.name = "HistoricalExerciseReply", .fields = kReplyFields};

// An error body as the exercise client reads it: the code, and the outcome
// when the server gives one.
constexpr std::array<std::string_view, 2> kErrorReplyFields = {"error", "outcome"};
// With allow_array off an error body has to be an object; a bare array such as ["busy"] is
// refused, unlike in the shapes above, which leave the setting at its default.
constexpr core::RecordShape kErrorReplyShape{
    .name = "HistoricalErrorReply", .fields = kErrorReplyFields, .allow_array = false};

constexpr std::string_view kCustomExercisePrefix = "custom-";

// A code may stand in several entries, so a pair is identified by both members together.
struct RefusalPair {
    std::string_view code;
    long status;
};

// The server's refusal words and the one status each comes with ("busy"
// with two).
constexpr std::array<RefusalPair, 13> kRefusalPairs{{{"busy", 409},
                                                    {"busy", 429},
                                                    {"conflict", 409},
                                                    {"resetPending", 409},
                                                    {"contentChanged", 409},
                                                    {"denied", 403},
                                                    {"authRequired", 401},
                                                    {"invalidData", 400},
                                                    {"resourceMissing", 404},
                                                    {"cancelled", 408},
                                                    {"tooLarge", 413},
                                                    {"unavailable", 503},
                                                    {"deadline", 504}}};

// A missing field, a value that is not text and a malformed id all give nullopt, which the caller
// treats alike.
std::optional<core::Uuid> strict_uuid_field(const core::Record& record, std::string_view field) {
    auto text = record.get<std::string_view>(field);
    if (!text) return std::nullopt;
    return core::parse_rfc4122_uuid(*text);
}

// The prefix test must come first: substr throws when its start lies past the end, as it would for
// the id "abc" with a prefix of seven characters. The whole rest must be a strict UUID, so
// "custom-abc" fails.
bool is_custom_exercise_id(std::string_view id) {
    return id.starts_with(kCustomExercisePrefix) &&
           core::parse_rfc4122_uuid(id.substr(kCustomExercisePrefix.size())).has_value();
}

// The exercise a completed reply names must be the one the request asked for.
bool summary_answers(const ExerciseSummary& summary, const workspace::ExerciseWireRequest& request) {
    // Name, duration and tolerance must come back exactly as asked, with no rounding allowed for.
    // The id is checked for its form only, and the number of curve points for its range.
    return is_custom_exercise_id(summary.id) && summary.name == request.name &&
           summary.duration == request.duration && summary.tolerance == request.tolerance &&
           summary.curve_points >= 1 && summary.curve_points <= kMaxExerciseCurvePoints;
}

// get_ref requires the value to be a string, so the type is tested first; null or a number simply
// does not match.
bool is_text_of(const core::Json& value, std::string_view text) {
    return value.is_string() && value.get_ref<const std::string&>() == text;
}

// The vertical tab is not in this set, so it stays part of a word.
bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

}  // namespace

std::string_view historical_fault_code(HistoricalReplyFault fault) {
    switch (fault) {
        case HistoricalReplyFault::invalid_data: return "invalidData";
        case HistoricalReplyFault::too_large: return "tooLarge";
        case HistoricalReplyFault::unavailable: return "unavailable";
    }
    // Reached only by a value outside the named ones. The switch has no default, so a compiler
    // that warns about unhandled enumerators can point to a newly added one.
    return "unavailable";
}

// Checks form alone; whether the values answer the request is decided by summary_answers.
std::expected<ExerciseSummary, core::JsonError> read_exercise_summary(const core::Json& value) {
    auto record = ZV_TRY(core::Record::read(value, kSummaryShape));
    ExerciseSummary summary;
    std::optional<core::JsonError> failure;
    workspace::read_field_into(record, "id", summary.id, failure);
    workspace::read_field_into(record, "name", summary.name, failure);
    workspace::read_field_into(record, "duration", summary.duration, failure);
    workspace::read_field_into(record, "tolerance", summary.tolerance, failure);
    workspace::read_field_into(record, "curvePoints", summary.curve_points, failure);
    if (failure) return std::unexpected(std::move(*failure));
    return summary;
}

std::expected<HistoricalExerciseReply, HistoricalReplyFault> read_historical_exercise_reply(
    std::string_view body, const core::Uuid& owner_id, const workspace::ExerciseWireRequest& request) {
    using enum HistoricalReplyFault;
    // The one source of too_large in this function, for a body too long or nested too deeply. Each
    // later failure is invalid_data.
    if (!telemetry::check_json_limits(body, kMaxExerciseReplyBytes, kMaxHistoricalReplyDepth)) {
        return std::unexpected(too_large);
    }
    const auto json = core::parse_strict(body);
    if (!json) return std::unexpected(invalid_data);
    const auto record = core::Record::read(*json, kReplyShape);
    if (!record) return std::unexpected(invalid_data);

    HistoricalExerciseReply reply;
    // Version and contract are settled before the other fields, whose meaning depends on them.
    const auto schema = record->get<std::uint8_t>("schemaVersion");
    if (!schema || *schema != 1) return std::unexpected(invalid_data);
    reply.schema_version = *schema;
    const auto contract = record->get<std::string>("contract");
    if (!contract || *contract != kHistoryExerciseContract) return std::unexpected(invalid_data);
    reply.contract = *contract;

    const auto owner = strict_uuid_field(*record, "ownerId");
    const auto operation = strict_uuid_field(*record, "operationId");
    const auto session = strict_uuid_field(*record, "sessionId");
    const auto lap = strict_uuid_field(*record, "lapId");
    // A valid id that belongs to another owner, operation, session or lap is refused just like a
    // broken one, so an answer to a different request is not taken for this one.
    if (!owner || *owner != owner_id) return std::unexpected(invalid_data);
    if (!operation || *operation != request.operation_id) return std::unexpected(invalid_data);
    if (!session || *session != request.session_id) return std::unexpected(invalid_data);
    if (!lap || *lap != request.lap_id) return std::unexpected(invalid_data);
    reply.owner_id = *owner;
    reply.operation_id = *operation;
    reply.session_id = *session;
    reply.lap_id = *lap;

    const auto state = record->get<std::string_view>("state");
    // The key must be present even when it holds null: "unconfirmed" needs an explicit null, and
    // leaving the key out is invalid.
    const auto exercise = record->require("exercise");
    if (!state || !exercise) return std::unexpected(invalid_data);
    // State and exercise have to agree. "completed" needs a summary that answers the request,
    // "unconfirmed" must come without one, and any other state is refused.
    if (*state == "completed") {
        if ((*exercise)->is_null()) return std::unexpected(invalid_data);
        auto summary = read_exercise_summary(**exercise);
        if (!summary || !summary_answers(*summary, request)) return std::unexpected(invalid_data);
        reply.state = ExerciseReplyState::completed;
        reply.exercise = std::move(*summary);
    } else if (*state == "unconfirmed") {
        if (!(*exercise)->is_null()) return std::unexpected(invalid_data);
        reply.state = ExerciseReplyState::unconfirmed;
    } else {
        return std::unexpected(invalid_data);
    }
    return reply;
}

// Without the header the body counts as plain. The loop does not stop at the first match, so a
// second header saying "gzip" is still found after one saying "identity".
bool has_foreign_content_encoding(const sync::HeaderList& headers) {
    for (const auto& [name, value] : headers) {
        if (core::ascii_lower(name) != "content-encoding") continue;
        for (const char c : value) {
            // The cast gives the same number whether char is signed or not: byte 0xE9 is 233,
            // above 0x7E, and makes the value foreign.
            const auto byte = static_cast<unsigned char>(c);
            if (c != '\t' && (byte < 0x20 || byte > 0x7E)) return true;
        }
        // The whole value is compared, ignoring case and outer blanks: " Identity " passes,
        // "identity, gzip" does not.
        if (core::ascii_lower(sync::trim_header_blanks(value)) != "identity") return true;
    }
    return false;
}

std::optional<HistoricalReplyFault> check_historical_reply_head(const sync::HttpResponse& response,
                                                                std::size_t max_bytes) {
    // The form of the reply is judged before its size: an encoded or
    // mislabelled body is invalid whatever its length.
    if (!sync::single_media_type_is(response.headers, "application/json") ||
        has_foreign_content_encoding(response.headers)) {
        return HistoricalReplyFault::invalid_data;
    }
    const auto declared = sync::announced_length(response.headers);
    // Any one sign is enough: the announced length, the client's own mark or the bytes received. A
    // size equal to max_bytes passes.
    if ((declared && *declared > max_bytes) || response.body_too_large || response.body.size() > max_bytes) {
        return HistoricalReplyFault::too_large;
    }
    // Tested after the size, so a body that is both too long and broken off is reported as
    // too_large.
    if (response.body_error) return HistoricalReplyFault::unavailable;
    return std::nullopt;
}

// Compares whole words, where a plain search would also accept "race-engineer:write" inside a
// longer word. In "openid race-engineer:read" the first word spans 0 to 6, the blank is skipped,
// and the word from 7 to 25 matches a wanted read. Write does not imply read: each word has to be
// listed itself.
bool scope_list_contains(std::string_view scope_text, GrantScopeWord word) {
    const std::string_view wanted = word == GrantScopeWord::read ? "race-engineer:read" : "race-engineer:write";
    std::size_t at = 0;
    while (at < scope_text.size()) {
        if (is_ascii_space(scope_text[at])) {
            ++at;
            continue;
        }
        std::size_t end = at;
        while (end < scope_text.size() && !is_ascii_space(scope_text[end])) ++end;
        if (scope_text.substr(at, end - at) == wanted) return true;
        // Moves to the blank after the word or to the end of the text. The word had at least one
        // character, so the loop always advances.
        at = end;
    }
    return false;
}

// Only create needs the write word. An action added to the enum later would get read unless it is
// named here.
GrantScopeWord exercise_scope_word(workspace::ExerciseAction action) {
    return action == workspace::ExerciseAction::create ? GrantScopeWord::write : GrantScopeWord::read;
}

// Goes on after a code whose status differs: "busy" with 429 misses the first entry and matches
// the second, while "denied" with 404 matches none.
bool is_refusal_pair(std::string_view code, long status) {
    for (const RefusalPair& pair : kRefusalPairs) {
        if (pair.code == code && pair.status == status) return true;
    }
    return false;
}

// nullopt means that the body is no recognised refusal, not that the request succeeded; the caller
// has to choose a failure itself. The code "tooLarge" can pass with 413 but not with 500.
std::optional<workspace::CalendarFailure> read_historical_failure(std::string_view body, long status,
                                                                  std::size_t max_bytes) {
    if (!telemetry::check_json_limits(body, max_bytes, kMaxHistoricalReplyDepth)) return std::nullopt;
    auto failure = workspace::parse_calendar_failure(body);
    if (!failure || !is_refusal_pair(failure->error, status)) return std::nullopt;
    return std::move(*failure);
}

std::optional<workspace::CalendarFailure> classify_exercise_failure(std::string_view body, long status) {
    return read_historical_failure(body, status, kMaxExerciseReplyBytes);
}

// Returns the code alone. An outcome is checked when present, but its value is not handed on.
std::optional<std::string> read_historical_error_reply(std::string_view body, long status) {
    if (!telemetry::check_json_limits(body, kMaxExerciseReplyBytes, kMaxHistoricalReplyDepth)) return std::nullopt;
    const auto json = core::parse_strict(body);
    if (!json) return std::nullopt;
    const auto record = core::Record::read(*json, kErrorReplyShape);
    if (!record) return std::nullopt;
    auto code = record->get<std::string>("error");
    if (!code || !is_refusal_pair(*code, status)) return std::nullopt;
    // A missing outcome is accepted. One that is null or holds another word rejects the whole
    // body, even though its code and status fit.
    if (const core::Json* outcome = record->find("outcome");
        outcome != nullptr && !is_text_of(*outcome, "notApplied") && !is_text_of(*outcome, "uncertain")) {
        return std::nullopt;
    }
    return std::move(*code);
}

}  // namespace zv::engineer
