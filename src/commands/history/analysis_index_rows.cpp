/*
 * Answers three commands about the account's own history: the index that sets local laps beside
 * cloud laps, and the pages of sessions and of laps stored on this PC. Each handler gives
 * file_command a body followed by argument readers, and the values those readers produce arrive as
 * the body's parameters after the app state. The body builds its services from that state for the
 * call and passes on the index host, which is the one object shared between calls.
 */
#include "commands/command_rows.hpp"

#include "commands/history/index_host.hpp"
#include "history/local_browser.hpp"
#include "core/clock.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zv::commands::rows {

namespace {

// The index row and the two browser rows stand under different owners, although all of them run on
// the same index host.
constexpr CommandOwner kAnalysisIndexOwner = CommandOwner::analysis_reads;
constexpr CommandOwner kLocalBrowserOwner = CommandOwner::historical;

void get_divuved_analysis_index(CommandServices& services, Invocation&& inv) {
    // The readers at the end must stay in the order of the body's parameters: first the window,
    // then the host. The command takes no request, so these are its only inputs.
    file_command(
        services, std::move(inv),
        [](AppState& s, std::string window, std::shared_ptr<commands::IndexHostState> host) {
            // This `services` hides the handler's parameter of the same name; the body captures
            // nothing and draws only on the app state it is given. The clock is made anew for each
            // call.
            commands::IndexBuildServices services{
                .sync = s.sync_service, .blocking = s.blocking, .clock = std::make_shared<core::SystemClock>()};
            return commands::run_analysis_index_command(std::move(window), std::move(services), std::move(host));
        },
        [](const Invocation& call) -> std::expected<std::string, Json> { return call.window_label; },
        [&services](const Invocation& call) { return held_arg(services.analysis.index_host, call, "host"); });
}

// A local browser command: the request, the window and the host, then `body`.
template <auto Read, class Request>
void local_browser_command(CommandServices& services, Invocation&& inv,
                           core::async::Task<commands::CommandReply> (*body)(
                               std::string, commands::IndexBuildServices, std::shared_ptr<commands::IndexHostState>,
                               Request)) {
    // The readers yield request, window and host, in that order, so a bad request is the first
    // thing looked at in the list.
    file_command(
        services, std::move(inv),
        [body](AppState& s, Request request, std::string window, std::shared_ptr<commands::IndexHostState> host) {
            commands::IndexBuildServices reached{
                .sync = s.sync_service, .blocking = s.blocking, .clock = std::make_shared<core::SystemClock>()};
            // `body` takes the same values in another order, with the request last. The moves
            // leave nothing behind in this frame, so the task owns all it works on.
            return body(std::move(window), std::move(reached), std::move(host), std::move(request));
        },
        [](const Invocation& call) { return request_arg<Read>(call); },
        [](const Invocation& call) -> std::expected<std::string, Json> { return call.window_label; },
        [&services](const Invocation& call) { return held_arg(services.analysis.index_host, call, "host"); });
}

// The request holds at most a cursor; the size of a page is not the caller's to choose.
void list_local_sessions(CommandServices& services, Invocation&& inv) {
    local_browser_command<history::read_browser_sessions_request>(services, std::move(inv),
                                                                  commands::list_local_sessions_command);
}

// Unlike the session list, this one needs a session id, and its cursor counts within that session.
void list_local_laps(CommandServices& services, Invocation&& inv) {
    local_browser_command<history::read_browser_laps_request>(services, std::move(inv),
                                                              commands::list_local_laps_command);
}

}  // namespace

// All rows share kNeedsIndexedState. To walk a list, the front end sends the `nextCursor` of one
// page as the `cursor` of the next request; leaving the cursor out asks for the first page.
std::vector<CommandRow> analysis_index_command_rows() {
    return {
        {"get_divuved_analysis_index", kAnalysisIndexOwner, ExecutionClass::task, get_divuved_analysis_index,
         {.summary = "The sessions and laps of the signed-in account on this PC and in the cloud, side by side, "
                     "with how each pair relates.",
          .answer = "AnalysisIndex {schemaVersion, scope, localSnapshotId, cloudSnapshotId, localCompleteness, "
                    "cloudCompleteness, localIssue, cloudIssue, localSessionCount, localLapCount, cloudSessionCount, "
                    "cloudLapCount, entries}; rejects with \"permissionDenied\", \"workspaceUnavailable\", \"busy\", "
                    "\"deadline\", \"cancelled\", \"invalidData\" or \"unavailable\""}, kNeedsIndexedState},
        {"list_divuved_analysis_local_sessions", kLocalBrowserOwner, ExecutionClass::task, list_local_sessions,
         {.summary = "A page of the account's sessions stored on this PC that still carry telemetry, newest first, "
                     "50 a page.",
          .args = "request: {schemaVersion, cursor?}",
          .answer = "{schemaVersion, scope, sessions: [{sessionId, sim, trackName, carName, startedAt, totalLaps}], "
                    "nextCursor}; rejects with \"permissionDenied\", \"workspaceUnavailable\", \"busy\", "
                    "\"deadline\", \"cancelled\" (also for a cursor of another account), \"invalidData\" or "
                    "\"unavailable\""}, kNeedsIndexedState},
        {"list_divuved_analysis_local_laps", kLocalBrowserOwner, ExecutionClass::task, list_local_laps,
         {.summary = "A page of one stored session's laps that carry telemetry, in lap order, 100 a page, with the "
                     "page's analysis index.",
          .args = "request: {schemaVersion, sessionId, cursor?}",
          .answer = "{schemaVersion, scope, sessionId, laps: [{lapId, lapNumber, lapTimeMs, isValid, isOutLap, "
                    "isInLap, simClean}], index, nextCursor}; rejects as list_divuved_analysis_local_sessions, and "
                    "\"unavailable\" for a session of another owner or one removed in the cloud"},
         kNeedsIndexedState},
    };
}

}  // namespace zv::commands::rows
