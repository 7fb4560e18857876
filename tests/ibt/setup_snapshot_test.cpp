// Car setup snapshots: value normalisation, the canonical vector and its
// fingerprint against the contract's own expected vector, and every issue.

#include <gtest/gtest.h>

#include <string>

#include "core/hash.hpp"
#include "core/json.hpp"
#include "ibt/internal/setup_snapshot.hpp"
#include "ibt/internal/setup_values.hpp"
#include "files/setup_snapshot.hpp"

namespace zv::ibt {
namespace {

// ---- value normalisation ----------------------------------------------------------

TEST(SetupValues, NormalisedValues) {
    // Stands for a key that has no base unit. Its value is taken as a plain number or as text, so
    // "4 clicks" comes back as it is, while a key with a unit refuses a value that cannot be
    // converted to that unit.
    const std::optional<std::string_view> none;
    struct Case {
        std::string_view raw;
        std::optional<std::string_view> unit;
        std::optional<std::string_view> result;  // none: malformed
    };
    // Converted values come out exact: 1/8 in is 25.4 / 8 = 3.175 mm, and 800 lbs/in is 800 *
    // 0.175126835246476 = 140.1014681971808 N/mm. 2/3 in would be 50.8 / 3 mm, which has no finite
    // decimal, so it is malformed instead of rounded. Upper and lower case matter in a unit, a
    // comma is no decimal point, and with a unit the number needs digits on both sides of its
    // point, whereas "5." without a unit still gives 5.
    const Case cases[] = {
        {"139.2 mm", "mm", "139.2"},
        {"-1.1 mm", "mm", "-1.1"},
        {"176 kPa", "kPa", "176"},
        {"26 psi", "kPa", "179.26368962237736"},
        {"27.5 psi", "kPa", "189.6058255621299"},
        {"2.5 in", "mm", "63.5"},
        {"1/8 in", "mm", "3.175"},
        {"-1/16\"", "mm", "-1.5875"},
        {"2/3 in", "mm", std::nullopt},
        {"1 1/8 in", "mm", std::nullopt},
        {"13.9 cm", "mm", "139"},
        {"5.2 gal", "L", "19.6841412768"},
        {"800 lbs/in", "N/mm", "140.1014681971808"},
        {"14 clicks", "clicks", "14"},
        {"1 click", "clicks", "1"},
        {"100 lb/in", "N/mm", "17.5126835246476"},
        {"100 lbf/in", "N/mm", "17.5126835246476"},
        {"50.0 L", "L", "50"},
        {"2.5\"", "mm", "63.5"},
        {"5 gal", "mm", std::nullopt},
        {"5 ft", "mm", std::nullopt},
        {"14 clicks", "deg", std::nullopt},
        {"6 degrees", "deg", "6"},
        {"-0.0 mm", "mm", "0"},
        {"+0.10 mm", "mm", "0.1"},
        {"139.2mm", "mm", "139.2"},
        {"139.2   mm", "mm", "139.2"},
        {"139.2 MM", "mm", std::nullopt},
        {"139.2", "mm", std::nullopt},
        {".5 mm", "mm", std::nullopt},
        {"5. mm", "mm", std::nullopt},
        {"139,2 mm", "mm", std::nullopt},
        {"12 in", "kPa", std::nullopt},
        {"4", none, "4"},
        {"4.50", none, "4.5"},
        {"5.", none, "5"},
        {"007", none, "7"},
        {"Soft   Compound", none, "Soft Compound"},
        {"4 clicks", none, "4 clicks"},
        {"  ", "mm", std::nullopt},
        {"", none, std::nullopt},
        // Beyond 128 bits: text without a unit, malformed with one.
        {"1234567890123456789012345678901234567890", none, "1234567890123456789012345678901234567890"},
        {"1234567890123456789012345678901234567890 mm", "mm", std::nullopt},
        // 39 fraction digits: no exact fraction, but still a canonical decimal without a unit.
        {"0.100000000000000000000000000000000000000", none, "0.1"},
        {"0.000000000000000000000000000000000000001 mm", "mm", std::nullopt},
    };
    for (const Case& c : cases) {
        // The result is kept in a local because the comparison below looks at its text through a
        // string_view. Malformed input gives no result at all, which is different from an empty
        // text.
        const auto result = normalize_setup_value(c.raw, c.unit);
        EXPECT_EQ(result ? std::optional<std::string_view>(*result) : std::nullopt, c.result) << c.raw;
    }
}

TEST(SetupValues, LabelWordsAndCanonicalKeys) {
    // A word ends where lower case turns to upper case, and a run of capitals gives its last
    // letter to the next word, so ARBSetting is arb + setting. Digits form a word of their own,
    // single letters in a row are joined ("L F" becomes "lf"), and characters outside ASCII
    // letters and digits are dropped, which leaves "ber" of the last label.
    const std::pair<std::string_view, std::vector<std::string>> words[] = {
        {"LeftFrontTire", {"left", "front", "tire"}}, {"ARBSetting", {"arb", "setting"}},
        {"LastTempsOMI", {"last", "temps", "omi"}},   {"InCarDials", {"in", "car", "dials"}},
        {"Tire2", {"tire", "2"}},                     {"L F Damper", {"lf", "damper"}},
        {"Über-Wing", {"ber", "wing"}},               {"", {}},
    };
    for (const auto& [label, expected] : words) EXPECT_EQ(setup_label_words(label), expected) << label;
    // The key is the group in camel case, a dot, and the parameter in camel case. A closing "tire"
    // is dropped from a group of several words, which makes leftFront of LeftFrontTire and lets
    // the tyre pressure share the prefix of its corner. It stays when it is the only word, as in
    // tire.pressure.
    EXPECT_EQ(canonical_setup_key("LeftFrontTire", "StartingPressure"), "leftFront.startingPressure");
    EXPECT_EQ(canonical_setup_key("TireType", "TireType"), "tireType.tireType");
    // Diff is written out as differential, so this group's key does not follow from its label
    // alone.
    EXPECT_EQ(canonical_setup_key("Diff", "Preload"), "differential.preload");
    EXPECT_EQ(canonical_setup_key("Tire", "Pressure"), "tire.pressure");
    // A label without a single word, on either side of the dot, gives no key instead of half a key
    // such as "rear.".
    EXPECT_FALSE(canonical_setup_key("--", "Pressure"));
    EXPECT_FALSE(canonical_setup_key("Rear", "%"));
}

TEST(SetupValues, CanonicalDecimals) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"4.50", "4.5"}, {"-0.0", "0"}, {"0.05", "0.05"}, {"007", "7"}, {"-12.340", "-12.34"}, {"+3", "3"},
    };
    for (const auto& [text, canonical] : cases) {
        // The optional is dereferenced unchecked, so this table may hold only texts that parse.
        // Texts to be refused belong in the list below.
        EXPECT_EQ(format_canonical_decimal(*parse_exact_decimal(text)), canonical) << text;
    }
    // Exponents, inner blanks, a second point and a missing leading digit are refused as a whole;
    // the parser does not stop at the first bad character and return what it has so far.
    for (std::string_view bad : {"", "-", "1.2.3", ".5", "1e3", "1 2"}) EXPECT_FALSE(parse_exact_decimal(bad)) << bad;
    // A fraction has a finite decimal only if its reduced denominator has no prime factor but 2
    // and 5: 1/8 is 0.125, while 1/3 gives no text.
    EXPECT_EQ(fraction_to_decimal_text(ExactFraction{1, 8}), "0.125");
    EXPECT_FALSE(fraction_to_decimal_text(ExactFraction{1, 3}));
}

