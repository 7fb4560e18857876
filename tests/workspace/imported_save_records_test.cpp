/*
 * Checks how JSON values become save requests, modes and scopes, and how summaries, failures and
 * metadata are written back out. The readers check shape first: which keys are present, which are
 * unknown and in which form a record comes. Strict checks on ids come in a second step, when
 * owner_scope_from_input turns the loosely typed scope into a typed one. The writers are compared
 * as whole strings, so key order and explicit nulls are part of what is fixed here.
 */
#include "workspace/imported_save_records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zv::workspace {
namespace {

using telemetry::HostFailureKind;

// The four ids use different digits, so a field filled from the wrong key shows up in a
// comparison. Each has version digit 4 and variant digit 8, which the strict id check needs.
constexpr std::string_view kRecordOwner = "11111111-1111-4111-8111-111111111111";
constexpr std::string_view kRecordWorkspace = "22222222-2222-4222-8222-222222222222";
constexpr std::string_view kRecordRequest = "33333333-3333-4333-8333-333333333333";
constexpr std::string_view kRecordOperation = "44444444-4444-4444-8444-444444444444";

// The epoch is 3 rather than 0 or 1, so a default value cannot pass for one that was read.
core::Json record_scope_json() {
    return core::Json::parse(R"({"ownerId":")" + std::string(kRecordOwner) + R"(","environment":"production:ab","workspaceId":")" +
                             std::string(kRecordWorkspace) + R"(","accountEpoch":3})");
}

// Returns a fresh object at each call, so a test may add or erase keys without affecting the next
// one.
core::Json record_read_request_json() {
    core::Json json = core::Json::object();
    json["schemaVersion"] = 1;
    json["scope"] = record_scope_json();
    json["requestId"] = kRecordRequest;
    json["operationId"] = kRecordOperation;
    return json;
}

TEST(ImportedSaveRecords, ReadSaveRequestTakesObjectOrArrayAndRefusesOtherShapes) {
    auto object = read_read_save_request(record_read_request_json());
    ASSERT_TRUE(object) << object.error().message;
    EXPECT_EQ(object->schema_version, 1);
    EXPECT_EQ(object->request_id, kRecordRequest);
    EXPECT_EQ(object->scope.account_epoch, 3u);

    // In the array form the position replaces the key: version, scope, request id, operation id.
    // Leaving out the last element, as below, is refused rather than filled in.
    core::Json array = core::Json::array({1, record_scope_json(), kRecordRequest, kRecordOperation});
    EXPECT_TRUE(read_read_save_request(array));

    auto extra = record_read_request_json();
    // The key "mode" is not part of this record, and extra keys are an error rather than ignored.
    extra["mode"] = "cancel";
    EXPECT_EQ(read_read_save_request(extra).error().kind, core::JsonErrorKind::UnknownField);
    core::Json short_array = core::Json::array({1, record_scope_json(), kRecordRequest});
    EXPECT_FALSE(read_read_save_request(short_array));

    // A missing key is named in the order of the record.
    auto missing = record_read_request_json();
    missing.erase("scope");
    // Two keys are absent so that the order of the checks becomes visible: "scope" comes before
    // "operationId" in the record and is the one the message must name.
    missing.erase("operationId");
    auto refused = read_read_save_request(missing);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, core::JsonErrorKind::MissingField);
    EXPECT_NE(refused.error().message.find("scope"), std::string::npos);

    // The repeat has to be caught while parsing, because a parsed object holds one value per key
    // and could no longer show it.
    auto repeated = core::parse_strict(R"({"schemaVersion":1,"schemaVersion":1})");
    EXPECT_FALSE(repeated);  // repeated keys never reach a record
}

TEST(ImportedSaveRecords, CancelModeAcceptsTheTwoWordsAsStringOrUnitObject) {
    struct Case {
        const char* json;
        std::optional<CancelSaveMode> mode;
    };
    // A word may stand alone or be the single key of an object whose value is null. Any other
    // value, such as 1, or a second key makes the object invalid, even when both keys are known
    // words.
    const std::vector<Case> cases = {
        {R"("cancel")", CancelSaveMode::cancel},
        {R"({"cancel":null})", CancelSaveMode::cancel},
        {R"("discardPrepared")", CancelSaveMode::discard_prepared},
        {R"({"cancel":1})", std::nullopt},
        {R"("discard")", std::nullopt},
        {R"({"cancel":null,"discardPrepared":null})", std::nullopt},
    };
    for (const auto& c : cases) {
        auto mode = read_cancel_save_mode(core::Json::parse(c.json));
        // Turning the result into an optional lets one comparison check both whether the text was
        // accepted and which mode came out.
        EXPECT_EQ(mode ? std::optional(*mode) : std::nullopt, c.mode) << c.json;
    }
}

// Separates a null value from an absent key. With null the request is read and the field stays
// empty; with the key erased the same request fails as MissingField.
TEST(ImportedSaveRecords, PrepareRequestNeedsEveryKeyEvenTheNullableOnes) {
    core::Json json = core::Json::object();
    json["schemaVersion"] = 1;
    json["scope"] = record_scope_json();
    json["requestId"] = kRecordRequest;
    json["operationId"] = kRecordOperation;
    json["anchorSessionId"] = kRecordOperation;
    json["filename"] = "Garage 61 - a - b - c - 1.23.456 - x.csv";
    json["expectedTrackContext"] = core::Json::parse(R"({"trackName":"Spa","trackConfig":null})");
    json["expectedCar"] = nullptr;
    // The document travels as a string, and this reader takes it without looking inside: "{}"
    // passes here although the sample decoder wants an array of samples.
    json["rawJson"] = "{}";
    auto read = read_prepare_save_request(json);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_FALSE(read->expected_car);
    EXPECT_FALSE(read->expected_track_context.track_config);

    json.erase("expectedCar");
    EXPECT_EQ(read_prepare_save_request(json).error().kind, core::JsonErrorKind::MissingField);
}

