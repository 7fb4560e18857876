/*
 * Checks what the driver is told and offered when the app starts without usable storage. The first
 * tests compare the explanation texts, which depend on the cause, the kind of file trouble and the
 * platform. The dialog tests then run the recovery boot against a fake shell and an updater with
 * preset answers: it looks for an update, offers it, and ends either in a restart or in the
 * explanation followed by exit code 1. The last test covers the rule that keeps other exits from
 * ending that boot.
 */
#include "app/recovery.hpp"

#include "app/command_gate.hpp"
#include "app/recovery_texts.hpp"
#include "fake_shell.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <future>

namespace zv::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeShell;

TEST(RecoveryTexts, NoticesWithAndWithoutAFolder) {
    EXPECT_EQ(data_folder_notice(fs::path("/d/com.zarnel.vodeviv")),
              "Your data is still on disk. Do not delete this folder:\n/d/com.zarnel.vodeviv");
    EXPECT_EQ(data_folder_notice(std::nullopt), "Your data is still on disk. Do not delete Vodeviv's data folder.");
    EXPECT_EQ(log_folder_notice(fs::path("/d/Zarnel")),
              "The technical details are in Vodeviv's log files, in this folder:\n/d/Zarnel");
    EXPECT_EQ(log_folder_notice(std::nullopt), "The technical details are in Vodeviv's log files.");

    // With no data folder found, the explanation leaves out the notice about data still on disk
    // and closes with the log notice alone.
    RecoveryBootReport unknown;
    unknown.cause = RecoveryCause::DataFolderUnknown;
    unknown.error_text = "no home";
    EXPECT_EQ(recovery_explanation(unknown, std::nullopt),
              "Vodeviv could not find its data folder (no home).\n\nCheck that your home folder is set and that your "
              "account can use it, then start Vodeviv again.\n\nThe technical details are in Vodeviv's log files.");

    // Known holders are listed by name, joined with commas: {"a", "b"} becomes "a, b". The data
    // folder notice comes before the log folder notice.
    RecoveryBootReport held;
    held.cause = RecoveryCause::DatabaseUnavailable;
    held.data_folder = fs::path("/d");
    held.file_trouble = DatabaseFileTrouble::InUse;
    held.holders = {"a", "b"};
    EXPECT_EQ(recovery_explanation(held, fs::path("/l")),
              "Vodeviv could not open its database because another program is using it:\na, b\n\nClose that "
              "program, then start Vodeviv again.\n\nYour data is still on disk. Do not delete this folder:\n/d\n\n"
              "The technical details are in Vodeviv's log files, in this folder:\n/l");
}

// Each cause's explanation in the words of the platform built for: nothing of
// another system's accounts, rights or antivirus tools.
TEST(RecoveryTexts, SpeakOfThePlatformBuiltFor) {
#if !defined(_WIN32)
    // Compares addresses, so the selected texts must be the Linux table itself and not a copy with
    // equal contents.
    EXPECT_EQ(&kRecoveryTexts, &kLinuxRecoveryTexts);
#endif
    struct Case {
        RecoveryCause cause;
        DatabaseFileTrouble trouble;
        std::string_view expected_part;
    };
    // The cause is looked at before the trouble: OtherError gives folder advice for the two folder
    // causes but the general failure text for the database. InUse without any holders set takes
    // the advice for an unnamed holder.
    const Case cases[] = {
        {RecoveryCause::DataFolderUnknown, DatabaseFileTrouble::OtherError, kRecoveryTexts.folder_unknown_advice},
        {RecoveryCause::DataFolderNotCreated, DatabaseFileTrouble::OtherError, kRecoveryTexts.folder_not_created_advice},
        {RecoveryCause::DatabaseUnavailable, DatabaseFileTrouble::InUse, kRecoveryTexts.unnamed_holder_advice},
        {RecoveryCause::DatabaseUnavailable, DatabaseFileTrouble::AccessDenied, kRecoveryTexts.access_denied},
        {RecoveryCause::DatabaseUnavailable, DatabaseFileTrouble::NoTrouble, kRecoveryTexts.other_failure},
        {RecoveryCause::DatabaseUnavailable, DatabaseFileTrouble::OtherError, kRecoveryTexts.other_failure},
    };
    for (const auto& c : cases) {
        RecoveryBootReport report;
        report.cause = c.cause;
        report.file_trouble = c.trouble;
        report.data_folder = fs::path("/d");
        report.error_text = "cause";
        const auto text = recovery_explanation(report, fs::path("/l"));
        // Only the part that belongs to the case is searched for, since the folder notices around
        // it are the same for several causes.
        EXPECT_NE(text.find(c.expected_part), std::string::npos) << text;
#if !defined(_WIN32)
        // The first letter of "ntivirus" is left off so that both "Antivirus" and "antivirus" are
        // found.
        for (const std::string_view foreign : {"Windows", "ntivirus", "Administrator", "elevated"}) {
            EXPECT_EQ(text.find(foreign), std::string::npos) << foreign << " in: " << text;
        }
#endif
    }
    // A Windows build keeps its own words.
    EXPECT_EQ(kWindowsRecoveryTexts.access_denied,
              "Vodeviv could not open its database because Windows did not let it write there.\n\nTwo things to "
              "check:\n- If your antivirus has ransomware or folder protection, allow Zarnel Vodeviv in it.\n- Start "
              "Vodeviv normally, not as Administrator. Running it elevated even once can leave files your usual "
              "account can no longer write.");
    // These checks stand outside the platform conditions, so a Linux build guards the Windows
    // wording as well.
    EXPECT_EQ(kWindowsRecoveryTexts.folder_unknown_advice, "Check your Windows user permissions");
}

