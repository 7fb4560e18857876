/*
 * Checks start-up from two sides: tables drive two calculations, the stored text size and the
 * window fit, and fixture tests run the whole hook against a fake shell, a fake database and a
 * real temporary folder. In a good run the hook restores the text size, fits and shows the window
 * and opens the database. When the data folder or the database fails, it enters a recovery boot,
 * and those tests wait for its end before they read the dialog it showed. The fakes record what
 * reached them, and the tests judge by these records and by what is left on disk.
 */
#include "app/startup_hook.hpp"

#include "app/command_gate.hpp"
#include "fake_shell.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <fstream>

namespace zv::app {
namespace {

namespace fs = std::filesystem;
using testing::FakeShell;
using shell::PhysicalSize;

// The texts with 1.3846 and 1.0769 give the large and the small factor. Another number such as
// 1.5, a number held as a string, null, a missing key, a wrong shape or text that is not JSON
// falls back to normal instead of failing.
TEST(StartupZoom, FileTextGivesOneOfThreeFactorsOrNormal) {
    struct Case {
        const char* text;
        double factor;
    };
    const Case cases[] = {
        {R"({"level": 1.3846})", kZoomLarge},
        {R"({"level": 1.0769})", kZoomSmall},
        {R"({"level": 1.2307692307692308, "other": true})", kZoomNormal},
        {R"({"level": 1.5})", kZoomNormal},
        {R"({"level": "1.23"})", kZoomNormal},
        {R"({"level": 1})", kZoomNormal},
        {R"({"level": null})", kZoomNormal},
        {R"({})", kZoomNormal},
        {"[]", kZoomNormal},
        {"not json", kZoomNormal},
        {"", kZoomNormal},
    };
    // Exact equality of doubles is intended: the result has to be one of the named constants, so
    // the 1.5 of one row must not come through as read.
    for (const auto& c : cases) EXPECT_EQ(zoom_factor_from_text(c.text), c.factor) << c.text;
}

// The frame is outer minus inner. An axis whose outer size exceeds the work area gets the area
// less 24 less the frame, stopping at zero; an axis that fits keeps its size, and nullopt means
// that neither had to change.
TEST(StartupFit, OuterSizeIsBroughtInsideTheWorkAreaWithItsMargin) {
    struct Case {
        PhysicalSize inner, outer, area;
        std::optional<PhysicalSize> fitted;
    };
    // First row: the frame is 1400 - 1384 = 16 by 900 - 861 = 39, so the inner size becomes 1366 -
    // 24 - 16 = 1326 by 728 - 24 - 39 = 665. In the third row the width alone is too large: the
    // frame is 367 wide, 1366 - 24 - 367 = 975, and the height stays 700.
    const Case cases[] = {
        {{1384, 861}, {1400, 900}, {1366, 728}, PhysicalSize{1326, 665}},
        {{1000, 700}, {1366, 700}, {1366, 728}, std::nullopt},       // exactly as wide: kept
        {{1000, 700}, {1367, 700}, {1366, 728}, PhysicalSize{975, 700}},  // one more: outer becomes W - 24
        {{10, 10}, {500, 500}, {100, 100}, PhysicalSize{0, 0}},      // no wrap below zero
        {{10, 10}, {40, 40}, {20, 20}, PhysicalSize{0, 0}},          // work area under the margin
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fitted_inner_size(c.inner, c.outer, c.area), c.fitted)
            << c.inner.width << "x" << c.inner.height << " in " << c.area.width << "x" << c.area.height;
    }
}

// Answers with whatever the test put into its fields, by default a successful open, and leaves the
// database slot and the disk untouched.
class FakeDatabase final : public DatabaseStep {
public:
    std::expected<void, std::string> result = {};
    DatabaseFileTrouble trouble = DatabaseFileTrouble::NoTrouble;
    std::vector<std::string> holder_names;
    std::vector<fs::path> opened;
    int holder_queries = 0;

