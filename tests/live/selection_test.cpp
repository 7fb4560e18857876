/*
 * Feeds a content registry the loading-screen and navigation-state answers of the game and checks
 * whether it returns a match, given as a car index and a track index, or a refusal with a kind and
 * loggable fields. The tests start from answers built to match a registry entry and change them,
 * so a different outcome can be traced to that change. Later tests check the second stage, where
 * matched indices are compared with the vehicle and track names from shared memory, then the token
 * rules behind the refusal fields and the limit on reports of missing content.
 */
#include "live/lmu/content_registry.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/hash.hpp"
#include "support/content_registry_writer.hpp"
#include "support/lmu_service_answers.hpp"
#include "support/log_capture.hpp"

namespace zv::live::lmu {
namespace {

using core::Json;

// The digest handed to load is computed from the same text, so the two agree. If loading fails,
// value() throws and the test stops there instead of running on an empty registry.
LmuContentRegistry small_registry() {
    const std::string text = test::registry_text(test::invented_registry(test::RegistrySize::Small));
    return LmuContentRegistry::load(text, core::sha256_hex(text)).value();
}

// Car 1 and track 2 are used so that the expected indices are neither zero nor equal: a result
// left at its default, or one with car and track swapped, would fail the match cases.
TEST(ContentRegistrySelection, MatchesOnlyTheExactLoadedSelection) {
    const LmuContentRegistry registry = small_registry();
    const RegistryCar& car = registry.cars()[1];
    const RegistryTrack& track = registry.tracks()[2];
    // The part of the vehicle path that has to fit the registry, written with forward slashes.
    // Cases put their own prefix before it or cut off the leading "Installed/", which is 10
    // characters long; that is why substr(10) leaves "Vehicles/...".
    const std::string path_tail = "Installed/Vehicles/" + car.component + "/" + car.version + "/" + car.filename;

    // NoCar and NoTrack expect the same refusal kind and are told apart by the refusal's `which`
    // field; the other two refusals each have a kind of their own.
    enum class Want { Match, Unusable, NotLoaded, NoCar, NoTrack };
    struct Case {
        const char* name;
        std::function<void(Json& screen, Json& navigation)> change;
        Want want;
    };
    // Each change edits a matching pair of answers. A missing trackInfo or selectedCar makes the
    // answer unusable, whereas a selectedCar that is present but of the wrong type is a car that
    // is not found. Loading has to be the boolean false: the text "false" and a missing key both
    // count as not loaded. The lambdas capture the registry and path_tail by reference, so both
    // must outlive this table.
    const std::vector<Case> cases = {
        {"as the game answers", [](Json&, Json&) {}, Want::Match},
        {"forward slashes only", [&](Json& s, Json&) { s["selectedCar"]["vehFile"] = "D:/x/" + path_tail; },
         Want::Match},
        {"classes with a non-text element",
         [](Json& s, Json&) { s["selectedCar"]["classes"].push_back(5); }, Want::Match},
        {"one more segment after the filename",
         [&](Json& s, Json&) { s["selectedCar"]["vehFile"] = "D:/" + path_tail + "/extra"; }, Want::NoCar},
        {"a second Installed earlier in the path",
         [&](Json& s, Json&) { s["selectedCar"]["vehFile"] = "D:/Installed/old/" + path_tail; }, Want::NoCar},
        {"no Installed segment",
         [&](Json& s, Json&) { s["selectedCar"]["vehFile"] = path_tail.substr(std::string("Installed/").size()); },
         Want::NoCar},
        {"segments differ in case",
         [&](Json& s, Json&) { s["selectedCar"]["vehFile"] = "D:/installed/" + path_tail.substr(10); }, Want::NoCar},
        {"a class twice",
         [](Json& s, Json&) { s["selectedCar"]["classes"].push_back(s["selectedCar"]["classes"][0]); },
         Want::NoCar},
        {"no classes", [](Json& s, Json&) { s["selectedCar"].erase("classes"); }, Want::NoCar},
        {"other signature", [](Json& s, Json&) { s["selectedCar"]["sig"] = std::string(64, '0'); }, Want::NoCar},
        {"id of another car", [&](Json& s, Json&) { s["selectedCar"]["id"] = registry.cars()[0].api_id; },
         Want::NoCar},
        {"selectedCar not an object", [](Json& s, Json&) { s["selectedCar"] = "car"; }, Want::NoCar},
        {"layout of another track", [&](Json& s, Json&) { s["trackInfo"]["sceneDesc"] = "BELMORESRL"; },
         Want::NoTrack},
        {"track version as a number", [](Json& s, Json&) { s["trackInfo"]["version"] = 1.27; }, Want::NoTrack},
        {"still loading", [](Json&, Json& n) { n["loadingStatus"]["loading"] = true; }, Want::NotLoaded},
        {"loading as text", [](Json&, Json& n) { n["loadingStatus"]["loading"] = "false"; }, Want::NotLoaded},
        {"loading missing", [](Json&, Json& n) { n["loadingStatus"].erase("loading"); }, Want::NotLoaded},
        {"no loaded track", [](Json&, Json& n) { n["loadingStatus"].erase("track"); }, Want::NotLoaded},
        {"another layout loaded",
         [&](Json&, Json& n) { n["loadingStatus"]["track"]["sceneDesc"] = registry.tracks()[0].layout_id; },
         Want::NotLoaded},
        {"loaded track of another signature",
         [](Json&, Json& n) { n["loadingStatus"]["track"]["sig"] = std::string(64, '0'); }, Want::NotLoaded},
        {"navigation state not an object", [](Json&, Json& n) { n = Json::array(); }, Want::NotLoaded},
        {"no trackInfo", [](Json& s, Json&) { s.erase("trackInfo"); }, Want::Unusable},
        {"no selectedCar", [](Json& s, Json&) { s.erase("selectedCar"); }, Want::Unusable},
        {"answer not an object", [](Json& s, Json&) { s = Json::array({1}); }, Want::Unusable},
    };
    for (const auto& c : cases) {
        // Both answers are built anew for each case, because the change edits them in place and
        // would otherwise carry over into the next case.
        Json screen = test::loading_screen_answer(car, track);
        Json navigation = test::navigation_state_answer(track);
        c.change(screen, navigation);
        const SelectionOutcome outcome = registry.match_selection(screen, navigation);
        if (c.want == Want::Match) {
            // The assertion has to come before std::get, which throws when the variant holds the
            // other alternative.
            ASSERT_TRUE(std::holds_alternative<SelectionMatch>(outcome)) << c.name;
            EXPECT_EQ(std::get<SelectionMatch>(outcome).car, 1U) << c.name;
            EXPECT_EQ(std::get<SelectionMatch>(outcome).track, 2U) << c.name;
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<SelectionRefusal>(outcome)) << c.name;
        const auto& refusal = std::get<SelectionRefusal>(outcome);
        switch (c.want) {
            case Want::Unusable:
                EXPECT_EQ(refusal.kind, SelectionRefusalKind::ServiceAnswerUnusable) << c.name;
                break;
            case Want::NotLoaded: EXPECT_EQ(refusal.kind, SelectionRefusalKind::SelectionNotLoaded) << c.name; break;
            // Only NoCar and NoTrack reach this branch, since Match has already left through the
            // continue above.
            default:
                EXPECT_EQ(refusal.kind, SelectionRefusalKind::SelectionNotInRegistry) << c.name;
                EXPECT_EQ(refusal.which, c.want == Want::NoCar ? "car" : "track") << c.name;
        }
    }
}

// The car id and the layout are spoiled together. The refusal then names the car, so the car is
// judged before the track, while the track and layout fields are still filled in for the log.
TEST(ContentRegistrySelection, RefusalFieldsShowOnlySafeTokens) {
    const LmuContentRegistry registry = small_registry();
    const RegistryTrack& track = registry.tracks()[0];
    struct Case {
        Json id;
        // Tells a key that is erased from one that holds a value; a null Json alone could not say
        // which was meant.
        bool has_id;
        const char* logged;
    };
    // An id that is text but breaks the token rules is logged as "unrecognised": here one with a
    // slash, one of 65 characters and "..". An id that is missing or is not text, such as 42, is
    // logged as "absent".
    const std::vector<Case> cases = {
        {"GOOD_id-1.2", true, "GOOD_id-1.2"},
        {"60_25/PROTA", true, "unrecognised"},
        {std::string(65, 'a'), true, "unrecognised"},
        {"..", true, "unrecognised"},
        {Json(), false, "absent"},
        {42, true, "absent"},
    };
    for (const auto& c : cases) {
        Json screen = test::loading_screen_answer(registry.cars()[0], track);
        if (c.has_id) {
            screen["selectedCar"]["id"] = c.id;
        } else {
            screen["selectedCar"].erase("id");
        }
        // Without sceneDesc the layout has no text to show, hence the "absent" expected below,
        // while the track field still carries the registry's own track id.
        screen["trackInfo"].erase("sceneDesc");
        const auto outcome = registry.match_selection(screen, test::navigation_state_answer(track));
        ASSERT_TRUE(std::holds_alternative<SelectionRefusal>(outcome));
        const auto& refusal = std::get<SelectionRefusal>(outcome);
        EXPECT_EQ(refusal.which, "car");
        EXPECT_EQ(refusal.car, c.logged) << c.id.dump();
        EXPECT_EQ(refusal.track, track.track_id);
        EXPECT_EQ(refusal.layout, "absent");
    }
    EXPECT_EQ(selection_refusal_text(SelectionRefusalKind::SelectionNotInRegistry), "selection_not_in_registry");
}

// The free match_selection takes no registry, yet its indices have to fit the one
// content_registry() returns. Indices 300 and 12 need a built-in registry of at least 301 cars and
// 13 tracks; a shorter one would break this test.
TEST(ContentRegistrySelection, BuiltinRegistryAnswersTheProcessWideLookup) {
    const LmuContentRegistry* registry = content_registry();
    ASSERT_NE(registry, nullptr);
    const RegistryCar& car = registry->cars()[300];
    const RegistryTrack& track = registry->tracks()[12];  // a native name beyond ASCII
    const auto outcome = match_selection(test::loading_screen_answer(car, track), test::navigation_state_answer(track));
    ASSERT_TRUE(std::holds_alternative<SelectionMatch>(outcome));
    EXPECT_EQ(std::get<SelectionMatch>(outcome).car, 300U);
    EXPECT_EQ(std::get<SelectionMatch>(outcome).track, 12U);
    // The matched indices go straight into the shared memory check, which accepts the car's API id
    // as the vehicle and the track's first native name.
    EXPECT_EQ(registry->shared_memory_agreement(300, 12, car.api_id, track.native_track_names[0]),
              MemoryAgreement::Agrees);
}

TEST(ContentRegistryAgreement, VehicleFileAndTrackName) {
    const LmuContentRegistry registry = small_registry();
    const RegistryCar& car = registry.cars()[0];
    const RegistryTrack& track = registry.tracks()[1];  // two native names
    const std::string second_name = track.native_track_names[1];
    struct Case {
        std::optional<std::string> vehicle;
        std::optional<std::string> track_name;
        MemoryAgreement want;
    };
    // The vehicle may be given as the filename or as the API id, and the track as either of its
    // native names, but the text must be exact: an added ".veh" or a trailing space is a mismatch.
    // A value that is not there counts as a mismatch too, and when both sides fail one combined
    // result reports it.
    const std::vector<Case> cases = {
        {car.filename, second_name, MemoryAgreement::Agrees},
        {car.api_id, track.native_track_names[0], MemoryAgreement::Agrees},
        {car.api_id + ".veh", second_name, MemoryAgreement::VehicleFile},
        {std::nullopt, second_name, MemoryAgreement::VehicleFile},
        {car.api_id, second_name + " ", MemoryAgreement::TrackName},
        {car.api_id, std::nullopt, MemoryAgreement::TrackName},
        {registry.cars()[1].api_id, "Ashgrove", MemoryAgreement::VehicleFileAndTrackName},
    };
    for (const auto& c : cases) {
        // Indices 0 and 1 must stay in step with the car and track picked above, because the cases
        // are built from those two entries.
        const auto got = registry.shared_memory_agreement(0, 1, c.vehicle, c.track_name);
        EXPECT_EQ(got, c.want) << c.vehicle.value_or("(none)") << " / " << c.track_name.value_or("(none)");
    }
    EXPECT_EQ(memory_agreement_text(MemoryAgreement::VehicleFileAndTrackName), "vehicle_file_and_track_name");
}

TEST(ContentRegistryTokens, SafeTokensAndTheirLogForm) {
    // Length may run from 1 to 64, so 64 letters pass and 65 fail. The names "." and ".." are
    // refused although a dot is allowed, and "..." passes. Slashes, backslashes, spaces and the
    // two UTF-8 bytes of an accented letter are refused.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"a", true},          {std::string(64, 'z'), true}, {"...", true},  {"A-b_c.9", true},
        {"", false},          {".", false},                 {"..", false},  {std::string(65, 'z'), false},
        {"a/b", false},       {"a b", false},               {"caf\xC3\xA9", false}, {"a\\b", false},
    };
    for (const auto& [text, safe] : cases) {
        EXPECT_EQ(is_safe_token(text), safe) << text;
        EXPECT_EQ(log_safe_token(text), safe ? std::string_view(text) : "unrecognised") << text;
    }
    // No value at all has its own word, so a log line can tell a missing token from one that was
    // there but not fit to print.
    EXPECT_EQ(log_safe_token(std::nullopt), "absent");
}

TEST(ContentRegistryReports, EachUnknownTripleOnceAndAtMost64) {
    test::LogCapture capture;
    MissingContentReports reports;
    EXPECT_TRUE(reports.report("Car/A+B/1", "TrackX", "LayoutY", "d1"));
    // The same car, track and layout a second time returns false, which is how a caller learns
    // that nothing new was logged.
    EXPECT_FALSE(reports.report("Car/A+B/1", "TrackX", "LayoutY", "d1"));
    EXPECT_TRUE(capture.contains("LMU content missing from the reviewed registry"));
    EXPECT_TRUE(capture.contains("car=Car/A+B/1 track=TrackX layout=LayoutY registry=d1"));
    EXPECT_TRUE(capture.contains("zarnel_divuved::live::lmu::identity"));

    // The first report took one of the 64 places and this loop adds layouts 1 to 63, which fills
    // the rest. The next new triple is therefore number 65: it returns false and leaves no line in
    // the log.
    for (int i = 1; i < 64; ++i) EXPECT_TRUE(reports.report("Car", "Track", std::to_string(i), "d1")) << i;
    EXPECT_FALSE(reports.report("Car", "Track", "65th", "d1"));
    EXPECT_FALSE(capture.contains("layout=65th"));
    EXPECT_FALSE(reports.report("Car/A+B/1", "TrackX", "LayoutY", "d1"));
}

}  // namespace
}  // namespace zv::live::lmu
