#pragma once

// The speech model import's file pick: the shell's open-file dialog with the
// model's one filter, waited for on the import's own blocking thread.

#include "shell/shell.hpp"
#include "voice/model_store.hpp"

namespace zv::app {

class ShellModelFilePicker final : public voice::ModelFilePicker {
public:
    explicit ShellModelFilePicker(shell::Shell& app) : app_(app) {}
    // None when the driver cancelled or the shell lost the dialog.
    std::optional<std::filesystem::path> pick_model_file() override;

private:
    shell::Shell& app_;
};

}  // namespace zv::app
