/*
 * Runs the commands that prepare, execute, query, clean up, list, acknowledge and cancel saves of
 * imported laps. Prepare stores the save and hands out a nonce; execute needs that nonce, journals
 * the dispatch, and only then sends the save. A settled reply from execute, status or cleanup
 * leaves an outcome in the host, and acknowledgement needs that outcome before it deletes the
 * stored row. The commands share the host's locked maps of prepared saves, outcomes and claims.
 * Work runs in a race under a budget, and the live owner scope is confirmed again after slow
 * steps, so a late result is not returned to a changed scope.
 */
#include "commands/history/imported_save_commands.hpp"

#include "commands/historical/historical_gate.hpp"
#include "workspace/imported_save_steps.hpp"
#include "core/main_window.hpp"
#include "sync/account/auth.hpp"
#include "sync/reads/imported_save.hpp"
#include "core/try.hpp"

#include <chrono>
#include <utility>
#include <variant>
#include <vector>

namespace zv::commands {

namespace {

using workspace::StoredImportedSave;

// This is 20 * 1024 * 1024 bytes. The check in prepare_work uses a plain "greater than", so raw
// JSON of exactly 20,971,520 bytes passes and one byte more is answered with too_large.
constexpr std::size_t kMaxPrepareRawBytes = 20'971'520;
// Counted in bytes of the string, not in characters: 4,096 pass and 4,097 are refused before the
// name is parsed.
constexpr std::size_t kMaxPrepareFileNameBytes = 4'096;
// Used twice in leave_row_uncertain, as the deadline inside the job's budget and as the limit on
// waiting for the job, so both sides stop at about the same time.
constexpr std::chrono::seconds kUncertainMarkTime{2};

// The uncertain flag travels beside the failure kind because the two are independent: the same
// kind, such as a deadline, can occur before or after a save may have reached the backend.
ImportedSaveReply failure_reply(SaveCommandFailure failure) {
    return std::unexpected(workspace::imported_save_failure_reply(failure.uncertain, failure.kind));
}

// For failures where this command knows it caused no save. Do not use it once a save request may
// have gone out; execute then has to answer through failure_reply with its progress flag.
ImportedSaveReply not_applied(HostFailureKind kind) { return failure_reply({.uncertain = false, .kind = kind}); }

// Reads the monotonic clock at the moment of the call, so each call starts a fresh full command
// time. Code that needs one limit over several steps must call it once and keep the result, as
// cancel_imported_lap_save does.
core::MonotonicTime command_deadline(const ImportedSaveServices& services) {
    return services.registry->clock().monotonic_now() + kImportedSaveCommandTime;
}

// ---- follow-up --------------------------------------------------------------

// The blocking job that loads and proves the stored save.
auto stored_save_load(std::shared_ptr<workspace::ImportedSaveStore> store, core::OwnerScope scope,
                      core::Uuid operation_id, telemetry::ReadBudget budget) {
    // The job runs on the blocking executor, perhaps after the calling coroutine has moved on, so
    // it owns all it needs. The captured shared pointer keeps the store alive until the job is
    // destroyed.
    return [store = std::move(store), scope = std::move(scope), operation_id,
            budget = std::move(budget)]() -> HostAnswer<StoredImportedSave> {
        auto loaded = workspace::load_imported_save_step(*store, scope, operation_id, budget);
        if (!loaded) return std::unexpected(workspace::imported_save_failure_kind(loaded.error()));
        return std::move(*loaded);
    };
}

// The blocking job that journals a dispatch (or its unknown outcome).
auto dispatch_record(std::shared_ptr<workspace::ImportedSaveStore> store, core::OwnerScope scope,
                     core::Uuid operation_id, bool dispatched, std::int64_t dispatch_ms,
                     telemetry::ReadBudget budget) {
    // Callers pass dispatched as true with a real wall time just before sending, and as false with
    // a time of 0 when the row is to hold the unknown outcome. The answer is the updated row,
    // which execute_work then uses to build its upload.
    return [store = std::move(store), scope = std::move(scope), operation_id, dispatched, dispatch_ms,
            budget = std::move(budget)]() -> HostAnswer<StoredImportedSave> {
        auto marked = workspace::record_dispatch_step(*store, scope, operation_id, dispatched, dispatch_ms, budget);
        if (!marked) return std::unexpected(workspace::imported_save_failure_kind(marked.error()));
        return std::move(*marked);
    };
}

// Status and cleanup share this path: load the stored row, rebuild the upload from it, send it,
// and record an outcome if the reply settles the save. The modes differ only in the request kind.
// The stored row is not changed here; removing it is left to the acknowledgement.
core::async::Task<HostAnswer<sync::FollowupReply>> followup_work(ImportedSaveServices services,
                                                                 core::OwnerScope scope, core::Uuid operation_id,
                                                                 telemetry::ReadBudget budget, FollowupMode mode) {
    ZV_CO_TRY_VOID(co_await confirm_live_owner_scope(services.sync, services.identity, scope));
    ZV_CO_TRY_VOID(purge_imported_save_host(*services.host, scope));
    // A scope without an owner can pass the steps above, but a stored save belongs to an owner, so
    // it is refused before the store is touched.
    if (!scope.owner_id) co_return std::unexpected(HostFailureKind::denied);
    auto store = services.host->store();
    if (!store) co_return std::unexpected(HostFailureKind::workspace_unavailable);
    auto load = stored_save_load(store, scope, operation_id, budget);
    ZV_CO_TRY(auto stored, co_await imported_save_store_step<StoredImportedSave>(services.blocking, std::move(load)));

    const auto kind =
        mode == FollowupMode::cleanup ? sync::ImportedSaveRequestKind::cleanup : sync::ImportedSaveRequestKind::status;
    auto upload = workspace::build_imported_save_upload(stored);
    ZV_CO_TRY(auto sent,
              co_await sync::send_imported_save_request(services.sync, scope, std::move(upload), budget, kind));
    // The request may have taken long enough for the account to change. Confirming again keeps a
    // reply fetched for the old scope from being recorded or returned under a new one.
    ZV_CO_TRY_VOID(co_await confirm_live_owner_scope(services.sync, services.identity, scope));
    if (auto ended = imported_save_budget_end(budget)) co_return std::unexpected(*ended);
    // The outcome is recorded before the reply goes back, so a caller that sees a settled reply
    // can acknowledge at once. It is built from the row loaded above, which ties the later delete
    // to the content that was sent. If recording fails, the caller gets that failure and not the
    // reply.
    if (sent.settled) {
        ZV_CO_TRY_VOID(record_terminal_outcome(*services.host, scope, operation_id,
            workspace::terminal_outcome_of(stored)));
    }
    co_return std::move(sent.reply);
}

// ---- list ---------------------------------------------------------------------

core::async::Task<HostAnswer<core::Json>> list_work(ImportedSaveServices services, core::OwnerScope scope,
                                                    telemetry::ReadBudget budget) {
    // The scope is confirmed on both sides of the store read: first so that a stale scope reads
    // nothing, then so that a list read for a former owner is dropped instead of returned.
    ZV_CO_TRY_VOID(co_await confirm_live_owner_scope(services.sync, services.identity, scope));
    ZV_CO_TRY_VOID(purge_imported_save_host(*services.host, scope));
    auto store = services.host->store();
    // Captures copies, because the job runs outside this coroutine's own thread of control and
    // must not lean on its locals.
    auto list = [store, scope, budget] { return workspace::list_imported_saves(*store, scope, budget); };
    ZV_CO_TRY(auto listed,
              co_await imported_save_store_step<std::vector<workspace::ImportedSaveOperationSummary>>(
                  services.blocking, std::move(list)));
    ZV_CO_TRY_VOID(co_await confirm_live_owner_scope(services.sync, services.identity, scope));
    if (auto ended = imported_save_budget_end(budget)) co_return std::unexpected(*ended);
    co_return workspace::imported_save_operations_json(listed);
}

// ---- acknowledgement ------------------------------------------------------------

core::async::Task<HostAnswer<core::Json>> ack_work(ImportedSaveServices services, core::OwnerScope scope,
                                                   core::Uuid operation_id, telemetry::ReadBudget budget) {
    ZV_CO_TRY_VOID(co_await confirm_live_owner_scope(services.sync, services.identity, scope));
    if (auto ended = imported_save_budget_end(budget)) co_return std::unexpected(*ended);
    auto store = services.host->store();
    if (!store) co_return std::unexpected(HostFailureKind::workspace_unavailable);
    std::shared_ptr<const workspace::TerminalOutcome> recorded;
    {
        // The lock lives only in this block, so it is not held while the store step below is
        // awaited. That is why the map has to be searched again after the delete.
        auto outcomes = services.host->outcomes.lock();
        if (outcomes.poisoned()) co_return std::unexpected(HostFailureKind::busy);
        const auto found = outcomes->find(operation_id);
        // Without an outcome there is no evidence that the save has ended, so the row stays. An
        // execute or follow-up with a settled reply must come first.
        if (found == outcomes->end()) co_return std::unexpected(HostFailureKind::denied);
        if (found->second.scope != scope) co_return std::unexpected(HostFailureKind::scope_changed);
        // Holding the shared pointer does two jobs: the outcome stays alive for the delete job
        // even if the map entry goes, and its address cannot be reused. The pointer comparison
        // after the delete can therefore tell this very outcome from a later one with equal
        // content.
        recorded = found->second.outcome;
    }
    auto remove = [store, scope, operation_id, budget, recorded]() -> HostAnswer<bool> {
        // The recorded outcome is handed to the delete along with the id, so the store step has
        // the facts of the settled save to hold against the row.
        ZV_TRY(workspace::delete_acknowledged_save(*store, scope, operation_id, budget, *recorded));
        return true;
    };
    ZV_CO_TRY_VOID(co_await imported_save_store_step<bool>(services.blocking, std::move(remove)));
    {
        auto outcomes = services.host->outcomes.lock();
        if (outcomes.poisoned()) co_return std::unexpected(HostFailureKind::busy);
        const auto found = outcomes->find(operation_id);
        // An outcome recorded again meanwhile is a new one: it stays.
        if (found != outcomes->end() && found->second.outcome == recorded && found->second.scope == scope) {
            outcomes->erase(found);
        }
    }
    ZV_CO_TRY_VOID(co_await confirm_live_owner_scope(services.sync, services.identity, scope));
    if (auto ended = imported_save_budget_end(budget)) co_return std::unexpected(*ended);
    co_return core::Json(nullptr);
}

// The guarded run of list and acknowledgement: admission of the request id,
// then the race; the guard is released (and its flag raised) on every path.
template <class Work>
core::async::Task<HostAnswer<core::Json>> guarded_imported_save_run(ImportedSaveServices services,
                                                                   core::OwnerScope scope, core::Uuid request_id,
                                                                   Work work) {
    // Registration comes before any work is built, so a refused request id ends the run with
    // nothing started. List and acknowledgement register here but make no claim, unlike prepare,
    // execute and the follow-ups.
    ZV_CO_TRY(auto guard,
              workspace::register_scoped_operation(services.registry, request_id, scope, command_deadline(services)));
    const telemetry::ReadBudget budget = guard.budget();
    // The wrapper gives work of any closure type the one signature that the race accepts, and
    // carries its own copy of the budget.
    std::function<core::async::Task<HostAnswer<core::Json>>()> run = [work, budget] { return work(budget); };
    auto answer = co_await race_imported_save_work<core::Json>(services.sync, scope.account_epoch, budget, std::move(run));
    // The race can end before the work does, for example at the deadline. Raising the flag tells
    // whatever still holds this budget that nobody waits for its result.
    budget.cancel.cancel();
    co_return answer;
}

// Marks every failure as not applied. That holds for list, acknowledgement and prepare because
// none of them sends an imported save request; execute must not answer through it once its work
// has run.
ImportedSaveReply reply_of(HostAnswer<core::Json> answer) {
    if (!answer) return not_applied(answer.error());
    return std::move(*answer);
}

// ---- prepare ------------------------------------------------------------------

struct PrepareInputs {
    core::OwnerScope scope;
    core::Uuid operation_id;
    core::Uuid anchor_session_id;
    // Carries the whole raw JSON, up to 20 MiB. The inputs are therefore shared through a pointer
    // to const, and copies of the work closure or the store job do not copy the text.
    workspace::PrepareSaveRequest request;
};

// Checks the input, asks for the revision of the anchor session, writes the row, and only then
// hands out a nonce. The order matters: a nonce in the host's map stands for a row that is already
// stored, and execute compares the two.
core::async::Task<HostAnswer<core::Json>> prepare_work(ImportedSaveServices services,
                                                       std::shared_ptr<const PrepareInputs> inputs,
                                                       telemetry::ReadBudget budget) {
    // These references stay valid across each suspension because the coroutine frame holds the
    // shared pointer to the inputs.
    const core::OwnerScope& scope = inputs->scope;
    const workspace::PrepareSaveRequest& request = inputs->request;
    ZV_CO_TRY_VOID(co_await confirm_live_owner_scope(services.sync, services.identity, scope));
    ZV_CO_TRY_VOID(purge_imported_save_host(*services.host, scope));
    // The sizes are checked before the name is parsed, the anchor is queried or the store is
    // written, so oversized input costs none of that work.
    if (request.raw_json.size() > kMaxPrepareRawBytes || request.filename.size() > kMaxPrepareFileNameBytes) {
        co_return std::unexpected(HostFailureKind::too_large);
    }
    ZV_CO_TRY(auto metadata, telemetry::parse_garage61_filename(request.filename));
    // The revision is read before the write and kept in the prepared entry. Execute queries it
    // again and refuses if it differs, which catches a session that changed between the two
    // commands.
    ZV_CO_TRY(auto revision,
              co_await sync::check_imported_save_anchor(services.sync, inputs->anchor_session_id, scope,
                  request.expected_track_context.track_name, request.expected_track_context.track_config,
                  request.expected_car, budget));

    auto store = services.host->store();
    auto write = [store, inputs, budget]() -> HostAnswer<StoredImportedSave> {
        auto stored = workspace::prepare_imported_save_step(*store, inputs->scope, inputs->operation_id,
                                                           inputs->anchor_session_id, inputs->request, budget);
        if (!stored) return std::unexpected(workspace::imported_save_failure_kind(stored.error()));
        return std::move(*stored);
    };
    ZV_CO_TRY(auto stored, co_await imported_save_store_step<StoredImportedSave>(services.blocking, std::move(write)));

    ZV_CO_TRY_VOID(co_await confirm_live_owner_scope(services.sync, services.identity, scope));
    if (auto ended = imported_save_budget_end(budget)) co_return std::unexpected(*ended);
    // Purged a second time because the query and the write above may have taken a while. The
    // search and the count below then work on the map as it is now.
    ZV_CO_TRY_VOID(purge_imported_save_host(*services.host, scope));

    std::optional<core::Uuid> nonce;
    {
        auto prepared = services.host->prepared.lock();
        if (prepared.poisoned()) co_return std::unexpected(HostFailureKind::busy);
        // The map is keyed by nonce, so finding an operation takes a scan. Preparing the same
        // operation again with equal context, revision and both hashes returns the nonce it
        // already has, which makes a retry harmless. Any difference is content_changed, since the
        // old nonce stands for other content.
        for (const auto& [existing_nonce, entry] : *prepared) {
            if (entry.operation_id != inputs->operation_id) continue;
            if (!workspace::imported_save_contexts_equal(entry.context, stored.context) ||
                entry.anchor_revision != revision || entry.decoded_sha256 != stored.decoded_sha256 ||
                entry.compressed_sha256 != stored.compressed_sha256) {
                co_return std::unexpected(HostFailureKind::content_changed);
            }
            nonce = existing_nonce;
            break;
        }
        if (!nonce) {
            // The limit applies only to new entries. With the map full, repeating a prepare that
            // already has an entry still succeeds, because the scan has set the nonce.
            if (prepared->size() >= kMaxPreparedSaves) co_return std::unexpected(HostFailureKind::busy);
            nonce = core::new_uuid_v4();
            // The entry starts without an execution deadline, and execute_work refuses it in that
            // state. The expiry is set once here; a repeated prepare returns the nonce without
            // extending it.
            prepared->emplace(*nonce, PreparedSave{.scope = scope, .operation_id = inputs->operation_id,
                                                   .context = stored.context,
                                                   .decoded_sha256 = stored.decoded_sha256,
                                                   .compressed_sha256 = stored.compressed_sha256,
                                                   .anchor_revision = revision,
                                                   .expiry = services.host->clock().monotonic_now() +
                                                             kPreparedSaveLifetime,
                                                   .execution_deadline = std::nullopt});
        }
    }
    // Hashes, sample count and sizes come from the stored row, so the reply describes what was
    // really written. The file name, track and car come from the request.
    const workspace::PreparedImportFacts facts{
        .filename = request.filename,
        .decoded_sha256 = stored.decoded_sha256,
        .compressed_sha256 = stored.compressed_sha256,
        .sample_count = stored.sample_count,
        .decoded_bytes = stored.original_json.size(),
        .compressed_bytes = stored.original_gzip.size(),
        .expected_track_context = request.expected_track_context,
        .expected_car = request.expected_car,
    };
    co_return workspace::prepare_reply_json(inputs->operation_id, *nonce, metadata, facts);
}

// ---- execute ------------------------------------------------------------------

struct ExecuteInputs {
    core::OwnerScope scope;
    core::Uuid operation_id;
    core::Uuid nonce;
};

// What the execute work learnt before it failed: whether the save may have
// reached the backend.
struct ExecuteProgress {
    // Shared with the command, which reads it after the race. The race can end on a deadline
    // without the work's own answer, so the flag cannot travel in the return value. It is atomic
    // because the work may still be running at that moment.
    std::atomic<bool> uncertain{false};
};

// Everything up to setting the progress flag can fail without a save having been sent by this
// call. From there on each failure is uncertain, so new checks that may refuse belong above that
// point.
core::async::Task<HostAnswer<core::Json>> execute_work(ImportedSaveServices services,
                                                       std::shared_ptr<const ExecuteInputs> inputs,
                                                       std::shared_ptr<ExecuteProgress> progress,
                                                       telemetry::ReadBudget budget) {
    const core::OwnerScope& scope = inputs->scope;
    const core::Uuid operation_id = inputs->operation_id;
    ZV_CO_TRY_VOID(co_await confirm_live_owner_scope(services.sync, services.identity, scope));
    auto store = services.host->store();
    if (!store) co_return std::unexpected(HostFailureKind::workspace_unavailable);
    auto load = stored_save_load(store, scope, operation_id, budget);
    ZV_CO_TRY(auto stored, co_await imported_save_store_step<StoredImportedSave>(services.blocking, std::move(load)));
    // Sent before by an earlier execute: whatever fails now may follow a save that landed.
    if (stored.state != workspace::ImportedSaveState::prepared) progress->uncertain = true;

    // The entry is copied out under the lock and used after it is released, because the anchor
    // query below suspends and the map may change meanwhile.
    PreparedSave entry;
    {
        ZV_CO_TRY_VOID(purge_imported_save_host(*services.host, scope));
        auto prepared = services.host->prepared.lock();
        if (prepared.poisoned()) co_return std::unexpected(HostFailureKind::busy);
        const auto found = prepared->find(inputs->nonce);
        if (found == prepared->end()) co_return std::unexpected(HostFailureKind::denied);
        // The nonce alone is not enough: operation, context and both hashes must match the row
        // just loaded. A nonce from operation A used with operation B fails here, as does a row
        // whose content is no longer what was prepared.
        if (found->second.operation_id != operation_id ||
            !workspace::imported_save_contexts_equal(found->second.context, stored.context) ||
            found->second.decoded_sha256 != stored.decoded_sha256 ||
            found->second.compressed_sha256 != stored.compressed_sha256) {
            co_return std::unexpected(HostFailureKind::content_changed);
        }
        // Prepare leaves this field empty, and the command claims the execution window before this
        // work starts. An entry without a deadline did not come through that order.
        if (!found->second.execution_deadline) co_return std::unexpected(HostFailureKind::invalid_data);
        // The deadline itself already counts as late: with a deadline at 100, a reading of 99
        // passes and 100 is refused.
        if (services.host->clock().monotonic_now() >= *found->second.execution_deadline) {
            co_return std::unexpected(HostFailureKind::deadline);
        }
        entry = found->second;
    }
    const auto& context = entry.context;
    ZV_CO_TRY(auto revision,
              co_await sync::check_imported_save_anchor(services.sync, context.anchor_session_id, entry.scope,
                  context.expected_track_context.track_name, context.expected_track_context.track_config,
                  context.expected_car, budget));
    // The session no longer has the revision seen at prepare, so the save is refused while nothing
    // has been sent by this call.
    if (revision != entry.anchor_revision) co_return std::unexpected(HostFailureKind::content_changed);

    // The last check of scope and budget before the dispatch is journaled. A change found here
    // still ends the command without a new upload.
    ZV_CO_TRY_VOID(co_await confirm_live_owner_scope(services.sync, services.identity, scope));
    if (auto ended = imported_save_budget_end(budget)) co_return std::unexpected(*ended);
    // Wall time, unlike the deadlines, because it is written to the row and must mean something
    // after a restart. The cast cuts off fractions: 999 microseconds after the epoch become 0 and
    // are refused below, as is a clock set before the epoch.
    const auto dispatch_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 services.host->clock().wall_now().time_since_epoch())
                                 .count();
    if (dispatch_ms < 1) co_return std::unexpected(HostFailureKind::invalid_data);
    // Set before the journal write, not just before the request. If that write fails or the race
    // ends during it, the command cannot tell how far the work got, so it reports too much doubt
    // rather than too little.
    progress->uncertain = true;