// An updater whose answers the test sets.
class FakeUpdater final : public shell::Updater {
public:
    // Starts as a check that succeeded and found nothing: the outer value is present and the inner
    // one empty. A release in the inner one makes an offer possible, and an error in the outer one
    // is a failed check.
    std::expected<std::optional<shell::Release>, std::string> checked = std::optional<shell::Release>{};
    // A held check answers only once released: the test then knows the
    // dialog came from the time limit, not from a late answer.
    bool hold_check = false;
    std::expected<std::vector<std::uint8_t>, std::string> downloaded = std::vector<std::uint8_t>{1, 2, 3};
    std::expected<void, std::string> installed = {};
    // Atomic because the recovery boot runs on the runtime's threads while the test thread reads
    // the count.
    std::atomic<int> installs{0};

    std::expected<std::optional<shell::Release>, std::string> check() override {
        // Waits without a limit of its own, so a test that holds the check depends on
        // release_check() being called before the runtime is joined.
        if (hold_check) check_released_.wait();
        return checked;
    }
    std::expected<std::vector<std::uint8_t>, std::string> download(const shell::Release&) override {
        return downloaded;
    }
    std::expected<void, std::string> verify_signature(std::span<const std::uint8_t>, const shell::Release&) override {
        return {};
    }
    std::expected<void, std::string> check_installer_binding(const shell::Release&) override { return {}; }
    std::expected<void, std::string> install(std::span<const std::uint8_t>) override {
        installs++;
        return installed;
    }

    // Can be called more than once: a promise throws when its value is set a second time, so only
    // the first call sets it.
    void release_check() {
        if (!released_.exchange(true)) release_.set_value();
    }

private:
    std::promise<void> release_;
    // Taken from release_ when the object is built, so it must be declared after it.
    std::shared_future<void> check_released_ = release_.get_future().share();
    std::atomic<bool> released_{false};
};

// Sets up a boot whose database is newer than the program, with a visible main window. Tests set
// the updater's answers and the dialog outcomes first, then call enter(), which returns once the
// boot has ended.
class RecoveryDialog : public ::testing::Test {
protected:
    RecoveryDialog() {
        report_.cause = RecoveryCause::DatabaseUnavailable;
        report_.data_folder = fs::path("/data");
        // Selects the explanation that the installed version is older than the data.
        report_.schema_newer = true;
        app_.updater = updater_;
        app_.add_window("main")->visible = true;
    }
    // An abandoned check still occupies a blocking thread, which the runtime joins.
    ~RecoveryDialog() override { updater_->release_check(); }

    // The full time limits unless a test waits them out: a loaded machine can
    // take longer than a short limit to answer even from a fake.
    void enter(RecoveryTimings timings = {}) {
        enter_recovery_boot(app_, app_.services, report_, runtime_.executor(), runtime_.blocking_executor(), timings);
        // A failed assertion here leaves only enter(), not the test that called it, so the checks
        // after the call still run.
        ASSERT_TRUE(app_.wait_for_end());
    }

    core::async::Runtime runtime_{core::async::Runtime::Options{1, 2}};
    FakeShell app_;
    std::shared_ptr<FakeUpdater> updater_ = std::make_shared<FakeUpdater>();
    RecoveryBootReport report_;
};

