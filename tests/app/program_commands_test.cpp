/*
 * Drives the programme-binding and action commands through the shell's dispatcher and checks what
 * comes back: the answer, the saved bindings file and the announced events. The fixture turns each
 * asynchronous command into a plain call that returns its answer, so a test reads as a sequence of
 * requests. The folder and the fake shell belong to one test, so events and the file carry over
 * between calls of that test but not between tests. Most tests run with no live programme and no
 * button listener; the last one places a real listener over scripted devices before it asks for
 * detection.
 */
#include "app/command_table.hpp"
#include "programmes/action_commands.hpp"

#include "dispatch_call.hpp"
#include "fake_shell.hpp"
#include "programmes/bindings.hpp"
#include "programmes/program_buttons.hpp"
#include "support/eventually.hpp"
#include "support/scripted_input_devices.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <string>

namespace zv::app {
namespace {

using namespace std::chrono_literals;

class ProgramBindingCommands : public ::testing::Test {
protected:
    void SetUp() override { app_.data_dir = dir_.path(); }

    // Runs one command to its end: the responder fulfils a promise, and the caller blocks on its
    // future for at most ten seconds. The dispatcher must also accept the command, so a misspelt
    // name fails the test by itself.
    shell::Answer call(const std::string& command, const Json& args) {
        auto answer = std::make_shared<std::promise<shell::Answer>>();
        Invocation inv;
        inv.command = command;
        inv.args = args;
        inv.window_label = "main";
        inv.app = &app_;
        // The callback shares ownership of the promise, so an answer that arrives after the wait
        // has given up still finds it alive.
        inv.responder = shell::Responder([answer](shell::Answer a) { answer->set_value(std::move(a)); },
                                         "ended without an answer");
        auto future = answer->get_future();
        EXPECT_TRUE(dispatch_command(app_, std::move(inv)));
        // A command that stays silent becomes the refusal "no answer" instead of hanging the
        // suite.
        if (future.wait_for(10s) != std::future_status::ready) return {false, "no answer"};
        return future.get();
    }

