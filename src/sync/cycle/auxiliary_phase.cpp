/*
 * Runs the uploads that follow the laps one after another, with the cycle's tally as the only link
 * between them. A step that fails hands its error to record_auxiliary_failure, which may set a
 * stop flag in the tally; the next step reads that flag before it starts. Steps that need a token
 * read it anew, and a missing token closes the same gate.
 */
#include "sync/cycle/auxiliary_phase.hpp"

#include "core/log_fmt.hpp"
#include "sync/uploads/engineer_report_upload.hpp"
#include "sync/cycle/phase_signal.hpp"
#include "sync/uploads/program_result_upload.hpp"
#include "sync/races/programme_links.hpp"
#include "sync/uploads/session_corner_upload.hpp"
#include "sync/uploads/session_upload.hpp"
#include "sync/uploads/setup_snapshot_upload.hpp"
#include "sync/uploads/track_outline_upload.hpp"

#include <algorithm>
#include <optional>

namespace zv::sync {

namespace {

const auto& cycle_log() { return core::log::logger<"sync::cycle">(); }

// The token for one token-bearing step; without one the tally turns
// unauthorized, which silently skips every later step.
core::async::Task<std::optional<std::string>> token_for_step(SyncService& service, const AccountPins& pins,
                                                              CycleOutcome& outcome, std::string_view step) {
    auto token = co_await read_access_token(service.backend, pins);
    if (token) co_return std::move(*token);
    cycle_log()->warn("[sync] Token gone, skipping {}", step);
    outcome.unauthorized = true;
    co_return std::nullopt;
}

}  // namespace

// With A, B and C selected and A and C reached, the result is {B}. A session that was not selected
// in this cycle is never listed, whatever its state.
std::set<std::string> unsettled_session_ids(const CycleOutcome& outcome) {
    std::set<std::string> unsettled;
    for (const auto& id : outcome.selected_sessions) {
        if (std::find(outcome.reached_cloud.begin(), outcome.reached_cloud.end(), id) == outcome.reached_cloud.end()) {
            unsettled.insert(id);
        }
    }
    return unsettled;
}

void record_auxiliary_failure(SyncService& service, const AccountPins& pins, CycleOutcome& outcome,
                              std::string_view label, SyncError error) {
    // An error from an earlier sign-in must not stop or pause the present one, so it is dropped
    // before the tally, the backend or the log sees it.
    if (!account_epoch_current(service.backend, pins.sign_in_generation)) return;
    // This has to come before the classification, because the tally takes its signal from the
    // error as changed here.
    error = escalate_backend_not_ready(service.backend, std::move(error));
    absorb_phase_signal(outcome, classify_phase_error(error));
    // Within this phase a step starts only while the tally holds no pause, so a pause found here
    // came from this error.
    if (outcome.server_pause_secs) {
        record_server_pause(service.backend, *outcome.server_pause_secs, outcome.server_pause_reason,
                            pins.sign_in_generation);
    }
    cycle_log()->warn("Failed to sync {}: {}", label, fmt_sync_error(error));
}

// The pins are held by value in the coroutine, while `service` and `outcome` are references and
// must outlive the task.
core::async::Task<void> sync_auxiliary_phase(SyncService& service, AccountPins pins, CycleOutcome& outcome) {
    // This step is not given the tally, so nothing it meets can stop the later ones through it.
    if (!outcome.stopped() && !service.state->control().cancelled()) co_await link_programme_sessions(service);

    if (!outcome.stopped()) {
        auto sent = co_await upload_track_outlines_pass(service);
        if (!sent) record_auxiliary_failure(service, pins, outcome, "track outlines", std::move(sent.error()));
    }

    if (!outcome.stopped()) {
        if (auto token = co_await token_for_step(service, pins, outcome, "engineer reports")) {
            // The token is moved into the upload, which is why the next step has to read its own.
            auto sent = co_await upload_engineer_reports_pass(service, std::move(*token), unsettled_session_ids(outcome));
            if (!sent) record_auxiliary_failure(service, pins, outcome, "engineer reports", std::move(sent.error()));
        }
    }

    if (!outcome.stopped()) {
        if (auto token = co_await token_for_step(service, pins, outcome, "programme results")) {
            auto sent = co_await upload_programme_results(service, std::move(*token), unsettled_session_ids(outcome));
            if (!sent) record_auxiliary_failure(service, pins, outcome, "programme results", std::move(sent.error()));
        }
    }

    if (!outcome.stopped()) {
        if (auto token = co_await token_for_step(service, pins, outcome, "session corners")) {
            auto sent = co_await upload_session_corners(service, std::move(*token), unsettled_session_ids(outcome));
            if (!sent) record_auxiliary_failure(service, pins, outcome, "session corners", std::move(sent.error()));
        }
    }

    // Car setup snapshots last; their failures stay on their rows and never reach the tally.
    if (!outcome.stopped() && !service.state->control().cancelled() &&
        !outcome.account.owner_user_id.empty()) {
        // The queue is drained for one owner, so the step is skipped when the tally's account has
        // no user id.
        co_await drain_setup_snapshot_queue(service, pins, outcome.account.owner_user_id);
    }
}

}  // namespace zv::sync
