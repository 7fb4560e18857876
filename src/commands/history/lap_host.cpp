/*
 * Answers the lap and history commands by reading one lap, from the cloud or from this computer's
 * database, under one time budget. Each command body checks the window and its options, then hands
 * over to the shared read, which validates the request, takes the reader, compares the live
 * account scope with the one asked for and races the source read against cancellation, deadline
 * and account change. The heavy work, decoding into outputs included, goes to the blocking pool.
 * Problems come back in two ways: a command failure refuses the call, while a lap that could not
 * be read is a normal reply carrying a reason. The reader guard, the budget's cancel flag and the
 * account epoch tie the steps together, so their order matters.
 */
#include "commands/history/lap_host.hpp"

#include "history/lap_read_queries.hpp"
#include "history/local_manifest.hpp"
#include "history/public_sample_codec.hpp"
#include "core/async_channel.hpp"
#include "core/async_impl.hpp"
#include "sync/reads/analysis_lap.hpp"
#include "sync/reads/analysis_lap_fetch.hpp"
#include "sync/account/auth.hpp"
#include "sync/backend/read_race.hpp"
#include "sync/backend/read_transport.hpp"
#include "core/try.hpp"

#include <asio/this_coro.hpp>

#include <utility>
#include <variant>
#include <vector>

