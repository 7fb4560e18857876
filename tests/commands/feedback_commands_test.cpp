// submit_feedback through their rows: null on success, and a refusal
// that is the command error record itself rather than its JSON text.

#include "commands/command_services.hpp"
#include "support/fake_backend.hpp"
#include "support/command_row_call.hpp"
#include "support/temp_dir.hpp"
#include "support/test_database.hpp"
#include "sync/service.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace zv::commands {
namespace {

using core::Json;


// Expires in 2100: usable without asking the backend.
constexpr const char* kFeedbackToken =
    "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ1IiwiZXhwIjo0MTAyNDQ0ODAwfQ.c2lnbmF0dXJl";

struct FeedbackHost {
    explicit FeedbackHost(std::string origin, std::string ca_file = {}) {
        auto db = test::open_fresh_database(dir.path());
        EXPECT_TRUE(db);
        auto state = std::make_shared<AppState>(*db);
        sync::HttpClientSettings http;
        http.ca_file = std::move(ca_file);
        service = std::make_shared<sync::SyncService>(sync::SyncServiceSetup{
            .base_url = std::move(origin),
            .api_key = "key",
            .database = *db,
            .state = std::make_shared<core::SyncState>(core::async::Runtime::shared().executor()),
            .blocking = core::async::Runtime::shared().blocking_executor(),
            .http = std::move(http),
        });
        state->sync_service = service;
        services.app.place(state);
    }
    void sign_in() {
        *service->backend.access_token.write() = kFeedbackToken;
        *service->user_id().write() = "6f1c2a4e-93b7-4d21-8a55-0c3e9d7f1b26";
    }
    test::RowAnswer call(std::string_view args) {
        return test::call_row(command_rows(), services, "submit_feedback", args);
    }

    test::TempDir dir;
    CommandServices services;
    std::shared_ptr<sync::SyncService> service;
};

TEST(FeedbackCommands, NullOrTheCommandErrorRecordItself) {
    test::FakeBackend backend;
    backend.route("POST", "/rest/v1/feedback", test::FakeReply(201, "", "text/plain"));
    FeedbackHost host(backend.origin(), backend.ca_file().string());
    host.sign_in();
    const test::RowAnswer sent = host.call(R"({"message":" the brake trace is late "})");
    EXPECT_TRUE(sent.ok);
    EXPECT_EQ(sent.value, Json(nullptr));
    ASSERT_EQ(backend.requests_to("POST", "/rest/v1/feedback").size(), 1u);

    backend.route("POST", "/rest/v1/feedback", test::FakeReply(403, "{}"));
    const test::RowAnswer refused = host.call(R"({"message":"again"})");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, Json::parse(R"({"code":"SESSION_EXPIRED",)"
                                         R"("message":"Token expired or invalid - please log in again"})"));

    FeedbackHost unconfigured("");
    const test::RowAnswer not_configured = unconfigured.call(R"({"message":"hello"})");
    EXPECT_FALSE(not_configured.ok);
    EXPECT_EQ(not_configured.value,
              Json::parse(R"({"code":"SYNC_FAILED","message":"API error: Cloud feedback is not configured"})"));
    EXPECT_FALSE(unconfigured.call("{}").ok);
}

}  // namespace
}  // namespace zv::commands