    std::expected<void, std::string> open(const fs::path& database, Slot<storage::LocalDatabase>&) override {
        // Recorded before the result is returned, so failed opens count as well, and an empty list
        // proves that the hook never got as far as the database.
        opened.push_back(database);
        return result;
    }
    DatabaseFileTrouble probe(const fs::path&) override { return trouble; }
    std::vector<std::string> holders(const fs::path&) override {
        holder_queries++;
        return holder_names;
    }
};

class StartupHook : public ::testing::Test {
protected:
    // The process id keeps test processes that run side by side apart, and the folder is cleared
    // first because an id can come round again after a run that left its files. The data folder
    // itself is not created here, so a test that needs files in it must create it before run_hook.
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("zv-startup-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_);
        app_.data_dir = root_ / "data";
        main_ = app_.add_window("main");
    }
    void TearDown() override { fs::remove_all(root_); }

    void run_hook() {
        // The recovery waits are cut to 50 ms each to keep the failure tests short.
        StartupContext context{&database_, runtime_.executor(), runtime_.blocking_executor(),
                               RecoveryTimings{std::chrono::milliseconds(50), std::chrono::milliseconds(50)}};
        startup_hook(app_, app_.services, context);
    }
    // The explanation the recovery boot showed before asking to exit with 1.
    std::string explanation() {
        // The wait has to come first, since the exit requests and dialogs are complete only at the
        // end. These checks do not stop the test, so an empty list of dialogs yields empty text
        // for the caller's comparison to fail on, rather than a call of back() on nothing.
        EXPECT_TRUE(app_.wait_for_end());
        EXPECT_EQ(app_.exit_requests, std::vector<int>{1});
        const auto dialogs = app_.dialogs_seen();
        return dialogs.empty() ? std::string() : dialogs.back().message;
    }

