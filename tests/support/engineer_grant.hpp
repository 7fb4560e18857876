#pragma once

// Test support for suites that make remote engineer calls against the
// stand-in engineer server: the call settings that reach it, a vault host
// pointed at it, an account's grant obtained through the program's own
// authorisation (approved at the stand-in's browser) and sealed into the
// scope's vault, the connection of a scope made as the connection commands
// make it, and a reply that stays out until the test lets it go. Header
// only: the suites that use it link the engineer library themselves.

#include "core/async.hpp"
#include "core/clock.hpp"
#include "engineer/engineer_connection.hpp"
#include "engineer/remote_mcp_auth.hpp"
#include "engineer/remote_mcp_connection.hpp"
#include "engineer/remote_mcp_grants.hpp"
#include "engineer/remote_mcp_refresh.hpp"
#include "engineer/remote_mcp_vault.hpp"
#include "support/eventually.hpp"
#include "support/fake_engineer_server.hpp"
#include "support/run_task.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace zv::test {

// The stand-in's origin as the build's server settings would name it.
inline engineer::RemoteGrantSettings stand_in_grant_settings(const FakeEngineerServer& server,
                                                             core::async::Executor blocking) {
    return engineer::RemoteGrantSettings{.server = {.production_host = "127.0.0.1",
                                                    .staging_host = "",
                                                    .port = static_cast<std::uint16_t>(server.port()),
                                                    .ca_file = server.ca_file().string()},
                                         .refresh_token_prefix = "zvr_",
                                         .blocking = std::move(blocking),
                                         .client_version = "1.0.0"};
}

// A vault host whose vaults live under `folder` and reach the stand-in,
// keyed for the machine `machine`.
inline void point_vault_host_at(engineer::McpVaultHost& host, const FakeEngineerServer& server,
                                const std::filesystem::path& folder, engineer::AccountEpochSource epoch,
                                core::async::Executor executor, std::string machine = "machine-t") {
    host.current_epoch = std::move(epoch);
    host.server = stand_in_grant_settings(server, executor).server;
    host.refresh_token_prefix = "zvr_";
    host.machine_id = [machine = std::move(machine)]() -> std::expected<std::string, std::string> { return machine; };
    host.executor = std::move(executor);
    *host.base_folder.lock() = folder;
}

// A result that cannot be made empty, carried out of its task.
template <class T>
core::async::Task<std::optional<T>> held_result(core::async::Task<T> task) {
    co_return co_await std::move(task);
}

template <class T>
T run_held(core::async::Executor executor, core::async::Task<T> task) {
    return std::move(*run_task(std::move(executor), held_result(std::move(task)), std::chrono::seconds(60)));
}

// Authorises as `account` at the stand-in and stores the grant in `vault`
// as its first one.
inline void seal_stand_in_grant(FakeEngineerServer& server, const engineer::McpGrantVaultHandle& vault,
                                const std::string& account, core::async::Executor executor,
                                core::async::Executor blocking) {
    using namespace std::chrono_literals;
    const auto within = engineer::call_budget_until(std::chrono::steady_clock::now() + 20s);
    auto pending = run_held(executor, engineer::connect_remote_mcp_authorization(
                                          server.origin(), within,
                                          stand_in_grant_settings(server, blocking).server, blocking));
    ASSERT_TRUE(pending.has_value());
    auto browser = std::async(std::launch::async,
                              [&, url = pending->authorization_url] { return server.approve(url, account); });
    auto tokens = run_held(executor, engineer::redeem_remote_mcp_authorization(std::move(*pending), within));
    browser.get();
    ASSERT_TRUE(tokens.has_value());
    auto owner = engineer::try_lock_mcp_owner(vault);
    ASSERT_TRUE(owner.has_value());
    const engineer::NewMcpGrant grant{std::move(tokens->access_token), std::move(tokens->refresh_token),
                                      std::move(tokens->client_id), std::move(tokens->scope)};
    const auto expiry = engineer::expiry_after(3600, core::SystemClock());
    ASSERT_TRUE(expiry.has_value());
    ASSERT_TRUE(engineer::store_mcp_grant((*owner)->grants, grant, *expiry, std::nullopt).has_value());
}

// A 200 reply of `body` whose head goes out at once and whose body is held
// back until `let_go` is raised (at most a minute, longer than any bounded
// wait of a test): the request is out and stays out.
inline FakeReply stalled_reply(std::shared_ptr<std::atomic<bool>> let_go, std::string body = "{}") {
    FakeReply reply(200, "");
    reply.stream = [let_go = std::move(let_go), body = std::move(body),
                    sent = false]() mutable -> std::optional<std::string> {
        if (sent) return std::nullopt;
        eventually([&] { return let_go->load(); }, std::chrono::seconds(60));
        sent = true;
        return body;
    };
    return reply;
}

// The remote engineer connection of one account scope against the stand-in
// server, made as the program makes it: the connection commands start an
// authorisation, the user approves it in the browser, the finish seals the
// grant into the scope's real vault and keeps the first session. What an
// operation outside the engineer commands receives is `connection()`.
class ConnectedEngineer {
public:
    // `clock` (the system clock when null) measures every deadline of the
    // connection; `epoch` is the live account epoch.
    ConnectedEngineer(core::async::Runtime& runtime, const core::Clock* clock, std::function<std::uint64_t()> epoch,
                      const std::filesystem::path& base_folder)
        : runtime_(runtime) {
        std::filesystem::create_directories(base_folder);
        point_vault_host_at(*host, server, base_folder, std::move(epoch), runtime.executor(), "machine-x");
        host->clock = clock;
    }

    engineer::EngineerConnection connection() const {
        return engineer::EngineerConnection{.vaults = host,
                                            .settings = stand_in_grant_settings(server, runtime_.blocking_executor()),
                                            .adoption = adoption};
    }

    // An authorisation started and left waiting for the user; its URL.
    std::string start(const engineer::EngineerScope& scope) {
        auto started =
            run(engineer::start_engineer_mcp_connection(host, scope, adoption, runtime_.blocking_executor()));
        EXPECT_TRUE(started.has_value());
        if (!started) return {};
        binding_ = started->operation_id;
        return started->authorization_url;
    }

    // Connected as `account` through the browser's approval.
    void connect(const engineer::EngineerScope& scope, const std::string& account) {
        const std::string url = start(scope);
        auto browser = std::async(std::launch::async, [this, url, account] { return server.approve(url, account); });
        auto finished = run(engineer::finish_engineer_mcp_connection(
            host, scope, adoption, binding_, engineer::McpSessionClient{runtime_.blocking_executor(), "1.0.0"}));
        browser.get();
        ASSERT_TRUE(finished.has_value());
        ASSERT_EQ(finished->phase, engineer::McpConnectionPhase::connected);
    }

    template <class T>
    T run(core::async::Task<T> task) {
        return run_task(runtime_.executor(), std::move(task), std::chrono::seconds{60});
    }

    FakeEngineerServer server;
    std::shared_ptr<engineer::McpVaultHost> host = std::make_shared<engineer::McpVaultHost>();
    core::async::CancelFlag adoption;

private:
    core::async::Runtime& runtime_;
    std::string binding_;
};

}  // namespace zv::test
