// The race calendar's records: the practice type's grammar, the tagged
// operation, the link, the action request's checks and body, the backend's
// reply and failure bodies, and the calendar race of history pages.

#include "workspace/calendar_records.hpp"

#include "core/json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zv::workspace::calendar_test {
namespace {

// The ids are in lower case, the form the reply is written in. In each, the fourth group starts
// with 8 or 9, which marks the RFC 4122 variant that a valid action needs.
constexpr const char* kOwner = "6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b";
constexpr const char* kOperation = "1a2b3c4d-5e6f-4a0b-9c1d-2e3f4a5b6c7d";
constexpr const char* kSession = "3a1e5c7d-2b4f-4a6e-8c0d-1f2e3d4c5b6a";

// Dereferences the result unchecked, so the text passed in must be valid JSON.
core::Json json(const std::string& text) { return *core::parse_strict(text); }

// The practice text must be one the grammar accepts, because its result is used unchecked. An
// operation with a link set means "link", and one without means "unlink".
CalendarOperation link_to(std::string race, std::string_view practice) {
    return CalendarOperation{.link = CalendarLinkTarget{.race_event_id = std::move(race),
                                                        .practice_type = *parse_practice_type_text(practice)}};
}

TEST(CalendarPracticeType, OnlyTheCanonicalTextsRead) {
    // Each text must come back unchanged after reading, so there is one spelling for each type.
    for (const char* text : {"fp1", "fp9", "fp10", "quali", "free"}) {
        auto type = parse_practice_type_text(text);
        ASSERT_TRUE(type) << text;
        EXPECT_EQ(practice_type_text(*type), text);
    }
    // The numbers run from 1 to 10, so the one two-digit case is checked for its value too:
    // reading only the first digit would give 1.
    EXPECT_EQ(parse_practice_type_text("fp10")->number, 10);
    // A lenient number reader would take "fp01" or "fp+1" as 1. Here a leading zero, a sign,
    // another case and a trailing space are all refused, each with the same error.
    for (const char* text : {"fp0", "fp11", "fp01", "fp+1", "fp-1", "FP1", "Quali", "fp", "fp1 ", "race", ""}) {
        auto type = parse_practice_type_text(text);
        ASSERT_FALSE(type) << text;
        EXPECT_EQ(type.error(), "unknown practice type");
    }
}

TEST(CalendarOperationRecord, TaggedByKindWhereverItStands) {
    // The kind comes last here, so the reader cannot count on seeing it before the members that
    // depend on it.
    const auto link = read_calendar_operation_text(R"({"practiceType":"quali","raceEventId":"r-9","kind":"link"})");
    ASSERT_TRUE(link) << link.error().message;
    ASSERT_TRUE(link->link);
    EXPECT_EQ(link->link->race_event_id, "r-9");
    // Each comparison changes one thing: nothing, the practice type, the race, and last whether
    // there is a link at all.
    EXPECT_FALSE(calendar_operations_differ(*link, link_to("r-9", "quali")));
    EXPECT_TRUE(calendar_operations_differ(*link, link_to("r-9", "fp1")));
    EXPECT_TRUE(calendar_operations_differ(*link, link_to("r-10", "quali")));
    EXPECT_TRUE(calendar_operations_differ(*link, CalendarOperation{}));
    EXPECT_FALSE(read_calendar_operation_text(R"({"kind":"unlink"})")->link);
    // The operation may also be an array, with the kind first and then the race and the practice
    // type in that order.
    EXPECT_TRUE(read_calendar_operation(json(R"(["link","r-9","fp2"])")));
    EXPECT_TRUE(read_calendar_operation(json(R"(["unlink"])")));

    // Refused are members that do not belong to the kind, missing, unknown or repeated ones, a
    // kind in another case or of another type, and a value that is neither object nor array. So an
    // unlink that names a race is an error and the race is not just ignored.
    for (const char* refused : {
             R"({"kind":"unlink","raceEventId":"r-9"})",
             R"({"kind":"link","raceEventId":"r-9"})",
             R"({"kind":"link","raceEventId":"r-9","practiceType":"fp11"})",
             R"({"kind":"link","raceEventId":"r-9","practiceType":"quali","extra":1})",
             R"({"kind":"link","kind":"link","raceEventId":"r-9","practiceType":"quali"})",
             R"({"kind":"Link","raceEventId":"r-9","practiceType":"quali"})",
             R"({"raceEventId":"r-9","practiceType":"quali"})",
             R"({"kind":1})",
             R"("unlink")",
             R"(null)",
         }) {
        EXPECT_FALSE(read_calendar_operation_text(refused)) << refused;
    }

    // The message is compared in full: it names the unknown field and the ones allowed beside the
    // kind.
    const auto extra = read_calendar_operation_text(R"({"kind":"link","raceEventId":"r-9","practiceType":"fp1","x":1})");
    ASSERT_FALSE(extra);
    EXPECT_EQ(extra.error().message, "unknown field `x`, expected `raceEventId` or `practiceType`");
    // The error from the practice type's own grammar comes through unchanged.
    const auto fp0 = read_calendar_operation_text(R"({"kind":"link","raceEventId":"r-9","practiceType":"fp0"})");
    ASSERT_FALSE(fp0);
    EXPECT_EQ(fp0.error().message, "unknown practice type");

    // The writer adds an "operation" member to an object the caller already has, so it can be
    // placed among other members.
    core::Json written = core::Json::object();
    write_calendar_operation(written, link_to("r-9", "fp3"));
    EXPECT_EQ(core::write_json(written), R"({"operation":{"kind":"link","raceEventId":"r-9","practiceType":"fp3"}})");
}

TEST(CalendarLinkRecord, NullMembersAndTheImpliedLink) {
    const auto empty = read_calendar_link_text(R"({"raceEventId":null,"practiceType":null})");
    ASSERT_TRUE(empty);
    // An unlink implies a link with both members empty, which equals one read from two nulls.
    EXPECT_FALSE(calendar_links_differ(*empty, implied_calendar_link(CalendarOperation{})));
    // The link's practice type is a free text: no grammar.
    const auto free = read_calendar_link_text(R"(["r-9","Whatever"])");
    ASSERT_TRUE(free);
    EXPECT_EQ(free->practice_type, "Whatever");
    // The link as a whole may not be null. Its members may be, but both keys must be there: a
    // missing practiceType is not read as null.
    EXPECT_FALSE(read_calendar_link_text("null"));
    EXPECT_FALSE(read_calendar_link_text(R"({"raceEventId":null})"));

    const CalendarLink implied = implied_calendar_link(link_to("r-9", "quali"));
    EXPECT_EQ(implied.race_event_id, "r-9");
    EXPECT_EQ(implied.practice_type, "quali");
    // The race is the same on both sides, so the missing practice type alone must make the links
    // differ.
    EXPECT_TRUE(calendar_links_differ(implied, CalendarLink{.race_event_id = "r-9", .practice_type = std::nullopt}));

    // The track configuration follows the same rule: null is a value, a missing key is an error.
    // The next line has a stray character after the object, which is refused too.
    EXPECT_FALSE(read_track_context_text(R"({"trackName":"Spa"})"));
    EXPECT_FALSE(read_track_context_text(R"({"trackName":"Spa","trackConfig":null}x)"));
    EXPECT_EQ(read_track_context_text(R"({"trackName":"Spa","trackConfig":null})")->track_config, std::nullopt);
}

// A complete, valid request. Tests parse a fresh copy and change one member, so a refusal can only
// come from that change.
std::string calendar_request_text() {
    return std::string(R"({"schemaVersion":1,"scope":{"ownerId":")") + kOwner +
           R"(","environment":"production:abc","workspaceId":"0b7f4f0e-5c1a-4b8e-9d3a-2f6e8c1d4a90","accountEpoch":3},)"
           R"("requestId":"a","operationId":")" + kOperation + R"(","sessionId":")" + kSession +
           R"(","sim":"lmu","expectedTrackContext":{"trackName":"Spa","trackConfig":null},)"
           R"("expectedLink":{"raceEventId":null,"practiceType":null},"operation":{"kind":"unlink"}})";
}

