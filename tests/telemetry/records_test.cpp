// Stored text and upload value forms of the lap records: exact bytes, key
// order, number forms, and what the readers accept.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/json.hpp"
#include "telemetry/braking_zone.hpp"
#include "telemetry/compressed_sample.hpp"
#include "telemetry/json_form.hpp"
#include "telemetry/lap_summary.hpp"
#include "telemetry/stint_records.hpp"

namespace zv::telemetry {
namespace {

constexpr float kFloatNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The writer appends to its argument, so the helper starts from an empty string to show one number
// alone.
std::string f32_text(float v) {
    std::string out;
    append_f32_text(out, v);
    return out;
}

TEST(FloatText, ShortestThirtyTwoBitFormInFixedOrExponentNotation) {
    // The digits are the fewest that still identify the same 32-bit float: 123456789012 needs only
    // 12345679, and zeros fill the remaining places. Whole numbers keep a ".0". Small values stay
    // in fixed notation at 0.000001 but take an exponent at 1.5e-7. JSON has no NaN or infinity,
    // so those become null.
    const std::pair<float, std::string_view> cases[] = {
        {0.0F, "0.0"},         {12.0F, "12.0"},         {12.34F, "12.34"},      {0.5F, "0.5"},
        {0.1F, "0.1"},         {0.001F, "0.001"},       {1e-6F, "0.000001"},    {-2.5F, "-2.5"},
        {1e13F, "1e+13"},      {1.5e-7F, "1.5e-7"},     {123456789012.0F, "123456790000.0"},
        {3.4028235e38F, "3.4028235e+38"}, {kFloatNaN, "null"}, {kInf, "null"},   {-kInf, "null"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(f32_text(value), text) << value;
}

// ---- braking zones ------------------------------------------------------------

BrakingZone plain_zone() {
    // Sets the fields that are always written and leaves the optional ones empty. Values such as
    // 0.9F and 0.3F have no exact binary form, so they reveal whether a writer prints the short
    // float text or the widened double.
    BrakingZone z;
    z.zone_number = 3;
    z.start_dist_pct = 0.25F;
    z.end_dist_pct = 0.3F;
    z.max_brake = 0.9F;
    z.peak_brake_dist_pct = 0.26F;
    z.entry_speed = 80.5F;
    z.min_speed = 30.0F;
    z.exit_speed = 35.25F;
    z.duration = 2.5F;
    z.initial_brake_dist_pct = 0.01F;
    z.trail_brake_dist_pct = 0.02F;
    z.avg_initial_brake = 0.8F;
    z.avg_trail_brake = 0.4F;
    z.mrp_dist_pct = 0.28F;
    z.mrp_yaw_rate = 0.6F;
    z.mrp_speed = 31.0F;
    z.mrp_brake = 0.2F;
    z.mrp_throttle = 0.0F;
    z.decel_rate_avg = 12.0F;
    z.decel_rate_peak = 18.5F;
    z.peak_lat_g = 1.5F;
    z.peak_long_g = 1.9F;
    z.abs_activation_pct = 50.0F;
    z.steering_at_mrp = 0.1F;
    z.peak_steering = -0.3F;
    z.gear_at_entry = 5;
    z.gear_at_exit = -1;
    z.gear_changes = 3;
    return z;
}

// The exact stored text of plain_zone(), in record order. The reader tests also use it as their
// valid starting point, so a change to plain_zone() must be made here as well.
constexpr std::string_view kPlainZoneText =
    R"([{"zoneNumber":3,"startDistPct":0.25,"endDistPct":0.3,"maxBrake":0.9,"peakBrakeDistPct":0.26,)"
    R"("entrySpeed":80.5,"minSpeed":30.0,"exitSpeed":35.25,"duration":2.5,"initialBrakeDistPct":0.01,)"
    R"("trailBrakeDistPct":0.02,"avgInitialBrake":0.8,"avgTrailBrake":0.4,"mrpDistPct":0.28,)"
    R"("mrpYawRate":0.6,"mrpSpeed":31.0,"mrpBrake":0.2,"mrpThrottle":0.0,"decelRateAvg":12.0,)"
    R"("decelRatePeak":18.5,"peakLatG":1.5,"peakLongG":1.9,"absActivationPct":50.0,"tcActivationPct":null,)"
    R"("steeringAtMrp":0.1,"peakSteering":-0.3,"gearAtEntry":5,"gearAtExit":-1,"gearChanges":3}])";

// Adds the optional fields to the plain zone. The four phases have different durations, so phases
// written in the wrong order would show. One event has a value and the other has none, which
// covers both event forms.
BrakingZone full_zone() {
    BrakingZone z = plain_zone();
    z.tc_activation_pct = 12.5F;
    z.brake_application_rate = 4.0F;
    z.overlap_pct = 0.1F;
    z.overlap_duration_ms = 120;
    z.coast_pct = 0.05F;
    z.coast_duration_ms = 60;
    z.classification = "corner";
    z.template_corner_index = 7;
    z.phases = BrakingZonePhases{{0.25F, 0.26F, 300}, {0.26F, 0.27F, 400}, {0.27F, 0.28F, 500}, {0.28F, 0.3F, 600}};
    z.events = std::vector<BrakingZoneEvent>{{"abs_activation", 0.255F, 150, std::nullopt},
                                             {"gear_change", 0.27F, 900, 4.0F}};
    return z;
}

TEST(BrakingZones, ZoneWithoutOptionalsHasTwentyNineKeysAndNullTractionControl) {
    // The unset tc_activation_pct is written as null and counts among the 29 keys. The other unset
    // optionals, such as overlapPct or phases, leave their key out altogether.
    EXPECT_EQ(braking_zones_to_text({plain_zone()}), kPlainZoneText);
    EXPECT_EQ(braking_zones_to_json({plain_zone()})[0].size(), 29U);
}

TEST(BrakingZones, EveryOptionalFieldFollowsInRecordOrder) {
    // The comparison starts at tcActivationPct, where the full zone first differs from the plain
    // one. It also shows that the event without a value has no "value" key, rather than a null.
    const std::string text = braking_zones_to_text({full_zone()});
    const std::string_view tail =
        R"("tcActivationPct":12.5,"steeringAtMrp":0.1,"peakSteering":-0.3,"gearAtEntry":5,"gearAtExit":-1,)"
        R"("gearChanges":3,"brakeApplicationRate":4.0,"overlapPct":0.1,"overlapDurationMs":120,"coastPct":0.05,)"
        R"("coastDurationMs":60,"classification":"corner","templateCornerIndex":7,"phases":{"attack":)"
        R"({"startDistPct":0.25,"endDistPct":0.26,"durationMs":300},"trail":{"startDistPct":0.26,)"
        R"("endDistPct":0.27,"durationMs":400},"rotation":{"startDistPct":0.27,"endDistPct":0.28,)"
        R"("durationMs":500},"exit":{"startDistPct":0.28,"endDistPct":0.3,"durationMs":600}},"events":)"
        R"([{"type":"abs_activation","distPct":0.255,"elapsedMs":150},{"type":"gear_change","distPct":0.27,)"
        R"("elapsedMs":900,"value":4.0}]}])";
    EXPECT_TRUE(std::string_view(text).ends_with(tail)) << text;
}

TEST(BrakingZones, ValueFormSortsKeysEverywhereAndWidensFloats) {
    // The value form differs from the stored text in two ways. Keys are sorted at each level, so
    // absActivationPct comes first and zoneNumber last. Floats are widened to double before
    // printing, so 0.8F appears as 0.800000011920929 instead of 0.8.
    const std::string printed = core::write_json(braking_zones_to_json({full_zone()}));
    EXPECT_TRUE(printed.starts_with(R"([{"absActivationPct":50.0,"avgInitialBrake":0.800000011920929,)")) << printed;
    EXPECT_TRUE(printed.ends_with(R"("zoneNumber":3}])")) << printed;
    EXPECT_NE(printed.find(R"("events":[{"distPct":0.2549999952316284,"elapsedMs":150,"type":"abs_activation"})"),
              std::string::npos);
    EXPECT_NE(printed.find(R"("phases":{"attack":{"durationMs":300,"endDistPct":0.25999999046325684,)"),
              std::string::npos);
    EXPECT_NE(printed.find(R"("overlapPct":0.10000000149011612)"), std::string::npos);
}

TEST(BrakingZones, TextRoundTripKeepsEveryValueAndDropsTheInMemoryTimes) {
    // overlap_seconds and coast_seconds exist only in memory. The text carries no key for them, so
    // they come back as 0.0.
    BrakingZone z = full_zone();
    z.overlap_seconds = 0.12;
    z.coast_seconds = 0.06;
    const auto read = deserialize_braking_zones(braking_zones_to_text({z, plain_zone()}));
    ASSERT_TRUE(read) << read.error().message;
    // The expected zone is cleared the same way, so that the whole-record comparison can hold for
    // the remaining fields.
    z.overlap_seconds = 0.0;
    z.coast_seconds = 0.0;
    EXPECT_EQ(*read, (std::vector<BrakingZone>{z, plain_zone()}));
    // An empty list is "[]" in both forms, and it reads back as an empty list, not as an error.
    EXPECT_EQ(braking_zones_to_text({}), "[]");
    EXPECT_EQ(core::write_json(braking_zones_to_json({})), "[]");
    EXPECT_EQ(deserialize_braking_zones("[]").value(), std::vector<BrakingZone>{});
}

TEST(BrakingZones, NonFiniteFloatsAreWrittenAsNullAndARequiredNullFailsTheRead) {
    BrakingZone z = plain_zone();
    // Writing does not fail on NaN or infinity; it puts null in their place. Both fields are
    // required numbers, so the text produced here can't be read back. A writer that needs readable
    // text must make sure its floats are finite first.
    z.max_brake = kFloatNaN;
    z.exit_speed = kInf;
    const std::string text = braking_zones_to_text({z});
    EXPECT_NE(text.find(R"("maxBrake":null)"), std::string::npos);
    EXPECT_NE(text.find(R"("exitSpeed":null)"), std::string::npos);
    EXPECT_TRUE(braking_zones_to_json({z})[0]["maxBrake"].is_null());
    EXPECT_FALSE(deserialize_braking_zones(text));
}

// The plain zone's text with one field replaced (or removed with an empty value).
std::string zone_with(std::string_view key, std::string_view value) {
    // Working on the parsed value keeps the other fields valid, so a refusal can come only from
    // the field under test. A key that the zone lacks is added, which is how the optional and
    // unknown keys get in.
    core::Json zone = core::parse_strict(kPlainZoneText).value()[0];
    if (value.empty()) {
        zone.erase(std::string(key));
    } else {
        zone[std::string(key)] = core::parse_strict(value).value();
    }
    return "[" + core::write_json(zone) + "]";
}

TEST(BrakingZones, ReaderRules) {
    struct Case {
        std::string_view key;
        std::string_view value;  // empty: the key is removed
        bool ok;
    };
    // The integers lie one step outside a fixed width: 4294967296 for unsigned 32 bits, 256 for
    // unsigned 8, -129 for signed 8 and 65536 for unsigned 16. They must be refused, not wrapped.
    // A missing decelRateAvg takes its default, but an explicit null does not. Phases without
    // "exit" and an event without "elapsedMs" fail the zone, while an unknown key is ignored.
    const Case cases[] = {
        {"mrpThrottle", "", false},   // required
        {"zoneNumber", "1.5", false}, // a fraction where an integer is required
        {"zoneNumber", "4294967296", false},
        {"gearChanges", "256", false},
        {"gearAtEntry", "-129", false},
        {"gearAtEntry", "-1", true},
        {"decelRateAvg", "", true},  // defaulted to 0
        {"decelRateAvg", "null", false},
        {"maxBrake", "\"0.5\"", false},
        {"maxBrake", "1", true},  // an integer is a number
        {"tcActivationPct", "", true},
        {"templateCornerIndex", "65536", false},
        {"phases", R"({"attack":{"startDistPct":0,"endDistPct":0,"durationMs":0},)"
                   R"("trail":{"startDistPct":0,"endDistPct":0,"durationMs":0},)"
                   R"("rotation":{"startDistPct":0,"endDistPct":0,"durationMs":0}})", false},
        {"events", R"([{"type":"off_track","distPct":0.5}])", false},
        {"futureField", R"({"anything":[1,2]})", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(deserialize_braking_zones(zone_with(c.key, c.value)).has_value(), c.ok) << c.key << "=" << c.value;
    }
}

TEST(BrakingZones, DefaultsUnknownKeysAndNullEventValues) {
    std::string text = zone_with("decelRateAvg", "");
    // The text ends in "}]". Cutting those two characters reopens the zone object, so that more
    // keys can be appended. The last literal closes the event list, the zone and the outer array
    // again.
    text = text.substr(0, text.size() - 2) +
           R"(,"phases":{"attack":{"startDistPct":0,"endDistPct":0,"durationMs":1,"x":1},)"
           R"("trail":{"startDistPct":0,"endDistPct":0,"durationMs":2},)"
           R"("rotation":{"startDistPct":0,"endDistPct":0,"durationMs":3},)"
           R"("exit":{"startDistPct":0,"endDistPct":0,"durationMs":4},"newer":true},)"
           R"("events":[{"type":"off_track","distPct":0.5,"elapsedMs":7,"value":null,"x":"y"}]}])";
    const auto read = deserialize_braking_zones(text);
    ASSERT_TRUE(read) << read.error().message;
    // decelRateAvg was removed from the text, so this is the default and not the 12.0 of the plain
    // zone.
    EXPECT_EQ((*read)[0].decel_rate_avg, 0.0F);
    EXPECT_EQ((*read)[0].phases->exit.duration_ms, 4U);
    // A null event value reads the same as a missing one.
    EXPECT_FALSE((*read)[0].events->at(0).value);
    // Writing the zone again gives the event in its usual form: the null value and the unknown "x"
    // are both gone, so reading and rewriting does not preserve text byte for byte.
    EXPECT_NE(braking_zones_to_text(*read).find(R"({"type":"off_track","distPct":0.5,"elapsedMs":7})"),
              std::string::npos);
}

TEST(BrakingZones, MalformedListsFailWhole) {
    // One bad element or trailing character fails the whole list, so a caller never gets part of
    // the zones. An empty string is an error as well; an empty list has to be written as "[]".
    const std::string_view bad[] = {
        "{}", "[1]", "[null]", "[] x", R"([{"zoneNumber":1,"zoneNumber":2}])", "",
    };
    for (std::string_view text : bad) EXPECT_FALSE(deserialize_braking_zones(text)) << text;
    // The error names the missing key, which lets a reader of the message find the damaged field.
    const auto missing = deserialize_braking_zones(zone_with("mrpThrottle", ""));
    EXPECT_NE(missing.error().message.find("mrpThrottle"), std::string::npos);
}

// ---- lap summary ----------------------------------------------------------------

LapSummary base_summary() {
    // Only the thirteen required fields are set. Tests add optional fields to this base, so
    // anything beyond kBaseSummaryText in their output comes from what they set.
    LapSummary m;
    m.avg_speed_kmh = 150.5F;
    m.max_speed_kmh = 290.0F;
    m.min_speed_kmh = 72.25F;
    m.avg_brake_pressure = 0.6F;
    m.max_brake_pressure = 1.0F;
    m.braking_zone_count = 9;
    m.throttle_time_pct = 65.5F;
    m.coast_time_pct = 10.0F;
    m.brake_time_pct = 24.5F;
    m.off_tracks = 1;
    m.incidents = 2;
    m.max_lat_g = 2.5F;
    m.max_long_g = 3.25F;
    return m;
}

// This text is compared byte for byte, and it is also the valid input that summary_with() changes
// one field at a time.
constexpr std::string_view kBaseSummaryText =
    R"({"avgSpeedKmh":150.5,"maxSpeedKmh":290.0,"minSpeedKmh":72.25,"avgBrakePressure":0.6,)"
    R"("maxBrakePressure":1.0,"brakingZoneCount":9,"throttleTimePct":65.5,"coastTimePct":10.0,)"
    R"("brakeTimePct":24.5,"offTracks":1,"incidents":2,"maxLatG":2.5,"maxLongG":3.25})";

TEST(LapSummaries, BaseSummaryHasThirteenKeysInRecordOrder) {
    EXPECT_EQ(lap_summary_to_text(base_summary()), kBaseSummaryText);
}

TEST(LapSummaries, PitContextComesFirstWithNullsWrittenOut) {
    LapSummary m = base_summary();
    // An unset pit context leaves no key in the summary, as the base text shows. Once it is set,
    // its own empty members are written as null instead of being left out.
    m.pit_context = PitContext{1, "unknown", "pit_channel_unavailable", std::nullopt, std::nullopt};
    EXPECT_TRUE(lap_summary_to_text(m).starts_with(
        R"({"pitContext":{"detectorVersion":1,"state":"unknown","reason":"pit_channel_unavailable",)"
        R"("stintStartSample":null,"stintEndSample":null},"avgSpeedKmh":150.5,)"));

    std::string out;
    // 9007199254740991 is 2^53 - 1. It must come out digit for digit, with no rounding and no
    // exponent.
    serialize_pit_context(out, PitContext{1, "on_track", std::nullopt, 120, 9007199254740991ULL});
    EXPECT_EQ(out, R"("pitContext":{"detectorVersion":1,"state":"on_track","reason":null,)"
                   R"("stintStartSample":120,"stintEndSample":9007199254740991})");
    out.clear();
    // The helper writes the key as well as the value, and writes null for an empty context.
    // Leaving the key out of a summary is therefore the decision of the summary writer, not of
    // this function.
    serialize_pit_context(out, std::nullopt);
    EXPECT_EQ(out, R"("pitContext":null)");
}

TEST(LapSummaries, PitContextReadsNullsAndRefusesAnyOtherMember) {
    // The result has two layers. JSON null is a successful read that holds an empty optional, so
    // the first check looks at success and the second at presence.
    const auto none = deserialize_pit_context(core::Json(nullptr));
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    const auto read = deserialize_pit_context(core::Json::parse(
        R"({"detectorVersion":1,"state":"on_track","reason":null,"stintStartSample":null,"stintEndSample":42})"));
    ASSERT_TRUE(read) << read.error().message;
    const PitContext expected{1, "on_track", std::nullopt, std::nullopt, 42};
    EXPECT_EQ(*read, expected);

    const struct {
        const char* text;
        const char* message;
    } refused[] = {
        {R"({"detectorVersion":1,"state":"on_track","reason":null,"stintStartSample":1,"stintEndSample":2,"extra":0})",
         "unknown field `extra`, expected one of `detectorVersion`, `state`, `reason`, `stintStartSample`, "
         "`stintEndSample`"},
        {R"({"DetectorVersion":1,"state":"on_track"})",
         "unknown field `DetectorVersion`, expected one of `detectorVersion`, `state`, `reason`, `stintStartSample`, "
         "`stintEndSample`"},
    };
    // Keys are case-sensitive, so DetectorVersion is unknown. That input also lacks the required
    // detectorVersion, yet the message is about the unknown field, so that check comes first. The
    // texts are compared in full, so renaming or reordering the members changes them.
    for (const auto& r : refused) {
        SCOPED_TRACE(r.text);
        const auto bad = deserialize_pit_context(core::Json::parse(r.text));
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error().message, r.message);
    }
    EXPECT_FALSE(deserialize_pit_context(core::Json::parse(R"({"detectorVersion":256,"state":"on_track"})")));
}

TEST(LapSummaries, OptionalFieldsInOrderAndEmptyIndicesKept) {
    LapSummary m = base_summary();
    m.avg_trail_brake_score = 0.5F;
    m.total_gear_changes = 40;
    // An empty list and an unset one are different states. This one is written as [] and must come
    // back as present but empty.
    m.anomaly_zone_indices = std::vector<std::uint32_t>{};
    m.total_zone_coast_ms = 1500;
    const std::string text = lap_summary_to_text(m);
    EXPECT_TRUE(std::string_view(text).ends_with(
        R"("maxLongG":3.25,"avgTrailBrakeScore":0.5,"totalGearChanges":40,"anomalyZoneIndices":[],)"
        R"("totalZoneCoastMs":1500})"))
        << text;
    const auto read = deserialize_lap_summary(text);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, m);
    // The base text has no such key, so the field stays unset here.
    EXPECT_FALSE(deserialize_lap_summary(kBaseSummaryText)->anomaly_zone_indices);
}

TEST(LapSummaries, ValueFormPlacesPitContextByKeyOrder) {
    LapSummary m = base_summary();
    m.pit_context = PitContext{1, "on_track", std::nullopt, 5, 900};
    // The stored text puts pitContext first, but the value form sorts it between offTracks and
    // throttleTimePct. Its own members are sorted too, so stintEndSample comes before
    // stintStartSample.
    const std::string printed = core::write_json(serialize_lap_summary(m));
    EXPECT_NE(printed.find(R"("offTracks":1,"pitContext":{"detectorVersion":1,"reason":null,"state":"on_track",)"
                           R"("stintEndSample":900,"stintStartSample":5},"throttleTimePct":65.5})"),
              std::string::npos)
        << printed;
    EXPECT_TRUE(printed.starts_with(R"({"avgBrakePressure":0.6000000238418579,)")) << printed;
}

TEST(LapSummaries, FullRoundTrip) {
    LapSummary m = base_summary();
    // A context whose optional members are all empty still has to come back as a context, not as
    // an unset field.
    m.pit_context = PitContext{1, "pit_or_transition", std::nullopt, std::nullopt, std::nullopt};
    m.avg_trail_brake_score = 0.25F;
    m.total_abs_activations = 3;
    m.total_tc_activations = 4;
    m.total_gear_changes = 5;
    // 0.001F has no exact binary form, so equality after the round trip depends on the short text
    // naming the same float.
    m.brake_point_deviation_avg = 0.001F;
    m.min_speed_deviation_avg = 1.5F;
    m.anomaly_zone_count = 2;
    m.anomaly_zone_indices = std::vector<std::uint32_t>{1, 4};
    m.fuel_at_start = 40.5F;
    m.fuel_at_end = 38.25F;
    m.avg_brake_application_rate = 3.0F;
    m.total_overlap_ms = 100;
    m.total_zone_coast_ms = 200;
    // The whole records are compared, so a field that is written but not read, or read into
    // another field, breaks the equality.
    EXPECT_EQ(deserialize_lap_summary(lap_summary_to_text(m)).value(), m);
}

std::string summary_with(std::string_view key, std::string_view value) {
    // Works like zone_with(), but on a single object. An empty value removes the key; other values
    // replace it or add it.
    core::Json summary = core::parse_strict(kBaseSummaryText).value();
    if (value.empty()) {
        summary.erase(std::string(key));
    } else {
        summary[std::string(key)] = core::parse_strict(value).value();
    }
    return core::write_json(summary);
}

TEST(LapSummaries, ReaderRules) {
    struct Case {
        std::string_view key;
        std::string_view value;
        bool ok;
    };
    // The two levels treat unknown keys differently: newerSummaryField is ignored at the top,
    // while an extra member inside pitContext fails the whole summary. Within pitContext, reason
    // and the two samples may be missing, but detectorVersion may not. Samples reach
    // 18446744073709551615, which is 2^64 - 1. One negative index is enough to refuse the list.
    const Case cases[] = {
        {"incidents", "", false},
        {"totalOverlapMs", "", true},
        {"maxLatG", "null", false},
        {"offTracks", "-1", false},
        {"pitContext", "null", true},
        {"pitContext", R"({"detectorVersion":1,"state":"on_track"})", true},
        {"pitContext", R"({"detectorVersion":1,"state":"on_track","extra":0})", false},
        {"pitContext", R"({"detectorVersion":256,"state":"on_track"})", false},
        {"pitContext", R"({"state":"on_track"})", false},
        {"pitContext", R"("on_track")", false},
        {"pitContext", R"({"detectorVersion":1,"state":"on_track","stintEndSample":18446744073709551615})", true},
        {"newerSummaryField", "[1]", true},
        {"anomalyZoneIndices", "[1,-2]", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(deserialize_lap_summary(summary_with(c.key, c.value)).has_value(), c.ok) << c.key << "=" << c.value;
    }
    // The summary's error still names the offending member of the nested object.
    const auto extra = deserialize_lap_summary(summary_with("pitContext", R"({"detectorVersion":1,"state":"x","bad":1})"));
    EXPECT_NE(extra.error().message.find("bad"), std::string::npos);
    // Text after the closing brace is refused, even though the object before it is complete.
    EXPECT_FALSE(deserialize_lap_summary(std::string(kBaseSummaryText) + "x"));
}

TEST(LapSummaries, NonFiniteFloatIsWrittenAsNullAndThenRefused) {
    LapSummary m = base_summary();
    // As with the zones, the writer accepts a NaN and the reader refuses the resulting null,
    // because maxLatG is required.
    m.max_lat_g = kFloatNaN;
    const std::string text = lap_summary_to_text(m);
    EXPECT_NE(text.find(R"("maxLatG":null)"), std::string::npos);
    EXPECT_FALSE(deserialize_lap_summary(text));
}

// ---- stint, tyre and sector records ---------------------------------------------

TEST(StintRecords, StintSummaryText) {
    // The fields are initialised by position, so a reordered struct would put these values in
    // other fields. The empty braces are corner_metrics, which is still written as [].
    StintSummary s{1, 83456, 84000, 250.5F, 92.5F, -0.125F, {}, 6};
    EXPECT_EQ(serialize_stint_summary(s),
              R"({"stintNumber":1,"bestLapMs":83456,"avgLapMs":84000,"lapTimeStdDevMs":250.5,)"
              R"("consistencyScore":92.5,"improvementTrend":-0.125,"cornerMetrics":[],"validLapsUsed":6})");
    // 65535 and 4294967295 are the largest unsigned 16-bit and 32-bit values. They must be printed
    // in full and without a sign.
    s.stint_number = 65535;
    s.best_lap_ms = 4294967295U;
    // The NaN brake point deviation and the unset last field both become null, so the text no
    // longer tells a value that could not be computed from one that was absent.
    s.corner_metrics = {StintCornerAverages{2, 30.0F, 20.5F, 33.0F, 1.75F, 2.0F, kFloatNaN, 0.9F, 0.5F, 10.0F, std::nullopt}};
    EXPECT_EQ(serialize_stint_summary(s),
              R"({"stintNumber":65535,"bestLapMs":4294967295,"avgLapMs":84000,"lapTimeStdDevMs":250.5,)"
              R"("consistencyScore":92.5,"improvementTrend":-0.125,"cornerMetrics":[{"cornerIndex":2,)"
              R"("avgEntrySpeed":30.0,"avgApexSpeed":20.5,"avgExitSpeed":33.0,"avgMaxLatG":1.75,)"
              R"("avgSteeringCorrections":2.0,"brakePointStdDev":null,"avgPeakBrake":0.9,)"
              R"("avgTrailBrakeScore":0.5,"avgAbsPct":10.0,"avgTcPct":null}],"validLapsUsed":6})");
}

TEST(StintRecords, TyreSnapshotsCarryAllFourWheels) {
    const TireCornerData wheel{80.0F, 82.5F, 85.0F, 90.0F, 175.5F, 0.98F};
    // Only one wheel gets the infinite pressure. Its null must appear under "rf" and leave the
    // other three untouched, which also shows where the second position ends up.
    TireCornerData flat = wheel;
    flat.pressure = kInf;
    const std::string wheel_text = R"({"tempL":80.0,"tempM":82.5,"tempR":85.0,"tempCarcass":90.0,)"
                                   R"("pressure":175.5,"wearAvg":0.98})";
    const std::string flat_text = R"({"tempL":80.0,"tempM":82.5,"tempR":85.0,"tempCarcass":90.0,)"
                                  R"("pressure":null,"wearAvg":0.98})";
    EXPECT_EQ(tire_snapshots_to_text({TireSnapshot{0.5F, wheel, flat, wheel, wheel}}),
              R"([{"lapDistPct":0.5,"lf":)" + wheel_text + R"(,"rf":)" + flat_text + R"(,"lr":)" + wheel_text +
                  R"(,"rr":)" + wheel_text + "}]");
    EXPECT_EQ(tire_snapshots_to_text({}), "[]");
}

TEST(StintRecords, SectorTimesInBothForms) {
    // Integers are not widened, and "sectorNum" sorts before "timeMs" just as it does in the
    // record. That is why one expected string can serve both the stored text and the value form
    // here.
    const LapSectorTimes times{{{0, 25000}, {1, 31000}, {2, 27456}}};
    const std::string expected = R"({"sectors":[{"sectorNum":0,"timeMs":25000},{"sectorNum":1,"timeMs":31000},)"
                                 R"({"sectorNum":2,"timeMs":27456}]})";
    EXPECT_EQ(sector_times_to_text(times), expected);
    EXPECT_EQ(core::write_json(sector_times_to_json(times)), expected);
    // A lap without sectors keeps the "sectors" key with an empty list.
    EXPECT_EQ(sector_times_to_text({}), R"({"sectors":[]})");
}

// ---- compressed sample ----------------------------------------------------------

std::string sample_text(const CompressedTelemetrySample& s) {
    std::string out;
    serialize_compressed_telemetry_sample(s, out);
    return out;
}

TEST(CompressedSamples, AlwaysWrittenKeysOnly) {
    // Fields not set here fall into two groups. Some, such as b and th, are always written and
    // appear as 0; the optional ones leave out their key entirely instead of writing null. The 2
    // under "v" appears although the test never sets it.
    CompressedTelemetrySample s;
    s.ts = 16;
    s.s = 42.5F;
    s.d = 65535;
    s.g = -1;
    s.st = -300;
    EXPECT_EQ(sample_text(s),
              R"({"v":2,"ts":16,"s":42.5,"d":65535,"b":0,"th":0,"r":0,"g":-1,"st":-300,"la":0,"lo":0})");
}

TEST(CompressedSamples, EveryChannelInTableOrder) {
    // The numbers mostly count upwards in output order, so a channel written under the wrong key
    // or in the wrong place is easy to spot. A few use the ends of a range instead, such as
    // 4294967295, 255 and 65535, to show that they are printed whole.
    CompressedTelemetrySample s;
    s.ts = 4294967295U;
    s.s = 100.0F;
    s.d = 1;
    s.b = 2;
    s.th = 3;
    s.r = 4;
    s.g = 5;
    s.st = 6;
    s.la = -7;
    s.lo = 8;
    s.lt = -475123456;
    s.ln = 147654321;
    s.cl = 9;
    s.yr = 10;
    s.yw = 11;
    s.vx = 12;
    s.vy = 13;
    s.vz = 14;
    s.x = -15;
    s.y = 16;
    s.sx = 17;
    s.sy = 18;
    s.va = 19;
    s.pi = 20;
    s.ro = 21;
    s.fl = 255;
    s.fu = 65535;
    s.ab = true;
    // A false value is written because the field is set; only an unset one drops the key.
    s.tc = false;
    EXPECT_EQ(sample_text(s), R"({"v":2,"ts":4294967295,"s":100.0,"d":1,"b":2,"th":3,"r":4,"g":5,"st":6,"la":-7,)"
                              R"("lo":8,"lt":-475123456,"ln":147654321,"cl":9,"yr":10,"yw":11,"vx":12,"vy":13,)"
                              R"("vz":14,"x":-15,"y":16,"sx":17,"sy":18,"va":19,"pi":20,"ro":21,"fl":255,)"
                              R"("fu":65535,"ab":true,"tc":false})");
}

TEST(CompressedSamples, SpeedFormsAndAppending) {
    const std::pair<float, std::string_view> speeds[] = {
        {0.0F, "0.0"}, {100.0F, "100.0"}, {0.01F, "0.01"}, {kFloatNaN, "null"}, {-kInf, "null"}};
    for (const auto& [speed, text] : speeds) {
        CompressedTelemetrySample s;
        s.s = speed;
        // The commas on both sides are part of the search text. Without the last one, "0.0" would
        // also be found at the start of a longer number such as 0.01 written with more digits. NaN
        // and infinity keep the key and write null.
        EXPECT_NE(sample_text(s).find(",\"s\":" + std::string(text) + ","), std::string::npos) << text;
    }
    // The output must still begin with the bracket that was there before the call. The function
    // appends and does not clear its target, so a caller can build an array of samples in one
    // string and has to add the separators itself.
    std::string out = "[";
    serialize_compressed_telemetry_sample(CompressedTelemetrySample{}, out);
    EXPECT_TRUE(out.starts_with(R"([{"v":2,"ts":0,"s":0.0,)")) << out;
}

}  // namespace
}  // namespace zv::telemetry
