// The overlay editor's commands through their rows, without a live source
// or a desktop: who may call which, the argument records the IPC layer
// refuses before a body runs, and the refusals that reach the front end as
// the code's JSON string.

#include "overlays/editor/editor_command_rows.hpp"
#include "overlays/editor/editor_hotkey.hpp"
#include "readout/scene/scene_repository.hpp"

#include "support/command_row_call.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace zv::overlays {
namespace {

using core::Json;

// GoogleTest builds a new fixture for each test, so the host and its kept refusal start empty
// every time and no test sees another's state.
class OverlayEditorCommands : public ::testing::Test {
protected:
    void SetUp() override {
        // Both services are placed before a test calls a row. The tests keep their own pointer to
        // the host, so what they report on it directly is what the rows then read.
        services.scenes.place(readout::SceneRepository::load(dir.path(), [] { return true; }, clock));
        services.editor.place(host);
    }
    // The window comes before the arguments here, but call_row takes them the other way round.
    // These parameters are all string views, so the compiler would not notice a swap.
    test::RowAnswer call(std::string_view command, std::string_view window, std::string_view args = "{}") {
        return test::call_row(overlay_editor_command_rows(), services, command, args, window);
    }

    zv::test::TempDir dir;
    std::shared_ptr<core::SystemClock> clock = std::make_shared<core::SystemClock>();
    // Built from the clock above, so the order of these members matters: they are initialised from
    // top to bottom and destroyed in reverse.
    std::shared_ptr<OverlayEditorHost> host = std::make_shared<OverlayEditorHost>(*clock);
    OverlayServices services;
};

// The caller's window is judged before the state of the edit: begin from the editor window answers
// permissionDenied, although the same arguments from main get as far as sourceInactive.
TEST_F(OverlayEditorCommands, EachCommandAnswersOnlyTheWindowsThatMayCallIt) {
    struct Case {
        std::string command;
        std::string window;
        std::string args;
        Json error;
    };
    const std::string begin = R"({"request": {"sceneId": "iracing-default", "expectedSettingsRevision": 0}})";
    const std::string revision = R"({"request": {"editId": "e", "expectedDraftRevision": 1}})";
    // For discard the arguments count as well as the window. The editor window is denied when
    // editId is null but gets conflict when it names "e", an edit that isn't open; main may leave
    // the id out and hears notEditing.
    for (const auto& [command, window, args, error] : std::vector<Case>{
             // Without a live source nothing can be placed, and the state says why.
             {"begin_overlay_edit", "main", begin, "sourceInactive"},
             {"begin_overlay_edit", "divuved-overlay-editor", begin, "permissionDenied"},
             {"begin_overlay_edit", "divuved-overlay-scene", begin, "permissionDenied"},
             {"get_overlay_edit_state", "divuved-overlay-editor", "{}", "notEditing"},
             {"get_overlay_edit_state", "divuved-overlay-scene", "{}", "permissionDenied"},
             {"undo_overlay_edit", "divuved-overlay-editor", revision, "notEditing"},
             {"commit_overlay_edit", "divuved-overlay-scene", revision, "permissionDenied"},
             {"update_overlay_edit", "main", R"({"request": {"editId": "e", "expectedDraftRevision": 1,
                 "kind": "fuel", "rect": {"x": 0, "y": 0, "width": 0.5, "height": 0.5}}})", "sourceInactive"},
             {"discard_overlay_edit", "divuved-overlay-editor", R"({"request": {"editId": null}})", "permissionDenied"},
             {"discard_overlay_edit", "main", R"({"request": {}})", "notEditing"},
             {"discard_overlay_edit", "divuved-overlay-editor", R"({"request": {"editId": "e"}})", "conflict"},
             {"discard_overlay_edit", "divuved-overlay-scene", R"({"request": {"editId": "e"}})", "permissionDenied"},
         }) {
        // The answer is compared as a whole JSON value, so a refusal has to be the bare code
        // string, not an object or a sentence around it.
        const auto answer = call(command, window, args);
        EXPECT_FALSE(answer.ok) << command << " from " << window << ": " << answer.value.dump();
        EXPECT_EQ(answer.value, error) << command << " from " << window;
    }
    // With no edit open, main gets a full state where the editor window got notEditing in the
    // table. The comparison covers the whole object, so context and draft must be present as null
    // rather than left out.
    const auto state = call("get_overlay_edit_state", "main");
    ASSERT_TRUE(state.ok) << state.value.dump();
    EXPECT_EQ(state.value, (Json{{"schemaVersion", 1}, {"state", "unavailable"}, {"reason", "sourceInactive"},
                                 {"context", nullptr}, {"draft", nullptr}}));
}