    // The dispatch is journaled before the request leaves. If the program stops in between, the
    // row is no longer merely prepared, and a later execute that loads it starts out as uncertain.
    auto mark = dispatch_record(store, scope, operation_id, true, dispatch_ms, budget);
    ZV_CO_TRY(auto dispatched,
              co_await imported_save_store_step<StoredImportedSave>(services.blocking, std::move(mark)));

    ZV_CO_TRY(auto sent,
              co_await sync::send_imported_save_request(services.sync, scope,
                  workspace::build_imported_save_upload(dispatched), budget, sync::ImportedSaveRequestKind::save));
    // A reply of another kind is refused as invalid data. The progress flag is already set, so the
    // caller still learns that the save may have landed.
    const auto* reply = std::get_if<sync::SaveReply>(&sent.reply);
    if (reply == nullptr) co_return std::unexpected(HostFailureKind::invalid_data);

    ZV_CO_TRY_VOID(co_await confirm_live_owner_scope(services.sync, services.identity, scope));
    if (auto ended = imported_save_budget_end(budget)) co_return std::unexpected(*ended);
    // Recorded before the last store step, so that if that step fails, the outcome is still there
    // for an acknowledgement.
    if (sent.settled) {
        ZV_CO_TRY_VOID(record_terminal_outcome(*services.host, scope, operation_id,
            workspace::terminal_outcome_of(dispatched)));
    }
    // The row gets the unknown-outcome form even after a good reply. What is known about the end
    // lives in the host's outcomes, and the row waits for ack_work to delete it.
    auto settle = dispatch_record(store, scope, operation_id, false, 0, budget);
    ZV_CO_TRY(auto settled,
              co_await imported_save_store_step<StoredImportedSave>(services.blocking, std::move(settle)));
    co_return sync::save_reply_json(*reply);
}

// After an uncertain failure: at most two seconds to leave the row
// "uncertain" under a budget of its own (the command's has ended).
core::async::Task<void> leave_row_uncertain(ImportedSaveServices services, core::OwnerScope scope,
                                            core::Uuid operation_id) {
    auto store = services.host->store();
    if (!store) co_return;
    // The host's clock serves both the deadline and later readings, so they stay comparable. The
    // local copy of the services lives in this coroutine's frame and outlasts the budget that
    // points to the clock.
    const telemetry::ReadBudget budget{.cancel = {},
                                       .deadline = services.host->clock().monotonic_now() + kUncertainMarkTime,
                                       .clock = &services.host->clock()};
    auto mark = dispatch_record(store, std::move(scope), operation_id, false, 0, budget);
    // Both a returned error and an exception are dropped: this is a best effort after the command
    // has already failed, and its own failure must not replace the first one.
    try {
        (void)co_await core::async::blocking_within(services.blocking, kUncertainMarkTime, std::move(mark));
    } catch (...) {
        // The failure that ended the command is what the caller learns.
    }
    budget.cancel.cancel();
}

}  // namespace

