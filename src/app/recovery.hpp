#pragma once

// The recovery boot: when the data folder or the database cannot be used,
// every command is refused, the main window is hidden and emptied, a newer
// release is offered when the updater finds one, otherwise the cause is
// explained, and the process ends.

#include "core/async.hpp"
#include "shell/shell.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zv::app {

struct Services;

enum class RecoveryCause : std::uint8_t { DataFolderUnknown = 0, DataFolderNotCreated = 1, DatabaseUnavailable = 2 };

// Outcome of a test open of the database file and its "-wal" and "-shm" siblings.
enum class DatabaseFileTrouble : std::uint8_t { NoTrouble = 0, InUse = 1, AccessDenied = 2, OtherError = 3 };

struct RecoveryBootReport {
    RecoveryCause cause = RecoveryCause::DataFolderUnknown;
    std::optional<std::filesystem::path> data_folder;
    std::string error_text;
    bool schema_newer = false;
    DatabaseFileTrouble file_trouble = DatabaseFileTrouble::OtherError;
    std::vector<std::string> holders;  // at most 5, sorted, distinct
};

struct RecoveryTimings {
    std::chrono::steady_clock::duration update_check = std::chrono::seconds(20);
    std::chrono::steady_clock::duration download = std::chrono::seconds(300);
};

// "Your data is still on disk. ..." with or without the folder.
std::string data_folder_notice(const std::optional<std::filesystem::path>& folder);
// The folder of the log files; absent when the per-user data folder is unknown.
std::optional<std::filesystem::path> log_folder_path();
std::string log_folder_notice(const std::optional<std::filesystem::path>& folder);

// The explanation shown at the end of a recovery boot.
std::string recovery_explanation(const RecoveryBootReport& report, const std::optional<std::filesystem::path>& log_folder);

// The start-up hook's part, on the main thread: marker, main window hidden and
// emptied, then the dialog task started on `executor`.
void enter_recovery_boot(shell::Shell& app, Services& services, RecoveryBootReport report,
                         core::async::Executor executor, core::async::Executor blocking, RecoveryTimings timings = {});

// Run-event rule while the recovery boot lasts: a request to exit with any
// code but the recovery's own 1 (the end of the headless input, for one) is
// held back, so that the recovery dialog decides how the process ends.
void hold_exit_during_recovery(const Services& services, shell::RunEvent& event);

// The dialog task: update check and offer, or the explanation; then it asks
// the shell to restart (update installed) or to exit with code 1.
core::async::Task<void> run_recovery_dialog(shell::Shell& app, RecoveryBootReport report,
                                            core::async::Executor blocking, RecoveryTimings timings);

}  // namespace zv::app
