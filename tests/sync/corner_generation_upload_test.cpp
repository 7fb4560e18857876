// A lap with a corner generation goes up through the generation exchange:
// the documents it writes and the replies it accepts, the mapping of
// refusals, and the whole upload against the stand-in's generation functions
// with its recoveries (re-stage, rollover) and its guards.

#include "core/gzip.hpp"
#include "core/json.hpp"
#include "storage/uploads/corner_generation_transitions.hpp"
#include "storage/uploads/corner_generations.hpp"
#include "support/eventually.hpp"
#include "support/fake_generation_cloud.hpp"
#include "sync/uploads/corner_generation_documents.hpp"
#include "sync/uploads/corner_generation_exchange.hpp"
#include "sync/uploads/corner_generation_upload.hpp"
#include "sync/uploads/laps_phase.hpp"
#include "upload_phase_fixture.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

namespace zv::sync::testing {
namespace {

namespace e = sync_errors;
using namespace std::chrono_literals;
using core::Json;
using Uploaded = std::expected<bool, SyncError>;

// Lower-case UUIDs whose third group opens with the version digit 4. The table of generation
// objects below shows that a capital letter or a version digit of 0 is refused.
const std::string kGenA = "11111111-2222-4333-8444-555555555555";
const std::string kGenB = "99999999-8888-4777-a666-555555555555";
const std::string kLapA = "aaaaaaaa-0000-4000-8000-000000000001";
const std::string kSessionA = "bbbbbbbb-0000-4000-9000-000000000001";
// 64 characters, the length of a SHA-256 in hex, made of a valid hex digit. One character fewer is
// refused below.
const std::string kDigest(64, 'c');
// The single error for a reply that breaks the contract. build_generation_lap_row gives it too,
// for metadata it cannot map.
const SyncError kInvalid = e::Api{"corner_generation_invalid_reply"};

// Initialised by position, so the order of the members matters: schema version 1, codec,
// generation, session, lap, analysis version 3, then the four digests. The values must agree with
// sample_row, because the rollover test compares this identity with the one taken from that row.
GenerationIdentity sample_identity() {
    return {1, std::string(kGenerationCodec), kGenA, kSessionA, kLapA, 3, kDigest, kDigest, kDigest, kDigest};
}

// A row built in memory for the document tests; no database is involved. The metadata is a
// parameter because the registration tests vary only that text.
storage::CornerSnapshotRow sample_row(std::string metadata = "{}") {
    storage::CornerSnapshotRow row;
    row.codec = kGenerationCodec;
    row.generation_id = kGenA;
    row.session_id = kSessionA;
    row.lap_id = kLapA;
    row.analysis_version = 3;
    row.compressed_sha256 = row.decoded_sha256 = row.source_metadata_sha256 = row.corner_snapshot_sha256 = kDigest;
    row.source_metadata_json = std::move(metadata);
    row.corner_snapshot_json = "[]";
    row.state = "pending";
    return row;
}

// Ten identity members plus "contract" and "state" make the twelve that the parser accepts. The
// state is a parameter because a head must be completed, while a registration may also answer
// pending.
Json generation_json(const std::string& state = "completed") {
    Json object = generation_identity_to_json(sample_identity());
    object["contract"] = "divuved-corner-snapshot-v1";
    object["state"] = state;
    return object;
}

// ---- documents ------------------------------------------------------------------

TEST(CornerGenerationDocuments, GenerationObjectIsExactlyItsTwelveCheckedMembers) {
    // Each case takes a fresh valid object and makes at most one change, so a refusal can be
    // traced to that change. The rule says which states the caller can accept at that point of the
    // exchange.
    struct Case {
        const char* name;
        std::function<void(Json&)> change;
        GenerationStateRule rule;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"as sent", [](Json&) {}, GenerationStateRule::completed, true},
        {"a thirteenth member", [](Json& g) { g["extra"] = 1; }, GenerationStateRule::completed, false},
        {"an identity member missing", [](Json& g) { g.erase("decodedSha256"); }, GenerationStateRule::completed, false},
        {"pending where completed is required", [](Json& g) { g["state"] = "pending"; },
         GenerationStateRule::completed, true /* replaced below */},
        {"pending at registration", [](Json& g) { g["state"] = "pending"; }, GenerationStateRule::pending_or_completed,
         true},
        {"another state at registration", [](Json& g) { g["state"] = "failed"; },
         GenerationStateRule::pending_or_completed, false},
        {"upper-case generation id", [](Json& g) { g["generationId"] = "11111111-2222-4333-8444-55555555555A"; },
         GenerationStateRule::completed, false},
        {"version 0 generation id", [](Json& g) { g["generationId"] = "11111111-2222-0333-8444-555555555555"; },
         GenerationStateRule::completed, false},
        {"schema version 2", [](Json& g) { g["schemaVersion"] = 2; }, GenerationStateRule::completed, false},
        {"analysis version 0", [](Json& g) { g["analysisVersion"] = 0; }, GenerationStateRule::completed, false},
        {"another contract", [](Json& g) { g["contract"] = "divuved-corner-snapshot-v2"; },
         GenerationStateRule::completed, false},
        {"a short digest", [](Json& g) { g["cornerSnapshotSha256"] = std::string(63, 'c'); },
         GenerationStateRule::completed, false},
    };
    // Taken by copy because the loop sets the expectation of one case: a pending object passes
    // under pending_or_completed but is refused where completed is required.
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        if (std::string(c.name) == "pending where completed is required") c.accepted = false;
        Json object = generation_json();
        c.change(object);
        const auto parsed = parse_generation_object(object, c.rule);
        EXPECT_EQ(parsed.has_value(), c.accepted);
        if (!parsed) {
            EXPECT_EQ(parsed.error(), kInvalid);
        }
    }
}