TEST(HistoricalCalendarRequestRecord, ReadsTheCommandsArgument) {
    const auto request = read_historical_calendar_request(json(calendar_request_text()));
    ASSERT_TRUE(request) << request.error().message;
    EXPECT_EQ(request->sim, core::SimulatorKind::lmu);
    EXPECT_EQ(request->scope.account_epoch, 3u);
    EXPECT_EQ(request->expected_track_context.track_name, "Spa");
    EXPECT_FALSE(request->operation.link);

    core::Json null_link = json(calendar_request_text());
    // An expected link with nothing in it is written as an object with two nulls, and a bare null
    // in its place is refused.
    null_link["expectedLink"] = nullptr;
    EXPECT_FALSE(read_historical_calendar_request(null_link));
    core::Json extra = json(calendar_request_text());
    extra["extra"] = 1;
    EXPECT_FALSE(read_historical_calendar_request(extra));
    core::Json sim = json(calendar_request_text());
    // The simulator text is matched by exact case: "lmu" reads above, "LMU" does not.
    sim["sim"] = "LMU";
    EXPECT_FALSE(read_historical_calendar_request(sim));
}

// A valid action that serves as the base for the cases below. Its expected link is left empty,
// which the body shows as two nulls.
CalendarActionRequest action() {
    return CalendarActionRequest{.schema_version = 1,
                                 .operation_id = *core::parse_uuid(kOperation),
                                 .session_id = *core::parse_uuid(kSession),
                                 .sim = core::SimulatorKind::iracing,
                                 .track_context = {.track_name = "Spa", .track_config = "GP"},
                                 .expected_link = {},
                                 .operation = link_to("r-9", "fp1")};
}

