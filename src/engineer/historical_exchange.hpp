#pragma once

// What every owned historical request to the remote engineer server goes
// through before and around its one POST: the scope's owner lock (refused
// as "busy" while a connection start waits for the user's sign-in), the
// grant health step, the session's account confirmed with the server, the
// grant loaded and tied to the session and to the scope word the action
// needs; then the POST itself on a client of its own, raced against the
// call's budget with the caller's sent mark raised as it leaves, its head
// judged whatever its status; and the check that the grant did not change
// while the request was out. Failures are the historical commands' code
// texts with whether the request may have reached the server.

#include "core/async.hpp"
#include "core/secret.hpp"
#include "core/owner_scope.hpp"
#include "core/uuid.hpp"
#include "engineer/engineer_connection.hpp"
#include "engineer/engineer_scope.hpp"
#include "engineer/historical_exercise_reply.hpp"
#include "engineer/remote_mcp_common.hpp"
#include "engineer/remote_mcp_refresh.hpp"
#include "engineer/remote_mcp_vault.hpp"
#include "sync/backend/http_client.hpp"
#include "sync/backend/read_race.hpp"
#include "workspace/calendar_records.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zv::engineer {

// A backstop of the exchange's own client; the call's budget ends it first.
inline constexpr std::chrono::seconds kHistoricalClientBackstop{30};

// The failure of a historical request as the command reports it; `sent`
// says the request may have reached the server.
workspace::CalendarFailure historical_failure_of(std::string_view code, bool sent);
workspace::CalendarFailure historical_failure_of(RemoteMcpError error, bool sent);

// The vault's budget of a historical request, which also ends once the
// caller has stopped waiting (`over` raised) or, when given, `request_cancel`
// is cancelled: the caller's race does not stop its branches, and without
// this an abandoned request would keep its exchange out and the scope's
// owner lock (every other remote call of the account) until the deadline.
RemoteCallBudget historical_budget_until_over(RemoteCallBudget budget, sync::RaceOver over,
                                              std::optional<core::async::CancelFlag> request_cancel = std::nullopt);

// The vault of a historical request's owner scope, with the engineer scope
// built from it.
struct HistoricalVault {
    EngineerScope scope;
    McpGrantVaultHandle vault;
};

// "unavailable" without a vault host (the engineer host did not start) or
// when the vault cannot be opened, "invalidData" for an owner scope that
// makes no engineer scope, "scopeChanged" when the host's adoption was
// cancelled, the epoch moved or another scope's vault is cached.
std::expected<HistoricalVault, std::string_view> open_historical_vault(const EngineerConnection& connection,
                                                                       const core::OwnerScope& scope);

// The owner held for one historical request, with the grant its session
// was opened with.
struct HistoricalOwner {
    McpOwnerLock owner;
    McpGrant grant;
};

// Takes the owner lock under the budget ("busy" while an authorisation that
// still runs is pending), brings grant and session to health, confirms with
// the server that the session acts for `owner_id` (a session lost or
// invalid is "unavailable"), loads the grant (whose
// revision must be the session's and whose scope must hold `word`, else
// "denied"). Nothing is sent to the historical endpoint; failures are
// "notApplied" (sent false).
core::async::Task<std::expected<HistoricalOwner, workspace::CalendarFailure>> open_historical_owner(
    McpGrantVaultHandle vault, RemoteCallBudget budget, RemoteGrantSettings settings, core::Uuid owner_id,
    GrantScopeWord word);

// The client of one historical request: no redirect followed, no proxy, and
// replies (refusals too) kept up to one byte past `max_reply_bytes`, so that
// a body at the limit is read whole and a longer one is seen to be longer.
std::shared_ptr<const sync::HttpClient> build_historical_http_client(const RemoteGrantSettings& settings,
                                                                     std::size_t max_reply_bytes);

// One POST of the JSON `body` to `url` with the grant's bearer token, raced
// against the budget; `sent` is raised just before the request is handed to
// the client (and kept), after the token's text and the budget are checked
// (a token not fit for the header is "unavailable"). The reply's head is judged by
// check_historical_reply_head whatever its status. A budget error is its
// code; no reply at all is "unavailable". The token's header is wiped once
// the exchange is done with it.
core::async::Task<std::expected<sync::HttpResponse, workspace::CalendarFailure>> post_historical_request(
    std::shared_ptr<const sync::HttpClient> client, std::string url, std::string body,
    const core::SecretText& access_token, RemoteCallBudget budget, std::size_t max_reply_bytes,
    std::shared_ptr<std::atomic<bool>> sent);

// After the reply: the budget still holds (its code, sent) and both the
// owner's session and the stored grant still carry `revision` (else
// "scopeChanged", sent).
std::optional<workspace::CalendarFailure> check_historical_grant_kept(const HistoricalOwner& held,
                                                                      const RemoteCallBudget& budget);

}  // namespace zv::engineer
