/*
 * Exercises the read of one lap from the cloud in its two stages: read_analysis_lap_reply checks
 * headers, metadata and framing and splits off the blob, then verify_analysis_lap_blob proves the
 * blob's digests and decodes it. Most tests build a good reply with LapReplyParts, change one
 * thing and compare the failure. ArrivingBlobDigest is fed the growing body between those steps
 * and must lead to the same result. The fixture at the end runs the whole fetch against a local
 * backend, where sign-in state, cancellation and deadlines come in.
 */
#include "sync/reads/analysis_lap_fetch.hpp"

#include "core/hash.hpp"
#include "core/json.hpp"
#include "storage/recordings/sample_blob.hpp"
#include "support/fake_backend.hpp"
#include "support/test_jwt.hpp"
#include "sync/account/auth.hpp"
#include "sync_test_support.hpp"
#include "cloud_lap_reply_parts.hpp"
#include "telemetry/compressed_sample.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <utility>

namespace zv::sync {
namespace {

using testing::kToken;
using testing::kUserId;
using testing::ServiceHarness;
using testing::kLapWorkspace;
using testing::kLapSession;
using testing::kLapLap;
using testing::kLapGeneration;
using testing::cloud_lap_blob;
using testing::LapReplyParts;
using testing::cloud_lap_companion;
using testing::cloud_detail_lap;
using testing::cloud_detail_frame;
using Failure = telemetry::AnalysisLapFailure;

// The owner and a non-zero epoch are both needed for the request to validate, and the owner also
// has to match the one in the reply's metadata.
core::OwnerScope cloud_lap_scope() {
    return core::OwnerScope{.environment = "production:abc", .workspace_id = *core::parse_uuid(kLapWorkspace),
                            .account_epoch = 2, .owner_id = core::parse_uuid(kUserId)};
}

// Both expectations start unset, so the default request accepts whatever revision and digest the
// reply carries. A test that pins one sets it on its own copy.
AnalysisLapRequest cloud_lap_request(core::OwnerScope scope = cloud_lap_scope()) {
    return AnalysisLapRequest{.scope = std::move(scope),
                              .session_id = *core::parse_uuid(kLapSession),
                              .lap_id = *core::parse_uuid(kLapLap),
                              .sim = core::SimulatorKind::iracing,
                              .expected_metadata_revision = std::nullopt,
                              .expected_compressed_sha256 = std::nullopt};
}

// The deadline is fixed when this is called, so each read needs a budget made just before it.
// Copies of a budget share one cancel flag: tests below hand a copy to the fetch and then look at
// the flag of their own.
telemetry::ReadBudget cloud_lap_budget(std::chrono::milliseconds within = std::chrono::seconds{20}) {
    return telemetry::ReadBudget{.cancel = {}, .deadline = std::chrono::steady_clock::now() + within, .clock = nullptr};
}

// Gives the failure of the first stage, or nothing when the reply is accepted, so that a table can
// hold accepted and refused rows side by side. The blob is not decoded here: acceptance says
// nothing about its decoded digest.
std::optional<Failure> reply_failure(const LapReplyParts& parts, const AnalysisLapRequest& request = cloud_lap_request()) {
    auto read = read_analysis_lap_reply(parts.response(), request, cloud_lap_budget(), std::nullopt);
    if (read) return std::nullopt;
    return read.error();
}

// The unchanged reply must pass both stages; without this, a refusal in the tables below could
// come from the shared parts and not from the change under test.
TEST(AnalysisLapReply, PlainReplyPassesEveryCheck) {
    const auto blob = cloud_lap_blob();
    const LapReplyParts parts(blob);
    auto read = read_analysis_lap_reply(parts.response(), cloud_lap_request(), cloud_lap_budget(), std::nullopt);
    ASSERT_TRUE(read) << telemetry::analysis_lap_failure_text(read.error());
    EXPECT_EQ(read->blob, blob.gzip);
    EXPECT_EQ(read->metadata.metadata_revision, "rev-7");
    EXPECT_EQ(read->metadata.derived_lap_time_ms, 91234U);
    // A lap can have a derived time without an official one: the absent value stays absent and is
    // not filled from the other.
    EXPECT_FALSE(read->metadata.official_lap_time_ms);
    ASSERT_TRUE(read->generation);
    EXPECT_EQ(read->generation->generation_id.to_string(), kLapGeneration);

    // The verification takes the reply over by move, so the checks on its fields have to come
    // before this call.
    auto verified = verify_analysis_lap_blob(std::move(*read), cloud_lap_request(), cloud_lap_budget());
    ASSERT_TRUE(verified) << telemetry::analysis_lap_failure_text(verified.error());
    EXPECT_EQ(verified->compressed_sha256, blob.compressed_sha256);
    EXPECT_EQ(verified->decoded_sha256, blob.decoded_sha256);
}

// Rows with a failure break one header, one metadata or generation field, or the body. Rows with
// no failure mark how far a reply may vary: an identity encoding, a null lap time, or a generation
// without a head.
TEST(AnalysisLapReply, HeaderBreaksGiveTheirFailure) {
    const auto blob = cloud_lap_blob();
    struct Case {
        const char* name;
        std::function<void(LapReplyParts&)> change;
        std::optional<Failure> failure;
    };
    // The overlong headers are made of 'A', a character of the base64 alphabet, so that too_large
    // comes from their length and not from a bad character. A missing lap time key differs from a
    // null one: the key has to be there even when the time is unknown.
    const Case cases[] = {
        {"type with a parameter", [](LapReplyParts& p) { p.type = "application/gzip; charset=binary"; }, Failure::invalid_data},
        {"type in capitals", [](LapReplyParts& p) { p.type = "APPLICATION/GZIP"; }, Failure::invalid_data},
        {"type twice", [](LapReplyParts& p) { p.extra.emplace_back("Content-Type", "application/gzip"); }, Failure::invalid_data},
        {"gzip encoding", [](LapReplyParts& p) { p.extra.emplace_back("Content-Encoding", "gzip"); }, Failure::invalid_data},
        {"identity encoding", [](LapReplyParts& p) { p.extra.emplace_back("Content-Encoding", "identity"); }, std::nullopt},
        {"metadata twice",
         [](LapReplyParts& p) { p.extra.emplace_back("x-divuved-analysis-metadata", test::base64url(core::write_json(p.metadata))); },
         Failure::invalid_data},
        {"metadata padded", [](LapReplyParts& p) { p.metadata_header = test::base64url(core::write_json(p.metadata)) + "="; },
         Failure::invalid_data},
        {"metadata in the standard alphabet",
         [](LapReplyParts& p) {
             // "?\?>" encodes with "/" and "+" in the standard alphabet.
             p.metadata["metadataRevision"] = "?\?>?\?>";
             std::string text = test::base64url(core::write_json(p.metadata));
             // At least one character has to be swapped here, or the header would stay valid
             // URL-safe text and the row would test nothing. That is why the revision above was
             // chosen to produce both.
             for (auto& c : text) c = c == '_' ? '/' : c == '-' ? '+' : c;
             p.metadata_header = text;
         },
         Failure::invalid_data},
        {"metadata of 5,463 characters", [](LapReplyParts& p) { p.metadata_header = std::string(5463, 'A'); }, Failure::too_large},
        {"generation of 2,732 characters", [](LapReplyParts& p) { p.generation_header = std::string(2732, 'A'); }, Failure::too_large},
        {"generation missing", [](LapReplyParts& p) { p.dropped = "x-divuved-analysis-generation"; }, Failure::unsupported_version},
        {"generation empty", [](LapReplyParts& p) { p.generation_header = std::string(); }, Failure::invalid_data},
        {"snapshot contract missing", [](LapReplyParts& p) { p.dropped = "x-divuved-corner-snapshot-contract"; },
         Failure::unsupported_version},
        {"snapshot contract twice",
         [](LapReplyParts& p) { p.extra.emplace_back("x-divuved-corner-snapshot-contract", "divuved-corner-snapshot-v1"); },
         Failure::unsupported_version},
        {"simulator of another lap", [](LapReplyParts& p) { p.metadata["sim"] = "lmu"; }, Failure::metadata_changed},
        {"unknown simulator", [](LapReplyParts& p) { p.metadata["sim"] = "rfactor"; }, Failure::invalid_data},
        {"lap time 0", [](LapReplyParts& p) { p.metadata["derivedLapTimeMs"] = 0; }, Failure::invalid_data},
        {"lap time key missing", [](LapReplyParts& p) { p.metadata.erase("derivedLapTimeMs"); }, Failure::invalid_data},
        {"lap time null", [](LapReplyParts& p) { p.metadata["derivedLapTimeMs"] = nullptr; }, std::nullopt},
        {"another owner", [](LapReplyParts& p) { p.metadata["ownerId"] = kLapGeneration; }, Failure::invalid_data},
        {"companion digest on a plain reply", [](LapReplyParts& p) { p.metadata["companionSha256"] = std::string(64, 'c'); },
         Failure::invalid_data},
        {"null head with a version", [](LapReplyParts& p) { p.generation["head"] = nullptr; }, Failure::invalid_data},
        {"null head without a version",
         [](LapReplyParts& p) {
             // A null head is consistent with metadata that has no analysis version, so both are
             // cleared together. The row before clears the head alone and is refused.
             p.generation["head"] = nullptr;
             p.metadata["analysisVersion"] = nullptr;
         },
         std::nullopt},
        {"generation of another version", [](LapReplyParts& p) { p.generation["head"]["analysisVersion"] = 4; }, Failure::invalid_data},
        {"generation id in capitals",
         [](LapReplyParts& p) { p.generation["head"]["generationId"] = "9E8D7C6B-5A49-4382-B716-05F4E3D2C1B0"; },
         Failure::invalid_data},
        {"generation of another blob", [](LapReplyParts& p) { p.generation["head"]["compressedSha256"] = std::string(64, 'd'); },
         Failure::content_changed},
        {"empty body", [](LapReplyParts& p) { p.body.clear(); }, Failure::blob_missing},
        {"body one byte over", [](LapReplyParts& p) { p.body = std::string(kMaxPlainLapBody + 1, 'x'); }, Failure::too_large},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each row, because the change alters the parts and must not reach the next
        // row.
        LapReplyParts parts(blob);
        c.change(parts);
        EXPECT_EQ(reply_failure(parts), c.failure);
    }
}

// The reply carries "rev-7", so a request that expects "rev-6" is told that the metadata changed,
// although the reply itself is good.
TEST(AnalysisLapReply, RequestExpectationsAndBudget) {
    const LapReplyParts parts(cloud_lap_blob());
    auto request = cloud_lap_request();
    request.expected_metadata_revision = "rev-6";
    EXPECT_EQ(reply_failure(parts, request), Failure::metadata_changed);

    auto budget = cloud_lap_budget();
    // Cancelled before the read starts: a reply that would pass must still give cancelled and hand
    // out no data.
    budget.cancel.cancel();
    auto read = read_analysis_lap_reply(parts.response(), cloud_lap_request(), budget, std::nullopt);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), Failure::cancelled);
}

