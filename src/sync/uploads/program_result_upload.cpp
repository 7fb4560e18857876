/*
 * Uploads stored programme results one at a time and writes the cloud's verdict back to the local
 * database. A pass links results to their sessions, reads those that are ready outside the held
 * sessions, then builds, sends and settles them in turn. A result ends as uploaded, never to be
 * uploaded, or rejected, or it stays pending for a later pass. Only transport failures and errors
 * that block the cycle end the pass early; trouble with a single result is recorded and the next
 * one follows. The database lock is taken for the reads and again for the writes, not across the
 * upload request.
 */
#include "sync/uploads/program_result_upload.hpp"

#include "core/log_fmt.hpp"
#include "core/sync_state.hpp"
#include "core/try.hpp"
#include "storage/account_scope.hpp"
#include "storage/programmes/program_result_links.hpp"
#include "storage/programmes/program_result_reads.hpp"
#include "sync/cycle/parent_presence.hpp"
#include "sync/uploads/upload_request.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <utility>

namespace zv::sync {

namespace {

namespace errors = sync_errors;
using core::RigReason;

const auto& programme_log() { return core::log::logger<"sync::auxiliary">(); }

// Only id is required of an acknowledgement. The other two are read as optional, and a missing
// preparation_linked has a meaning of its own in acknowledgement_label.
constexpr std::array<std::string_view, 3> kProgramResultAckFields{"id", "preparation_linked", "orphaned"};
constexpr core::RecordShape kProgramResultAckShape{
    .name = "ProgramResultAck",
    .fields = kProgramResultAckFields,
    .allow_array = false,
    .ignore_unknown = true,
};

// These two texts are stored with the rejected result as its reason; the second serves both the
// local size check and a 413 from the backend.
constexpr std::string_view kNotJsonReason = "stored result is not valid JSON";
constexpr std::string_view kTooLargeReason = "payload_too_large";

// The labels are more than log text: record_programme_acknowledgement compares against the
// unconfirmed and orphaned ones to choose what to write, so those two must stay different from the
// rest.
constexpr std::string_view kLabelAcked = "acked";
constexpr std::string_view kLabelTicked = "acked (ticked the preparation)";
constexpr std::string_view kLabelOrphaned = "orphaned";
constexpr std::string_view kLabelUnconfirmed = "unconfirmed";
constexpr std::string_view kLabelRejected = "rejected";
constexpr std::string_view kLabelWaiting = "waiting for its session";
constexpr std::string_view kLabelStops = "pending (the cycle stops)";
constexpr std::string_view kLabelTransient = "pending (transient)";

bool programme_status_2xx(long status) { return status >= 200 && status <= 299; }

// Reports one step in a result's life. send_programme_result and record_programme_acknowledgement
// call it as they go, so a single upload leaves a trail such as upload_started followed by
// ack_confirmed.
void note_programme_result(SyncService& service, const storage::ProgramResultRecord& row, RigReason reason) {
    core::emit_rig_diagnostic(programme_result_rig_diagnostic(row, reason), service.backend.clock);
}

void log_programme_answer(const storage::ProgramResultRecord& row, long status, std::string_view label) {
    core::log::event(programme_log(), core::log::Level::info, "[programme] result upload answered",
                     {{"result", row.id},
                      {"stint", static_cast<std::int64_t>(row.stint_index)},
                      {"attempt", static_cast<std::int64_t>(row.attempt)},
                      {"run", static_cast<std::int64_t>(row.run)},
                      {"status", static_cast<std::int64_t>(status)},
                      {"outcome", label}});
}

// What a 2xx answer says of this result.
std::string_view acknowledgement_label(std::string_view body, const std::string& result_id) {
    // A 2xx alone proves nothing about this result: a body that does not parse counts as
    // unconfirmed, and so does a list without its id.
    const auto acks = parse_program_result_acks(body);
    if (!acks) return kLabelUnconfirmed;
    for (const ProgramResultAck& ack : *acks) {
        // The first entry with the id decides and later duplicates are not looked at.
        if (ack.id != result_id) continue;
        // Tested before the link flag, so an orphaned entry is settled even when
        // preparation_linked is missing.
        if (ack.orphaned) return kLabelOrphaned;
        // Without the flag the entry does not count as a confirmation; an explicit false does, and
        // gives plain "acked".
        if (!ack.preparation_linked) return kLabelUnconfirmed;
        return *ack.preparation_linked ? kLabelTicked : kLabelAcked;
    }
    return kLabelUnconfirmed;
}

core::async::Task<void> record_programme_acknowledgement(SyncService& service, const storage::ProgramResultRecord& row,
                                                         std::string_view label) {
    // Nothing is written here, so the stored row keeps its state and can be sent again.
    if (label == kLabelUnconfirmed) {
        note_programme_result(service, row, RigReason::ack_unconfirmed);
        programme_log()->warn("[sync] Programme result {}: the cloud's answer does not confirm it; it stays pending",
                              row.id);
        co_return;
    }
    const bool orphaned = label == kLabelOrphaned;
    auto db = co_await service.db.lock_async();
    if (orphaned) {
        programme_log()->info("[sync] Programme result {} belongs to a session deleted in the cloud", row.id);
    }
    // Both writes take the result out of the queue, but an orphaned one is marked as never to be
    // uploaded, because its session no longer exists in the cloud.
    const auto changed = orphaned ? storage::mark_program_result_never_upload(*db, row.id)
                                  : storage::mark_program_result_uploaded(*db, row.id);
    if (!changed) {
        note_programme_result(service, row, RigReason::ack_store_failed);
        programme_log()->warn("Failed to record the cloud's answer for programme result {}: {}", row.id,
                              changed.error().text());
        co_return;
    }
    // The row is found by its id, so exactly one should change. With zero rows changed the verdict
    // was not stored, and the result must not be reported as confirmed.
    if (*changed != 1) {
        note_programme_result(service, row, RigReason::ack_store_failed);
        co_return;
    }
    note_programme_result(service, row, orphaned ? RigReason::ack_orphaned : RigReason::ack_confirmed);
}

// Pairs the diagnostic reason with the log label. The reason also steers the switch in
// send_programme_result, so the two are chosen together in one place.
struct RefusalRoute {
    RigReason reason;
    std::string_view label;
};

// The order is a priority: an error that ends child uploads stops the pass before its kind is
// looked at. Refusals of the data or of the session's ownership are final, and whatever is left
// counts as transient.
RefusalRoute refusal_route(const SyncError& error) {
    if (ends_child_upload(error)) return {RigReason::cycle_blocked, kLabelStops};
    if (std::holds_alternative<errors::ParentMissing>(error)) return {RigReason::parent_missing, kLabelWaiting};
    if (std::holds_alternative<errors::InvalidData>(error) || std::holds_alternative<errors::SessionNotOwned>(error)) {
        return {RigReason::upload_refused, kLabelRejected};
    }
    return {RigReason::upload_retry, kLabelTransient};
}

// The ids whose results are not read in this call: sessions whose children
// wait for a restart, and the cycle's own.
std::vector<std::string> programme_held_sessions(SyncService& service, const std::set<std::string>& cycle_held) {
    // A set, so a session held for both reasons appears once in the result.
    std::set<std::string> held = cycle_held;
    {
        // The inner block releases this lock before the list is built. If the counts are poisoned
        // they are left out, and only the cycle's own held sessions apply.
        auto counts = service.uploads.parent_missing_counts.lock();
        if (!counts.poisoned()) {
            for (const auto& [session_id, count] : *counts) {
                // The threshold itself holds a session back: a count equal to kParentHeldBackCount
                // is enough.
                if (count >= kParentHeldBackCount) held.insert(session_id);
            }
        }
    }
    return {held.begin(), held.end()};
}

core::async::Task<std::expected<std::vector<storage::ProgramResultRecord>, SyncError>> read_ready_programme_results(
    SyncService& service, const core::AccountKey& account, std::vector<std::string> held) {
    // One lock spans linking and both reads, so no other holder of it can change the rows between
    // the steps.
    auto db = co_await service.db.lock_async();
    // Runs before the reads, so a result that gets its session here can still go up in this pass.
    const auto linked = storage::link_program_results_to_sessions(*db, service.backend.clock);
    if (!linked) co_return std::unexpected(errors::Database{linked.error()});
    if (*linked > 0) programme_log()->info("[sync] Linked {} programme result(s) to their session", *linked);

    const auto deferred =
        storage::pending_program_result_uploads(*db, account.owner_user_id, account.environment);
    if (!deferred) co_return std::unexpected(errors::Database{deferred.error()});
    // These sessions are reported and added to the held list, which keeps their results out of the
    // read below. An id may then be in the list twice, as it is appended without a check.
    for (const storage::PendingIdentitySession& session : *deferred) {
        core::emit_rig_diagnostic({.boundary = core::RigBoundary::sync,
                                   .reason = RigReason::identity_deferred,
                                   .sim = std::string(core::rig_sim_label(session.sim)),
                                   .ids = {core::rig_identifier("session", session.session_id)},
                                   .generation = std::nullopt,
                                   .context_revision = std::nullopt},
                                  service.backend.clock);
        held.push_back(session.session_id);
    }

    auto ready = storage::program_results_ready_for_upload(*db, account.owner_user_id, account.environment, held);
    if (!ready) co_return std::unexpected(errors::Database{ready.error()});
    co_return std::move(*ready);
}

// Sends one result and acts on the answer; an error ends the pass.
core::async::Task<std::expected<void, SyncError>> send_programme_result(SyncService& service,
                                                                        const std::string& access_token,
                                                                        const storage::ProgramResultRecord& row,
                                                                        const std::string& session_id) {
    // The session id is passed separately from the row because it also goes into the outcome's
    // evidence. A result that cannot be built or is too large is rejected without a request, and
    // the task still returns success so that the pass goes on.
    auto body = program_result_body(row, session_id);
    if (!body) {
        note_programme_result(service, row, RigReason::invalid_payload);
        co_await mark_programme_result_rejected(service, row.id, std::string(kNotJsonReason));
        co_return std::expected<void, SyncError>{};
    }
    // A body of exactly the limit is still sent; one byte more is rejected.
    if (body->size() > kProgramResultBodyLimit) {
        note_programme_result(service, row, RigReason::payload_too_large);
        co_await mark_programme_result_rejected(service, row.id, std::string(kTooLargeReason));
        co_return std::expected<void, SyncError>{};
    }

    note_programme_result(service, row, RigReason::upload_started);
    auto reply =
        co_await send_backend_json(service, std::string(kProgramResultUploadPath), access_token, std::move(*body));
    // No answer arrived, so nothing is known about the result: the row is left as it is and the
    // error ends the pass.
    if (!reply) {
        note_programme_result(service, row, RigReason::transport_failure);
        co_return std::unexpected(std::move(reply.error()));
    }
    // Done before the status is sorted, so refusals are recorded too and not only successes.
    record_reply_connectivity(service, reply->status);
    const auto retry_after = parse_retry_after(reply->headers);
    // An unreadable body becomes empty text. Under a 2xx that parses as no acknowledgement, so the
    // result stays pending instead of being marked as uploaded.
    const auto read = response_body(*reply);
    const std::string_view text = read ? *read : std::string_view();

    if (programme_status_2xx(reply->status)) {
        const std::string_view label = acknowledgement_label(text, row.id);
        log_programme_answer(row, reply->status, label);
        co_await record_programme_acknowledgement(service, row, label);
        co_return std::expected<void, SyncError>{};
    }
    // Handled ahead of the general mapping so that it is final and stored under the same reason as
    // the local size check. Sending the same body again would only meet the same limit.
    if (reply->status == 413) {
        note_programme_result(service, row, RigReason::payload_too_large);
        log_programme_answer(row, reply->status, kLabelRejected);
        co_await mark_programme_result_rejected(service, row.id, std::string(kTooLargeReason));
        co_return std::expected<void, SyncError>{};
    }

    SyncError error = api_error_for_status(reply->status, text, retry_after);
    // Worked out while the error is still whole, since the blocked case below moves it out.
    const RefusalRoute route = refusal_route(error);
    log_programme_answer(row, reply->status, route.label);
    note_programme_result(service, row, route.reason);
    // Only the blocked case returns an error. The others break out to the success return, which
    // lets the next result be tried.
    switch (route.reason) {
    case RigReason::cycle_blocked:
        co_return std::unexpected(std::move(error));
    case RigReason::parent_missing:
        programme_log()->info("[sync] Programme result {} waits for its session to reach the cloud", row.id);
        // The result itself is not marked: the fault lies with its session, and the result can go
        // up once that has reached the cloud.
        co_await resolve_parent_missing(service, access_token, session_id);
        break;
    case RigReason::upload_refused: {
        std::string reason = sync_error_reason(error);
        programme_log()->warn("[sync] Programme result {} rejected by the cloud: {}", row.id, reason);
        co_await mark_programme_result_rejected(service, row.id, std::move(reason));
        break;
    }
    // The row is not touched, so a transient failure costs no more than a log line and a later
    // try.
    default:
        programme_log()->warn("Failed to sync programme result {}: {}", row.id, sync_error_reason(error));
        break;
    }
    co_return std::expected<void, SyncError>{};
}

}  // namespace

// The list is taken whole or not at all: one malformed element makes the entire answer unreadable.
// An empty array is valid and gives an empty list, which then confirms nothing.
std::optional<std::vector<ProgramResultAck>> parse_program_result_acks(std::string_view body) {
    auto parsed = core::parse_strict(body);
    if (!parsed || !parsed->is_array()) return std::nullopt;
    std::vector<ProgramResultAck> acks;
    acks.reserve(parsed->size());
    for (const core::Json& element : *parsed) {
        if (!element.is_object()) return std::nullopt;
        auto record = core::Record::read(element, kProgramResultAckShape);
        if (!record) return std::nullopt;
        auto id = record->get<std::string>("id");
        auto linked = record->get_optional<bool>("preparation_linked");
        auto orphaned = record->get_optional<bool>("orphaned");
        if (!id || !linked || !orphaned) return std::nullopt;
        // A missing orphaned means false, but a missing preparation_linked is kept as missing,
        // because acknowledgement_label treats that differently from false.
        acks.push_back({std::move(*id), *linked, orphaned->value_or(false)});
    }
    return acks;
}

// Makes the evidence name the session the result is uploaded under and renews its digest to match.
// An outcome without an evidence object is left unchanged.
void restamp_outcome_evidence(core::Json& outcome, std::string_view session_id) {
    if (!outcome.is_object()) return;
    const auto evidence = outcome.find("evidence");
    if (evidence == outcome.end() || !evidence->is_object()) return;
    (*evidence)["sourceSessionId"] = std::string(session_id);
    // The digest covers the evidence without itself, so the old one has to go before hashing. Left
    // in, it would become part of the hashed text and the new value would not match the remaining
    // fields.
    evidence->erase("digest");
    const std::string digest = storage::json_sha256_hex(*evidence);
    (*evidence)["digest"] = digest;
}

// The plan and the outcome are required, and a failure to parse either gives no body, which the
// caller turns into a rejection. Conditions and sector splits are extras: when their text does not
// parse, the key is left out and the result still goes up.
std::optional<std::string> program_result_body(const storage::ProgramResultRecord& row, std::string_view session_id) {
    auto plan = core::parse_strict(row.plan_json);
    auto outcome = core::parse_strict(row.outcome_json);
    if (!plan || !outcome) return std::nullopt;
    restamp_outcome_evidence(*outcome, session_id);

    core::Json body = core::Json::object();
    body["attempt"] = row.attempt;
    body["client_id"] = row.id;
    if (!row.close_reason.empty()) body["close_reason"] = row.close_reason;
    if (row.conditions_json) {
        if (auto conditions = core::parse_strict(*row.conditions_json)) body["conditions"] = std::move(*conditions);
    }
    body["origin"] = row.origin;
    body["outcome"] = row.outcome;
    body["outcome_json"] = std::move(*outcome);
    if (row.phase_id) body["phase_id"] = *row.phase_id;
    body["plan_json"] = std::move(*plan);
    if (row.preparation_id) body["preparation_id"] = *row.preparation_id;
    if (row.race_event_id) body["race_event_id"] = *row.race_event_id;
    body["run"] = row.run;
    if (row.sector_splits_json) {
        if (auto splits = core::parse_strict(*row.sector_splits_json)) body["sector_splits_json"] = std::move(*splits);
    }
    body["session_id"] = std::string(session_id);
    body["stint_index"] = row.stint_index;
    // An unmeasured temperature leaves the key out, while a stored NaN or infinity is sent as
    // null, since JSON has no way to write such numbers.
    if (row.track_surface_temp_c) {
        body["track_surface_temp_c"] =
            std::isfinite(*row.track_surface_temp_c) ? core::Json(*row.track_surface_temp_c) : core::Json(nullptr);
    }
    std::string text;
    text.reserve(128);
    // Keys are written in sorted order, so the text does not depend on the order of the
    // assignments above.
    core::append_json(text, body, {.keys = core::KeyOrder::Sorted});
    return text;
}

// A run number alone is not unique across live sessions, so the run identifier joins both: live
// session "abc" with run 2 gives "abc:2".
core::RigDiagnostic programme_result_rig_diagnostic(const storage::ProgramResultRecord& row, core::RigReason reason) {
    return {.boundary = core::RigBoundary::sync,
            .reason = reason,
            .sim = std::string(core::rig_sim_label(row.sim)),
            .ids = {core::rig_identifier("activation", row.live_session_id), core::rig_identifier("result", row.id),
                    core::rig_identifier("run", row.live_session_id + ":" + std::to_string(row.run))},
            .generation = std::nullopt,
            .context_revision = std::nullopt};
}

// Takes the database lock itself, so a caller must not already hold it. A failed write is only
// logged: the caller goes on and the result is not marked as rejected.
core::async::Task<void> mark_programme_result_rejected(SyncService& service, std::string result_id,
                                                       std::string reason) {
    auto db = co_await service.db.lock_async();
    if (auto rejected = storage::reject_program_result(*db, result_id, reason); !rejected) {
        programme_log()->warn("Failed to mark programme result {} as rejected: {}", result_id,
                              rejected.error().text());
    }
}

// Having no account or nothing ready is success, not an error. The token is passed in once and
// used for the whole pass.
core::async::Task<std::expected<void, SyncError>> upload_programme_results(SyncService& service,
                                                                           std::string access_token,
                                                                           std::set<std::string> held) {
    const auto account = core::current_account(*service.state);
    if (!account) co_return std::expected<void, SyncError>{};
    ZV_CO_TRY(auto ready,
              co_await read_ready_programme_results(service, *account, programme_held_sessions(service, held)));
    if (ready.empty()) co_return std::expected<void, SyncError>{};
    programme_log()->info("[sync] Syncing {} programme result(s)", ready.size());

    for (const storage::ProgramResultRecord& row : ready) {
        // Looked at between results only, so one already being sent is still settled before the
        // pass ends with Cancelled.
        if (service.state->control().cancelled()) co_return std::unexpected(errors::Cancelled{});
        // Without a session there is nothing to put in the body, so the row is passed over without
        // being marked.
        if (!row.session_id) continue;
        auto sent = co_await send_programme_result(service, access_token, row, *row.session_id);
        // Results settled earlier in the loop keep their stored verdicts; the remaining ones are
        // not tried in this pass.
        if (!sent) co_return sent;
    }
    programme_log()->info("[sync] Programme results sync complete");
    co_return std::expected<void, SyncError>{};
}

}  // namespace zv::sync
