/*
 * Follows a lap read request from JSON to a checked selection, and a reply from its fields to JSON
 * text. Request cases change a copy of one valid JSON value and pass it to
 * decode_lap_read_request, then to validate_lap_read_request. Wrong shapes and types end in the
 * first step; well-typed but wrong values reach the second and end as invalid_selection. Selector
 * cases spoil one field of a smaller record, which also has an array form. Reply tests start from
 * a validated selection, so they rely on the request steps.
 */
#include "history/lap_reply.hpp"
#include "history/lap_request.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace zv::history {
namespace {

using core::Json;

// Lower-case and hyphenated, because the tests compare them with to_string() output and serialized
// text. Session and lap must stay different, since a request where they are equal is refused.
constexpr const char* kRequestSession = "3f2a6c1e-8b7d-4e2f-9a10-5c4d3b2a1f00";
constexpr const char* kRequestLap = "7e1d2c3b-4a59-4687-8765-43210fedcba9";
constexpr const char* kRequestSnapshot = "0b1c2d3e-4f50-4172-8394-a5b6c7d8e9f0";
constexpr const char* kRequestWorkspace = "11111111-2222-4333-8444-555555555555";
constexpr const char* kRequestOwner = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";

// Builds a new value on each call, so a case can change its own copy. The optional keys
// expectedMetadataRevision and expectedCompressedSha256 are left out; tests that need them add
// them.
Json valid_request_json() {
    return Json::parse(std::string(R"({"schemaVersion":1,"scope":{"ownerId":")") + kRequestOwner +
                       R"(","environment":"production:abc","workspaceId":")" + kRequestWorkspace +
                       R"(","accountEpoch":3},"source":"local","snapshotId":")" + kRequestSnapshot + R"(","sessionId":")" +
                       kRequestSession + R"(","lapId":")" + kRequestLap + R"(","sim":"iracing"})");
}

std::expected<ValidatedLapRequest, LapCommandFailure> check_request(const Json& json) {
    auto decoded = decode_lap_read_request(json);
    EXPECT_TRUE(decoded) << json.dump();
    // No test here expects busy, so a decoding error cannot pass for the invalid_selection that
    // the refusal cases wait for.
    if (!decoded) return std::unexpected(LapCommandFailure::busy);
    return validate_lap_read_request(*decoded);
}

TEST(LapReadRequestChecks, AValidRequestBecomesItsSelection) {
    auto checked = check_request(valid_request_json());
    ASSERT_TRUE(checked);
    const LapSelection& s = checked->selection;
    EXPECT_EQ(s.schema_version, 1);
    EXPECT_EQ(s.source, LapSource::local);
    EXPECT_EQ(s.sim, core::SimulatorKind::iracing);
    EXPECT_EQ(s.session_id.to_string(), kRequestSession);
    EXPECT_EQ(s.lap_id.to_string(), kRequestLap);
    EXPECT_EQ(s.snapshot_id.to_string(), kRequestSnapshot);
    EXPECT_EQ(s.scope.owner_id->to_string(), kRequestOwner);
    EXPECT_EQ(s.scope.account_epoch, 3u);
    EXPECT_FALSE(checked->expected_compressed_sha256);
}