// ---- snapshots ----------------------------------------------------------------------

std::string driver_block(std::string_view car_path = "bmwm4evogt4") {
    // DriverCarIdx and the CarIdx of the one driver are both 0, which is how the snapshot finds
    // the car path and id. The blank line at the end separates this block from the setup that
    // follows.
    return "DriverInfo:\n DriverCarIdx: 0\n DriverSetupName: baseline.sto\n DriverSetupIsModified: 0\n"
           " DriverSetupLoadTypeName: user\n DriverSetupPassedTech: 1\n Drivers:\n - CarIdx: 0\n"
           "   CarPath: " + std::string(car_path) + "\n   CarID: 195\n\n";
}

// Groups sit one level below the block's top sections, as the garage lays them out.
std::string corner(std::string_view name, std::string_view height, std::string_view perch, std::string_view rate,
                   std::string_view bump, std::string_view camber, std::string_view toe) {
    // CornerWeight is a readout of the garage, not a chosen value. It is included so that the
    // snapshot has something to leave out without raising an issue.
    std::string block = "  " + std::string(name) + ":\n   CornerWeight: 3300 N\n   RideHeight: " +
                        std::string(height) + "\n   SpringPerchOffset: " + std::string(perch) +
                        "\n   SpringRate: " + std::string(rate) + "\n   BumpStiffness: " + std::string(bump) +
                        "\n   ReboundStiffness: 2 clicks\n   Camber: " + std::string(camber) + "\n";
    // The front corners pass an empty toe and get no line, because the reference setup holds one
    // front toe value under FrontBrakes. Only the rear corners have their own.
    if (!toe.empty()) block += "   ToeIn: " + std::string(toe) + "\n";
    return block;
}

