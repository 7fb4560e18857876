/*
 * Checks how the text stored under CarSetup becomes a setup snapshot, first by calling
 * lmu_car_setup_snapshot directly and then by writing session files and reading them back. Small
 * builders make JSON of an exact depth, parameter count or byte length, so a bound can be met at
 * the limit and just past it. failure_code boils a snapshot down to one word for the case tables
 * to compare. One further test compares a captured snapshot as a whole, and the file test also
 * shows that a refused setup does not stop the session from being read.
 */
#include "lmu/internal/car_setup.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lmu/internal/parser.hpp"
#include "files/setup_snapshot.hpp"
#include "lmu_files.hpp"

namespace zv::lmu {
namespace {

using testing::describe;
using testing::read_lmu;
using testing::TempFolder;
using testing::write_or_fail;

// {"k":{"k":...{"k":<leaf>}}} with the leaf `levels` below the root.
std::string nested(std::size_t levels, std::string_view leaf = "1") {
    // Openers, the leaf, then as many closers, so nested(2) is {"k":{"k":1}}. A broken leaf such
    // as "[" makes the whole text invalid, however deep it is.
    std::string text;
    for (std::size_t i = 0; i < levels; ++i) text += "{\"k\":";
    text += leaf;
    text.append(levels, '}');
    return text;
}

// An object of `count` numbered parameters.
std::string parameters(std::size_t count) {
    // The comma goes before each parameter but the first, so a count of 2 gives {"p0":1,"p1":1}
    // and 0 would give an empty object.
    std::string text = "{";
    for (std::size_t i = 0; i < count; ++i) text += (i ? ",\"p" : "\"p") + std::to_string(i) + "\":1";
    return text + "}";
}

// The count covers the bytes between the quotes, which is what the key and text limits measure;
// the two quotes come on top.
std::string quoted(std::size_t bytes, char c = 'x') { return "\"" + std::string(bytes, c) + "\""; }

// The setup padded with blanks to exactly `bytes` bytes.
std::string padded(std::string text, std::size_t bytes) {
    // Blanks after the JSON value keep it valid, so only the size decides the outcome. resize
    // would cut a longer text, so the text must not exceed the wanted size.
    text.resize(bytes, ' ');
    return text;
}

std::string failure_code(const files::SetupSnapshot& s) {
    // A Partial snapshot counts as captured too, since only ParseFailed means a refusal.
    if (s.state != files::SetupSnapshotState::ParseFailed) return "captured";
    // A refusal must carry exactly one issue. Another number gives "?", which no case expects, and
    // front() is not called on an empty list.
    return s.issues.size() == 1 ? s.issues.front().code : "?";
}

TEST(LmuCarSetup, BoundsAndTheOrderOfTheChecks) {
    struct Case {
        const char* name;
        std::optional<std::string> value;
        const char* outcome;
    };
    // Twenty arrays go past the depth limit of 16, yet the root code is expected, so the type of
    // the root is checked before the depth.
    const std::string deep = std::string(20, '[') + std::string(20, ']');
    // Several rows break two rules at once to fix which code wins: nested(40, "[") is too deep and
    // broken and must be malformed, so syntax comes before depth. Depth counts steps below the
    // root, so the leaf of nested(16) is at 16 and passes. A path includes its dots: 300 + 1 + 211
    // = 512 bytes passes, and one more y fails.
    const Case cases[] = {
        {"absent", std::nullopt, "setup_missing"},
        {"empty", "", "setup_missing"},
        {"exactly 256 KiB", padded("{\"a\":1}", 262'144), "captured"},
        {"one byte more", padded("{\"a\":1}", 262'145), "setup_too_large"},
        {"not JSON", "{\"a\":", "setup_malformed"},
        {"single quotes", "{'a':1}", "setup_malformed"},
        {"a key twice", "{\"a\":1,\"a\":2}", "setup_malformed"},
        {"deep and broken", nested(40, "["), "setup_malformed"},
        {"array root", "[{\"a\":1}]", "setup_invalid_root"},
        {"deep array root", deep, "setup_invalid_root"},
        {"number root", "12", "setup_invalid_root"},
        {"depth 16", nested(16), "captured"},
        {"depth 17", nested(17), "setup_depth_limit"},
        {"empty object at depth 17", nested(17, "{}"), "setup_depth_limit"},
        {"far too deep", nested(5'000), "setup_depth_limit"},
        {"empty key", "{\"a\":{\"\":1}}", "setup_string_too_large"},
        {"key of 512 bytes", "{" + quoted(512) + ":1}", "captured"},
        {"key of 513 bytes", "{" + quoted(513) + ":1}", "setup_string_too_large"},
        {"text of 512 bytes", "{\"a\":" + quoted(512) + "}", "captured"},
        {"text of 513 bytes", "{\"a\":" + quoted(513) + "}", "setup_string_too_large"},
        {"path of 512 bytes", "{" + quoted(300) + ":{" + quoted(211, 'y') + ":1}}", "captured"},
        {"path of 513 bytes", "{" + quoted(300) + ":{" + quoted(212, 'y') + ":1}}", "setup_string_too_large"},
        {"4096 parameters", parameters(4'096), "captured"},
        {"4097 parameters", parameters(4'097), "setup_parameter_limit"},
        // Members are walked in key order, so the first problem by key decides.
        {"long text before deep", "{\"a\":" + quoted(600) + ",\"b\":" + nested(20) + "}", "setup_string_too_large"},
        {"deep before long text", "{\"b\":" + quoted(600) + ",\"a\":" + nested(20) + "}", "setup_depth_limit"},
    };
    for (const Case& c : cases) {
        const auto snapshot = lmu_car_setup_snapshot(c.value, "GT3 Car", std::nullopt);
        EXPECT_EQ(failure_code(snapshot), c.outcome) << c.name;
        if (snapshot.state == files::SetupSnapshotState::ParseFailed) {
            // The expected value is built from the simulator and the code alone, so a refused
            // setup must not carry the car key passed in above.
            EXPECT_EQ(snapshot, files::failed_setup_snapshot("lmu", c.outcome)) << c.name;
        }
    }
}

TEST(LmuCarSetup, CapturedSetupListsItsParameterPaths) {
    const std::string text = R"({
        "Front": {"Suspension": {"Camber": -3.2, "Toe": "0.1 deg"}},
        "Controls": {"BrakeBias": 56.5, "TC_Setting": 4, "Fuel-Mix": null},
        "Electronics": {"ABS setting": 3, "EngineMap": true, "BrakeéBias": 1, "Display Page": 2},
        "Tyres": [{"Pressure": 1.72}, {"Pressure": 1.70}],
        "Empty": {}, "None": []
    })";
    const auto snapshot = lmu_car_setup_snapshot(text, "Prototype 963", std::string("Hypercar"));

    files::SetupSnapshot expected;
    expected.sim = "lmu";
    expected.car_key = "Prototype 963";
    expected.variant_key = "Hypercar";
    expected.adapter_id = "lmu-unvalidated-v1";
    expected.adapter_version = 1;
    // The raw text is kept unchanged beside the paths, blanks and line breaks included, and its
    // size is in bytes.
    expected.content = files::SetupContent{text, text.size(), "lmu_car_setup_json"};
    expected.state = files::SetupSnapshotState::Partial;
    expected.base_parameter_paths = {"Front.Suspension.Camber", "Front.Suspension.Toe", "Tyres.0.Pressure",
                                     "Tyres.1.Pressure"};
    // "BrakeéBias" normalises to "brake bias": one blank for the two-byte letter.
    expected.runtime_control_paths = {"Controls.BrakeBias",     "Controls.Fuel-Mix",   "Controls.TC_Setting",
                                      "Electronics.ABS setting", "Electronics.BrakeéBias",
                                      "Electronics.Display Page", "Electronics.EngineMap"};
    // 4 base paths and 7 controls make 11. The null Fuel-Mix counts as a parameter, while the
    // empty object and the empty array add none.
    expected.parameter_count = 11;
    expected.runtime_control_count = 7;
    expected.issues = {files::setup_issue("adapter_not_exact_validated"),
                       files::setup_issue("stable_car_identity_unavailable")};
    EXPECT_EQ(snapshot, expected);
}

TEST(LmuCarSetup, CaptureFromTheFile) {
    TempFolder folder;
    auto plan = test::timed_laps(1, 20.0);
    plan.track_length_m = 1'500.0;
    const std::string setup = R"({"Controls":{"BrakeBias":55.0},"Rear":{"Wing":7}})";
    std::string two_byte;
    // Each letter takes 2 bytes, so these make 262,140, and the 8 bytes of JSON around them push
    // the text past 262,144.
    for (int i = 0; i < 131'070; ++i) two_byte += "é";
    struct Case {
        const char* name;
        std::function<void(test::LmuFile&)> change;
        const char* outcome;
    };
    // Two of the lambdas hold setup and two_byte by reference, so both strings must outlive this
    // table.
    const Case cases[] = {
        {"captured", [&](test::LmuFile& f) { f.set_metadata("CarSetup", setup); }, "captured"},
        {"no key", [](test::LmuFile&) {}, "setup_missing"},
        {"NULL", [](test::LmuFile& f) { f.set_metadata("CarSetup", std::nullopt); }, "setup_missing"},
        {"empty text", [](test::LmuFile& f) { f.set_metadata("CarSetup", std::string()); }, "setup_missing"},
        {"too large", [](test::LmuFile& f) { f.set_metadata("CarSetup", padded("{}", 262'145)); }, "setup_too_large"},
        // 131,078 characters, but 262,148 bytes: the limit is in bytes.
        {"two-byte letters", [&](test::LmuFile& f) { f.set_metadata("CarSetup", "{\"a\":\"" + two_byte + "\"}"); },
         "setup_too_large"},
    };
    int n = 0;
    for (const Case& c : cases) {
        auto file = test::make_lmu_session(plan);
        c.change(file);
        const auto parsed = read_lmu(write_or_fail(folder / ("setup" + std::to_string(++n) + ".duckdb"), file));
        // The read must succeed even where the setup is refused; the refusal shows only in
        // car_setup.
        ASSERT_TRUE(parsed) << c.name << ": " << describe(parsed.error());
        EXPECT_EQ(failure_code(parsed->car_setup), c.outcome) << c.name;
    }

    auto file = test::make_lmu_session(plan);
    file.set_metadata("CarSetup", setup);
    // Without CarClass the variant key stays unset, while the car key, the content and both path
    // lists still come through.
    file.erase_metadata("CarClass");
    const auto parsed = read_lmu(write_or_fail(folder / "classless.duckdb", file));
    ASSERT_TRUE(parsed) << describe(parsed.error());
    const files::SetupSnapshot& s = parsed->car_setup;
    EXPECT_EQ(s.car_key, "Prototype 963");
    EXPECT_EQ(s.variant_key, std::nullopt);
    // Stops the test if no content was kept, since the next check dereferences it.
    ASSERT_TRUE(s.content);
    EXPECT_EQ(s.content->content, setup);
    EXPECT_EQ(s.runtime_control_paths, std::vector<std::string>{"Controls.BrakeBias"});
    EXPECT_EQ(s.base_parameter_paths, std::vector<std::string>{"Rear.Wing"});
}

}  // namespace
}  // namespace zv::lmu
