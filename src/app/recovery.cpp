/*
 * Takes over when the application cannot use its data folder or database. It marks the start as a
 * recovery, hides and empties the main window, and spawns a task that looks for a newer release
 * and offers it. If there is none, or it is declined or fails to install, the task explains the
 * cause and requests an exit with code 1. The marker makes the exit handler hold back requests
 * with other codes until then, so the code and the handler must stay in step.
 */
#include "app/recovery.hpp"

#include "app/build_settings.hpp"
#include "app/command_gate.hpp"
#include "app/recovery_texts.hpp"
#include "app/services.hpp"
#include "core/async_impl.hpp"
#include "core/log_fmt.hpp"
#include "core/try.hpp"
#include "platform/known_folders.hpp"

#include <fmt/format.h>

#include <asio/this_coro.hpp>

namespace zv::app {

namespace {

using core::log::logger;

// Drops the fraction: 1500 ms is reported as 1.
long long whole_seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
    std::string out;
    for (const auto& item : items) {
        // The separator depends on the text so far, not on the position: "a" and "b" give "a, b",
        // while an empty first item adds no separator. An empty list gives an empty string.
        if (!out.empty()) out += separator;
        out += item;
    }
    return out;
}

// Picks the advice for a database that did not open. Programs holding the file are named when the
// report lists them; otherwise general advice is given. Trouble without a text of its own leaves
// the switch and gets the common failure text.
std::string database_cause_text(const RecoveryBootReport& report) {
    switch (report.file_trouble) {
        case DatabaseFileTrouble::InUse:
            if (!report.holders.empty()) {
                return "Vodeviv could not open its database because another program is using it:\n" +
                       join(report.holders, ", ") + "\n\nClose that program, then start Vodeviv again.";
            }
            return "Vodeviv could not open its database because another program is using it.\n\n" +
                   std::string(kRecoveryTexts.unnamed_holder_advice);
        case DatabaseFileTrouble::AccessDenied: return std::string(kRecoveryTexts.access_denied);
        case DatabaseFileTrouble::NoTrouble:
        case DatabaseFileTrouble::OtherError:
            break;
    }
    return std::string(kRecoveryTexts.other_failure);
}

std::string dialog_title() { return fmt::format("{} could not start", build::kProductName); }

// Shows a dialog from the main thread and waits for it to close.
core::async::Task<shell::DialogOutcome> show_dialog(shell::Shell& app, shell::MessageDialog dialog) {
    // Shared between this coroutine and the dialog's callback, because the callback runs later
    // from the posted closure and must find the channel still there.
    auto closed = std::make_shared<core::async::Oneshot<shell::DialogOutcome>>(co_await asio::this_coro::executor);
    app.post([&app, closed, dialog = std::move(dialog)]() mutable {
        app.message_dialog(std::move(dialog), [closed](shell::DialogOutcome outcome) { closed->send(outcome); });
    });
    auto outcome = co_await closed->receive();
    // If no outcome arrives, the dialog counts as closed, which the update offer treats as a
    // refusal.
    co_return outcome.value_or(shell::DialogOutcome::closed);
}

// Downloads and verifies the release; true once it has been installed.
core::async::Task<bool> install_release(std::shared_ptr<shell::Updater> updater, shell::Release release,
                                        core::async::Executor blocking, RecoveryTimings timings) {
    // The job holds its own copies of the updater and the release, so it does not depend on this
    // coroutine if the time limit passes first. The bytes are returned only after both the
    // signature and the installer binding have been accepted, so a rejected download does not
    // reach the install step.
    auto fetch = [updater, release]() -> std::expected<std::vector<std::uint8_t>, std::string> {
        auto bytes = ZV_TRY(updater->download(release));
        ZV_TRY(updater->verify_signature(bytes, release));
        ZV_TRY(updater->check_installer_binding(release));
        return bytes;
    };
    auto fetched = co_await core::async::blocking_within(blocking, timings.download, std::move(fetch));
    // Two results are nested here: the outer one is empty when the time limit passed, and the
    // inner one holds the error of the download or of either check.
    if (!fetched) {
        logger<"recovery">()->error("Recovery update failed to download within {}s", whole_seconds(timings.download));
        co_return false;
    }
    if (!*fetched) {
        logger<"recovery">()->error("Recovery update failed to download: {}", fetched->error());
        co_return false;
    }
    auto install = [updater, bytes = std::move(**fetched)] { return updater->install(bytes); };
    // Unlike the download, the installation runs without a time limit.
    auto installed = co_await core::async::run_blocking(blocking, std::move(install));
    if (!installed) {
        logger<"recovery">()->error("Recovery update failed to install: {}", installed.error());
        co_return false;
    }
    co_return true;
}

}  // namespace

