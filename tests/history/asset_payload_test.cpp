// The track asset records: the untagged data, the strict reply, the stored
// outline texts and the outline's rules; and the scope input of requests
// read as JSON values.

#include "history/asset_payload.hpp"
#include "history/lap_request.hpp"

#include "core/json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zv::history {
namespace {

constexpr const char* kAssetOwner = "6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b";

// Text that is not JSON at all throws here, so the EXPECT_FALSE checks below can only be met by a
// reader turning down well-formed JSON.
core::Json parsed_json(const std::string& text) {
    auto json = core::parse_strict(text);
    if (!json) throw std::runtime_error(text);
    return *json;
}

// Both arguments are spliced in as raw JSON, so an owner has to bring its own quotes, and the bare
// word null gives a JSON null. The key order matters too: the write-back check compares whole
// texts against what this builds.
std::string reply_with(const std::string& data, const std::string& owner = std::string("\"") + kAssetOwner + "\"") {
    return R"({"schemaVersion":1,"contract":"divuved-history-assets-v1","ownerId":)" + owner +
           R"(,"layout":{"sim":"iracing","trackId":163,"trackConfig":null},"kind":"ribbon","data":)" + data + "}";
}

TEST(AssetReplyRecord, DataIsARibbonOrAnOutline) {
    const auto ribbon = read_asset_reply(parsed_json(reply_with(R"({"gzipBase64":"H4s=","sha256":"ab"})")));
    ASSERT_TRUE(ribbon) << ribbon.error().message;
    ASSERT_TRUE(ribbon->data);
    EXPECT_EQ(std::get<AssetRibbon>(*ribbon->data).gzip_base64, "H4s=");
    EXPECT_FALSE(ribbon->layout.track_config);
    // A comparison of text, not of parsed values: key order, spacing and the explicit null for
    // trackConfig all have to come back exactly as they were read.
    EXPECT_EQ(write_asset_reply(*ribbon), reply_with(R"({"gzipBase64":"H4s=","sha256":"ab"})"));

    // The same ribbon as a bare array, where position decides the field: gzipBase64 first, then
    // sha256.
    const auto positional = read_asset_reply(parsed_json(reply_with(R"(["H4s=","ab"])")));
    ASSERT_TRUE(positional && positional->data);
    EXPECT_TRUE(std::holds_alternative<AssetRibbon>(*positional->data));

    // The two point forms may be mixed within one outline. The second point is an array read as x,
    // y, distPct, so [1,0.25,1] gives x 1, y 0.25 and distance 1.
    const auto outline = read_asset_reply(parsed_json(
        reply_with(R"({"points":[{"x":0,"y":0.5,"distPct":0},[1,0.25,1]],)"
                   R"("bounds":{"minX":0,"maxX":1,"minY":0,"maxY":1}})")));
    ASSERT_TRUE(outline && outline->data);
    const auto& line = std::get<AssetOutline>(*outline->data);
    ASSERT_EQ(line.points.size(), 2u);
    EXPECT_EQ(line.points[1], (AssetPoint{.x = 1.0, .y = 0.25, .dist_pct = 1.0}));
    EXPECT_TRUE(is_valid_asset_outline(line));

    // Null data is a successful read that carries nothing, not an error.
    EXPECT_FALSE(read_asset_reply(parsed_json(reply_with("null")))->data);
    // Owner ids in other standard forms, written back hyphenated.
    for (const char* owner : {"\"6F1C2B3A-4D5E-4F60-8A7B-9C0D1E2F3A4B\"", "\"6f1c2b3a4d5e4f608a7b9c0d1e2f3a4b\"",
                              "\"{6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b}\"",
                              "\"urn:uuid:6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b\""}) {
        // Compared as parsed ids rather than as text, so upper case, missing hyphens, braces and
        // the urn prefix must all lead to the one value.
        const auto read = read_asset_reply(parsed_json(reply_with("null", owner)));
        ASSERT_TRUE(read) << owner;
        EXPECT_EQ(read->owner_id, core::parse_uuid(kAssetOwner));
    }
    // A null owner is accepted, but the key itself is required: a text further down that leaves
    // ownerId out is refused.
    EXPECT_FALSE(read_asset_reply(parsed_json(reply_with("null", "null")))->owner_id);

    // This object holds the complete key sets of both variants. Each variant refuses the other's
    // keys as extra, so neither matches and the error names the untagged enum instead of a single
    // field.
    const auto refused = read_asset_reply(parsed_json(
        reply_with(R"({"gzipBase64":"H4s=","sha256":"ab","points":[],"bounds":{"minX":0,"maxX":1,"minY":0,"maxY":1}})")));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("data did not match any variant of untagged enum AssetData"), std::string::npos)
        << refused.error().message;
    // In order: an extra key inside the ribbon, an owner that is no id, a layout without
    // trackConfig, a kind in the wrong case, no ownerId key, and an extra key at the top level. A
    // nullable field still has to be written out as null.
    for (const std::string& text : {
             reply_with(R"({"gzipBase64":"H4s=","sha256":"ab","extra":1})"),
             reply_with("null", "\"not-a-uuid\""),
             std::string(R"({"schemaVersion":1,"contract":"c","ownerId":null,"layout":{"sim":"iracing","trackId":1},)"
                         R"("kind":"ribbon","data":null})"),
             std::string(R"({"schemaVersion":1,"contract":"c","ownerId":null,"layout":{"sim":"iracing","trackId":1,)"
                         R"("trackConfig":null},"kind":"Ribbon","data":null})"),
             std::string(R"({"schemaVersion":1,"contract":"c","layout":{"sim":"iracing","trackId":1,)"
                         R"("trackConfig":null},"kind":"ribbon","data":null})"),
             std::string(R"({"schemaVersion":1,"contract":"c","ownerId":null,"layout":{"sim":"iracing","trackId":1,)"
                         R"("trackConfig":null},"kind":"ribbon","data":null,"extra":0})"),
         }) {
        EXPECT_FALSE(read_asset_reply(parsed_json(text))) << text;
    }
}

