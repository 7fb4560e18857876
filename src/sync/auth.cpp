#include "sync/auth.hpp"

namespace zv::sync {

AccountPins pin_account_epoch(const SyncService& service) {
    return AccountPins{.service = &service, .account_epoch = service.account_epoch.load(), .auth_generation = {}};
}

core::async::Task<std::expected<std::string, SyncError>> read_access_token(SyncService& service,
                                                                           const AccountPins& pins) {
    auto token = co_await service.access_token.read_async();
    if (pins.auth_generation && *pins.auth_generation != service.auth_generation.load()) {
        co_return std::unexpected(sync_errors::Cancelled{});
    }
    if (!account_epoch_current(service, pins.account_epoch) || !*token) {
        co_return std::unexpected(sync_errors::NotAuthenticated{});
    }
    co_return **token;
}

std::expected<void, SyncError> ensure_account_epoch_current(const SyncService& service, const AccountPins& pins) {
    if (!pins.account_epoch) return {};
    if (pins.service != &service || !account_epoch_current(service, pins.account_epoch)) {
        return std::unexpected(sync_errors::Cancelled{});
    }
    return {};
}

}  // namespace zv::sync
