#pragma once

// Test support for suites that make remote engineer calls against the
// stand-in engineer server: the call settings that reach it, an account's
// grant obtained through the program's own authorisation (approved at the
// stand-in's browser) and sealed into the scope's vault, and a reply that
// stays out until the test lets it go. Header only: the suites that use it
// link the engineer library themselves.

#include "engineer/remote_mcp_auth.hpp"
#include "engineer/remote_mcp_grants.hpp"
#include "engineer/remote_mcp_refresh.hpp"
#include "engineer/remote_mcp_vault.hpp"
#include "support/eventually.hpp"
#include "support/fake_engineer_server.hpp"
#include "support/run_task.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>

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

// A vault host whose vaults live under `folder` and reach the stand-in.
inline void point_vault_host_at(engineer::McpVaultHost& host, const FakeEngineerServer& server,
                                const std::filesystem::path& folder, engineer::AccountEpochSource epoch,
                                core::async::Executor executor) {
    host.current_epoch = std::move(epoch);
    host.server = stand_in_grant_settings(server, executor).server;
    host.refresh_token_prefix = "zvr_";
    host.machine_id = []() -> std::expected<std::string, std::string> { return std::string("machine-t"); };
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

// A 200 reply whose body is held back until `let_go` is raised (at most a
// minute, longer than any bounded wait of a test): the request is out and
// stays out.
inline FakeReply stalled_reply(std::shared_ptr<std::atomic<bool>> let_go) {
    FakeReply reply(200, "");
    reply.stream = [let_go, sent = false]() mutable -> std::optional<std::string> {
        if (sent) return std::nullopt;
        eventually([&] { return let_go->load(); }, std::chrono::seconds(60));
        sent = true;
        return std::string("{}");
    };
    return reply;
}

}  // namespace zv::test
