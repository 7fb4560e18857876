/*
 * Checks how replies about an imported save are parsed, and how strictly they are tied to the
 * upload they answer. The tests start from the fixture's accepted upload and replies, change a
 * field and compare the failure kind, with nullopt meaning accepted. Two parsers are covered: one
 * takes save replies alone, the other also takes absence replies and returns a variant that can be
 * written back as text. File name parsing and the timestamp form are tested separately, since the
 * replies depend on both.
 */
#include "sync/reads/imported_save_reply.hpp"

#include "core/json.hpp"
#include "imported_save_fixture.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <variant>

namespace zv::sync {
namespace {

using testing::completed_save_reply;
using testing::imported_upload;
using HostFailure = telemetry::HostFailureKind;

std::string imported_reply_text(const core::Json& reply) { return core::write_json(reply); }

// Parses against a fresh fixture upload and reduces the result to its failure, so accepted and
// refused replies fit in the same table.
std::optional<HostFailure> imported_save_failure(const core::Json& reply) {
    auto read = parse_save_reply(imported_reply_text(reply), imported_upload());
    if (read) return std::nullopt;
    return read.error();
}

// Derives an open reply from the completed one by dropping the receipt and setting an expiry. The
// deadline is written out again, although the value is unchanged, because the expiry is checked
// against it. Assigning to keys that exist leaves their order alone, which the round-trip test
// needs.
core::Json reserved_save_reply(const std::string& expires) {
    auto reply = completed_save_reply();
    reply["state"] = "reserved";
    reply["receipt"] = nullptr;
    reply["deadline"] = "2024-05-01T10:00:00.000000Z";
    reply["uploadAuthorizationExpiresAt"] = expires;
    return reply;
}

TEST(ImportedSaveFileName, MetadataComesFromTheSiteExportName) {
    auto metadata = telemetry::parse_garage61_filename(testing::kImportedFileName);
    ASSERT_TRUE(metadata);
    EXPECT_EQ(metadata->track, "Spa - Combined");
    EXPECT_EQ(metadata->car, "Porsche 911 GT3 R");
    EXPECT_EQ(metadata->name, "Spa - Combined - Porsche 911 GT3 R");
    EXPECT_EQ(metadata->garage61_lap_id, "g61-lap-77");
    EXPECT_DOUBLE_EQ(metadata->lap_time_seconds, 138.456);
    EXPECT_FALSE(metadata->series);

    // A Windows path, an upper-case extension and a track without a layout are all accepted. So is
    // 0.61.005, which shows that the seconds part may go above 59.
    EXPECT_TRUE(telemetry::parse_garage61_filename("C:\\x\\Garage 61 - A - Car - Track - 0.61.005 - id.CSV"));
    // In turn: a field missing, the prefix without its space, milliseconds with two digits, an
    // empty field and the wrong extension.
    for (const char* bad : {"Garage 61 - A - Car - 2.18.456 - id.csv", "Garage61 - A - Car - Track - 2.18.456 - id.csv",
                            "Garage 61 - A - Car - Track - 2.18.45 - id.csv",
                            "Garage 61 -  - Car - Track - 2.18.456 - id.csv", "Garage 61 - A - Car - Track - 2.18.456 - id.txt"}) {
        EXPECT_FALSE(telemetry::parse_garage61_filename(bad)) << bad;
    }
}

TEST(ImportedSaveReply, CompletedReplyBoundToTheUpload) {
    auto reply = parse_save_reply(imported_reply_text(completed_save_reply()), imported_upload());
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->state, SaveReplyState::completed);
    // The receipt is optional, so its presence is asserted before the next line reads through it.
    ASSERT_TRUE(reply->receipt);
    EXPECT_EQ(reply->receipt->lap_revision, "2024-05-01T10:00:02.250000Z");

