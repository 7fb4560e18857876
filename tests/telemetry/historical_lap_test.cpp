// Manifest lap entries: wire identifiers, the entry rule with its pit-context
// consistency, and the JSON form.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "core/hash.hpp"
#include "telemetry/historical_lap.hpp"
#include "telemetry/wire_uuid.hpp"

namespace zv::telemetry {
namespace {

const std::string kLapIdText = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kBlobDigest = core::sha256_hex(std::string_view("blob"));

DivuveddLapChronology chronology() { return {1, kBlobDigest, 0, 1000, 2000, 5'000'000, 95'000'000}; }

PitContext on_track(std::optional<std::uint64_t> start, std::optional<std::uint64_t> end) {
    return {1, "on_track", std::nullopt, start, end};
}

HistoricalLapDto full_entry() {
    HistoricalLapDto lap;
    lap.lap_id = *core::parse_uuid(kLapIdText);
    lap.compressed_sha256 = kBlobDigest;
    lap.decoded_sha256 = core::sha256_hex(std::string_view("text"));
    lap.version_evidence = VersionEvidence::explicit_v2;
    lap.derived_lap_time_ms = 90'000;
    lap.official_lap_time_ms = 89'950;
    lap.sim_clean = true;
    lap.measurement_valid = false;
    lap.track_coverage_pct = 0.5;
    lap.is_out_lap = false;
    lap.is_in_lap = true;
    lap.analysis_version = 7;
    lap.chronology = chronology();
    lap.pit_context = on_track(10, 2000);
    return lap;
}

TEST(WireUuid, AcceptsOnlyTheCanonicalTextOfANonNilUuid) {
    ASSERT_TRUE(parse_wire_uuid(kLapIdText));
    EXPECT_EQ(parse_wire_uuid(kLapIdText)->to_string(), kLapIdText);
    for (const std::string& text : {std::string("0F8FAD5B-D9CB-469F-A165-70867728950E"),
                                   std::string("0f8fad5bd9cb469fa16570867728950e"), "{" + kLapIdText + "}",
                                   std::string("00000000-0000-0000-0000-000000000000"), std::string()}) {
        auto parsed = parse_wire_uuid(text);
        ASSERT_FALSE(parsed) << text;
        EXPECT_EQ(parsed.error(), "invalid_uuid");
    }
    EXPECT_TRUE(is_canonical_uuid_text("00000000-0000-0000-0000-000000000000"));
    EXPECT_FALSE(is_canonical_uuid_text("0F8FAD5B-D9CB-469F-A165-70867728950E"));
}

TEST(HistoricalLap, EntryRuleChecksEveryPresentValue) {
    ASSERT_TRUE(is_valid_historical_lap(full_entry()));
    HistoricalLapDto only_id;
    only_id.lap_id = full_entry().lap_id;
    EXPECT_TRUE(is_valid_historical_lap(only_id));

    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* what;
        std::function<void(HistoricalLapDto&)> change;
        bool valid;
    };
    const Case cases[] = {
        {"nil lap id", [](auto& l) { l.lap_id = {}; }, false},
        {"upper-case digest", [](auto& l) { l.compressed_sha256 = std::string(64, 'A'); }, false},
        {"short digest", [](auto& l) { l.decoded_sha256 = kBlobDigest.substr(1); }, false},
        {"lap time 0", [](auto& l) { l.derived_lap_time_ms = 0; }, false},
        {"lap time 1", [](auto& l) { l.derived_lap_time_ms = 1; }, true},
        {"official 24 h", [](auto& l) { l.official_lap_time_ms = 86'400'000; }, true},
        {"official past 24 h", [](auto& l) { l.official_lap_time_ms = 86'400'001; }, false},
        {"negative analysis version", [](auto& l) { l.analysis_version = -1; }, false},
        {"analysis version 1,000,000", [](auto& l) { l.analysis_version = 1'000'000; }, true},
        {"analysis version 1,000,001", [](auto& l) { l.analysis_version = 1'000'001; }, false},
        {"coverage -0", [](auto& l) { l.track_coverage_pct = -0.0; }, true},
        {"coverage 1", [](auto& l) { l.track_coverage_pct = 1.0; }, true},
        {"coverage above 1", [](auto& l) { l.track_coverage_pct = std::nextafter(1.0, 2.0); }, false},
        {"coverage as percent", [](auto& l) { l.track_coverage_pct = 99.5; }, false},
        {"coverage NaN", [nan](auto& l) { l.track_coverage_pct = nan; }, false},
        {"coverage negative", [](auto& l) { l.track_coverage_pct = -0.1; }, false},
        {"chronology with upper-case digest", [](auto& l) { l.chronology->source_content_sha256 = std::string(64, 'A'); },
         false},
        // Pit context.
        {"detector version 2", [](auto& l) { l.pit_context->detector_version = 2; }, false},
        {"unknown state text", [](auto& l) { l.pit_context = PitContext{1, "pit", std::nullopt, {}, {}}; }, false},
        {"reason of 128 bytes", [](auto& l) { l.pit_context = PitContext{1, "unknown", std::string(128, 'r'), {}, {}}; },
         true},
        {"reason of 129 bytes", [](auto& l) { l.pit_context = PitContext{1, "unknown", std::string(129, 'r'), {}, {}}; },
         false},
        {"on_track with a reason", [](auto& l) { l.pit_context->reason = "x"; }, false},
        {"on_track without chronology", [](auto& l) { l.chronology.reset(); }, false},
        {"on_track without stint samples", [](auto& l) { l.pit_context = on_track({}, {}); }, true},
        {"stint start at 2^53", [](auto& l) { l.pit_context = on_track(kChronologyLimit, {}); }, false},
        {"stint start equals end", [](auto& l) { l.pit_context = on_track(500, 500); }, false},
        {"stint starts at the lap", [](auto& l) { l.pit_context = on_track(1000, 2000); }, true},
        {"stint starts after the lap start", [](auto& l) { l.pit_context = on_track(1001, 3000); }, false},
        {"stint ends before the lap end", [](auto& l) { l.pit_context = on_track(10, 1999); }, false},
        {"unknown with a stint sample", [](auto& l) { l.pit_context = PitContext{1, "unknown", "r", 5, {}}; }, false},
        {"pit_or_transition without samples",
         [](auto& l) { l.pit_context = PitContext{1, "pit_or_transition", std::nullopt, {}, {}}; }, true},
    };
    for (const Case& c : cases) {
        HistoricalLapDto lap = full_entry();
        c.change(lap);
        EXPECT_EQ(is_valid_historical_lap(lap), c.valid) << c.what;
    }
}

TEST(HistoricalLap, JsonFormWritesAll14KeysInOrderWithNulls) {
    HistoricalLapDto only_id;
    only_id.lap_id = full_entry().lap_id;
    EXPECT_EQ(historical_lap_to_json(only_id),
              R"({"lapId":")" + kLapIdText +
                  R"(","compressedSha256":null,"decodedSha256":null,"versionEvidence":null,"derivedLapTimeMs":null,)"
                  R"("officialLapTimeMs":null,"simClean":null,"measurementValid":null,"trackCoveragePct":null,)"
                  R"("isOutLap":null,"isInLap":null,"analysisVersion":null,"chronology":null,"pitContext":null})");

    HistoricalLapDto lap = full_entry();
    lap.version_evidence = VersionEvidence::implicit_v2_default_uncertain;
    EXPECT_EQ(historical_lap_to_json(lap),
              R"({"lapId":")" + kLapIdText + R"(","compressedSha256":")" + *lap.compressed_sha256 +
                  R"(","decodedSha256":")" + *lap.decoded_sha256 +
                  R"(","versionEvidence":"implicitV2DefaultUncertain","derivedLapTimeMs":90000,)"
                  R"("officialLapTimeMs":89950,"simClean":true,"measurementValid":false,"trackCoveragePct":0.5,)"
                  R"("isOutLap":false,"isInLap":true,"analysisVersion":7,"chronology":)" +
                  serialize_divuvedd_lap_chronology(chronology()) +
                  R"(,"pitContext":{"detectorVersion":1,"state":"on_track","reason":null,"stintStartSample":10,)"
                  R"("stintEndSample":2000}})");
    EXPECT_EQ(version_evidence_text(VersionEvidence::explicit_v2), "explicitV2");
}

}  // namespace
}  // namespace zv::telemetry
