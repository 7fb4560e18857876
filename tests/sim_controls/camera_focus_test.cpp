// Reading the focus of a camera selection.

#include "sim_controls/camera_focus.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zv::sim_controls {
namespace {

// The kind comes either from the `kind` key of an object, whichever key is first, or from the
// first element of an array with its value after it. A key that belongs to another kind is refused
// even when the right one is present: `position` with `number` beside it fails on `number`.
TEST(CameraFocusRead, EachKindTakesOnlyItsOwnKey) {
    const struct {
        const char* text;
        // The focus the text must read as. Empty means the read must fail, and only then is
        // `message` compared.
        std::optional<CameraFocus> read;
        const char* message;
    } cases[] = {
        {R"({"kind":"position","position":3})", CameraFocus{.kind = CameraFocusKind::position, .position = 3, .number = ""}, ""},
        {R"({"position":65,"kind":"position"})", CameraFocus{.kind = CameraFocusKind::position, .position = 65, .number = ""}, ""},
        {R"(["carNumber","007"])", CameraFocus{.kind = CameraFocusKind::car_number, .position = 0, .number = "007"}, ""},
        {R"({"kind":"mostExciting"})", CameraFocus{.kind = CameraFocusKind::most_exciting, .position = 0, .number = ""}, ""},
        {R"(["leader"])", CameraFocus{.kind = CameraFocusKind::leader, .position = 0, .number = ""}, ""},
        {R"({"kind":"position"})", std::nullopt, "missing field `position`"},
        {R"({"kind":"position","position":3,"number":"7"})", std::nullopt,
         "unknown field `number`, expected `position`"},
        {R"({"kind":"carNumber","number":"7","position":3})", std::nullopt,
         "unknown field `position`, expected `number`"},
        {R"({"kind":"carNumber","number":7})", std::nullopt, "invalid type: integer `7`, expected a string"},
        {R"({"kind":"position","position":70000})", std::nullopt, "invalid value: integer `70000`, expected u16"},
        {R"({"kind":"incident","position":1})", std::nullopt, "unknown field `position`, there are no fields"},
        {R"({"kind":"pace"})", std::nullopt,
         "unknown variant `pace`, expected one of `position`, `carNumber`, `leader`, `incident`, `mostExciting`"},
        {R"({"position":1})", std::nullopt, "missing field `kind`"},
        {R"(["position",1,2])", std::nullopt, "invalid length 2, expected 1 element in sequence"},
        {R"("leader")", std::nullopt, "invalid type: string \"leader\", expected internally tagged enum CameraFocus"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The parse result is dereferenced unchecked, so each text has to be well-formed JSON and
        // the refusals come from the reader. For example, 70000 is a valid JSON number but lies
        // above 65535, the top of u16.
        const auto focus = read_camera_focus(*core::parse_strict(c.text));
        if (c.read) {
            ASSERT_TRUE(focus) << focus.error().message;
            EXPECT_EQ(*focus, *c.read);
        } else {
            // ASSERT ends the test here, since a successful result has no error for the next line
            // to read.
            ASSERT_FALSE(focus);
            EXPECT_EQ(focus.error().message, c.message);
        }
    }
}

}  // namespace
}  // namespace zv::sim_controls
