/*
 * Reads a connection's account state (token, user id, sign-in generation, account epoch) and tests
 * it against values pinned earlier. Work takes its pins first, hands them to the token read, and
 * can test them again after a later wait. The owner scope is read as one snapshot and can be raced
 * against a deadline. Long reads can wait for the epoch to move, through a notification backed by
 * a short poll.
 */
#include "sync/account/auth.hpp"

#include "core/async_channel.hpp"
#include "core/hash.hpp"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>

#include <memory>
#include <optional>
#include <utility>
#include <string_view>

namespace zv::sync {

core::async::Task<std::optional<std::string>> current_user_id(const SyncService& service) {
    auto user_id = co_await service.user_id().read_async();
    co_return *user_id;
}

AccountPins pin_sign_in_generation(const BackendConnection& backend) {
    return AccountPins{.backend = &backend, .sign_in_generation = backend.sign_in_generation.load(), .account_epoch = {}};
}

core::async::Task<std::expected<std::string, SyncError>> read_access_token(BackendConnection& backend,
                                                                           const AccountPins& pins) {
    auto token = co_await backend.access_token.read_async();
    // Tested after the wait for the lock, since the account can move meanwhile. With epoch 7
    // pinned and 8 live the answer is Cancelled, whatever token is stored by then.
    if (pins.account_epoch && *pins.account_epoch != backend.account_epoch.load()) {
        co_return std::unexpected(sync_errors::Cancelled{});
    }
    if (!account_epoch_current(backend, pins.sign_in_generation) || !*token) {
        co_return std::unexpected(sync_errors::NotAuthenticated{});
    }
    co_return **token;
}

std::expected<void, SyncError> ensure_account_epoch_current(const BackendConnection& backend, const AccountPins& pins) {
    if (!pins.sign_in_generation) return {};
    // Equal generation numbers of two connections prove nothing, so the address has to match as
    // well.
    if (pins.backend != &backend || !account_epoch_current(backend, pins.sign_in_generation)) {
        return std::unexpected(sync_errors::Cancelled{});
    }
    return {};
}

core::async::Task<core::OwnerScope> current_owner_scope(const SyncService& service, core::Uuid workspace) {
    // Both guards live until the scope is built, so token and user id belong to one state. Keep
    // this lock order, which require_token_and_user shares; mixed orders can deadlock.
    auto token = co_await service.backend.access_token.read_async();
    auto user_id = co_await service.user_id().read_async();
    std::optional<core::Uuid> owner;
    if (*token && *user_id) owner = core::parse_uuid(**user_id);
    core::OwnerScope scope{
        .environment = "production:" + core::sha256_hex(std::string_view(service.backend.base_url)),
        .workspace_id = workspace,
        .account_epoch = service.backend.account_epoch.load(),
        .owner_id = owner,
    };
    co_return scope;
}

core::async::Task<std::optional<core::OwnerScope>> current_owner_scope_within(
    std::shared_ptr<const SyncService> service, core::Uuid workspace, core::MonotonicTime deadline) {
    using Answer = std::optional<core::OwnerScope>;
    auto executor = co_await asio::this_coro::executor;
    // Shared by the timer handler and the spawned read, because the loser may still send after
    // this coroutine has returned.
    auto answer = std::make_shared<core::async::Oneshot<Answer>>(executor);
    auto timer = std::make_shared<asio::steady_timer>(asio::make_strand(executor), deadline);
    timer->async_wait([answer](const asio::error_code& ec) {
        if (!ec) answer->send(std::nullopt);
    });
    // The lambda captures nothing, because its closure is gone before the coroutine ends;
    // parameters live in the coroutine frame. `held` keeps the service alive past the deadline.
    auto read = [](std::shared_ptr<const SyncService> held, core::Uuid id,
                   std::shared_ptr<core::async::Oneshot<Answer>> to) -> core::async::Task<void> {
        to->send(co_await current_owner_scope(*held, id));
    }(std::move(service), workspace, answer);
    core::async::spawn(executor, "owner scope read", std::move(read));
    auto got = co_await answer->receive();
    // Cancelled on the timer's own strand, as a steady_timer must not be used from two threads at
    // once.
    asio::post(timer->get_executor(), [timer] { timer->cancel(); });
    if (!got) co_return std::nullopt;
    co_return std::move(*got);
}

core::async::Task<void> wait_for_scope_change(const BackendConnection& backend, std::uint64_t epoch_seen) {
    const auto executor = co_await asio::this_coro::executor;
    while (true) {
        // Registered before the epoch is read, so an advance between the two is not missed.
        auto waiter = backend.account_change_notify.register_waiter(executor);
        if (backend.account_epoch.load() != epoch_seen) co_return;
        co_await waiter.wait_within(kScopeChangePoll);
    }
}

std::function<std::uint64_t()> read_account_epoch(std::shared_ptr<const SyncService> service) {
    return [service = std::move(service)] { return service->backend.account_epoch.load(); };
}

}  // namespace zv::sync