// The parser has three outcomes: a refusal, a valid reply without a head, and the id of the head.
// The first dereference below opens the expected value, and what remains is the optional id.
TEST(CornerGenerationDocuments, HeadReplyNamesTheExpectedGenerationOfThisLapOnly) {
    // Builds the whole envelope of four members, so the cases differ only in the lap's state and
    // its head.
    const auto reply = [](const char* lap_state, Json head) {
        return Json{{"schemaVersion", 1}, {"contract", "divuved-corner-snapshot-v1"}, {"lapState", lap_state},
                    {"head", std::move(head)}};
    };
    // A lap unknown to the cloud and a known lap without a generation give the same answer, no
    // expected generation. Both are valid replies and not errors.
    EXPECT_EQ(*parse_head_reply(reply("absent", nullptr), kSessionA, kLapA), std::nullopt);
    EXPECT_EQ(*parse_head_reply(reply("present", nullptr), kSessionA, kLapA), std::nullopt);
    EXPECT_EQ(*parse_head_reply(reply("present", generation_json()), kSessionA, kLapA), kGenA);

    // The state and the head must agree: a lap reported absent cannot have a head. The next check
    // shows that a head which is only pending is refused as well.
    EXPECT_FALSE(parse_head_reply(reply("absent", generation_json()), kSessionA, kLapA));
    EXPECT_FALSE(parse_head_reply(reply("present", generation_json("pending")), kSessionA, kLapA));
    // kGenB merely serves as a lap id that differs from the one inside the head.
    EXPECT_FALSE(parse_head_reply(reply("present", generation_json()), kSessionA, kGenB)) << "another lap";
    // A fifth member in the envelope is refused, even though the other four are valid.
    Json extra = reply("absent", nullptr);
    extra["more"] = true;
    EXPECT_FALSE(parse_head_reply(extra, kSessionA, kLapA));
}

TEST(CornerGenerationDocuments, LapRegistrationTakesTheMetadataByItsRules) {
    const std::string metadata =
        R"({"lapNumber":4,"derivedLapTimeMs":91234,"isValid":1,"isOutLap":0,"officialLapTimeMs":91200,)"
        R"("fuelUsed":0.1,"trackCoveragePct":99.5,"simClean":null,"summaryJson":"{\"b\":1,\"a\":[1.5]}",)"
        R"("brakingZonesJson":"[]","sectorTimesJson":null,"chronologyJson":"{\"n\":2}"})";
    auto row = sample_row(metadata);
    // Sets the generation the cloud is expected to hold now, which appears in the document as
    // expectedGenerationId next to the row's own generationId.
    row.expected_generation_id = kGenB;
    const auto built = build_generation_lap_row(row, "user-1");
    ASSERT_TRUE(built);
    // Dumping the text as a JSON string adds the quotes and escapes it has inside the document.
    // The metadata travels as the original text and not as a parsed object, so its member order
    // and spacing survive.
    const std::string metadata_text = Json(metadata).dump();
    // Compared as exact text, which also fixes the order of the members. The flags 1 and 0 become
    // true and false, and isInLap and tireDataJson, missing from the metadata, become null.
    // Members ending in Json are embedded as parsed values with sorted keys, so the summary
    // {"b":1,"a":[1.5]} comes out as {"a":[1.5],"b":1}. The lap id serves as client_id.
    EXPECT_EQ(write_generation_document(*built),
              fmt::format(R"({{"braking_zones":[],"chronology":{{"n":2}},"client_id":"{0}","cornerGeneration":{{)"
                          R"("analysisVersion":3,"codec":"{1}","compressedSha256":"{2}","cornerSnapshotSha256":"{2}",)"
                          R"("decodedSha256":"{2}","expectedGenerationId":"{3}","generationId":"{4}","lapId":"{0}",)"
                          R"("schemaVersion":1,"sessionId":"{5}","sourceMetadataJson":{6},)"
                          R"("sourceMetadataSha256":"{2}"}},"fuel_used":0.1,"is_in_lap":null,"is_out_lap":false,)"
                          R"("is_valid":true,"lap_number":4,"lap_time_ms":91234,"official_lap_time_ms":91200,)"
                          R"("sector_times":null,"session_id":"{5}","sim_clean":null,"summary":{{"a":[1.5],"b":1}},)"
                          R"("telemetry_url":"generation","tire_data":null,"track_coverage_pct":99.5,)"
                          R"("user_id":"user-1"}})",
                          kLapA, kGenerationCodec, kDigest, kGenB, kGenA, kSessionA, metadata_text));

    struct Case {
        const char* metadata;
        std::optional<std::string> official;  // the member as written, none when left out
        bool accepted;
    };
    // An official time of 0, or of 3,600,000 ms (one hour) and more, is left out while the lap
    // still goes up; 3,599,999 is kept. A negative time or 4294967296, which is 2^32, refuses the
    // whole lap. Flags must be the numbers 0 or 1, so true and 2 both fail. 1e39 fits a double but
    // not a 32-bit float. Text members must be strings holding valid JSON. An array as metadata is
    // valid JSON without named members and is accepted.
    const std::vector<Case> cases = {
        {R"({"officialLapTimeMs":3599999})", "3599999", true},
        {R"({"officialLapTimeMs":3600000})", std::nullopt, true},
        {R"({"officialLapTimeMs":0})", std::nullopt, true},
        {R"({"officialLapTimeMs":-5})", std::nullopt, false},
        {R"({"officialLapTimeMs":4294967296})", std::nullopt, false},
        {R"({"isValid":true})", std::nullopt, false},
        {R"({"isInLap":2})", std::nullopt, false},
        {R"({"fuelUsed":1e39})", std::nullopt, false},
        {R"({"fuelUsed":"1"})", std::nullopt, false},
        {R"({"summaryJson":{}})", std::nullopt, false},
        {R"({"tireDataJson":"[1,"})", std::nullopt, false},
        {R"([1,2])", std::nullopt, true},
        {R"(not json)", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.metadata);
        const auto lap = build_generation_lap_row(sample_row(c.metadata), "user-1");
        ASSERT_EQ(lap.has_value(), c.accepted);
        if (!lap) {
            EXPECT_EQ(lap.error(), kInvalid);
            continue;
        }
        // Tells a member that is left out from one written as null: the first gives no value, the
        // second would give the text "null".
        const auto official = lap->find("official_lap_time_ms");
        EXPECT_EQ(official == lap->end() ? std::nullopt : std::optional<std::string>(official->dump()), c.official);
    }
}

