/*
 * Checks two parts of marker input: which keys a marker mutation may carry, and how a marker
 * source mode is read. The key check depends on the mutation variant and looks at names only, not
 * at whether a value is present or well typed. The mode reader takes a text or an object with one
 * key, and how strict it is about that key's value depends on the record it is read for. Error
 * messages are compared in full, so their wording and the order of the names listed are part of
 * the contract.
 */
#include "sim_controls/marker_fields.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zv::sim_controls {
namespace {

// A text that doesn't parse fails the test here and yields a default Json, so the calling loop can
// go on without dereferencing an empty result.
core::Json parsed(const std::string& text) {
    auto value = core::parse_strict(text);
    EXPECT_TRUE(value) << text;
    return value ? *value : core::Json();
}

TEST(MarkerMutationFields, ClosedSetPerVariant) {
    const auto create = MarkerMutationVariant::create;
    const auto by_id = MarkerMutationVariant::by_id;
    // `revision` and `contextGeneration` are accepted by both variants, while `label` belongs to
    // create and `markerId` to by_id. Names must match exactly: `markerID` and `markerId` with a
    // trailing space are both refused.
    const struct {
        const char* text;
        MarkerMutationVariant variant;
        bool accepted;
    } cases[] = {
        {R"({"label":"T1","mode":"now","secondsBack":5,"revision":2,"contextGeneration":9})", create, true},
        {R"({"label":"T1"})", create, true},  // missing keys are the value reader's concern
        {R"({"label":"T1","markerId":"m"})", create, false},
        {R"({"markerId":"m","revision":2,"contextGeneration":9})", by_id, true},
        {R"({"markerID":"m","revision":2,"contextGeneration":9})", by_id, false},
        {R"({"markerId":"m","label":"T1"})", by_id, false},
        {R"({"markerId ":"m"})", by_id, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(check_marker_mutation_fields(parsed(c.text), c.variant).has_value(), c.accepted) << c.text;
    }
    // An empty array holds no unknown key, yet it is refused because the fields have to come as an
    // object.
    EXPECT_FALSE(check_marker_mutation_fields(parsed("[]"), by_id));
}

TEST(MarkerMutationFields, UnknownFieldErrorListsTheVariantsKeysInOrder) {
    // `label` is allowed for create, so the error names the second key and lists the create keys,
    // not those of the other variant.
    const auto create = check_marker_mutation_fields(parsed(R"({"label":"T1","markerId":"m"})"),
                                                     MarkerMutationVariant::create);
    ASSERT_FALSE(create);
    EXPECT_EQ(create.error().kind, core::JsonErrorKind::UnknownField);
    EXPECT_EQ(create.error().message,
              "unknown field `markerId`, expected one of `label`, `mode`, `secondsBack`, `revision`, "
              "`contextGeneration`");
    const auto by_id = check_marker_mutation_fields(parsed(R"({"MarkerId":"m"})"), MarkerMutationVariant::by_id);
    ASSERT_FALSE(by_id);
    EXPECT_EQ(by_id.error().message,
              "unknown field `MarkerId`, expected one of `markerId`, `revision`, `contextGeneration`");
}

}  // namespace
}  // namespace zv::sim_controls

namespace zv::sim_controls {
namespace {

TEST(MarkerSourceModeRead, TextsAndTheirOneKeyObjects) {
    const auto operate = MarkerModeRecord::operate;
    const auto create = MarkerModeRecord::create_mutation;
    // The two records differ on one form: `{"live":{}}` reads as live for create_mutation but is
    // refused for operate. An object with something in it is refused even for create_mutation. The
    // key count matters as well, so an empty object and one naming both modes get the same
    // message.
    const struct {
        const char* text;
        MarkerModeRecord record;
        // The mode expected, or empty when the read must fail with `message`.
        std::optional<MarkerSourceMode> read;
        const char* message;
    } cases[] = {
        {R"("replay")", operate, MarkerSourceMode::replay, ""},
        {R"("live")", create, MarkerSourceMode::live, ""},
        {R"({"live":null})", operate, MarkerSourceMode::live, ""},
        {R"({"live":{}})", create, MarkerSourceMode::live, ""},
        {R"({"live":{}})", operate, std::nullopt, "invalid type: map, expected unit variant"},
        {R"({"live":{"x":1}})", create, std::nullopt, "invalid type: map, expected unit variant"},
        {R"({"live":1})", operate, std::nullopt, "invalid type: integer `1`, expected unit variant"},
        {R"("Replay")", operate, std::nullopt, "unknown variant `Replay`, expected `live` or `replay`"},
        {R"("both")", create, std::nullopt, "unknown variant `both`, expected `live` or `replay`"},
        {R"({"both":null})", operate, std::nullopt, "unknown variant `both`, expected `live` or `replay`"},
        {R"({})", create, std::nullopt, "invalid value: map, expected map with a single key"},
        {R"({"live":null,"replay":null})", operate, std::nullopt, "invalid value: map, expected map with a single key"},
        {R"(1)", operate, std::nullopt, "invalid type: integer `1`, expected string or map"},
        {R"(null)", create, std::nullopt, "invalid type: null, expected string or map"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The same text can have two outcomes, so a new row has to name the record it is meant
        // for.
        const auto mode = read_marker_source_mode(parsed(c.text), c.record);
        if (c.read) {
            ASSERT_TRUE(mode) << mode.error().message;
            EXPECT_EQ(*mode, *c.read);
        } else {
            ASSERT_FALSE(mode);
            EXPECT_EQ(mode.error().message, c.message);
        }
    }
}

}  // namespace
}  // namespace zv::sim_controls