// The typed form of status and cleanup, for callers that want the reply itself and not JSON.
// Registration comes before the claim, so a refused registration leaves no claim behind.
core::async::Task<SaveCommandResult<sync::FollowupReply>> run_imported_save_followup(
    ImportedSaveServices services, std::string window_label, workspace::ReadSaveRequest request, FollowupMode mode) {
    auto valid = validate_imported_save_request(window_label, request.schema_version, request.scope,
                                                request.request_id, request.operation_id);
    if (!valid) co_return std::unexpected(SaveCommandFailure{.uncertain = false, .kind = valid.error()});
    auto guard = workspace::register_scoped_operation(services.registry, valid->request_id, valid->scope,
                                                     command_deadline(services));
    if (!guard) co_return std::unexpected(SaveCommandFailure{.uncertain = false, .kind = guard.error()});
    auto claim = claim_save_request(services.host, valid->request_id, valid->scope, valid->operation_id);
    if (!claim) co_return std::unexpected(SaveCommandFailure{.uncertain = false, .kind = claim.error()});

    const telemetry::ReadBudget budget = guard->budget();
    std::function<core::async::Task<HostAnswer<sync::FollowupReply>>()> work =
        [services, scope = valid->scope, operation_id = valid->operation_id, budget, mode] {
            return followup_work(services, scope, operation_id, budget, mode);
        };
    auto answer = co_await race_imported_save_work<sync::FollowupReply>(services.sync, valid->scope.account_epoch,
                                                                         budget, std::move(work));
    budget.cancel.cancel();
    if (!answer) {
        // Any failure of a cleanup run counts as uncertain, even one before the request was sent,
        // because the work does not report how far it came. Status changes nothing at the backend,
        // so its failures are certain, as are the refusals above in both modes.
        co_return std::unexpected(
            SaveCommandFailure{.uncertain = mode == FollowupMode::cleanup, .kind = answer.error()});
    }
    co_return std::move(*answer);
}

