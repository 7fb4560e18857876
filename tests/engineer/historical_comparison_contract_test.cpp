/*
 * Pins down the wire rules for comparing a driver's lap with a reference lap: the request body
 * that is written, the saved comparison that is read back, the deltas document inside it, and the
 * failure reply. Builder functions make one mutually consistent set of values, so the request, the
 * lap times and the deltas document agree until a test changes something. The larger tests are
 * tables in which a case starts from a freshly built document, makes one small change and states
 * whether the checker should still accept it. A change to a builder therefore shifts the baseline
 * of many cases at once.
 */
#include "engineer/historical_comparison_contract.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>

namespace zv::engineer::comparison_contract_test {
namespace {

using core::Json;

constexpr const char* kOperation = "11111111-2222-4333-8444-555555555555";
// Ends in letters so that a capitals variant of the same id can be tested; an id made of digits
// alone would look the same in both cases.
constexpr const char* kSession = "22222222-3333-4444-9555-66666666abcd";
constexpr const char* kDriverLap = "33333333-4444-4555-a666-777777777777";
constexpr const char* kReferenceLap = "44444444-5555-4666-b777-888888888888";
constexpr const char* kReferenceSession = "55555555-6666-4777-8888-999999999999";
constexpr const char* kSaved = "66666666-7777-4888-9999-aaaaaaaaaaaa";

// Dereferences the parse result unchecked, so the text must be a valid UUID; it is meant for the
// constants above, not for the malformed ids in the tables.
core::Uuid uuid(const char* text) { return *core::parse_rfc4122_uuid(text); }

// Supplies the ids that the deltas document must repeat: the session and both laps here match
// those written by deltas_document(). The track configuration is left empty and no note is set,
// which gives the body test its null values.
ComparisonRequest comparison_request() {
    ComparisonRequest request;
    request.operation_id = uuid(kOperation);
    request.session_id = uuid(kSession);
    request.sim = core::SimulatorKind::lmu;
    request.expected_track_context = {.track_name = "Test Ring", .track_config = std::nullopt};
    request.driver_lap_id = uuid(kDriverLap);
    request.reference_lap_id = uuid(kReferenceLap);
    request.reference_source = ReferenceSource::teammate;
    return request;
}

// The delta is driver minus reference, 92500 - 91750 = 750, so a positive value means the driver
// was slower. The three numbers must be changed together, and the 91750 and 750 literals elsewhere
// with them.
constexpr ComparisonLapTimes kTimes{.driver_lap_time_ms = 92'500, .reference_lap_time_ms = 91'750, .delta_ms = 750};

// Builds a zone with exactly three members, of which the reference has four values. A float, an
// integer and a null are mixed in the reference because all three forms are acceptable there.
Json zone(std::uint64_t number) {
    Json reference = Json::object();
    reference["entrySpeed"] = 251.5;
    reference["minSpeed"] = 88;
    reference["maxBrake"] = nullptr;
    reference["startDistPct"] = 0.125;
    Json delta = Json::object();
    delta["lapId"] = kDriverLap;
    delta["matchStatus"] = "matched";
    delta["matchedZoneNumber"] = number;
    // These nine names plus the three keys set above make twelve members, the full set for a delta
    // entry; the zone table checks that dropping one or adding a thirteenth is refused.
    for (const char* name : {"entrySpeedDelta", "minSpeedDelta", "maxBrakeDelta", "brakingPointDelta", "mrpDistDelta",
                             "mrpSpeedDelta", "trailBrakeDistDelta", "absActivationPctDelta", "avgTrailBrakeDelta"}) {
        delta[name] = -1.5;
    }
    Json entry = Json::object();
    entry["zoneNumber"] = number;
    entry["reference"] = std::move(reference);
    // The array holds a single entry because one driver lap is compared; both an empty array and a
    // second entry are refused.
    entry["deltas"] = Json::array({std::move(delta)});
    return entry;
}

// Makes the six-member document that comparison_request() and kTimes should accept. The zone count
// is a parameter so that the limits can be tested, and the default of two lets a case spoil the
// second zone while the first stays good.
Json deltas_document(std::size_t zones = 2) {
    Json dimensions = Json::object();
    for (const char* name : {"sim", "track", "layout", "car"}) {
        dimensions[name] = Json{{"status", "known"}, {"basis", "exact_label"}};
    }
    // Gives the car a different basis from the other dimensions, so the accepted baseline covers
    // both spellings.
    dimensions["car"]["basis"] = "same_session";
    Json compared = Json::object();
    compared["lapId"] = kDriverLap;
    compared["lapNumber"] = 7;
    compared["lapTimeMs"] = kTimes.driver_lap_time_ms;
    compared["sessionId"] = kSession;
    compared["timeDeltaMs"] = kTimes.delta_ms;
    compared["compatibility"] = Json{{"status", "compatible"}, {"reasons", Json::array()}, {"dimensions", dimensions}};
    // These counts stay at 2 whatever number of zones is requested. Documents with 0 or 512 zones
    // still pass, so the checker does not tie coverage to the length of the zones array.
    compared["coverage"] = Json{{"referenceZones", 2}, {"comparedZones", 2}, {"matched", 2}, {"ambiguous", 0}};
    Json document = Json::object();
    document["schemaVersion"] = 2;
    document["alignmentPolicyVersion"] = 1;
    document["driverSessionId"] = kSession;
    // The request built here names no session for the reference lap, so the tests vary this id
    // only in form (nil, version 0), while the lap id and lap time must equal the expected ones.
    document["referenceLap"] =
        Json{{"lapId", kReferenceLap}, {"lapNumber", 3}, {"sessionId", kReferenceSession}, {"lapTimeMs", 91'750}};
    document["comparedLaps"] = Json::array({std::move(compared)});
    // Starts as an empty array so that a count of zero gives [] and not null; a value of another
    // type is refused.
    document["zones"] = Json::array();
    for (std::size_t i = 0; i < zones; ++i) document["zones"].push_back(zone(i));
    return document;
}

// Reads a value from text as the server's reply is read, so that 2.0 stays a float.
Json from_text(const std::string& text) { return *core::parse_strict(text); }

// Sends the document through text before checking it, so numbers have the types a parsed reply
// would give them. Cases such as 2.0 against 2 depend on this.
bool contract_holds(const Json& document) {
    return check_comparison_contract(from_text(core::write_json(document)), kTimes, comparison_request());
}

// Compares the whole text first, which fixes key order and shows that an empty track configuration
// and note are written as null, not left out. The second half parses the body, since only the
// changed values matter there.
TEST(ComparisonRequestBody, KeysInOrderAndAbsentValuesAsNull) {
    ComparisonRequest request = comparison_request();
    EXPECT_EQ(*write_comparison_request_body(request),
              std::string(R"({"schemaVersion":1,"operationId":")") + kOperation + R"(","sessionId":")" + kSession +
                  R"(","sim":"lmu","expectedTrackContext":{"trackName":"Test Ring","trackConfig":null},)" +
                  R"("driverLapId":")" + kDriverLap + R"(","referenceLapId":")" + kReferenceLap +
                  R"(","referenceSource":"teammate","note":null})");
    request.sim = core::SimulatorKind::iracing;
    request.expected_track_context.track_config = "GP";
    // The enumerator and its wire spelling differ: public_lap is written as "public".
    request.reference_source = ReferenceSource::public_lap;
    request.note = "late on the \"brakes\"";
    const Json body = from_text(*write_comparison_request_body(request));
    EXPECT_EQ(body["sim"], "iracing");
    EXPECT_EQ(body["expectedTrackContext"]["trackConfig"], "GP");
    EXPECT_EQ(body["referenceSource"], "public");
    EXPECT_EQ(body["note"], "late on the \"brakes\"");
    EXPECT_FALSE(body.contains("scope"));
}

TEST(ComparisonRequestBody, TextThatIsNotUtf8CannotBeWritten) {
    ComparisonRequest request = comparison_request();
    // The byte 0xFF cannot occur in UTF-8, so the writer has to report failure instead of sending
    // altered text.
    request.note = "bad \xff byte";
    EXPECT_FALSE(write_comparison_request_body(request));
    // Clears the bad note first, so the next failure can come only from the track configuration.
    // There, 0xC3 opens a two-byte sequence whose second byte is absent.
    request.note.reset();
    request.expected_track_context.track_config = "\xc3";
    EXPECT_FALSE(write_comparison_request_body(request));
}

// Holds the full key set of a saved comparison. The note is present as null because leaving the
// key out is an error, as the refusal table shows.
Json saved_comparison() {
    Json saved = Json::object();
    saved["id"] = kSaved;
    saved["referenceSource"] = "teammate";
    saved["trackName"] = "Test Ring";
    saved["carName"] = "GT3 Test";
    saved["driverLapTimeMs"] = kTimes.driver_lap_time_ms;
    saved["referenceLapTimeMs"] = kTimes.reference_lap_time_ms;
    saved["deltaMs"] = kTimes.delta_ms;
    saved["deltasJson"] = deltas_document();
    saved["note"] = nullptr;
    return saved;
}

TEST(SavedComparisonReader, ReadsEveryFieldAndKeepsTheDocument) {
    const auto saved = read_saved_comparison_text(core::write_json(saved_comparison()));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->id, uuid(kSaved));
    EXPECT_EQ(saved->reference_source, ReferenceSource::teammate);
    EXPECT_EQ(saved->car_name, "GT3 Test");
    EXPECT_EQ(saved->delta_ms, 750);
    EXPECT_FALSE(saved->note);
    // Compares against a newly built document, so the nested value must come through the reader
    // whole.
    EXPECT_TRUE(core::same_json_value(saved->deltas_json, deltas_document()));
    EXPECT_TRUE(validate_comparison_deltas(*saved, comparison_request()));

