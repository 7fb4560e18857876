// History lap records: wire identifiers, the lap rule with its pit-context
// consistency, the corner rule, the JSON forms and the strict readers.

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

// Lower case, hyphenated and not nil, because parse_wire_uuid refuses other spellings and the JSON
// tests below compare written output with this exact text.
const std::string kLapIdText = "0f8fad5b-d9cb-469f-a165-70867728950e";
// A well-formed digest of 64 lower-case hex digits. The rule tests look at its form, so the
// short-digest case drops one character to get 63.
const std::string kBlobDigest = core::sha256_hex(std::string_view("blob"));

// The fields are set by position. The lap runs from sample 1000 to sample 2000, and the
// pit-context cases below choose their stint bounds around these two numbers, so changing them
// here changes which cases pass.
DivuveddLapChronology chronology() { return {1, kBlobDigest, 0, 1000, 2000, 5'000'000, 95'000'000}; }

// Builds a context without a reason, since the on_track state refuses one. Both bounds may be
// empty; when present they must enclose the samples of the lap.
PitContext on_track(std::optional<std::uint64_t> start, std::optional<std::uint64_t> end) {
    return {1, "on_track", std::nullopt, start, end};
}

// All 14 fields are set and valid, so a test that changes one of them sees only the effect of that
// change. The stint from 10 to 2000 encloses the lap from 1000 to 2000 and ends exactly with it.
// Derived and official times differ by 50 ms, which the rule accepts.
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
    // Five ways to miss the canonical text: upper-case digits, no hyphens, braces around it, the
    // nil value and nothing at all. They must all give the same error text.
    for (const std::string& text : {std::string("0F8FAD5B-D9CB-469F-A165-70867728950E"),
                                   std::string("0f8fad5bd9cb469fa16570867728950e"), "{" + kLapIdText + "}",
                                   std::string("00000000-0000-0000-0000-000000000000"), std::string()}) {
        auto parsed = parse_wire_uuid(text);
        ASSERT_FALSE(parsed) << text;
        EXPECT_EQ(parsed.error(), "invalid_uuid");
    }
    // The canonical check looks only at the spelling, so nil passes here although parse_wire_uuid
    // refuses it. The two functions are not interchangeable.
    EXPECT_TRUE(is_canonical_uuid_text("00000000-0000-0000-0000-000000000000"));
    EXPECT_FALSE(is_canonical_uuid_text("0F8FAD5B-D9CB-469F-A165-70867728950E"));
}

TEST(HistoricalLap, EntryRuleChecksEveryPresentValue) {
    ASSERT_TRUE(validate_historical_lap_dto(full_entry()));
    HistoricalLapDto only_id;
    only_id.lap_id = full_entry().lap_id;
    EXPECT_TRUE(validate_historical_lap_dto(only_id));

    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* what;
        std::function<void(HistoricalLapDto&)> change;
        bool valid;
    };
    // Limits are tested from both sides. 24 hours are 24 * 60 * 60 * 1000 = 86,400,000 ms, which
    // passes, while one more fails. Coverage is a fraction, so 99.5 is refused; -0.0 passes
    // because it compares equal to 0, and nextafter gives the smallest double above 1. With the
    // lap at 1000 to 2000, a stint may start at 1000 but not at 1001, and may end at 2000 but not
    // at 1999.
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
        // A fresh entry for each case keeps one change from leaking into the next.
        HistoricalLapDto lap = full_entry();
        c.change(lap);
        EXPECT_EQ(validate_historical_lap_dto(lap), c.valid) << c.what;
    }
}

