// Reading the selectors of stored context: which form each value reads as,
// and what a list answers when an element reads as none.

#include "engineer/context_selectors.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace zv::engineer {
namespace {

// Checks how JSON becomes context selectors. A pattern with placeholders is expanded by
// selector_text, parsed by selector_json and handed to a reader: read_context_selector for one
// value, read_context_selectors for a list, read_phase_context_selector for the phase form alone.
// The list reader answers one fixed message when an element fits no form, while the phase reader
// names what is wrong. The tests compare the variant's index, the values held or the message.
constexpr std::string_view kSelectorUuidA = "3f0a6a0e-7d3c-4b1e-9d7e-0c2b1a4f5e6d";
constexpr std::string_view kSelectorUuidB = "8b1c2d3e-4f50-4617-8a9b-0c1d2e3f4a5b";

// The text with $A and $B replaced by two canonical ids and $D by a digest.
std::string selector_text(std::string_view pattern) {
    std::string out;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '$' && i + 1 < pattern.size()) {
            // Steps onto the token here and past it with the loop's own increment. A token other
            // than A, B or D adds nothing, so `$X` disappears from the text; a `$` at the very end
            // fails the bound check above and is copied as it is.
            const char token = pattern[++i];
            if (token == 'A') out += kSelectorUuidA;
            if (token == 'B') out += kSelectorUuidB;
            if (token == 'D') out += std::string(64, 'c');
            continue;
        }
        out += pattern[i];
    }
    return out;
}

// A parse failure is recorded with EXPECT, since ASSERT cannot be used in a function that returns
// a value. The caller then goes on with a default Json, and the message shows the pattern before
// its placeholders are replaced.
core::Json selector_json(std::string_view pattern) {
    auto parsed = core::parse_strict(selector_text(pattern));
    EXPECT_TRUE(parsed) << pattern;
    return parsed ? std::move(*parsed) : core::Json();
}

constexpr std::string_view kLapObject =
    R"({"source":"local","sessionId":"$A","lapId":"$B","sim":"iracing","compressedSha256":"$D","decodedSha256":"$D"})";