namespace {

core::async::Task<ImportedSaveReply> followup_command(ImportedSaveServices services, std::string window_label,
                                                      workspace::ReadSaveRequest request, FollowupMode mode) {
    auto result = co_await run_imported_save_followup(std::move(services), std::move(window_label),
                                                      std::move(request), mode);
    if (!result) co_return failure_reply(result.error());
    // The reply is serialized and parsed again, so the command answers with the same JSON shape
    // that the serializer defines and no second mapping has to be kept in step.
    auto parsed = core::parse_strict(sync::serialize_followup_reply(*result));
    if (!parsed) co_return not_applied(HostFailureKind::unavailable);
    co_return std::move(*parsed);
}

}  // namespace

core::async::Task<ImportedSaveReply> status_imported_lap_save(ImportedSaveServices services, std::string window_label,
                                                              workspace::ReadSaveRequest request) {
    co_return co_await followup_command(std::move(services), std::move(window_label), std::move(request),
                                        FollowupMode::status);
}

core::async::Task<ImportedSaveReply> cleanup_imported_lap_save(ImportedSaveServices services, std::string window_label,
                                                               workspace::ReadSaveRequest request) {
    co_return co_await followup_command(std::move(services), std::move(window_label), std::move(request),
                                        FollowupMode::cleanup);
}

