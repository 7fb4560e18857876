#pragma once

// The checks of what the remote engineer server answers on its historical
// endpoints: the reply to a historical exercise request, read strictly and
// tied field by field to the request it answers; the head of any historical
// reply (one JSON Content-Type, no foreign content encoding, a body within
// its limit); the server's own refusal of a request, taken only when its code
// goes with the status; and the scope word a grant must hold for an action.
// Pure functions: the exchange that sends the request and hands the reply
// here lives beside them.

#include "core/json.hpp"
#include "core/uuid.hpp"
#include "sync/backend/http_client.hpp"
#include "workspace/calendar_records.hpp"
#include "workspace/exercise_wire.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zv::engineer {

inline constexpr std::string_view kHistoryExerciseContract = "divuved-history-exercise-v1";
// A reply body of the exercise endpoints, and the nesting of "[" and "{" in it.
inline constexpr std::size_t kMaxExerciseReplyBytes = 16'384;
inline constexpr std::size_t kMaxHistoricalReplyDepth = 8;
inline constexpr std::uint32_t kMaxExerciseCurvePoints = 36'000;

// Why a reply is not taken, in the historical commands' own codes.
enum class HistoricalReplyFault : std::uint8_t {
    invalid_data,  // "invalidData": not the reply that was asked for
    too_large,     // "tooLarge": over its byte or nesting limit
    unavailable,   // "unavailable": the body could not be read to its end
};

std::string_view historical_fault_code(HistoricalReplyFault fault);

// The exercise the server built, as its reply describes it.
struct ExerciseSummary {
    std::string id;  // "custom-" and a canonical UUID text
    std::string name;
    double duration = 0;
    double tolerance = 0;
    std::uint32_t curve_points = 0;

    friend bool operator==(const ExerciseSummary&, const ExerciseSummary&) = default;
};

enum class ExerciseReplyState : std::uint8_t { completed, unconfirmed };

// The reply of a 200 answer, once checked against its request.
struct HistoricalExerciseReply {
    std::uint8_t schema_version = 1;
    std::string contract;
    core::Uuid owner_id;
    core::Uuid operation_id;
    core::Uuid session_id;
    core::Uuid lap_id;
    ExerciseReplyState state = ExerciseReplyState::unconfirmed;
    std::optional<ExerciseSummary> exercise;  // exactly when completed

    friend bool operator==(const HistoricalExerciseReply&, const HistoricalExerciseReply&) = default;
};

// {"id", "name", "duration", "tolerance", "curvePoints"} or the array of the
// five values: texts, two numbers and an unsigned 32-bit integer; every key
// required, unknown keys refused. The values are the reply's to check.
std::expected<ExerciseSummary, core::JsonError> read_exercise_summary(const core::Json& value);

// A 200 body: within 16 KiB and nesting 8 (else too large), then one strict
// JSON value (duplicate keys refused) of exactly the eight members (or their
// array) whose schema version is 1, whose contract is the exercise contract,
// whose owner is `owner_id` and whose operation, session and lap are the
// request's (ids strict canonical texts); "completed" with the exercise the
// request named (its name, its duration and tolerance as numbers, 1 to
// 36,000 curve points, an id "custom-" and a canonical UUID) or
// "unconfirmed" with a null exercise. Anything else is invalid data.
std::expected<HistoricalExerciseReply, HistoricalReplyFault> read_historical_exercise_reply(
    std::string_view body, const core::Uuid& owner_id, const workspace::ExerciseWireRequest& request);

// Whether any Content-Encoding of `headers` names something other than
// "identity" (letters in any case), or holds a control byte other than tab or
// a byte above 0x7E. A list such as "identity, gzip" is foreign; several
// headers that each say "identity" are not.
bool has_foreign_content_encoding(const sync::HeaderList& headers);

// The head of a historical reply of any status, judged before its body: not
// exactly one visible-ASCII Content-Type of media type "application/json"
// (any letter case, parameters allowed), or a foreign content encoding, is
// invalid data; then a declared Content-Length above `max_bytes`, a body the
// client refused for its size or a longer body is too large; then a body
// that broke off is unavailable. An encoded reply is never called too large:
// its bytes are not the reply, whatever their number.
std::optional<HistoricalReplyFault> check_historical_reply_head(const sync::HttpResponse& response,
                                                                std::size_t max_bytes);

// The scope word an action needs of the grant.
enum class GrantScopeWord : std::uint8_t {
    read,   // "race-engineer:read"
    write,  // "race-engineer:write"
};

// Whether the grant's scope text, split at ASCII white space (tab, line
// feed, form feed, carriage return, blank), holds `word` as one piece.
bool scope_list_contains(std::string_view scope_text, GrantScopeWord word);

// What an action needs of the grant: "create" writes, "status" reads.
GrantScopeWord exercise_scope_word(workspace::ExerciseAction action);

// A refusal body of the server's historical endpoints: within `max_bytes`
// and nesting 8, {"error", "outcome"} exactly ("notApplied" or "uncertain"),
// and an error word the status goes with ("busy" 409 or 429; "conflict",
// "resetPending", "contentChanged" 409; "denied" 403; "authRequired" 401;
// "invalidData" 400; "resourceMissing" 404; "cancelled" 408; "tooLarge"
// 413; "unavailable" 503; "deadline" 504). None for anything else.
std::optional<workspace::CalendarFailure> read_historical_failure(std::string_view body, long status,
                                                                  std::size_t max_bytes);

// The refusal of an exercise endpoint (bodies up to 16 KiB): the failure
// the command reports unchanged, or none (the command reports
// "unavailable").
std::optional<workspace::CalendarFailure> classify_exercise_failure(std::string_view body, long status);

// The code of an exercise endpoint's error body, as the exercise client
// takes it: within 16 KiB and nesting 8, an object of the member "error"
// and, when the server gives one, "outcome" ("notApplied" or "uncertain"),
// whose code goes with the status by the same pairs; none otherwise.
std::optional<std::string> read_historical_error_reply(std::string_view body, long status);

}  // namespace zv::engineer