TEST(HistoricalLap, JsonFormWritesAll14KeysInOrderWithNulls) {
    HistoricalLapDto only_id;
    only_id.lap_id = full_entry().lap_id;
    // The whole text is compared, so the order of the keys and the explicit nulls are part of the
    // contract. A writer that left out an absent field would fail here.
    EXPECT_EQ(historical_lap_to_json(only_id),
              R"({"lapId":")" + kLapIdText +
                  R"(","compressedSha256":null,"decodedSha256":null,"versionEvidence":null,"derivedLapTimeMs":null,)"
                  R"("officialLapTimeMs":null,"simClean":null,"measurementValid":null,"trackCoveragePct":null,)"
                  R"("isOutLap":null,"isInLap":null,"analysisVersion":null,"chronology":null,"pitContext":null})");

    HistoricalLapDto lap = full_entry();
    lap.version_evidence = VersionEvidence::implicit_v2_default_uncertain;
    // The chronology comes from its own serializer, so this test fixes where it stands in the
    // record and not its inner layout.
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

TEST(HistoricalLap, ReaderTakesItsOwnJsonAndRefusesAnyOtherKeySet) {
    HistoricalLapDto only_id;
    only_id.lap_id = full_entry().lap_id;
    // The fullest and the barest entry go through writer, strict parser and reader, and must come
    // back equal. This covers both a value and null for the 13 optional fields.
    for (const HistoricalLapDto& lap : {full_entry(), only_id}) {
        auto read = deserialize_historical_lap(*core::parse_strict(historical_lap_to_json(lap)));
        ASSERT_TRUE(read) << read.error().message;
        EXPECT_EQ(*read, lap);
    }
    const core::Json full = *core::parse_strict(historical_lap_to_json(full_entry()));
    const auto refused = [](core::Json value, const char* what) {
        EXPECT_FALSE(deserialize_historical_lap(value)) << what;
    };
    // The variants below start from a copy of the valid record and differ from it in one point, so
    // a refusal can only come from that point.
    core::Json missing = full;
    missing.erase("pitContext");  // may be null, never missing
    refused(missing, "missing pitContext");
    core::Json extra = full;
    extra["weather"] = "dry";
    refused(extra, "unknown key");
    core::Json upper = full;
    upper["lapId"] = "0F8FAD5B-D9CB-469F-A165-70867728950E";
    refused(upper, "upper-case lap id");
    core::Json evidence = full;
    evidence["versionEvidence"] = "explicitv2";
    refused(evidence, "version evidence in another case");
    core::Json fraction = full;
    // The half millisecond is refused instead of being rounded to a whole number.
    fraction["derivedLapTimeMs"] = 90000.5;
    refused(fraction, "fractional lap time");
    // This reader takes only the object form, unlike the history detail payload reader, which also
    // accepts a session record as an array.
    refused(core::Json::array(), "array form");
    // A key given twice never reaches the reader: the strict parse refuses it.
    EXPECT_FALSE(core::parse_strict(R"({"lapId":"a","lapId":"b"})"));
}

// The values are given by position: 80.5 is the apex speed, 130 the exit speed, 2.5 the lateral g,
// 4 the steering corrections and 2 the braking zone index. Moving a field in the struct would
// silently swap numbers of the same type.
HistoricalCornerDto full_corner() {
    return {"row-1", 3, "hairpin", 0.25, 0.5, 120.0, 80.5, 130.0, 180.0, 2.5, 4, 2};
}

