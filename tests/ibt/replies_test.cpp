// The replies the front end reads: file rows with every key in order (a row
// waiting for upload told apart from one without upload state), the command
// error of each parse failure, and the database error reply.

#include "ibt/replies.hpp"

#include <gtest/gtest.h>

#include <array>

namespace zv::ibt {
namespace {

// Pins the exact text of the replies by comparing whole strings, so a renamed key, a changed order
// or a null turned into a missing key makes a test fail. Records and errors are built in memory
// and handed straight to the serializers, with no database or file behind them. File rows write an
// absent value as null, while a database error without context leaves the key out. The reply for a
// broken channel name is parsed instead of compared, because what matters there is that it stays
// readable JSON.
TEST(FileRowsJson, EveryKeyInOrderWithNullsForAbsentValues) {
    storage::IbtFileRecord ready;
    ready.id = "f1";
    ready.file_path = "/t/a.ibt";
    ready.file_name = "a.ibt";
    // Larger than 4294967295, so a size squeezed through 32 bits on its way to the reply would
    // show up as a different number.
    ready.file_size_bytes = 5'000'000'000;
    ready.file_modified_at = "2025-01-01T00:00:00Z";
    ready.status = storage::TelemetryFileStatus::ready;
    ready.upload_state = storage::FileUploadState::pending;
    ready.session_id = "s1";
    ready.track_name = "Ring";
    ready.car_name = "GT";
    ready.laps_count = 12;
    ready.estimated_laps = 14;
    ready.discovered_at = "2025-01-01T00:00:01Z";
    ready.processed_at = "2025-01-01T00:00:02Z";

    // Size, upload state, session, names and lap counts stay unset here. The size then comes out
    // as 0, while the others come out as null.
    storage::IbtFileRecord failed;
    failed.id = "f2";
    failed.file_path = "/t/b.ibt";
    failed.file_name = "b.ibt";
    failed.file_modified_at = "m";
    failed.status = storage::TelemetryFileStatus::skipped_too_many_laps;
    failed.error_message = "too many";
    failed.error_code = "TOO_MANY_LAPS";
    failed.discovered_at = "d";

    const std::array rows{ready, failed};
    EXPECT_EQ(serialize_ibt_file_records(rows),
              R"([{"id":"f1","filePath":"/t/a.ibt","fileName":"a.ibt","fileSizeBytes":5000000000,)"
              R"("fileModifiedAt":"2025-01-01T00:00:00Z","status":"ready","uploadState":"pending",)"
              R"("errorMessage":null,"errorCode":null,"sessionId":"s1","trackName":"Ring","carName":"GT",)"
              R"("lapsCount":12,"estimatedLaps":14,"discoveredAt":"2025-01-01T00:00:01Z",)"
              R"("processedAt":"2025-01-01T00:00:02Z","syncedAt":null},)"
              R"({"id":"f2","filePath":"/t/b.ibt","fileName":"b.ibt","fileSizeBytes":0,"fileModifiedAt":"m",)"
              R"("status":"skipped_too_many_laps","uploadState":null,"errorMessage":"too many",)"
              R"("errorCode":"TOO_MANY_LAPS","sessionId":null,"trackName":null,"carName":null,"lapsCount":null,)"
              R"("estimatedLaps":null,"discoveredAt":"d","processedAt":null,"syncedAt":null}])");
    // No rows give an empty array, not null, so the reader can loop over the reply without a
    // special case.
    EXPECT_EQ(serialize_ibt_file_records({}), "[]");
}

TEST(ParseErrorCommandJson, CodeMessageContextKeyAndParamsForEachCase) {
    struct Case {
        telemetry::TelemetryParseError error;
        std::string expected;
    };
    // Too many laps has its own i18nKey; the other three share the general processing failure and
    // differ in code, message and parameters. An error without details still carries empty objects
    // for context and i18nParams. The lap-too-large message ends in a bracket followed by a quote,
    // which would close a plain raw string early, hence the x delimiter.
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

// The name is split into two literals because a hex escape takes every hex digit that follows:
// written in one piece, the e and d of "ed" would become part of the escape.
TEST(ParseErrorCommandJson, ChannelNameThatIsNotUtf8StillGivesJson) {
    // Channel names come from the file; a broken byte must not lose the reply.
    const std::string json = parse_error_command_json(telemetry::RequiredChannelMissing{"Sp\xff" "ed"});
    auto parsed = core::parse_strict(json);
    ASSERT_TRUE(parsed) << json;
    EXPECT_EQ((*parsed)["code"], "REQUIRED_CHANNEL_MISSING");
    // The bad byte has to be treated alike in both places, or the context and the translated text
    // would name different channels.
    EXPECT_EQ((*parsed)["context"], (*parsed)["i18nParams"]);
}

TEST(DatabaseCommandError, CodeAndTextWithoutContext) {
    const auto error =
        database_command_error(storage::DatabaseError::other(storage::OtherErrorKind::general, "disk gone"));
    EXPECT_EQ(error.code, "DATABASE_ERROR");
    EXPECT_EQ(error.message, "disk gone");
    EXPECT_FALSE(error.context);
    // With no context the key is left out entirely, unlike the parse errors, which write an empty
    // object.
    EXPECT_EQ(core::command_error_to_json(error), R"({"code":"DATABASE_ERROR","message":"disk gone"})");
}

}  // namespace
}  // namespace zv::ibt
