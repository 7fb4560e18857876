/*
 * Checks the JSON text that write_camera_group appends for a camera group. One test compares whole
 * texts byte for byte, starting from an empty string each time. The other writes two groups into
 * one string, where the caller supplies the brackets and the comma.
 */
#include "sim_controls/camera_group.hpp"

#include <gtest/gtest.h>

namespace zv::sim_controls {
namespace {

std::string written(const CameraGroup& group) {
    std::string out;
    write_camera_group(out, group);
    return out;
}

TEST(CameraGroupRecord, WritesTheFixedCompactForm) {
    struct Case {
        const char* what;
        CameraGroup group;
        const char* json;
    };
    const Case cases[] = {
        {"cameras in order", {3, "TV1", {{1, "Cam A"}, {2, "Cam B"}}},
         R"({"id":3,"name":"TV1","cameras":[{"id":1,"name":"Cam A"},{"id":2,"name":"Cam B"}]})"},
        {"no cameras", {0, "Empty", {}}, R"({"id":0,"name":"Empty","cameras":[]})"},
        {"unsigned numbers", {65535, "Hi", {{32768, "x"}}},
         R"({"id":65535,"name":"Hi","cameras":[{"id":32768,"name":"x"}]})"},
        {"escaped names", {1, "Pit \"lane\"\n", {{1, "a\\b/\x1f\xC3\xA9"}}},
         "{\"id\":1,\"name\":\"Pit \\\"lane\\\"\\n\",\"cameras\":[{\"id\":1,\"name\":\"a\\\\b/\\u001f\xC3\xA9\"}]}"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(written(c.group), c.json) << c.what;
        EXPECT_EQ(written(c.group), written(c.group)) << c.what;
    }
}

TEST(CameraGroupRecord, AppendsToWhatTheWriterHolds) {
    std::string out = "[";
    write_camera_group(out, {1, "a", {}});
    out += ',';
    write_camera_group(out, {2, "b", {}});
    out += ']';
    EXPECT_EQ(out, R"([{"id":1,"name":"a","cameras":[]},{"id":2,"name":"b","cameras":[]}])");
}

}  // namespace
}  // namespace zv::sim_controls
