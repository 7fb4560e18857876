// The text size commands through the command table: which levels are
// offered, what reaches the main window, the state and ui-zoom.json, and the
// failures that refuse the call or only cost the record.

#include "app/startup_hook.hpp"
#include "app/ui_zoom_commands.hpp"
#include "dispatch_call.hpp"
#include "fake_shell.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace zv::app {
namespace {

namespace fs = std::filesystem;
using testing::dispatch_and_wait;
using testing::FakeShell;

// Reads the bytes as they are, so a comparison covers the exact file content. A file that cannot
// be opened gives an empty string, so a missing record shows up as a failed comparison and not as
// an exception.
std::string text_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class UiZoomCommands : public ::testing::Test {
protected:
    // The "data" folder is only named here, not created, so its presence later shows that a set
    // call wrote a record. The fixture keeps the same state object it places, which lets a test
    // change the record path between calls.
    void SetUp() override {
        main_ = app_.add_window("main");
        state_->record_path = dir_ / "data" / "ui-zoom.json";
        app_.services.start.ui_zoom.place(state_);
    }
    // The arguments are raw JSON text, so a test can also send a level of the wrong type or none
    // at all.
    shell::Answer set(std::string_view args) { return dispatch_and_wait(app_, "set_ui_zoom", "main", args); }
    shell::Answer get() { return dispatch_and_wait(app_, "get_ui_zoom", "main", "{}"); }
    // The files beside the record: no temporary file stays behind.
    std::vector<std::string> data_files() const {
        // The iterator throws when the folder does not exist, so call this only after a level has
        // been recorded.
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_ / "data")) names.push_back(entry.path().filename());
        return names;
    }

    test::TempDir dir_;
    FakeShell app_;
    std::shared_ptr<testing::FakeWindow> main_;
    std::shared_ptr<UiZoomState> state_ = std::make_shared<UiZoomState>();
};

TEST_F(UiZoomCommands, AnOfferedLevelIsAppliedKeptAndRecordedAsItsConstant) {
    struct Case {
        const char* level;
        double factor;
        const char* recorded;
    };
    // The first two levels are rounded: 1.077 lies about 0.00008 from 1.0769230769230769 and must
    // still come out as exactly that constant, in the answer, the window and the file.
    const Case cases[] = {
        {"1.077", kZoomSmall, R"({"level":1.0769230769230769})"},
        {"1.2308", kZoomNormal, R"({"level":1.2307692307692308})"},
        {"1.3846153846153846", kZoomLarge, R"({"level":1.3846153846153846})"},
    };
    // The cases share one state, so each level replaces the record of the one before. The single
    // file name expected after the loop therefore covers three writes.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        const shell::Answer answer = set(std::string(R"({"level":)") + c.level + "}");
        ASSERT_TRUE(answer.ok) << answer.value;
        EXPECT_EQ(answer.value, Json(c.factor));
        EXPECT_EQ(main_->zoom, c.factor);
        EXPECT_EQ(get().value, Json(c.factor));
        EXPECT_EQ(text_of(dir_ / "data" / "ui-zoom.json"), c.recorded);
        EXPECT_EQ(zoom_factor_from_text(text_of(dir_ / "data" / "ui-zoom.json")), c.factor) << "the next start";
    }
    EXPECT_EQ(data_files(), std::vector<std::string>{"ui-zoom.json"});
    EXPECT_EQ(fs::status(dir_ / "data").permissions(), fs::perms::owner_all);
}

TEST_F(UiZoomCommands, RefusalsLeaveTheSizeAsItWas) {
    struct Case {
        const char* args;
        const char* window_failing;  // the main window's zoom fails; nullptr: it works
        bool main_window;
        Json rejection;
    };
    // A rejection is a JSON string that holds JSON text, not an object, so the order of its keys
    // matters to the comparison.
    const auto error = [](const char* text) { return Json(text); };
    const Case cases[] = {
        {R"({"level":1.0})", nullptr, true,
         error(R"({"code":"INVALID_ARGUMENT","message":"Not an offered text size","context":{"level":1.0}})")},
        {R"({"level":1.3})", nullptr, true,
         error(R"({"code":"INVALID_ARGUMENT","message":"Not an offered text size","context":{"level":1.3}})")},
        {R"({"level":1.2307692307692308})", "set_zoom", true,
         error(R"({"code":"INTERNAL_ERROR","message":"set_zoom failed"})")},
        {R"({"level":1.2307692307692308})", nullptr, false,
         error(R"({"code":"INTERNAL_ERROR","message":"No main window"})")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        main_->failing.clear();
        if (c.window_failing) main_->failing.insert(c.window_failing);
        // Only the shell's table entry goes; main_ keeps the window alive so it can be put back
        // for the calls after the loop.
        if (!c.main_window) app_.windows.erase("main");
        const shell::Answer answer = set(c.args);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.value, c.rejection);
        EXPECT_EQ(*state_->factor.lock(), kZoomNormal);
        // A recorded level would have created this folder, so its absence shows that nothing was
        // written.
        EXPECT_FALSE(fs::exists(dir_ / "data"));
        if (!c.main_window) app_.windows["main"] = main_;
    }
    // A level that is no number is refused by the argument's decoding.
    EXPECT_FALSE(set(R"({"level":"1.23"})").ok);
    EXPECT_FALSE(set("{}").ok);
}

// The size stays applied when it cannot be recorded, and a link planted
// under the record is replaced, never written through.
TEST_F(UiZoomCommands, TheRecordIsReplacedWholeOrLeftAsItWas) {
    test::LogCapture log;
    // A regular file in the parent's place makes creating the folder fail whatever rights the test
    // runs with.
    std::ofstream(dir_ / "blocker") << "a file where the folder would go";
    state_->record_path = dir_ / "blocker" / "ui-zoom.json";
    const shell::Answer unrecorded = set(R"({"level":1.0769})");
    ASSERT_TRUE(unrecorded.ok) << unrecorded.value;
    EXPECT_EQ(main_->zoom, kZoomSmall);
    EXPECT_EQ(get().value, Json(kZoomSmall));
    EXPECT_TRUE(log.contains("Could not record the text size: ")) << log.text();

    // An empty path is a failure of its own with its own message, and the call still succeeds.
    state_->record_path.reset();
    ASSERT_TRUE(set(R"({"level":1.3846})").ok);
    EXPECT_TRUE(log.contains("Could not record the text size: the zoom record has no folder"));

    state_->record_path = dir_ / "data" / "ui-zoom.json";
    fs::create_directories(dir_ / "data");
    const fs::path target = dir_ / "elsewhere.json";
    std::ofstream(target) << "theirs";
    fs::create_symlink(target, dir_ / "data" / "ui-zoom.json");
    ASSERT_TRUE(set(R"({"level":1.2307692307692308})").ok);
    EXPECT_EQ(text_of(target), "theirs");
    // symlink_status looks at the entry itself. Plain status would follow a surviving link and
    // report a regular file as well.
    EXPECT_EQ(fs::symlink_status(dir_ / "data" / "ui-zoom.json").type(), fs::file_type::regular);
    EXPECT_EQ(text_of(dir_ / "data" / "ui-zoom.json"), R"({"level":1.2307692307692308})");
}

}  // namespace
}  // namespace zv::app
