// The tray menu: its rows, texts and states at build, and what a refresh makes
// of them as the language, the live iRacing source, the account and a ready
// update change.

#include "app/app_state.hpp"
#include "app/live_host_start.hpp"
#include "app/orderly_quit.hpp"
#include "app/tray.hpp"
#include "app/window_services.hpp"
#include "dispatch_call.hpp"
#include "fake_shell.hpp"
#include "live/frame_fixture.hpp"
#include "observation/live_service.hpp"
#include "support/eventually.hpp"
#include "support/scripted_live_source.hpp"
#include "support/temp_dir.hpp"
#include "support/test_database.hpp"
#include "sync/service.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace zv::app {
namespace {

using testing::dispatch_and_wait;
using testing::FakeShell;

// The part of a menu item these tests compare. The same type serves for rows read from a menu and
// for rows written out as expected.
struct TrayRow {
    std::string id;
    std::string label;
    bool enabled;
};

// Flattens a menu in display order. A separator's label becomes "-" whatever the item itself
// holds, so a separator standing where a normal row is expected shows up as a label mismatch.
std::vector<TrayRow> tray_rows(const shell::TrayMenu& menu) {
    std::vector<TrayRow> rows;
    for (const auto& item : menu.items) rows.push_back({item.id, item.separator ? "-" : item.label, item.enabled});
    return rows;
}

// The size check guards the indexing below it. As an ASSERT it leaves only this helper, so the
// calling test carries on after a mismatch in length.
void expect_tray_rows(const shell::TrayMenu& menu, const std::vector<TrayRow>& want) {
    const auto got = tray_rows(menu);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].id, want[i].id) << "row " << i;
        EXPECT_EQ(got[i].label, want[i].label) << "row " << i;
        EXPECT_EQ(got[i].enabled, want[i].enabled) << "row " << i;
    }
}

// The eight rows that are present whatever the live source, account or update state. Other tests
// address them by position: "user" is index 3 and "signout" index 4. As built, sign-out is enabled
// even though nobody is signed in; the first refresh is what turns it off.
const std::vector<TrayRow> kFixedEnglishRows = {
    {"dashboard", "Open dashboard", true}, {"show", "Show window", true},
    {"separator-account", "-", true},      {"user", "Not signed in", false},
    {"signout", "Sign out…", true},        {"separator-overlays", "-", true},
    {"hide-overlays", "Hide overlays", true}, {"quit", "Quit", true},
};

// A fake shell with a live host, a database and an AppState behind it, for tests that refresh the
// menu. The live host is given the address of owner_flag and the path of dir, so both have to
// outlive it.
struct TrayHost {
    test::TempDir dir;
    FakeShell app;
    std::shared_ptr<test::ScriptedFactory> factory = std::make_shared<test::ScriptedFactory>();
    std::atomic<bool> owner_flag{false};
    std::shared_ptr<AppState> state;

    // Failures are reported with EXPECT here because ASSERT returns from the function, which a
    // constructor does not allow. The live host and the AppState are built from the same opened
    // database.
    TrayHost() {
        auto db = test::open_fresh_database(dir.path());
        EXPECT_TRUE(db);
        LiveHostInputs in;
        in.data_folder = dir.path();
        in.source_factory = factory;
        in.live_owner_flag = &owner_flag;
        if (db) in.database = *db;
        build_live_host(app, app.services, std::move(in));
        state = std::make_shared<AppState>(*db);
        state->sync = std::make_shared<core::SyncState>(core::async::Runtime::shared().executor());
        state->tray_language = std::make_shared<TrayLanguage>();
        state->iracing_running = std::make_shared<commands::IracingRunning>(nullptr);
        // A refresh is handed only the shell and its services, so the state has to be placed there
        // for changes made through host.state to show in the menu.
        app.services.app.place(state);
        // Lets the fake shell provide a tray: build_tray succeeds on this host, whereas on a plain
        // FakeShell it returns false.
        app.tray_answer = {};
    }
    // Runs in the destructor's body, before any member is destroyed, so the live host is shut down
    // while the flag, the source factory and the folder it was given still exist.
    ~TrayHost() { run_shutdown_sequence(app, app.services); }