    // Reading and validating are separate steps. The reader accepts 42 as the deltas and -12 as
    // the delta, though the lap times differ by 750; validate_comparison_deltas then refuses the
    // result.
    Json other = saved_comparison();
    other["note"] = "dry";
    other["deltasJson"] = 42;
    other["deltaMs"] = -12;
    const auto read_back = read_saved_comparison(other);
    ASSERT_TRUE(read_back);
    EXPECT_EQ(read_back->note, "dry");
    EXPECT_EQ(read_back->delta_ms, -12);
    EXPECT_FALSE(validate_comparison_deltas(*read_back, comparison_request()));
}

// Each case damages a new copy in one way and reads it from text. Missing keys, unknown keys and
// wrong types are all refused, as is 18446744073709551615, which exceeds the signed 64-bit range.
TEST(SavedComparisonReader, RefusesWhatIsNotASavedComparison) {
    struct Case {
        const char* what;
        std::function<void(Json&)> change;
    };
    const Case cases[] = {
        {"no note", [](Json& s) { s.erase("note"); }},
        {"no deltas", [](Json& s) { s.erase("deltasJson"); }},
        {"unknown key", [](Json& s) { s["comparisonId"] = kSaved; }},
        {"id in capitals", [](Json& s) { s["id"] = "66666666-7777-4888-9999-AAAAAAAAAAAA"; }},
        {"nil id", [](Json& s) { s["id"] = "00000000-0000-0000-0000-000000000000"; }},
        {"unknown reference source", [](Json& s) { s["referenceSource"] = "Own"; }},
        {"lap time as a float", [](Json& s) { s["driverLapTimeMs"] = 92500.0; }},
        {"lap time beyond 64 bits", [](Json& s) { s["referenceLapTimeMs"] = 18446744073709551615ull; }},
        {"note not text", [](Json& s) { s["note"] = 3; }},
        {"array of the values", [](Json& s) {
             // Keeps the values but drops their keys, so a reader that filled the fields by
             // position would wrongly accept it. The values are copied out before the object is
             // replaced.
             Json values = Json::array();
             for (auto& [key, value] : s.items()) values.push_back(value);
             s = std::move(values);
         }},
    };
    for (const auto& c : cases) {
        Json saved = saved_comparison();
        c.change(saved);
        EXPECT_FALSE(read_saved_comparison_text(core::write_json(saved))) << c.what;
    }
}

