/*
 * Sends one prepared request through the backend client and turns the reply into its body text or
 * a single error, looking at transport first, then status, then body.
 */
#include "sync/backend/rest_read.hpp"

#include <utility>

namespace zv::sync {

core::async::Task<std::expected<std::string, SyncError>> send_table_read(SyncService& service, HttpRequest request) {
    auto reply = co_await service.backend.client.send(std::move(request));
    if (!reply) co_return std::unexpected(sync_errors::Network{std::move(reply.error().text)});
    const auto body = response_body(*reply);
    if (reply->status < 200 || reply->status > 299) {
        // An unreadable body must not hide a refusal, so the status is then classified with empty
        // text.
        const std::string_view text = body ? *body : std::string_view();
        co_return std::unexpected(api_error_for_status(reply->status, text, parse_retry_after(reply->headers)));
    }
    if (!body) co_return std::unexpected(sync_errors::Network{std::string(body.error())});
    co_return std::string(*body);
}

}  // namespace zv::sync