core::async::Task<ImportedSaveReply> list_imported_lap_save_operations(ImportedSaveServices services,
                                                                       std::string window_label,
                                                                       workspace::ListSaveRequest request) {
    // List has no operation id, so it cannot use validate_imported_save_request and makes its own
    // checks here. A new rule for the shared validation has to be repeated in this function if it
    // should hold for lists too.
    if (window_label != core::kMainWindowLabel) co_return not_applied(HostFailureKind::permission_denied);
    auto scope = workspace::owner_scope_from_input(request.scope);
    if (!scope) co_return not_applied(scope.error());
    // An owner is required up front, so list_work does not test for one itself.
    if (request.schema_version != 1 || !scope->owner_id) co_return not_applied(HostFailureKind::invalid_data);
    const auto request_id = core::parse_rfc4122_uuid(request.request_id);
    if (!request_id) co_return not_applied(HostFailureKind::invalid_data);
    auto work = [services, scope = *scope](telemetry::ReadBudget budget) { return list_work(services, scope, budget); };
    co_return reply_of(co_await guarded_imported_save_run(services, *scope, *request_id, std::move(work)));
}

core::async::Task<ImportedSaveReply> ack_imported_lap_save_terminal(ImportedSaveServices services,
                                                                    std::string window_label,
                                                                    workspace::ReadSaveRequest request) {
    auto valid = validate_imported_save_request(window_label, request.schema_version, request.scope,
                                                request.request_id, request.operation_id);
    if (!valid) co_return not_applied(valid.error());
    auto work = [services, scope = valid->scope, operation_id = valid->operation_id](telemetry::ReadBudget budget) {
        return ack_work(services, scope, operation_id, budget);
    };
    co_return reply_of(co_await guarded_imported_save_run(services, valid->scope, valid->request_id, std::move(work)));
}