    // Runs the refresh coroutine on the shared runtime and blocks this thread until it ends. The
    // ten-second bound turns a refresh that hangs into a failure instead of a stuck test.
    void refresh() {
        auto done = asio::co_spawn(core::async::Runtime::shared().executor(), tray_menu_refresh(app, app.services),
                                   asio::use_future);
        ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    }
    // The menu most recently handed to the shell. build_tray must have run first, since back()
    // needs at least one entry; a refresh that changes nothing adds none, so this then still
    // returns the earlier menu.
    shell::TrayMenu shown() { return app.tray_menus().back(); }
};

TEST(TrayMenu, WithoutATrayTheMenuIsStillBuiltAndRegistered) {
    FakeShell app;
    EXPECT_FALSE(build_tray(app, app.services));
    EXPECT_FALSE(app.services.shell_side.tray_icon.get());
    ASSERT_EQ(app.tray_menus().size(), 1u);
    const auto asked = app.tray_menus().front();
    EXPECT_EQ(asked.tooltip, "Zarnel Vodeviv");
    expect_tray_rows(asked, kFixedEnglishRows);

    // The menu kept in the services holds more than the shell was shown: the update, status and
    // top separator rows already exist as items, but stay out of the display until a refresh lists
    // them among the top rows.
    auto menu = app.services.shell_side.tray_menu.get();
    ASSERT_TRUE(menu);
    // The menu's fields are shared with the refresh, so they are read under the menu's own mutex,
    // held here to the end of the test.
    std::lock_guard lock(menu->mutex);
    EXPECT_TRUE(menu->top_rows.empty());
    ASSERT_TRUE(menu->item("update") && menu->item("status") && menu->item("separator-top"));
    EXPECT_EQ(menu->item("update")->label, "");
    EXPECT_TRUE(menu->item("update")->enabled);
    EXPECT_EQ(menu->item("status")->label, "○ Waiting for iRacing");
    EXPECT_FALSE(menu->item("status")->enabled);
    EXPECT_TRUE(menu->item("separator-top")->separator);
}

TEST(TrayMenu, PickedRowsShowTheWindowAskTheFrontEndOrQuit) {
    FakeShell app;
    build_tray(app, app.services);
    ASSERT_TRUE(app.tray_menu_handler);

    // Without a main window the update and sign-out rows announce nothing.
    app.tray_menu_handler("update");
    app.tray_menu_handler("signout");
    EXPECT_TRUE(app.events_seen().empty());

    auto main = app.add_window("main");
    app.tray_menu_handler("signout");
    app.tray_menu_handler("update");
    // An id that matches no row is ignored: it adds neither an announcement nor an exit request to
    // those checked below.
    app.tray_menu_handler("no-such-row");
    std::vector<std::string> announced;
    // Bringing the window up announces an event of its own. It is filtered out so that the
    // comparison covers just the requests to the front end, in the order the rows were picked.
    for (const auto& [event, payload] : app.events_seen()) {
        if (event != "divuved:window-shown") announced.push_back(event);
    }
    EXPECT_EQ(announced, (std::vector<std::string>{"app:request-logout", "app:show-update"}));
    EXPECT_TRUE(main->visible);
    EXPECT_TRUE(app.exit_requests.empty());

    app.tray_menu_handler("quit");
    EXPECT_EQ(app.exit_requests, std::vector<int>{0});
}

TEST(TrayMenu, HideOverlaysDisarmsTheController) {
    FakeShell app;
    build_tray(app, app.services);
    app.tray_menu_handler("hide-overlays");  // no overlay service: nothing to hide
    auto service = overlays::OverlayService::start({});
    ASSERT_TRUE(service);
    // The service is placed after build_tray has registered the handler, so this passes only if
    // the handler looks the service up at each pick instead of keeping what it found at build.
    app.services.overlays.service.place(*service);
    (*service)->controller().arm();
    app.tray_menu_handler("hide-overlays");
    EXPECT_FALSE((*service)->controller().flags()->armed.load());
    EXPECT_TRUE((*service)->controller().flags()->hidden_by_request.load());
    (*service)->stop(std::chrono::milliseconds(200));
}