// Each value has a JSON type the decoder accepts, so the refusal has to come from validation.
// Schema 2 decodes and is then refused, whereas 256, in a later test, does not decode.
TEST(LapReadRequestChecks, RefusesEveryMalformedValueWithInvalidSelection) {
    const std::string upper_digest = "A" + std::string(63, 'a');
    // Each round adds one two-byte UTF-8 character: 96 characters, but 192 bytes. A limit counted
    // in characters would let it through, since 96 ASCII characters are accepted in the boundary
    // test.
    const std::string two_byte_96 = [] {
        std::string s;
        for (int i = 0; i < 96; ++i) s += "\xC3\xA9";
        return s;
    }();
    struct Case {
        const char* name;
        std::function<void(Json&)> change;
    };
    // Several entries are near misses. Local and iRacing differ from accepted values in letter
    // case alone. The session id in braces or without hyphens is the same id in a spelling this
    // request refuses, although the browser's laps request takes it. The lap equal to the session
    // is well formed and fails only for the pairing.
    const std::vector<Case> cases = {
        {"schema 2", [](Json& j) { j["schemaVersion"] = 2; }},
        {"empty revision", [](Json& j) { j["expectedMetadataRevision"] = ""; }},
        {"192-byte revision", [&](Json& j) { j["expectedMetadataRevision"] = two_byte_96; }},
        {"control character in revision", [](Json& j) { j["expectedMetadataRevision"] = "r\x01"; }},
        {"upper-case digest", [&](Json& j) { j["expectedCompressedSha256"] = upper_digest; }},
        {"short digest", [](Json& j) { j["expectedCompressedSha256"] = std::string(63, 'a'); }},
        {"upper-case owner", [](Json& j) { j["scope"]["ownerId"] = "AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE"; }},
        {"nil workspace", [](Json& j) { j["scope"]["workspaceId"] = "00000000-0000-0000-0000-000000000000"; }},
        {"bad environment", [](Json& j) { j["scope"]["environment"] = "prod uction"; }},
        {"epoch 0", [](Json& j) { j["scope"]["accountEpoch"] = 0; }},
        {"source", [](Json& j) { j["source"] = "Local"; }},
        {"sim", [](Json& j) { j["sim"] = "iRacing"; }},
        {"session in upper case", [](Json& j) { j["sessionId"] = "3F2A6C1E-8B7D-4E2F-9A10-5C4D3B2A1F00"; }},
        {"session in braces", [](Json& j) { j["sessionId"] = "{3f2a6c1e-8b7d-4e2f-9a10-5c4d3b2a1f00}"; }},
        {"session without hyphens", [](Json& j) { j["sessionId"] = "3f2a6c1e8b7d4e2f9a105c4d3b2a1f00"; }},
        {"nil lap", [](Json& j) { j["lapId"] = "00000000-0000-0000-0000-000000000000"; }},
        {"lap equal to session", [](Json& j) { j["lapId"] = kRequestSession; }},
        {"nil snapshot", [](Json& j) { j["snapshotId"] = "00000000-0000-0000-0000-000000000000"; }},
    };
    for (const auto& c : cases) {
        Json json = valid_request_json();
        c.change(json);
        auto checked = check_request(json);
        // ASSERT leaves the test if the request was accepted, because error() must not be called
        // on an expected that holds a value.
        ASSERT_FALSE(checked) << c.name;
        EXPECT_EQ(checked.error(), LapCommandFailure::invalid_selection) << c.name;
    }
}

TEST(LapReadRequestChecks, AcceptsTheBoundaryValues) {
    Json ascii = valid_request_json();
    ascii["expectedMetadataRevision"] = std::string(96, 'r');
    ascii["expectedCompressedSha256"] = std::string(64, 'f');
    auto checked = check_request(ascii);
    ASSERT_TRUE(checked);
    EXPECT_EQ(checked->selection.expected_metadata_revision, std::string(96, 'r'));
    EXPECT_EQ(checked->expected_compressed_sha256, std::string(64, 'f'));

    // One request writes null for owner and revision, the other has neither key. Comparing the two
    // whole selections at the end shows that null and absence mean the same.
    Json null_owner = valid_request_json();
    null_owner["scope"]["ownerId"] = nullptr;
    null_owner["expectedMetadataRevision"] = nullptr;
    Json absent_owner = valid_request_json();
    absent_owner["scope"].erase("ownerId");
    auto with_null = check_request(null_owner);
    auto with_absent = check_request(absent_owner);
    ASSERT_TRUE(with_null && with_absent);
    EXPECT_FALSE(with_null->selection.scope.owner_id);
    EXPECT_EQ(with_null->selection, with_absent->selection);
}

// The decoder refuses unknown keys at both levels, missing required keys and numbers that do not
// fit their field. The epoch shows the border between the steps: 0 decodes and is refused by
// validation, while -1 and 1.5 do not decode.
TEST(LapReadRequestChecks, UndecodableShapesNeverReachTheChecks) {
    const std::vector<std::pair<const char*, std::function<void(Json&)>>> cases = {
        {"schema 256", [](Json& j) { j["schemaVersion"] = 256; }},
        {"unknown top key", [](Json& j) { j["extra"] = 1; }},
        {"unknown scope key", [](Json& j) { j["scope"]["extra"] = 1; }},
        {"missing lap", [](Json& j) { j.erase("lapId"); }},
        {"missing environment", [](Json& j) { j["scope"].erase("environment"); }},
        {"fractional epoch", [](Json& j) { j["scope"]["accountEpoch"] = 1.5; }},
        {"negative epoch", [](Json& j) { j["scope"]["accountEpoch"] = -1; }},
        {"numeric sim", [](Json& j) { j["sim"] = 1; }},
    };
    for (const auto& [name, change] : cases) {
        Json json = valid_request_json();
        change(json);
        EXPECT_FALSE(decode_lap_read_request(json)) << name;
    }
    auto duplicate = core::parse_strict(R"({"schemaVersion":1,"schemaVersion":1})");
    EXPECT_FALSE(duplicate);
}