std::string data_folder_notice(const std::optional<std::filesystem::path>& folder) {
    if (!folder) return "Your data is still on disk. Do not delete Vodeviv's data folder.";
    return "Your data is still on disk. Do not delete this folder:\n" + folder->string();
}

// Only works out the path; whether the folder exists is not checked. Without a user data directory
// the notice falls back to a text that names no folder.
std::optional<std::filesystem::path> log_folder_path() {
    auto base = platform::user_data_dir();
    if (!base) return std::nullopt;
    return *base / "Zarnel";
}

std::string log_folder_notice(const std::optional<std::filesystem::path>& folder) {
    if (!folder) return "The technical details are in Vodeviv's log files.";
    return "The technical details are in Vodeviv's log files, in this folder:\n" + folder->string();
}

// Builds the final message from the cause. The two folder causes return inside the switch with the
// log notice alone, since there is no usable data folder to warn about. A database cause continues
// below, where the user is also told to keep the data.
std::string recovery_explanation(const RecoveryBootReport& report,
                                  const std::optional<std::filesystem::path>& log_folder) {
    const auto log_notice = log_folder_notice(log_folder);
    switch (report.cause) {
        case RecoveryCause::DataFolderUnknown:
            return "Vodeviv could not find its data folder (" + report.error_text + ").\n\n" +
                   std::string(kRecoveryTexts.folder_unknown_advice) + ", then start Vodeviv again.\n\n" + log_notice;
        case RecoveryCause::DataFolderNotCreated:
            return "Vodeviv could not create its data folder:\n" +
                   (report.data_folder ? report.data_folder->string() : std::string()) + "\n\n" +
                   report.error_text + "\n\n" + std::string(kRecoveryTexts.folder_not_created_advice) +
                   ", then start Vodeviv again.\n\n" + log_notice;
        case RecoveryCause::DatabaseUnavailable:
            break;
    }
    const auto data_notice = data_folder_notice(report.data_folder);
    // Tested before the file trouble, because data written by a newer version calls for an upgrade
    // and not for the advice about a locked or unreadable file.
    if (report.schema_newer) {
        return "This version of Vodeviv is older than your data.\n\nA newer Vodeviv already updated the data in "
               "this folder, and this one cannot read it. Install the latest version of Zarnel Vodeviv and start it "
               "again.\n\n" +
               data_notice + "\n\n" + log_notice;
    }
    return database_cause_text(report) + "\n\n" + data_notice + "\n\n" + log_notice;
}

void hold_exit_during_recovery(const Services& services, shell::RunEvent& event) {
    // Code 1 is the one run_recovery_dialog uses when it has finished, so it has to pass; other
    // exit requests are held back while the marker is in place.
    if (event.kind == shell::RunEvent::Kind::exit_requested && event.code != 1 &&
        services.start.recovery_boot.held()) {
        event.prevent_exit = true;
    }
}