// The comparison is exact and case-sensitive, so a regional tag such as "es-ES" gets the English
// texts.
TEST(TrayMenu, OnlyExactlyEsGivesSpanish) {
    const struct {
        std::string_view language;
        std::string_view quit;
    } cases[] = {{"es", "Salir"}, {"ES", "Quit"}, {"es-ES", "Quit"}, {"en", "Quit"}, {"", "Quit"}};
    for (const auto& c : cases) EXPECT_EQ(tray_labels(c.language).quit, c.quit) << c.language;
}

// The stages build on one another and their order matters: eight rows while idle, ten once iRacing
// connects, the same ten in Spanish, then eleven with an update ready.
TEST(TrayMenu, RefreshFollowsTheLiveSourceTheLanguageTheAccountAndAReadyUpdate) {
    TrayHost host;
    // Polls the live service until it reports the given state. A snapshot that could not be
    // fetched counts as "not yet" and is tried again.
    const auto live_state_is = [&](live::LiveStateKind kind) {
        return test::eventually([&] {
            auto snapshot = host.app.services.live.service.get()->fetch_live_snapshot();
            return snapshot && snapshot->state.kind == kind;
        });
    };
    ASSERT_TRUE(live_state_is(live::LiveStateKind::disabled));
    ASSERT_TRUE(build_tray(host.app, host.app.services));
    ASSERT_TRUE(host.app.services.shell_side.tray_icon.get());

    // An idle live source: no status row, so the menu opens on the fixed rows;
    // signed out, the sign-out row is off.
    // The live status is only tried, never waited for: a refresh that finds the
    // live host busy keeps the status row, so the test refreshes until one reads it.
    auto signed_out = kFixedEnglishRows;
    signed_out[4].enabled = false;
    // Only the row count decides when to stop, as a kept status row makes the menu longer than
    // eight; ids, texts and states are compared afterwards.
    ASSERT_TRUE(test::eventually([&] {
        host.refresh();
        return tray_rows(host.shown()).size() == signed_out.size();
    }));
    expect_tray_rows(host.shown(), signed_out);

    // iRacing connects: the status row and its separator come on top.
    host.factory->iracing->push_frame(live::testing::lasting_iracing_frame());
    // The frame is already waiting in the scripted source when live is switched on. A successful
    // answer does not yet mean a connection, hence the wait for the active state before the
    // refresh.
    ASSERT_TRUE(dispatch_and_wait(host.app, "set_live_enabled", "main", R"({"enabled":true})").ok);
    ASSERT_TRUE(live_state_is(live::LiveStateKind::active));
    host.refresh();
    auto rows = tray_rows(host.shown());
    ASSERT_GE(rows.size(), 3u);
    EXPECT_EQ(rows[0].id, "status");
    EXPECT_EQ(rows[0].label, "● Connected to iRacing");
    EXPECT_FALSE(rows[0].enabled);
    EXPECT_EQ(rows[1].id, "separator-top");
    EXPECT_EQ(rows[2].id, "dashboard");

    // The language command refreshes the menu before it answers.
    ASSERT_TRUE(dispatch_and_wait(host.app, "set_tray_language", "main", R"({"lang":"es"})").ok);
    expect_tray_rows(host.shown(), {
                                       {"status", "● Conectado a iRacing", false},
                                       {"separator-top", "-", true},
                                       {"dashboard", "Abrir panel web", true},
                                       {"show", "Mostrar ventana", true},
                                       {"separator-account", "-", true},
                                       {"user", "Sin sesión", false},
                                       {"signout", "Cerrar sesión…", false},
                                       {"separator-overlays", "-", true},
                                       {"hide-overlays", "Ocultar overlays", true},
                                       {"quit", "Salir", true},
                                   });

    // A refresh that changes nothing leaves the shown menu alone.
    const auto updates = host.app.tray_menus().size();
    // tray_menus() records the menus handed to the shell, so an equal count before and after means
    // that this refresh sent none.
    host.refresh();
    EXPECT_EQ(host.app.tray_menus().size(), updates);

    // Signed in, with an update ready: the account rows turn, the update row leads.
    host.state->sync->set_user_id(std::string("0a1b2c3d-4e5f-4061-8273-94a5b6c7d8e9"));
    *host.state->staging->ready_version.lock() = std::string("2.4.0");
    host.refresh();
    rows = tray_rows(host.shown());
    // Update, status and top separator come before the eight fixed rows, so a fixed row now sits
    // three places further down: "user" moves from 3 to 6 and "signout" from 4 to 7.
    ASSERT_EQ(rows.size(), 11u);
    EXPECT_EQ(rows[0].id, "update");
    // The stored version is the bare "2.4.0"; the label adds the "v". The text is still Spanish
    // because the language set earlier in the test stays in force.
    EXPECT_EQ(rows[0].label, "Actualización lista: v2.4.0 · Ver novedades");
    EXPECT_TRUE(rows[0].enabled);
    EXPECT_EQ(rows[1].id, "status");
    EXPECT_EQ(rows[2].id, "separator-top");
    EXPECT_EQ(rows[6].label, "Sesión iniciada");
    EXPECT_EQ(rows[7].id, "signout");
    EXPECT_TRUE(rows[7].enabled);
}

