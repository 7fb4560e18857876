#pragma once

// The dialogs area of the shell: message dialogs and the folder picker.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace zv::shell {

struct MessageDialog {
    std::string title;
    std::string message;
    // Empty: a single OK button. Otherwise the accepting and the other button.
    std::optional<std::pair<std::string, std::string>> choice;
};
enum class DialogOutcome { accepted, declined, closed };

class Dialogs {
public:
    virtual ~Dialogs() = default;

    // Shows a message dialog; `done` runs on the main thread once it closes.
    virtual void message_dialog(MessageDialog dialog, std::function<void(DialogOutcome)> done) = 0;

    // Shows the native folder picker; `done` runs once with the chosen folder,
    // or with none when the user cancelled. A shell that loses the picker
    // drops `done` without running it.
    virtual void pick_folder(std::function<void(std::optional<std::filesystem::path>)> done) = 0;
};

}  // namespace zv::shell
