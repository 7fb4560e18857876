/*
 * Sends the user's message through the sync service and turns a failed send's SyncError into a
 * CommandError; the shared pointer taken by value keeps the service alive across the await.
 */
#include "commands/account/feedback.hpp"

#include "sync/account/feedback.hpp"
#include "sync/sync_error.hpp"

#include <utility>

namespace zv::commands {

core::async::Task<std::expected<void, core::CommandError>> submit_feedback(std::shared_ptr<sync::SyncService> service,
                                                                           std::string message) {
    auto sent = co_await sync::send_feedback(*service, std::move(message));
    if (!sent) co_return std::unexpected(sync::sync_command_error(std::move(sent.error())));
    co_return std::expected<void, core::CommandError>{};
}

}  // namespace zv::commands