TEST(TrayMenu, TheTooltipCountsTheSessionsWaitingForUpload) {
    TrayHost host;
    ASSERT_TRUE(build_tray(host.app, host.app.services));
    // Replaces the stored sessions with the given number of unsynced ones. The database lock is
    // released when the lambda returns, which the refresh that follows needs in order to count
    // them.
    const auto sessions = [&](int count) {
        auto db = host.state->database.lock();
        ASSERT_TRUE(db->execute_batch("DELETE FROM sessions"));
        for (int i = 0; i < count; ++i) {
            ASSERT_TRUE(db->execute_batch(
                "INSERT INTO sessions (id, track_name, car_name, session_type, started_at, created_at, is_synced) "
                "VALUES ('s" + std::to_string(i) + "', 'T', 'C', 'Race', '2025-01-01T10:00:00Z', "
                "'2025-01-01T10:00:00Z', 0)"));
        }
    };
    // One session takes the singular and none drops the count altogether. Zero comes last on
    // purpose for what follows: it leaves the plain tooltip that the busy-database check expects
    // to find kept.
    const struct {
        int waiting;
        const char* tooltip;
    } cases[] = {{1, "Zarnel Vodeviv — 1 session to upload"},
                 {12, "Zarnel Vodeviv — 12 sessions to upload"},
                 {0, "Zarnel Vodeviv"}};
    for (const auto& c : cases) {
        sessions(c.waiting);
        host.refresh();
        EXPECT_EQ(host.shown().tooltip, c.tooltip) << c.waiting;
    }
    EXPECT_EQ(tray_tooltip(tray_labels("es"), 2), "Zarnel Vodeviv — 2 sesiones por subir");

    // A busy database leaves the tooltip as it was.
    sessions(3);
    {
        // This thread holds the lock while the refresh runs on the runtime. A refresh that waited
        // for the database could not finish before the ten-second bound, so passing also shows
        // that it only tries the lock.
        auto held = host.state->database.lock();
        host.refresh();
    }
    // Three sessions are already waiting, yet the text is still the one from the zero case; the
    // next refresh, with the lock free, catches up.
    EXPECT_EQ(host.app.services.shell_side.tray_menu.get()->tooltip, "Zarnel Vodeviv");
    host.refresh();
    EXPECT_EQ(host.shown().tooltip, "Zarnel Vodeviv — 3 sessions to upload");
}