// The framed body is a four-byte length, the companion's text and then the blob. The reading has
// to separate them exactly, because the blob is compared byte for byte.
TEST(AnalysisLapReply, FramedReplyCarriesTheCompanionAndVerificationFillsItsDigests) {
    const auto blob = cloud_lap_blob();
    LapReplyParts parts(blob);
    parts.frame(write_canonical_companion(cloud_lap_companion()));
    auto read = read_analysis_lap_reply(parts.response(), cloud_lap_request(), cloud_lap_budget(), std::nullopt);
    ASSERT_TRUE(read) << telemetry::analysis_lap_failure_text(read.error());
    EXPECT_EQ(read->blob, blob.gzip);
    ASSERT_TRUE(read->companion);
    // Equality with the companion as written shows that the reading leaves its digests unset. They
    // are filled in once the blob has been proved.
    EXPECT_EQ(*read->companion, cloud_lap_companion());

    auto verified = verify_analysis_lap_blob(std::move(*read), cloud_lap_request(), cloud_lap_budget());
    ASSERT_TRUE(verified) << telemetry::analysis_lap_failure_text(verified.error());
    // The digests now come from the verified blob. A companion that arrives with a digest already
    // in place is refused, as a later test shows.
    const auto& own = verified->reply.companion->laps[0];
    EXPECT_EQ(own.compressed_sha256, blob.compressed_sha256);
    EXPECT_EQ(own.decoded_sha256, blob.decoded_sha256);
    EXPECT_EQ(own.version_evidence, telemetry::VersionEvidence::explicit_v2);
}

