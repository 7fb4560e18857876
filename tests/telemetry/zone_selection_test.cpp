// The braking zone selection check: which selections name exactly one
// well-formed zone of a zone list.

#include "telemetry/zone_selection.hpp"

#include <gtest/gtest.h>

namespace zv::telemetry {
namespace {

// Pairs of JSON texts, a selection and a zone list, go through validate_zone_selection, and a
// second test checks the limit on the size of the list. The helper here takes the parsed value
// without checking it, so each text in the table has to be valid JSON, even where the selection
// itself is to be refused.
core::Json json(std::string_view text) { return *core::parse_strict(text); }

TEST(ZoneSelection, AcceptsOnlyAUniqueWellFormedZone) {
    const std::string good = R"({"zoneNumber":2,"startDistPct":0.25,"endDistPct":0.5})";
    struct Case {
        const char* selection;
        std::string zones;
        bool accepted;
    };
    // A null selection means no zone is chosen and passes whatever the list is, even 7. Otherwise
    // the number must be an integer, so 2.0 and "2" fail, and exactly one zone must carry it. The
    // bounds may be integers or fractions from 0 to 1 with the start below the end. Zone numbers
    // run from 1 to 10000.
    const std::vector<Case> cases{
        {"null", "7", true},
        {"2", "[" + good + "]", true},
        {"2", R"([{"zoneNumber":2,"startDistPct":0,"endDistPct":1}])", true},
        {"2", R"([{"zoneNumber":2,"startDistPct":-0.0,"endDistPct":1.0}])", true},
        {"2.0", "[" + good + "]", false},
        {"\"2\"", "[" + good + "]", false},
        {"3", "[" + good + "]", false},
        {"2", "[" + good + "," + good + "]", false},
        {"2", "{}", false},
        {"2", "null", false},
        {"2", R"([{"zoneNumber":2,"startDistPct":0.5,"endDistPct":0.5}])", false},
        {"2", R"([{"zoneNumber":2,"startDistPct":0.6,"endDistPct":0.5}])", false},
        {"2", R"([{"zoneNumber":2,"startDistPct":0.1,"endDistPct":1.5}])", false},
        {"2", R"([{"zoneNumber":2,"startDistPct":"0.1","endDistPct":0.5}])", false},
        {"2", R"([{"zoneNumber":2,"endDistPct":0.5}])", false},
        // Every element must be well numbered, not only the selected one.
        {"2", "[" + good + R"(,{"zoneNumber":0}])", false},
        {"2", "[" + good + R"(,{"zoneNumber":10001}])", false},
        {"2", "[" + good + R"(,{"zoneNumber":1.0}])", false},
        {"2", "[" + good + R"(,{"startDistPct":0}])", false},
        {"2", "[" + good + R"(,[1]])", false},
        {"10000", R"([{"zoneNumber":10000,"startDistPct":0.1,"endDistPct":0.2}])", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(validate_zone_selection(json(c.selection), json(c.zones)), c.accepted)
            << c.selection << " in " << c.zones;
    }
}

TEST(ZoneSelection, AtMostTenThousandZones) {
    core::Json zones = core::Json::array();
    for (int i = 1; i <= 10'000; ++i) zones.push_back({{"zoneNumber", 1}, {"startDistPct", 0.1}, {"endDistPct", 0.2}});
    // Every zone was numbered 1, so this makes 2 unique. The many repeats of 1 do no harm, because
    // only the selected number has to be unique.
    zones[0]["zoneNumber"] = 2;
    EXPECT_TRUE(validate_zone_selection(core::Json(2), zones));
    // The 10,001st zone. The selected zone is still unique and well formed, and yet the list is
    // refused.
    zones.push_back({{"zoneNumber", 1}});
    EXPECT_FALSE(validate_zone_selection(core::Json(2), zones));
}

}  // namespace
}  // namespace zv::telemetry