TEST(CornerGenerationDocuments, PresignReplyMustSignIfNoneMatchForTheExpectedKey) {
    // With S3-style signing, a PUT that drops a signed header no longer matches its signature, so
    // a URL that signs if-none-match ties the upload to that condition. The list may be
    // percent-encoded, with %3B for the semicolon. A URL that carries the list twice is refused,
    // although its first list names the header.
    for (const auto& [url, signs] : std::vector<std::pair<std::string, bool>>{
             {"https://store.example/k?X-Amz-SignedHeaders=host%3Bif-none-match&X-Amz-Signature=ab", true},
             {"https://store.example/k?X-Amz-SignedHeaders=host;if-none-match", true},
             {"https://store.example/k?X-Amz-SignedHeaders=host", false},
             {"https://store.example/k?X-Amz-SignedHeaders=if-none-match&X-Amz-SignedHeaders=host", false},
             {"https://store.example/k", false},
             {"no url at all", false},
         }) {
        EXPECT_EQ(url_signs_if_none_match(url), signs) << url;
    }

    // The key holds environment, user, lap, generation and digest, so a replacement generation
    // gets an object of its own even when the bytes are the same.
    const std::string key = generation_object_key("production", "user-1", sample_identity());
    EXPECT_EQ(key, fmt::format("production/users/user-1/laps/{}/generations/{}/{}.json.gz", kLapA, kGenA, kDigest));
    // Chosen to equal the expiry below: 12:00 at +02:00 is 10:00 UTC. At now - 1s one second is
    // left and the reply is accepted; at now it has expired.
    const auto now = *core::parse_rfc3339("2025-03-01T10:00:00Z");
    const Json good{{"url", "https://store.example/k?X-Amz-SignedHeaders=host%3Bif-none-match"},
                    {"method", "PUT"},
                    {"expires_at", "2025-03-01T12:00:00+02:00"},
                    {"object_key", key},
                    {"telemetry_url", "https://store.example/k"}};
    EXPECT_TRUE(parse_generation_presign(good, key, now - 1s));
    EXPECT_EQ(parse_generation_presign(good, key, now).error(), SyncError(e::PresignExpired{}))
        << "the instant of expiry counts as expired, after conversion to UTC";
    // A member too many is refused even when its value is null, since the reply must have exactly
    // the five members above.
    Json sixth = good;
    sixth["extra"] = nullptr;
    EXPECT_EQ(parse_generation_presign(sixth, key, now - 1s).error(), kInvalid);
    // The reply must name the key the client worked out itself, so a URL signed for another object
    // is not used.
    EXPECT_EQ(parse_generation_presign(good, key + "x", now - 1s).error(), kInvalid);
    Json plain = good;
    plain["url"] = "http://store.example/k?X-Amz-SignedHeaders=host%3Bif-none-match";
    EXPECT_EQ(parse_generation_presign(plain, key, now - 1s).error(), kInvalid) << "the object goes over https only";
    Json deleting = good;
    deleting["method"] = "DELETE";
    EXPECT_EQ(parse_generation_presign(deleting, key, now - 1s).error(), kInvalid);
    // An unreadable date has a message of its own, unlike the other malformed replies here, which
    // give the general invalid reply.
    Json undated = good;
    undated["expires_at"] = "tomorrow";
    EXPECT_EQ(parse_generation_presign(undated, key, now).error(),
              SyncError(e::Api{"Invalid desktop-r2-presign response: expires_at is not RFC3339"}));
}

TEST(CornerGenerationDocuments, RolloverReplyAnswersExactlyWhatWasSent) {
    auto row = sample_row();
    // A rollover needs a bound head, meaning that the expected generation has been settled, even
    // if it was settled as none. The last check of this test clears the flag and the same reply is
    // refused.
    row.expected_head_bound = true;
    row.expected_generation_id = kGenB;
    // The request has three members: the identity being given up, the head expected in the cloud,
    // and the operation.
    EXPECT_EQ(write_generation_document(rollover_request_body(row)),
              write_generation_document(Json{{"cornerGeneration", generation_identity_to_json(sample_identity())},
                                             {"expectedGenerationId", kGenB},
                                             {"operation", "rolloverMissing"}}));
    const std::string replacement = "12345678-1234-4234-8234-123456789abc";
    // Eight members. The identity and the expected generation repeat what was sent, and only the
    // replacement id and the two times are new.
    const Json good{{"schemaVersion", 1},
                    {"contract", "divuved-generation-rollover-v1"},
                    {"state", "replacementReady"},
                    {"identity", generation_identity_to_json(sample_identity())},
                    {"expectedGenerationId", kGenB},
                    {"replacementGenerationId", replacement},
                    {"fencedAt", "2025-03-01T10:00:00Z"},
                    {"absenceVerifiedAt", "2025-03-01T10:00:00Z"}};
    EXPECT_EQ(*parse_rollover_reply(good, row), replacement) << "verified at the instant of the fence";

    // Each case spoils one member of the good reply. The absence of the object must not have been
    // verified before the fence: 09:59:59 against a fence at 10:00:00 is refused, while the same
    // instant was accepted above. The replacement must also differ from the current id, or nothing
    // would have been replaced.
    const std::vector<std::pair<const char*, std::function<void(Json&)>>> broken = {
        {"verified a second before the fence", [](Json& r) { r["absenceVerifiedAt"] = "2025-03-01T09:59:59Z"; }},
        {"replacement is the current id", [](Json& r) { r["replacementGenerationId"] = kGenA; }},
        {"no expectation echoed", [](Json& r) { r["expectedGenerationId"] = nullptr; }},
        {"identity differs", [](Json& r) { r["identity"]["analysisVersion"] = 4; }},
        {"another contract", [](Json& r) { r["contract"] = "divuved-corner-snapshot-v1"; }},
        {"a ninth member", [](Json& r) { r["extra"] = 1; }},
    };
    for (const auto& [name, change] : broken) {
        Json reply = good;
        change(reply);
        EXPECT_EQ(parse_rollover_reply(reply, row).error(), kInvalid) << name;
    }
    row.expected_head_bound = false;
    EXPECT_EQ(parse_rollover_reply(good, row).error(), kInvalid) << "a row without a bound head";
}