std::string tyre(std::string_view name, std::string_view temps, std::string_view pressure) {
    // The name of the temperature line is a parameter because the left tyres use LastTempsOMI and
    // the right ones LastTempsIMO. Of these lines the tests expect just the starting pressure in
    // the vector.
    return "  " + std::string(name) + ":\n   StartingPressure: " + std::string(pressure) +
           "\n   LastHotPressure: 180 kPa\n   " + std::string(temps) + ": 30C, 30C, 30C\n   TreadRemaining: 100%\n";
}

// A metric garage setup of the contract's car, giving the expected vector.
std::string reference_setup(std::string_view pressure = "176 kPa") {
    // The tests edit this text by searching for exact pieces such as "RideHeight: 139.2 mm". Front
    // corners share their values, as do rear ones, so a replacement of the first match changes the
    // left side alone, and a changed value here must be changed in those searches too.
    return "CarSetup:\n UpdateCount: 2\n Tires:\n  TireType:\n   TireType: Dry\n" +
           tyre("LeftFrontTire", "LastTempsOMI", pressure) + tyre("LeftRearTire", "LastTempsOMI", pressure) +
           tyre("RightFrontTire", "LastTempsIMO", pressure) + tyre("RightRearTire", "LastTempsIMO", pressure) +
           " Chassis:\n  FrontBrakes:\n   ArbSetting: 4\n   BrakePads: Endurance\n   ToeIn: -1.1 mm\n"
           "   CrossWeight: 50.0%\n   NoseWeight: 47.2%\n" +
           corner("LeftFront", "139.2 mm", "-4 mm", "160 N/mm", "14 clicks", "-3.9 deg", "") +
           corner("LeftRear", "163.1 mm", "-3 mm", "220 N/mm", "12 clicks", "-2.8 deg", "0.1 mm") +
           corner("RightFront", "139.2 mm", "-4 mm", "160 N/mm", "14 clicks", "-3.9 deg", "") +
           corner("RightRear", "163.1 mm", "-3 mm", "220 N/mm", "12 clicks", "-2.8 deg", "0.1 mm") +
           "  Rear:\n   FuelLevel: 50.0 L\n   ArbSetting: 1\n   WingAngle: 6 deg\n"
           "  InCarDials:\n   BrakePressureBias: 52.0%\n   DashDisplayPage: Race\n";
}

std::string session_info(const std::string& setup, std::string_view car_path = "bmwm4evogt4") {
    // The setup ends with its own line end, so the one added here makes a blank line before the
    // closing dots. The size test below depends on that additional byte.
    return "WeekendInfo:\n TrackID: 1\n" + driver_block(car_path) + setup + "\n...\n";
}

TEST(SetupSnapshots, ReferenceSetupIsExactEligibleWithTheContractsExpectedVector) {
    const core::Json document = core::parse_strict(setup_contract_document()).value();
    // The vector is picked by position, so its channel is asserted first: if the contract's
    // vectors were reordered, the test would stop here instead of comparing with the vector of
    // another channel.
    const core::Json& expected = document["expectedVectors"][1];
    ASSERT_EQ(expected["channel"], "ibt");

    const files::SetupSnapshot s = build_setup_snapshot(session_info(reference_setup()), false);
    EXPECT_EQ(s.state, files::SetupSnapshotState::ExactEligible);
    EXPECT_TRUE(s.issues.empty());
    // All 36 identity keys of the contract were found and could be normalised, 36 / 36.
    EXPECT_EQ(s.mapping_coverage, 1.0);
    ASSERT_TRUE(s.canonical_vector);
    const std::string serialized = files::serialize_canonical_setup_vector(*s.canonical_vector);
    EXPECT_EQ(serialized, expected["serialized"].get<std::string>());
    // Size and opening are pinned as literals besides the comparison with the contract, so a
    // change made to the contract and the serializer together is still noticed. They also fix the
    // order of the fields and show a missing variant as null.
    EXPECT_EQ(serialized.size(), 1798U);
    EXPECT_TRUE(serialized.starts_with(
        R"({"algorithm":"zn-setup-values-v1","sim":"iracing","carKey":"bmwm4evogt4","variantKey":null,)"
        R"("valueSpace":"garage-inputs-v1","values":[{"key":"frontBrakes.arbSetting","value":"4"},)"));
    EXPECT_EQ(s.fingerprint_sha256, expected["fingerprintSha256"].get<std::string>());
    // The fingerprint is the hash of exactly the serialized bytes. A different order of fields or
    // values, or a different number format, would give the same setup another fingerprint.
    EXPECT_EQ(s.fingerprint_sha256, core::sha256_hex(serialized));
    EXPECT_EQ(s.adapter_id, "iracing-bmwm4evogt4");
    EXPECT_EQ(s.adapter_version, 2U);
    EXPECT_EQ(s.car_key, "bmwm4evogt4");
    EXPECT_EQ(s.car_id, 195);
    EXPECT_EQ(s.update_count, 2);
    EXPECT_EQ(s.setup_name, "baseline.sto");
    EXPECT_EQ(s.setup_is_modified, false);
    EXPECT_EQ(s.setup_load_type, "user");
    EXPECT_EQ(s.setup_passed_tech, true);
    EXPECT_FALSE(s.potentially_mixed);
    ASSERT_TRUE(s.content);
    // The kept content runs from the CarSetup line to the last parameter with its line end. The
    // blank line and the closing dots after it are not part of it, and byte_len counts just this
    // text.
    EXPECT_TRUE(s.content->content.starts_with("CarSetup:\n UpdateCount: 2\n"));
    EXPECT_TRUE(s.content->content.ends_with("DashDisplayPage: Race\n"));
    EXPECT_EQ(s.content->byte_len, s.content->content.size());
    EXPECT_EQ(s.content->kind, "iracing_car_setup_yaml");
}

