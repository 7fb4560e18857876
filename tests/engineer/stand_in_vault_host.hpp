#pragma once

// Test support of the remote engineer suites: the program's vault host and
// grant settings pointed at the stand-in server, and a fixture whose vaults
// are opened through that host as the connection commands open them.

#include "core/async.hpp"
#include "core/clock.hpp"
#include "core/uuid.hpp"
#include "engineer/remote_mcp_refresh.hpp"
#include "engineer/remote_mcp_vault.hpp"
#include "support/engineer_grant.hpp"
#include "support/fake_engineer_server.hpp"
#include "support/run_task.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace zv::engineer::stand_in {

inline RemoteGrantSettings grant_settings(const test::FakeEngineerServer& server, core::async::Runtime& runtime) {
    return test::stand_in_grant_settings(server, runtime.blocking_executor());
}

inline RemoteServerSettings server_settings(const test::FakeEngineerServer& server) {
    return test::stand_in_grant_settings(server, {}).server;
}


class ScopeVaultTest : public testing::Test {
protected:
    static constexpr std::string_view kAccount = "11111111-2222-4333-8444-555555555555";

    ScopeVaultTest() {
        test::point_vault_host_at(*host, server, dir.path(), [this] { return epoch.load(); }, runtime.executor(),
                                  "machine-a");
    }

    EngineerScope scope() const {
        return EngineerScope{.account_id = std::string(kAccount),
                             .environment = "production",
                             .workspace_id = *core::parse_uuid("66666666-7777-4888-8999-aaaaaaaaaaaa"),
                             .account_epoch = 1};
    }

    template <class T>
    T run(core::async::Task<T> task) {
        return test::run_task(runtime.executor(), std::move(task), std::chrono::seconds(60));
    }

    McpGrantVaultHandle vault() {
        auto opened = open_grant_vault_for_scope(host, scope(), adoption);
        EXPECT_TRUE(opened.has_value());
        return *opened;
    }

    test::FakeEngineerServer server;
    test::TempDir dir;
    // Unused until a suite gives it to the host; it outlives every task of the runtime.
    core::FakeClock clock;
    core::async::Runtime runtime{core::async::Runtime::Options{.workers = 2, .blocking_threads = 2}};
    std::shared_ptr<McpVaultHost> host = std::make_shared<McpVaultHost>();
    std::atomic<std::uint64_t> epoch{1};
    core::async::CancelFlag adoption;
};

}  // namespace zv::engineer::stand_in
