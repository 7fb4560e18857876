// The status row reads iRacing through the probe the setup places among the
// commands' services, and as not running while none is placed.

#include "commands/command_services.hpp"
#include "support/command_row_call.hpp"
#include "support/temp_dir.hpp"
#include "support/test_database.hpp"
#include "sync/service.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>

namespace zv::commands {
namespace {

// Runs the get_status row twice over one set of command services and compares its iRacing flag
// before and after a live probe is placed. The app state, with its database, sync service and
// flags, goes in through services.app before the first call and stays the same for both. The
// change from false to true can therefore come only from services.iracing_live.
TEST(StatusRow, ReadsIracingThroughThePlacedProbe) {
    test::TempDir dir;
    auto db = test::open_fresh_database(dir.path());
    ASSERT_TRUE(db);
    auto state = std::make_shared<AppState>(*db);
    state->sync_service = std::make_shared<sync::SyncService>(sync::SyncServiceSetup{
        .base_url = "",
        .api_key = "key",
        .database = *db,
        .state = std::make_shared<core::SyncState>(core::async::Runtime::shared().executor()),
        .blocking = core::async::Runtime::shared().blocking_executor(),
        .http = {},
    });
    state->auto_sync_paused = std::make_shared<std::atomic<bool>>(false);
    state->iracing_running = std::make_shared<IracingRunning>([] {});
    CommandServices services;
    services.app.place(state);

    const auto unplaced = test::call_row(command_rows(), services, "get_status", "{}");
    ASSERT_TRUE(unplaced.ok) << unplaced.value.dump();
    EXPECT_EQ(unplaced.value.at("isIracingRunning"), false);

    // The probe joins services that have already answered once, so the row must look it up at call
    // time and not keep its first finding.
    services.iracing_live.place(
        std::make_shared<IracingLiveProbe>(IracingLiveProbe{[] { return std::optional(true); }}));
    const auto placed = test::call_row(command_rows(), services, "get_status", "{}");
    ASSERT_TRUE(placed.ok) << placed.value.dump();
    EXPECT_EQ(placed.value.at("isIracingRunning"), true);
}

}  // namespace
}  // namespace zv::commands
