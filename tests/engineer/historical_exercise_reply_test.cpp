/*
 * Feeds hand-built bodies, heads and error replies to the functions that judge the engineer
 * server's answers, with no server or network. Two builders write the completed and the
 * unconfirmed reply that fit one fixed request, and read() checks a text against that request and
 * its owner. The refusal tests alter one such reply at a time, so a failure points to a single
 * rule. The rest covers the response head, the scope words of a grant, and error replies, whose
 * code counts only with a status it goes with.
 */
#include "engineer/historical_exercise_reply.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>

namespace zv::engineer::exercise_reply_test {
namespace {

using core::Json;
using Fault = HistoricalReplyFault;

// All are version 4 UUIDs in lower case, and between them they use the four variant digits 8, 9, a
// and b. They differ from each other, so one can stand in for another as a well-formed but wrong
// id.
constexpr const char* kOwner = "6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab";
constexpr const char* kOperation = "11111111-2222-4333-8444-555555555555";
constexpr const char* kSession = "22222222-3333-4444-9555-666666666666";
constexpr const char* kLap = "33333333-4444-4555-a666-777777777777";
constexpr const char* kExerciseUuid = "44444444-5555-4666-b777-888888888888";

core::Uuid uuid(const char* text) { return *core::parse_rfc4122_uuid(text); }

// The brackets and braces in the name are deliberate: the nesting check has to skip what is inside
// a string, and each reply that repeats this name exercises that.
workspace::ExerciseWireRequest exercise_request() {
    workspace::ExerciseWireRequest request;
    request.operation_id = uuid(kOperation);
    request.session_id = uuid(kSession);
    request.lap_id = uuid(kLap);
    request.name = "Turn 1 [late] {brake}";
    request.duration = 30.0;
    request.tolerance = 0.25;
    return request;
}

// Repeats the name, duration and tolerance of exercise_request(), since the reader compares them.
// The exercise id is a lower-case UUID behind the prefix custom-; the bare UUID is refused.
Json completed_reply() {
    Json exercise = Json::object();
    exercise["id"] = std::string("custom-") + kExerciseUuid;
    exercise["name"] = "Turn 1 [late] {brake}";
    exercise["duration"] = 30.0;
    exercise["tolerance"] = 0.25;
    exercise["curvePoints"] = 1200;
    Json reply = Json::object();
    reply["schemaVersion"] = 1;
    reply["contract"] = "divuved-history-exercise-v1";
    reply["ownerId"] = kOwner;
    reply["operationId"] = kOperation;
    reply["sessionId"] = kSession;
    reply["lapId"] = kLap;
    reply["state"] = "completed";
    reply["exercise"] = std::move(exercise);
    return reply;
}

// The exercise key stays, with null as its value. Leaving the member out is a different reply, and
// is refused.
Json unconfirmed_reply() {
    Json reply = completed_reply();
    reply["state"] = "unconfirmed";
    reply["exercise"] = nullptr;
    return reply;
}

// The owner and the request are always the same, so a test varies only the text of the body.
auto read(const std::string& body) { return read_historical_exercise_reply(body, uuid(kOwner), exercise_request()); }

TEST(HistoricalExerciseReply, ReadsCompletedAndUnconfirmedReplies) {
    const auto completed = read(core::write_json(completed_reply()));
    ASSERT_TRUE(completed);
    EXPECT_EQ(completed->state, ExerciseReplyState::completed);
    EXPECT_EQ(completed->owner_id, uuid(kOwner));
    EXPECT_EQ(completed->lap_id, uuid(kLap));
    ASSERT_TRUE(completed->exercise);
    EXPECT_EQ(completed->exercise->id, std::string("custom-") + kExerciseUuid);
    EXPECT_EQ(completed->exercise->curve_points, 1200u);

    const auto unconfirmed = read(core::write_json(unconfirmed_reply()));
    ASSERT_TRUE(unconfirmed);
    EXPECT_EQ(unconfirmed->state, ExerciseReplyState::unconfirmed);
    EXPECT_FALSE(unconfirmed->exercise);
}

TEST(HistoricalExerciseReply, ArrayFormsAndNumbersComparedAsNumbers) {
    // The reply and its exercise as arrays of their values, the duration
    // written as an integer: the same reply.
    const std::string body = std::string(R"([1,"divuved-history-exercise-v1",")") + kOwner + R"(",")" + kOperation +
                             R"(",")" + kSession + R"(",")" + kLap + R"(","completed",["custom-)" + kExerciseUuid +
                             R"(","Turn 1 [late] {brake}",30,0.25,36000]])";
    const auto reply = read(body);
    ASSERT_TRUE(reply) << body;
    // The expected value goes through the object form with the same 36,000 points, so the two
    // forms are compared as parsed replies and not field by field.
    EXPECT_EQ(*reply, *read(core::write_json([] {
        Json r = completed_reply();
        r["exercise"]["curvePoints"] = 36000;
        return r;
    }())));
}