TEST(SetupSnapshots, ImperialPressuresConvertExactly) {
    const files::SetupSnapshot s = build_setup_snapshot(session_info(reference_setup("26 psi")), false);
    EXPECT_EQ(s.state, files::SetupSnapshotState::ExactEligible);
    const auto& values = s.canonical_vector->values;
    const auto it = std::find_if(values.begin(), values.end(),
                                 [](const auto& v) { return v.first == "leftFront.startingPressure"; });
    // The search result is dereferenced next, so a missing key has to end the test here.
    ASSERT_NE(it, values.end());
    EXPECT_EQ(std::get<std::string>(it->second), "179.26368962237736");
}

bool has_issue(const files::SetupSnapshot& s, std::string_view code, std::optional<std::string_view> key = std::nullopt) {
    // Without a key an issue of the given code is enough, whichever key it names. With a key, an
    // issue that carries none does not match, since an empty optional is unequal to any text.
    return std::any_of(s.issues.begin(), s.issues.end(), [&](const files::SetupSnapshotIssue& i) {
        return i.code == code && (!key || i.key == *key);
    });
}

// The contract's expected vector with the values of `changes` (key, value)
// put in place, text for text.
std::string expected_vector_with(const std::vector<std::pair<std::string, std::string>>& changes) {
    const core::Json document = core::parse_strict(setup_contract_document()).value();
    std::string serialized = document["expectedVectors"][1]["serialized"].get<std::string>();
    for (const auto& [key, value] : changes) {
        // The prefix closes the key with its quote and opens the value with one, so a longer key
        // with the same beginning is not hit, and numbers or booleans are not either. With
        // leftRear.toeIn and 3.175, the text between the opening quote and the next one, 0.1, is
        // replaced. This relies on values without an escaped quote.
        const std::string prefix = R"({"key":")" + key + R"(","value":")";
        const auto at = serialized.find(prefix);
        EXPECT_NE(at, std::string::npos) << key;
        const auto start = at + prefix.size();
        serialized.replace(start, serialized.find('"', start) - start, value);
    }
    return serialized;
}

