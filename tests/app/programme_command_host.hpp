#pragma once

// The programme commands over a live host built as the start-up hook builds
// it, with the stand-in backend behind the sync service and the driver's
// token placed as a sign-in leaves it. The live sources are scripted unless
// the test hands in the simulators' own.

#include "app/live_host_start.hpp"
#include "app/orderly_quit.hpp"
#include "dispatch_call.hpp"
#include "fake_shell.hpp"
#include "live/frame_fixture.hpp"
#include "storage/local_database.hpp"
#include "sync/service.hpp"
#include "support/fake_backend.hpp"
#include "support/scripted_live_source.hpp"
#include "support/temp_dir.hpp"
#include "support/test_database.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

namespace zv::app::testing {

struct ProgrammeCommandHost {
    test::TempDir dir;
    FakeShell app;
    test::FakeBackend backend;
    std::shared_ptr<test::ScriptedFactory> factory = std::make_shared<test::ScriptedFactory>();
    std::atomic<bool> owner_flag{false};
    std::expected<storage::LocalDatabase, storage::DatabaseOpenError> database = test::open_fresh_database(dir.path());
    std::shared_ptr<sync::SyncService> sync_service;

    // `sources` null: the scripted factory above.
    explicit ProgrammeCommandHost(std::shared_ptr<live::LiveSourceFactory> sources = nullptr) {
        auto state = std::make_shared<AppState>(*database);
        sync::HttpClientSettings http;
        http.ca_file = backend.ca_file().string();
        sync_service = std::make_shared<sync::SyncService>(sync::SyncServiceSetup{
            .base_url = backend.origin(),
            .api_key = "key",
            .database = *database,
            .state = std::make_shared<core::SyncState>(core::async::Runtime::shared().executor()),
            .blocking = core::async::Runtime::shared().blocking_executor(),
            .http = std::move(http),
        });
        state->sync_service = sync_service;
        state->sync = sync_service->state;
        app.services.app.place(state);
        LiveHostInputs in;
        in.data_folder = dir.path();
        in.source_factory = sources ? std::move(sources) : factory;
        in.live_owner_flag = &owner_flag;
        in.database = *database;
        build_live_host(app, app.services, std::move(in));
    }
    ~ProgrammeCommandHost() { run_shutdown_sequence(app, app.services); }
    ProgrammeCommandHost(const ProgrammeCommandHost&) = delete;
    ProgrammeCommandHost& operator=(const ProgrammeCommandHost&) = delete;

    shell::Answer call(std::string command, std::string_view args) {
        return dispatch_and_wait(app, std::move(command), "main", args);
    }
    void sign_in() {
        *sync_service->backend.access_token.write() = kToken;
        sync_service->state->set_user_id(std::string("driver-1"));
    }
    // A frame of a practice session on track 12 in car 77, once the live switch is on.
    void drive_practice() {
        live::LiveFrame frame = live::testing::lasting_iracing_frame();
        frame.session_kind = live::SessionKind{.tag = live::SessionKindTag::practice, .label = {}};
        factory->iracing->push_frame(frame);
        ASSERT_TRUE(call("set_live_enabled", R"({"enabled":true})").ok);
    }
    // How often "divuved-program-changed" carried `reason`.
    std::size_t changes(std::string_view reason) {
        std::size_t count = 0;
        for (const auto& [event, payload] : app.events_seen()) {
            if (event == "divuved-program-changed" && payload == core::Json{{"reason", reason}}) ++count;
        }
        return count;
    }
    std::int64_t count(const std::string& query) {
        auto lock = database->lock();
        return *lock->query_value<std::int64_t>(query);
    }
    // A token of the driver that expires in 2100.
    static constexpr const char* kToken =
        "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJkcml2ZXItMSIsImV4cCI6NDEwMjQ0NDgwMH0.c2lnbmF0dXJl";
};

}  // namespace zv::app::testing