    struct Case {
        const char* name;
        std::function<void(core::Json&)> change;
        std::optional<HostFailure> failure;
    };
    // Faults of shape, such as an added or missing key, an unknown state or a completed save
    // without a receipt, give invalid_data. Replies of the right shape with values that are not
    // the expected ones give content_changed, and that includes the schema, the contract and the
    // form of digests and times. The lap time has a tolerance: floats near 138 are about 0.000015
    // apart, so 1e-9 is lost in single precision, while 138.46 is 0.004 away and is refused.
    const std::vector<Case> cases = {
        {"extra key", [](core::Json& r) { r["extra"] = 1; }, HostFailure::invalid_data},
        {"extra receipt key", [](core::Json& r) { r["receipt"]["extra"] = 1; }, HostFailure::invalid_data},
        {"extra metadata key", [](core::Json& r) { r["metadata"]["extra"] = 1; }, HostFailure::invalid_data},
        {"no expiry key", [](core::Json& r) { r.erase("uploadAuthorizationExpiresAt"); }, HostFailure::invalid_data},
        {"unknown state", [](core::Json& r) { r["state"] = "done"; }, HostFailure::invalid_data},
        {"owner upper case",
         [](core::Json& r) { r["ownerId"] = "6F1C2A4E-93B7-4D21-8A55-0C3E9D7F1B26"; }, HostFailure::content_changed},
        {"another operation", [](core::Json& r) { r["operationId"] = testing::kOtherOperation; },
         HostFailure::content_changed},
        {"lap id not of the operation", [](core::Json& r) { r["lapId"] = "lap-x"; }, HostFailure::content_changed},
        {"digest upper case", [](core::Json& r) { r["requestSha256"] = std::string(64, 'A'); },
         HostFailure::content_changed},
        {"schema 2", [](core::Json& r) { r["schemaVersion"] = 2; }, HostFailure::content_changed},
        {"other contract", [](core::Json& r) { r["contract"] = "divuved-imported-lap-save-reply-v2"; },
         HostFailure::content_changed},
        {"deadline in seconds", [](core::Json& r) { r["deadline"] = "2024-05-01T10:00:00Z"; },
         HostFailure::content_changed},
        {"deadline in millis", [](core::Json& r) { r["deadline"] = "2024-05-01T10:00:00.000Z"; },
         HostFailure::content_changed},
        {"other car", [](core::Json& r) { r["metadata"]["car"] = "Other"; }, HostFailure::content_changed},
        {"series given", [](core::Json& r) { r["metadata"]["series"] = "IMSA"; }, HostFailure::content_changed},
        {"no receipt", [](core::Json& r) { r["receipt"] = nullptr; }, HostFailure::invalid_data},
        {"expiry on a completed save",
         [](core::Json& r) { r["uploadAuthorizationExpiresAt"] = "2024-05-01T10:07:00.000000Z"; },
         HostFailure::content_changed},
        {"lap time within single precision",
         [](core::Json& r) { r["receipt"]["storedLapTime"] = 138.456 + 1e-9; }, std::nullopt},
        {"lap time beyond single precision",
         [](core::Json& r) { r["receipt"]["storedLapTime"] = 138.46; }, HostFailure::content_changed},
        {"negative lap time", [](core::Json& r) { r["receipt"]["storedLapTime"] = -1.0; }, HostFailure::content_changed},
        {"compressed bytes not the size",
         [](core::Json& r) { r["receipt"]["compressedBytes"] = testing::kPayloadBytes + 1; },
         HostFailure::content_changed},
        {"other decoded digest", [](core::Json& r) { r["receipt"]["decodedSha256"] = std::string(64, 'e'); },
         HostFailure::content_changed},
        {"other sample count", [](core::Json& r) { r["receipt"]["sampleCount"] = 3; }, HostFailure::content_changed},
        {"other evidence", [](core::Json& r) { r["receipt"]["lapTimeEvidence"] = "declared"; },
         HostFailure::content_changed},
        {"receipt of another lap", [](core::Json& r) { r["receipt"]["lapId"] = "lap-other"; },
         HostFailure::content_changed},
    };
    for (const auto& c : cases) {
        // Built anew in each round, so that one case's change does not reach the next.
        auto reply_json = completed_save_reply();
        c.change(reply_json);
        EXPECT_EQ(imported_save_failure(reply_json), c.failure) << c.name;
    }
}

// The deadline is 10:00:00, so the one expiry that fits is 10:07:00, compared in whole
// milliseconds.
TEST(ImportedSaveReply, OpenStatesCarryAnExpirySevenMinutesAfterTheDeadline) {
    EXPECT_EQ(imported_save_failure(reserved_save_reply("2024-05-01T10:07:00.000000Z")), std::nullopt);
    EXPECT_EQ(imported_save_failure(reserved_save_reply("2024-05-01T10:07:00.000500Z")), std::nullopt);  // microseconds dropped
    // Here 1000 microseconds make a full millisecond, which survives the rounding down. The gap is
    // then 420.001 seconds instead of 420, and the reply is refused.
    EXPECT_EQ(imported_save_failure(reserved_save_reply("2024-05-01T10:07:00.001000Z")), HostFailure::invalid_data);
    // The expiry is right in this reply, so it is the receipt that gets it refused: an open save
    // must not carry one.
    auto with_receipt = reserved_save_reply("2024-05-01T10:07:00.000000Z");
    with_receipt["receipt"] = completed_save_reply()["receipt"];
    EXPECT_EQ(imported_save_failure(with_receipt), HostFailure::invalid_data);
    auto no_expiry = reserved_save_reply("2024-05-01T10:07:00.000000Z");
    no_expiry["uploadAuthorizationExpiresAt"] = nullptr;
    EXPECT_EQ(imported_save_failure(no_expiry), HostFailure::invalid_data);
}

TEST(ImportedSaveReply, FollowUpsTakeEitherContract) {
    const auto upload = imported_upload();
    auto other_version = completed_save_reply();
    other_version["contract"] = "divuved-imported-lap-save-reply-v2";
    // The contract selects the parser here, so an unknown one is invalid_data. The same reply
    // given to parse_save_reply counts as content_changed.
    EXPECT_EQ(parse_followup_reply(imported_reply_text(other_version), upload).error(), HostFailure::invalid_data);
    auto as_save = parse_followup_reply(imported_reply_text(completed_save_reply()), upload);
    ASSERT_TRUE(as_save);
    EXPECT_TRUE(std::holds_alternative<SaveReply>(*as_save));

    struct Case {
        const char* name;
        const char* state;
        std::optional<std::string> fenced;
        std::optional<std::string> verified;
        std::optional<HostFailure> failure;
    };
    // Unrecorded allows neither time, fenced needs the fence alone, and absent needs both. The
    // verification may fall at the very instant of the fence but not before it: one microsecond
    // too early is enough for a refusal.
    const std::vector<Case> cases = {
        {"unrecorded", "unrecorded", std::nullopt, std::nullopt, std::nullopt},
        {"unrecorded with a fence", "unrecorded", "2024-05-01T10:00:00.000000Z", std::nullopt, HostFailure::invalid_data},
        {"fenced", "fenced", "2024-05-01T10:00:00.000000Z", std::nullopt, std::nullopt},
        {"fenced and verified", "fenced", "2024-05-01T10:00:00.000000Z", "2024-05-01T10:00:01.000000Z",
         HostFailure::invalid_data},
        {"absent at the fence", "absent", "2024-05-01T10:00:00.000000Z", "2024-05-01T10:00:00.000000Z", std::nullopt},
        {"absent before the fence", "absent", "2024-05-01T10:00:00.000001Z", "2024-05-01T10:00:00.000000Z",
         HostFailure::invalid_data},
        {"absent without verification", "absent", "2024-05-01T10:00:00.000000Z", std::nullopt, HostFailure::invalid_data},
    };
    for (const auto& c : cases) {
        auto absence = testing::absence_reply(c.state);
        // Both times set by the fixture are overwritten, so the table alone decides which are
        // present. A nullopt has to become a JSON null, because the key itself stays in the reply.
        absence["fencedAt"] = core::optional_json(c.fenced);
        absence["absenceVerifiedAt"] = core::optional_json(c.verified);
        auto read = parse_followup_reply(imported_reply_text(absence), upload);
        EXPECT_EQ(read ? std::nullopt : std::optional<HostFailure>(read.error()), c.failure) << c.name;
    }

    // The shape is valid and only the operation differs, so this is content_changed and not
    // invalid_data.
    auto foreign = testing::absence_reply("unrecorded");
    foreign["operationId"] = testing::kOtherOperation;
    EXPECT_EQ(parse_followup_reply(imported_reply_text(foreign), upload).error(), HostFailure::content_changed);
    auto unknown = testing::absence_reply("unrecorded");
    unknown["contract"] = "divuved-something-else-v1";
    EXPECT_EQ(parse_followup_reply(imported_reply_text(unknown), upload).error(), HostFailure::invalid_data);
    // With no contract there is nothing to choose a parser by, and the result is an ordinary
    // failure.
    EXPECT_EQ(parse_followup_reply(R"({"state":"fenced"})", upload).error(), HostFailure::invalid_data);
}

TEST(ImportedSaveReply, FollowupRepliesAreWrittenBackInTheirOwnKeyOrder) {
    const auto upload = imported_upload();
    // One reply with a receipt, one with an expiry and one absence reply, so both kinds of the
    // variant and their null fields are written back.
    for (const auto& reply : {completed_save_reply(), reserved_save_reply("2024-05-01T10:07:00.000000Z"),
                              testing::absence_reply("unrecorded")}) {
        auto read = parse_followup_reply(imported_reply_text(reply), upload);
        ASSERT_TRUE(read);
        // An exact text comparison: a key that is moved, or a null left out, fails here even
        // though the JSON would mean the same.
        EXPECT_EQ(serialize_followup_reply(*read), imported_reply_text(reply));
    }
}

TEST(ImportedSaveReply, SizeAndNestingAreBoundedBeforeReading) {
    // The brackets are 13 deep and padded to 16,384 bytes, one less than the size refused below,
    // so that the case is about nesting and not length.
    std::string nested = std::string(13, '[') + std::string(13, ']');
    nested.resize(16'384, ' ');
    EXPECT_EQ(parse_save_reply(nested, imported_upload()).error(), HostFailure::too_large);
    EXPECT_EQ(parse_followup_reply(std::string(16'385, ' '), imported_upload()).error(), HostFailure::too_large);
}

// The accepted form has six fraction digits, a capital T and Z, and a date that exists, from year
// 1 to year 9999. February 30, hour 24 and year 0 are refused, as is an offset in place of the Z,
// so an instant has a single spelling.
TEST(CanonicalTimestamp, OnlyItsOwnCanonicalForm) {
    EXPECT_TRUE(parse_canonical_timestamp("2024-05-01T10:00:00.123456Z"));
    EXPECT_TRUE(parse_canonical_timestamp("0001-01-01T00:00:00.000000Z"));
    EXPECT_TRUE(parse_canonical_timestamp("9999-12-31T23:59:59.999999Z"));
    for (const char* bad : {"2024-05-01T10:00:00.123456z", "2024-05-01t10:00:00.123456Z", "2024-02-30T10:00:00.000000Z",
                            "2024-05-01T10:00:00+00:00", "2024-05-01T24:00:00.000000Z", "0000-01-01T00:00:00.000000Z",
                            "2024-05-01T10:00:00.12345Z"}) {
        EXPECT_FALSE(parse_canonical_timestamp(bad)) << bad;
    }
}

}  // namespace
}  // namespace zv::sync