// Every `from` in `text` made `to`.
void replace_every(std::string& text, std::string_view from, std::string_view to) {
    // The search goes on behind the inserted text. That matters when `to` contains `from`, as with
    // "-3.9 deg" made "-3.9 degrees": starting again at the same place would find it once more and
    // never end.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// The same setup shown in centimetres, degrees and single clicks: the very
// vector and fingerprint of the metric garage.
TEST(SetupSnapshots, TheSameSetupInOtherMetricUnitsHasTheSameFingerprint) {
    std::string setup = reference_setup();
    // Each new text has the value of the old one: 13.92 cm is 139.2 mm, -0.4 cm is -4 mm and 0.01
    // cm is 0.1 mm. The toe has no blank before its unit and the clicks have three, so spacing
    // must not matter either.
    replace_every(setup, "RideHeight: 139.2 mm", "RideHeight: 13.92 cm");
    replace_every(setup, "SpringPerchOffset: -4 mm", "SpringPerchOffset: -0.4 cm");
    replace_every(setup, "ToeIn: 0.1 mm", "ToeIn: 0.01cm");
    replace_every(setup, "Camber: -3.9 deg", "Camber: -3.9 degrees");
    replace_every(setup, "ReboundStiffness: 2 clicks", "ReboundStiffness: 2   clicks");
    const files::SetupSnapshot s = build_setup_snapshot(session_info(setup), false);
    EXPECT_EQ(s.state, files::SetupSnapshotState::ExactEligible);
    ASSERT_TRUE(s.canonical_vector);
    EXPECT_EQ(files::serialize_canonical_setup_vector(*s.canonical_vector), expected_vector_with({}));
    // Written out as a literal, so that a change of the contract's vector shows here even if the
    // code follows it.
    EXPECT_EQ(s.fingerprint_sha256, "8270eee54473f5d92881b1a63b96080c7693bc322fe6b50b774d5f6a2ff3dd0d");
}

// An imperial garage: every converted value is the exact decimal of the
// conversion table, nothing rounded, and the vector is the metric one with
// those values in place, byte for byte.
TEST(SetupSnapshots, AnImperialSetupHasItsExactVectorAndFingerprint) {
    // All four tyres get 26 psi. The rear springs, rear ride heights and cambers keep their metric
    // text, so units are resolved value by value and not once for the whole setup.
    std::string setup = reference_setup("26 psi");
    replace_every(setup, "RideHeight: 139.2 mm", "RideHeight: 2.5 in");
    replace_every(setup, "SpringPerchOffset: -4 mm", "SpringPerchOffset: -1/16\"");
    replace_every(setup, "ToeIn: 0.1 mm", "ToeIn: 1/8 in");
    replace_every(setup, "SpringRate: 160 N/mm", "SpringRate: 800 lbs/in");
    // The fuel level is converted too but is missing from the changes below on purpose: the vector
    // does not contain it, so a different amount of fuel leaves the fingerprint as it is.
    replace_every(setup, "FuelLevel: 50.0 L", "FuelLevel: 5.2 gal");
    const files::SetupSnapshot s = build_setup_snapshot(session_info(setup), false);
    EXPECT_EQ(s.state, files::SetupSnapshotState::ExactEligible);
    EXPECT_TRUE(s.issues.empty());
    ASSERT_TRUE(s.canonical_vector);
    std::vector<std::pair<std::string, std::string>> changes;
    // The expected numbers are 2.5 * 25.4 = 63.5, -25.4 / 16 = -1.5875 and, for the rear toe
    // below, 25.4 / 8 = 3.175.
    for (const char* corner : {"leftFront", "rightFront"}) {
        changes.emplace_back(std::string(corner) + ".rideHeight", "63.5");
        changes.emplace_back(std::string(corner) + ".springPerchOffset", "-1.5875");
        changes.emplace_back(std::string(corner) + ".springRate", "140.1014681971808");
    }
    for (const char* corner : {"leftRear", "rightRear"}) changes.emplace_back(std::string(corner) + ".toeIn", "3.175");
    for (const char* corner : {"leftFront", "leftRear", "rightFront", "rightRear"}) {
        changes.emplace_back(std::string(corner) + ".startingPressure", "179.26368962237736");
    }
    const std::string expected = expected_vector_with(changes);
    const std::string serialized = files::serialize_canonical_setup_vector(*s.canonical_vector);
    EXPECT_EQ(serialized, expected);
    EXPECT_EQ(s.fingerprint_sha256, core::sha256_hex(expected));
    // Guards against a comparison that holds for the wrong reason: had none of the replacements
    // taken effect, the hash would be the metric one.
    EXPECT_NE(s.fingerprint_sha256, "8270eee54473f5d92881b1a63b96080c7693bc322fe6b50b774d5f6a2ff3dd0d");
}

// A unit the table does not know and a number beyond exact arithmetic are
// refused for their key alone: the key is left out, the snapshot keeps the
// rest and has no fingerprint.
TEST(SetupSnapshots, UnknownUnitsAndValuesOutOfRangeAreRefusedForTheirKey) {
    std::string setup = reference_setup();
    // Just the first match is replaced, which is the left rear corner; the right rear one keeps
    // its value. The 20 is the length of the searched text, as are the 20 and 16 below.
    setup.replace(setup.find("RideHeight: 163.1 mm"), 20, "RideHeight: 6.4 furlongs");
    setup.replace(setup.find("SpringRate: 160 N/mm"), 20,
                  "SpringRate: 1234567890123456789012345678901234567890 N/mm");
    // Here the number is tiny instead of huge, with too many fraction digits for exact arithmetic.
    // It is refused and not rounded to 0.
    setup.replace(setup.find("Camber: -2.8 deg"), 16, "Camber: -0.0000000000000000000000000000000000000028 deg");
    const files::SetupSnapshot s = build_setup_snapshot(session_info(setup), false);
    EXPECT_EQ(s.state, files::SetupSnapshotState::Partial);
    EXPECT_FALSE(s.fingerprint_sha256);
    for (const char* key : {"leftRear.rideHeight", "leftFront.springRate", "leftRear.camber"}) {
        EXPECT_TRUE(has_issue(s, "malformed_value", key)) << key;
    }
    // The list is in the order of the keys, not of the garage text, where the ride height comes
    // before the camber.
    EXPECT_EQ(s.missing_identity_keys,
              (std::vector<std::string>{"leftFront.springRate", "leftRear.camber", "leftRear.rideHeight"}));
    ASSERT_TRUE(s.canonical_vector);
    // 36 identity keys less the three refused ones. A partial snapshot still has its vector, but
    // without a fingerprint it cannot be taken for a complete one.
    EXPECT_EQ(s.canonical_vector->values.size(), 33U);
}

TEST(SetupSnapshots, MappingIssues) {
    std::string setup = reference_setup();
    // Changes the first match alone, so the malformed ride height below belongs to leftFront,
    // while rightFront stays valid.
    const auto replace = [&](std::string_view from, std::string_view to) {
        setup.replace(setup.find(from), from.size(), to);
    };
    replace("RideHeight: 139.2 mm", "RideHeight: 139.2 MM");  // malformed value
    replace("WingAngle: 6 deg", "WingAngle: 6 deg\n   WingAngle: 7 deg\n   Gurney: 2 mm");  // duplicate, unexpected
    // Directly under a top section, and three levels deep.
    replace(" Tires:\n", " Loose: 1\n Shallow:\n  Key: 1\n Deep:\n  Deeper:\n   Deepest:\n    Key: 1\n Tires:\n");
    const files::SetupSnapshot s = build_setup_snapshot(session_info(setup), false);
    EXPECT_EQ(s.state, files::SetupSnapshotState::Partial);
    EXPECT_FALSE(s.fingerprint_sha256);
    EXPECT_TRUE(has_issue(s, "malformed_value", "leftFront.rideHeight"));
    // A malformed value counts as missing as well, so one bad line raises two issues for the same
    // key.
    EXPECT_EQ(s.missing_identity_keys, std::vector<std::string>{"leftFront.rideHeight"});
    EXPECT_TRUE(has_issue(s, "missing_identity_key", "leftFront.rideHeight"));
    EXPECT_EQ(s.duplicate_identity_keys, std::vector<std::string>{"rear.wingAngle"});
    EXPECT_EQ(s.unexpected_identity_keys, std::vector<std::string>{"rear.gurney"});
    EXPECT_EQ(std::count_if(s.issues.begin(), s.issues.end(),
                            [](const files::SetupSnapshotIssue& i) { return i.code == "unmapped_identity_key"; }),
              2);
    // The malformed key lowers the coverage to 35 of 36. The duplicate still counts as mapped, and
    // the unexpected key does not enter the ratio.
    EXPECT_DOUBLE_EQ(s.mapping_coverage, 35.0 / 36.0);
    ASSERT_TRUE(s.canonical_vector);
    const auto& values = s.canonical_vector->values;
    const auto wing = std::find_if(values.begin(), values.end(), [](const auto& v) { return v.first == "rear.wingAngle"; });
    EXPECT_EQ(std::get<std::string>(wing->second), "7");  // the last one wins
    // The readouts (corner weight, temperatures) raise nothing.
    EXPECT_EQ(std::count_if(s.issues.begin(), s.issues.end(),
                            [](const files::SetupSnapshotIssue& i) { return i.code == "unexpected_identity_key"; }),
              1);
}

TEST(SetupSnapshots, CarIdentityAndContract) {
    const files::SetupSnapshot unsupported = build_setup_snapshot(session_info(reference_setup(), "othercar"), false);
    EXPECT_EQ(unsupported.state, files::SetupSnapshotState::Partial);
    // The comparison is with the whole list: for a car without a contract there are no identity
    // keys to miss, so this one issue stands alone. The setup text and the car key are kept,
    // adapter and vector are not.
    EXPECT_EQ(unsupported.issues, (std::vector<files::SetupSnapshotIssue>{{"unsupported_car", std::nullopt}}));
    EXPECT_EQ(unsupported.car_key, "othercar");
    EXPECT_TRUE(unsupported.content);
    EXPECT_FALSE(unsupported.canonical_vector);
    EXPECT_FALSE(unsupported.adapter_id);

    std::string no_idx = session_info(reference_setup());
    // With no readable index no driver entry can be chosen, although the block lists one.
    no_idx.replace(no_idx.find(" DriverCarIdx: 0\n"), 17, " DriverCarIdx: zero\n");
    const files::SetupSnapshot missing = build_setup_snapshot(no_idx, false);
    EXPECT_EQ(missing.issues, (std::vector<files::SetupSnapshotIssue>{{"car_identity_missing", std::nullopt}}));
    EXPECT_EQ(missing.state, files::SetupSnapshotState::Partial);
    EXPECT_FALSE(missing.car_key);
    // The parameters are counted without knowing the car, so a missing identity does not stop the
    // setup block from being read.
    EXPECT_GT(missing.parameter_count, 0U);
}

TEST(SetupSnapshots, UnreadableSetupTexts) {
    struct Case {
        std::string setup;
        std::string code;
        bool content_kept;
    };
    // If no block is found there is no content to keep. Once it is found, its text is kept
    // whatever fails later. An update count alone is no parameter, so that block is empty, and a
    // value of 513 characters is over the limit for one string.
    const Case cases[] = {
        {"", "setup_missing", false},
        {" CarSetup:\n UpdateCount: 1\n", "setup_missing", false},  // indented: not the block
        {"CarSetup:\n UpdateCount: 3\n", "setup_empty", true},
        {"CarSetup:\n Chassis:\n  Front:\n   no colon here\n", "setup_malformed", true},
        {"CarSetup:\n Chassis:\n  Front:\n   : 5\n", "setup_malformed", true},
        {"CarSetup:\n Chassis:\n  Front:\n   Key: " + std::string(513, 'v') + "\n", "setup_string_too_large",
         true},
    };
    for (const Case& c : cases) {
        const files::SetupSnapshot s = build_setup_snapshot(session_info(c.setup), false);
        EXPECT_EQ(s.state, files::SetupSnapshotState::ParseFailed) << c.code;
        EXPECT_EQ(s.issues, (std::vector<files::SetupSnapshotIssue>{{c.code, std::nullopt}}));
        EXPECT_EQ(s.content.has_value(), c.content_kept) << c.code;
        // Diagnostics gathered before the failure stay.
        EXPECT_EQ(s.setup_name, "baseline.sto");
        EXPECT_EQ(s.car_key, "bmwm4evogt4");
        EXPECT_EQ(s.car_id, 195);
        // The update count is not filled in even for the case that holds "UpdateCount: 3": a
        // failed block reports nothing read from inside it.
        EXPECT_FALSE(s.update_count);
        EXPECT_EQ(s.parameter_count, 0U);
    }
}

TEST(SetupSnapshots, BlockSizeAndParameterLimits) {
    // 512 parameters of one group, padded so that the block, counted with one
    // byte per line end, is exactly 131,072 bytes.
    const auto block = [](std::size_t last_value) {
        // The two head lines take 10 + 8 = 18 bytes, and each of the 511 padded lines takes 2 + 4
        // + 2 + 247 + 1 = 256, together 130,834. The last line adds 9 bytes and its value, so a
        // value of 229 gives 131,072.
        std::string text = "CarSetup:\n Group:\n";
        for (int i = 0; i < 511; ++i) {
            char key[16];
            std::snprintf(key, sizeof key, "K%03d", i);
            text += "  " + std::string(key) + ": " + std::string(247, 'a') + "\n";
        }
        return text + "  K511: " + std::string(last_value, 'a') + "\n";
    };
    // A blank line after the block is collected, and counted, before it is dropped.
    const auto text = [&](std::size_t last_value) { return driver_block() + block(last_value) + "...\n"; };
    ASSERT_EQ(block(229).size(), 131'072U);
    const files::SetupSnapshot fits = build_setup_snapshot(text(229), false);
    // The parameters belong to no known group, so the result is partial, but both limits are
    // reached exactly and neither is exceeded.
    EXPECT_EQ(fits.state, files::SetupSnapshotState::Partial);
    EXPECT_EQ(fits.parameter_count, 512U);
    // One more character in the last value makes 131,073 bytes. The next check gets to the same
    // size with the blank line that session_info adds.
    EXPECT_EQ(build_setup_snapshot(text(230), false).issues.front().code, "setup_too_large");
    EXPECT_EQ(build_setup_snapshot(session_info(block(229)), false).issues.front().code, "setup_too_large");

    std::string many = "CarSetup:\n Group:\n";
    // One parameter over the limit of 512 in a block of a few kilobytes, so the size limit cannot
    // be what refuses it.
    for (int i = 0; i < 513; ++i) many += "  K" + std::to_string(i) + ": 1\n";
    EXPECT_EQ(build_setup_snapshot(session_info(many), false).issues.front().code, "setup_parameter_limit");
}

TEST(SetupSnapshots, ScalarsAndSessions) {
    std::string text = session_info(reference_setup());
    // "yes" is neither 0 nor 1, so it is not read as a set flag, and it does not mark the snapshot
    // as mixed either.
    text.replace(text.find("DriverSetupIsModified: 0"), 24, "DriverSetupIsModified: yes");
    files::SetupSnapshot s = build_setup_snapshot(text, false);
    EXPECT_FALSE(s.setup_is_modified);
    EXPECT_FALSE(s.potentially_mixed);
    EXPECT_TRUE(build_setup_snapshot(text, true).potentially_mixed);
    // Two listed sessions are enough to mark the snapshot as potentially mixed, even though the
    // argument is false.
    text = "SessionInfo:\n Sessions:\n - SessionNum: 0\n - SessionNum: 1\n" + text;
    EXPECT_TRUE(build_setup_snapshot(text, false).potentially_mixed);
}

TEST(SetupSnapshots, ContractDocumentRules) {
    const auto contracts = read_adapter_contracts(setup_contract_document());
    ASSERT_EQ(contracts.size(), 1U);
    EXPECT_EQ(contracts[0].identity_keys.size(), 36U);
    EXPECT_FALSE(contracts[0].variant_key);
    // One bad contract makes the whole document unreadable.
    core::Json document = core::parse_strict(setup_contract_document()).value();
    // The copy is damaged and the first contract stays intact, so an empty result shows that the
    // good one is not returned on its own.
    document["contracts"].push_back(document["contracts"][0]);
    document["contracts"][1].erase("baseUnits");
    EXPECT_TRUE(read_adapter_contracts(core::write_json(document)).empty());
    EXPECT_TRUE(read_adapter_contracts("{}").empty());
    EXPECT_TRUE(read_adapter_contracts("not json").empty());

    for (const char* version : {"-1", "4294967296"}) {
        core::Json out_of_range = core::parse_strict(setup_contract_document()).value();
        // The version is parsed as JSON to stay a number; as a string it would be refused for its
        // type and not for its range. -1 and 4294967296, which is 2^32, lie just outside an
        // unsigned 32-bit integer.
        out_of_range["contracts"][0]["adapterVersion"] = core::Json::parse(version);
        EXPECT_TRUE(read_adapter_contracts(core::write_json(out_of_range)).empty()) << version;
    }

    // A contract may also come as the array of its twelve values in order; eleven are too few.
    const core::Json& object = document["contracts"][0];
    core::Json array = core::Json::array();
    // With no names in the array, position alone tells the values apart, so this order is part of
    // the format.
    for (const char* key : {"algorithm", "adapterId", "adapterVersion", "sim", "carKey", "variantKey", "valueSpace",
                            "exactValidatedChannels", "identityKeys", "contextKeys", "excludedReadoutKeys",
                            "baseUnits"}) {
        array.push_back(object.at(key));
    }
    // This also removes the damaged copy from above. `object` refers into the replaced array and
    // must not be used after this line.
    document["contracts"] = core::Json::array({array});
    const auto from_array = read_adapter_contracts(core::write_json(document));
    ASSERT_EQ(from_array.size(), 1U);
    EXPECT_EQ(from_array[0].car_key, "bmwm4evogt4");
    EXPECT_EQ(from_array[0].base_units.size(), 35U);
    // Removes the twelfth value, the base units, and leaves eleven.
    document["contracts"][0].erase(document["contracts"][0].size() - 1);
    EXPECT_TRUE(read_adapter_contracts(core::write_json(document)).empty());
}

TEST(SetupSnapshots, VectorStringEscaping) {
    // The members are set by position: algorithm, sim, car key, variant key, value space, values.
    // The text holds a quote, a tab, another control character, a slash and a letter outside
    // ASCII, to tell apart what is escaped and what is not.
    files::CanonicalSetupVector v{"a", "iracing", "car", "v/1", "s", {{"g.k", std::string("q\"\t\x1f/\u00e9")}}};
    // The integer type is spelled out so that the number is stored as an integer; it is written
    // without quotes, as is the boolean.
    v.values.emplace_back("g.n", std::int64_t{-5});
    v.values.emplace_back("g.t", true);
    EXPECT_EQ(files::serialize_canonical_setup_vector(v),
              R"({"algorithm":"a","sim":"iracing","carKey":"car","variantKey":"v/1","valueSpace":"s","values":[)"
              R"({"key":"g.k","value":"q\"\t\u001f/)" "\u00e9" R"("},{"key":"g.n","value":-5},)"
              R"({"key":"g.t","value":true}]})");
}

}  // namespace
}  // namespace zv::ibt