core::async::Task<ImportedSaveReply> cancel_imported_lap_save(ImportedSaveServices services, std::string window_label,
                                                              workspace::CancelSaveRequest request) {
    // Taken once, before anything else, and used for both races below. If confirming the scope
    // takes three seconds, the discard has three seconds less; the command as a whole keeps to one
    // limit.
    const core::MonotonicTime deadline = command_deadline(services);
    if (!services.host->store()) co_return not_applied(HostFailureKind::workspace_unavailable);
    auto valid = validate_imported_save_request(window_label, request.schema_version, request.scope,
                                                request.request_id, request.operation_id);
    if (!valid) co_return not_applied(valid.error());
    {
        auto claims = services.host->claims.lock();
        if (claims.poisoned()) co_return not_applied(HostFailureKind::busy);
        const auto found = claims->find(valid->request_id);
        // A claim under this request id must belong to the same scope and operation, or the cancel
        // would hit someone else's request. An id without a claim passes.
        if (found != claims->end() &&
            (found->second.scope != valid->scope || found->second.operation_id != valid->operation_id)) {
            co_return not_applied(HostFailureKind::content_changed);
        }
    }
    // The live scope, bounded by the command's deadline.
    const telemetry::ReadBudget bound{.cancel = {}, .deadline = deadline, .clock = &services.registry->clock()};
    // This lambda is itself a coroutine, so its captures live in the closure and not in the
    // coroutine frame. The closure must outlive the task, which is why it is moved into the race
    // instead of being called here.
    std::function<core::async::Task<HostAnswer<bool>>()> confirm = [services, scope = valid->scope]()
        -> core::async::Task<HostAnswer<bool>> {
        ZV_CO_TRY_VOID(co_await confirm_live_owner_scope(services.sync, services.identity, scope));
        co_return true;
    };
    auto confirmed = co_await race_imported_save_work<bool>(services.sync, valid->scope.account_epoch, bound,
                                                            std::move(confirm));
    if (!confirmed) co_return not_applied(confirmed.error());
    auto cancelled = co_await admit_scoped_request(services.sync, services.identity, services.registry, window_label,
                                                   request.request_id, request.scope);
    if (!cancelled) co_return not_applied(cancelled.error());
    // Plain cancel ends here, before the code below that discards the stored row and its nonce.
    // The other mode goes on to remove both.
    if (request.mode == workspace::CancelSaveMode::cancel) co_return core::Json(nullptr);

    const telemetry::ReadBudget budget{.cancel = {}, .deadline = deadline, .clock = &services.registry->clock()};
    std::function<core::async::Task<HostAnswer<bool>>()> discard =
        [services, scope = valid->scope, operation_id = valid->operation_id,
         budget]() -> core::async::Task<HostAnswer<bool>> {
        ZV_CO_TRY_VOID(co_await confirm_live_owner_scope(services.sync, services.identity, scope));
        auto store = services.host->store();
        auto step = [store, scope, operation_id, budget]() -> HostAnswer<bool> {
            ZV_TRY(workspace::discard_prepared_save(*store, scope, operation_id, budget));
            return true;
        };
        co_return co_await imported_save_store_step<bool>(services.blocking, std::move(step));
    };
    auto discarded = co_await race_imported_save_work<bool>(services.sync, valid->scope.account_epoch, budget,
                                                            std::move(discard));
    budget.cancel.cancel();
    if (!discarded) co_return not_applied(discarded.error());
    {
        // Nonces are dropped only after the store has discarded the row. If the discard fails, the
        // command has returned above and the prepared entry still matches its row.
        auto prepared = services.host->prepared.lock();
        if (prepared.poisoned()) co_return not_applied(HostFailureKind::busy);
        std::erase_if(*prepared, [&](const auto& entry) { return entry.second.operation_id == valid->operation_id; });
    }
    co_return core::Json(nullptr);
}

