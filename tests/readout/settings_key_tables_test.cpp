// The key tables of two nested settings records: the eleven lines of the
// trailing-inputs widget and the force-feedback bar of the pedals.

#include "readout/scene/pedals_settings.hpp"
#include "readout/scene/trailing_settings.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zv::readout {
namespace {

// Gets the JSON from the record's own writer, so the keys under test are those really written and
// not a second list kept by hand.
template <class R>
core::Json default_record_json() {
    std::string text;
    codec::write_value(text, R{});
    return *core::parse_strict(text);
}

// The reader is strict both ways: a missing line is not filled in from the defaults, and an
// unknown one is not skipped.
TEST(SettingsKeyTables, TrailingLinesNeedEveryLineAndTakeNoOther) {
    const core::Json lines = default_record_json<TrailingLines>();
    ASSERT_EQ(lines.size(), 11u);
    EXPECT_EQ(codec::read_record<TrailingLines>(lines).value(), TrailingLines{});

    core::Json without = lines;
    without.erase("steering");
    auto missing = codec::read_record<TrailingLines>(without);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "missing field `steering`");

    core::Json extra = lines;
    // The value is borrowed from a real line and so is well formed, which leaves the name as the
    // only thing to refuse.
    extra["gear"] = lines["speed"];
    auto unlisted = codec::read_record<TrailingLines>(extra);
    ASSERT_FALSE(unlisted);
    EXPECT_EQ(unlisted.error().message,
              "unknown field `gear`, expected one of `tcActivation`, `absActivation`, `throttle`, `brake`, `clutch`, "
              "`ffb`, `steering`, `speed`, `wheelLock`, `wheelSlip`, `slipAngleDifference`");
}

// The bar can be read by key or by position, and both forms have to give the same record.
TEST(SettingsKeyTables, TheFfbBarNeedsItsFiveKeys) {
    const core::Json bar = default_record_json<FfbBarSettings>();
    EXPECT_EQ(codec::read_record<FfbBarSettings>(bar).value(), FfbBarSettings{});
    core::Json array = core::Json::array();
    // The array form carries no keys, so the order in which items() gives the values has to be the
    // order of the record's fields.
    for (const auto& [key, value] : bar.items()) array.push_back(value);
    EXPECT_EQ(codec::read_record<FfbBarSettings>(array).value(), FfbBarSettings{});

    core::Json without = bar;
    without.erase("clippingColor");
    EXPECT_EQ(codec::read_record<FfbBarSettings>(without).error().message, "missing field `clippingColor`");
    core::Json extra = bar;
    // The name is refused before the value matters; the message lists the five keys that are
    // taken.
    extra["width"] = 3;
    EXPECT_EQ(codec::read_record<FfbBarSettings>(extra).error().message,
              "unknown field `width`, expected one of `show`, `color`, `clippingColor`, `textColor`, `background`");
}

}  // namespace
}  // namespace zv::readout