TEST(AssetLayoutRecord, TrackIdAndConfiguration) {
    // An empty configuration is valid. The length limit is inclusive: 512 characters pass and 513
    // do not.
    EXPECT_TRUE(is_valid_asset_layout({.sim = core::SimulatorKind::lmu, .track_id = 1, .track_config = ""}));
    EXPECT_TRUE(is_valid_asset_layout({.sim = core::SimulatorKind::lmu, .track_id = 1,
                                       .track_config = std::string(512, 'c')}));
    EXPECT_FALSE(is_valid_asset_layout({.sim = core::SimulatorKind::lmu, .track_id = 1,
                                        .track_config = std::string(513, 'c')}));
    // The explicit length of 3 keeps the embedded NUL in the string; built from the literal alone
    // it would end after "a" and test nothing.
    EXPECT_FALSE(is_valid_asset_layout({.sim = core::SimulatorKind::lmu, .track_id = 1,
                                        .track_config = std::string("a\0b", 3)}));
    EXPECT_FALSE(is_valid_asset_layout({.sim = core::SimulatorKind::lmu, .track_id = 0, .track_config = std::nullopt}));
}

// Points run along a straight line from the origin and stop short of its end, because i / points
// stays below 1. With 3 points the distances are 0, 1/3 and 2/3, and x is half of each, inside the
// bounds of 0 to 0.5.
AssetOutline square(std::size_t points) {
    AssetOutline outline{.points = {}, .bounds = {.min_x = 0.0, .max_x = 0.5, .min_y = 0.0, .max_y = 1.0}};
    for (std::size_t i = 0; i < points; ++i) {
        const double f = static_cast<double>(i) / static_cast<double>(points);
        outline.points.push_back({.x = 0.5 * f, .y = f, .dist_pct = f});
    }
    return outline;
}

