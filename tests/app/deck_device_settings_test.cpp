/*
 * Takes the deck device settings from JSON text to command answer: a shape check and readers turn
 * text into typed records, a view is built from stored state and a given time, and two commands
 * serve reading and updating. The JSON samples and helpers at the top feed these tests, so
 * changing a sample also changes the text expected from the view. Time is passed in as a value,
 * which lets the online limit be tested without waiting. The service test calls the answer
 * function directly with the feature on, while the last test goes through the dispatcher with it
 * off.
 */
#include "app/command_table.hpp"
#include "app/deck_device_commands.hpp"
#include "app/deck_device_settings.hpp"
#include "dispatch_call.hpp"
#include "fake_shell.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>

namespace zv::app {
namespace {

using namespace std::chrono_literals;

// The view test splices this text into its expected output, so member order and spacing have to
// match what the view writes. The array form of the record lists its values in the same order. The
// mixed letter case of the colours shows that they are kept as given.
constexpr std::string_view kEffects =
    R"({"dark":true,"limiter":false,"starter":true,"reducedMotion":false,"starterColor":"#00ff00","limiterColorA":"#FF0000","limiterColorB":"#0000ff"})";
// The view is expected to write these mappings back byte for byte, so the key order here has to be
// the order of the output.
constexpr std::string_view kMappings =
    R"({"practice":"practice","qualifying":"iracing-qualifying","race":"race","replay":"replay","test":"none"})";

// The refusal of a result, or none when it succeeded (a test then fails instead of crashing).
template <class Result>
std::optional<typename Result::error_type> refusal(const Result& result) {
    if (result) return std::nullopt;
    return result.error();
}

// Text that does not parse is recorded as a failure and the caller goes on with a default value.
// ASSERT_TRUE would not compile here, because it needs a function that returns void.
Json deck_json(std::string_view text) {
    auto value = core::parse_strict(text);
    EXPECT_TRUE(value) << text;
    return value ? *value : Json();
}

// The mappings are pasted in as they are, so the argument must be complete JSON object text.
std::string policy_text(std::string_view mappings = kMappings) {
    return R"({"enabled":true,"restorePrevious":false,"mappings":)" + std::string(mappings) + "}";
}

TEST(DeckDeviceSettingsReaders, ShapeCheckAllowsArraysOnlyOfObjectsUnderDevices) {
    struct Case {
        std::string text;
        bool passes;
    };
    // An array passes under "devices" when its items are objects, and an empty one passes too.
    // Under "effects" or "mappings" an array fails. The check also goes down into the items: the
    // inner "devices" array fails because 1 is not an object. The root has to be an object, so a
    // list of objects, a string and null are refused.
    const Case cases[] = {
        {R"({"revision":1,"devices":[{"id":"a","policy":)" + policy_text() + R"(},{"policy":{"x":{}}}]})", true},
        {R"({"devices":[]})", true},
        {R"({"a":null,"b":1,"c":"x","d":true,"e":{"f":{"g":2.5}}})", true},
        {R"({"effects":[true,false]})", false},
        {R"({"devices":[{"ok":1},3]})", false},
        {R"({"devices":[{"nested":{"devices":[1]}}]})", false},
        {R"({"policy":{"mappings":["race"]}})", false},
        {R"([{"revision":1}])", false},
        {R"("settings")", false},
        {"null", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_settings_object_tree(deck_json(c.text)), c.passes) << c.text;
}

TEST(DeckDeviceSettingsReaders, RecordsComeWholeAsObjectsOrAsArraysInFieldOrder) {
    const Effects expected{.dark = true,
                           .limiter = false,
                           .starter = true,
                           .reduced_motion = false,
                           .starter_color = "#00ff00",
                           .limiter_color_a = "#FF0000",
                           .limiter_color_b = "#0000ff"};
    EXPECT_EQ(deserialize_effects(deck_json(kEffects)).value(), expected);
    // Without names, position alone decides the field, so swapping two values of the same type
    // would go unnoticed by the reader.
    EXPECT_EQ(deserialize_effects(deck_json(R"([true,false,true,false,"#00ff00","#FF0000","#0000ff"])")).value(),
              expected);
    const auto policy = deserialize_policy(deck_json(policy_text()));
    ASSERT_TRUE(policy) << policy.error().message;
    EXPECT_TRUE(policy->enabled);
    EXPECT_EQ(policy->mappings.size(), 5u);
    EXPECT_EQ(policy->mappings.at("qualifying"), "iracing-qualifying");
    // In the array form of a policy the third element is still an object, because the mappings
    // themselves have no array form.
    EXPECT_EQ(deserialize_policy(deck_json(R"([true,false,)" + std::string(kMappings) + "]")).value(), *policy);

    struct Case {
        bool effects;  // else policy
        std::string text;
        std::string message;  // the start of the reader's message
    };
    // Cutting off the closing brace leaves the seven members open for one more, so adding "glow"
    // gives an otherwise complete record with an eighth, unknown member.
    const std::string seven = std::string(kEffects.substr(0, kEffects.size() - 1));
    // The array rows sit on both sides of the required length: 6 and 8 values are refused where 7
    // are needed. Values are not converted either, so 1 does not count as true, nor "no" as false.
    const Case refused[] = {
        {true, seven + R"(,"glow":true})", "unknown field `glow`, expected one of `dark`"},
        {true, R"({"dark":true,"limiter":false,"starter":true,"reducedMotion":false,"starterColor":"#00ff00","limiterColorA":"#FF0000"})",
         "missing field `limiterColorB`"},
        {true, R"({"dark":1,"limiter":false,"starter":true,"reducedMotion":false,"starterColor":"#00ff00","limiterColorA":"#FF0000","limiterColorB":"#0000ff"})",
         "invalid type: integer `1`"},
        {true, R"([true,false,true,false,"#00ff00","#FF0000"])", "invalid length 6, expected struct Effects with 7 elements"},
        {true, R"([true,false,true,false,"#00ff00","#FF0000","#0000ff",1])", "invalid length 8"},
        {true, R"("dark")", "invalid type: string \"dark\""},
        {false, R"([true,false])", "invalid length 2, expected struct Policy with 3 elements"},
        {false, R"({"enabled":true,"restorePrevious":false})", "missing field `mappings`"},
        {false, R"({"enabled":true,"restorePrevious":"no","mappings":{}})", "invalid type: string \"no\""},
        {false, R"({"enabled":true,"restorePrevious":false,"mappings":{"race":3}})", "invalid type: integer `3`"},
        {false, R"({"enabled":true,"restorePrevious":false,"mappings":["race"]})", "invalid type: sequence"},
        {false, R"(null)", "invalid type: null"},
    };
    for (const auto& c : refused) {
        const Json value = deck_json(c.text);
        // Both readers report the same error type, which lets one table and one check serve
        // effects and policies.
        const auto error = c.effects ? refusal(deserialize_effects(value)) : refusal(deserialize_policy(value));
        ASSERT_TRUE(error) << c.text;
        EXPECT_TRUE(error->message.starts_with(c.message)) << c.text << "\n  gave: " << error->message;
    }
}

TEST(DeckDeviceSettingsReaders, UpdateRequestReadsItsOptionalMembersAndRefusesTheRest) {
    // The content size may be a plain name or an object with the name as key and null as value.
    // Here {"large":null} has to give the same result as "large".
    const auto full = read_deck_device_settings_update(
        deck_json(R"({"revision":7,"effects":)" + std::string(kEffects) + R"(,"contentSize":{"large":null},"devicePolicy":{"id":"deck-1","policy":)" +
              policy_text() + "}}"));
    ASSERT_TRUE(full) << full.error().message;
    EXPECT_EQ(full->revision, 7u);
    ASSERT_TRUE(full->effects);
    EXPECT_TRUE(full->effects->dark);
    EXPECT_EQ(full->large_content, true);
    ASSERT_TRUE(full->device_policy);
    EXPECT_EQ(full->device_policy->id, "deck-1");

    // A null "effects" reads the same as a missing one, and revision 0 is a valid number. "normal"
    // gives false, which differs from leaving the content size out.
    const auto sparse = read_deck_device_settings_update(deck_json(R"({"revision":0,"effects":null,"contentSize":"normal"})"));
    ASSERT_TRUE(sparse);
    EXPECT_FALSE(sparse->effects);
    EXPECT_EQ(sparse->large_content, false);
    EXPECT_FALSE(sparse->device_policy);

    struct Case {
        const char* text;
        const char* message;
    };
    // The first two rows stop at the shape check, so [true] gets the general message and not the
    // length message of the effects reader. "devices":[] passes that check but is no member of an
    // update. A revision must be a whole number of zero or more: -1 has the right type but a wrong
    // value, 1.5 the wrong type.
    const Case refused[] = {
        {R"([{"revision":1}])", "expected settings objects"},
        {R"({"revision":1,"effects":[true]})", "expected settings objects"},
        {R"({})", "missing field `revision`"},
        {R"({"revision":-1})", "invalid value: integer `-1`"},
        {R"({"revision":1.5})", "invalid type: floating point `1.5`"},
        {R"({"revision":1,"devices":[]})", "unknown field `devices`"},
        {R"({"revision":1,"contentSize":"huge"})", "unknown variant `huge`"},
        {R"({"revision":1,"contentSize":{"large":1}})", "invalid type: map"},
        {R"({"revision":1,"devicePolicy":{"id":"deck-1"}})", "missing field `policy`"},
    };
    for (const auto& c : refused) {
        const auto r = read_deck_device_settings_update(deck_json(c.text));
        ASSERT_FALSE(r) << c.text;
        EXPECT_TRUE(r.error().message.starts_with(c.message)) << c.text << "\n  gave: " << r.error().message;
    }
}

// Builds a saved state with three devices placed around the online limit, with ages counted back
// from the caller's time. The same time must be given to the view, or the ages no longer hold.
DeckDeviceSettingsState two_devices(core::MonotonicTime now) {
    DeckDeviceSettingsState state;
    state.revision = 4;
    state.large_content = true;
    state.effects = *deserialize_effects(deck_json(kEffects));
    const Policy policy = *deserialize_policy(deck_json(policy_text()));
    state.devices = {{.id = "deck-1", .type = 7, .name = "Left", .kind = "elgato", .policy = policy},
                     {.id = "deck-2", .type = 0, .name = "Right", .kind = "elgato", .policy = policy},
                     {.id = "deck-3", .type = 9, .name = "Spare", .kind = "elgato", .policy = policy}};
    // An age of 5900 ms is still online, while exactly 6000 ms is already offline. deck-3 gets no
    // entry, which stands for a device that has not reported.
    state.last_seen["deck-1"] = now - 5900ms;
    state.last_seen["deck-2"] = now - 6000ms;
    return state;
}

TEST(DeckDeviceSettingsView, CopiesTheSettingsWithOnlineFlagsAndWritesThemInOrder) {
    // One hour past the clock's zero point keeps the subtracted ages positive and the result
    // independent of the real time.
    const auto now = core::MonotonicTime{} + 1h;
    const auto view = deck_device_settings_view(two_devices(now), now);
    ASSERT_TRUE(view);
    EXPECT_TRUE(view->initialized);
    ASSERT_EQ(view->devices.size(), 3u);
    EXPECT_TRUE(view->devices[0].online);   // 5.9 s ago
    EXPECT_FALSE(view->devices[1].online);  // 6.0 s ago
    EXPECT_FALSE(view->devices[2].online);  // never reported

    const std::string policy = R"("policy":)" + policy_text();
    // The whole text is compared, so member order and the absence of spaces are part of what is
    // checked. The flag large_content comes out as the name "large".
    EXPECT_EQ(deck_device_settings_view_json(*view),
              R"({"initialized":true,"schemaVersion":1,"revision":4,"effects":)" + std::string(kEffects) +
                  R"(,"contentSize":"large","devices":[)"
                  R"({"id":"deck-1","type":7,"name":"Left","kind":"elgato","online":true,)" + policy + "},"
                  R"({"id":"deck-2","type":0,"name":"Right","kind":"elgato","online":false,)" + policy + "},"
                  R"({"id":"deck-3","type":9,"name":"Spare","kind":"elgato","online":false,)" + policy + "}]}");

    // A state that was not saved yet is no error: the view succeeds with initialized false, empty
    // colours and the normal size.
    const auto never_saved = deck_device_settings_view(DeckDeviceSettingsState{}, now);
    ASSERT_TRUE(never_saved);
    EXPECT_EQ(deck_device_settings_view_json(*never_saved),
              R"({"initialized":false,"schemaVersion":1,"revision":0,"effects":{"dark":false,"limiter":false,"starter":false,"reducedMotion":false,"starterColor":"","limiterColorA":"","limiterColorB":""},"contentSize":"normal","devices":[]})");

    DeckDeviceSettingsState failed;
    // A load error is passed on as the refusal, so a failed load cannot be mistaken for empty
    // settings.
    failed.load_error = SimControlError::invalid_profile;
    EXPECT_EQ(refusal(deck_device_settings_view(failed, now)), SimControlError::invalid_profile);
}

TEST(DeckDeviceSettingsView, ReadingWithTheFeatureOnNeedsAServiceAndAHealthyLock) {
    testing::FakeShell app;
    const auto now = core::MonotonicTime{} + 1h;
    EXPECT_EQ(refusal(get_deck_device_settings_answer(app.services, "main", true, now)),
              SimControlError::feature_unavailable);

    // The test keeps its own pointer to the placed service, so later changes to the state show up
    // in the next answer.
    auto service = std::make_shared<DeckDeviceSettingsService>();
    service->state = two_devices(now);
    app.services.deck_device_settings.place(service);
    const auto answer = get_deck_device_settings_answer(app.services, "main", true, now);
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["revision"], 4);
    // The window label is checked even when the service is present and the feature is on.
    EXPECT_EQ(refusal(get_deck_device_settings_answer(app.services, "divuved-overlay-editor", true, now)),
              SimControlError::permission_denied);
    EXPECT_EQ(refusal(get_deck_device_settings_answer(app.services, "main", false, now)),
              SimControlError::feature_unavailable);

    service->state.load_error = SimControlError::storage_unavailable;
    EXPECT_EQ(refusal(get_deck_device_settings_answer(app.services, "main", true, now)),
              SimControlError::storage_unavailable);
    // Clearing the load error first means that the last refusal can come from the lock alone,
    // although both give the same code.
    service->state.load_error.reset();
    try {
        // The exception destroys the guard while the lock is held, which marks the lock as failed.
        // Later reads are then refused even though the state itself is intact.
        auto guard = service->lock.lock();
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(refusal(get_deck_device_settings_answer(app.services, "main", true, now)),
              SimControlError::storage_unavailable);
}

TEST(DeckDeviceSettingsCommands, RefuseOtherWindowsThenTheSwitchedOffFeatureAfterDecoding) {
    testing::FakeShell app;
    // Even a registered service is not reached while the feature is off.
    app.services.deck_device_settings.place(std::make_shared<DeckDeviceSettingsService>());
    const std::string update = R"({"request":{"revision":0,"contentSize":"large"}})";
    struct Case {
        const char* command;
        const char* label;
        std::string args;
        std::string answer;
    };
    // The rows fix the order of the checks: arguments are decoded first, then the window label,
    // then the feature switch. So the overlay editor gets the argument message for [1], but
    // permissionDenied for a well-formed update. Labels are compared with letter case, which is
    // why "Main" is refused.
    const Case cases[] = {
        {"get_deck_device_settings", "divuved-overlay-editor", "{}", R"("permissionDenied")"},
        {"get_deck_device_settings", "Main", "{}", R"("permissionDenied")"},
        {"get_deck_device_settings", "main", "{}", R"("featureUnavailable")"},
        {"update_deck_device_settings", "divuved-overlay-editor", update, R"("permissionDenied")"},
        {"update_deck_device_settings", "main", update, R"("featureUnavailable")"},
        {"update_deck_device_settings", "divuved-overlay-editor", R"({"request":[1]})",
         R"("invalid argument `request` of command `update_deck_device_settings`: expected settings objects")"},
        {"update_deck_device_settings", "main", R"({"request":{"revision":1,"effects":{"dark":true}}})",
         R"("invalid argument `request` of command `update_deck_device_settings`: missing field `limiter`")"},
        {"update_deck_device_settings", "main", "{}",
         R"("invalid argument `request` of command `update_deck_device_settings`: missing required key")"},
    };
    for (const auto& c : cases) {
        const auto a = testing::dispatch_and_wait(app, c.command, c.label, c.args);
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(core::write_json(a.value), c.answer) << c.command << " " << c.label << " " << c.args;
    }
}

}  // namespace
}  // namespace zv::app