TEST(AnalysisLapReply, HistoryDetailIsCheckedAgainstTheMetadataAndTheAskedPage) {
    const auto blob = cloud_lap_blob();
    // Runs both stages for one frame and returns the first failure of either, so an empty result
    // means that the detail was read and the blob verified too. The offset is the page asked for,
    // which may differ from the one the frame states.
    const auto detailed = [&blob](const std::string& frame, std::uint64_t offset,
                                  const std::function<void(LapReplyParts&)>& change) -> std::optional<Failure> {
        LapReplyParts parts(blob);
        parts.frame(frame);
        // Added last and before the change runs, so that a change can take this header away again
        // with pop_back.
        parts.extra.emplace_back("x-divuved-historical-detail-contract", "divuved-history-detail-v1");
        change(parts);
        auto read = read_analysis_lap_reply(parts.response(), cloud_lap_request(), cloud_lap_budget(), offset);
        if (!read) return read.error();
        EXPECT_TRUE(read->detail);
        auto verified = verify_analysis_lap_blob(std::move(*read), cloud_lap_request(), cloud_lap_budget());
        if (!verified) return verified.error();
        return std::nullopt;
    };
    const auto unchanged = [](LapReplyParts&) {};
    EXPECT_EQ(detailed(cloud_detail_frame(cloud_detail_lap()), 0, unchanged), std::nullopt);
    // The offset in the frame has to equal the one asked for: 100 against 100 passes, while page 0
    // in answer to 100 is refused on the next line.
    EXPECT_EQ(detailed(cloud_detail_frame(cloud_detail_lap(), 100), 100, unchanged), std::nullopt);
    EXPECT_EQ(detailed(cloud_detail_frame(cloud_detail_lap()), 100, unchanged), Failure::invalid_data);
    // The lap in the detail has to agree with the reply's metadata. Dropping the clean flag or
    // marking an out lap is enough for a refusal, though the frame is well formed.
    auto unclean = cloud_detail_lap();
    unclean.sim_clean.reset();
    EXPECT_EQ(detailed(cloud_detail_frame(unclean), 0, unchanged), Failure::invalid_data);
    auto out_lap = cloud_detail_lap();
    out_lap.is_out_lap = true;
    EXPECT_EQ(detailed(cloud_detail_frame(out_lap), 0, unchanged), Failure::invalid_data);
    // Takes off the contract header that was added last. The document is still in the frame, but
    // without the contract it is not accepted.
    EXPECT_EQ(detailed(cloud_detail_frame(cloud_detail_lap()), 0, [](LapReplyParts& p) { p.extra.pop_back(); }),
              Failure::unsupported_version);
    // An ordinary companion under the detail contract is invalid data, unlike the frame below,
    // which has the detail form but no document and counts as unsupported.
    EXPECT_EQ(detailed(write_canonical_companion(cloud_lap_companion()), 0, unchanged), Failure::invalid_data);
    // A frame under the contract without the document: the backend does not serve this detail read.
    EXPECT_EQ(detailed(testing::detail_frame_text(std::nullopt), 0, unchanged), Failure::unsupported_version);
    // Edited as JSON and written again, so that the viewer is null while the rest of the frame
    // keeps its values.
    auto no_viewer = core::parse_strict(cloud_detail_frame(cloud_detail_lap()));
    (*no_viewer)["viewer"] = nullptr;
    EXPECT_EQ(detailed(core::write_json(*no_viewer), 0, unchanged), Failure::invalid_data);
    // The same plain reply passes when no page is asked for and fails when page 0 is. Offset 0 is
    // a real request for the detail and must not be treated like an absent offset.
    EXPECT_EQ(reply_failure(LapReplyParts(blob)), std::nullopt);
    auto plain = read_analysis_lap_reply(LapReplyParts(blob).response(), cloud_lap_request(), cloud_lap_budget(), 0);
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error(), Failure::unsupported_version);
}

// Each row gives the companion one value that contradicts the metadata, the request or the
// companion's own rules. A single millisecond is enough: 91,235 against the metadata's 91,234.
TEST(AnalysisLapReply, CompanionThatDisagreesIsInvalid) {
    const auto blob = cloud_lap_blob();
    const std::pair<const char*, std::function<void(HistoricalCompanionDto&)>> cases[] = {
        {"digest already filled", [](HistoricalCompanionDto& c) { c.laps[0].compressed_sha256 = std::string(64, 'a'); }},
        {"lap time differs", [](HistoricalCompanionDto& c) { c.laps[0].derived_lap_time_ms = 91235; }},
        {"official time only in the companion", [](HistoricalCompanionDto& c) { c.laps[0].official_lap_time_ms = 91000; }},
        {"another simulator", [](HistoricalCompanionDto& c) { c.sim = core::SimulatorKind::lmu; }},
        {"another session", [](HistoricalCompanionDto& c) { c.session_id = *core::parse_uuid(kLapGeneration); }},
        {"breaks its own rules", [](HistoricalCompanionDto& c) { c.total_laps = 2; }},
    };
    for (const auto& [name, change] : cases) {
        SCOPED_TRACE(name);
        auto companion = cloud_lap_companion();
        // The change comes before the framing, so the length and the text agree and the refusal is
        // due to the content.
        change(companion);
        LapReplyParts parts(blob);
        parts.frame(write_canonical_companion(companion));
        EXPECT_EQ(reply_failure(parts), Failure::invalid_data);
    }
}