core::async::Task<ImportedSaveReply> prepare_imported_lap_save(ImportedSaveServices services, std::string window_label,
                                                               workspace::PrepareSaveRequest request) {
    auto valid = validate_imported_save_request(window_label, request.schema_version, request.scope,
                                                request.request_id, request.operation_id);
    if (!valid) co_return not_applied(valid.error());
    auto guard = workspace::register_scoped_operation(services.registry, valid->request_id, valid->scope,
                                                     command_deadline(services));
    if (!guard) co_return not_applied(guard.error());
    auto claim = claim_save_request(services.host, valid->request_id, valid->scope, valid->operation_id);
    if (!claim) co_return not_applied(claim.error());
    const auto anchor = core::parse_rfc4122_uuid(request.anchor_session_id);
    if (!anchor) co_return not_applied(HostFailureKind::invalid_data);

    // The request is moved, so the anchor id is parsed before this point; the scope and operation
    // id come from the validated copy.
    auto inputs = std::make_shared<const PrepareInputs>(PrepareInputs{
        .scope = valid->scope, .operation_id = valid->operation_id, .anchor_session_id = *anchor,
        .request = std::move(request)});
    const telemetry::ReadBudget budget = guard->budget();
    std::function<core::async::Task<HostAnswer<core::Json>>()> work = [services, inputs, budget] {
        return prepare_work(services, inputs, budget);
    };
    auto answer = co_await race_imported_save_work<core::Json>(services.sync, valid->scope.account_epoch, budget,
                                                               std::move(work));
    budget.cancel.cancel();
    co_return reply_of(std::move(answer));
}

