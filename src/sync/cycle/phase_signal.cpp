/*
 * Turns one sync error into a PhaseSignal and folds such signals into the cycle's outcome.
 * Classifying has no side effects; the outcome and the once-only log flag change only while
 * absorbing. Because an error holds a single alternative, a classified signal carries at most one
 * of a pause, a demanded version and a failed sign-in. The budget question is answered separately
 * from those three.
 */
#include "sync/cycle/phase_signal.hpp"

#include "core/log.hpp"
#include "core/overloaded.hpp"

#include <variant>

namespace zv::sync {

namespace {

namespace e = sync_errors;

// No compliant rate limiter asks a client to wait this long; a longer wait
// points at a broken meter, a skewed clock or a lost Retry-After.
constexpr std::uint64_t kLongestPlausiblePauseSecs = 1200;

// Shared by the whole process and atomic, so that of several callers meeting an overlong pause at
// once only one logs it.
std::atomic<bool> g_absurd_pause_logged{false};

std::optional<ServerPauseRequest> server_pause_of(const SyncError& error) {
    if (const auto* v = std::get_if<e::RateLimited>(&error)) {
        return ServerPauseRequest{v->seconds, ServerPauseReason::rate_limited};
    }
    if (const auto* v = std::get_if<e::UploadsDraining>(&error)) {
        return ServerPauseRequest{v->seconds, ServerPauseReason::uploads_draining};
    }
    if (const auto* v = std::get_if<e::BackendNotReady>(&error)) {
        return ServerPauseRequest{v->seconds, ServerPauseReason::backend_unavailable};
    }
    return std::nullopt;
}

bool counts_against_budget(const SyncError& error) {
    // Asked before the type is looked at, so a transient server error costs nothing even if its
    // type is listed below.
    if (is_transient_server_error(error)) return false;
    // The named types win over the generic handler in overload resolution. An error type added
    // later falls to that handler and costs no budget until it is listed here.
    return std::visit(core::Overloaded{
                          [](const e::Api&) { return true; },
                          [](const e::Database&) { return true; },
                          [](const e::Storage&) { return true; },
                          [](const e::CloudSourceMissing&) { return true; },
                          [](const e::CloudSourceConflict&) { return true; },
                          [](const e::DeleteBlocked&) { return true; },
                          [](const e::ResetAccountChanged&) { return true; },
                          [](const e::InvalidData&) { return true; },
                          [](const e::SessionNotOwned&) { return true; },
                          // Waits, refusals of the sign-in, cancellations and
                          // missing parents cost the item nothing.
                          [](const auto&) { return false; },
                      },
                      error);
}

}  // namespace

PhaseSignal classify_phase_error(const SyncError& error) {
    PhaseSignal signal;
    signal.pause = server_pause_of(error);
    if (const auto* outdated = std::get_if<e::ClientOutdated>(&error)) signal.required_version = outdated->min_version;
    signal.auth_failed =
        std::holds_alternative<e::NotAuthenticated>(error) || std::holds_alternative<e::TokenExpired>(error);
    signal.counts_as_failure = counts_against_budget(error);
    return signal;
}

bool absorb_phase_signal(CycleOutcome& outcome, const PhaseSignal& signal, std::atomic<bool>& absurd_pause_logged) {
    // A signal without a version leaves an earlier demand in place.
    if (signal.required_version) outcome.required_client_version = signal.required_version;
    if (signal.pause) {
        // The flag is exchanged only once the length test has passed, so ordinary pauses do not
        // use up the single log entry. A wait of 1200 seconds is not logged, one of 1201 is.
        if (signal.pause->seconds > kLongestPlausiblePauseSecs && !absurd_pause_logged.exchange(true)) {
            core::log::event(core::log::logger<"sync::cycle">(), core::log::Level::error,
                             "Server-directed pause exceeds any wait GCRA asks of a compliant client; suspect a "
                             "poisoned meter, clock skew, or ignored Retry-After",
                             {{"retry_after_seconds", signal.pause->seconds},
                              {"reason", server_pause_reason_text(signal.pause->reason)}});
        }
        // An overlong pause is logged but still taken over in full. After pauses of 300 and then
        // 60 seconds the outcome holds 60.
        outcome.server_pause_secs = signal.pause->seconds;
        outcome.server_pause_reason = signal.pause->reason;
    }
    if (signal.auth_failed) outcome.unauthorized = true;
    // The return value speaks of this signal alone; the outcome may already be unauthorized from
    // an earlier one.
    return signal.auth_failed;
}

bool absorb_phase_signal(CycleOutcome& outcome, const PhaseSignal& signal) {
    return absorb_phase_signal(outcome, signal, g_absurd_pause_logged);
}

}  // namespace zv::sync