TEST(HistoricalCorner, RuleChecksEveryPresentValue) {
    ASSERT_TRUE(validate_historical_corner_dto(full_corner()));
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* what;
        std::function<void(HistoricalCornerDto&)> change;
        bool valid;
    };
    // The fractions must satisfy 0 <= start < end <= 1, so 0 to 1 passes and equal ends fail. The
    // other upper limits are inclusive: index 10,000, speed 1,000, lateral g 100 and a row id of
    // 128 bytes pass. NaN needs care in the rule, because a test of the form "value > limit" is
    // false for it and would let it through.
    const Case cases[] = {
        {"empty row id", [](auto& c) { c.row_id.clear(); }, false},
        {"row id of 128 bytes", [](auto& c) { c.row_id = std::string(128, 'r'); }, true},
        {"row id of 129 bytes", [](auto& c) { c.row_id = std::string(129, 'r'); }, false},
        {"empty type", [](auto& c) { c.corner_type.clear(); }, false},
        {"type of 65 bytes", [](auto& c) { c.corner_type = std::string(65, 't'); }, false},
        {"index 10,000", [](auto& c) { c.corner_index = 10'000; }, true},
        {"index 10,001", [](auto& c) { c.corner_index = 10'001; }, false},
        {"negative index", [](auto& c) { c.corner_index = -1; }, false},
        {"whole lap 0 to 1", [](auto& c) { c.start_fraction = 0.0, c.end_fraction = 1.0; }, true},
        {"start equals end", [](auto& c) { c.end_fraction = c.start_fraction; }, false},
        {"end past 1", [](auto& c) { c.end_fraction = 1.01; }, false},
        {"negative start", [](auto& c) { c.start_fraction = -0.01; }, false},
        {"infinite end", [inf](auto& c) { c.end_fraction = inf; }, false},
        {"speed 1,000", [](auto& c) { c.apex_speed_kmh = 1'000.0; }, true},
        {"speed past 1,000", [](auto& c) { c.max_speed_kmh = 1'000.5; }, false},
        {"negative speed", [](auto& c) { c.exit_speed_kmh = -1.0; }, false},
        {"lateral g 100", [](auto& c) { c.max_lateral_g = 100.0; }, true},
        {"lateral g NaN", [](auto& c) { c.max_lateral_g = std::nan(""); }, false},
        {"steering corrections past 1,000,000", [](auto& c) { c.steering_corrections = 1'000'001; }, false},
        {"braking zone past 10,000", [](auto& c) { c.braking_zone_index = 10'001; }, false},
        {"nothing optional",
         [](auto& c) {
             // Keeps the two required texts and sets an end above the start. The other fields stay
             // at their defaults, which shows that the speeds, the lateral g and the two counts
             // may be absent.
             HistoricalCornerDto bare;
             bare.row_id = c.row_id;
             bare.corner_type = c.corner_type;
             bare.end_fraction = 0.5;
             c = bare;
         },
         true},
    };
    for (const Case& c : cases) {
        HistoricalCornerDto corner = full_corner();
        c.change(corner);
        EXPECT_EQ(validate_historical_corner_dto(corner), c.valid) << c.what;
    }
}

TEST(HistoricalCorner, JsonLeavesOutOnlyAnAbsentMaxSpeedAndReadsBack) {
    HistoricalCornerDto corner = full_corner();
    corner.start_fraction = 0.0;
    corner.end_fraction = 1.0;
    // Two absent speeds with different results: maxSpeedKmh disappears from the text, while
    // entrySpeedKmh stays as null.
    corner.max_speed_kmh.reset();
    corner.entry_speed_kmh.reset();
    std::string text;
    append_historical_corner_json(text, corner);
    EXPECT_EQ(text,
              R"({"rowId":"row-1","cornerIndex":3,"cornerType":"hairpin","startFraction":0.0,"endFraction":1.0,)"
              R"("entrySpeedKmh":null,"apexSpeedKmh":80.5,"exitSpeedKmh":130.0,"maxLateralG":2.5,)"
              R"("steeringCorrections":4,"brakingZoneIndex":2})");
    auto read = deserialize_historical_corner(*core::parse_strict(text));
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, corner);

    // Whole numbers are accepted where a number is expected.
    core::Json value = *core::parse_strict(text);
    value["apexSpeedKmh"] = 80;
    ASSERT_TRUE(deserialize_historical_corner(value));
    EXPECT_EQ(deserialize_historical_corner(value)->apex_speed_kmh, 80.0);
    core::Json missing = value;
    // A null entry speed was accepted just above, but its key may not be missing. maxSpeedKmh is
    // treated differently: value still lacks it and was read.
    missing.erase("entrySpeedKmh");
    EXPECT_FALSE(deserialize_historical_corner(missing));
    core::Json extra = value;
    extra["speed"] = 1;
    EXPECT_FALSE(deserialize_historical_corner(extra));
}

}  // namespace
}  // namespace zv::telemetry