    fs::path root_;
    core::async::Runtime runtime_{core::async::Runtime::Options{1, 2}};
    FakeShell app_;
    std::shared_ptr<testing::FakeWindow> main_;
    FakeDatabase database_;
};

// The good path from end to end, with the sizes of the first fit row: a 1384 by 861 window in a 16
// by 39 frame has to end at 1326 by 665.
TEST_F(StartupHook, PreparesTheWindowAndOpensTheDatabase) {
    test::LogCapture logs;
    fs::create_directories(root_ / "data");
    std::ofstream(root_ / "data" / "ui-zoom.json") << R"({"level": 1.3846})";
    main_->monitor = shell::Monitor{"virtual", {0, 0, 1366, 768}, {0, 0, 1366, 728}};
    main_->inner = {1384, 861};
    main_->frame = {16, 39};

    run_hook();

    EXPECT_EQ(main_->title, "Zarnel Vodeviv");
    EXPECT_EQ(main_->zoom, kZoomLarge);
    auto zoom = app_.services.start.ui_zoom.get();
    ASSERT_TRUE(zoom);
    EXPECT_EQ(zoom->record_path, root_ / "data" / "ui-zoom.json");
    EXPECT_EQ(*zoom->factor.lock(), kZoomLarge);
    EXPECT_EQ(main_->inner, (PhysicalSize{1326, 665}));
    EXPECT_TRUE(main_->centred);
    EXPECT_TRUE(main_->visible);
    ASSERT_FALSE(app_.events_seen().empty());
    EXPECT_EQ(app_.events_seen()[0].first, "divuved:window-shown");
    EXPECT_EQ(database_.opened, std::vector<fs::path>{root_ / "data" / "zarnel.db"});
    EXPECT_FALSE(app_.services.start.recovery_boot.held());
    EXPECT_EQ(logs.text().find("error"), std::string::npos) << logs.text();
    // The sealed token is only as private as the database file and its folder.
    EXPECT_EQ(fs::status(root_ / "data").permissions(), fs::perms::owner_all);
    // The fake database writes no file, so the zarnel.db found here, with its narrow permissions,
    // was made by the hook itself.
    EXPECT_EQ(fs::status(root_ / "data" / "zarnel.db").permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_FALSE(fs::exists(root_ / "data" / "zarnel.db-wal"));
}

// A record too large to be ours is not read; what a killed record write left
// is removed, and nothing else of the folder.
TEST_F(StartupHook, AnOversizedTextSizeRecordGivesNormalAndStaleWritesGo) {
    fs::create_directories(root_ / "data");
    // The text is valid JSON followed by 64 KiB of spaces, so parsing it would give the large
    // factor. A normal factor therefore shows that the size alone ruled the record out.
    std::ofstream(root_ / "data" / "ui-zoom.json") << R"({"level": 1.3846})" << std::string(64 * 1024, ' ');
    std::ofstream(root_ / "data" / ".ui-zoom.tmpAb12Cd") << R"({"level": 1.3846})";
    // Shares the prefix of the stale write above but not its form: the ending is "-keep" instead
    // of six letters and digits, so a clean-up by prefix alone would wrongly take it.
    std::ofstream(root_ / "data" / ".ui-zoom.tmp-keep") << "not a name of ours";

    run_hook();

    EXPECT_EQ(main_->zoom, kZoomNormal);
    EXPECT_EQ(*app_.services.start.ui_zoom.get()->factor.lock(), kZoomNormal);
    EXPECT_FALSE(fs::exists(root_ / "data" / ".ui-zoom.tmpAb12Cd"));
    EXPECT_TRUE(fs::exists(root_ / "data" / ".ui-zoom.tmp-keep"));
    EXPECT_TRUE(fs::exists(root_ / "data" / "ui-zoom.json")) << "the record stays until a size is set";
}

TEST_F(StartupHook, WindowStepFailuresAreLoggedAndPassedOver) {
    test::LogCapture logs;
    app_.arguments = {"zarnel_divuved", "--minimized"};
    // The fit falls back to this monitor: 800 - 24 = 776 and 560 - 24 = 536, with no frame to take
    // off.
    app_.primary = shell::Monitor{"primary", {0, 0, 800, 600}, {0, 0, 800, 560}};  // the window names none
    main_->inner = {1000, 1000};
    main_->failing = {"set_title", "set_zoom", "center"};
    // A zoom state placed earlier stays; the factor is still applied (here: fails and is logged).
    auto earlier = std::make_shared<UiZoomState>();
    app_.services.start.ui_zoom.place(earlier);

    run_hook();

    for (const char* message : {"Could not set the window title from the bundle name: set_title failed",
                                "Could not restore the text size: set_zoom failed",
                                "Could not centre the fitted window: center failed"}) {
        EXPECT_TRUE(logs.contains(message)) << message;
    }
    EXPECT_EQ(main_->inner, (PhysicalSize{776, 536}));  // fitted on the primary monitor
    EXPECT_FALSE(main_->visible);                       // started minimised
    EXPECT_EQ(app_.services.start.ui_zoom.get(), earlier);
    // One open so far; the same fake serves the second shell below, which must bring the count to
    // two.
    EXPECT_EQ(database_.opened.size(), 1u);

    // Without a main window the steps say so and the database still opens.
    FakeShell bare;
    bare.data_dir = root_ / "bare";
    StartupContext context{&database_, runtime_.executor(), runtime_.blocking_executor(), {}};
    startup_hook(bare, bare.services, context);
    EXPECT_TRUE(logs.contains("No 'main' window at setup: window title keeps the compiled-in value"));
    EXPECT_TRUE(logs.contains("No 'main' window to restore the text size on"));
    EXPECT_EQ(database_.opened.size(), 2u);
}

// With no folder there is no path to open, so the database must stay untouched and the window
// hidden. The text gives the cause and leaves out the promise about data on disk, which needs a
// folder to name; the zoom state is placed all the same.
TEST_F(StartupHook, UnknownDataFolderEntersTheRecoveryBootWithoutTheDatabase) {
    app_.data_dir = std::unexpected(std::string("HOME is unset"));
    run_hook();
    EXPECT_TRUE(database_.opened.empty());
    EXPECT_TRUE(app_.services.start.recovery_boot.held());
    EXPECT_FALSE(main_->visible);
    EXPECT_EQ(main_->url, "about:blank");
    const auto text = explanation();
    EXPECT_TRUE(text.starts_with("Vodeviv could not find its data folder (HOME is unset).")) << text;
    EXPECT_EQ(text.find("Your data is still on disk"), std::string::npos);
    EXPECT_EQ(app_.dialogs_seen().back().title, "Zarnel Vodeviv could not start");
    ASSERT_TRUE(app_.services.start.ui_zoom.get());
}

TEST_F(StartupHook, DataFolderThatCannotBeCreatedNamesTheFolder) {
    // A regular file stands where a parent folder is needed, so creating the folder fails whatever
    // rights the test runs with.
    std::ofstream(root_ / "file") << "x";
    app_.data_dir = root_ / "file" / "data";
    run_hook();
    EXPECT_TRUE(database_.opened.empty());
    const auto text = explanation();
    EXPECT_TRUE(text.starts_with("Vodeviv could not create its data folder:\n" + (root_ / "file" / "data").string() +
                                 "\n\n"))
        << text;
}

// The recovery text depends on both the error of the open and the probe of the file. Programs
// holding the file are looked up for InUse alone, which the expected number of queries checks.
TEST_F(StartupHook, DatabaseFailureIsClassifiedForTheRecoveryBoot) {
    struct Case {
        std::string error;
        DatabaseFileTrouble trouble;
        std::vector<std::string> holders;
        int holder_queries;
        std::string starts_with;
    };
    // In the first row the probe reports no trouble, which leaves the error text, 40 against a
    // maximum of 36, as the sign that the data is newer. The AccessDenied row offers a holder name
    // that must be neither asked for nor shown.
    const Case cases[] = {
        {"Vodeviv database schema version 40 is newer than this app supports (maximum 36).",
         DatabaseFileTrouble::NoTrouble, {}, 0, "This version of Vodeviv is older than your data.\n\n"},
        {"database is locked", DatabaseFileTrouble::InUse, {"backup-tool", "syncer"}, 1,
         "Vodeviv could not open its database because another program is using it:\nbackup-tool, syncer\n\n"},
        {"database is locked", DatabaseFileTrouble::InUse, {}, 1,
         "Vodeviv could not open its database because another program is using it.\n\nAnother copy of Vodeviv"},
        {"permission denied", DatabaseFileTrouble::AccessDenied, {"ignored"}, 0,
         "Vodeviv could not open its database because it is not allowed to write there."},
        {"file is not a database", DatabaseFileTrouble::OtherError, {}, 0, "Vodeviv could not open its database.\n\n"},
    };
    for (const auto& c : cases) {
        // A new shell and database for each row keep dialogs and query counts from carrying over;
        // this shell has no main window, and the explanation must appear even so.
        FakeShell app;
        app.data_dir = root_ / "data";
        FakeDatabase database;
        database.result = std::unexpected(c.error);
        database.trouble = c.trouble;
        database.holder_names = c.holders;
        StartupContext context{&database, runtime_.executor(), runtime_.blocking_executor(), {}};
        startup_hook(app, app.services, context);
        ASSERT_TRUE(app.wait_for_end());
        const auto text = app.dialogs_seen().back().message;
        EXPECT_TRUE(text.starts_with(c.starts_with)) << text;
        EXPECT_NE(text.find("Your data is still on disk. Do not delete this folder:\n" + (root_ / "data").string()),
                  std::string::npos);
        EXPECT_EQ(database.holder_queries, c.holder_queries) << c.error;
    }
}

}  // namespace
}  // namespace zv::app
