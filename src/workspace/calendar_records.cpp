/*
 * Turns calendar records into JSON and back, and checks the action body against its limits. A
 * reader first has Record::read match the value against a shape, then passes one optional error
 * through its field helpers and tests it once at the end, so a half-filled record is not returned.
 * The operation and link readers serve both on their own and nested in the request and the reply.
 * Practice types go through one parser and one writer, which must agree. The size check measures
 * the very text that write_calendar_action_request builds, so a key added there counts against the
 * limit.
 */
#include "workspace/calendar_records.hpp"

#include "core/try.hpp"
#include "telemetry/historical_native.hpp"
#include "workspace/record_fields.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>

namespace zv::workspace {

namespace {

// The order of names in these arrays is part of the format: a record sent as an array gives its
// values by position, so moving a name here would assign them to other keys.
constexpr std::array<std::string_view, 3> kLinkOperationFields = {"kind", "raceEventId", "practiceType"};
constexpr core::RecordShape kLinkOperationShape{.name = "CalendarOperation", .fields = kLinkOperationFields};
constexpr std::array<std::string_view, 1> kUnlinkOperationFields = {"kind"};
constexpr core::RecordShape kUnlinkOperationShape{.name = "CalendarOperation", .fields = kUnlinkOperationFields};
constexpr std::array<std::string_view, 2> kOperationKinds = {"link", "unlink"};

// Serves twice: as the shape of a link, and as the keys that read_calendar_operation allows beside
// the tag. A name added for one also changes the other.
constexpr std::array<std::string_view, 2> kLinkFields = {"raceEventId", "practiceType"};
constexpr core::RecordShape kLinkShape{.name = "CalendarLink", .fields = kLinkFields};

constexpr std::array<std::string_view, 9> kCalendarRequestFields = {
    "schemaVersion", "scope", "requestId", "operationId", "sessionId", "sim", "expectedTrackContext",
    "expectedLink", "operation"};
constexpr core::RecordShape kCalendarRequestShape{.name = "HistoricalCalendarRequest",
                                                  .fields = kCalendarRequestFields};

constexpr std::array<std::string_view, 9> kCalendarReplyFields = {
    "schemaVersion", "contract", "ownerId", "operationId", "sessionId", "sim", "operation", "link",
    "sourceCurrent"};
constexpr core::RecordShape kCalendarReplyShape{.name = "HistoricalCalendarReply", .fields = kCalendarReplyFields};

constexpr std::array<std::string_view, 7> kRaceFields = {"id", "name", "track", "car", "sim", "raceDate",
                                                         "iracingTrackId"};
constexpr core::RecordShape kRaceShape{.name = "HistoricalCalendarRace", .fields = kRaceFields};

constexpr std::array<std::string_view, 2> kFailureFields = {"error", "outcome"};
constexpr core::RecordShape kFailureShape{.name = "CalendarFailure", .fields = kFailureFields};
// The position carries the meaning: index 0 is a failure that is not uncertain, index 1 an
// uncertain one. Both the parser and the writer of failures go by it.
constexpr std::array<std::string_view, 2> kOutcomeNames = {"notApplied", "uncertain"};

std::expected<std::string, core::JsonError> operation_kind(const core::Json& value) {
    const std::size_t index = ZV_TRY(read_kind_tag(value, kOperationKinds, "CalendarOperation"));
    return std::string(kOperationKinds[index]);
}

// Carries the text parser's refusal over into a JsonError, so that the practice type can be read
// as a nested field like the others. The offset is 0 because that refusal comes without a
// position.
std::expected<CalendarPracticeType, core::JsonError> read_practice_type_field(const core::Json& value) {
    auto text = ZV_TRY(core::read_string(value));
    auto type = parse_practice_type_text(text);
    if (!type) {
        return std::unexpected(core::JsonError{.kind = core::JsonErrorKind::InvalidValue, .message = type.error(),
                                               .offset = 0});
    }
    return *type;
}

// An absent text passes. A present one may be empty, which the false stands for, but must keep the
// byte limit.
bool is_bounded_optional(const std::optional<std::string>& text) {
    return !text || is_bounded_text(*text, false, kMaxCalendarTextBytes);
}

core::Json optional_text(const std::optional<std::string>& text) { return core::optional_json(text); }

}  // namespace

std::expected<CalendarPracticeType, std::string> parse_practice_type_text(std::string_view text) {
    if (text == "free") return CalendarPracticeType{.kind = CalendarPracticeType::Kind::free_running, .number = 0};
    if (text == "quali") return CalendarPracticeType{.kind = CalendarPracticeType::Kind::qualifying, .number = 0};
    if (text.starts_with("fp")) {
        const std::string_view digits = text.substr(2);
        unsigned number = 0;
        // from_chars stops at the first character that is not a digit, hence the test that it
        // reached the end: "fp3x" stops before the x. "fp" alone gives an error. "fp07" reads as 7
        // but writes back as "fp7", so it is refused.
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
        // Written back, the number must give the whole text: no sign, no leading zero.
        if (error == std::errc{} && end == digits.data() + digits.size() && number >= 1 && number <= 10 &&
            "fp" + std::to_string(number) == text) {
            // The range test above comes before this narrowing: "fp257" would otherwise end up as
            // 1 in eight bits.
            return CalendarPracticeType{.kind = CalendarPracticeType::Kind::free_practice,
                                        .number = static_cast<std::uint8_t>(number)};
        }
    }
    return std::unexpected(std::string("unknown practice type"));
}

// Inverse of the parser for the values it returns: free practice with number 3 gives "fp3". The
// number is written as it stands, without a range check.
std::string practice_type_text(const CalendarPracticeType& type) {
    switch (type.kind) {
        case CalendarPracticeType::Kind::free_practice: return "fp" + std::to_string(type.number);
        case CalendarPracticeType::Kind::qualifying: return "quali";
        case CalendarPracticeType::Kind::free_running: break;
    }
    return "free";
}

std::expected<CalendarOperation, core::JsonError> read_calendar_operation(const core::Json& value) {
    auto kind = ZV_TRY(operation_kind(value));
    if (kind == "unlink") {
        // Read only to check the keys; the record itself is dropped. An operation without a link
        // target is what stands for unlink.
        ZV_TRY(core::Record::read(value, kUnlinkOperationShape));
        return CalendarOperation{};
    }
    // An unlisted key is refused naming the variant's own two keys, not the tag.
    if (value.is_object()) {
        // This must run before Record::read, whose shape counts the tag among its keys. An array
        // has no keys to compare and goes straight to that check.
        for (const auto& [key, unused] : value.items()) {
            if (key != "kind" && std::find(kLinkFields.begin(), kLinkFields.end(), key) == kLinkFields.end()) {
                return std::unexpected(core::unknown_field(key, kLinkFields));
            }
        }
    }
    auto record = ZV_TRY(core::Record::read(value, kLinkOperationShape));
    CalendarLinkTarget target;
    std::optional<core::JsonError> failure;
    read_field_into(record, "raceEventId", target.race_event_id, failure);
    read_nested_into(record, "practiceType", read_practice_type_field, target.practice_type, failure);
    if (failure) return std::unexpected(std::move(*failure));
    return CalendarOperation{.link = std::move(target)};
}

std::expected<CalendarOperation, core::JsonError> read_calendar_operation_text(std::string_view text) {
    return read_text_with(text, [](const core::Json& value) { return read_calendar_operation(value); });
}

// Both texts are taken as they come: a practiceType of "fp99" is read here, while
// read_calendar_operation refuses it.
std::expected<CalendarLink, core::JsonError> read_calendar_link(const core::Json& value) {
    auto record = ZV_TRY(core::Record::read(value, kLinkShape));
    CalendarLink link;
    std::optional<core::JsonError> failure;
    read_nullable_text_into(record, "raceEventId", link.race_event_id, failure);
    read_nullable_text_into(record, "practiceType", link.practice_type, failure);
    if (failure) return std::unexpected(std::move(*failure));
    return link;
}

std::expected<CalendarLink, core::JsonError> read_calendar_link_text(std::string_view text) {
    return read_text_with(text, [](const core::Json& value) { return read_calendar_link(value); });
}

std::expected<HistoricalTrackContext, core::JsonError> read_track_context_text(std::string_view text) {
    return read_text_with(text, [](const core::Json& value) { return read_track_context(value); });
}

void write_calendar_operation(core::Json& object, const CalendarOperation& operation) {
    core::Json entry = core::Json::object();
    if (operation.link) {
        entry["kind"] = "link";
        entry["raceEventId"] = operation.link->race_event_id;
        entry["practiceType"] = practice_type_text(operation.link->practice_type);
    } else {
        entry["kind"] = "unlink";
    }
    object["operation"] = std::move(entry);
}

void write_calendar_link(core::Json& object, std::string_view key, const CalendarLink& link) {
    core::Json entry = core::Json::object();
    // An absent text is written as null, not left out, because read_calendar_link needs both keys.
    entry["raceEventId"] = optional_text(link.race_event_id);
    entry["practiceType"] = optional_text(link.practice_type);
    object[std::string(key)] = std::move(entry);
}

// Gives the practice type as text, so the result can be compared through calendar_links_differ
// with a link that was read: free practice 2 becomes "fp2".
CalendarLink implied_calendar_link(const CalendarOperation& operation) {
    if (!operation.link) return CalendarLink{};
    return CalendarLink{.race_event_id = operation.link->race_event_id,
                        .practice_type = practice_type_text(operation.link->practice_type)};
}

// Two unlinks are the same, and a link never equals an unlink. Two links differ if the race event,
// the kind or the number differs; the number counts for qualifying and free running too, where the
// parser sets it to 0.
bool calendar_operations_differ(const CalendarOperation& a, const CalendarOperation& b) { return a.link != b.link; }

bool calendar_links_differ(const CalendarLink& a, const CalendarLink& b) {
    return a.race_event_id != b.race_event_id || a.practice_type != b.practice_type;
}

// Settles keys and types only. The three ids stay plain strings and the schema version is not
// compared with 1, whereas the practice type inside the operation is already parsed, so an unknown
// one fails the whole read.
std::expected<HistoricalCalendarRequest, core::JsonError> read_historical_calendar_request(const core::Json& value) {
    auto record = ZV_TRY(core::Record::read(value, kCalendarRequestShape));
    HistoricalCalendarRequest request;
    std::optional<core::JsonError> failure;
    read_field_into(record, "schemaVersion", request.schema_version, failure);
    read_nested_into(record, "scope", read_page_scope_input, request.scope, failure);
    read_field_into(record, "requestId", request.request_id, failure);
    read_field_into(record, "operationId", request.operation_id, failure);
    read_field_into(record, "sessionId", request.session_id, failure);
    read_nested_into(record, "sim", telemetry::read_wire_simulator_field, request.sim, failure);
    read_nested_into(record, "expectedTrackContext", read_track_context, request.expected_track_context, failure);
    read_nested_into(record, "expectedLink", read_calendar_link, request.expected_link, failure);
    read_nested_into(record, "operation", read_calendar_operation, request.operation, failure);
    if (failure) return std::unexpected(std::move(*failure));
    return request;
}

std::string write_calendar_action_request(const CalendarActionRequest& request) {
    core::Json body = core::Json::object();
    body["schemaVersion"] = request.schema_version;
    body["operationId"] = request.operation_id.to_string();
    body["sessionId"] = request.session_id.to_string();
    body["sim"] = core::simulator_kind_text(request.sim);
    serialize_track_context_entry(body, "expectedTrackContext", request.track_context);
    write_calendar_link(body, "expectedLink", request.expected_link);
    write_calendar_operation(body, request.operation);
    return core::write_json(body);
}

bool is_valid_calendar_action(const CalendarActionRequest& request) {
    if (request.schema_version != 1) return false;
    if (!core::parse_rfc4122_uuid(request.operation_id.to_string()) ||
        !core::parse_rfc4122_uuid(request.session_id.to_string())) {
        return false;
    }
    if (!is_bounded_text(request.track_context.track_name, true, kMaxCalendarTextBytes) ||
        !is_bounded_optional(request.track_context.track_config)) {
        return false;
    }
    if (!is_bounded_optional(request.expected_link.race_event_id) ||
        !is_bounded_optional(request.expected_link.practice_type)) {
        return false;
    }
    // An unlink has no text to bound. The practice type is left out because it writes to a few
    // characters only, five at most, as in "quali".
    if (request.operation.link &&
        !is_bounded_text(request.operation.link->race_event_id, true, kMaxCalendarTextBytes)) {
        return false;
    }
    // The limits on single texts do not ensure this one, since JSON escaping lengthens a text. A
    // control byte such as 0x01 is written as six characters, so three texts of 512 such bytes
    // would take 9,216 bytes. The body is built last, once the cheaper checks have passed.
    return write_calendar_action_request(request).size() <= kMaxCalendarActionBytes;
}

std::expected<HistoricalCalendarReply, core::JsonError> read_historical_calendar_reply(std::string_view text) {
    auto json = ZV_TRY(core::parse_strict(text));
    auto record = ZV_TRY(core::Record::read(json, kCalendarReplyShape));
    HistoricalCalendarReply reply;
    std::optional<core::JsonError> failure;
    read_action_reply_ids(record, reply, failure);
    read_nested_into(record, "operation", read_calendar_operation, reply.operation, failure);
    read_nested_into(record, "link", read_calendar_link, reply.link, failure);
    read_field_into(record, "sourceCurrent", reply.source_current, failure);
    if (failure) return std::unexpected(std::move(*failure));
    return reply;
}

std::string write_historical_calendar_reply(const HistoricalCalendarReply& reply) {
    return core::write_json(historical_calendar_reply_json(reply));
}

// The text form above is made from this value, so a key added here appears in both. It also needs
// its entry in kCalendarReplyFields, or the reader refuses the reply.
core::Json historical_calendar_reply_json(const HistoricalCalendarReply& reply) {
    core::Json out = core::Json::object();
    write_action_reply_ids(out, reply);
    write_calendar_operation(out, reply.operation);
    write_calendar_link(out, "link", reply.link);
    out["sourceCurrent"] = reply.source_current;
    return out;
}

std::expected<HistoricalCalendarRace, core::JsonError> read_historical_calendar_race(const core::Json& value) {
    auto record = ZV_TRY(core::Record::read(value, kRaceShape));
    HistoricalCalendarRace race;
    std::optional<core::JsonError> failure;
    read_field_into(record, "id", race.id, failure);
    read_field_into(record, "name", race.name, failure);
    read_field_into(record, "track", race.track, failure);
    read_field_into(record, "car", race.car, failure);
    read_field_into(record, "sim", race.sim, failure);
    read_nullable_text_into(record, "raceDate", race.race_date, failure);
    // Runs only while nothing has failed, so that an error from an earlier field is the one
    // returned.
    if (!failure) {
        auto track_id = record.get_nullable<std::uint64_t>("iracingTrackId");
        if (track_id) {
            race.iracing_track_id = *track_id;
        } else {
            failure = std::move(track_id.error());
        }
    }
    if (failure) return std::unexpected(std::move(*failure));
    return race;
}

core::Json write_historical_calendar_race(const HistoricalCalendarRace& race) {
    core::Json out = core::Json::object();
    out["id"] = race.id;
    out["name"] = race.name;
    out["track"] = race.track;
    out["car"] = race.car;
    out["sim"] = race.sim;
    out["raceDate"] = optional_text(race.race_date);
    // The null is written out because the reader needs the key. Both branches are made Json so
    // that the conditional has one type.
    out["iracingTrackId"] = race.iracing_track_id ? core::Json(*race.iracing_track_id) : core::Json(nullptr);
    return out;
}

// The names are swapped against the other readers: here failure is the result, and error holds
// what went wrong in reading.
std::expected<CalendarFailure, core::JsonError> parse_calendar_failure(std::string_view body) {
    auto json = ZV_TRY(core::parse_strict(body));
    auto record = ZV_TRY(core::Record::read(json, kFailureShape));
    CalendarFailure failure;
    std::optional<core::JsonError> error;
    std::string outcome;
    read_field_into(record, "error", failure.error, error);
    read_field_into(record, "outcome", outcome, error);
    if (error) return std::unexpected(std::move(*error));
    // An unknown outcome fails the read instead of counting as not applied; a caller would
    // otherwise take a request that may have reached the backend for one that did not.
    if (outcome != kOutcomeNames[0] && outcome != kOutcomeNames[1]) {
        return std::unexpected(core::unknown_variant(outcome, kOutcomeNames));
    }
    failure.uncertain = outcome == kOutcomeNames[1];
    return failure;
}

std::string serialize_calendar_failure(const CalendarFailure& failure) {
    core::Json out = core::Json::object();
    out["error"] = failure.error;
    out["outcome"] = failure.uncertain ? kOutcomeNames[1] : kOutcomeNames[0];
    return core::write_json(out);
}

}  // namespace zv::workspace