TEST_F(OverlayEditorCommands, ArgumentsThatDoNotFitTheirRecordAreRefusedBeforeTheBodyRuns) {
    // The key is the top-level argument the error has to name, not the field at fault inside it: a
    // surplus "extra" within the request is still reported under "request".
    struct Case {
        std::string command;
        std::string args;
        std::string key;
    };
    // Several rows sit one step away from a call accepted below: ["s", -1] differs from ["s", 0]
    // only in the sign, and {"theme": "retro"} only lacks the language. Together they cover
    // surplus, missing, mistyped and unknown values, also inside the nested rect.
    for (const auto& [command, args, key] : std::vector<Case>{
             {"begin_overlay_edit", R"({"request": {"sceneId": "s", "expectedSettingsRevision": 0, "extra": 1}})",
              "request"},
             {"begin_overlay_edit", R"({"request": {"sceneId": "s"}})", "request"},
             {"begin_overlay_edit", R"({"request": ["s", -1]})", "request"},
             {"begin_overlay_edit", R"({"request": ["s", 0], "presentation": {"theme": "dark", "language": "en"}})",
              "presentation"},
             {"begin_overlay_edit", R"({"request": ["s", 0], "presentation": {"theme": "retro"}})", "presentation"},
             {"update_overlay_edit", R"({"request": ["e", 1, "notAWidget", {"x": 0, "y": 0, "width": 1, "height": 1}]})",
              "request"},
             {"update_overlay_edit", R"({"request": ["e", 1, "fuel", {"x": 0, "y": 0, "width": 1, "height": 1, "z": 0}]})",
              "request"},
             {"undo_overlay_edit", R"({"request": {"editId": "e"}})", "request"},
             {"undo_overlay_edit", "{}", "request"},
             {"discard_overlay_edit", R"({"request": {"editId": 7}})", "request"},
         }) {
        const auto answer = call(command, "main", args);
        // Ends the test on an accepted call, since the checks below only make sense on an error's
        // text.
        ASSERT_FALSE(answer.ok) << command << " " << args;
        // The IPC layer's error names the argument and the command; a body's would be a bare code.
        const std::string text = answer.value.dump();
        EXPECT_NE(text.find(key), std::string::npos) << text;
        EXPECT_NE(text.find(command), std::string::npos) << text;
    }
    // Each record also comes as the array of its values, and the presentation may be null.
    EXPECT_EQ(call("begin_overlay_edit", "main", R"({"request": ["s", 0], "presentation": null})").value,
              Json("sourceInactive"));
    // The array follows the record's field order, theme and then language. A bare sourceInactive
    // shows that the arguments were accepted and the body ran, as that code comes from the body.
    EXPECT_EQ(call("begin_overlay_edit", "main", R"({"request": ["s", 0], "presentation": ["retro", "es"]})").value,
              Json("sourceInactive"));
    // An empty array leaves editId out, so it gets the same answer as {"request": {}} from main in
    // the first test.
    EXPECT_EQ(call("discard_overlay_edit", "main", R"({"request": []})").value, Json("notEditing"));
    EXPECT_EQ(call("commit_overlay_edit", "main", R"({"request": ["e", 1]})").value, Json("sourceInactive"));
}

TEST_F(OverlayEditorCommands, TheShortcutsRefusalGoesOnceToTheMainWindowAndStaysForIt) {
    // Reported straight to the host, as no shortcut is pressed here; the row must find it there.
    report_shortcut_refusal(*host, OverlayEditRefusal::DisplayUnverified);
    // The editor window may not take it.
    EXPECT_EQ(call("take_overlay_hotkey_refusal", "divuved-overlay-editor").value, Json("permissionDenied"));
    // Asked after the denied call on purpose: had the editor window's attempt used up the refusal,
    // main would get null here.
    EXPECT_EQ(call("take_overlay_hotkey_refusal", "main").value, Json("displayUnverified"));
    const auto again = call("take_overlay_hotkey_refusal", "main");
    // Nothing left to take is a success with null, which the front end can tell apart from a
    // failed call.
    ASSERT_TRUE(again.ok);
    EXPECT_EQ(again.value, Json(nullptr));
}

}  // namespace
}  // namespace zv::overlays
