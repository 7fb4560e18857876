/*
 * Builds two bundles of callbacks through which the programme code reaches the live session, the
 * account, the sync service and the database. The callbacks look up their slot when they are
 * called, not when the bundle is built, so a part placed later is still found. They capture the
 * services by reference, so the services must outlive the bundles.
 */
#include "app/services.hpp"
#include "core/async_impl.hpp"
#include "observation/live_access.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace zv::app {

programmes::ProgrammeLiveSide programme_live_side(Services& services) {
    return {
        .session_key = [&services]() -> core::async::Task<std::expected<std::string, programmes::ProgrammeError>> {
            const auto read = co_await observation::read_live_session_for_programme(services.live.service.get());
            if (std::holds_alternative<observation::LiveSessionBusy>(read)) {
                co_return std::unexpected(programmes::ProgrammeError{programmes::ProgrammeErrorCode::live_busy, ""});
            }
            // A result that is neither busy nor a session gives an empty key, not an error.
            const auto* session = std::get_if<observation::ProgrammeLiveSession>(&read);
            co_return session ? session->session_key : std::string();
        },
        .service = [&services] { return services.live.service.get(); },
    };
}

programmes::ProgrammeAccountSide programme_account_side(Services& services) {
    return {
        .account = [&services]() -> std::optional<core::AccountKey> {
            const auto app = services.app.get();
            if (!app || !app->sync) return std::nullopt;
            return core::current_account(*app->sync);
        },
        .sync_service = [&services]() -> std::shared_ptr<sync::SyncService> {
            const auto app = services.app.get();
            return app ? app->sync_service : nullptr;
        },
        // Shares the application state's ownership: the database lives in it.
        .database = [&services]() -> std::shared_ptr<storage::LocalDatabase> {
            const auto app = services.app.get();
            if (!app) return nullptr;
            // The pointer refers to the database member but counts as an owner of app, so the
            // state stays alive while a caller holds it.
            return {app, &app->database};
        },
    };
}

}  // namespace zv::app
