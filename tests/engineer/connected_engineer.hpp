#pragma once

// The remote engineer connection of one account scope against the stand-in
// server, made as the program makes it: the connection commands start an
// authorisation, the user approves it in the browser, the finish seals the
// grant into the scope's real vault and keeps the first session. What an
// operation outside the engineer commands receives is `connection()`.

#include "core/async.hpp"
#include "core/clock.hpp"
#include "engineer/engineer_connection.hpp"
#include "engineer/remote_mcp_connection.hpp"
#include "support/engineer_grant.hpp"
#include "support/fake_engineer_server.hpp"
#include "support/run_task.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace zv::engineer::connection_testing {

// A 200 reply of `body` whose head goes out at once and whose body waits
// until `open` is raised (at most 30 seconds): a request the server has
// taken and not yet answered.
inline test::FakeReply held_reply(std::string body, std::shared_ptr<std::atomic<bool>> open) {
    test::FakeReply reply(200, "");
    auto given = std::make_shared<bool>(false);
    reply.stream = [body = std::move(body), open = std::move(open), given]() -> std::optional<std::string> {
        if (*given) return std::nullopt;
        for (int waited = 0; waited < 3'000 && !open->load(); ++waited) {
            std::this_thread::sleep_for(std::chrono::milliseconds{10});
        }
        *given = true;
        return body;
    };
    return reply;
}

class ConnectedEngineer {
public:
    // `clock` (the system clock when null) measures every deadline of the
    // connection; `epoch` is the live account epoch.
    ConnectedEngineer(core::async::Runtime& runtime, const core::Clock* clock, std::function<std::uint64_t()> epoch,
                      const std::filesystem::path& base_folder)
        : runtime_(runtime) {
        host->current_epoch = std::move(epoch);
        host->server = test::stand_in_grant_settings(server, runtime.blocking_executor()).server;
        host->refresh_token_prefix = "zvr_";
        host->machine_id = []() -> std::expected<std::string, std::string> { return std::string("machine-x"); };
        host->executor = runtime.executor();
        host->clock = clock;
        std::filesystem::create_directories(base_folder);
        *host->base_folder.lock() = base_folder;
    }

    EngineerConnection connection() const {
        return EngineerConnection{.vaults = host,
                                  .settings = test::stand_in_grant_settings(server, runtime_.blocking_executor()),
                                  .adoption = adoption};
    }

    // An authorisation started and left waiting for the user; its URL.
    std::string start(const EngineerScope& scope) {
        auto started = run(start_engineer_mcp_connection(host, scope, adoption, runtime_.blocking_executor()));
        EXPECT_TRUE(started.has_value());
        if (!started) return {};
        binding_ = started->operation_id;
        return started->authorization_url;
    }

    // Connected as `account` through the browser's approval.
    void connect(const EngineerScope& scope, const std::string& account) {
        const std::string url = start(scope);
        auto browser = std::async(std::launch::async, [this, url, account] { return server.approve(url, account); });
        auto finished = run(finish_engineer_mcp_connection(host, scope, adoption, binding_,
                                                           McpSessionClient{runtime_.blocking_executor(), "1.0.0"}));
        browser.get();
        ASSERT_TRUE(finished.has_value());
        ASSERT_EQ(finished->phase, McpConnectionPhase::connected);
    }

    template <class T>
    T run(core::async::Task<T> task) {
        return test::run_task(runtime_.executor(), std::move(task), std::chrono::seconds{60});
    }

    test::FakeEngineerServer server;
    std::shared_ptr<McpVaultHost> host = std::make_shared<McpVaultHost>();
    core::async::CancelFlag adoption;

private:
    core::async::Runtime& runtime_;
    std::string binding_;
};

}  // namespace zv::engineer::connection_testing
