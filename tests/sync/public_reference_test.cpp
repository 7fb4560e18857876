/*
 * Tests how a public reference lap is accepted, from the request to the decoded samples. A
 * resource is matched against the request and the owner scope, a frame is split into a
 * length-prefixed JSON header and a payload whose digest is checked, and the decoder then unpacks
 * the payload and compares it with the digests of the header and the generation. The tables start
 * from fixtures that pass and change one aspect per row, so a refusal can be traced to that
 * change. The request, scope and budget come from small builders that return a new value on each
 * call, which lets a test alter its own copy.
 */
#include "sync/reads/public_reference.hpp"

#include "core/gzip.hpp"
#include "core/hash.hpp"
#include "core/json.hpp"
#include "imported_save_fixture.hpp"
#include "reference_fixture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace zv::sync {
namespace {

using testing::bound_header;
using testing::gzip_text;
using testing::kDisplayText;
using testing::kPublicLap;
using testing::kPublicOwner;
using testing::public_corner;
using testing::public_frame_header;
using testing::public_resource;
using testing::json_reference_frame;

constexpr const char* kPublicRequest = "4e5f6071-8293-4a41-b5c6-d7e8f9011223";

// The deadline counts from the call, so each decode that asks for a new budget gets its own 20
// seconds.
telemetry::ReadBudget public_budget() {
    return telemetry::ReadBudget{.cancel = {}, .deadline = std::chrono::steady_clock::now() + std::chrono::seconds{20},
                                 .clock = nullptr};
}

// The workspace id is dereferenced and must parse, while the owner id is stored as the optional
// that parse_uuid returns. An unparsable user id would therefore leave the scope without an owner,
// a state the request rules refuse.
core::OwnerScope public_scope() {
    return core::OwnerScope{.environment = "production:test",
                            .workspace_id = *core::parse_uuid(testing::kImportWorkspace),
                            .account_epoch = 2,
                            .owner_id = core::parse_uuid(testing::kUserId)};
}

// The session, lap, simulator and track here have to agree with the resource fixture. Changing one
// of them on one side only would make the accepting tests fail.
PublicReferenceRequest public_request() {
    return PublicReferenceRequest{.schema_version = 1,
                                  .scope = public_scope(),
                                  .request_id = kPublicRequest,
                                  .anchor_session_id = testing::kAnchorSession,
                                  .reference_lap_id = kPublicLap,
                                  .sim = core::SimulatorKind::iracing,
                                  .expected_track_context = {.track_name = "Spa", .track_config = "GP"}};
}

// Each row edits an accepted resource and states whether it still matches. Rows expecting true
// mark what may be absent, the others what may not.
TEST(PublicReferenceResource, EveryRuleOfTheResource) {
    // The unchanged fixture has to match first; otherwise the rows expecting false would pass for
    // the wrong reason.
    EXPECT_TRUE(public_reference_resource_matches(public_resource(), public_request(), public_scope()));
    struct Case {
        const char* name;
        std::function<void(core::Json&)> change;
        bool matches;
    };
    // The key set is exact: one key more or one key less is refused. An official lap time may be
    // null but neither 0 nor 3,600,000 ms. A corner's brakingZoneIndex has to name exactly one
    // zone of the lap: 7 names none, and numbering the second zone 1 makes two candidates. The
    // session, caller and track config must be those of the request and scope, and the revision
    // text without a fraction of a second is refused.
    const std::vector<Case> cases = {
        {"a 19th key", [](core::Json& r) { r["extra"] = 1; }, false},
        {"lap without hasTelemetry", [](core::Json& r) { r["publicLap"].erase("hasTelemetry"); }, false},
        {"official time 0", [](core::Json& r) { r["publicLap"]["officialLapTimeMs"] = 0; }, false},
        {"official time one hour", [](core::Json& r) { r["publicLap"]["officialLapTimeMs"] = 3'600'000; }, false},
        {"official time null", [](core::Json& r) { r["publicLap"]["officialLapTimeMs"] = nullptr; }, true},
        {"no generation, corners empty",
         [](core::Json& r) {
             // Without a generation even an empty corner list is refused; the next row differs
             // only in having null there and passes.
             r["generation"] = nullptr;
             r["corners"] = core::Json::array();
             r["cornerAccelerationPolicy"] = nullptr;
         },
         false},
        {"no generation, no corners",
         [](core::Json& r) {
             // Generation, corners and acceleration policy are null together, which is the
             // accepted form of a resource without a generation.
             r["generation"] = nullptr;
             r["corners"] = nullptr;
             r["cornerAccelerationPolicy"] = nullptr;
         },
         true},
        {"generation complete, not completed", [](core::Json& r) { r["generation"]["state"] = "complete"; }, false},
        {"65 corners",
         [](core::Json& r) {
             // The fixture's corners are dropped and every new one gets its own id, so the number
             // of corners is at fault and not a repeated row id. For i = 7 the id ends in
             // 000000000007; with 36 characters it fits the buffer.
             r["corners"] = core::Json::array();
             for (int i = 0; i < 65; ++i) {
                 char id[64];
                 std::snprintf(id, sizeof id, "60718293-a4b5-4c63-97e8-%012d", i);
                 r["corners"].push_back(public_corner(id, "corner", nullptr));
             }
         },
         false},
        {"two corners, one row id",
         [](core::Json& r) { r["corners"].push_back(r["corners"][0]); }, false},
        {"corner with every optional value null",
         [](core::Json& r) {
             // The keys stay and only their values become null. That is accepted, unlike the
             // missing hasTelemetry key above.
             for (const char* key : {"entrySpeedKmh", "apexSpeedKmh", "exitSpeedKmh", "maxLateralG",
                                     "steeringCorrections", "brakingZoneIndex"}) {
                 r["corners"][0][key] = nullptr;
             }
         },
         true},
        {"straight with a braking zone", [](core::Json& r) { r["corners"][0]["cornerType"] = "straight"; }, false},
        {"zone index nobody has", [](core::Json& r) { r["corners"][0]["brakingZoneIndex"] = 7; }, false},
        {"zone index two zones have",
         [](core::Json& r) { r["publicLap"]["brakingZones"][1]["zoneNumber"] = 1; }, false},
        {"zone of no length",
         [](core::Json& r) { r["publicLap"]["brakingZones"][0]["endDistPct"] = 0.05; }, false},
        {"lap of another session", [](core::Json& r) { r["publicLap"]["sessionId"] = kPublicOwner; }, false},
        {"other caller", [](core::Json& r) { r["callerId"] = kPublicOwner; }, false},
        {"track config null", [](core::Json& r) { r["trackConfig"] = nullptr; }, false},
        {"revision in seconds", [](core::Json& r) { r["lapRevision"] = "2024-04-01T09:00:00Z"; }, false},
        {"fraction order reversed", [](core::Json& r) { r["corners"][0]["startFraction"] = 0.3; }, false},
    };
    for (const auto& c : cases) {
        // A new fixture for each row keeps one row's change out of the next.
        auto resource = public_resource();
        c.change(resource);
        EXPECT_EQ(public_reference_resource_matches(resource, public_request(), public_scope()), c.matches) << c.name;
    }
}

TEST(PublicReferenceFrame, HeaderAndPayloadDigestChecked) {
    // One budget serves all checks of this test, so the 20 seconds cover them together.
    const telemetry::ReadBudget budget{.cancel = {}, .deadline = std::chrono::steady_clock::now() + std::chrono::seconds{20},
                                       .clock = nullptr};
    // An empty list is enough, because this step compares the payload's digest and does not read
    // samples.
    const std::string payload = "[]";
    const auto body = json_reference_frame(public_frame_header(payload), payload);
    auto checked = check_public_reference_frame(body, public_request(), public_scope(), budget);
    ASSERT_TRUE(checked) << telemetry::host_failure_text(checked.error());
    EXPECT_EQ(checked->payload, payload);
    // The 64 b's are the header's own value, not the digest of "[]". This step hands the value on;
    // comparing it with the unpacked text is left to the decoder.
    EXPECT_EQ(checked->decoded_sha256, std::string(64, 'b'));

    // The public header may nest 36 deep, where the imported one stops at 16.
    auto nested_frame = [](int depth) {
        core::Json nested = 1;
        for (int i = 0; i < depth; ++i) nested = core::Json::array({nested});
        return json_reference_frame(nested, "");
    };
    // Exactly at the limit of 36 the frame is split; one level more is reported as too_large and
    // not as bad data.
    EXPECT_TRUE(split_reference_frame(nested_frame(36), 36));
    EXPECT_EQ(split_reference_frame(nested_frame(37), 36).error(), telemetry::HostFailureKind::too_large);

    struct Case {
        const char* name;
        std::function<void(core::Json&)> change;
        std::string payload;
        telemetry::HostFailureKind failure;
    };
    // The two kinds of failure are kept apart. "[ ]" means the same JSON as "[]" but has other
    // bytes, so it is content_changed; a header that breaks the rules is invalid_data.
    const std::vector<Case> cases = {
        {"payload changed", [](core::Json&) {}, "[ ]", telemetry::HostFailureKind::content_changed},
        {"decoded digest without generation",
         [](core::Json& h) {
             // All three go null so that the resource itself stays acceptable. What remains wrong
             // is the decodedSha256 in the header, which has no generation to belong to.
             h["resource"]["generation"] = nullptr;
             h["resource"]["corners"] = nullptr;
             h["resource"]["cornerAccelerationPolicy"] = nullptr;
         },
         "[]", telemetry::HostFailureKind::invalid_data},
        {"extra key", [](core::Json& h) { h["extra"] = 1; }, "[]", telemetry::HostFailureKind::invalid_data},
        {"csv", [](core::Json& h) { h["representation"] = "csv"; }, "[]", telemetry::HostFailureKind::invalid_data},
        {"resource of another lap", [](core::Json& h) { h["resource"]["referenceLapId"] = kPublicOwner; }, "[]",
         telemetry::HostFailureKind::invalid_data},
    };
    for (const auto& c : cases) {
        // The header is always made for "[]", while the frame carries the row's own payload. That
        // is how the first row gets a digest that does not fit.
        auto header = public_frame_header("[]");
        c.change(header);
        const auto framed = json_reference_frame(header, c.payload);
        auto read = check_public_reference_frame(framed, public_request(), public_scope(), budget);
        // Has to stop here on success, since a result that holds a value has no error to read.
        ASSERT_FALSE(read) << c.name;
        EXPECT_EQ(read.error(), c.failure) << c.name;
    }
}

// The full path for a compressed lap: the header, the generation and the payload agree on both the
// compressed and the unpacked digest.
TEST(PublicReferenceFrameDecode, GzipFrameBoundToItsGeneration) {
    const std::string payload = gzip_text(kDisplayText);
    const auto body = json_reference_frame(bound_header(payload, kDisplayText, true), payload);
    auto decoded = decode_public_reference_frame(body, public_request(), public_scope(), public_budget());
    ASSERT_TRUE(decoded) << telemetry::host_failure_text(decoded.error());
    EXPECT_EQ(decoded->frame.representation, "gzip");
    // The source digest covers the bytes as sent, here the gzip data; the decoded digest covers
    // the text after unpacking.
    EXPECT_EQ(decoded->frame.source_sha256, core::sha256_hex(payload));
    EXPECT_EQ(decoded->frame.decoded_sha256, core::sha256_hex(kDisplayText));
    EXPECT_EQ(decoded->samples.samples.size(), 2U);
    // The unpacked text is kept unchanged beside the samples parsed from it.
    EXPECT_EQ(decoded->samples.decoded_json, kDisplayText);
    EXPECT_EQ(decoded->samples.scale, history::SampleScaleEvidence::explicit_version2);
    EXPECT_EQ(decoded->frame.resource.at("referenceLapId"), kPublicLap);
}

TEST(PublicReferenceFrameDecode, PlainFrameWithoutGeneration) {
    auto header = public_frame_header(kDisplayText);
    // A decoded digest is refused when the resource has no generation, so it has to go together
    // with the three values below.
    header.erase("decodedSha256");
    header["resource"]["generation"] = nullptr;
    header["resource"]["corners"] = nullptr;
    header["resource"]["cornerAccelerationPolicy"] = nullptr;
    // Both names stand for an uncompressed payload and must be decoded alike.
    for (const char* representation : {"json", "inlineJson"}) {
        header["representation"] = representation;
        auto decoded = decode_public_reference_frame(json_reference_frame(header, kDisplayText), public_request(),
                                                     public_scope(), public_budget());
        ASSERT_TRUE(decoded) << representation << ": " << telemetry::host_failure_text(decoded.error());
        // Nothing was compressed and no generation vouches for a digest, so both stay empty
        // instead of being filled with the payload's digest.
        EXPECT_FALSE(decoded->samples.compressed_sha256);
        EXPECT_FALSE(decoded->frame.decoded_sha256);
    }
}

TEST(PublicReferenceFrameDecode, Refusals) {
    using telemetry::HostFailureKind;
    const std::string gzip = gzip_text(kDisplayText);
    // Two samples that differ in their version, 1 and then 2, and in time. The list is valid JSON,
    // so it fails only when the samples are read.
    const std::string mixed = R"([{"v":1,"ts":0,"s":1,"d":0,"b":0,"th":0,"g":1},{"v":2,"ts":1,"s":1,"d":0,"b":0,"th":0,"g":1}])";
    // Writes the header length as four bytes, highest first, without checking it against the rest.
    // 262,145 is 0x00040001 and becomes 00 04 00 01.
    auto prefixed = [](std::uint32_t length, const std::string& rest) {
        return std::string{static_cast<char>(length >> 24), static_cast<char>((length >> 16) & 0xFF),
                           static_cast<char>((length >> 8) & 0xFF), static_cast<char>(length & 0xFF)} +
               rest;
    };
    struct Case {
        const char* name;
        // The whole frame and not just a payload, since some rows damage the prefix or the end.
        std::string body;
        HostFailureKind failure;
    };
    // The digests are computed before the change is applied and are not renewed after it, so an
    // edited digest stays in conflict with the content.
    auto with = [](std::string payload, const std::string& text, bool gzip_header,
                   const std::function<void(core::Json&)>& change) {
        auto header = bound_header(payload, text, gzip_header);
        change(header);
        return json_reference_frame(header, payload);
    };
    // For rows where the payload is at fault and the header stays as built.
    const auto keep = [](core::Json&) {};
    // Lengths 0 and 262,145 are too_large before any header is read, while 10 with only two bytes
    // behind it is invalid_data. In the row with a digest of other text, the generation's digest
    // is set equal to the header's, so only the unpacked text can contradict them. The mixed
    // samples carry correct digests, which leaves their versions as the fault. A single space
    // after the payload is enough for content_changed.
    const std::vector<Case> cases = {
        {"prefix 0", prefixed(0, "{}"), HostFailureKind::too_large},
        {"prefix 262,145", prefixed(262'145, "{}"), HostFailureKind::too_large},
        {"prefix longer than the frame", prefixed(10, "{}"), HostFailureKind::invalid_data},
        {"schema version 2", with(gzip, kDisplayText, true, [](core::Json& h) { h["schemaVersion"] = 2; }),
         HostFailureKind::invalid_data},
        {"json representation over a gzip body",
         with(gzip, kDisplayText, true, [](core::Json& h) { h["representation"] = "json"; }),
         HostFailureKind::invalid_data},
        {"plain body with a generation's gzip digest", with(kDisplayText, kDisplayText, false, keep),
         HostFailureKind::content_changed},
        {"gzip body whose generation names another gzip digest",
         with(gzip, kDisplayText, true,
              [](core::Json& h) { h["resource"]["generation"]["compressedSha256"] = std::string(64, 'e'); }),
         HostFailureKind::content_changed},
        {"header decoded digest of other text",
         with(gzip, "[]", true,
              [](core::Json& h) { h["resource"]["generation"]["decodedSha256"] = h["decodedSha256"]; }),
         HostFailureKind::content_changed},
        {"generation decoded digest differs",
         with(gzip, kDisplayText, true,
              [](core::Json& h) { h["resource"]["generation"]["decodedSha256"] = std::string(64, 'f'); }),
         HostFailureKind::content_changed},
        {"generation without a header decoded digest",
         with(gzip, kDisplayText, true, [](core::Json& h) { h.erase("decodedSha256"); }),
         HostFailureKind::content_changed},
        {"samples mixing versions 1 and 2", with(gzip_text(mixed), mixed, true, keep), HostFailureKind::invalid_data},
        {"payload changed after the header", with(gzip, kDisplayText, true, keep) + " ",
         HostFailureKind::content_changed},
    };
    for (const auto& c : cases) {
        auto decoded = decode_public_reference_frame(c.body, public_request(), public_scope(), public_budget());
        ASSERT_FALSE(decoded) << c.name;
        EXPECT_EQ(decoded.error(), c.failure) << c.name << ": " << telemetry::host_failure_text(decoded.error());
    }

    auto cancelled = public_budget();
    // Cancelled before the call, with a frame that would otherwise decode, so the budget alone
    // explains the refusal.
    cancelled.cancel.cancel();
    const std::string good = json_reference_frame(bound_header(gzip, kDisplayText, true), gzip);
    EXPECT_EQ(decode_public_reference_frame(good, public_request(), public_scope(), cancelled).error(),
              HostFailureKind::cancelled);
}

// The request is checked by itself, before any frame exists: the lap id has to be a UUID, and the
// scope needs an owner although its type allows none.
TEST(PublicReferenceResource, RequestRules) {
    EXPECT_TRUE(validate_public_reference_request(public_request()));
    auto bad_lap = public_request();
    bad_lap.reference_lap_id = "lap-1";
    EXPECT_FALSE(validate_public_reference_request(bad_lap));
    auto no_owner = public_request();
    no_owner.scope.owner_id.reset();
    EXPECT_FALSE(validate_public_reference_request(no_owner));
}

}  // namespace
}  // namespace zv::sync