TEST(SavedComparisonReader, RefusesRepeatedKeysAtAnyDepth) {
    // The duplicates are spliced into the text because a JSON object in memory cannot hold one key
    // twice. Position 1 is just after the opening brace.
    std::string top = core::write_json(saved_comparison());
    top.insert(1, R"("carName":"Other",)");
    std::string nested = core::write_json(saved_comparison());
    // The inserted pair repeats the value already there, 1, so a repeated key is refused even when
    // both values agree, and also inside the nested deltas document.
    nested.insert(nested.find("\"alignmentPolicyVersion\""), R"("alignmentPolicyVersion":1,)");
    for (const std::string& text : {top, nested}) {
        const auto saved = read_saved_comparison_text(text);
        // Stops the test if the read succeeded, since the error below exists only on failure.
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().kind, core::JsonErrorKind::DuplicateField);
    }
}

TEST(ComparisonContract, AcceptsTheComparisonAskedFor) {
    EXPECT_TRUE(contract_holds(deltas_document()));
    EXPECT_TRUE(contract_holds(deltas_document(0))) << "no zones";
    // 512 zones is the largest accepted count; 513 is the first refused.
    EXPECT_TRUE(contract_holds(deltas_document(512)));
    EXPECT_FALSE(contract_holds(deltas_document(513)));
}