core::async::Task<ImportedSaveReply> execute_imported_lap_save(ImportedSaveServices services, std::string window_label,
                                                               workspace::ExecuteSaveRequest request) {
    // Read first, so the time spent on validation and on confirming the scope counts against the
    // execution window claimed below and does not extend it.
    const core::MonotonicTime started = services.registry->clock().monotonic_now();
    auto valid = validate_imported_save_request(window_label, request.schema_version, request.scope,
                                                request.request_id, request.operation_id);
    if (!valid) co_return not_applied(valid.error());
    const auto nonce = core::parse_rfc4122_uuid(request.nonce);
    if (!nonce) co_return not_applied(HostFailureKind::invalid_data);

    const telemetry::ReadBudget admission{.cancel = {}, .deadline = started + kImportedSaveCommandTime,
                                          .clock = &services.registry->clock()};
    std::function<core::async::Task<HostAnswer<bool>>()> confirm = [services, scope = valid->scope]()
        -> core::async::Task<HostAnswer<bool>> {
        ZV_CO_TRY_VOID(co_await confirm_live_owner_scope(services.sync, services.identity, scope));
        co_return true;
    };
    auto confirmed = co_await race_imported_save_work<bool>(services.sync, valid->scope.account_epoch, admission,
                                                            std::move(confirm));
    admission.cancel.cancel();
    if (!confirmed) co_return not_applied(confirmed.error());
    // The window is claimed only after the live scope is confirmed, so a stale caller cannot start
    // it. The guard is then registered with this deadline and not with a fresh command time.
    auto window = claim_execution_deadline(*services.host, valid->scope, valid->operation_id, *nonce, started);
    if (!window) co_return not_applied(window.error());
    auto guard = workspace::register_scoped_operation(services.registry, valid->request_id, valid->scope, *window);
    if (!guard) co_return not_applied(guard.error());
    auto claim = claim_save_request(services.host, valid->request_id, valid->scope, valid->operation_id);
    if (!claim) co_return not_applied(claim.error());

    auto inputs = std::make_shared<const ExecuteInputs>(
        ExecuteInputs{.scope = valid->scope, .operation_id = valid->operation_id, .nonce = *nonce});
    auto progress = std::make_shared<ExecuteProgress>();
    const telemetry::ReadBudget budget = guard->budget();
    std::function<core::async::Task<HostAnswer<core::Json>>()> work = [services, inputs, progress, budget] {
        return execute_work(services, inputs, progress, budget);
    };
    auto answer = co_await race_imported_save_work<core::Json>(services.sync, valid->scope.account_epoch, budget,
                                                               std::move(work));
    budget.cancel.cancel();
    if (answer) co_return std::move(*answer);
    const bool uncertain = progress->uncertain.load();
    // Only an uncertain failure touches the row again; after a certain one it stays as it was. The
    // wait delays the answer by at most about two seconds, and the flag is read once so that the
    // row and the reply agree.
    if (uncertain) co_await leave_row_uncertain(services, valid->scope, valid->operation_id);
    co_return failure_reply({.uncertain = uncertain, .kind = answer.error()});
}

}  // namespace zv::commands