// Each case breaks one rule of an otherwise good reply, and all must end as invalid_data.
TEST(HistoricalExerciseReply, RefusesAnyReplyThatIsNotTheOneAskedFor) {
    struct Case {
        const char* what;
        std::function<void(Json&)> change;
    };
    // The wrong ids are valid UUIDs taken from other fields, so they are refused for not matching
    // and not for their form. Integers are strict here: 1.0 as the schema version and 1200.0 as
    // curve points fail, though a duration may be written either way.
    const Case cases[] = {
        {"schema version 2", [](Json& r) { r["schemaVersion"] = 2; }},
        {"schema version 1.0", [](Json& r) { r["schemaVersion"] = 1.0; }},
        {"other contract", [](Json& r) { r["contract"] = "divuved-history-exercise-v2"; }},
        {"other owner", [](Json& r) { r["ownerId"] = kOperation; }},
        {"owner in capitals", [](Json& r) { r["ownerId"] = "6F1C2D3E-4A5B-4C6D-8E7F-0123456789AB"; }},
        {"other operation", [](Json& r) { r["operationId"] = kSession; }},
        {"other session", [](Json& r) { r["sessionId"] = kLap; }},
        {"other lap", [](Json& r) { r["lapId"] = kSession; }},
        {"unknown state", [](Json& r) { r["state"] = "failed"; }},
        {"completed without exercise", [](Json& r) { r["exercise"] = nullptr; }},
        {"unconfirmed with exercise", [](Json& r) { r["state"] = "unconfirmed"; }},
        {"bare UUID as exercise id", [](Json& r) { r["exercise"]["id"] = kExerciseUuid; }},
        {"exercise id in capitals",
         [](Json& r) { r["exercise"]["id"] = "custom-44444444-5555-4666-B777-888888888888"; }},
        {"other name", [](Json& r) { r["exercise"]["name"] = "Turn 2"; }},
        {"other duration", [](Json& r) { r["exercise"]["duration"] = 30.5; }},
        {"other tolerance", [](Json& r) { r["exercise"]["tolerance"] = 0.3; }},
        {"no curve points", [](Json& r) { r["exercise"]["curvePoints"] = 0; }},
        {"36,001 curve points", [](Json& r) { r["exercise"]["curvePoints"] = 36001; }},
        {"curve points as a float", [](Json& r) { r["exercise"]["curvePoints"] = 1200.0; }},
        {"exercise member missing", [](Json& r) { r.erase("exercise"); }},
        {"unknown member", [](Json& r) { r["extra"] = 1; }},
        {"unknown exercise member", [](Json& r) { r["exercise"]["extra"] = 1; }},
        {"not an object", [](Json& r) { r = Json::array({1, 2}); }},
    };
    for (const auto& c : cases) {
        // Built anew for each case, so that changes do not add up.
        Json reply = completed_reply();
        c.change(reply);
        const auto read_back = read(core::write_json(reply));
        ASSERT_FALSE(read_back) << c.what;
        EXPECT_EQ(read_back.error(), Fault::invalid_data) << c.what;
    }
    EXPECT_FALSE(read("{"));
}

