// The speech model import's file pick over the shell's open-file dialog: the
// model's filter, a chosen file, a cancel, and a dialog the shell lost.

#include "app/model_file_picker.hpp"
#include "fake_shell.hpp"

#include <gtest/gtest.h>

namespace zv::app {
namespace {

TEST(ModelFilePicker, AnswersTheChosenFileOrNoneForACancelOrALostDialog) {
    testing::FakeShell app;
    ShellModelFilePicker picker(app);

    app.file_choice = std::optional<std::filesystem::path>("/home/me/models/tiny.ggml");
    EXPECT_EQ(picker.pick_model_file(), std::filesystem::path("/home/me/models/tiny.ggml"));
    ASSERT_EQ(app.file_filters.size(), 1U);
    EXPECT_EQ(app.file_filters[0].name, "Whisper model");
    EXPECT_EQ(app.file_filters[0].extensions, (std::vector<std::string>{"bin", "ggml"}));

    app.file_choice = std::optional<std::filesystem::path>();
    EXPECT_EQ(picker.pick_model_file(), std::nullopt);

    app.file_choice.reset();
    EXPECT_EQ(picker.pick_model_file(), std::nullopt);
}

}  // namespace
}  // namespace zv::app
