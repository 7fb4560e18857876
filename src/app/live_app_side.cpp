/*
 * Builds the callbacks through which live observation reaches the overlays and the account. Each
 * looks its service up when called, so one placed after this set was built is still found. They
 * capture the services by reference, so Services must outlive the returned set.
 */
#include "app/services.hpp"
#include "commands/row_support.hpp"
#include "overlays/controller/app_host.hpp"
#include "sync/account/auth.hpp"
#include "sync/service.hpp"

#include <memory>
#include <utility>

namespace zv::app {

observation::LiveAppSide live_app_side(Services& services) {
    return {
        .hide_overlays = [&services] { overlays::hide_overlays(services.overlays.service.get().get()); },
        .hide_overlays_until_restart =
            [&services] { overlays::hide_overlays_until_live_restart(services.overlays.service.get().get()); },
        .rearm_overlays =
            [&services] { overlays::overlay_controller_rearm_after_live_restart(services.overlays.service.get().get()); },
        .policy_account = [&services]() -> std::optional<observation::LivePolicyAccount> {
            const auto app_state = services.app.get();
            if (!app_state || !app_state->sync_service) return std::nullopt;
            // Both closures below share ownership of this one account service, so it lives as long
            // as they do.
            std::shared_ptr<const sync::SyncService> account = app_state->sync_service;
            return observation::LivePolicyAccount{
                .owner_scope_within =
                    [&services, account](core::MonotonicTime deadline) {
                        // The workspace identity is read anew on each call; the deadline is passed
                        // on unchanged.
                        return sync::current_owner_scope_within(account, commands::analysis_workspace_id(services.commands), deadline);
                    },
                .account_epoch = [account] { return account->backend.account_epoch.load(std::memory_order_acquire); },
            };
        },
    };
}

}  // namespace zv::app
