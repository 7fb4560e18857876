#pragma once

// The dialogs area of the shell: message dialogs, the folder picker and the
// open-file dialog.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zv::shell {

struct MessageDialog {
    std::string title;
    std::string message;
    // Empty: a single OK button. Otherwise the accepting and the other button.
    std::optional<std::pair<std::string, std::string>> choice;
};
enum class DialogOutcome { accepted, declined, closed };

// The one filter of an open-file dialog: its name and the extensions it shows
// (without the dot).
struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;
};

class Dialogs {
public:
    virtual ~Dialogs() = default;

    // Shows a message dialog; `done` runs on the main thread once it closes.
    virtual void message_dialog(MessageDialog dialog, std::function<void(DialogOutcome)> done) = 0;

    // Shows the native folder picker; `done` runs once with the chosen folder,
    // or with none when the user cancelled. A shell that loses the picker
    // drops `done` without running it.
    virtual void pick_folder(std::function<void(std::optional<std::filesystem::path>)> done) = 0;

    // Shows the native open-file dialog with one filter, over the main window
    // when there is one; `done` runs as for the folder picker, with the chosen
    // local file or none.
    virtual void pick_file(FileFilter filter, std::function<void(std::optional<std::filesystem::path>)> done) = 0;
};

}  // namespace zv::shell