TEST(AssetOutlineRule, CountsBoundsAndOrder) {
    struct Case {
        const char* name;
        AssetOutline outline;
        bool valid;
    };
    // Takes the outline by value and returns the changed copy, so each row starts from a fresh
    // square and differs only in what its lambda sets.
    auto with = [](AssetOutline outline, auto change) {
        change(outline);
        return outline;
    };
    // The slack rows measure against a max_x of 0.5: an overshoot of 0.0000005 is tolerated, one
    // of 0.000002 is not. Distances may repeat but not fall, so 0.1 after 1/3 is refused.
    const std::vector<Case> cases{
        {"2 points", square(2), true},
        {"100,000 points", square(100'000), true},
        {"1 point", square(1), false},
        {"100,001 points", square(100'001), false},
        {"flat bounds", with(square(3), [](AssetOutline& o) { o.bounds.max_x = o.bounds.min_x; }), false},
        {"x just within the slack", with(square(3), [](AssetOutline& o) { o.points[1].x = 0.5000005; }), true},
        {"x past the slack", with(square(3), [](AssetOutline& o) { o.points[1].x = 0.500002; }), false},
        {"x above 1 with bounds to 1",
         with(square(3), [](AssetOutline& o) {
             // With the bounds widened to 1, the point oversteps them by only 0.0000001, less than
             // the slack accepted above. It is still refused, because the slack does not stretch
             // the limit of 1 on the coordinate itself.
             o.bounds.max_x = 1.0;
             o.points[1].x = 1.0000001;
         }),
         false},
        {"equal distance", with(square(3), [](AssetOutline& o) { o.points[2].dist_pct = o.points[1].dist_pct; }), true},
        {"distance back", with(square(3), [](AssetOutline& o) { o.points[2].dist_pct = 0.1; }), false},
        {"negative zero", with(square(3), [](AssetOutline& o) { o.points[0].x = -0.0; }), true},
        {"NaN", with(square(3), [](AssetOutline& o) { o.points[1].y = std::nan(""); }), false},
        {"bounds past 1", with(square(3), [](AssetOutline& o) { o.bounds.max_y = 1.5; }), false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_valid_asset_outline(c.outline), c.valid) << c.name;
}

TEST(StoredOutlineTexts, PointsAndBoundsRead) {
    const auto points = read_asset_points_text(R"([{"x":0,"y":0,"distPct":0},{"x":1,"y":1,"distPct":1}])");
    ASSERT_TRUE(points);
    EXPECT_EQ(points->size(), 2u);
    // Each stored point needs its distPct, and a lone point outside a list is refused as well.
    EXPECT_FALSE(read_asset_points_text(R"([{"x":0,"y":0}])"));
    EXPECT_FALSE(read_asset_points_text(R"({"x":0,"y":0,"distPct":0})"));
    EXPECT_TRUE(read_asset_bounds_text(R"({"minX":0,"maxX":1,"minY":0,"maxY":1})"));
    EXPECT_FALSE(read_asset_bounds_text(R"({"minX":0,"maxX":1,"minY":0})"));
}

TEST(ScopeInputValue, ObjectOrFourValues) {
    // A left-out ownerId reads as absent here, unlike in the asset reply. The epoch is the largest
    // unsigned 64-bit value, which a detour through double would round up to 2^64.
    const auto object = decode_scope_input(
        parsed_json(R"({"environment":"production:abc","workspaceId":"w","accountEpoch":18446744073709551615})"));
    ASSERT_TRUE(object) << object.error().message;
    EXPECT_FALSE(object->owner_id);
    EXPECT_EQ(object->account_epoch, 18446744073709551615u);
    // By position: owner, environment, workspace, epoch. The array form needs exactly four values,
    // so three and five are both refused.
    const auto array = decode_scope_input(parsed_json(R"(["o","production:abc","w",3])"));
    ASSERT_TRUE(array) << array.error().message;
    EXPECT_EQ(array->owner_id, "o");
    const auto short_array = decode_scope_input(parsed_json(R"(["o","production:abc","w"])"));
    ASSERT_FALSE(short_array);
    EXPECT_NE(short_array.error().message.find("struct ScopeInput with 4 elements"), std::string::npos)
        << short_array.error().message;
    EXPECT_FALSE(decode_scope_input(parsed_json(R"(["o","production:abc","w",3,4])")));
    // All the required keys are present, so the stray "workspace" key alone causes the refusal.
    EXPECT_FALSE(decode_scope_input(
        parsed_json(R"({"environment":"e","workspace":"w","workspaceId":"w","accountEpoch":1})")));
    // The epoch must be written as an integer: 1.0 is refused although its value is whole.
    EXPECT_FALSE(decode_scope_input(parsed_json(R"({"environment":"e","workspaceId":"w","accountEpoch":1.0})")));
    EXPECT_FALSE(decode_scope_input(parsed_json(R"({"environment":"e","workspaceId":"w","accountEpoch":-1})")));
    EXPECT_FALSE(decode_scope_input(parsed_json(R"("scope")")));
}

}  // namespace
}  // namespace zv::history