// The repeats are spliced into the text, because a Json object holds a key only once and could not
// write them.
TEST(HistoricalExerciseReply, RefusesRepeatedKeys) {
    std::string top = core::write_json(unconfirmed_reply());
    // Position 1 is just after the opening brace, so the good state comes second. A parser that
    // keeps the last value would see a valid unconfirmed reply; the repeat itself has to be
    // noticed.
    top.insert(1, R"("state":"completed",)");
    std::string nested = core::write_json(completed_reply());
    // The same trap one level down: 5 comes first and the good 1200 after it, so keeping the last
    // value would hide the repeat.
    nested.insert(nested.find("\"curvePoints\""), R"("curvePoints":5,)");
    for (const std::string& body : {top, nested}) {
        const auto reply = read(body);
        ASSERT_FALSE(reply) << body;
        EXPECT_EQ(reply.error(), Fault::invalid_data);
    }
}

TEST(HistoricalExerciseReply, SizeAndNestingLimits) {
    std::string body = core::write_json(completed_reply());
    // Trailing spaces are legal JSON, so the body grows to the limit without a change in meaning.
    // At 16,384 bytes it is read; one more space makes it too_large.
    body.append(kMaxExerciseReplyBytes - body.size(), ' ');
    EXPECT_TRUE(read(body)) << "exactly 16,384 bytes";
    body.push_back(' ');
    ASSERT_FALSE(read(body));
    EXPECT_EQ(read(body).error(), Fault::too_large);

    // Brackets inside the name do not count; nine levels outside do.
    const std::string deep = "[[[[[[[[[]]]]]]]]]";
    ASSERT_FALSE(read(deep));
    EXPECT_EQ(read(deep).error(), Fault::too_large);
    // Eight levels pass the nesting limit, so this body gets as far as the check of its shape and
    // fails there as invalid_data. The two results place the limit between eight and nine.
    EXPECT_EQ(read("[[[[[[[[]]]]]]]]").error(), Fault::invalid_data);
}

// A head that passes as it stands. Extra headers are added after the Content-Type, so passing
// another Content-Type gives a response with two of them.
sync::HttpResponse json_response(sync::HeaderList extra = {}, std::string body = "{}") {
    sync::HttpResponse response;
    response.status = 200;
    response.headers = {{"Content-Type", "application/json"}};
    for (auto& header : extra) response.headers.push_back(std::move(header));
    response.body = std::move(body);
    return response;
}

TEST(HistoricalReplyHead, MediaTypeIsJudgedWhateverTheStatus) {
    EXPECT_EQ(check_historical_reply_head(json_response(), kMaxExerciseReplyBytes), std::nullopt);
    auto capitals = json_response();
    // Header name, media type and charset are matched without regard to case, and a space before
    // the semicolon is allowed.
    capitals.headers = {{"content-type", "Application/JSON ; charset=UTF-8"}};
    EXPECT_EQ(check_historical_reply_head(capitals, kMaxExerciseReplyBytes), std::nullopt);

    auto html = json_response();
    // A 500 does not excuse the media type: an HTML error page is invalid_data before its status
    // plays a part.
    html.status = 500;
    html.headers = {{"Content-Type", "text/html"}};
    EXPECT_EQ(check_historical_reply_head(html, kMaxExerciseReplyBytes), Fault::invalid_data);
    // Two Content-Type headers are refused even though they agree; exactly one is needed.
    auto twice = json_response({{"Content-Type", "application/json"}});
    EXPECT_EQ(check_historical_reply_head(twice, kMaxExerciseReplyBytes), Fault::invalid_data);
    auto none = json_response();
    none.headers.clear();
    EXPECT_EQ(check_historical_reply_head(none, kMaxExerciseReplyBytes), Fault::invalid_data);
}