TEST(LapContextSelectorRule, ChecksEachFieldInTurn) {
    const LapContextSelector good{.source = "cloud",
                                  .session_id = kRequestSession,
                                  .lap_id = kRequestLap,
                                  .sim = "lmu",
                                  .metadata_revision = std::nullopt,
                                  .compressed_sha256 = std::string(64, 'a'),
                                  .decoded_sha256 = std::string(64, '0')};
    EXPECT_TRUE(is_valid_lap_context_selector(good));
    // Writing A over one digit keeps 64 characters and so tests the digest's alphabet; pop_back
    // leaves 63 good digits and tests its length. The byte 0x7F is a control character above the
    // printable range, which a check for values below 0x20 would miss.
    const std::vector<std::pair<const char*, std::function<void(LapContextSelector&)>>> refused = {
        {"source", [](LapContextSelector& s) { s.source = "disk"; }},
        {"sim", [](LapContextSelector& s) { s.sim = "LMU"; }},
        {"session", [](LapContextSelector& s) { s.session_id = "00000000-0000-0000-0000-000000000000"; }},
        {"same ids", [](LapContextSelector& s) { s.lap_id = s.session_id; }},
        {"compressed", [](LapContextSelector& s) { s.compressed_sha256[5] = 'A'; }},
        {"decoded", [](LapContextSelector& s) { s.decoded_sha256.pop_back(); }},
        {"revision", [](LapContextSelector& s) { s.metadata_revision = std::string("\x7F"); }},
    };
    for (const auto& [name, change] : refused) {
        LapContextSelector s = good;
        change(s);
        EXPECT_FALSE(is_valid_lap_context_selector(s)) << name;
    }
    auto decoded = decode_lap_context_selector(Json::parse(std::string(R"({"source":"local","sessionId":")") +
                                                           kRequestSession + R"(","lapId":")" + kRequestLap +
                                                           R"(","sim":"iracing","compressedSha256":")" +
                                                           std::string(64, 'a') + R"(","decodedSha256":")" +
                                                           std::string(64, 'b') + R"(","extra":1})"));
    EXPECT_FALSE(decoded);
}

