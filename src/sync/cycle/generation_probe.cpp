/*
 * Sends one authenticated OPTIONS request and sorts the result into ready, no answer, or answered
 * but not ready. The token is read under the caller's account pins first, so a failed read ends
 * the probe before anything is sent. Status and headers are then judged together: a 2xx alone is
 * not enough, and neither is the contract header on another status.
 */
#include "sync/cycle/generation_probe.hpp"

#include "core/log_fmt.hpp"
#include "core/try.hpp"
#include "core/utf8.hpp"

#include <string>

namespace zv::sync {

bool carries_generation_contract(const HeaderList& headers) {
    // Names compare without regard to case, as HTTP header names do; the value must match in case
    // as well.
    const std::string wanted = core::ascii_lower(kCornerSnapshotContractHeader);
    int seen = 0;
    bool exact = false;
    for (const auto& [name, value] : headers) {
        if (core::ascii_lower(trim_header_blanks(name)) != wanted) continue;
        ++seen;
        // Each match overwrites the verdict of the one before. The return still refuses repeats:
        // two headers with the right value leave exact true but seen at 2.
        exact = trim_header_blanks(value) == kCornerSnapshotContract;
    }
    return seen == 1 && exact;
}

namespace {

bool speaks_contract(const HttpResponse& reply) {
    return reply.status >= 200 && reply.status <= 299 && carries_generation_contract(reply.headers);
}

}  // namespace

core::async::Task<std::expected<void, SyncError>> probe_generation_backend(SyncService& service,
                                                                          const AccountPins& pins,
                                                                          std::string_view path) {
    const std::string endpoint(path);
    ZV_CO_TRY(auto token, co_await read_access_token(service.backend, pins));
    HttpRequest request = backend_request(service.backend, "OPTIONS", endpoint, token);
    request.total_timeout = kGenerationProbeTimeout;
    auto reply = co_await service.backend.client.send(std::move(request));
    if (!reply) {
        service.backend.connectivity->record_request_failure();
        co_return std::unexpected(sync_errors::Network{reply.error().text});
    }
    if (speaks_contract(*reply)) {
        service.backend.connectivity->record_request_success();
        co_return std::expected<void, SyncError>{};
    }
    // The server did answer, so no request failure is recorded. A 204 without the contract header
    // lands here just as a 404 does.
    core::log::logger<"sync::laps">()->info(
        "[sync] Generation backend not ready ({} answered {} without the contract); pausing", endpoint, reply->status);
    co_return std::unexpected(sync_errors::BackendNotReady{kGenerationNotReadySeconds});
}

}  // namespace zv::sync