TEST(HistoricalReplyHead, ContentEncodings) {
    struct Case {
        sync::HeaderList encodings;
        bool foreign;
    };
    // No header, or only identity in any case, is accepted. Every value counts, so one gzip or br
    // after an identity is foreign, whether in the same header or a second one. An empty value and
    // one with a control character are foreign too, not ignored.
    const Case cases[] = {
        {{}, false},
        {{{"Content-Encoding", "IDENTITY"}}, false},
        {{{"content-encoding", "identity"}, {"Content-Encoding", "Identity"}}, false},
        {{{"Content-Encoding", "gzip"}}, true},
        {{{"Content-Encoding", "identity, gzip"}}, true},
        {{{"Content-Encoding", "identity"}, {"Content-Encoding", "br"}}, true},
        {{{"Content-Encoding", ""}}, true},
        {{{"Content-Encoding", "identity\x7f"}}, true},
        {{{"Content-Encoding", "ident\x01ity"}}, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(has_foreign_content_encoding(c.encodings), c.foreign)
            << (c.encodings.empty() ? "none" : c.encodings.back().second);
        // The same table goes through the head check, so the two functions cannot drift apart on
        // what counts as foreign.
        EXPECT_EQ(check_historical_reply_head(json_response(c.encodings), kMaxExerciseReplyBytes),
                  c.foreign ? std::optional(Fault::invalid_data) : std::nullopt);
    }
}

// Encoding is judged before size. These replies break both rules, and the answer must be
// invalid_data and not too_large.
TEST(HistoricalReplyHead, AnEncodedReplyIsInvalidWhateverItsSize) {
    auto encoded = json_response({{"Content-Encoding", "gzip"}, {"Content-Length", "5000000"}});
    encoded.body_too_large = true;
    EXPECT_EQ(check_historical_reply_head(encoded, kMaxExerciseReplyBytes), Fault::invalid_data);
    // Removes the Content-Length and leaves gzip in place. The excess now shows only in the body
    // itself, one byte over the limit, and the encoding still decides.
    encoded.headers.pop_back();
    encoded.body_too_large = false;
    encoded.body.assign(kMaxExerciseReplyBytes + 1, ' ');
    EXPECT_EQ(check_historical_reply_head(encoded, kMaxExerciseReplyBytes), Fault::invalid_data);
}

TEST(HistoricalReplyHead, BodyLimits) {
    // The declared length is judged by itself: the body here is just two bytes. 16,384 is allowed
    // and 16,385 is too_large.
    EXPECT_EQ(check_historical_reply_head(json_response({{"Content-Length", "16384"}}), kMaxExerciseReplyBytes),
              std::nullopt);
    EXPECT_EQ(check_historical_reply_head(json_response({{"Content-Length", "16385"}}), kMaxExerciseReplyBytes),
              Fault::too_large);
    // This number does not fit in 64 bits. It must still count as too large, and neither wrap
    // round to a small value nor be passed over as unreadable.
    EXPECT_EQ(check_historical_reply_head(json_response({{"Content-Length", "99999999999999999999999"}}),
                                          kMaxExerciseReplyBytes),
              Fault::too_large);
    EXPECT_EQ(check_historical_reply_head(json_response({}, std::string(kMaxExerciseReplyBytes + 1, ' ')),
                                          kMaxExerciseReplyBytes),
              Fault::too_large)
        << "undeclared";
    auto refused = json_response();
    // The flag is enough on its own, although the body held here is small and no length is
    // declared.
    refused.body_too_large = true;
    EXPECT_EQ(check_historical_reply_head(refused, kMaxExerciseReplyBytes), Fault::too_large);
    auto broken = json_response();
    // A body that broke off says nothing about the server's data, so the fault is unavailable and
    // not invalid_data.
    broken.body_error = "connection reset";
    EXPECT_EQ(check_historical_reply_head(broken, kMaxExerciseReplyBytes), Fault::unavailable);
}

// Words are matched whole and with case: readwrite is not write, and Write is not write. Space,
// tab, form feed, carriage return and line feed separate words. A comma does not, so the list
// joined by a comma is one unknown word. Holding write does not imply read.
TEST(GrantScopeList, FindsTheWordAnActionNeeds) {
    const std::string accepted = "race-engineer:read race-engineer:write";
    EXPECT_TRUE(scope_list_contains(accepted, GrantScopeWord::read));
    EXPECT_TRUE(scope_list_contains(accepted, GrantScopeWord::write));
    EXPECT_TRUE(scope_list_contains("race-engineer:read\trace-engineer:write", GrantScopeWord::write));
    EXPECT_TRUE(scope_list_contains("\f\r\n race-engineer:read  ", GrantScopeWord::read));
    EXPECT_FALSE(scope_list_contains("race-engineer:write", GrantScopeWord::read));
    EXPECT_FALSE(scope_list_contains("race-engineer:readwrite race-engineer:Write", GrantScopeWord::write));
    EXPECT_FALSE(scope_list_contains("race-engineer:read,race-engineer:write", GrantScopeWord::read));
    EXPECT_FALSE(scope_list_contains("", GrantScopeWord::read));
    EXPECT_EQ(exercise_scope_word(workspace::ExerciseAction::create), GrantScopeWord::write);
    EXPECT_EQ(exercise_scope_word(workspace::ExerciseAction::status), GrantScopeWord::read);
}

// Joins the text without escaping, so the arguments must be plain words. The default outcome,
// notApplied, is the one that gives a failure whose uncertain flag is false.
std::string failure_body(const std::string& error, const std::string& outcome = "notApplied") {
    return R"({"error":")" + error + R"(","outcome":")" + outcome + R"("})";
}

// Two readers get the same body: one wants the whole failure, the other only the error code. Both
// must reject a code that does not go with the status.
TEST(HistoricalFailureReply, TypedOnlyWhenTheCodeGoesWithTheStatus) {
    struct Case {
        long status;
        std::string body;
        std::optional<workspace::CalendarFailure> typed;
        // The error reply's code where it differs from the typed failure's.
        std::optional<std::optional<std::string>> code = std::nullopt;
    };
    // busy goes with 409 and 429 but not with 400 or 500. A body with no outcome at 409 gives the
    // code busy but no typed failure, as nothing says whether the change was applied. An outcome
    // that is null or unknown, an extra key or a repeated key gives neither.
    const Case cases[] = {
        {409, failure_body("busy"), workspace::CalendarFailure{"busy", false}},
        {429, failure_body("busy", "uncertain"), workspace::CalendarFailure{"busy", true}},
        {500, failure_body("busy"), std::nullopt},
        {400, failure_body("busy"), std::nullopt},
        {404, failure_body("resourceMissing"), workspace::CalendarFailure{"resourceMissing", false}},
        {404, failure_body("denied"), std::nullopt},
        {409, failure_body("contentChanged"), workspace::CalendarFailure{"contentChanged", false}},
        {504, failure_body("deadline"), workspace::CalendarFailure{"deadline", false}},
        {409, failure_body("operationRetired"), std::nullopt},
        {409, failure_body("busy", "applied"), std::nullopt},
        {409, R"({"error":"busy","outcome":"notApplied","detail":"x"})", std::nullopt},
        {409, R"({"error":"busy"})", std::nullopt, std::optional<std::string>("busy")},
        {400, R"({"error":"busy"})", std::nullopt},
        {409, R"({"error":"busy","outcome":null})", std::nullopt},
        {409, R"({"error":"busy","error":"busy","outcome":"notApplied"})", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(classify_exercise_failure(c.body, c.status), c.typed) << c.status << " " << c.body;
        EXPECT_EQ(read_historical_error_reply(c.body, c.status),
                  c.code ? *c.code : (c.typed ? std::optional(c.typed->error) : std::nullopt))
            << c.status << " " << c.body;
    }
}

// Spaces bring the body to exactly 16,384 bytes, which is still read; the next byte stops it.
TEST(HistoricalFailureReply, BodiesOverTheLimitAreNotRead) {
    std::string body = failure_body("tooLarge");
    body.append(kMaxExerciseReplyBytes - body.size(), ' ');
    EXPECT_TRUE(classify_exercise_failure(body, 413));
    body.push_back(' ');
    EXPECT_FALSE(classify_exercise_failure(body, 413));
    // The same 16,385 bytes are read when the caller allows twice the limit, so the limit belongs
    // to the caller and the body itself is sound.
    EXPECT_TRUE(read_historical_failure(body, 413, 2 * kMaxExerciseReplyBytes));
}

// These texts go into the failures that commands report, so renaming an enumerator must not change
// them.
TEST(HistoricalFaultCodes, AreTheCommandsTexts) {
    EXPECT_EQ(historical_fault_code(Fault::invalid_data), "invalidData");
    EXPECT_EQ(historical_fault_code(Fault::too_large), "tooLarge");
    EXPECT_EQ(historical_fault_code(Fault::unavailable), "unavailable");
}

}  // namespace
}  // namespace zv::engineer::exercise_reply_test
