#include "sync/auth.hpp"

namespace zv::sync {

AccountPins pin_sign_in_generation(const SyncService& service) {
    return AccountPins{.service = &service, .sign_in_generation = service.sign_in_generation.load(), .account_epoch = {}};
}

core::async::Task<std::expected<std::string, SyncError>> read_access_token(SyncService& service,
                                                                           const AccountPins& pins) {
    auto token = co_await service.access_token.read_async();
    if (pins.account_epoch && *pins.account_epoch != service.account_epoch.load()) {
        co_return std::unexpected(sync_errors::Cancelled{});
    }
    if (!account_epoch_current(service, pins.sign_in_generation) || !*token) {
        co_return std::unexpected(sync_errors::NotAuthenticated{});
    }
    co_return **token;
}

std::expected<void, SyncError> ensure_account_epoch_current(const SyncService& service, const AccountPins& pins) {
    if (!pins.sign_in_generation) return {};
    if (pins.service != &service || !account_epoch_current(service, pins.sign_in_generation)) {
        return std::unexpected(sync_errors::Cancelled{});
    }
    return {};
}

}  // namespace zv::sync