// ---- refusals --------------------------------------------------------------------

TEST(CornerGenerationRefusals, StatusAndCodeGiveTheirSyncError) {
    // The status and the code in the body are judged together, so the same code can give different
    // errors under different statuses.
    struct Case {
        const char* name;
        long status;
        const char* body;  // null: no body that reads
        std::optional<std::uint64_t> retry_after;
        SyncError expected;
    };
    // For a busy reply the wait is held between 5 and 3600 seconds: 2 becomes 5, 86,400 becomes
    // 3600, and a missing value becomes 60. An archived source without a value waits 3600. The
    // draining code counts at 409, while at 404 and 400 the status decides. A 401 means an expired
    // token only when the body says so. The scope is compared with its case. A version with a
    // letter is reported as 0.0.0, but 1.6.0-2 passes through.
    const std::vector<Case> cases = {
        {"busy, short retry", 503, R"({"error":"CORNER_GENERATION_BUSY"})", 2, e::RateLimited{5}},
        {"busy, a day", 503, R"({"error":"CORNER_GENERATION_BUSY"})", 86'400, e::RateLimited{3600}},
        {"busy, no retry", 503, R"({"error":"CORNER_GENERATION_BUSY"})", std::nullopt, e::RateLimited{60}},
        {"archived", 409, R"({"error":"CORNER_GENERATION_SOURCE_ARCHIVED"})", std::nullopt, e::SourceArchived{3600}},
        {"session invalid", 401, R"({"error":"divuved_session_invalid"})", std::nullopt, e::TokenExpired{}},
        {"401 without body", 401, nullptr, std::nullopt, e::BackendNotReady{60}},
        {"backfill", 429, R"({"error":"rate_limited","scope":"backfill"})", 30, e::BackfillHeld{30}},
        {"Backfill is not backfill", 429, R"({"error":"rate_limited","scope":"Backfill"})", 30, e::RateLimited{30}},
        {"outdated", 426, R"({"minVersion":"1.6.0-2"})", std::nullopt, e::ClientOutdated{"1.6.0-2", "client_outdated"}},
        {"outdated, lettered", 426, R"({"minVersion":"1.6.0b"})", std::nullopt,
         e::ClientOutdated{"0.0.0", "client_outdated"}},
        {"draining at 409", 409, R"({"error":"CORNER_GENERATION_UPLOADS_DRAINING"})", std::nullopt,
         e::UploadsDraining{60}},
        {"draining at 404", 404, R"({"error":"CORNER_GENERATION_UPLOADS_DRAINING"})", std::nullopt,
         e::BackendNotReady{60}},
        {"draining at 400", 400, R"({"error":"CORNER_GENERATION_UPLOADS_DRAINING"})", std::nullopt,
         e::Api{"400: corner_generation_unavailable"}},
        {"reset", 503, R"({"error":"CORNER_GENERATION_RESET"})", std::nullopt, e::UploadsDraining{60}},
        {"conflict", 409, R"({"error":"CORNER_GENERATION_SOURCE_CONFLICT"})", std::nullopt, e::CloudSourceConflict{}},
        {"gone", 410, R"({"error":"CORNER_GENERATION_SOURCE_GONE"})", std::nullopt, e::CloudSourceMissing{}},
        {"rejected", 422, R"({"error":"CORNER_GENERATION_REJECTED"})", std::nullopt,
         e::InvalidData{"corner_generation"}},
        {"fenced", 409, R"({"error":"CORNER_GENERATION_ROLLOVER_FENCED"})", std::nullopt,
         e::Api{"CORNER_GENERATION_ROLLOVER_FENCED"}},
        {"object missing", 404, R"({"error":"CORNER_GENERATION_OBJECT_MISSING"})", std::nullopt,
         e::Api{"CORNER_GENERATION_OBJECT_MISSING"}},
        {"fenced at 404", 404, R"({"error":"CORNER_GENERATION_ROLLOVER_FENCED"})", std::nullopt,
         e::BackendNotReady{60}},
        {"500 not json", 500, nullptr, std::nullopt, e::Api{"500: corner_generation_unavailable"}},
    };
    for (const auto& c : cases) {
        std::optional<Json> body;
        // Without a readable body the classifier gets a null pointer and has to decide from the
        // status and the retry time alone.
        if (c.body) body = Json::parse(c.body);
        EXPECT_EQ(classify_generation_refusal(c.status, body ? &*body : nullptr, c.retry_after), c.expected) << c.name;
    }
    // 65 digits contain no letter, yet they are no acceptable version either, so the same 0.0.0
    // stands in for them.
    const Json long_version{{"minVersion", std::string(65, '1')}};
    EXPECT_EQ(classify_generation_refusal(426, &long_version, std::nullopt),
              SyncError(e::ClientOutdated{"0.0.0", "client_outdated"}));
}

// ---- the upload against the stand-in --------------------------------------------

class CornerGenerationUpload : public UploadPhaseTest {
protected:
    // Brings the database to the point where an upload can start: a session, a lap with one corner
    // and its telemetry, then the sealed snapshot. Sealing comes last because it works from the
    // stored lap. The checks are EXPECT because a fatal gtest assertion cannot return from a
    // constructor.
    CornerGenerationUpload() {
        add_session(session_id(1), "2025-03-01T10:00:00+00:00");
        add_lap(lap_id(1), session_id(1), 1);
        exec(fmt::format("UPDATE laps SET analysis_version = 1; INSERT INTO session_corners (id, session_id, lap_id, "
                         "corner_index, corner_type, start_dist, end_dist, created_at) VALUES ('{}', '{}', '{}', 0, "
                         "'medium', 0.1, 0.2, 'x');",
                         numbered_id(3, 1), session_id(1), lap_id(1)));
        auto db = service().db.lock();
        // The telemetry is gzip of an empty JSON array. blob_ keeps the same bytes, so that the
        // tests can compare them with the object that reaches the store.
        const auto blob = core::gzip_compress(std::string_view("[]"));
        EXPECT_TRUE(db->execute("UPDATE laps SET telemetry_blob = ?1 WHERE id = ?2", storage::Blob(*blob), lap_id(1)));
        blob_ = std::string(blob->begin(), blob->end());
        const auto sealed = storage::seal_corner_snapshot(*db, lap_id(1), "2025-03-01T10:06:00+00:00");
        EXPECT_TRUE(sealed) << sealed.error().text();
    }

    // Pins the sign-in current at the moment of the call and sets an absolute deadline on the
    // monotonic clock. A sign-in made later no longer matches the pin, and a budget of 0s is
    // already due.
    GenerationBudget budget(std::chrono::seconds left = 180s) {
        return capture_generation_budget(service(), pin_sign_in_generation(service().backend),
                                         service().backend.clock.monotonic_now() + left);
    }
    // Takes a fresh budget for each call and waits for the result. True means uploaded, false that
    // the lap has no generation, and an error that the exchange stopped.
    std::expected<bool, SyncError> upload(bool allow_recovery = true) {
        return harness_.run(upload_corner_generation(service(), lap_id(1), budget(), allow_recovery));
    }
    // Reads the database again at each call, so a value kept from before an upload can be compared
    // with the state after it. The lap must have a snapshot row, because the result is
    // dereferenced without a check.
    storage::CornerSnapshotRow row() {
        auto db = service().db.lock();
        return **storage::load_corner_snapshot(*db, lap_id(1));
    }
    // Gives the row its user and environment ahead of the upload, which otherwise does so itself.
    // The generation id is read before the lock is taken because row() takes the same lock.
    void adopt() {
        const std::string generation = row().generation_id;
        auto db = service().db.lock();
        ASSERT_TRUE(*storage::adopt_corner_snapshot_owner(*db, lap_id(1), generation, {kUserId, "production"}));
    }
    // Translates the recorded requests, in order of arrival, into the steps of the exchange. On
    // the snapshot path a body without "operation" is the commit. The object store's requests go
    // by their method, so an upload appears as "PUT". The list covers the whole test, not just the
    // last upload.
    std::vector<std::string> operations_sent() {
        std::vector<std::string> sent;
        for (const auto& seen : backend_.requests()) {
            if (seen.method == "OPTIONS") continue;
            if (seen.path == test::FakeGenerationCloud::kCornerSnapshotPath) {
                const auto body = Json::parse(seen.body);
                sent.push_back(body.contains("operation") ? body["operation"].get<std::string>() : "commit");
            } else if (seen.path == kLapPath) {
                sent.push_back("register");
            } else if (seen.path == test::FakeBackend::kPresignPath) {
                sent.push_back("presign");
            } else {
                sent.push_back(seen.method);
            }
        }
        return sent;
    }
    // The digest in the key is that of the compressed bytes, the form in which the object is
    // stored.
    std::string object_key(const storage::CornerSnapshotRow& r) {
        return test::FakeBackend::generation_object_key(kUserId, r.lap_id, r.generation_id, r.compressed_sha256);
    }
    // The ten identity members in sorted order, as the client writes them, without the enclosing
    // braces, so that tests can set them into a larger document or split them.
    std::string identity_members(const storage::CornerSnapshotRow& r) {
        return fmt::format(R"("analysisVersion":{},"codec":"{}","compressedSha256":"{}","cornerSnapshotSha256":"{}",)"
                           R"("decodedSha256":"{}","generationId":"{}","lapId":"{}","schemaVersion":1,"sessionId":"{}",)"
                           R"("sourceMetadataSha256":"{}")",
                           r.analysis_version, r.codec, r.compressed_sha256, r.corner_snapshot_sha256, r.decoded_sha256,
                           r.generation_id, r.lap_id, r.session_id, r.source_metadata_sha256);
    }
    // A refusal with only a code in its body. It carries no contract header, and the client still
    // has to recognise the code.
    static test::FakeReply refusal(int status, const std::string& code) {
        return test::FakeReply(status, R"({"error":")" + code + R"("})");
    }

    // Attaches the generation functions to the backend of the base fixture. As a member of the
    // derived class it is built after that backend and destroyed before it.
    test::FakeGenerationCloud cloud_{backend_, kUserId};
    std::string blob_;
};

TEST_F(CornerGenerationUpload, CarriesTheLapThroughHeadRegistrationObjectAndCommit) {
    const auto before = row();
    ASSERT_EQ(before.state, "pending");
    ASSERT_FALSE(before.owner_user_id);

    ASSERT_EQ(upload(), Uploaded(true));

    // The normal path: ask which generation the cloud holds, register the lap, get a signed URL,
    // store the object, commit. The other tests can be read as departures from this list.
    EXPECT_EQ(operations_sent(), (std::vector<std::string>{"head", "register", "presign", "PUT", "commit"}));
    const auto after = row();
    EXPECT_EQ(after.state, "acked");
    EXPECT_EQ(after.owner_user_id, kUserId);
    EXPECT_EQ(after.environment, "production");
    // Bound with no id means that the cloud was asked and has no generation for this lap. An
    // unbound row has not settled the question yet.
    EXPECT_TRUE(after.expected_head_bound);
    EXPECT_EQ(after.expected_generation_id, std::nullopt);
    EXPECT_EQ(lap_synced(lap_id(1)), 1);
    // The acknowledgement marks the lap's corners as synced along with the lap, not only the
    // snapshot row.
    EXPECT_EQ(value<std::int64_t>("SELECT is_synced FROM session_corners"), 1);
    EXPECT_EQ(backend_.object(object_key(after)), blob_);
    EXPECT_EQ(cloud_.head_of(lap_id(1)), after.generation_id);

    // The documents as written, byte for byte.
    const auto snapshot_posts = backend_.requests_to("POST", test::FakeGenerationCloud::kCornerSnapshotPath);
    // Two posts share this path: first the head question, checked here, then the commit, whose
    // body has a test of its own.
    ASSERT_EQ(snapshot_posts.size(), 2U);
    EXPECT_EQ(snapshot_posts[0].body, fmt::format(R"({{"lapId":"{}","operation":"head","schemaVersion":1,"sessionId":"{}"}})",
                                                  lap_id(1), session_id(1)));
    const auto presign = backend_.requests_to("POST", test::FakeBackend::kPresignPath);
    ASSERT_EQ(presign.size(), 1U);
    // The signed length is that of the compressed blob, and the full identity goes along with the
    // request.
    EXPECT_EQ(presign[0].body, fmt::format(R"({{"content_length":{},"cornerGeneration":{{{}}},"lap_id":"{}","operation":"put"}})",
                                           blob_.size(), identity_members(after), lap_id(1)));
    const auto put = backend_.requests_to("PUT", "/object-store/" + object_key(after));
    ASSERT_EQ(put.size(), 1U);
    // Asks the store to create the object only if none exists under the key, so a repeated upload
    // cannot replace one that is already there.
    EXPECT_EQ(put[0].header("If-None-Match"), "*");
    EXPECT_EQ(put[0].header("Content-Type"), "application/gzip");
    const auto registration = Json::parse(backend_.requests_to("POST", kLapPath).at(0).body);
    EXPECT_EQ(registration["telemetry_url"], "generation");
    EXPECT_EQ(registration["user_id"], kUserId);
    // The metadata must arrive as the very text stored in the row, not as a rewritten equivalent.
    EXPECT_EQ(registration["cornerGeneration"]["sourceMetadataJson"], after.source_metadata_json);
    EXPECT_EQ(registration["cornerGeneration"]["expectedGenerationId"], nullptr);
}

TEST_F(CornerGenerationUpload, CommitBodyPutsTheSnapshotTextAmongTheSortedIdentity) {
    ASSERT_TRUE(upload());
    const auto after = row();
    // "cornerSnapshotJson" sorts between "compressedSha256" and "cornerSnapshotSha256".
    const std::string members = identity_members(after);
    // Everything before the split ends with a comma, so the snapshot member can be inserted
    // directly, followed by a comma of its own. The snapshot itself is sent as a JSON string,
    // hence the dump of its text.
    const auto at = members.find(R"("cornerSnapshotSha256")");
    const std::string expected = "{" + members.substr(0, at) + R"("cornerSnapshotJson":)" +
                                 Json(after.corner_snapshot_json).dump() + "," + members.substr(at) + "}";
    EXPECT_EQ(backend_.requests_to("POST", test::FakeGenerationCloud::kCornerSnapshotPath).back().body, expected);
}

TEST_F(CornerGenerationUpload, ALapWithoutGenerationIsLeftToTheOrdinaryUpload) {
    // Without a snapshot row the function answers false, which is not an error, and sends nothing
    // at all. The caller can then take the ordinary way.
    exec("DELETE FROM corner_snapshots;");
    EXPECT_EQ(upload(), Uploaded(false));
    EXPECT_TRUE(operations_sent().empty());
}

TEST_F(CornerGenerationUpload, ShortcutsOfTheCloud) {
    // A completed registration goes straight to the acknowledgement.
    cloud_.script("register", {test::FakeGenerationCloud::contract_reply(
                                  core::write_json([&] {
                                      // The reply has to repeat the identity of the row actually
                                      // being uploaded, so it is built from that row and not from
                                      // the sample. "completed" tells the client that the cloud
                                      // needs neither the object nor a commit.
                                      Json g = generation_identity_to_json(GenerationIdentity::of(row()));
                                      g["contract"] = "divuved-corner-snapshot-v1";
                                      g["state"] = "completed";
                                      return g;
                                  }()))});
    ASSERT_EQ(upload(), Uploaded(true));
    EXPECT_EQ(operations_sent(), (std::vector<std::string>{"head", "register"}));
    EXPECT_EQ(row().state, "acked");
}

TEST_F(CornerGenerationUpload, AnObjectAlreadyStoredIsCommittedAndABoundRowAsksNoHead) {
    // The owner comes first, because binding the expected generation is done in the name of that
    // user and environment.
    adopt();
    {
        // Read before the lock is taken, since row() locks the database itself. The inner block
        // then releases the lock before the upload needs it.
        const auto key = storage::GenerationKey::of(row());
        auto db = service().db.lock();
        // Binds the row to "no generation". That counts as settled, so the upload starts at the
        // registration without a head request.
        ASSERT_TRUE(*storage::bind_expected_generation(*db, {kUserId, "production"}, key, std::nullopt));
    }
    // Different bytes on purpose: they show afterwards that the PUT did not overwrite the object.
    // The upload treats the store's refusal as "already stored" and goes on to commit.
    backend_.put_object(object_key(row()), "already there");
    ASSERT_EQ(upload(), Uploaded(true));
    EXPECT_EQ(operations_sent(), (std::vector<std::string>{"register", "presign", "PUT", "commit"}));
    EXPECT_EQ(backend_.object(object_key(row())), "already there") << "412: the stored object stays";
}

TEST_F(CornerGenerationUpload, AnExpiredUploadIsCommittedWithoutPutAndAMissingObjectRollsOverOnce) {
    const std::string first = row().generation_id;
    // This reply stays in force for the whole test, so the replacement generation meets it as
    // well. Each pass therefore skips the PUT and leaves it to the commit to find out whether the
    // object exists.
    backend_.route("POST", test::FakeBackend::kPresignPath, refusal(409, "CORNER_GENERATION_UPLOAD_EXPIRED"));

    const auto result = upload();

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), SyncError(e::Api{"CORNER_GENERATION_OBJECT_MISSING"})) << "the second miss is returned";
    // The head is asked once: the binding survives the rollover, and the second pass starts at the
    // registration. There is one rolloverMissing only, because the recovery is not repeated.
    EXPECT_EQ(operations_sent(), (std::vector<std::string>{"head", "register", "presign", "commit", "rolloverMissing",
                                                           "register", "presign", "commit"}));
    const auto after = row();
    EXPECT_NE(after.generation_id, first);
    EXPECT_EQ(after.state, "pending");
    EXPECT_TRUE(after.expected_head_bound);
    const auto registrations = backend_.requests_to("POST", kLapPath);
    // The second registration must already carry the replacement id that the row holds now.
    EXPECT_EQ(Json::parse(registrations.at(1).body)["cornerGeneration"]["generationId"], after.generation_id);
    EXPECT_EQ(lap_synced(lap_id(1)), 0);
}