namespace zv::commands {

namespace {

using history::LapCommandFailure;
using history::LapSource;
using Failure = std::unexpected<LapCommandFailure>;

using history::HistoryReadMode;
using ReadMode = std::optional<HistoryReadMode>;

// What the source read gives: the lap's record with the outputs of the
// read's mode, or the reason it was not read.
struct SourceLap {
    history::LapRecord record;
    history::HistoryOutputs outputs;
};
using SourceOutcome = std::expected<SourceLap, std::string>;

// Leaves the reference, record, budget and outputs at their defaults. Unavailable answers stop
// there; a successful read starts from the same result and fills in the rest.
LapReadResult reply_only(history::LapReadReply reply) {
    LapReadResult result;
    result.reply = std::move(reply);
    return result;
}

// The start time taken here goes to `lap_read_budget` beside the host's clock, so it has to come
// from that same clock whenever the host has one.
core::MonotonicTime lap_host_now(const LapHostState& host) {
    return host.clock != nullptr ? host.clock->monotonic_now() : std::chrono::steady_clock::now();
}

// What the reply needs of a sealed lap.
history::LapRecord lap_record_of(const history::LapManifest& manifest) {
    const history::LapIdentityRecord& identity = manifest.identity;
    history::LapRecord record;
    record.scope = identity.scope;
    record.session_id = identity.session_id;
    record.lap_id = identity.lap_id;
    record.source = identity.source;
    // A lap sealed without a sim keeps the record's default value.
    if (identity.sim) record.sim = *identity.sim;
    record.owner_id = identity.owner.verified_id;
    record.metadata_revision = identity.metadata_revision;
    // Only the size of the compressed blob is handed on, not its bytes; the samples come from the
    // decoded form.
    history::take_decoded_samples(record, manifest.decoded, manifest.compressed_blob.size());
    return record;
}

// The outputs of the read's mode, built from the proved lap under the live
// scope; run on the blocking pool.
std::expected<SourceLap, telemetry::LapReadFailure> with_history_outputs(const ReadMode& mode,
                                                                         history::LapRecord record,
                                                                         const history::DecodedLapBlob& decoded,
                                                                         const core::OwnerScope& live,
                                                                         const telemetry::ReadBudget& budget) {
    // The record moves into the result first, so every step below must use `lap.record`; the
    // parameter is already emptied.
    SourceLap lap{.record = std::move(record), .outputs = {}};
    // A plain lap read has no mode: it gets empty outputs and skips the reference and the history
    // task altogether.
    if (!mode) return lap;
    // The reference comes before the task because the task takes it as input. A failure in either
    // step ends the function with that failure, and no half-filled lap is returned.
    auto ref = ZV_TRY(history::history_ref_from_record(lap.record, live, budget));
    auto outputs =
        ZV_TRY(history::run_historical_lap_task(*mode, ref, decoded, lap.record.compressed_bytes, budget, live));
    lap.outputs = std::move(outputs);
    return lap;
}

// Raises an own cancel flag on every way out of a read, so that work started
// on its behalf stops.
struct OwnFlagRaiser {
    // Empty means the destructor does nothing. The lap read sets it only when it made the budget
    // itself, since a caller's flag may still serve the caller's other work.
    std::optional<core::async::CancelFlag> flag;
    ~OwnFlagRaiser() {
        if (flag) flag->cancel();
    }
};

// The cloud road: the backend's verified lap, its samples summarised.
core::async::Task<SourceOutcome> read_cloud_lap_source(LapReadServices services, history::ValidatedLapRequest request,
                                                       ReadMode mode, core::OwnerScope live,
                                                       telemetry::ReadBudget budget) {
    // Refers into `request`, which lives in this coroutine's frame. The request must therefore not
    // be moved away as a whole while `selection` is still used, which is as late as the companion
    // check.
    const history::LapSelection& selection = request.selection;
    sync::AnalysisLapRequest cloud{.scope = std::move(live),
                                   .session_id = selection.session_id,
                                   .lap_id = selection.lap_id,
                                   .sim = selection.sim,
                                   .expected_metadata_revision = selection.expected_metadata_revision,
                                   .expected_compressed_sha256 = request.expected_compressed_sha256};
    // The live scope was moved into `cloud`, and `cloud` is itself moved into the fetch below, so
    // the copy needed afterwards for the companion check and the outputs is taken between the two
    // moves.
    const core::OwnerScope scope = cloud.scope;
    // Only a detail read asks for the lap's detail document, at its page of the inventory.
    const bool detail = mode && mode->kind == history::HistoryReadKind::detail;
    // An offset of 0 and no offset differ: a detail read at 0 still asks for the detail document,
    // from its first page, while a trace, samples or plain read passes no value and asks for none.
    const std::optional<std::uint64_t> inventory_offset =
        detail ? std::optional<std::uint64_t>(mode->inventory_offset) : std::nullopt;
    auto fetched = co_await sync::fetch_cloud_analysis_lap(services.account, std::move(cloud), inventory_offset,
                                                           budget, services.host->analysis_cache);
    if (!fetched) co_return std::unexpected(std::string(telemetry::analysis_lap_failure_text(fetched.error())));
    sync::VerifiedCloudLap lap = std::move(*fetched);
    // A detail read without its document is refused here, rather than answered as a lap that lacks
    // the part it was asked for.
    if (detail && !lap.reply.detail) co_return std::unexpected(std::string("unsupportedVersion"));
    // The companion that came with the lap is checked against what was
    // asked; its digest is the one a source reference of the lap carries.
    const sync::CloudCompanionExpectation expected{.scope = scope,
                                                   .session_id = selection.session_id,
                                                   .lap_id = selection.lap_id,
                                                   .sim = selection.sim,
                                                   .compressed_sha256 = lap.compressed_sha256,
                                                   .decoded_sha256 = lap.decoded_sha256,
                                                   .version_evidence = lap.version_evidence};
    // Runs before any output is built, so a companion that does not match ends the read without
    // spending time on the blocking pool.
    ZV_CO_TRY(auto companion, sync::check_cloud_companion(lap.reply.companion, expected, scope, budget));
    // The fetch sealed the lap's analysis, from the download or its retained copy.
    history::LapRecord record = lap_record_of(lap.analysis);
    // Has to happen before the record moves into the job below, because the job builds the lap's
    // reference from that record. A lap without a companion keeps the default digest.
    if (companion) record.companion_digest = std::move(companion->digest);
    // The job owns all it touches, the manifest included, so the decoded lap passed by reference
    // stays alive while the job runs. It is mutable so that the captured record can be moved out.
    auto outputs = [mode = std::move(mode), record = std::move(record), manifest = std::move(lap.analysis),
                    envelope = std::move(lap.reply.detail), scope, budget]() mutable {
        auto built = with_history_outputs(mode, std::move(record), manifest.decoded, scope, budget);
        // The viewer is set last because `with_history_outputs` replaces the outputs as a whole;
        // set earlier, it would be overwritten.
        if (built && envelope) built->outputs.viewer = history::history_viewer_of(*envelope);
        return built;
    };
    auto built = co_await core::async::run_blocking(services.blocking, std::move(outputs));
    if (!built) co_return std::unexpected(std::string(telemetry::lap_read_failure_text(built.error())));
    co_return std::move(*built);
}

// The local road: the lap of this computer's database, read on the blocking
// pool with the database lock held.
core::async::Task<SourceOutcome> read_local_lap_source(LapReadServices services, history::ValidatedLapRequest request,
                                                       ReadMode mode, core::OwnerScope live,
                                                       telemetry::ReadBudget budget) {
    const history::LapSelection& selection = request.selection;
    // A metadata revision is the backend's; a local lap has none to agree with.
    if (selection.expected_metadata_revision) co_return std::unexpected(std::string("metadataChanged"));

    history::LocalLapManifestRequest read;
    read.scope = selection.scope;
    read.session_id = selection.session_id;
    read.lap_id = selection.lap_id;
    // Only this field is moved out of the request; `selection` still refers to the rest of it and
    // is read again below.
    read.expected_compressed_sha256 = std::move(request.expected_compressed_sha256);
    read.sim = selection.sim;
    // Left unset for the other modes, so that only a detail read asks the database for the
    // inventory page.
    if (mode && mode->kind == history::HistoryReadKind::detail) read.detail_inventory_offset = mode->inventory_offset;
    auto job = [database = services.account->db, read = std::move(read), mode = std::move(mode), live = std::move(live),
                budget]() -> std::expected<SourceLap, telemetry::LapReadFailure> {
        // The inner lambda bounds the lock: it is released when the manifest has been read, and
        // the outputs are then built without keeping other users of the database waiting.
        auto manifest = [&] {
            auto lock = database.lock();
            return history::read_local_lap_manifest(lock.connection(), read, live, budget);
        }();
        if (!manifest) return std::unexpected(manifest.error());
        auto lap = with_history_outputs(mode, lap_record_of(manifest->manifest), manifest->manifest.decoded, live,
                                        budget);
        // A detail read answers the session's lap inventory beside the samples.
        if (lap && manifest->detail) lap->outputs.viewer = history::history_viewer_of(*manifest->detail);
        return lap;
    };
    auto lap = co_await core::async::run_blocking(services.blocking, std::move(job));
    if (!lap) co_return std::unexpected(std::string(telemetry::lap_read_failure_text(lap.error())));
    co_return std::move(*lap);
}

// Works in two steps: a check of the local removal marks, then the road the selection names. The
// marks are looked up in the local database for a cloud lap too, so a failure of that lookup also
// ends a cloud read.
core::async::Task<SourceOutcome> read_lap_source(LapReadServices services, history::ValidatedLapRequest request,
                                                 ReadMode mode, core::OwnerScope live, telemetry::ReadBudget budget) {
    // A lap whose session or lap is marked removed is refused from either
    // source, before anything is asked of the backend.
    auto local_states = [database = services.account->db, session = request.selection.session_id,
                         lap = request.selection.lap_id, budget]() {
        // Held for this lookup alone. The local road takes the lock again for its own read, so it
        // must be free by then.
        auto lock = database.lock();
        return history::read_session_lap_sync_states(lock.connection(), session, lap, budget);
    };
    auto removed = co_await core::async::run_blocking(services.blocking, std::move(local_states));
    if (!removed) co_return std::unexpected(std::string(telemetry::lap_read_failure_text(removed.error())));
    if (*removed) co_return std::unexpected(std::string("tombstoned"));
    // Any source other than cloud takes the local road below.
    if (request.selection.source == LapSource::cloud) {
        co_return co_await read_cloud_lap_source(std::move(services), std::move(request), std::move(mode),
                                                 std::move(live), std::move(budget));
    }
    co_return co_await read_local_lap_source(std::move(services), std::move(request), std::move(mode),
                                             std::move(live), std::move(budget));
}

// How the race around the source read ended.
enum class SourceRaceEnd : std::uint8_t { cancelled, deadline, scope_changed, source };

// The source read runs as a task of its own: a watcher that wins the race
// leaves it running, and the read waits for its end before it lets the
// reader go.
struct SourceRun {
    explicit SourceRun(core::async::Executor executor) : ended(executor) {}
    std::optional<SourceOutcome> outcome;  // set before `ended` is signalled
    core::async::Notify ended;
    // Stored with release after `outcome` is written and loaded with acquire, so whoever sees true
    // may read `outcome`. Before that, `outcome` belongs to the source task alone.
    std::atomic<bool> done{false};
};

// Starts the source read as a separate task and lets the first of four ends decide: flag,
// deadline, account change or the read itself. A watcher's win is returned as the `SourceRaceEnd`;
// the read's win is returned as its outcome, so the value `source` does not reach the caller. In
// either case the function returns only after the task has ended.
core::async::Task<std::variant<SourceRaceEnd, SourceOutcome>> race_source_read(LapReadServices services,
                                                                                history::ValidatedLapRequest request,
                                                                                ReadMode mode, core::OwnerScope live,
                                                                                telemetry::ReadBudget budget) {
    const auto executor = co_await asio::this_coro::executor;
    auto run = std::make_shared<SourceRun>(executor);
    // The source read stops on a flag of its own, raised when a watcher wins:
    // what it raises itself (the cloud fetch does on an account change or at
    // its deadline) must not read as the caller's cancellation.
    telemetry::ReadBudget source_budget = budget;
    source_budget.cancel = core::async::CancelFlag{};
    // Epoch and account are copied out now, because `live` and `services` are moved into the
    // source task before the watchers are set up.
    const std::uint64_t epoch = live.account_epoch;
    const std::shared_ptr<const sync::SyncService> account = services.account;
    // The lambda captures nothing and takes everything as parameters. Parameters are kept in the
    // coroutine's frame, while captures would live in the closure, which is destroyed at the end
    // of this statement, before the task has run.
    auto source = [](std::shared_ptr<SourceRun> to, LapReadServices s, history::ValidatedLapRequest r, ReadMode m,
                     core::OwnerScope scope, telemetry::ReadBudget b) -> core::async::Task<void> {
        // This is the answer that stands if the read throws, since the assignment below then never
        // takes place.
        SourceOutcome outcome = std::unexpected(std::string("sourceUnavailable"));
        try {
            outcome = co_await read_lap_source(std::move(s), std::move(r), std::move(m), std::move(scope),
                                               std::move(b));
        } catch (...) {
            // A failure inside the read is its own: the lap is unavailable.
        }
        // The order is fixed: outcome, then `done`, then the signal. With `done` set first, the
        // waiting side could read an outcome that is not there yet.
        to->outcome = std::move(outcome);
        to->done.store(true, std::memory_order_release);
        to->ended.notify_one();
    }(run, std::move(services), std::move(request), std::move(mode), std::move(live), source_budget);
    core::async::spawn(executor, "lap source read", std::move(source));

    // The watchers follow the caller's `budget`, not `source_budget`; otherwise a flag the read
    // raises for itself would look like a cancellation from outside.
    auto branches = sync::budget_and_account_watchers<SourceRaceEnd>(
        account, epoch, budget,
        {.cancelled = SourceRaceEnd::cancelled, .deadline = SourceRaceEnd::deadline,
         .scope_changed = SourceRaceEnd::scope_changed});
    // The source read's end is watched last, after the flag, the deadline
    // and the account.
    branches.emplace_back([run](sync::RaceOver over) -> core::async::Task<std::optional<SourceRaceEnd>> {
        // Polls `done` instead of awaiting `ended`, which is left to the closing wait below. If
        // another branch wins first, the poll gives up and this branch has no answer.
        auto ended = [run] { return run->done.load(std::memory_order_acquire); };
        if (!co_await sync::poll_until(std::move(ended), std::move(over))) co_return std::nullopt;
        co_return SourceRaceEnd::source;
    });
    const SourceRaceEnd end = co_await sync::first_answer(std::move(branches));
    // Asks the read to stop, so that the wait below is for its winding up and not for its full
    // length.
    if (end != SourceRaceEnd::source) source_budget.cancel.cancel();
    // These two ends also raise the budget's own flag, which stops other work running under that
    // budget. After `cancelled` there is no need, as that end comes from the flag itself.
    if (end == SourceRaceEnd::scope_changed || end == SourceRaceEnd::deadline) budget.cancel.cancel();
    // The reader stays held until the source read has really ended.
    while (!run->done.load(std::memory_order_acquire)) co_await run->ended.notified();
    if (end != SourceRaceEnd::source) co_return end;
    co_return std::move(*run->outcome);
}

}  // namespace

// The scope read races the budget's flag and deadline, with a budget check on either side. The
// result is the scope, or the word for the reason there is none, which the lap read puts straight
// into its unavailable reply.
core::async::Task<std::expected<core::OwnerScope, std::string_view>> read_live_scope_within_budget(
    telemetry::ReadBudget budget, std::shared_ptr<const sync::SyncService> account, core::Uuid workspace) {
    using Answer = std::expected<core::OwnerScope, std::string_view>;
    // A budget that is already spent is answered at once, without starting the race.
    if (auto in_time = telemetry::check_read_budget(budget); !in_time) {
        co_return std::unexpected(telemetry::lap_read_failure_text(in_time.error()));
    }
    auto branches = sync::budget_watchers<Answer>(budget, std::unexpected(std::string_view("cancelled")),
                                                  std::unexpected(std::string_view("deadline")));
    branches.emplace_back([account, workspace](sync::RaceOver) -> core::async::Task<std::optional<Answer>> {
        co_return Answer(co_await sync::current_owner_scope(*account, workspace));
    });
    Answer answer = co_await sync::first_answer(std::move(branches));
    if (!answer) co_return answer;
    // The scope may arrive just as the budget runs out and still win the race. Checking again
    // turns such a late answer into a failure, so the caller does not go on with no time left.
    if (auto in_time = telemetry::check_read_budget(budget); !in_time) {
        co_return std::unexpected(telemetry::lap_read_failure_text(in_time.error()));
    }
    co_return answer;
}

// An unexpected result here means the command is refused: bad selection, no workspace or a busy
// reader. Everything that goes wrong later in reading the lap gives a successful result whose
// reply says why the lap is unavailable. Callers must look at the reply as well, and expect empty
// outputs in that case.
core::async::Task<std::expected<LapReadResult, LapCommandFailure>> read_divuved_lap(
    LapReadServices services, history::LapReadRequest request, std::optional<HistoryReadMode> mode,
    std::optional<telemetry::ReadBudget> caller) {
    // Taken before validation, so that the time spent on validation and on waiting for the reader
    // counts against the budget.
    const core::MonotonicTime start = lap_host_now(*services.host);
    auto validated = history::validate_lap_read_request(request);
    if (!validated) co_return Failure(validated.error());
    const history::LapSelection selection = validated->selection;
    // Must precede the next line, which dereferences the workspace.
    if (!services.workspace.available()) co_return Failure(LapCommandFailure::workspace_unavailable);
    const core::Uuid workspace = *services.workspace.workspace;

    const telemetry::ReadBudget budget = history::lap_read_budget(start, services.host->clock, caller);
    OwnFlagRaiser own;
    // Set only for a budget made here. The flag is then raised on each return, early ones
    // included, once the result has been decided.
    if (!caller) own.flag = budget.cancel;

    auto gate = co_await history::lap_reader_gate(budget, services.host->reader);
    // Giving up on the reader refuses the command, whereas a cancellation during the same wait is
    // answered as an unavailable lap.
    if (gate.outcome == history::LapReaderGate::gave_up) co_return Failure(LapCommandFailure::busy);
    if (gate.outcome == history::LapReaderGate::cancelled) {
        co_return reply_only(history::unavailable_lap_reply(selection, "cancelled"));
    }
    // Held until this function returns. As the race does not return before its source task has
    // ended, no source read is still running when the next reader gets its turn.
    const history::LapReader::Guard reader_guard = std::move(*gate.guard);
    auto unavailable = [&selection](std::string_view reason) {
        return reply_only(history::unavailable_lap_reply(selection, reason));
    };

    auto live = co_await read_live_scope_within_budget(budget, services.account, workspace);
    if (!live) co_return unavailable(live.error());
    // The whole scope is compared, not just the account, and before anything is read for the lap.
    if (*live != selection.scope) co_return unavailable("scopeChanged");

    // Services, request and scope are passed as copies: the account and the live epoch are needed
    // again for the checks after the race.
    auto raced = co_await race_source_read(services, *validated, std::move(mode), *live, budget);
    if (const auto* end = std::get_if<SourceRaceEnd>(&raced)) {
        switch (*end) {
            case SourceRaceEnd::cancelled: co_return unavailable("cancelled");
            case SourceRaceEnd::scope_changed: co_return unavailable("scopeChanged");
            // Stands for the deadline, the one other end the race hands back in this form.
            default: co_return unavailable("deadline");
        }
    }
    auto& source = std::get<SourceOutcome>(raced);
    if (!source) co_return unavailable(source.error());
    // Covers an account change that the watcher missed because the read finished first. If the
    // scope was read at epoch 7 and the epoch is now 8, the lap just read is dropped and the
    // answer is `scopeChanged`.
    if (services.account->backend.account_epoch.load() != live->account_epoch) co_return unavailable("scopeChanged");
    if (auto in_time = telemetry::check_read_budget(budget); !in_time) {
        co_return unavailable(telemetry::lap_read_failure_text(in_time.error()));
    }
    // The reply and the reference below both read the record, so they are built before it is moved
    // into the result.
    LapReadResult result = reply_only(history::lap_reply_from_record(selection, source->record));
    auto ref = history::history_ref_from_record(source->record, *live, budget);
    // A record that gives no reference refuses the whole command, although the reply has already
    // been built.
    if (!ref) co_return Failure(LapCommandFailure::invalid_selection);
    result.ref = std::move(*ref);
    result.record = std::move(source->record);
    result.budget = budget;
    result.outputs = std::move(source->outputs);
    co_return result;
}

namespace {

std::unexpected<std::string> lap_command_refusal(LapCommandFailure failure) {
    return std::unexpected(std::string(history::lap_command_failure_text(failure)));
}

// "{" and the descriptor of a history reply.
std::string history_reply_head(const history::LapReadReply& reply) {
    // The object is left open: the caller appends its further members, each with a leading comma,
    // and the closing brace.
    std::string out;
    out.reserve(128);
    out += "{\"descriptor\":";
    out += history::serialize_lap_read_reply(reply);
    return out;
}

}  // namespace

// Reads without a mode, so no history outputs are built, and the reply is the whole answer instead
// of sitting under `descriptor`. An unavailable lap is answered the same way, as a success with
// its reason inside.
core::async::Task<CommandReply> get_divuved_analysis_lap_body(std::string window_label,
                                                              history::LapReadRequest request,
                                                              LapReadServices services) {
    // Checked before the read, so a call from another window touches neither the reader nor the
    // account.
    if (window_label != "main") co_return lap_command_refusal(LapCommandFailure::permission_denied);
    auto read = co_await read_divuved_lap(std::move(services), std::move(request), std::nullopt, std::nullopt);
    if (!read) co_return lap_command_refusal(read.error());
    co_return history::serialize_lap_read_reply(read->reply);
}

core::async::Task<CommandReply> get_divuved_history_trace_body(std::string window_label,
                                                               history::LapReadRequest request,
                                                               history::HistoryTraceWindow options,
                                                               LapReadServices services) {
    if (window_label != "main") co_return lap_command_refusal(LapCommandFailure::permission_denied);
    // The window is checked here because it goes into the read mode as it is; a bad one is refused
    // before the reader is taken.
    if (!history::is_valid_trace_window(options)) co_return lap_command_refusal(LapCommandFailure::invalid_selection);
    auto read = co_await read_divuved_lap(std::move(services), std::move(request), HistoryReadMode::trace(options),
                                          std::nullopt);
    if (!read) co_return lap_command_refusal(read.error());
    const history::HistoryOutputs& outputs = read->outputs;
    std::string out = history_reply_head(read->reply);
    out += ",\"model\":";
    // The `model` key is written in both cases. An unavailable lap has no outputs, so its answer
    // reads `"model":null` next to the descriptor with the reason.
    if (outputs.block) {
        history::write_history_block(out, *outputs.block);
    } else {
        out += "null";
    }
    // False from the start, because the object already has members and the next one has to be
    // separated from them.
    bool first = false;
    if (outputs.samples) history::write_history_samples(out, first, outputs.samples);
    if (outputs.viewer) history::write_history_viewer(out, first, outputs.viewer);
    out.push_back('}');
    co_return out;
}

core::async::Task<CommandReply> get_divuved_history_samples_body(std::string window_label,
                                                                 history::LapReadRequest request,
                                                                 LapReadServices services) {
    if (window_label != "main") co_return lap_command_refusal(LapCommandFailure::permission_denied);
    auto read = co_await read_divuved_lap(std::move(services), std::move(request), HistoryReadMode::samples(),
                                          std::nullopt);
    if (!read) co_return lap_command_refusal(read.error());
    std::string out = history_reply_head(read->reply);
    bool first = false;
    // Without samples, as for an unavailable lap, the answer is the descriptor alone.
    if (read->outputs.samples) history::write_history_samples(out, first, read->outputs.samples);
    out.push_back('}');
    co_return out;
}

core::async::Task<CommandReply> get_divuved_history_detail_body(std::string window_label,
                                                                history::LapReadRequest request,
                                                                std::optional<std::uint64_t> inventory_offset,
                                                                LapReadServices services) {
    if (window_label != "main") co_return lap_command_refusal(LapCommandFailure::permission_denied);
    // A missing offset means the first page, the same as an explicit 0.
    const std::uint64_t offset = inventory_offset.value_or(0);
    // The limit itself is still accepted; the first offset refused is one above it. The check
    // comes before the read, so a refused offset costs no reader wait.
    if (offset > history::kMaxHistoryInventoryOffset) {
        co_return lap_command_refusal(LapCommandFailure::invalid_selection);
    }
    auto read = co_await read_divuved_lap(std::move(services), std::move(request), HistoryReadMode::detail(offset),
                                          std::nullopt);
    if (!read) co_return lap_command_refusal(read.error());
    std::string out = history_reply_head(read->reply);
    bool first = false;
    history::write_history_samples(out, first, read->outputs.samples);
    history::write_history_viewer(out, first, read->outputs.viewer);
    out.push_back('}');
    co_return out;
}

}  // namespace zv::commands