TEST(CalendarActionRequestRecord, TheBodyAndItsBounds) {
    // The body is compared byte for byte, so the order of the keys is fixed along with their
    // values.
    EXPECT_EQ(write_calendar_action_request(action()),
              std::string(R"({"schemaVersion":1,"operationId":")") + kOperation + R"(","sessionId":")" + kSession +
                  R"(","sim":"iracing","expectedTrackContext":{"trackName":"Spa","trackConfig":"GP"},)"
                  R"("expectedLink":{"raceEventId":null,"practiceType":null},)"
                  R"("operation":{"kind":"link","raceEventId":"r-9","practiceType":"fp1"}})");
    EXPECT_TRUE(is_valid_calendar_action(action()));

    struct Case {
        const char* name;
        // A plain function pointer: the changes capture nothing and work only on the request they
        // are given.
        void (*change)(CalendarActionRequest&);
        bool valid;
    };
    // Lengths are counted in bytes and 512 is the last one allowed. An empty track name is
    // refused, but an empty configuration is a value and passes. The configuration with a NUL is
    // built with its length of 3, or the string would end at the "G". The session id in the
    // variant case still parses as a UUID, but its fourth group starts with 0, so only the
    // validity check turns it down.
    const std::vector<Case> cases{
        {"schema 2", [](CalendarActionRequest& r) { r.schema_version = 2; }, false},
        {"track name of 512 bytes", [](CalendarActionRequest& r) { r.track_context.track_name.assign(512, 'a'); }, true},
        {"track name of 513 bytes", [](CalendarActionRequest& r) { r.track_context.track_name.assign(513, 'a'); }, false},
        {"empty track name", [](CalendarActionRequest& r) { r.track_context.track_name.clear(); }, false},
        {"NUL in the configuration", [](CalendarActionRequest& r) { r.track_context.track_config = std::string("G\0P", 3); }, false},
        {"empty configuration", [](CalendarActionRequest& r) { r.track_context.track_config = ""; }, true},
        {"expected link of 513 bytes", [](CalendarActionRequest& r) { r.expected_link.race_event_id = std::string(513, 'r'); }, false},
        {"empty race event", [](CalendarActionRequest& r) { r.operation.link->race_event_id.clear(); }, false},
        {"unlink", [](CalendarActionRequest& r) { r.operation = CalendarOperation{}; }, true},
        {"no RFC 4122 variant", [](CalendarActionRequest& r) { r.session_id = *core::parse_uuid("3a1e5c7d-2b4f-4a6e-0c0d-1f2e3d4c5b6a"); }, false},
        {"body over 8,192 bytes",
         [](CalendarActionRequest& r) {
             // Texts within their bounds, each written as six bytes a byte.
             r.track_context.track_name.assign(512, '\x01');
             r.track_context.track_config = std::string(512, '\x01');
             r.expected_link.race_event_id = std::string(512, '\x01');
         },
         false},
    };
    for (const Case& c : cases) {
        // Each case starts from a new valid action, so one change cannot carry over into the next.
        CalendarActionRequest request = action();
        c.change(request);
        EXPECT_EQ(is_valid_calendar_action(request), c.valid) << c.name;
    }
}

// The link is a parameter so that a test can replace just that part, for example with null.
std::string reply_text(const std::string& link = R"({"raceEventId":"r-9","practiceType":"fp1"})") {
    return std::string(R"({"schemaVersion":1,"contract":"divuved-history-calendar-action-v1","ownerId":")") + kOwner +
           R"(","operationId":")" + kOperation + R"(","sessionId":")" + kSession +
           R"(","sim":"iracing","operation":{"kind":"link","raceEventId":"r-9","practiceType":"fp1"},"link":)" + link +
           R"(,"sourceCurrent":true})";
}