TEST_F(CornerGenerationUpload, AFencedRegistrationRollsOverAndUploadsTheReplacement) {
    const std::string first = row().generation_id;
    cloud_.script("register", {refusal(409, "CORNER_GENERATION_ROLLOVER_FENCED")});

    ASSERT_EQ(upload(), Uploaded(true));

    EXPECT_EQ(operations_sent(), (std::vector<std::string>{"head", "register", "rolloverMissing", "register", "presign",
                                                           "PUT", "commit"}));
    const auto after = row();
    EXPECT_NE(after.generation_id, first);
    EXPECT_EQ(after.state, "acked");
    // The replacement has a new id and so a new key, but the content is the lap's unchanged blob.
    EXPECT_EQ(backend_.object(object_key(after)), blob_);
}

TEST_F(CornerGenerationUpload, RecoveriesRunOnceAndAnObjectFoundPresentIsCommitted) {
    // same_generation tells whether the row keeps its id. It does when the object turns out to be
    // present and the original is committed; after a rollover or a re-staging the id is new, even
    // if the second attempt fails.
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, test::FakeReply>> scripted;
        bool object_present;
        std::expected<bool, SyncError> result;
        bool same_generation;
    };
    // Two refusals for the same operation are served one after the other, the first to the
    // original generation and the second to its replacement. The second is returned to the caller,
    // which shows that each recovery runs once and cannot loop.
    const std::vector<Case> cases = {
        {"fenced twice",
         {{"register", refusal(409, "CORNER_GENERATION_ROLLOVER_FENCED")},
          {"register", refusal(409, "CORNER_GENERATION_ROLLOVER_FENCED")}},
         false, std::unexpected(SyncError(e::Api{"CORNER_GENERATION_ROLLOVER_FENCED"})), false},
        {"invalidated, then re-staged",
         {{"register", refusal(409, "CORNER_GENERATION_INVALIDATED")}}, false, true, false},
        {"invalidated twice",
         {{"register", refusal(409, "CORNER_GENERATION_INVALIDATED")},
          {"register", refusal(409, "CORNER_GENERATION_INVALIDATED")}},
         false, std::unexpected(SyncError(e::Api{"CORNER_GENERATION_INVALIDATED"})), false},
        {"object present after all",
         {{"register", refusal(409, "CORNER_GENERATION_ROLLOVER_FENCED")},
          {"rolloverMissing", refusal(409, "CORNER_GENERATION_OBJECT_PRESENT")}},
         true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one lap. Clearing the marks and regenerating the snapshot gives each
        // case an unsynced lap with a new pending generation, whatever the case before left
        // behind.
        exec("UPDATE laps SET is_synced = 0; UPDATE session_corners SET is_synced = 0;");
        {
            auto db = service().db.lock();
            ASSERT_TRUE(storage::regenerate_corner_generation(*db, lap_id(1), {kUserId, "production"}));
        }
        const std::string first = row().generation_id;
        for (const auto& [operation, reply] : c.scripted) cloud_.script(operation, {reply});
        // Must follow the regeneration, because the object key contains the generation id.
        if (c.object_present) backend_.put_object(object_key(row()), blob_);

        EXPECT_EQ(upload(), c.result);
        EXPECT_EQ(row().generation_id == first, c.same_generation);
        // A failed upload leaves the row pending, so that it can be tried again later.
        EXPECT_EQ(row().state, c.result ? "acked" : "pending");
    }
}