TEST(AnalysisLapReply, FrameLengthsThatLie) {
    const auto blob = cloud_lap_blob();
    const std::string companion = write_canonical_companion(cloud_lap_companion());
    struct Case {
        const char* name;
        std::function<void(LapReplyParts&)> change;
        Failure failure;
    };
    // With the most significant byte first, 00 04 00 01 is 262,145, refused as too large before
    // the body's real size matters. A 01 in the second byte gives at least 65,536, which is within
    // the limit but more than the body holds, hence the other failure. A length of 0 is outside
    // the permitted range and is reported as too_large as well.
    const Case cases[] = {
        {"length past the limit", [](LapReplyParts& p) { p.body[1] = 0x04; p.body[2] = 0x00; p.body[3] = 0x01; }, Failure::too_large},
        {"length past the body", [](LapReplyParts& p) { p.body[1] = 0x01; }, Failure::invalid_data},
        {"length 0", [](LapReplyParts& p) { p.body.replace(0, 4, std::string(4, '\0')); }, Failure::too_large},
        {"no blob after the companion", [&companion](LapReplyParts& p) { p.body.resize(4 + companion.size()); }, Failure::blob_missing},
        {"three bytes", [](LapReplyParts& p) { p.body.resize(3); }, Failure::invalid_data},
        {"companion digest differs", [](LapReplyParts& p) { p.metadata["companionSha256"] = std::string(64, 'e'); }, Failure::content_changed},
        {"no policy", [](LapReplyParts& p) { p.extra.clear(); }, Failure::unsupported_version},
        {"policy twice", [](LapReplyParts& p) { p.extra.emplace_back("x-divuved-corner-acceleration-policy", "explicit-g-v1"); },
         Failure::unsupported_version},
        {"no companion digest", [](LapReplyParts& p) { p.metadata.erase("companionSha256"); }, Failure::invalid_data},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LapReplyParts parts(blob);
        parts.frame(companion);
        // Here the change follows the framing, the reverse of the companion test: the frame is
        // finished first and then damaged, so nothing recomputes the length or the digest.
        c.change(parts);
        EXPECT_EQ(reply_failure(parts), c.failure);
    }
}

// The reply so far after each piece of `size` bytes, shown to `arriving`.
HttpResponse shown_in_pieces(const HttpResponse& whole, std::size_t size, ArrivingBlobDigest& arriving) {
    // Status and headers are copied whole, so the collector knows them from the first piece on;
    // the body alone grows.
    HttpResponse so_far = whole;
    so_far.body.clear();
    // The size must not be 0, or the loop would not advance. The last piece may be short: a body
    // of 10 bytes in pieces of 4 is shown at 4, 8 and 10 bytes.
    for (std::size_t offset = 0; offset < whole.body.size(); offset += size) {
        so_far.body.append(std::string_view(whole.body).substr(offset, size));
        // The collector gets the whole body so far and not just the new piece, so it has to
        // remember how far it has read.
        arriving.take(so_far);
    }
    return so_far;
}

// Checks that the digest does not depend on how the body was cut up, and that the collector gives
// none when what it hashed may not be the blob asked about.
TEST(AnalysisLapReply, TheDigestTakenAsTheBodyArrivesIsTheBlobsOrNone) {
    const auto blob = cloud_lap_blob();
    LapReplyParts framed(blob);
    framed.frame(write_canonical_companion(cloud_lap_companion()));
    const LapReplyParts plain(blob);
    // The blob is the tail of the body in both forms; in a plain reply the tail is the whole body.
    // The result is a view into the string passed in, so that string has to stay alive and
    // unchanged while it is used.
    const auto blob_of = [&blob](const std::string& body) {
        return std::string_view(body).substr(body.size() - blob.gzip.size());
    };
    for (const LapReplyParts* parts : {static_cast<const LapReplyParts*>(&framed), &plain}) {
        const HttpResponse whole = parts->response();
        // Pieces that split the frame's length, end inside and at its end, and the body at once.
        for (const std::size_t size : {std::size_t{1}, std::size_t{3}, std::size_t{5}, std::size_t{4096},
                                       whole.body.size()}) {
            SCOPED_TRACE(size);
            ArrivingBlobDigest arriving;
            const HttpResponse shown = shown_in_pieces(whole, size, arriving);
            EXPECT_EQ(arriving.digest_of(shown.body, blob_of(shown.body)), blob.compressed_sha256);
            EXPECT_EQ(arriving.digest_of(shown.body, blob_of(shown.body)), std::nullopt);  // once only
        }
        // The reply read with it is the reply read without.
        ArrivingBlobDigest arriving;
        // A new collector is needed, because asking for the digest above used up the earlier one.
        HttpResponse shown = shown_in_pieces(whole, 4096, arriving);
        auto read = read_analysis_lap_reply(std::move(shown), cloud_lap_request(), cloud_lap_budget(), std::nullopt,
                                            &arriving);
        ASSERT_TRUE(read) << telemetry::analysis_lap_failure_text(read.error());
        EXPECT_EQ(read->blob_sha256, blob.compressed_sha256);
        EXPECT_EQ(read->blob, blob.gzip);
    }

    // None for a body it did not see to the end, a blob that does not start
    // where it started, or a reply of another type.
    const HttpResponse whole = framed.response();
    ArrivingBlobDigest missed;
    HttpResponse longer = shown_in_pieces(whole, 4096, missed);
    // The byte is added after the last piece was shown, so the collector has hashed less than the
    // body now holds. Answering would vouch for a byte it has not seen.
    longer.body += 'x';
    EXPECT_EQ(missed.digest_of(longer.body, blob_of(longer.body)), std::nullopt);
    ArrivingBlobDigest elsewhere;
    const HttpResponse shown = shown_in_pieces(whole, 4096, elsewhere);
    // Starting at the second byte puts the supposed blob inside the frame's length, away from
    // where the hashing began.
    EXPECT_EQ(elsewhere.digest_of(shown.body, std::string_view(shown.body).substr(1)), std::nullopt);
    LapReplyParts other(blob);
    // Without the expected type the body is not taken for a lap, even though its bytes are exactly
    // the blob.
    other.type = "application/octet-stream";
    ArrivingBlobDigest untyped;
    const HttpResponse typed = shown_in_pieces(other.response(), 4096, untyped);
    EXPECT_EQ(untyped.digest_of(typed.body, typed.body), std::nullopt);
}