TEST(HistoricalCalendarReplyRecord, ReadStrictlyAndWrittenInItsOrder) {
    const auto reply = read_historical_calendar_reply(reply_text());
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->owner_id, *core::parse_uuid(kOwner));
    EXPECT_TRUE(reply->source_current);
    // Reading and writing again gives the same bytes, so the writer keeps the key order and adds
    // no spaces.
    EXPECT_EQ(write_historical_calendar_reply(*reply), reply_text());

    std::string upper = reply_text();
    // A UUID text is 36 characters long. The new one is the same id in upper case, so only the
    // spelling can be the reason for refusing it.
    upper.replace(upper.find(kSession), 36, "3A1E5C7D-2B4F-4A6E-8C0D-1F2E3D4C5B6A");
    std::string duplicate = reply_text();
    // Position 1 is just after the opening brace. The key then stands twice, first false and later
    // true, and the reader must refuse the text and not pick one.
    duplicate.insert(1, R"("sourceCurrent":false,)");
    std::string tenth = reply_text();
    // The reply has nine keys, so this makes a tenth that the reader does not know.
    tenth.insert(1, R"("extra":0,)");
    // The last two texts are a full reply with more JSON after it and one cut off after 40 bytes.
    // The reader must use up the whole text and end with a complete object.
    for (const std::string& refused : {reply_text("null"), upper, duplicate, tenth, reply_text() + "{}",
                                       reply_text().substr(0, 40)}) {
        EXPECT_FALSE(read_historical_calendar_reply(refused)) << refused;
    }
}

TEST(CalendarFailureRecord, TheTwoOutcomes) {
    // Blank space around the object is allowed, unlike other text.
    const auto failure = parse_calendar_failure(" {\"error\":\"conflict\",\"outcome\":\"notApplied\"}\n");
    ASSERT_TRUE(failure);
    EXPECT_EQ(*failure, (CalendarFailure{.error = "conflict", .uncertain = false}));
    EXPECT_TRUE(parse_calendar_failure(R"({"error":"busy","outcome":"uncertain"})")->uncertain);
    // Without an outcome that is one of the two known texts there is no failure record. An error
    // page in HTML gives an empty result in the same way, so a caller must be ready for a body
    // that tells nothing.
    for (const char* refused : {R"({"error":"busy","outcome":"maybe"})", R"({"error":"busy"})",
                                R"({"error":"busy","outcome":"uncertain","x":1})", R"(<html>)"}) {
        EXPECT_FALSE(parse_calendar_failure(refused)) << refused;
    }
    // The flag is written back as a text: true becomes "uncertain".
    EXPECT_EQ(serialize_calendar_failure({.error = "deadline", .uncertain = true}),
              R"({"error":"deadline","outcome":"uncertain"})");
}

TEST(HistoricalCalendarRaceRecord, SevenKeysAndAnUnsignedTrackId) {
    // The date is null here and must stay in the text as null, since the record is written back
    // below and compared whole.
    const std::string text =
        R"({"id":"r-1","name":"Sprint","track":"Spa","car":"GT3","sim":"iracing","raceDate":null,"iracingTrackId":163})";
    const auto race = read_historical_calendar_race(json(text));
    ASSERT_TRUE(race);
    EXPECT_EQ(race->iracing_track_id, 163u);
    EXPECT_EQ(core::write_json(write_historical_calendar_race(*race)), text);
    // The track id must be a whole number from zero up: a negative or fractional one is refused
    // and not converted.
    for (const char* bad : {"-1", "1.5"}) {
        core::Json changed = json(text);
        changed["iracingTrackId"] = json(bad);
        EXPECT_FALSE(read_historical_calendar_race(changed)) << bad;
    }
    // The seven keys are all there and valid, so the unknown eighth is the only reason to refuse.
    core::Json extra = json(text);
    extra["series"] = "x";
    const auto refused = read_historical_calendar_race(extra);
    ASSERT_FALSE(refused);
    // Only part of the message is checked: it must mention iracingTrackId, although the key at
    // fault is "series".
    EXPECT_NE(refused.error().message.find("iracingTrackId"), std::string::npos) << refused.error().message;
}

}  // namespace
}  // namespace zv::workspace::calendar_test