void enter_recovery_boot(shell::Shell& app, Services& services, RecoveryBootReport report,
                         core::async::Executor executor, core::async::Executor blocking, RecoveryTimings timings) {
    // Placed before the window is touched, so an exit request that follows from hiding it is
    // already held back.
    services.start.recovery_boot.place(std::make_shared<RecoveryBootMarker>());
    if (auto window = app.window(shell::kMainWindowLabel)) {
        // A window that cannot be hidden or emptied is only logged, because the dialog must still
        // appear.
        if (auto hidden = window->hide(); !hidden) {
            logger<"recovery">()->warn("Recovery boot: could not hide the main window: {}", hidden.error());
        }
        if (auto emptied = window->navigate("about:blank"); !emptied) {
            logger<"recovery">()->warn("Recovery boot: could not empty the main window: {}", emptied.error());
        }
    }
    logger<"recovery">()->info("Recovery boot: storage unavailable");
    core::async::spawn(std::move(executor), "recovery dialog",
                       run_recovery_dialog(app, std::move(report), std::move(blocking), timings));
}

// Runs the recovery conversation from update check to exit. The report, executor and timings are
// taken by value because the spawned task outlives the call that started it; the shell is a
// reference and must outlast the task. A failure of the update check costs only the offer, and the
// explanation is still shown.
core::async::Task<void> run_recovery_dialog(shell::Shell& app, RecoveryBootReport report,
                                            core::async::Executor blocking, RecoveryTimings timings) {
    std::shared_ptr<shell::Updater> updater;
    std::optional<shell::Release> newer;
    if (auto built = app.build_updater(); !built) {
        logger<"recovery">()->warn("Recovery boot: update check failed: {}", built.error());
    } else {
        updater = *built;
        auto check = [updater] { return updater->check(); };
        auto checked = co_await core::async::blocking_within(blocking, timings.update_check, std::move(check));
        // The result has three layers: empty when the time limit passed, then an error from the
        // check itself, then no release when there is nothing newer. Just the last branch sets
        // newer, so updater is known to be set wherever newer is.
        if (!checked) {
            logger<"recovery">()->warn("Recovery boot: update check failed: {}",
                           fmt::format("no answer within {}s", whole_seconds(timings.update_check)));
        } else if (!*checked) {
            logger<"recovery">()->warn("Recovery boot: update check failed: {}", checked->error());
        } else if (!**checked) {
            logger<"recovery">()->info("Recovery boot: no newer Vodeviv to offer");
        } else {
            newer = ***checked;
        }
    }

    if (newer) {
        const std::string headline = report.cause == RecoveryCause::DatabaseUnavailable
                                         ? "Vodeviv could not open its database."
                                         : "Vodeviv could not use its data folder.";
        const std::string message = headline + "\n\nA newer version of Zarnel Vodeviv (" + newer->version +
                                    ") is available and may fix this. Install it now?\n\n" +
                                    data_folder_notice(report.data_folder);
        shell::MessageDialog offer{dialog_title(), message,
                                   std::pair<std::string, std::string>{"Install update", "Quit"}};
        const auto choice = co_await show_dialog(app, std::move(offer));
        // Closing the dialog without choosing counts as declining. Either way the flow goes on to
        // the explanation instead of exiting at once.
        if (choice != shell::DialogOutcome::accepted) {
            logger<"recovery">()->info("Recovery boot: the driver declined update {}", newer->version);
        } else {
            logger<"recovery">()->info("Recovery boot: installing update {}", newer->version);
            const bool installed = co_await install_release(updater, *newer, blocking, timings);
            // Success skips both the explanation and the exit request. A failed installation falls
            // through, so the user still learns why the application did not start.
            if (installed) {
                app.restart();
                co_return;
            }
        }
    }

    shell::MessageDialog explanation{dialog_title(), recovery_explanation(report, log_folder_path()), std::nullopt};
    co_await show_dialog(app, std::move(explanation));
    // Any other code would be stopped by hold_exit_during_recovery, and the application would keep
    // running after its last dialog.
    app.request_exit(1);
}

}  // namespace zv::app
