#pragma once

// One exchange of the corner generation upload with a backend function: a
// budget that every step checks (the account as it was when the lap's upload
// began, the cycle's stop request and a deadline), an authenticated JSON POST
// abandoned as soon as the budget fails, a capped strict read of the reply,
// and the fixed mapping of refusals (status and error code) to sync errors.

#include "core/async.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "sync/account/auth.hpp"
#include "sync/backend/http_client.hpp"
#include "sync/service.hpp"
#include "sync/sync_error.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zv::sync {

inline constexpr std::string_view kGenerationDeadlineError = "corner_generation_deadline";
inline constexpr std::size_t kGenerationReplyBytes = 16'384;
inline constexpr std::size_t kGenerationReplyDepth = 4;
inline constexpr std::uint64_t kArchivedSourceSeconds = 3600;

// What one lap's generation upload runs under.
struct GenerationBudget {
    std::uint64_t account_epoch = 0;
    std::uint64_t sign_in_generation = 0;
    AccountPins pins;
    core::MonotonicTime deadline;
};

// The service's account values as they are now, with the task's pins and the deadline.
GenerationBudget capture_generation_budget(const SyncService& service, const AccountPins& pins,
                                           core::MonotonicTime deadline);

// Cancelled when the account moved (either value, or the task's pinned
// epoch) or the cycle was asked to stop; the API error
// "corner_generation_deadline" once the deadline has come.
std::expected<void, SyncError> check_generation_budget(const SyncService& service, const GenerationBudget& budget);
bool generation_budget_left(const SyncService& service, const GenerationBudget& budget);

// Abandons an exchange once the budget fails (asked every 25 ms by the client).
StopCheck generation_stop_check(const SyncService& service, const GenerationBudget& budget);
// A transport failure of an exchange: the budget's error when the budget
// ended it, otherwise as the sender reports it.
SyncError generation_transport_error(const SyncService& service, const GenerationBudget& budget,
                                     const TransportError& error, std::string_view context, bool timeout_is_storage);

// A refusal by its status, error code and Retry-After. `body` is the parsed
// reply body, or null when there was none that read.
SyncError classify_generation_refusal(long status, const core::Json* body, std::optional<std::uint64_t> retry_after);

// POSTs `body` (written in sorted compact form) to `path`: a 2xx reply as it
// came, unread; any other status classified.
core::async::Task<std::expected<HttpResponse, SyncError>> send_generation_request(SyncService& service,
                                                                                  const GenerationBudget& budget,
                                                                                  std::string path,
                                                                                  const core::Json& body);

// The body of a reply as a JSON value: at most 16 KiB, four levels of
// nesting, strict. With `contract_required`, the reply must carry the
// contract header exactly once with the contract's name.
std::expected<core::Json, SyncError> read_generation_reply(const SyncService& service, const HttpResponse& reply,
                                                           const GenerationBudget& budget, bool contract_required);

}  // namespace zv::sync