TEST_F(CornerGenerationUpload, RefusalsAndBadRepliesLeaveTheRowAsItWas) {
    // Everything is right except the generation id, so the refusal shows that the client compares
    // the echo with what it sent. The lambda reads the row while the table is built, and the row
    // keeps its generation through all the cases.
    const auto echo_of_another = [&] {
        Json g = generation_identity_to_json(GenerationIdentity::of(row()));
        g["generationId"] = kGenB;
        g["contract"] = "divuved-corner-snapshot-v1";
        g["state"] = "pending";
        return test::FakeGenerationCloud::contract_reply(core::write_json(g));
    };
    // The session is corrected to the row's own, which leaves the sample's lap id as the part that
    // does not match.
    const auto head_of_another_lap = [&] {
        Json head = generation_json();
        head["sessionId"] = row().session_id;
        return test::FakeGenerationCloud::contract_reply(
            core::write_json(Json{{"schemaVersion", 1}, {"contract", "divuved-corner-snapshot-v1"},
                                  {"lapState", "present"}, {"head", head}}));
    };
    // bound tells how far the upload got: a failure at the head leaves the row unbound, while
    // failures at the registration or the commit come after the binding was stored.
    struct Case {
        const char* name;
        std::string operation;
        test::FakeReply reply;
        SyncError error;
        bool bound;
    };
    // The last case has a valid body and status 200 but lacks the contract header that
    // contract_reply adds, so the lap is not taken as committed. The backfill case takes its 120
    // seconds from the Retry-After header.
    const std::vector<Case> cases = {
        {"echoed generation differs", "register", echo_of_another(), kInvalid, true},
        {"head of another lap", "head", head_of_another_lap(), kInvalid, false},
        {"token refused", "register", refusal(401, "unauthorized"), e::TokenExpired{}, true},
        {"client outdated", "register", test::FakeReply(426, R"({"minVersion":"2.0.0"})"),
         e::ClientOutdated{"2.0.0", "client_outdated"}, true},
        {"backfill hold", "register",
         test::FakeReply(429, R"({"error":"rate_limited","scope":"backfill"})", "application/json",
                         {{"Retry-After", "120"}}),
         e::BackfillHeld{120}, true},
        {"commit without contract", "commit", test::FakeReply(200, core::write_json(generation_json())), kInvalid,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes the binding left by the case before, so that each upload asks for the head again
        // and the expected value of bound means something.
        exec("UPDATE corner_snapshots SET expected_head_bound = 0, expected_generation_id = NULL;");
        cloud_.script(c.operation, {c.reply});
        const auto result = upload();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.error);
        EXPECT_EQ(row().state, "pending");
        EXPECT_EQ(row().expected_head_bound, c.bound);
        EXPECT_EQ(lap_synced(lap_id(1)), 0);
    }

    // The signed URL is now 60 seconds past its expiry when it arrives, and the client must not
    // start a PUT with it.
    backend_.set_presign_lifetime(-60s);
    // The commit case above has already stored an object under this key, so the check compares the
    // counts before and after instead of expecting none.
    const auto puts_before = backend_.requests_to("PUT", "/object-store/" + object_key(row())).size();
    const auto expired = upload();
    ASSERT_FALSE(expired);
    EXPECT_EQ(expired.error(), SyncError(e::PresignExpired{}));
    EXPECT_EQ(backend_.requests_to("PUT", "/object-store/" + object_key(row())).size(), puts_before);

    // With no time left the upload ends with its own deadline error, distinct from a network
    // failure or a cancellation.
    const auto late = harness_.run(upload_corner_generation(service(), lap_id(1), budget(0s), true));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), SyncError(e::Api{"corner_generation_deadline"}));
}