TEST(TrayMenu, OnlyALeftClickOnReleaseShowsTheMainWindow) {
    using Event = shell::TrayIconEvent;
    FakeShell app;
    build_tray(app, app.services);
    ASSERT_TRUE(app.tray_icon_handler);
    auto main = app.add_window("main");
    // Each of these differs from the accepted click in one respect: the button, the release flag,
    // or the kind of event (twice).
    for (const Event& ignored : {Event{Event::Kind::click, Event::Button::right, true},
                                 Event{Event::Kind::click, Event::Button::left, false},
                                 Event{Event::Kind::double_click, Event::Button::left, true},
                                 Event{Event::Kind::enter, Event::Button::left, true}}) {
        app.tray_icon_handler(ignored);
    }
    EXPECT_FALSE(main->visible);
    EXPECT_TRUE(app.events_seen().empty());
    app.tray_icon_handler(Event{Event::Kind::click, Event::Button::left, true});
    EXPECT_TRUE(main->visible);
    EXPECT_EQ(main->webview_visible, true);
    // A single event in total: the four ignored ones left no trace, and showing the window
    // announced it once.
    ASSERT_EQ(app.events_seen().size(), 1u);
    EXPECT_EQ(app.events_seen()[0].first, "divuved:window-shown");
}

TEST(MainWindowEvents, ClosingHidesToTheTrayOrEndsWithoutOne) {
    using Kind = shell::WindowEvent::Kind;
    FakeShell app;
    app.set_window_event_handler([&app](shell::Window& window, shell::WindowEvent& event) {
        main_window_event(app, app.services, window, event);
    });
    auto main = app.add_window("main");
    app.add_window("overlay");
    main->visible = true;

    // Without a tray the close ends the application.
    EXPECT_TRUE(app.window_event("main", Kind::close_requested));
    // Even without a tray the window's own close is held back, which is what the true result
    // stands for; the application ends through an exit request with code 0 instead.
    EXPECT_EQ(app.exit_requests, std::vector<int>{0});
    EXPECT_FALSE(app.window_event("overlay", Kind::close_requested)) << "other windows close as usual";

    // With a tray the window goes there with its web view at rest.
    app.services.shell_side.tray_icon.place(std::make_shared<TrayIcon>());
    EXPECT_TRUE(app.window_event("main", Kind::close_requested));
    EXPECT_FALSE(main->visible);
    EXPECT_EQ(main->webview_visible, false);
    // Still just the request from the close without a tray, so hiding the window did not ask for a
    // second exit.
    EXPECT_EQ(app.exit_requests, std::vector<int>{0});
    ASSERT_EQ(app.events_seen().size(), 1u);
    EXPECT_EQ(app.events_seen()[0].first, "divuved:window-hidden");
}

TEST(MainWindowEvents, AChangedMinimisedStateIsAnnouncedTheFirstReadingAlways) {
    using Kind = shell::WindowEvent::Kind;
    FakeShell app;
    app.set_window_event_handler([&app](shell::Window& window, shell::WindowEvent& event) {
        main_window_event(app, app.services, window, event);
    });
    auto main = app.add_window("main");
    auto overlay = app.add_window("overlay");
    const auto announced = [&] {
        std::vector<bool> states;
        for (const auto& [event, payload] : app.events_seen()) {
            if (event == "divuved:window-minimized") states.push_back(payload.get<bool>());
        }
        return states;
    };

    // The window is not minimised for either event. The first reading is announced because nothing
    // was known before it; the second finds the same state and adds nothing, which leaves one
    // false.
    app.window_event("main", Kind::resized);
    app.window_event("main", Kind::focus_changed);
    EXPECT_EQ(announced(), std::vector<bool>{false});
    main->minimized = true;
    app.window_event("main", Kind::focus_changed);
    overlay->minimized = false;
    // The overlay's state is false while the last one announced for the main window is true, so an
    // overlay event taken for the main window's would add a third entry here.
    app.window_event("overlay", Kind::resized);
    EXPECT_EQ(announced(), (std::vector<bool>{false, true}));
    // A state that cannot be read announces nothing.
    main->minimized = false;
    // The flag now differs from the last announced state, so a successful reading would have
    // announced false; the list stays as it was only because the reading fails.
    main->failing.insert("is_minimized");
    app.window_event("main", Kind::resized);
    EXPECT_EQ(announced(), (std::vector<bool>{false, true}));
}

}  // namespace
}  // namespace zv::app