    // Read in binary so that comparisons are byte for byte; a file that cannot be opened gives an
    // empty string.
    std::string file_text() const {
        std::ifstream in(dir_ / programmes::kProgramBindingsFileName, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    // Declared before the shell, so it is destroyed after it and the folder outlives whatever the
    // shell holds.
    test::TempDir dir_;
    testing::FakeShell app_;
};

const std::string kDevice = "raw:" + std::string(64, 'e');

Json binding(const char* control_id) { return Json{{"deviceStableId", kDevice}, {"controlId", control_id}}; }

TEST_F(ProgramBindingCommands, SetSavesAnswersTheViewAndAnnouncesIt) {
    const auto empty = call("program_bindings_get", Json::object());
    ASSERT_TRUE(empty.ok) << empty.value;
    // Comparing the written text rather than the parsed value also pins the field order and the
    // explicit nulls of unset slots.
    EXPECT_EQ(core::write_json(empty.value),
              R"({"schemaVersion":1,"holdMs":1000,"detectionWindowMs":10000,"repeat":null,"skip":null,)"
              R"("listening":false,"detection":null,"error":null})");

    const auto set = call("program_bindings_set", Json{{"action", "skip"}, {"binding", binding("key:59:normal")}});
    ASSERT_TRUE(set.ok) << set.value;
    EXPECT_EQ(set.value["skip"]["controlId"], "key:59:normal");
    EXPECT_TRUE(set.value["skip"]["shadowedBy"].is_null());
    EXPECT_EQ(file_text(), programmes::program_bindings_text({.skip = programmes::ControlBinding{kDevice, "key:59:normal"}}));
    const auto events = app_.events_seen();
    // One event after a get and a set: the read announced nothing.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "divuved-program-bindings-changed");
    EXPECT_EQ(events[0].second, (Json{{"reason", "saved"}}));

    // A refusal is the binding error object itself, and nothing is announced.
    const auto refused = call("program_bindings_set", Json{{"action", "repeat"}, {"binding", binding("key:59:normal")}});
    EXPECT_FALSE(refused.ok);
    // The key is already held by skip, so binding it to repeat is refused, and "action" names the
    // slot that holds it, not the one asked for.
    EXPECT_EQ(refused.value, (Json{{"code", "controlAlreadyBound"}, {"action", "skip"}}));
    EXPECT_EQ(app_.events_seen().size(), 1u);

    // Left out, the binding clears the slot.
    const auto cleared = call("program_bindings_set", Json{{"action", "skip"}});
    ASSERT_TRUE(cleared.ok) << cleared.value;
    EXPECT_TRUE(cleared.value["skip"].is_null());
    // Clearing is saved too: the file now holds the text of an empty set of bindings.
    EXPECT_EQ(file_text(), programmes::program_bindings_text({}));
}

TEST_F(ProgramBindingCommands, ArgumentsThatDoNotDecodeAreRefusedBeforeAnythingIsWritten) {
    // In order: no action, an unknown one, one in the wrong case, a binding that is a string, one
    // that is an array, and one with an extra field.
    const Json cases[] = {
        Json::object(),
        Json{{"action", "resume"}},
        Json{{"action", "Repeat"}},
        Json{{"action", "repeat"}, {"binding", "key:59:normal"}},
        Json{{"action", "repeat"}, {"binding", Json::array({kDevice})}},
        Json{{"action", "repeat"}, {"binding", {{"deviceStableId", kDevice}, {"controlId", "key:59:normal"}, {"x", 1}}}},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args.dump());
        const auto answer = call("program_bindings_set", args);
        EXPECT_FALSE(answer.ok);
        // Decoding refusals are plain strings, unlike the binding error objects; the check also
        // keeps the next line from throwing on another type.
        ASSERT_TRUE(answer.value.is_string());
        EXPECT_TRUE(answer.value.get<std::string>().starts_with("invalid argument")) << answer.value;
    }
    EXPECT_FALSE(std::filesystem::exists(dir_ / programmes::kProgramBindingsFileName));
    EXPECT_TRUE(app_.events_seen().empty());
}

TEST_F(ProgramBindingCommands, WithoutADataFolderASaveIsAStorageRefusal) {
    // Replaces the folder given in SetUp with an error, so the commands have nowhere to read or
    // write.
    app_.data_dir = std::unexpected(std::string("no data folder"));
    const auto set = call("program_bindings_set", Json{{"action", "repeat"}, {"binding", binding("key:59:normal")}});
    EXPECT_FALSE(set.ok);
    EXPECT_EQ(set.value, (Json{{"code", "storage"}}));
    const auto get = call("program_bindings_get", Json::object());
    EXPECT_FALSE(get.ok);
    EXPECT_TRUE(app_.events_seen().empty());
}

TEST_F(ProgramBindingCommands, DetectWithoutAListenerIsRefusedAsInputUnavailable) {
    const auto refused = call("program_bindings_detect", Json{{"action", "skip"}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, (Json{{"code", "inputUnavailable"}}));
    // Unlike a refused save, a refused detection is announced, with the reason "failed".
    EXPECT_EQ(app_.events_seen(), (std::vector<std::pair<std::string, Json>>{
                                      {"divuved-program-bindings-changed", Json{{"reason", "failed"}}}}));
    const auto bad = call("program_bindings_detect", Json{{"action", "resume"}});
    EXPECT_FALSE(bad.ok);
    EXPECT_TRUE(bad.value.get<std::string>().starts_with("invalid argument")) << bad.value;
}

TEST_F(ProgramBindingCommands, ActionsWithoutALiveHostAreRefusedAndUnknownActionsNeverReachTheProgramme) {
    // These all decode, as a bare word or as an object with a single key, so the refusal comes
    // from the absent live host. "resume" is valid here although it cannot be bound to a button.
    for (const Json& action : {Json("repeat"), Json{{"skip", nullptr}}, Json("resume"), Json("deactivate")}) {
        SCOPED_TRACE(action.dump());
        const auto answer = call("program_action", Json{{"action", action}});
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.value, Json("programLiveUnavailable"));
    }
    // An unknown word and an object with two actions both fail while decoding, which gives a
    // different refusal.
    for (const Json& action : {Json("stop"), Json{{"skip", nullptr}, {"repeat", nullptr}}}) {
        const auto answer = call("program_action", Json{{"action", action}});
        EXPECT_FALSE(answer.ok);
        EXPECT_TRUE(answer.value.get<std::string>().starts_with("invalid argument")) << answer.value;
    }
    EXPECT_FALSE(programmes::held_button_programme_active(app_.services.programmes));
    // The path of a held button meets the same absence and reports a failure instead of an answer.
    EXPECT_EQ(programmes::held_button_act(app_.services.programmes, programmes::ProgrammeButtonAction::skip),
              programmes::HeldButtonOutcome::failed);
    EXPECT_TRUE(app_.events_seen().empty());
}

// The programme side as far as the bindings need it: no programme runs.
class IdleButtonHost final : public programmes::ProgrammeButtonHost {
public:
    bool held_button_programme_active() override { return false; }
    programmes::HeldButtonOutcome held_button_act(programmes::ProgrammeButtonAction) override {
        return programmes::HeldButtonOutcome::failed;
    }
    std::vector<programmes::ControlBinding> push_to_talk_bindings() override { return {}; }
    // Drops the change, so the "detecting" event checked below reaches the shell by another way
    // than this host.
    void emit_bindings_change(programmes::BindingsChangeReason) override {}
};

TEST_F(ProgramBindingCommands, DetectListensAndAPressedButtonIsShownDetected) {
    auto clock = std::make_shared<core::FakeClock>();
    auto devices = std::make_shared<test_support::ScriptedInputDevices>();
    devices->plug(kDevice, {test_support::kButtonTrigger});
    auto state = std::make_shared<programmes::ProgrammeBindingsState>(dir_ / programmes::kProgramBindingsFileName,
                                                                      programmes::ProgramBindings{});
    auto buttons = std::make_shared<programmes::ProgrammeButtons>(
        state, std::make_shared<devices::RouteRegistrar>(devices, clock), std::make_shared<IdleButtonHost>(),
        std::make_shared<programmes::HoldStatusCell>(), clock);
    // The commands find the bindings and the listener through these slots; with the listener's
    // left empty, detection is refused as in the test above.
    app_.services.programmes.bindings.place(state);
    app_.services.programmes.button_listener.place(buttons);

    const auto listening = call("program_bindings_detect", Json{{"action", "repeat"}});
    ASSERT_TRUE(listening.ok) << listening.value;
    EXPECT_EQ(core::write_json(listening.value["detection"]),
              R"({"action":"repeat","state":"listening","control":null,"error":null})");
    EXPECT_EQ(app_.events_seen().back().second, (Json{{"reason", "detecting"}}));

    // Pressed only once detection is listening.
    devices->press(kDevice, test_support::kButtonTrigger);
    // The press need not show at once, so each round ticks the buttons and then asks for the view
    // again.
    ASSERT_TRUE(test::eventually([&] {
        buttons->tick();
        return call("program_bindings_get", Json::object()).value["detection"]["state"] == "detected";
    }, 10s));
    const auto shown = call("program_bindings_get", Json::object());
    EXPECT_EQ(shown.value["detection"]["control"], (Json{{"deviceStableId", kDevice}, {"controlId", "hid:0:9:1:0"}}));
}

}  // namespace
}  // namespace zv::app
