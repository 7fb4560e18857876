#include "app/model_file_picker.hpp"

#include <future>
#include <memory>
#include <utility>

namespace zv::app {

std::optional<std::filesystem::path> ShellModelFilePicker::pick_model_file() {
    std::future<std::optional<std::filesystem::path>> answer;
    {
        // Only the callback holds the promise: a shell that loses the dialog
        // drops the callback, and with it the promise, which ends the wait.
        auto chosen = std::make_shared<std::promise<std::optional<std::filesystem::path>>>();
        answer = chosen->get_future();
        app_.pick_file({.name = "Whisper model", .extensions = {"bin", "ggml"}},
                       [chosen = std::move(chosen)](std::optional<std::filesystem::path> file) {
                           chosen->set_value(std::move(file));
                       });
    }
    try {
        return answer.get();
    } catch (const std::future_error&) {
        return std::nullopt;
    }
}

}  // namespace zv::app