TEST_F(CornerGenerationUpload, RepliesAreReadCappedAndStrict) {
    // Hands a ready-made reply straight to the reader, without a request, so that the body and the
    // headers can be shaped freely.
    const auto read = [&](std::string body, HeaderList headers) {
        HttpResponse reply;
        reply.status = 200;
        reply.headers = std::move(headers);
        reply.body = std::move(body);
        return read_generation_reply(service(), reply, budget(), true);
    };
    const HeaderList contract{{"X-Divuved-Corner-Snapshot-Contract", "divuved-corner-snapshot-v1"}};
    // The frame around the text is eight characters, six before and two after, so the body comes
    // to exactly 16,384 bytes. That is the most allowed: one more space is refused below, although
    // it would not change the JSON.
    const std::string padded = R"({"a":")" + std::string(16'384 - 8, 'x') + R"("})";
    ASSERT_EQ(padded.size(), 16'384U);
    EXPECT_TRUE(read(padded, contract));
    // Three nested objects and the array make four levels. The refused case puts one more array
    // inside.
    EXPECT_TRUE(read(R"({"a":{"b":{"c":[1]}}})", contract)) << "four levels";

    // The reads happen while the table is built; the loop only checks their results. A member
    // named twice is refused instead of letting one value win, and 1e400 is refused because a
    // double ends near 1.8e308. The contract header must be there exactly once and name the
    // expected version.
    const std::vector<std::pair<const char*, std::expected<Json, SyncError>>> refused = {
        {"16,385 bytes", read(padded + " ", contract)},
        {"five levels", read(R"({"a":{"b":{"c":[[1]]}}})", contract)},
        {"a member named twice", read(R"({"a":1,"a":2})", contract)},
        {"a number beyond double", read(R"({"a":1e400})", contract)},
        {"no contract", read("{}", {})},
        {"the header twice", read("{}", {contract[0], contract[0]})},
        {"a later contract", read("{}", {{"x-divuved-corner-snapshot-contract", "divuved-corner-snapshot-v2"}})},
    };
    for (const auto& [name, result] : refused) {
        ASSERT_FALSE(result) << name;
        EXPECT_EQ(result.error(), kInvalid) << name;
    }
}

TEST_F(CornerGenerationUpload, AnAccountSwitchDuringThePutCancelsIt) {
    adopt();
    test::FakeReply slow(200, "", "text/plain");
    // Keeps the PUT open long enough for the account to change while it is under way. The route
    // needs the exact object key, so it is set for the generation the row has now.
    slow.delay = 8s;
    backend_.route("PUT", "/object-store/" + object_key(row()), slow);

    // Started without waiting, with a budget that pins the present sign-in. The switch further
    // down has to come after this point to count as a change.
    auto running = harness_.start(upload_corner_generation(service(), lap_id(1), budget(), true));
    // Waits until the store has seen the PUT. Switching earlier would cancel the upload at some
    // other step and leave the transfer itself untested.
    ASSERT_TRUE(test::eventually([&] { return !backend_.requests_to("PUT", "/object-store/" + object_key(row())).empty(); }));
    harness_.sign_in(kToken, "7a2e3d4c-5b6a-4798-8123-bcdef0123456");
    // The bounded wait comes before get(), which would block without limit if the cancellation did
    // not work.
    ASSERT_EQ(running.wait_for(kBoundedWait), std::future_status::ready);
    const auto result = running.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), SyncError(e::Cancelled{}));
    // The cancelled upload acknowledges nothing: the row stays pending and the lap unsynced.
    EXPECT_EQ(row().state, "pending");
    EXPECT_EQ(lap_synced(lap_id(1)), 0);
}

TEST_F(CornerGenerationUpload, TheLapsPhaseCountsSuchALapUploaded) {
    // Names the lap's session as one that has reached the cloud, the state in which the phase
    // takes up its laps.
    outcome_.reached_cloud = {session_id(1)};
    LapsPhaseOptions options;
    // The hook through which the phase hands a lap to the generation exchange.
    options.corner_generations = upload_lap_corner_generation;

    ASSERT_TRUE(harness_.run(run_laps_phase(service(), outcome_, context(), options)));

    EXPECT_EQ(outcome_.laps_synced, 1U);
    EXPECT_EQ(lap_synced(lap_id(1)), 1);
    // The lap is counted once and not parked, and its session is marked as synced too. A single
    // registration shows that it was not sent twice.
    EXPECT_EQ(parked_for(lap_id(1)), 0);
    EXPECT_EQ(session_synced(session_id(1)), 1);
    EXPECT_EQ(row().state, "acked");
    EXPECT_EQ(cloud_.registrations().size(), 1U);
}

}  // namespace
}  // namespace zv::sync::testing
