// The replies the front end reads: the command error of each parse failure,
// and the database error reply.

#include "files/replies.hpp"

#include <gtest/gtest.h>


namespace zv::files {
namespace {

// Compares the command error JSON with its full text, so a change in key order, wording or number
// format fails here as surely as a wrong value. The parse failures go through
// parse_error_command_json, which yields text directly. The database failure is first turned into
// an error object by database_command_error and then into text by core::command_error_to_json, so
// both the object and its text are checked.
TEST(ParseErrorCommandJson, CodeMessageContextKeyAndParamsForEachCase) {
    struct Case {
        telemetry::TelemetryParseError error;
        std::string expected;
    };
    const Case cases[] = {
        {telemetry::TooManyLaps{140, 100},
         R"({"code":"TOO_MANY_LAPS","message":"140 valid laps exceeds the per-session limit of 100",)"
         R"("context":{"laps":140,"limit":100},"i18nKey":"ibtFiles.tooManyLaps",)"
         R"("i18nParams":{"laps":140,"limit":100}})"},
        {telemetry::NoValidLaps{},
         R"({"code":"NO_VALID_LAPS","message":"No valid laps found","context":{},)"
         R"("i18nKey":"ibtFiles.errors.processFailed","i18nParams":{}})"},
        {telemetry::RequiredChannelMissing{"Speed"},
         R"({"code":"REQUIRED_CHANNEL_MISSING","message":"Required telemetry channel missing: Speed",)"
         R"("context":{"channel":"Speed"},"i18nKey":"ibtFiles.errors.processFailed",)"
         R"("i18nParams":{"channel":"Speed"}})"},
        {telemetry::LapTooLarge{3, "samples", 120000, 100000},
         R"x({"code":"LAP_TOO_LARGE","message":"Lap 3 is too long to store locally (samples 120000 exceeds 100000)",)x"
         R"("context":{"lap":3,"dimension":"samples","actual":120000,"limit":100000},)"
         R"("i18nKey":"ibtFiles.errors.processFailed",)"
         R"("i18nParams":{"lap":3,"dimension":"samples","actual":120000,"limit":100000}})"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_error_command_json(c.error), c.expected);
}

TEST(ParseErrorCommandJson, ChannelNameThatIsNotUtf8StillGivesJson) {
    // Channel names come from the file; a broken byte must not lose the reply.
    const std::string json = parse_error_command_json(telemetry::RequiredChannelMissing{"Sp\xff" "ed"});
    // Strict parsing is the real check here: if the raw byte 0xFF were copied into the reply, the
    // text would not be valid UTF-8 JSON.
    auto parsed = core::parse_strict(json);
    ASSERT_TRUE(parsed) << json;
    EXPECT_EQ((*parsed)["code"], "REQUIRED_CHANNEL_MISSING");
    // The two objects carry the same parameters, so whatever stands in for the broken byte has to
    // be the same in both.
    EXPECT_EQ((*parsed)["context"], (*parsed)["i18nParams"]);
}

TEST(DatabaseCommandError, CodeAndTextWithoutContext) {
    const auto error =
        database_command_error(storage::DatabaseError::other(storage::OtherErrorKind::general, "disk gone"));
    EXPECT_EQ(error.code, "DATABASE_ERROR");
    EXPECT_EQ(error.message, "disk gone");
    // An absent context drops the key from the text below, unlike NoValidLaps above, whose reply
    // carries an empty object.
    EXPECT_FALSE(error.context);
    EXPECT_EQ(core::command_error_to_json(error), R"({"code":"DATABASE_ERROR","message":"disk gone"})");
}

}  // namespace
}  // namespace zv::files
