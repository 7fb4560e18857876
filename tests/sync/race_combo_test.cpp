// The race combination read from a race row, and how it rides along in a
// preparation's phases and in a programme context.

#include "sync/races/race_combo.hpp"

#include "live/lmu/content_registry.hpp"
#include "sync/races/race_preparation.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <stdexcept>

namespace zv::sync::race_combo_test {
namespace {

// Throws on bad text, so a typing error in a row fails the test instead of passing as a row
// without a combo.
core::Json parse(std::string_view text) {
    auto value = core::parse_strict(text);
    if (!value) throw std::runtime_error("bad test JSON");
    return std::move(*value);
}

// Keeps "no combo" apart from every text, so a table can expect nullopt for a refused row.
std::optional<std::string> combo_text(const RacePreparation& preparation) {
    if (!preparation.combo) return std::nullopt;
    return core::write_json(*preparation.combo);
}

// Starts from an empty preparation, so a combo in the result can only come from the row.
RacePreparation from_row(std::string_view row, std::optional<std::string> state = std::nullopt) {
    const core::Json race = parse(row);
    return race_row_combo(RacePreparation{}, std::move(state), &race);
}

// An id may be text or a whole number, must be above zero and is written out as text. Texts may
// have a plus sign and leading zeros and reach up to 18446744073709551615, one more is refused.
// Numbers stop earlier: 9223372036854775807 passes and 9223372036854775808 does not. The limit is
// on the value and not on the length, so a long run of zeros before a 1 is fine. The simulator's
// name is matched without regard to case and stored in lower case.
TEST(RaceRowCombo, IracingIdsFromTextsOrWholeNumbers) {
    const struct {
        const char* row;
        // Expected as written JSON, including the null layoutId that an iRacing combo has.
        std::optional<std::string> combo;
    } cases[] = {
        {R"({"sim":"iRacing","source_car_id":123,"iracing_track_id":"45"})",
         R"({"carId":"123","layoutId":null,"sim":"iracing","trackId":"45"})"},
        // The source track id goes first; sign and leading zeros stay as sent.
        {R"({"sim":"IRACING","source_car_id":"+007","source_track_id":"9","iracing_track_id":"45"})",
         R"({"carId":"+007","layoutId":null,"sim":"iracing","trackId":"9"})"},
        {R"({"sim":"iracing","source_car_id":9223372036854775807,"source_track_id":"18446744073709551615"})",
         R"({"carId":"9223372036854775807","layoutId":null,"sim":"iracing","trackId":"18446744073709551615"})"},
        {R"({"sim":"iracing","source_car_id":"0","source_track_id":"1"})", std::nullopt},
        {R"({"sim":"iracing","source_car_id":"-7","source_track_id":"1"})", std::nullopt},
        {R"({"sim":"iracing","source_car_id":"12a","source_track_id":"1"})", std::nullopt},
        {R"({"sim":"iracing","source_car_id":1.5,"source_track_id":"1"})", std::nullopt},
        {R"({"sim":"iracing","source_car_id":-7,"source_track_id":"1"})", std::nullopt},
        {R"({"sim":"iracing","source_car_id":"+","source_track_id":"1"})", std::nullopt},
        {R"({"sim":"iracing","source_car_id":"","source_track_id":"1"})", std::nullopt},
        {R"({"sim":"iracing","source_car_id":" 1","source_track_id":"1"})", std::nullopt},
        {R"({"sim":"iracing","source_car_id":9223372036854775808,"source_track_id":"1"})", std::nullopt},
        {R"({"sim":"iracing","source_car_id":"18446744073709551616","source_track_id":"1"})", std::nullopt},
        {R"({"sim":"iracing","source_car_id":"000000000000000000000001","source_track_id":"1"})",
         R"({"carId":"000000000000000000000001","layoutId":null,"sim":"iracing","trackId":"1"})"},
        {R"({"sim":"iracing","source_car_id":true,"source_track_id":"1"})", std::nullopt},
        {R"({"sim":"iracing","source_car_id":"1","source_track_id":null})", std::nullopt},
        // A bad source track id falls back to the iRacing one.
        {R"({"sim":"iracing","source_car_id":"1","source_track_id":"x","iracing_track_id":2})",
         R"({"carId":"1","layoutId":null,"sim":"iracing","trackId":"2"})"},
        {R"({"sim":"acc","source_car_id":"1","source_track_id":"1"})", std::nullopt},
        {R"({"sim":7,"source_car_id":"1","source_track_id":"1"})", std::nullopt},
        {R"({"source_car_id":"1","source_track_id":"1"})", std::nullopt},
        {R"(["iracing"])", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(combo_text(from_row(c.row)), c.combo) << c.row;
}

// Here the ids are looked up in the content registry, so well-formed ids are not enough: car,
// track and layout all have to be known.
TEST(RaceRowCombo, LeMansUltimateOnlyForRegisteredContent) {
    const auto* registry = live::lmu::content_registry();
    // Stops the test if there is no registry, as the next lines read from it.
    ASSERT_NE(registry, nullptr);
    // Takes the first car and track the registry holds, so the test does not depend on particular
    // content; both lists must have at least one entry.
    const auto& car = registry->cars().front().car_id;
    const auto& track = registry->tracks().front();
    const core::Json known = core::Json{{"sim", "Le Mans Ultimate"},
                                        {"source_car_id", car},
                                        {"source_track_id", track.track_id},
                                        {"source_layout_id", track.layout_id}};
    const auto preparation = race_row_combo(RacePreparation{}, std::nullopt, &known);
    ASSERT_TRUE(preparation.combo.has_value());
    EXPECT_EQ(*preparation.combo, (core::Json{{"carId", car},
                                              {"layoutId", track.layout_id},
                                              {"sim", "lmu"},
                                              {"trackId", track.track_id}}));

    // Together with the spelling above, three names lead to a combo, whatever their case and
    // separators.
    for (const char* sim : {"lmu", "LE_MANS_ULTIMATE"}) {
        core::Json row = known;
        row["sim"] = sim;
        EXPECT_TRUE(race_row_combo(RacePreparation{}, std::nullopt, &row).combo.has_value()) << sim;
    }
    // Each row spoils one member of a row that is otherwise accepted. A null layout is refused
    // here, although iRacing combos have one, and so is a numeric track id, which iRacing rows may
    // use.
    const struct {
        const char* member;
        core::Json value;
    } refused[] = {
        {"source_car_id", "Unknown/Car"},
        {"source_layout_id", "no-such-layout"},
        {"source_layout_id", nullptr},
        {"source_track_id", 5},
    };
    for (const auto& r : refused) {
        core::Json row = known;
        row[r.member] = r.value;
        EXPECT_FALSE(race_row_combo(RacePreparation{}, std::nullopt, &row).combo.has_value()) << r.member;
    }
}

// The result depends on the arguments alone: neither the state nor the combo the preparation had
// before survives.
TEST(RaceRowCombo, StateDefaultsToConfirmedAndAnEarlierComboIsDropped) {
    RacePreparation earlier;
    earlier.combo = core::Json{{"sim", "iracing"}};
    earlier.context_state = "needs_confirmation";
    // No state gives "confirmed" and no race row gives no combo, even though the earlier
    // preparation had other values for both.
    const auto cleared = race_row_combo(earlier, std::nullopt, nullptr);
    EXPECT_EQ(cleared.context_state, "confirmed");
    EXPECT_FALSE(cleared.combo.has_value());
    EXPECT_EQ(race_row_combo(earlier, "needs_confirmation", nullptr).context_state, "needs_confirmation");
}

TEST(ProgrammeContext, EveryPhaseCarriesIt) {
    const auto iracing = from_row(R"({"sim":"iracing","source_car_id":"1","source_track_id":"2"})");
    // Without ids there is no combo, but the state is still confirmed; the two are independent of
    // each other.
    const auto no_combo = from_row(R"({"sim":"iracing"})");
    const auto unconfirmed = from_row(R"({"sim":"iracing"})", "needs_confirmation");
    const std::vector<core::Json> phases = {parse(R"({"id":"p1","name":"FP1"})"), parse(R"({"id":"p2"})")};
    const struct {
        const char* name;
        RacePreparation preparation;
        const char* context;
    } cases[] = {
        {"confirmed with combo", iracing,
         R"({"combo":{"carId":"1","layoutId":null,"sim":"iracing","trackId":"2"},"state":"confirmed"})"},
        {"confirmed without combo", no_combo, R"({"combo":null,"state":"confirmed"})"},
        {"unconfirmed without combo", unconfirmed, R"({"combo":null,"state":"needs_confirmation"})"},
    };
    // Copied on purpose of the next line, which puts the phases into the row's preparation while
    // the table is const.
    for (auto c : cases) {
        c.preparation.phases = phases;
        // The context becomes the first member of each phase and the other members keep their
        // order. In the format text {0} is filled in twice, once per phase, and doubled braces
        // print as single ones.
        EXPECT_EQ(core::write_json(attach_programme_context(c.preparation)),
                  fmt::format(R"([{{"_divuvedProgrammeContext":{0},"id":"p1","name":"FP1"}},)"
                              R"({{"_divuvedProgrammeContext":{0},"id":"p2"}}])",
                              c.context))
            << c.name;
    }

    // A context already there is replaced in place; a phase that is no object is left alone.
    auto replaced = unconfirmed;
    // The old context stands between two other members, which shows that the new one takes its
    // position and does not move to the front.
    replaced.phases = {parse(R"({"a":1,"_divuvedProgrammeContext":{"state":"old"},"z":2})")};
    EXPECT_EQ(core::write_json(attach_programme_context(replaced)),
              R"([{"a":1,"_divuvedProgrammeContext":{"combo":null,"state":"needs_confirmation"},"z":2}])");
    // The bare text comes back unchanged and does not keep the phase after it from getting its
    // context.
    replaced.phases = {parse(R"("text")"), parse(R"({"id":"p2"})")};
    EXPECT_EQ(core::write_json(attach_programme_context(replaced)),
              R"(["text",{"_divuvedProgrammeContext":{"combo":null,"state":"needs_confirmation"},"id":"p2"}])");
    replaced.phases.clear();
    EXPECT_EQ(core::write_json(attach_programme_context(replaced)), "[]");

    // Read back, the context comes from the first phase carrying it and no phase keeps it.
    auto carried = iracing;
    // The first phase cannot carry a context, so reading back has to look past it to p1.
    carried.phases = {parse(R"("text")"), parse(R"({"id":"p1"})"), parse(R"({"id":"p2"})")};
    const auto back = build_race_preparation("prep", "race", "t", attach_programme_context(carried));
    ASSERT_TRUE(back.has_value());
    // Equal to the phases before the context was attached, so the added member is gone from both
    // objects and the bare text is kept.
    EXPECT_EQ(back->phases, carried.phases);
    EXPECT_EQ(back->combo, carried.combo);
    EXPECT_TRUE(is_context_confirmed(*back));
}

TEST(ProgrammeContext, V2ComboOnlyWhileTheContextIsConfirmed) {
    const auto confirmed = from_row(R"({"sim":"iracing","source_car_id":"1","source_track_id":"2"})");
    // Keeps the combo and changes only the state, so the missing combo further down is due to the
    // state.
    auto unconfirmed = confirmed;
    unconfirmed.context_state = "needs_confirmation";
    // The plan already has an old combo, which must not survive in either state.
    const core::Json plan = parse(R"({"_v2Combo":{"stale":true},"stint":{}})");

    // A confirmed preparation puts its own combo in the place of the old one.
    EXPECT_EQ(core::write_json(set_v2_combo(confirmed, plan)),
              R"({"_v2Combo":{"carId":"1","layoutId":null,"sim":"iracing","trackId":"2"},"stint":{}})");
    // The member is removed altogether and not set to null, although this preparation still has a
    // combo.
    EXPECT_EQ(core::write_json(set_v2_combo(unconfirmed, plan)), R"({"stint":{}})");
    // A plan that is no object has no place for the member and comes back as it was.
    EXPECT_EQ(set_v2_combo(confirmed, parse("[1,2]")), parse("[1,2]"));
    EXPECT_TRUE(is_context_confirmed(confirmed));
    EXPECT_FALSE(is_context_confirmed(unconfirmed));
}

}  // namespace
}  // namespace zv::sync::race_combo_test