// Each variant copies the accepted input and changes one field, so a refusal can only come from
// that field.
TEST(ImportedSaveRecords, OwnerScopeFromInputWantsStrictIds) {
    auto input = read_page_scope_input(record_scope_json());
    ASSERT_TRUE(input);
    auto scope = owner_scope_from_input(*input);
    ASSERT_TRUE(scope);
    EXPECT_EQ(scope->owner_id->to_string(), kRecordOwner);

    auto upper = *input;
    // Only the last digit differs, an upper-case A: ids must be written in lower case.
    upper.owner_id = "11111111-1111-4111-8111-11111111111A";
    EXPECT_EQ(owner_scope_from_input(upper).error(), HostFailureKind::invalid_data);
    auto nil_version = *input;
    // The third group starts with 0 where the accepted id has 4, so the version digit is wrong
    // although the length and the dashes are right.
    nil_version.workspace_id = "22222222-2222-0222-8222-222222222222";
    EXPECT_EQ(owner_scope_from_input(nil_version).error(), HostFailureKind::invalid_data);
    auto epoch_zero = *input;
    epoch_zero.account_epoch = 0;
    EXPECT_EQ(owner_scope_from_input(epoch_zero).error(), HostFailureKind::invalid_data);
    auto signed_out = *input;
    // No owner is a valid state and passes through as an empty owner_id, unlike an owner that is
    // present but badly written.
    signed_out.owner_id.reset();
    ASSERT_TRUE(owner_scope_from_input(signed_out));
    EXPECT_FALSE(owner_scope_from_input(signed_out)->owner_id);
}

TEST(ImportedSaveRecords, ListedSummaryKeepsKeyOrderAndLastPathPart) {
    ImportedSaveOperationSummary prepared{
        .operation_id = *core::parse_rfc4122_uuid(kRecordOperation),
        .prepared = true,
        .anchor_session_id = *core::parse_rfc4122_uuid(kRecordRequest),
        .filename = R"(exports\laps/Garage 61 - x.csv)",
        .expected_track_context = {.track_name = "Spa", .track_config = std::nullopt},
        .expected_car = "GT3",
        .decoded_sha256 = std::string(64, 'a'),
        .compressed_sha256 = std::string(64, 'b'),
        .sample_count = 7,
        .first_dispatch_ms = std::nullopt,
    };
    // The copy changes state, filename and time only; the rest of the two listed entries has to
    // match.
    auto dispatched = prepared;
    // A summary that is not prepared is listed as "uncertain".
    dispatched.prepared = false;
    // Nothing follows the last separator, so the listing falls back to "import.csv" instead of an
    // empty name.
    dispatched.filename = "exports/";
    dispatched.first_dispatch_ms = 1700000000000;
    const auto text = core::write_json(imported_save_operations_json({prepared, dispatched}));
    EXPECT_EQ(text,
              R"({"schemaVersion":1,"contract":"divuved-imported-lap-save-operations-v1","operations":[)"
              R"({"operationId":"44444444-4444-4444-8444-444444444444","state":"prepared",)"
              R"("anchorSessionId":"33333333-3333-4333-8333-333333333333","filename":"Garage 61 - x.csv",)"
              R"("expectedTrackContext":{"trackName":"Spa","trackConfig":null},"expectedCar":"GT3",)"
              R"("decodedSha256":")" + std::string(64, 'a') + R"(","compressedSha256":")" + std::string(64, 'b') +
                  R"(","sampleCount":7,"firstDispatchMs":null},)"
                  R"({"operationId":"44444444-4444-4444-8444-444444444444","state":"uncertain",)"
                  R"("anchorSessionId":"33333333-3333-4333-8333-333333333333","filename":"import.csv",)"
                  R"("expectedTrackContext":{"trackName":"Spa","trackConfig":null},"expectedCar":"GT3",)"
                  R"("decodedSha256":")" + std::string(64, 'a') + R"(","compressedSha256":")" +
                  std::string(64, 'b') + R"(","sampleCount":7,"firstDispatchMs":1700000000000}]})");
    // With no operations the version and contract are still written, followed by an empty array
    // rather than null.
    EXPECT_EQ(core::write_json(imported_save_operations_json({})),
              R"({"schemaVersion":1,"contract":"divuved-imported-lap-save-operations-v1","operations":[]})");
}

TEST(ImportedSaveRecords, FailureReplyAndMetadataWriteTheirFixedForms) {
    // The flag alone selects the outcome word, false for "notApplied" and true for "uncertain";
    // the failure kind supplies the error word.
    EXPECT_EQ(core::write_json(imported_save_failure_reply(false, HostFailureKind::busy)),
              R"({"error":"busy","outcome":"notApplied"})");
    EXPECT_EQ(core::write_json(imported_save_failure_reply(true, HostFailureKind::workspace_unavailable)),
              R"({"error":"workspaceUnavailable","outcome":"uncertain"})");
    // JSON has no way to write NaN, so the lap time must come out as null, the same as the empty
    // series.
    telemetry::SaveMetadata metadata{.name = "T - C", .track = "T", .car = "C", .garage61_lap_id = "1",
                                     .lap_time_seconds = std::nan(""), .series = std::nullopt};
    EXPECT_EQ(core::write_json(save_metadata_json(metadata)),
              R"({"name":"T - C","track":"T","car":"C","garage61LapId":"1","lapTimeSeconds":null,"series":null})");
}

}  // namespace
}  // namespace zv::workspace