TEST_F(RecoveryDialog, SlowUpdateCheckTimesOutIntoTheExplanation) {
    test::LogCapture logs;
    updater_->hold_check = true;
    // The held check can never answer in time, so the 60 ms limit is what ends the wait.
    enter({.update_check = 60ms});
    EXPECT_TRUE(logs.contains("Recovery boot: storage unavailable"));
    // The limit is logged in whole seconds, so 60 ms reads as 0s.
    EXPECT_TRUE(logs.contains("Recovery boot: update check failed: no answer within 0s"));
    const auto dialogs = app_.dialogs_seen();
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_TRUE(dialogs[0].message.starts_with("This version of Vodeviv is older than your data.")) << dialogs[0].message;
    // No choice means a plain message: without a known release there is nothing to offer.
    EXPECT_FALSE(dialogs[0].choice);
    EXPECT_EQ(app_.exit_requests, std::vector<int>{1});
    // The main window is hidden and its page replaced with a blank one, so the normal interface
    // does not stay up without storage behind it.
    EXPECT_FALSE(app_.windows["main"]->visible);
    EXPECT_EQ(app_.windows["main"]->url, "about:blank");
}

TEST_F(RecoveryDialog, DeclinedOfferIsLoggedAndExplained) {
    test::LogCapture logs;
    updater_->checked = std::optional<shell::Release>{shell::Release{"1.6.0", "https://u/i.exe", "sig"}};
    // Answers the first dialog, the offer. The explanation that follows needs no answer from the
    // test.
    app_.dialog_outcomes = {shell::DialogOutcome::declined};
    enter();
    const auto dialogs = app_.dialogs_seen();
    // The offer comes first, and the explanation still follows a refusal, so the driver does not
    // see the app vanish without a reason.
    ASSERT_EQ(dialogs.size(), 2u);
    EXPECT_EQ(dialogs[0].message,
              "Vodeviv could not open its database.\n\nA newer version of Zarnel Vodeviv (1.6.0) is available and "
              "may fix this. Install it now?\n\nYour data is still on disk. Do not delete this folder:\n/data");
    ASSERT_TRUE(dialogs[0].choice);
    EXPECT_EQ(dialogs[0].choice->first, "Install update");
    EXPECT_EQ(dialogs[0].choice->second, "Quit");
    EXPECT_TRUE(logs.contains("Recovery boot: the driver declined update 1.6.0"));
    EXPECT_EQ(app_.exit_requests, std::vector<int>{1});
    EXPECT_EQ(updater_->installs, 0);
}

TEST_F(RecoveryDialog, FailedDownloadFallsBackToTheExplanation) {
    test::LogCapture logs;
    updater_->checked = std::optional<shell::Release>{shell::Release{"1.6.0", "https://u/i.exe", "sig"}};
    updater_->downloaded = std::unexpected(std::string("Download request failed with status: 404"));
    app_.dialog_outcomes = {shell::DialogOutcome::accepted};
    enter();
    // Logged before the download, so the line appears even though nothing gets installed.
    EXPECT_TRUE(logs.contains("Recovery boot: installing update 1.6.0"));
    EXPECT_TRUE(logs.contains("Recovery update failed to download: Download request failed with status: 404"));
    // The accepted offer and then the explanation: a failed update ends like a declined one, with
    // exit code 1.
    EXPECT_EQ(app_.dialogs_seen().size(), 2u);
    EXPECT_EQ(app_.exit_requests, std::vector<int>{1});
}

TEST_F(RecoveryDialog, InstalledUpdateRestartsWithoutTheExplanation) {
    updater_->checked = std::optional<shell::Release>{shell::Release{"1.6.0", "https://u/i.exe", "sig"}};
    app_.dialog_outcomes = {shell::DialogOutcome::accepted};
    enter();
    // The restart takes the place of the exit request, and the offer stays the only dialog.
    EXPECT_EQ(app_.restarts, 1);
    EXPECT_TRUE(app_.exit_requests.empty());
    EXPECT_EQ(app_.dialogs_seen().size(), 1u);
    EXPECT_EQ(updater_->installs, 1);
}

TEST(RecoveryExit, OnlyTheRecoveryExitCodeEndsTheRecoveryBoot) {
    FakeShell app;
    shell::RunEvent quit{shell::RunEvent::Kind::exit_requested, 0, false};
    hold_exit_during_recovery(app.services, quit);
    // Without the recovery marker the hook leaves an ordinary quit alone.
    EXPECT_FALSE(quit.prevent_exit);
    app.services.start.recovery_boot.place(std::make_shared<RecoveryBootMarker>());
    // The same event is passed again with only the marker added, so the marker alone turns the
    // hold on for exit code 0.
    hold_exit_during_recovery(app.services, quit);
    EXPECT_TRUE(quit.prevent_exit);
    // Code 1 is what the dialog tests see requested at the end of a recovery boot. It must pass,
    // or the app could not close after its explanation.
    shell::RunEvent recovery_end{shell::RunEvent::Kind::exit_requested, 1, false};
    hold_exit_during_recovery(app.services, recovery_end);
    EXPECT_FALSE(recovery_end.prevent_exit);
}

}  // namespace
}  // namespace zv::app