TEST(AnalysisLapReply, ALargeBlobHashedBesideTheDownloadIsStillProved) {
    // A blob of a megabyte or more of a stated length is kept and hashed on
    // helper threads as the pieces arrive; without a stated length it is
    // hashed on the exchange's thread.
    storage::CompressedTelemetryBlob large;
    // A fixed seed gives the same bytes on every run, and unsigned arithmetic wraps without
    // undefined behaviour. The top byte is used because the low bits of such a generator repeat
    // after few steps.
    std::uint32_t x = 7;
    // Five bytes past three megabytes, so that hashing in megabyte blocks would end on a short
    // remainder.
    for (std::size_t i = 0; i < 3 * 1'048'576 + 5; ++i) {
        x = x * 1103515245U + 12345U;
        large.gzip.push_back(static_cast<std::uint8_t>(x >> 24));
    }
    // The compressed digest is the real one, because the reading compares it. The decoded digest
    // can be any 64 hex digits: this test stops before the stage that would check it.
    large.compressed_sha256 = core::sha256_hex(large.gzip);
    large.decoded_sha256 = std::string(64, 'c');
    LapReplyParts framed(large);
    framed.frame(write_canonical_companion(cloud_lap_companion()));
    HttpResponse whole = framed.response();
    // Copied before the length header is added on the next line, so that the two replies differ in
    // that header alone.
    const HttpResponse unstated = whole;
    whole.headers.emplace_back("Content-Length", std::to_string(whole.body.size()));
    // The collector and the shown body end with this call, so the reply that comes back has to own
    // its blob; the callers compare it afterwards.
    const auto read_in_pieces = [](const HttpResponse& body, std::size_t size) {
        ArrivingBlobDigest arriving;
        HttpResponse shown = shown_in_pieces(body, size, arriving);
        return read_analysis_lap_reply(std::move(shown), cloud_lap_request(), cloud_lap_budget(), std::nullopt,
                                       &arriving);
    };
    for (const HttpResponse* body : {static_cast<const HttpResponse*>(&whole), &unstated}) {
        // Small pieces, pieces one byte longer than a megabyte, whose ends drift away from the
        // megabyte boundaries, and the body in one go.
        for (const std::size_t size : {std::size_t{16'384}, std::size_t{1'048'577}, whole.body.size()}) {
            SCOPED_TRACE(size);
            auto read = read_in_pieces(*body, size);
            ASSERT_TRUE(read) << telemetry::analysis_lap_failure_text(read.error());
            EXPECT_EQ(read->blob_sha256, large.compressed_sha256);
            EXPECT_EQ(read->blob, large.gzip);
            // Not a gzip member: no decoding comes with it, the sealing decodes it (and refuses it).
            EXPECT_FALSE(read->arrived_decoding);
        }
    }

    // A byte changed where the helper hashes it is refused as a changed blob.
    HttpResponse changed = whole;
    // Flipping one bit near the end keeps the size and the stated length right, so the digest
    // alone can show the difference.
    changed.body[changed.body.size() - 2] ^= 0x01;
    auto refused = read_in_pieces(changed, 16'384);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), Failure::content_changed);

    // One given up before the end stops its helper.
    ArrivingBlobDigest abandoned;
    HttpResponse part = whole;
    // The header still states the full length while two megabytes arrive, so the collector is
    // waiting for more when it goes out of scope. There is nothing to compare: the test has to
    // reach its end without hanging or crashing.
    part.body.resize(2 * 1'048'576);
    (void)shown_in_pieces(part, 16'384, abandoned);
}

// Compares two routes to the same sealed lap, decoding during the download and decoding in the
// verification, and expects equal samples from both.
TEST(AnalysisLapReply, ALargeLapDecodedAsItArrivesSealsAsOneDecodedAfterwards) {
    // Noisy channels, so that the blob passes the megabyte from which it is kept.
    std::string text = "[";
    std::uint32_t x = 11;
    for (std::uint32_t i = 0; i < 60'000; ++i) {
        // Each call moves the shared state on, so the channels get different values but the same
        // ones on every run. The low 8 bits are dropped before the remainder is taken; noise(1000)
        // gives 0 to 999.
        const auto noise = [&x](std::uint32_t range) {
            x = x * 1103515245U + 12345U;
            return (x >> 8) % range;
        };
        telemetry::CompressedTelemetrySample sample;
        // Time rises evenly by 16 ms, the last of the 60,000 samples standing at 959,984 ms, while
        // the other channels are noise.
        sample.ts = i * 16;
        sample.d = static_cast<std::uint16_t>(noise(10'001));
        sample.s = static_cast<float>(noise(90'000)) / 1000.0F;
        sample.b = static_cast<std::uint16_t>(noise(1000));
        sample.th = static_cast<std::uint16_t>(noise(1000));
        sample.r = static_cast<std::uint16_t>(noise(9000));
        // Shifted to cover both signs, from -10,000 to 9,999.
        sample.st = static_cast<std::int16_t>(noise(20'000)) - 10'000;
        if (i > 0) text += ',';
        telemetry::serialize_compressed_telemetry_sample(sample, text);
    }
    text += ']';
    const auto blob = *storage::compress_telemetry_blob(text);
    // Guards the premise: if the samples compressed to less than this, the blob would not be kept
    // as it arrives and the comparison below would lose its meaning.
    ASSERT_GT(blob.gzip.size(), 1'048'576U);
    LapReplyParts parts(blob);
    parts.frame(write_canonical_companion(cloud_lap_companion()));
    // The collector is fed in both cases and handed to the reading in one of them, so the two runs
    // differ in nothing but the use of what it gathered.
    const auto sealed = [](LapReplyParts& reply, bool arriving_read) {
        HttpResponse whole = reply.response();
        whole.headers.emplace_back("Content-Length", std::to_string(whole.body.size()));
        ArrivingBlobDigest arriving;
        HttpResponse shown = shown_in_pieces(whole, 16'384, arriving);
        auto read = read_analysis_lap_reply(std::move(shown), cloud_lap_request(), cloud_lap_budget(), std::nullopt,
                                            arriving_read ? &arriving : nullptr);
        // An ASSERT returns nothing and cannot stand in a lambda with a result, so the failure is
        // recorded here and returned on the next line.
        EXPECT_TRUE(read);
        // The type is spelled out because both returns of the lambda must have the same one.
        if (!read) return std::expected<VerifiedCloudLap, Failure>(std::unexpected(read.error()));
        // Confirms which route was taken. Without this check, a collector that silently gave up
        // decoding would still produce an equal lap.
        EXPECT_EQ(read->arrived_decoding.has_value(), arriving_read);
        return verify_analysis_lap_blob(std::move(*read), cloud_lap_request(), cloud_lap_budget());
    };
    auto arrived = sealed(parts, true);
    auto afterwards = sealed(parts, false);
    ASSERT_TRUE(arrived) << telemetry::analysis_lap_failure_text(arrived.error());
    ASSERT_TRUE(afterwards) << telemetry::analysis_lap_failure_text(afterwards.error());
    EXPECT_EQ(arrived->decoded_sha256, blob.decoded_sha256);
    EXPECT_EQ(arrived->analysis.decoded, afterwards->analysis.decoded);
    EXPECT_EQ(arrived->analysis.compressed_blob, blob.gzip);

    // The text's digest taken as it arrived is still proved against the generation.
    parts.generation["head"]["decodedSha256"] = std::string(64, 'e');
    // The compressed digest still matches, so the reading passes and the refusal comes from the
    // verification. The decoding done on arrival does not exempt the text from that comparison.
    // This comes last because it alters the shared parts.
    auto refused = sealed(parts, true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), Failure::content_changed);
}

// Both the generation's digests and the one the caller expects have to agree with the bytes.
TEST(AnalysisLapReply, BlobVerificationProvesBothDigestsAndTheExpectation) {
    const auto blob = cloud_lap_blob();
    // The change may touch the reply, the request or both, and the same request goes to both
    // stages. The result does not tell which stage refused.
    const auto verify = [&blob](const std::function<void(LapReplyParts&, AnalysisLapRequest&)>& change) {
        LapReplyParts parts(blob);
        auto request = cloud_lap_request();
        change(parts, request);
        auto read = read_analysis_lap_reply(parts.response(), request, cloud_lap_budget(), std::nullopt);
        if (!read) return std::optional<Failure>(read.error());
        auto verified = verify_analysis_lap_blob(std::move(*read), request, cloud_lap_budget());
        return verified ? std::nullopt : std::optional<Failure>(verified.error());
    };
    EXPECT_EQ(verify([](LapReplyParts&, AnalysisLapRequest&) {}), std::nullopt);
    EXPECT_EQ(verify([](LapReplyParts& p, AnalysisLapRequest&) { p.generation["head"]["decodedSha256"] = std::string(64, 'f'); }),
              Failure::content_changed);
    // A digest of the right form that belongs to another blob is refused; the next check expects
    // the real one and passes, so it is the value that decides and not the mere presence of an
    // expectation.
    EXPECT_EQ(verify([](LapReplyParts&, AnalysisLapRequest& r) { r.expected_compressed_sha256 = std::string(64, '0'); }),
              Failure::content_changed);
    EXPECT_EQ(verify([&blob](LapReplyParts&, AnalysisLapRequest& r) { r.expected_compressed_sha256 = blob.compressed_sha256; }),
              std::nullopt);
    // The generation is given the digest of the new body, because otherwise the mismatch would be
    // reported as content_changed. With the digest right, what is left to fail is the decoding.
    EXPECT_EQ(verify([](LapReplyParts& p, AnalysisLapRequest&) {
                  p.body = "not gzip";
                  p.generation["head"]["compressedSha256"] = core::sha256_hex(std::string_view("not gzip"));
              }),
              Failure::invalid_data);
}

// The validation is called directly, with no service or backend. A missing owner or an epoch of 0
// is a matter of scope, while malformed ids, digests and revisions are invalid data.
TEST(AnalysisLapRequestChecks, RequestsRefusedBeforeAnyNetwork) {
    struct Case {
        const char* name;
        std::function<void(AnalysisLapRequest&)> change;
        Failure failure;
    };
    // The digest of 64 'A' has the right length and is valid hex, so its case alone is wrong. A
    // tab stands for the control characters a revision must not contain.
    const Case cases[] = {
        {"lap is the session", [](AnalysisLapRequest& r) { r.lap_id = r.session_id; }, Failure::invalid_data},
        {"no owner", [](AnalysisLapRequest& r) { r.scope.owner_id.reset(); }, Failure::scope_changed},
        {"epoch 0", [](AnalysisLapRequest& r) { r.scope.account_epoch = 0; }, Failure::scope_changed},
        {"no simulator", [](AnalysisLapRequest& r) { r.sim.reset(); }, Failure::invalid_data},
        {"upper-case digest", [](AnalysisLapRequest& r) { r.expected_compressed_sha256 = std::string(64, 'A'); }, Failure::invalid_data},
        {"revision with a tab", [](AnalysisLapRequest& r) { r.expected_metadata_revision = "a\tb"; }, Failure::invalid_data},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto request = cloud_lap_request();
        c.change(request);
        auto valid = validate_analysis_lap_request(request);
        ASSERT_FALSE(valid);
        EXPECT_EQ(valid.error(), c.failure);
    }
    // The unchanged request is valid, which ties each refusal above to its one change.
    EXPECT_TRUE(validate_analysis_lap_request(cloud_lap_request()));
}

TEST(AnalysisLapRequestChecks, EndpointOfTheBaseUrl) {
    EXPECT_EQ(analysis_lap_endpoint("https://api.example.test"), "https://api.example.test/functions/v1/desktop-analysis-lap");
    // A single closing slash is absorbed and does not double the one before "functions"; the port
    // is kept.
    EXPECT_EQ(analysis_lap_endpoint("https://127.0.0.1:8443/"), "https://127.0.0.1:8443/functions/v1/desktop-analysis-lap");
    // The base has to be https with a host and at most a port. The list breaks this one part at a
    // time: scheme, path, user name, query, fragment, missing host, missing scheme, and a port
    // above 65,535.
    for (const char* refused : {"http://api.example.test", "https://api.example.test/v1", "https://user@api.example.test",
                                "https://api.example.test?x=1", "https://api.example.test#f", "https://", "api.example.test",
                                "https://api.example.test:99999"}) {
        SCOPED_TRACE(refused);
        auto endpoint = analysis_lap_endpoint(refused);
        ASSERT_FALSE(endpoint);
        EXPECT_EQ(endpoint.error(), Failure::source_unavailable);
    }
}

// Covers how the status and the error named in the body are weighed against each other when the
// backend refuses.
TEST(AnalysisLapRequestChecks, RefusedStatusClassification) {
    struct Case {
        long status;
        const char* body;
        Failure failure;
    };
    // A named error can outrank the status: 423 with "blob_missing" gives blob_missing, and 502
    // with "source_gone" gives tombstoned. It does not do so in every pairing, since 423 with
    // "metadata_changed" stays archived. A body that is empty, not JSON, or has an unknown or
    // non-text error leaves the decision to the status, as 409 with the number 7 shows.
    const Case cases[] = {
        {423, R"({"error":"blob_missing"})", Failure::blob_missing},
        {423, R"({"error":"metadata_changed"})", Failure::archived},
        {500, R"({"error":"content_changed"})", Failure::content_changed},
        {404, "not json", Failure::source_unavailable},
        {410, "", Failure::tombstoned},
        {409, R"({"error":7})", Failure::metadata_changed},
        {403, "", Failure::denied},
        {500, R"({"error":"unauthorized"})", Failure::denied},
        {413, R"({"error":"other"})", Failure::too_large},
        {400, "", Failure::invalid_data},
        {502, R"({"error":"source_gone"})", Failure::tombstoned},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
        HttpResponse response;
        response.status = c.status;
        response.body = c.body;
        EXPECT_EQ(classify_analysis_lap_status(response), c.failure);
    }
}

// Each test starts signed in against its own backend. The backend is declared before the harness
// that talks to it, so it is built first and destroyed last.
class AnalysisLapFetch : public ::testing::Test {
protected:
    AnalysisLapFetch() { harness.sign_in(kToken, kUserId); }

    // The scope comes from the running service and not from the fixed one above, because the fetch
    // compares it with the account signed in at that moment. A request made before a sign-out or
    // another sign-in is therefore out of date.
    AnalysisLapRequest request() {
        return cloud_lap_request(harness.run(current_owner_scope(*harness.service, *core::parse_uuid(kLapWorkspace))));
    }

    // Waits for the fetch to finish, so it suits tests where nothing has to happen meanwhile; the
    // others use harness.start. The default budget is made anew on each call, and its 20 s count
    // from there.
    std::expected<VerifiedCloudLap, Failure> fetch(telemetry::ReadBudget budget = cloud_lap_budget()) {
        return harness.run(fetch_cloud_analysis_lap(harness.service, request(), std::nullopt, std::move(budget)));
    }

    test::FakeBackend backend;
    ServiceHarness harness{backend};
    storage::CompressedTelemetryBlob blob = cloud_lap_blob();
};

TEST_F(AnalysisLapFetch, VerifiedReadOfOneLap) {
    backend.route("POST", std::string(kAnalysisLapPath), LapReplyParts(blob).reply());
    auto read = fetch();
    ASSERT_TRUE(read) << telemetry::analysis_lap_failure_text(read.error());
    EXPECT_EQ(read->analysis.compressed_blob, blob.gzip);
    EXPECT_EQ(read->decoded_sha256, blob.decoded_sha256);

    // Exactly one request: a good reply must not cause a second one.
    const auto seen = backend.requests_to("POST", std::string(kAnalysisLapPath));
    ASSERT_EQ(seen.size(), 1U);
    testing::expect_convention_headers(seen[0], "sb_publishable_key", kToken);
    EXPECT_EQ(seen[0].header("Accept"), "application/vnd.zarnel.analysis-lap");
    // The blob is itself gzip and its exact bytes are hashed, so the transport must not add or
    // undo a compression of its own.
    EXPECT_EQ(seen[0].header("Accept-Encoding"), "identity");
    EXPECT_EQ(seen[0].header("x-divuved-corner-snapshot-contract"), "divuved-corner-snapshot-v1");
    EXPECT_FALSE(seen[0].header("x-divuved-historical-detail-contract"));
    // Compared as text, which fixes the order of the keys too. An unset revision is sent as an
    // explicit null and is not left out.
    EXPECT_EQ(seen[0].body, std::string(R"({"sessionId":")") + kLapSession + R"(","lapId":")" + kLapLap +
                                R"(","expectedMetadataRevision":null})");
}

TEST_F(AnalysisLapFetch, HistoryDetailIsAskedForWithTheOffset) {
    LapReplyParts parts(blob);
    parts.frame(cloud_detail_frame(cloud_detail_lap()));
    parts.extra.emplace_back("x-divuved-historical-detail-contract", "divuved-history-detail-v1");
    backend.route("POST", std::string(kAnalysisLapPath), parts.reply());
    // Page 0 is passed as a value, unlike the empty option in the test before, and that is what
    // brings the contract header and the offset into the request.
    auto read = harness.run(fetch_cloud_analysis_lap(harness.service, request(), 0, cloud_lap_budget()));
    ASSERT_TRUE(read) << telemetry::analysis_lap_failure_text(read.error());
    ASSERT_TRUE(read->reply.detail);
    EXPECT_EQ(read->reply.companion->laps[0].decoded_sha256, blob.decoded_sha256);
    const auto seen = backend.requests_to("POST", std::string(kAnalysisLapPath));
    ASSERT_EQ(seen.size(), 1U);
    EXPECT_EQ(seen[0].header("x-divuved-historical-detail-contract"), "divuved-history-detail-v1");
    EXPECT_EQ(core::parse_strict(seen[0].body)->at("inventoryOffset"), 0);
}

TEST_F(AnalysisLapFetch, RefusalsAndRedirectsAreNotFollowed) {
    backend.route("POST", std::string(kAnalysisLapPath), test::FakeReply(423, R"({"error":"blob_missing"})"));
    EXPECT_EQ(fetch().error(), Failure::blob_missing);
    // The redirect points back at this backend, so a client that followed it would leave a request
    // that the last check can see.
    backend.route("POST", std::string(kAnalysisLapPath),
                  test::FakeReply(307, "", "text/plain", {{"Location", backend.origin() + "/elsewhere"}}));
    EXPECT_EQ(fetch().error(), Failure::source_unavailable);
    EXPECT_TRUE(backend.requests_to("POST", "/elsewhere").empty());
}

TEST_F(AnalysisLapFetch, NoRequestLeavesWithoutTokenOrConfiguration) {
    // Taken before the sign-out, while there is still an account whose scope can be read. The
    // fetch then finds that this scope no longer holds.
    auto pinned = request();
    harness.sign_out();
    EXPECT_EQ(harness.run(fetch_cloud_analysis_lap(harness.service, pinned, std::nullopt, cloud_lap_budget())).error(), Failure::scope_changed);

    ServiceHarness unconfigured(backend.origin(), "", nullptr, backend.ca_file().string());
    // Signed in, so that a missing account cannot be the reason for the refusal and the
    // configuration is what is left.
    unconfigured.sign_in(kToken, kUserId);
    auto scope = unconfigured.run(current_owner_scope(*unconfigured.service, *core::parse_uuid(kLapWorkspace)));
    EXPECT_EQ(unconfigured.run(fetch_cloud_analysis_lap(unconfigured.service, cloud_lap_request(scope), std::nullopt, cloud_lap_budget())).error(),
              Failure::source_unavailable);
    // Both harnesses point at this backend, so an empty list covers both attempts.
    EXPECT_TRUE(backend.requests().empty());
}

TEST_F(AnalysisLapFetch, AccountSwitchDuringTheReadGivesScopeChangedNeverData) {
    backend.route("POST", std::string(kAnalysisLapPath), LapReplyParts(blob).reply());
    // Keeps the reply back, so that the switch is sure to fall between the request and its answer.
    backend.hold();
    const auto budget = cloud_lap_budget();
    auto pending = harness.start(fetch_cloud_analysis_lap(harness.service, request(), std::nullopt, budget));
    // Without this wait the second sign-in could come before the request had left, and the test
    // would cover a different case.
    ASSERT_TRUE(backend.await_requests(1));
    harness.sign_in(kToken, kUserId);  // another sign-in: the epoch moves on
    // The backend is still holding the reply, so the fetch can end here because of the switch and
    // not because data came. The bounded wait turns a hang into a failure.
    ASSERT_EQ(pending.wait_for(testing::kBoundedWait), std::future_status::ready);
    auto read = pending.get();
    backend.release();
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), Failure::scope_changed);
    // The fetch raised the flag the test shares with it, so other work under the same budget stops
    // as well.
    EXPECT_TRUE(budget.cancel.cancelled());
}

TEST_F(AnalysisLapFetch, CancelFlagAndDeadlineEndAHeldRead) {
    backend.route("POST", std::string(kAnalysisLapPath), LapReplyParts(blob).reply());
    backend.hold();
    const auto budget = cloud_lap_budget();
    auto pending = harness.start(fetch_cloud_analysis_lap(harness.service, request(), std::nullopt, budget));
    ASSERT_TRUE(backend.await_requests(1));
    // Raised from outside while the request is held; the fetch has to notice it without any byte
    // arriving from the backend.
    budget.cancel.cancel();
    ASSERT_EQ(pending.wait_for(testing::kBoundedWait), std::future_status::ready);
    EXPECT_EQ(pending.get().error(), Failure::cancelled);

    // The backend still holds its replies, so nothing but the 200 ms can end this read. The
    // failure is deadline and not cancelled, although the flag is raised here too.
    const auto short_budget = cloud_lap_budget(std::chrono::milliseconds{200});
    EXPECT_EQ(fetch(short_budget).error(), Failure::deadline);
    EXPECT_TRUE(short_budget.cancel.cancelled());
    backend.release();
}

}  // namespace
}  // namespace zv::sync
