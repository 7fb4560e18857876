/*
 * Sends corner generation requests to the backend and turns whatever comes back into a reply, a
 * parsed document or one SyncError. A budget captured at the start pins the account epoch, the
 * sign-in generation and a monotonic deadline. It is checked again around the waits, so work begun
 * for one account cannot carry on under another or past its time. A caller captures the budget,
 * passes it to each send, then reads the successful reply with the same budget. Refusals are
 * sorted by status and error code into errors that tell the caller to wait, give up or handle a
 * particular code.
 */
#include "sync/uploads/corner_generation_exchange.hpp"

#include "core/try.hpp"
#include "sync/uploads/corner_generation_documents.hpp"
#include "sync/cycle/generation_probe.hpp"
#include "sync/uploads/object_store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <utility>

namespace zv::sync {

namespace {

namespace e = sync_errors;

constexpr std::string_view kTransportContext = "corner_generation_transport";

bool generation_code_in(const std::string& code, std::initializer_list<std::string_view> codes) {
    return std::find(codes.begin(), codes.end(), code) != codes.end();
}

// Gives an empty string when the body is absent, is not an object or has no text under "error". An
// empty code matches none of the named codes, so the refusal is then classified by status alone.
std::string refusal_code(const core::Json* body) {
    if (body == nullptr || !body->is_object()) return {};
    const auto it = body->find("error");
    if (it == body->end() || !it->is_string()) return {};
    return it->get<std::string>();
}

// The result points into `body`, so it is valid only while that document lives.
const core::Json* min_version_member(const core::Json* body) {
    if (body == nullptr || !body->is_object()) return nullptr;
    const auto it = body->find("minVersion");
    return it == body->end() ? nullptr : &*it;
}

// Too large, too deep and malformed all give nullopt; the caller decides whether that is an error.
std::optional<core::Json> parse_generation_body(std::string_view text) {
    if (text.size() > kGenerationReplyBytes) return std::nullopt;
    core::JsonLimits limits;
    limits.max_bytes = kGenerationReplyBytes;
    limits.max_depth = kGenerationReplyDepth;
    auto parsed = core::parse_strict(text, limits);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

}  // namespace

GenerationBudget capture_generation_budget(const SyncService& service, const AccountPins& pins,
                                           core::MonotonicTime deadline) {
    return GenerationBudget{service.backend.account_epoch.load(), service.backend.sign_in_generation.load(), pins,
                            deadline};
}

// Cancellation is tested before the deadline, so when both apply the result is Cancelled. Reaching
// the deadline exactly already counts as expired.
std::expected<void, SyncError> check_generation_budget(const SyncService& service, const GenerationBudget& budget) {
    if (service.backend.account_epoch.load() != budget.account_epoch ||
        service.backend.sign_in_generation.load() != budget.sign_in_generation ||
        !account_epoch_current(service.backend, budget.pins.sign_in_generation) ||
        service.state->control().cancelled()) {
        return std::unexpected(e::Cancelled{});
    }
    if (service.backend.clock.monotonic_now() >= budget.deadline) {
        return std::unexpected(e::Api{std::string(kGenerationDeadlineError)});
    }
    return {};
}

bool generation_budget_left(const SyncService& service, const GenerationBudget& budget) {
    return check_generation_budget(service, budget).has_value();
}

// True means stop. The budget is copied into the check but the service is held by reference, so
// the service must outlive it.
StopCheck generation_stop_check(const SyncService& service, const GenerationBudget& budget) {
    // The exchange is awaited by the upload that holds the service and the budget.
    return [&service, budget] { return !generation_budget_left(service, budget); };
}

// A stopped transport does not say why it stopped, so the budget is checked again to tell a passed
// deadline from a cancellation. If the budget still holds, the stop is reported as Cancelled.
SyncError generation_transport_error(const SyncService& service, const GenerationBudget& budget,
                                     const TransportError& error, std::string_view context, bool timeout_is_storage) {
    if (error.kind == TransportFailure::stopped) {
        if (auto left = check_generation_budget(service, budget); !left) return std::move(left.error());
        return e::Cancelled{};
    }
    return map_transport_error(error, context, timeout_is_storage);
}

// Order matters: named codes are tested before the general 404 and 503 cases, which would
// otherwise swallow them. A 503 with CORNER_GENERATION_BUSY gives RateLimited, while a 503 with an
// unknown code gives BackendNotReady.
SyncError classify_generation_refusal(long status, const core::Json* body, std::optional<std::uint64_t> retry_after) {
    const std::string code = refusal_code(body);
    const std::uint64_t wait = retry_seconds(retry_after);
    if (status == 401) return classify_unauthorized_code(code, retry_after);
    if (status == 429) {
        // Dereferencing `body` is sound here because a non-empty code can only have come from an
        // existing object.
        if (code == "rate_limited" && is_backfill_scope(*body)) return e::BackfillHeld{wait};
        return e::RateLimited{wait};
    }
    if ((status == 409 || status == 503) &&
        generation_code_in(code, {"uploads_draining", "reset_in_progress", "CORNER_GENERATION_UPLOADS_DRAINING"})) {
        return e::UploadsDraining{wait};
    }
    // Tied to 503, unlike the codes above: the same code with 409 ends as "409:
    // corner_generation_unavailable".
    if (status == 503 && code == "CORNER_GENERATION_RESET") return e::UploadsDraining{wait};
    if (status == 503 && code == "CORNER_GENERATION_BUSY") return e::RateLimited{wait};
    if (status == 409 && code == "CORNER_GENERATION_SOURCE_CONFLICT") return e::CloudSourceConflict{};
    if (status == 410 && code == "CORNER_GENERATION_SOURCE_GONE") return e::CloudSourceMissing{};
    // This code and the archived one below count under any status except 401 and 429, which have
    // already returned.
    if (code == "CORNER_GENERATION_REJECTED") return e::InvalidData{std::string("corner_generation")};
    if (code == "CORNER_GENERATION_SOURCE_ARCHIVED") {
        // Tests `retry_after` itself, since `wait` holds a number even when the header was absent.
        return e::SourceArchived{retry_after ? wait : kArchivedSourceSeconds};
    }
    if (status == 409 &&
        generation_code_in(code, {"CORNER_GENERATION_UPLOAD_EXPIRED", "CORNER_GENERATION_ROLLOVER_FENCED",
                                  "CORNER_GENERATION_OBJECT_PRESENT", "CORNER_GENERATION_INVALIDATED"})) {
        // The bare code is kept, without a status prefix, so a caller can compare it directly.
        return e::Api{code};
    }
    if (status == 404 && code == "CORNER_GENERATION_OBJECT_MISSING") return e::Api{code};
    if (status == 404 || status == 503) return e::BackendNotReady{wait};
    if (status == 426) {
        return e::ClientOutdated{sanitize_min_version(min_version_member(body)).value_or("0.0.0"), "client_outdated"};
    }
    return e::Api{fmt::format("{}: corner_generation_unavailable", status)};
}

core::async::Task<std::expected<HttpResponse, SyncError>> send_generation_request(SyncService& service,
                                                                                  const GenerationBudget& budget,
                                                                                  std::string path,
                                                                                  const core::Json& body) {
    ZV_CO_TRY_VOID(check_generation_budget(service, budget));
    ZV_CO_TRY(auto token, co_await read_access_token(service.backend, budget.pins));

    HttpRequest request = backend_request(service.backend, "POST", path, token);
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = write_generation_document(body);
    // Measured after the token read, which may have used up part of the budget. A deadline passed
    // meanwhile gives a negative span, which is clamped to 0; 1.9 ms left is cut to 1 ms.
    const auto left_until_deadline = budget.deadline - service.backend.clock.monotonic_now();
    request.total_timeout = std::max(std::chrono::milliseconds(0),
                                     std::chrono::duration_cast<std::chrono::milliseconds>(left_until_deadline));
    auto stop = generation_stop_check(service, budget);
    auto reply = co_await service.backend.client.send(std::move(request), std::move(stop));
    if (!reply) {
        co_return std::unexpected(generation_transport_error(service, budget, reply.error(), kTransportContext, false));
    }
    // The account or the deadline may have changed while the request was in flight, so even a 2xx
    // reply is dropped if the budget no longer holds.
    ZV_CO_TRY_VOID(check_generation_budget(service, budget));
    if (reply->status >= 200 && reply->status <= 299) co_return std::move(*reply);

    const auto retry_after = parse_retry_after(reply->headers);
    std::optional<core::Json> refusal;
    if (const auto text = response_body(*reply)) refusal = parse_generation_body(*text);
    ZV_CO_TRY_VOID(check_generation_budget(service, budget));
    // An unreadable or unparsable refusal body is not an error of its own; it is passed as null
    // and the status decides.
    co_return std::unexpected(classify_generation_refusal(reply->status, refusal ? &*refusal : nullptr, retry_after));
}

std::expected<core::Json, SyncError> read_generation_reply(const SyncService& service, const HttpResponse& reply,
                                                           const GenerationBudget& budget, bool contract_required) {
    if (contract_required && !carries_generation_contract(reply.headers)) {
        return std::unexpected(invalid_generation_reply());
    }
    const auto text = response_body(reply);
    // A body that cannot be read is a network error, whereas one that is read but is too large or
    // malformed is an invalid reply.
    if (!text) return std::unexpected(e::Network{std::string(text.error())});
    if (text->size() > kGenerationReplyBytes) return std::unexpected(invalid_generation_reply());
    ZV_TRY(check_generation_budget(service, budget));
    auto parsed = parse_generation_body(*text);
    if (!parsed) return std::unexpected(invalid_generation_reply());
    return std::move(*parsed);
}

}  // namespace zv::sync
