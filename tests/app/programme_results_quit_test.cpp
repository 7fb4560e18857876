// Closed programme stints and the quit: the live host's results writer stores
// what the kernel closes and tells the front end; the quit gate stops live
// observation and passes only once nothing is left unsaved, so a result the
// database refuses keeps the application open. Without a writer live
// observation does not run at all.

#include "kernel/programme/program_run.hpp"
#include "app/command.hpp"
#include "app/live_host_start.hpp"
#include "app/quit_gate.hpp"
#include "dispatch_call.hpp"
#include "fake_shell.hpp"
#include "observation/demand_owner.hpp"
#include "observation/live_service.hpp"
#include "observation/notice_preference.hpp"
#include "programmes/bindings_state.hpp"
#include "programmes/programme_controller.hpp"
#include "storage/open.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/scripted_live_source.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <future>
#include <thread>

namespace zv::app {
namespace {

using namespace std::chrono_literals;
using testing::FakeShell;

struct ResultsHost {
    test::TempDir dir;
    FakeShell app;
    std::atomic<bool> owner_flag{false};
    std::shared_ptr<core::FakeClock> writer_clock = std::make_shared<core::FakeClock>();
    storage::LocalDatabase database{open()};

    storage::Connection open() {
        auto connection = storage::open_database(dir / "zarnel.db", storage::OpenAttempt::first());
        if (!connection) throw std::runtime_error(connection.error().text());
        // A refused write comes back at once instead of after SQLite's own wait.
        (void)connection->set_busy_timeout(0ms);
        return std::move(*connection);
    }
    LiveHostInputs inputs() {
        LiveHostInputs in;
        in.data_folder = dir.path();
        in.source_factory = std::make_shared<test::ScriptedFactory>();
        in.live_owner_flag = &owner_flag;
        in.clock = writer_clock;
        in.database = database;
        return in;
    }
    // A stint of a running programme closes in a live iRacing session.
    void close_stint(std::uint32_t run) {
        auto service = app.services.live.service.get();
        kernel::AnalysisKernel& kernel = *service->analysis()->kernel();
        const std::scoped_lock lock(kernel.mutex());
        kernel::KernelState& state = kernel.state();
        state.simulator = 0;
        if (!state.programme) {
            state.programme.emplace();
            state.programme->activation_id = "activation-1";
        }
        storage::ClosedProgramRun closed;
        closed.run = run;
        kernel::append_closed_run_record(*state.programme, kernel::StintResult{closed});
    }
    std::int64_t stored_rows() {
        auto lock = database.lock();
        return *lock->query_value<std::int64_t>("SELECT COUNT(*) FROM program_results");
    }
    std::size_t program_changed_events() {
        std::size_t n = 0;
        for (const auto& [name, payload] : app.events_seen()) {
            if (name == "divuved-program-changed" && payload == shell::Json{{"reason", "stintClosed"}}) ++n;
        }
        return n;
    }
};

// Runs the gate while its clock keeps moving past every deadline it sets,
// so only what the gate waits for, not how long it waits, decides.
bool gate_with_time_running_out(FakeShell& app) {
    core::FakeClock clock;
    auto gate = std::async(std::launch::async, [&] { return settle_live_before_exit(app.services, clock); });
    while (gate.wait_for(20ms) != std::future_status::ready) clock.advance(6s);
    return gate.get();
}

TEST(ProgrammeResultsQuit, AClosedStintIsStoredBeforeTheQuitPasses) {
    test::LogCapture log;
    ResultsHost host;
    build_live_host(host.app, host.app.services, host.inputs());
    ASSERT_TRUE(host.app.services.live.result_writer.held());
    // A suggestion looked up before the stint: the stored result may change what is still to run.
    const auto controller = host.app.services.programmes.controller.get();
    ASSERT_TRUE(controller);
    programmes::lock_programme_controller(*controller)
        ->suggestions.cache.emplace_back(programmes::SuggestionKey{.user_id = "driver"}, programmes::SuggestionAnswered{});
    host.close_stint(1);

    core::FakeClock gate_clock;
    EXPECT_TRUE(settle_live_before_exit(host.app.services, gate_clock));
    EXPECT_EQ(host.stored_rows(), 1);
    EXPECT_EQ(host.program_changed_events(), 1U);
    {
        auto state = programmes::lock_programme_controller(*controller);
        EXPECT_TRUE(state->suggestions.cache.empty());
        EXPECT_EQ(state->suggestions.generation, 1U) << "a lookup still running drops its answer";
    }
    EXPECT_TRUE(log.contains("[programme] suggestions invalidated"));
    EXPECT_TRUE(log.contains("stint stored"));
}

TEST(ProgrammeResultsQuit, AResultTheDatabaseRefusesKeepsTheAppOpenUntilItIsStored) {
    test::LogCapture log;
    ResultsHost host;
    storage::Connection holder = [&] {
        auto c = storage::Connection::open(host.dir / "zarnel.db", SQLITE_OPEN_READWRITE);
        if (!c) throw std::runtime_error(c.error().text());
        return std::move(*c);
    }();
    ASSERT_TRUE(holder.execute_batch("BEGIN IMMEDIATE"));
    build_live_host(host.app, host.app.services, host.inputs());
    host.close_stint(1);

    EXPECT_FALSE(gate_with_time_running_out(host.app));
    EXPECT_TRUE(log.await("programme result remains unsaved; retained for retry, quit must wait"));
    EXPECT_FALSE(log.contains("Live shutdown incomplete")) << "nothing was retained in memory";
    EXPECT_EQ(host.stored_rows(), 0);

    // The disk is usable again: the next retry stores the result and the quit passes.
    ASSERT_TRUE(holder.execute_batch("ROLLBACK"));
    ASSERT_TRUE(test::eventually([&] {
        host.writer_clock->advance(1s);
        return host.stored_rows() == 1;
    }));
    core::FakeClock gate_clock;
    EXPECT_TRUE(settle_live_before_exit(host.app.services, gate_clock));
    EXPECT_EQ(host.stored_rows(), 1);
    EXPECT_EQ(host.program_changed_events(), 1U);
}

// Results that could not be stored would be lost without a word: a writer
// that cannot start, or has no database to write to, leaves live observation
// off, and then nothing is left unsaved to hold the quit back.
TEST(ProgrammeResultsQuit, WithoutAWriterLiveIsDisabledAndTheQuitIsNotHeldBack) {
    struct Case {
        const char* error;
        std::function<void(LiveHostInputs&)> edit;
    };
    const std::vector<Case> cases{
        {"no threads left",
         [](LiveHostInputs& in) {
             in.start_results_writer = [](std::function<void()>) -> std::expected<std::thread, std::string> {
                 return std::unexpected(std::string("no threads left"));
             };
         }},
        {"no local database", [](LiveHostInputs& in) { in.database.reset(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        test::LogCapture log;
        ResultsHost host;
        LiveHostInputs inputs = host.inputs();
        c.edit(inputs);
        build_live_host(host.app, host.app.services, std::move(inputs));
        EXPECT_TRUE(log.contains(std::string("Programme results writer unavailable; Live disabled: ") + c.error));
        EXPECT_FALSE(log.contains("Live shutdown incomplete"));
        EXPECT_FALSE(host.app.services.live.service.held());
        EXPECT_FALSE(host.app.services.live.demand_owner.held());
        EXPECT_FALSE(host.app.services.live.result_writer.held());
        // The rest of the host starts without it.
        EXPECT_TRUE(host.app.services.live.telemetry_notice.held());
        EXPECT_TRUE(host.app.services.programmes.bindings.held());
        EXPECT_FALSE(testing::dispatch_and_wait(host.app, "set_live_enabled", "main", R"({"enabled":true})").ok);

        core::FakeClock gate_clock;
        EXPECT_TRUE(settle_live_before_exit(host.app.services, gate_clock));
        shell::RunEvent event;
        hold_exit_for_unsaved_results(host.app, host.app.services, event);
        EXPECT_FALSE(event.prevent_exit);
        EXPECT_TRUE(host.app.dialogs_seen().empty());
    }
}

}  // namespace
}  // namespace zv::app
