// The historical setup command and its cancel through their rows:
// an argument that cannot be read is the dispatcher's refusal, the body's
// refusals are the failure object and the bare code.

#include "commands/command_services.hpp"
#include "core/clock.hpp"
#include "support/setup_requests.hpp"
#include "support/command_row_call.hpp"
#include "support/temp_dir.hpp"
#include "support/test_database.hpp"
#include "sync/service.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

namespace zv::commands {
namespace {

using core::Json;


// The same id is written out again inside kSetupCommandScope, so the two have to be changed
// together: this one names the workspace of the index host, the other the workspace a request
// claims.
constexpr const char* kSetupCommandWorkspace = "0b7f4f0e-5c1a-4b8e-9d3a-2f6e8c1d4a90";
constexpr const char* kSetupCommandScope =
    R"({"ownerId":"6f1c2a4e-93b7-4d21-8a55-0c3e9d7f1b26","environment":"production",)"
    R"("workspaceId":"0b7f4f0e-5c1a-4b8e-9d3a-2f6e8c1d4a90","accountEpoch":1})";

// Places what the command rows look up in the services. Members are destroyed in reverse order, so
// services goes first, ahead of the directory that holds the database and the clock given to the
// registry.
struct SetupCommandHost {
    SetupCommandHost() {
        auto db = test::open_fresh_database(dir.path());
        EXPECT_TRUE(db);
        auto state = std::make_shared<AppState>(*db);
        // Nobody signs in here and each call in the test ends in a refusal, so the base URL never
        // has to answer.
        state->sync_service = std::make_shared<sync::SyncService>(sync::SyncServiceSetup{
            .base_url = "https://127.0.0.1:9",
            .api_key = "key",
            .database = *db,
            .state = std::make_shared<core::SyncState>(core::async::Runtime::shared().executor()),
            .blocking = core::async::Runtime::shared().blocking_executor(),
            .http = {},
        });
        services.app.place(state);
        services.analysis.index_host.place(std::make_shared<IndexHostState>(
            workspace::WorkspaceIdentity{core::parse_uuid(kSetupCommandWorkspace)}));
        services.analysis.scoped_reads.place(std::make_shared<workspace::ScopedOperationRegistry>(clock));
    }

    test::RowAnswer call(std::string_view command, std::string_view window, std::string_view args) {
        return test::call_row(command_rows(), services, command, args, window);
    }

    core::SystemClock clock;
    test::TempDir dir;
    CommandServices services;
};

// Inserting at index 1 puts the fields right after the opening brace of the request text. Extra
// therefore has to bring its own trailing comma: "extra":1, lands between requestId and the
// operation's own fields.
std::string setup_args(const std::string& extra = "") {
    std::string request = test::setup::request_text(test::setup::kAccess);
    request.insert(1, std::string(R"("scope":)") + kSetupCommandScope +
                          R"(,"requestId":"3d2c1b0a-9f8e-4d7c-a6b5-4a3b2c1d0e0f",)" + extra);
    return R"({"request":)" + request + "}";
}

TEST(HistoricalSetupCommands, ArgumentsAreTheDispatchersAndRefusalsTheCommands) {
    SetupCommandHost host;
    // The unknown key sits inside the request object, yet the refusal names the argument as a
    // whole, hence the search for "request".
    const auto unreadable = host.call("get_divuved_historical_setup", "main", setup_args(R"("extra":1,)"));
    ASSERT_FALSE(unreadable.ok);
    EXPECT_NE(unreadable.value.dump().find("request"), std::string::npos) << unreadable.value.dump();

    // These arguments can be read, so the refusal comes from the body and carries an outcome next
    // to its code.
    const auto overlay = host.call("get_divuved_historical_setup", "overlay", setup_args());
    ASSERT_FALSE(overlay.ok);
    EXPECT_EQ(overlay.value, (Json{{"code", "permissionDenied"}, {"outcome", "notApplied"}}));

    // The cancel takes requestId and scope side by side, without the request wrapper, so the
    // missing argument is named itself.
    const auto no_scope =
        host.call("cancel_divuved_historical_setup", "main", R"({"requestId":"3d2c1b0a-9f8e-4d7c-a6b5-4a3b2c1d0e0f"})");
    ASSERT_FALSE(no_scope.ok);
    EXPECT_NE(no_scope.value.dump().find("scope"), std::string::npos) << no_scope.value.dump();

    // Upper-case hex is still a readable string, so it passes the dispatcher and is refused by the
    // body, as a bare code.
    const std::string cancel = std::string(R"({"requestId":"3D2C1B0A-9F8E-4D7C-A6B5-4A3B2C1D0E0F","scope":)") +
                               kSetupCommandScope + "}";
    const auto upper = host.call("cancel_divuved_historical_setup", "main", cancel);
    ASSERT_FALSE(upper.ok);
    EXPECT_EQ(upper.value, Json("invalidData"));
    // The id is still the upper-case one, and the answer is now permissionDenied: the window is
    // judged before the id.
    const auto from_overlay = host.call("cancel_divuved_historical_setup", "overlay", cancel);
    EXPECT_EQ(from_overlay.value, Json("permissionDenied"));
}

}  // namespace
}  // namespace zv::commands
