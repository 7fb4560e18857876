#include "app/services.hpp"
#include "core/async_impl.hpp"
#include "observation/live_access.hpp"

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
            const auto* session = std::get_if<observation::ProgrammeLiveSession>(&read);
            co_return session ? session->session_key : std::string();
        },
    };
}

}  // namespace zv::app