TEST(ContextSelectorRead, EachValueReadsAsTheFirstFormThatFits) {
    struct Case {
        std::string_view json;
        std::size_t form;  // index in ContextSelector
    };
    // Kept in a named string because Case holds views, which would dangle on a temporary.
    // selector_json expands it a second time, which changes nothing as no `$` is left. Start and
    // end are both 1160, so a zone with equal bounds must read.
    const std::string zone = selector_text(
        std::string(R"({"source":"selection","selectionId":"$A","lap":)") + std::string(kLapObject) +
        R"(,"selection":{"channel":"yawRate","kind":"zone","start":1160,"end":1160}})");
    // The order of the forms decides the index: lap 0, setup 1, race 2, phase 3, selection 4, page
    // 5. Where a value fits two forms the lower index wins, so moving a form within the variant
    // changes these numbers.
    const std::vector<Case> cases = {
        {kLapObject, 0},
        // The lap's source is free text until the selector is checked.
        {R"({"source":"remote","sessionId":"$A","lapId":"$A","sim":"x","metadataRevision":null,"compressedSha256":"","decodedSha256":""})",
         0},
        {R"(["cloud","$A","$B","lmu",null,"$D","$D"])", 0},
        {R"({"resourceDigest":"$D","source":"setup","setupId":"$A","versionId":"$B","sim":"lmu"})", 1},
        {R"(["setup","$A","$B","lmu","$D"])", 1},
        {R"({"source":"race","raceEventId":"$A","revision":"$D"})", 2},
        {R"({"source":{"race":null},"raceEventId":"$A","revision":"$D"})", 2},
        {R"(["race","$A","$D"])", 2},
        // Fails as a race (unlisted key) and reads as a phase.
        {R"({"source":"phase","raceEventId":"$A","preparationId":"$B","phaseId":"$B","revision":"$D"})", 3},
        // Five texts in a row fit the setup form first, whose source is free text.
        {R"(["phase","$A","$B","$A","$D"])", 1},
        {zone, 4},
        {R"({"source":"selection","selectionId":"$A","lap":["local","$A","$B","iracing",null,"$D","$D"],"selection":{"kind":"point","channel":"speed","at":65535}})",
         4},
        {R"({"source":"page","page":"engineer"})", 5},
        {R"(["page",{"home":null}])", 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        auto selector = read_context_selector(selector_json(c.json));
        ASSERT_TRUE(selector) << selector.error().message;
        EXPECT_EQ(selector->index(), c.form);
    }
}

TEST(ContextSelectorRead, KeepsTheValuesOfEachForm) {
    // The phase object lists its keys in reverse with `source` last, so fields have to be matched
    // by name and not by position. Its preparation id differs from the other two ids, which shows
    // a swap with either.
    auto list = read_context_selectors(selector_json(
        R"([{"revision":"$D","phaseId":"$A","preparationId":"$B","raceEventId":"$A","source":"phase"},)"
        R"({"source":"page","page":"controls"},)"
        R"({"source":"selection","selectionId":"$B","lap":)" +
        std::string(kLapObject) + R"(,"selection":{"kind":"range","channel":"steering","start":10,"end":10000}}])"));
    ASSERT_TRUE(list) << list.error().message;
    ASSERT_EQ(list->size(), 3u);
    const auto& phase = std::get<PhaseContextSelector>((*list)[0]);
    EXPECT_EQ(phase, (PhaseContextSelector{.race_event_id = std::string(kSelectorUuidA),
                                           .preparation_id = std::string(kSelectorUuidB),
                                           .phase_id = std::string(kSelectorUuidA),
                                           .revision = std::string(64, 'c')}));
    EXPECT_EQ(std::get<PageContextSelector>((*list)[1]).page, ContextPage::controls);
    const auto& spatial = std::get<SpatialContextSelector>((*list)[2]);
    EXPECT_EQ(spatial.selection_id, kSelectorUuidB);
    EXPECT_EQ(spatial.lap.session_id, kSelectorUuidA);
    // kLapObject has no metadataRevision key, and the missing key reads as an empty optional
    // rather than a failure.
    EXPECT_FALSE(spatial.lap.metadata_revision);
    EXPECT_EQ(spatial.selection, (SpatialSelection{.kind = SpatialSelectionKind::range,
                                                   .channel = SelectionChannel::steering,
                                                   .start = 10,
                                                   .end = 10000}));
}

TEST(ContextSelectorRead, AnElementThatFitsNoFormFailsTheWholeList) {
    const std::string spatial_head = R"({"source":"selection","selectionId":"$A","lap":)" + std::string(kLapObject);
    // These are near misses: wrong letter case, a key missing or too many, a value of another
    // type, an array one element short or long. The zone start of 70000 is refused, while the
    // first test reads a point at 65535.
    const std::vector<std::string> unreadable = {
        R"({"source":"page","page":"Engineer"})",
        R"({"source":"page"})",
        R"({"source":"phase","raceEventId":"$A","revision":"$D"})",
        R"({"raceEventId":"$A","revision":"$D"})",
        R"({"source":"race","raceEventId":"$A","preparationId":"$B","phaseId":"$B","revision":"$D"})",
        R"({"source":{"race":{}},"raceEventId":"$A","revision":"$D"})",
        R"({"source":"race","raceEventId":7,"revision":"$D"})",
        R"(["race","$A"])",
        R"(["race","$A","$D",null])",
        R"(["cloud","$A","$B","lmu","$D","$D"])",
        spatial_head + R"(,"selection":{"kind":"zone","channel":"speed","start":70000,"end":1}})",
        spatial_head + R"(,"selection":{"kind":"segment","channel":"speed","start":0,"end":1}})",
        spatial_head + R"(,"selection":{"kind":"point","channel":"Speed","at":1}})",
        spatial_head + R"(,"selection":{"kind":"point","channel":"speed","at":1,"end":2}})",
        spatial_head + R"(,"selection":["point","speed",1]})",
        spatial_head + R"(,"selection":{"kind":"point","channel":"speed","at":1},"note":"x"})",
        "\"race\"",
        "null",
    };
    for (const std::string& element : unreadable) {
        SCOPED_TRACE(element);
        // A readable element goes first, so the failure comes from the second one and must discard
        // what was already read.
        const std::string good = R"({"source":"race","raceEventId":"$A","revision":"$D"})";
        auto list = read_context_selectors(selector_json("[" + good + "," + element + "]"));
        ASSERT_FALSE(list);
        EXPECT_EQ(list.error().message, kNoContextSelectorForm);
    }
    // A single selector outside an array is refused, whereas an empty array is a valid list with
    // nothing in it.
    EXPECT_FALSE(read_context_selectors(selector_json(R"({"source":"page","page":"home"})")));
    auto empty = read_context_selectors(selector_json("[]"));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

TEST(ContextSelectorRead, APhaseSelectorNamesWhatIsWrong) {
    struct Case {
        std::string_view json;
        std::string_view message;
    };
    // Messages are compared whole, so the order of the field names inside them matters too. The
    // `race` case has exactly the keys of a phase, which leaves its source as the reason for the
    // refusal.
    const std::vector<Case> cases = {
        {R"({"source":"phase","raceEventId":"$A","preparationId":"$B","phaseId":"$B","revision":"$D","x":1})",
         "unknown field `x`, expected one of `source`, `raceEventId`, `preparationId`, `phaseId`, `revision`"},
        {R"({"source":"phase","raceEventId":"$A","preparationId":"$B","revision":"$D"})", "missing field `phaseId`"},
        {R"({"source":"race","raceEventId":"$A","preparationId":"$B","phaseId":"$B","revision":"$D"})",
         "unknown variant `race`, expected `phase`"},
        {R"(["phase","$A","$B","$A"])", "invalid length 4, expected struct PhaseContextSelector with 5 elements"},
        {R"({"source":"phase","raceEventId":"$A","preparationId":"$B","phaseId":1,"revision":"$D"})",
         "invalid type: integer `1`, expected a string"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        auto phase = read_phase_context_selector(selector_json(c.json));
        ASSERT_FALSE(phase);
        EXPECT_EQ(phase.error().message, c.message);
    }
    // The source may also be an object with the name as its key and null as its value. In the
    // array form phaseId is the fourth element, here $A.
    auto array = read_phase_context_selector(selector_json(R"([{"phase":null},"$A","$B","$A","$D"])"));
    ASSERT_TRUE(array) << array.error().message;
    EXPECT_EQ(array->phase_id, kSelectorUuidA);
    // Calls the parser directly: a repeated key is refused there, before a selector reader sees
    // the value, and selector_json would record that refusal as a test failure.
    auto duplicate = core::parse_strict(selector_text(R"({"source":"phase","source":"phase"})"));
    ASSERT_FALSE(duplicate);
    EXPECT_EQ(duplicate.error().message, "duplicate field `source`");
}

}  // namespace
}  // namespace zv::engineer
