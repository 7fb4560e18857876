/*
 * Checks which radar output files are accepted: a record of exactly three fields, as an object or
 * an array, in a regular file within the size cap. Anything else reads as no preference at all.
 */
#include "voice/radar_output.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace zv::voice {
namespace {

namespace fs = std::filesystem;

// Sixty digits and four more make the 64 that must follow the prefix, 71 bytes in all.
const std::string kDevice = "output:" + std::string(60, 'a') + "0f9e";

// The volume is pasted in as raw text, so a test can write forms an integer could not hold, such
// as 50.0.
std::string radar_file(std::string_view volume, std::string_view device = kDevice) {
    return R"({"enabled":true,"volume":)" + std::string(volume) + R"(,"deviceId":")" + std::string(device) + R"("})";
}

TEST(RadarOutputPreference, RecordRulesAndBothForms) {
    const test::TempDir dir;
    const auto read = [&](std::string_view name, const std::string& text) {
        return read_radar_output_preference(dir.write(name, text));
    };
    EXPECT_EQ(read("max.json", radar_file("100")), (RadarConfiguration{true, 100, kDevice}));
    EXPECT_EQ(read("array.json", R"([true, 40, ")" + kDevice + R"("])"), (RadarConfiguration{true, 40, kDevice}));

    // The volume stops at 100. 256 would become 0 if cut to a byte, so it must be refused before
    // any narrowing. The cut to 70 bytes leaves 63 digits, and the added one makes 65.
    const std::string refused[] = {
        radar_file("101"),
        radar_file("256"),
        radar_file("-1"),
        radar_file("50.0"),
        radar_file("50", kDevice.substr(0, 70)),
        radar_file("50", kDevice + "a"),
        radar_file("50", "output:" + std::string(63, 'a') + "A"),
        radar_file("50", "input:" + std::string(64, 'a')),
        R"({"enabled":true,"volume":50,"deviceId":")" + kDevice + R"(","extra":0})",
        R"({"enabled":true,"volume":50})",
        R"([true, 40])",
        R"([true, 40, ")" + kDevice + R"(", 1])",
        radar_file("50") + "[]",
    };
    for (const auto& text : refused) EXPECT_EQ(read("refused.json", text), std::nullopt) << text;
}

TEST(RadarOutputPreference, OnlyARegularFileWithinTheCap) {
    const test::TempDir dir;
    const std::string good = radar_file("40");
    // Newlines fill the file to exactly the cap; one more is refused.
    const auto at_cap = dir.write("at-cap.json", good + std::string(kRadarOutputFileLimit - good.size(), '\n'));
    EXPECT_TRUE(read_radar_output_preference(at_cap).has_value());
    EXPECT_EQ(read_radar_output_preference(
                  dir.write("over-cap.json", good + std::string(kRadarOutputFileLimit + 1 - good.size(), '\n'))),
              std::nullopt);
    fs::create_symlink(at_cap, dir / "link.json");
    EXPECT_EQ(read_radar_output_preference(dir / "link.json"), std::nullopt);
    fs::create_directory(dir / "folder.json");
    EXPECT_EQ(read_radar_output_preference(dir / "folder.json"), std::nullopt);
    EXPECT_EQ(read_radar_output_preference(dir / "missing.json"), std::nullopt);
}

}  // namespace
}  // namespace zv::voice