// The array has no names, so position gives the meaning: source, session, lap, sim, revision,
// compressed digest, decoded digest.
TEST(LapContextSelectorRule, ReadsTheArrayOfExactlyItsSevenValues) {
    const std::string head = std::string(R"(["local",")") + kRequestSession + R"(",")" + kRequestLap + R"(","lmu",)";
    const std::string digests = "\"" + std::string(64, 'a') + R"(",")" + std::string(64, 'b') + "\"";
    // The null holds the fifth place. Without it the array has six values and is refused below, as
    // is one with an eighth value, even a null.
    auto decoded = decode_lap_context_selector(Json::parse(head + "null," + digests + "]"));
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(decoded->lap_id, kRequestLap);
    EXPECT_FALSE(decoded->metadata_revision);
    EXPECT_EQ(decoded->decoded_sha256, std::string(64, 'b'));
    EXPECT_FALSE(decode_lap_context_selector(Json::parse(head + digests + "]")));
    EXPECT_FALSE(decode_lap_context_selector(Json::parse(head + "null," + digests + ",null]")));
}

// Replaces the source after validation; the base request says local. That request has to validate,
// since the result is dereferenced directly.
LapSelection sample_selection(LapSource source) {
    auto checked = check_request(valid_request_json());
    LapSelection selection = checked->selection;
    selection.source = source;
    return selection;
}

// Two independent mappings: tombstoned from the cloud gives conflict and unknown, while
// blobMissing from the local side gives unavailable and legacy_unknown.
TEST(LapReplyJson, ReasonDecidesStateAndSourceDecidesOwner) {
    struct Case {
        const char* reason;
        LapSource source;
        LapReplyState state;
        LapOwnerState owner;
    };
    // Both sources occur among the four conflict reasons and again among the two unavailable ones,
    // so the source cannot be what decides the state.
    const std::vector<Case> cases = {
        {"tombstoned", LapSource::cloud, LapReplyState::conflict, LapOwnerState::unknown},
        {"scopeChanged", LapSource::local, LapReplyState::conflict, LapOwnerState::legacy_unknown},
        {"contentChanged", LapSource::local, LapReplyState::conflict, LapOwnerState::legacy_unknown},
        {"metadataChanged", LapSource::cloud, LapReplyState::conflict, LapOwnerState::unknown},
        {"blobMissing", LapSource::local, LapReplyState::unavailable, LapOwnerState::legacy_unknown},
        {"cancelled", LapSource::cloud, LapReplyState::unavailable, LapOwnerState::unknown},
    };
    for (const auto& c : cases) {
        const LapReadReply reply = unavailable_lap_reply(sample_selection(c.source), c.reason);
        EXPECT_EQ(reply.state, c.state) << c.reason;
        EXPECT_EQ(reply.owner, c.owner) << c.reason;
        EXPECT_FALSE(reply.artifact);
        EXPECT_FALSE(reply.metadata_revision);
    }
}

// Compares text, because a comparison of parsed objects would not show a change in key order.
TEST(LapReplyJson, WritesTheFixedKeyOrder) {
    const LapReadReply removed = unavailable_lap_reply(sample_selection(LapSource::cloud), "tombstoned");
    // The request had no expectedMetadataRevision, yet the echoed selection writes it as null, so
    // the keys stay the same with or without a value.
    const std::string selection = std::string(R"({"schemaVersion":1,"scope":{"ownerId":")") + kRequestOwner +
                                  R"(","environment":"production:abc","workspaceId":")" + kRequestWorkspace +
                                  R"(","accountEpoch":3},"source":"cloud","snapshotId":")" + kRequestSnapshot +
                                  R"(","sessionId":")" + kRequestSession + R"(","lapId":")" + kRequestLap +
                                  R"(","sim":"iracing","expectedMetadataRevision":null})";
    EXPECT_EQ(serialize_lap_read_reply(removed),
              R"({"schemaVersion":1,"selection":)" + selection +
                  R"(,"state":"conflict","reason":"tombstoned","artifact":null,"metadataRevision":null,"owner":"unknown"})");

    LapReadReply read = removed;
    read.state = LapReplyState::available;
    read.reason = "none";
    read.owner = LapOwnerState::verified;
    // The quotation mark must be written with a backslash, or the string would end early and the
    // strict parse at the end would fail.
    read.metadata_revision = "rev\"1";
    // The signals stand for four samples with flags in two and fuel in none, hence partial flags
    // and absent fuel in the expected text.
    read.artifact = LapArtifact{.compressed_sha256 = std::string(64, 'c'),
                                .decoded_sha256 = std::string(64, 'd'),
                                .version_evidence = telemetry::VersionEvidence::implicit_v2_default_uncertain,
                                .sample_count = 4,
                                .compressed_bytes = 120,
                                .decoded_bytes = 900,
                                .signals = lap_signals(4, 2, 0)};
    const std::string text = serialize_lap_read_reply(read);
    EXPECT_NE(text.find(R"("artifact":{"compressedSha256":")" + std::string(64, 'c') + R"(","decodedSha256":")" +
                        std::string(64, 'd') +
                        R"(","versionEvidence":"implicitV2DefaultUncertain","sampleCount":4,"compressedBytes":120,)"
                        R"("decodedBytes":900,"signals":{"speed":"present","brake":"present","throttle":"present",)"
                        R"("distance":"present","gear":"present","flags":"partial","fuel":"absent"}},)"
                        R"("metadataRevision":"rev\"1","owner":"verified"})"),
              std::string::npos)
        << text;
    EXPECT_TRUE(core::parse_strict(text));
}

// The arguments are the sample count, then how many samples have flags and how many have fuel.
// Zero gives absent, a count below the total partial, and the full count present.
TEST(LapReplyJson, SignalsFollowTheOptionalChannelCounts) {
    // With no samples there is no share to judge, and the result equals a default LapSignals.
    EXPECT_EQ(lap_signals(0, 0, 0), LapSignals{});
    const LapSignals all_fuel_half_flags = lap_signals(10, 5, 10);
    EXPECT_EQ(all_fuel_half_flags.fuel, SignalPresence::present);
    EXPECT_EQ(all_fuel_half_flags.flags, SignalPresence::partial);
    EXPECT_EQ(all_fuel_half_flags.speed, SignalPresence::present);
    EXPECT_EQ(lap_signals(10, 0, 1).flags, SignalPresence::absent);
    EXPECT_EQ(lap_signals(10, 0, 1).fuel, SignalPresence::partial);
}

}  // namespace
}  // namespace zv::history