// A case is expected to be refused unless it sets holds. The two accepted ones sit on a limit,
// next to a refused neighbour: lap number 2147483647 passes and 2147483648 does not, and a
// coverage count of 512 passes while 513 does not.
TEST(ComparisonContract, RefusesEveryDeparture) {
    struct Case {
        const char* what;
        std::function<void(Json&)> change;
        bool holds = false;
    };
    // Returns a reference into the document, so the cases edit the compared lap in place and not a
    // copy.
    auto lap = [](Json& d) -> Json& { return d["comparedLaps"][0]; };
    const Case cases[] = {
        {"seventh member", [](Json& d) { d["extra"] = nullptr; }},
        {"member missing", [](Json& d) { d.erase("zones"); }},
        {"schema version 2.0", [](Json& d) { d["schemaVersion"] = 2.0; }},
        {"schema version as text", [](Json& d) { d["schemaVersion"] = "2"; }},
        {"alignment policy 2", [](Json& d) { d["alignmentPolicyVersion"] = 2; }},
        {"driver session in capitals", [](Json& d) { d["driverSessionId"] = "22222222-3333-4444-9555-66666666ABCD"; }},
        {"reference lap of another id", [](Json& d) { d["referenceLap"]["lapId"] = kDriverLap; }},
        {"reference lap number negative", [](Json& d) { d["referenceLap"]["lapNumber"] = -1; }},
        {"reference lap number 2^31", [](Json& d) { d["referenceLap"]["lapNumber"] = 2147483648ll; }},
        {"reference lap number 2^31-1", [](Json& d) { d["referenceLap"]["lapNumber"] = 2147483647ll; }, true},
        {"reference session nil",
         [](Json& d) { d["referenceLap"]["sessionId"] = "00000000-0000-0000-0000-000000000000"; }},
        {"reference session of version 0",
         [](Json& d) { d["referenceLap"]["sessionId"] = "55555555-6666-0777-8888-999999999999"; }},
        {"reference lap time", [](Json& d) { d["referenceLap"]["lapTimeMs"] = 91'751; }},
        {"reference lap fifth member", [](Json& d) { d["referenceLap"]["carName"] = "x"; }},
        {"two compared laps", [lap](Json& d) { d["comparedLaps"].push_back(lap(d)); }},
        {"no compared lap", [](Json& d) { d["comparedLaps"] = Json::array(); }},
        {"compared lap of another id", [lap](Json& d) { lap(d)["lapId"] = kReferenceLap; }},
        {"compared lap time", [lap](Json& d) { lap(d)["lapTimeMs"] = 92'499; }},
        {"compared lap time as a float", [lap](Json& d) { lap(d)["lapTimeMs"] = 92'500.0; }},
        {"compared session", [lap](Json& d) { lap(d)["sessionId"] = kReferenceSession; }},
        {"time delta", [lap](Json& d) { lap(d)["timeDeltaMs"] = -750; }},
        {"coverage 513", [lap](Json& d) { lap(d)["coverage"]["matched"] = 513; }},
        {"coverage -1", [lap](Json& d) { lap(d)["coverage"]["ambiguous"] = -1; }},
        {"coverage 0 and 512",
         [lap](Json& d) {
             // With referenceZones at 512 and the other counts still at 2 the document passes, so
             // each count is held to the range 0 to 512 without being reconciled with the rest.
             lap(d)["coverage"]["ambiguous"] = 0;
             lap(d)["coverage"]["referenceZones"] = 512;
         },
         true},
        {"compatibility Compatible", [lap](Json& d) { lap(d)["compatibility"]["status"] = "Compatible"; }},
        {"compatibility with a reason", [lap](Json& d) { lap(d)["compatibility"]["reasons"].push_back("car"); }},
        {"dimension unknown",
         [lap](Json& d) { lap(d)["compatibility"]["dimensions"]["track"]["status"] = "unknown"; }},
        {"dimension basis", [lap](Json& d) { lap(d)["compatibility"]["dimensions"]["layout"]["basis"] = "guess"; }},
        {"dimension missing", [lap](Json& d) { lap(d)["compatibility"]["dimensions"].erase("car"); }},
        {"zones not an array", [](Json& d) { d["zones"] = Json::object(); }},
        {"zone for another lap", [](Json& d) { d["zones"][1]["deltas"][0]["lapId"] = kReferenceLap; }},
    };
    for (const auto& c : cases) {
        Json document = deltas_document();
        c.change(document);
        EXPECT_EQ(contract_holds(document), c.holds) << c.what;
    }
}

// Checks zones directly, without going through text, because JSON text has no form for the
// infinite delta. A null matched zone passes while the status still says "matched", so those two
// fields are not checked against each other.
TEST(ComparisonZones, ZoneRules) {
    struct Case {
        const char* what;
        std::function<void(Json&)> change;
        bool passes = false;
    };
    auto delta = [](Json& z) -> Json& { return z["deltas"][0]; };
    const Case cases[] = {
        {"as built", [](Json&) {}, true},
        {"null maxBrake", [](Json& z) { z["reference"]["maxBrake"] = nullptr; }, true},
        {"maxBrake as text", [](Json& z) { z["reference"]["maxBrake"] = "0.9"; }},
        {"reference fifth value", [](Json& z) { z["reference"]["endDistPct"] = 0.2; }},
        {"matched without a zone", [delta](Json& z) { delta(z)["matchedZoneNumber"] = nullptr; }, true},
        {"every status",
         [delta](Json& z) { delta(z)["matchStatus"] = "identity_unknown"; }, true},
        {"unknown status", [delta](Json& z) { delta(z)["matchStatus"] = "Matched"; }},
        {"matched zone as a float", [delta](Json& z) { delta(z)["matchedZoneNumber"] = 1.0; }},
        {"zone number negative", [](Json& z) { z["zoneNumber"] = -1; }},
        {"zone number 2^31", [](Json& z) { z["zoneNumber"] = 2147483648ll; }},
        {"two laps of deltas", [delta](Json& z) { z["deltas"].push_back(delta(z)); }},
        {"no deltas", [](Json& z) { z["deltas"] = Json::array(); }},
        {"lap id in capitals",
         [delta](Json& z) { delta(z)["lapId"] = "33333333-4444-4555-A666-777777777777"; }},
        {"integer delta", [delta](Json& z) { delta(z)["mrpDistDelta"] = -3; }, true},
        {"null delta", [delta](Json& z) { delta(z)["avgTrailBrakeDelta"] = nullptr; }, true},
        {"infinite delta",
         [delta](Json& z) { delta(z)["avgTrailBrakeDelta"] = std::numeric_limits<double>::infinity(); }},
        {"boolean delta", [delta](Json& z) { delta(z)["minSpeedDelta"] = true; }},
        {"delta missing", [delta](Json& z) { delta(z).erase("mrpSpeedDelta"); }},
        {"thirteenth member", [delta](Json& z) { delta(z)["note"] = nullptr; }},
        {"fourth zone member", [](Json& z) { z["label"] = "T1"; }},
    };
    for (const auto& c : cases) {
        // The changed zone comes second, after a good one, so a checker that looked only at the
        // first zone would fail these cases. Numbers 0 and 4 also show that zone numbers need not
        // be consecutive.
        Json entry = zone(4);
        c.change(entry);
        EXPECT_EQ(check_comparison_zones(Json::array({zone(0), entry}), uuid(kDriverLap)), c.passes) << c.what;
    }
    EXPECT_TRUE(check_comparison_zones(Json::array(), uuid(kDriverLap)));
    EXPECT_FALSE(check_comparison_zones(Json::object(), uuid(kDriverLap)));
    // A well-formed zone is still refused when its deltas belong to a lap other than the one
    // passed in.
    EXPECT_FALSE(check_comparison_zones(Json::array({zone(0)}), uuid(kReferenceLap)));
}

TEST(ComparisonValues, NullOrFiniteAndUuidText) {
    EXPECT_TRUE(is_null_or_finite_number(Json(nullptr)));
    EXPECT_TRUE(is_null_or_finite_number(from_text("-1e300")));
    // This is 2^64 - 1, an integer too large for a signed 64-bit value, yet still a finite number.
    EXPECT_TRUE(is_null_or_finite_number(from_text("18446744073709551615")));
    EXPECT_FALSE(is_null_or_finite_number(Json(-std::numeric_limits<double>::infinity())));
    EXPECT_FALSE(is_null_or_finite_number(Json(std::nan(""))));
    // A double reaches about 1.8e308, so 1e400 fails in the parser and cannot arrive at the number
    // check as infinity.
    EXPECT_FALSE(core::parse_strict("1e400")) << "the reader refuses what a double cannot hold";
    // Text that looks like a number and a boolean are not converted; only null or a real number
    // counts.
    for (const Json& other : {Json("1"), Json(false), Json::array(), Json::object()}) {
        EXPECT_FALSE(is_null_or_finite_number(other)) << other.dump();
    }
    EXPECT_TRUE(is_uuid_json_string(Json(kSession)));
    // Only the last digit is a capital, which is enough for refusal; the next text lacks the
    // hyphens.
    EXPECT_FALSE(is_uuid_json_string(Json("22222222-3333-4444-9555-66666666666A")));
    EXPECT_FALSE(is_uuid_json_string(Json("222222223333444495556666666666666")));
    EXPECT_FALSE(is_uuid_json_string(Json(7)));
}

// A failure is recognised only when status, error and outcome fit together: "busy" counts with 409
// or 429 but not 503, and an extra key spoils the match. The flag in the result is false for
// "notApplied" and true for "uncertain".
TEST(ComparisonFailureReply, TheSamePairsWithinALargerBody) {
    const std::string busy = R"({"error":"busy","outcome":"notApplied"})";
    EXPECT_EQ(read_remote_failure(409, busy), (workspace::CalendarFailure{"busy", false}));
    EXPECT_EQ(read_remote_failure(429, busy), (workspace::CalendarFailure{"busy", false}));
    EXPECT_FALSE(read_remote_failure(503, busy));
    EXPECT_FALSE(read_remote_failure(429, R"({"error":"conflict","outcome":"notApplied"})"));
    EXPECT_FALSE(read_remote_failure(409, R"({"error":"busy","outcome":"applied"})"));
    EXPECT_FALSE(read_remote_failure(409, R"({"error":"busy","outcome":"notApplied","retry":1})"));

    std::string padded = R"({"error":"conflict","outcome":"uncertain"})";
    // Trailing newlines are legal JSON whitespace, so the body grows to exactly the limit without
    // changing its meaning. One more newline below then fails on size alone.
    padded.append(kMaxComparisonReplyBytes - padded.size(), '\n');
    EXPECT_EQ(read_remote_failure(409, padded), (workspace::CalendarFailure{"conflict", true}))
        << "256 KiB, past the exercise endpoints' limit";
    padded.push_back('\n');
    EXPECT_FALSE(read_remote_failure(409, padded));
}

}  // namespace
}  // namespace zv::engineer::comparison_contract_test
