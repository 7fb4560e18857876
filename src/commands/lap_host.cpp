/*
 * Reads one lap for the analysis view and turns it into a reply. A request is validated, waits for
 * the shared reader, has its scope compared with the live account, and then runs its cloud or
 * local read in a race against cancellation, the deadline and an account change. One budget passes
 * through these steps and carries the cancel flag and the time limit. Command failures such as an
 * invalid request or a busy reader come back as errors, whereas a lap that could not be read comes
 * back as an ordinary reply with a reason text.
 */
#include "commands/lap_host.hpp"

#include "analysis/lap_read_queries.hpp"
#include "analysis/local_manifest.hpp"
#include "analysis/public_sample_codec.hpp"
#include "core/async_channel.hpp"
#include "core/async_impl.hpp"
#include "sync/analysis_lap_fetch.hpp"
#include "sync/auth.hpp"
#include "sync/read_race.hpp"
#include "sync/read_transport.hpp"

#include <asio/this_coro.hpp>

#include <utility>
#include <variant>
#include <vector>

namespace zv::commands {

namespace {

using analysis::LapCommandFailure;
using analysis::LapSource;
using Failure = std::unexpected<LapCommandFailure>;

// What the source read gives: the lap's record, or the reason it was not read.
using SourceOutcome = std::expected<analysis::LapRecord, std::string>;

// Sets nothing but the reply, which is enough for a refusal. A successful read starts from this
// result too and then adds its ref, record and budget.
LapReadResult reply_only(analysis::LapReadReply reply) {
    LapReadResult result;
    result.reply = std::move(reply);
    return result;
}

// A host without a clock falls back to the steady clock, so the start time handed to the budget
// exists either way.
core::MonotonicTime lap_host_now(const LapHostState& host) {
    return host.clock != nullptr ? host.clock->monotonic_now() : std::chrono::steady_clock::now();
}

// What the reply needs of a sealed lap.
analysis::LapRecord lap_record_of(const analysis::LapManifest& manifest) {
    const analysis::LapIdentityRecord& identity = manifest.identity;
    analysis::LapRecord record;
    record.scope = identity.scope;
    record.session_id = identity.session_id;
    record.lap_id = identity.lap_id;
    record.source = identity.source;
    // The identity's sim is optional. When it is absent the record keeps its default value.
    if (identity.sim) record.sim = *identity.sim;
    record.owner_id = identity.owner.verified_id;
    record.metadata_revision = identity.metadata_revision;
    analysis::take_decoded_samples(record, manifest.decoded, manifest.compressed_blob.size());
    return record;
}

// Raises an own cancel flag on every way out of a read, so that work started
// on its behalf stops.
struct OwnFlagRaiser {
    // Empty when the caller brought a budget, and then the destructor leaves the caller's flag
    // alone.
    std::optional<core::async::CancelFlag> flag;
    ~OwnFlagRaiser() {
        if (flag) flag->cancel();
    }
};

// The cloud road: the backend's verified lap, its samples summarised.
core::async::Task<SourceOutcome> read_cloud_lap_source(LapReadServices services, analysis::ValidatedLapRequest request,
                                                       core::OwnerScope live, telemetry::ReadBudget budget) {
    // A reference into the by-value parameter, which lives in the coroutine frame and so stays
    // valid across the awaits below.
    const analysis::LapSelection& selection = request.selection;
    sync::AnalysisLapRequest cloud{.scope = std::move(live),
                                   .session_id = selection.session_id,
                                   .lap_id = selection.lap_id,
                                   .sim = selection.sim,
                                   .expected_metadata_revision = selection.expected_metadata_revision,
                                   .expected_compressed_sha256 = request.expected_compressed_sha256};
    // Copied now because `cloud` is moved into the fetch, while the lap's identity still needs the
    // scope afterwards.
    const core::OwnerScope scope = cloud.scope;
    // A cloud lap whose local copy is marked removed is refused as well.
    auto local_states = [database = services.account->db, session = selection.session_id, lap = selection.lap_id,
                         budget]() {
        // The lock is taken inside the blocking job and released when the job returns, so it is
        // not held while the cloud is asked.
        auto lock = database.lock();
        return analysis::read_session_lap_sync_states(lock.connection(), session, lap, budget);
    };
    auto removed = co_await core::async::run_blocking(services.blocking, std::move(local_states));
    // A failed lookup refuses the lap too: without knowing the local state, the read does not go
    // on to the fetch.
    if (!removed) co_return std::unexpected(std::string(telemetry::lap_read_failure_text(removed.error())));
    if (*removed) co_return std::unexpected(std::string("tombstoned"));
    auto fetched = co_await sync::fetch_cloud_analysis_lap(services.account, std::move(cloud), std::nullopt, budget);
    if (!fetched) co_return std::unexpected(std::string(telemetry::analysis_lap_failure_text(fetched.error())));
    sync::VerifiedCloudLap lap = std::move(*fetched);
    // The blob is decoded once more for its samples and sealed with the lap's
    // identity; what the fetch proved of it must still hold.
    analysis::LapIdentityRecord identity{.scope = scope,
                                         .metadata_revision = lap.reply.metadata.metadata_revision,
                                         .session_id = selection.session_id,
                                         .lap_id = selection.lap_id,
                                         .source = LapSource::cloud,
                                         .owner = {.verified_id = lap.reply.metadata.owner_id},
                                         .sim = lap.reply.metadata.sim};
    auto seal = [blob = std::move(lap.reply.blob), identity = std::move(identity),
                 budget]() -> std::expected<analysis::LapManifest, telemetry::LapReadFailure> {
        // The closure is not mutable, so its captured blob is const here. Copying it gives a
        // vector that can be moved into the manifest once decoding has read it.
        std::vector<std::uint8_t> bytes(blob.begin(), blob.end());
        auto decoded = analysis::decode_stored_lap_blob(bytes, analysis::kSampleLimits, budget);
        if (!decoded) return std::unexpected(decoded.error());
        const core::OwnerScope sealed_scope = identity.scope;
        return analysis::build_lap_manifest(std::move(bytes), std::move(*decoded), sealed_scope, identity, budget);
    };
    auto manifest = co_await core::async::run_blocking(services.blocking, std::move(seal));
    if (!manifest) co_return std::unexpected(std::string(telemetry::lap_read_failure_text(manifest.error())));
    // Both digests must match, the one of the compressed bytes and the one of the decoded content.
    // A difference in either refuses the lap before a record is made of it.
    if (manifest->decoded.compressed_sha256 != lap.compressed_sha256 ||
        manifest->decoded.decoded_sha256 != lap.decoded_sha256) {
        co_return std::unexpected(std::string("contentChanged"));
    }
    analysis::LapRecord record = lap_record_of(*manifest);
    // The companion digest is taken from the fetched metadata, since the manifest is built from
    // the blob and the identity alone.
    record.companion_digest = lap.reply.metadata.companion_sha256;
    co_return record;
}

// The local road: the lap of this computer's database, read on the blocking
// pool with the database lock held.
core::async::Task<SourceOutcome> read_local_lap_source(LapReadServices services, analysis::ValidatedLapRequest request,
                                                       core::OwnerScope live, telemetry::ReadBudget budget) {
    const analysis::LapSelection& selection = request.selection;
    // A request without an expected revision skips this check and goes straight to the manifest
    // read.
    if (selection.expected_metadata_revision) {
        // A local lap's revision is its session manifest's, rebuilt now.
        auto same = [database = services.account->db, selection, live, budget]() {
            auto lock = database.lock();
            return analysis::check_local_manifest_revision(lock.connection(), selection.scope, live,
                                                           selection.session_id, selection.lap_id,
                                                           *selection.expected_metadata_revision, budget);
        };
        auto checked = co_await core::async::run_blocking(services.blocking, std::move(same));
        if (!checked) co_return std::unexpected(std::string(telemetry::lap_read_failure_text(checked.error())));
    }

    // The expected digest is moved out of the request, which has no later use for it. `selection`
    // refers to another member and stays intact.
    analysis::LocalLapManifestRequest read{.scope = selection.scope,
                                           .session_id = selection.session_id,
                                           .lap_id = selection.lap_id,
                                           .expected_compressed_sha256 = std::move(request.expected_compressed_sha256),
                                           .sim = selection.sim};
    // Like the revision check, this job takes the database lock for itself, so the lock is free
    // between the two.
    auto job = [database = services.account->db, read = std::move(read), live = std::move(live), budget]() {
        auto lock = database.lock();
        return analysis::read_local_lap_manifest(lock.connection(), read, live, budget);
    };
    auto manifest = co_await core::async::run_blocking(services.blocking, std::move(job));
    if (!manifest) co_return std::unexpected(std::string(telemetry::lap_read_failure_text(manifest.error())));
    co_return lap_record_of(manifest->manifest);
}

// Picks the road by the selected source. Any source other than cloud is read from the local
// database.
core::async::Task<SourceOutcome> read_lap_source(LapReadServices services, analysis::ValidatedLapRequest request,
                                                 core::OwnerScope live, telemetry::ReadBudget budget) {
    if (request.selection.source == LapSource::cloud) {
        co_return co_await read_cloud_lap_source(std::move(services), std::move(request), std::move(live),
                                                 std::move(budget));
    }
    co_return co_await read_local_lap_source(std::move(services), std::move(request), std::move(live),
                                             std::move(budget));
}

// How the race around the source read ended.
enum class SourceRaceEnd : std::uint8_t { cancelled, deadline, scope_changed, source };

// The source read runs as a task of its own: a watcher that wins the race
// leaves it running, and the read waits for its end before it lets the
// reader go.
struct SourceRun {
    // The notifier is bound to the executor that the race and the spawned read run on.
    explicit SourceRun(core::async::Executor executor) : ended(executor) {}
    std::optional<SourceOutcome> outcome;  // set before `ended` is signalled
    // Wakes the final wait in `race_source_read`. The lasting sign that the read is over is
    // `done`, which that wait checks before it sleeps.
    core::async::Notify ended;
    // Stored with release after `outcome` is written and loaded with acquire, so whoever sees true
    // may read `outcome` without a lock.
    std::atomic<bool> done{false};
};

// Gives the source's outcome when the source read wins, or else the watcher's end. In both cases
// it returns after the source task has finished, which lets the caller release the reader straight
// away.
core::async::Task<std::variant<SourceRaceEnd, SourceOutcome>> race_source_read(LapReadServices services,
                                                                                analysis::ValidatedLapRequest request,
                                                                                core::OwnerScope live,
                                                                                telemetry::ReadBudget budget) {
    const auto executor = co_await asio::this_coro::executor;
    // Shared, because the spawned task, the watching branch and this coroutine all use it and the
    // task is not awaited directly.
    auto run = std::make_shared<SourceRun>(executor);
    // The source read stops on a flag of its own, raised when a watcher wins:
    // what it raises itself (the cloud fetch does on an account change or at
    // its deadline) must not read as the caller's cancellation.
    telemetry::ReadBudget source_budget = budget;
    source_budget.cancel = core::async::CancelFlag{};
    // The epoch and the account are copied out first, since `live` and `services` are moved into
    // the source task before the watchers are built.
    const std::uint64_t epoch = live.account_epoch;
    const std::shared_ptr<const sync::SyncService> account = services.account;
    // The lambda captures nothing and takes its data as parameters. The closure is destroyed at
    // the end of this statement, so captures would dangle once the coroutine resumed, whereas
    // parameters are kept in its frame.
    auto source = [](std::shared_ptr<SourceRun> to, LapReadServices s, analysis::ValidatedLapRequest r,
                     core::OwnerScope scope, telemetry::ReadBudget b) -> core::async::Task<void> {
        // This starting value is what remains if the read throws. The exception has to be
        // swallowed here, because leaving early would skip the `done` store and the wait below
        // would not end.
        SourceOutcome outcome = std::unexpected(std::string("sourceUnavailable"));
        try {
            outcome = co_await read_lap_source(std::move(s), std::move(r), std::move(scope), std::move(b));
        } catch (...) {
            // A failure inside the read is its own: the lap is unavailable.
        }
        // The order matters: first the outcome, then `done`, then the wake-up. Setting `done`
        // earlier would let the other side read an outcome that is still being written.
        to->outcome = std::move(outcome);
        to->done.store(true, std::memory_order_release);
        to->ended.notify_one();
    }(run, std::move(services), std::move(request), std::move(live), source_budget);
    core::async::spawn(executor, "lap source read", std::move(source));

    // The watchers get the original budget, so raising the source's own flag is not taken for a
    // cancellation by the caller.
    auto branches = sync::budget_and_account_watchers<SourceRaceEnd>(
        account, epoch, budget,
        {.cancelled = SourceRaceEnd::cancelled, .deadline = SourceRaceEnd::deadline,
         .scope_changed = SourceRaceEnd::scope_changed});
    // The source read's end is watched last, after the flag, the deadline
    // and the account.
    branches.emplace_back([run](sync::RaceOver over) -> core::async::Task<std::optional<SourceRaceEnd>> {
        // Polls `done` instead of waiting on `ended`, which leaves the single `notify_one` to the
        // wait at the end of this function.
        auto ended = [run] { return run->done.load(std::memory_order_acquire); };
        // When the poll ends without the read being done, this branch gives no answer and leaves
        // the race to the one that did.
        if (!co_await sync::poll_until(std::move(ended), std::move(over))) co_return std::nullopt;
        co_return SourceRaceEnd::source;
    });
    const SourceRaceEnd end = co_await sync::first_answer(std::move(branches));
    // Tells the source read to stop early, which shortens the wait below.
    if (end != SourceRaceEnd::source) source_budget.cancel.cancel();
    // An account change or a passed deadline also raises the budget's flag for other work sharing
    // it. The cancelled end needs no such step, as it reports that very flag.
    if (end == SourceRaceEnd::scope_changed || end == SourceRaceEnd::deadline) budget.cancel.cancel();
    // The reader stays held until the source read has really ended.
    while (!run->done.load(std::memory_order_acquire)) co_await run->ended.notified();
    // The watcher's end stands even if the source read completed successfully during the wait, and
    // its outcome is dropped.
    if (end != SourceRaceEnd::source) co_return end;
    // `outcome` holds a value here, because the task fills it before it sets `done`, whether or
    // not the read threw.
    co_return std::move(*run->outcome);
}

}  // namespace

// Finds the owner scope the signed-in account has now, or a reason text. The scope lookup itself
// takes no budget, so it is raced against the flag and the deadline and framed by two budget
// checks.
core::async::Task<std::expected<core::OwnerScope, std::string_view>> read_live_scope_within_budget(
    telemetry::ReadBudget budget, std::shared_ptr<const sync::SyncService> account, core::Uuid workspace) {
    using Answer = std::expected<core::OwnerScope, std::string_view>;
    // A budget that is already spent ends here, before the lookup is started.
    if (auto in_time = telemetry::check_read_budget(budget); !in_time) {
        co_return std::unexpected(telemetry::lap_read_failure_text(in_time.error()));
    }
    auto branches = sync::budget_watchers<Answer>(budget, std::unexpected(std::string_view("cancelled")),
                                                  std::unexpected(std::string_view("deadline")));
    // The race-over signal is ignored, as the lookup has no parameter through which it could be
    // told to stop.
    branches.emplace_back([account, workspace](sync::RaceOver) -> core::async::Task<std::optional<Answer>> {
        co_return Answer(co_await sync::current_owner_scope(*account, workspace));
    });
    Answer answer = co_await sync::first_answer(std::move(branches));
    if (!answer) co_return answer;
    // The lookup can win the race and still finish late, so a scope that arrives after the budget
    // ran out is turned into its failure text.
    if (auto in_time = telemetry::check_read_budget(budget); !in_time) {
        co_return std::unexpected(telemetry::lap_read_failure_text(in_time.error()));
    }
    co_return answer;
}

// Runs the checks from cheap to costly and takes the reader before touching the account or the
// lap. The same conditions are checked again after the source read, because the account or the
// time may have run out meanwhile.
core::async::Task<std::expected<LapReadResult, LapCommandFailure>> read_divuved_lap(
    LapReadServices services, analysis::LapReadRequest request, std::optional<telemetry::ReadBudget> caller) {
    // Taken before anything else, so that validation and the wait for the reader count against the
    // budget built from it.
    const core::MonotonicTime start = lap_host_now(*services.host);
    auto validated = analysis::validate_lap_read_request(request);
    if (!validated) co_return Failure(validated.error());
    const analysis::LapSelection selection = validated->selection;
    if (!services.workspace.available()) co_return Failure(LapCommandFailure::workspace_unavailable);
    // Dereferencing relies on the `available()` check just above.
    const core::Uuid workspace = *services.workspace.workspace;

    const telemetry::ReadBudget budget = analysis::lap_read_budget(start, services.host->clock, caller);
    OwnFlagRaiser own;
    // Without a caller's budget the flag belongs to this read and is raised on return. A caller's
    // flag stays under the caller's control.
    if (!caller) own.flag = budget.cancel;

    auto gate = co_await analysis::lap_reader_gate(budget, services.host->reader);
    // Giving up on the reader is a command error, but a cancellation during the same wait is
    // answered with an unavailable reply.
    if (gate.outcome == analysis::LapReaderGate::gave_up) co_return Failure(LapCommandFailure::busy);
    if (gate.outcome == analysis::LapReaderGate::cancelled) {
        co_return reply_only(analysis::unavailable_lap_reply(selection, "cancelled"));
    }
    // Held until the coroutine ends, which covers the race and the building of the reply. The
    // remaining gate outcome is the one that carries a guard.
    const analysis::LapReader::Guard reader_guard = std::move(*gate.guard);
    auto unavailable = [&selection](std::string_view reason) {
        return reply_only(analysis::unavailable_lap_reply(selection, reason));
    };

    auto live = co_await read_live_scope_within_budget(budget, services.account, workspace);
    if (!live) co_return unavailable(live.error());
    // The request names the scope it was made for. If the live account has another one, the lap is
    // not read.
    if (*live != selection.scope) co_return unavailable("scopeChanged");

    // The services, request and scope are passed as copies, because the account and the live scope
    // are compared again below.
    auto raced = co_await race_source_read(services, *validated, *live, budget);
    if (const auto* end = std::get_if<SourceRaceEnd>(&raced)) {
        switch (*end) {
            case SourceRaceEnd::cancelled: co_return unavailable("cancelled");
            case SourceRaceEnd::scope_changed: co_return unavailable("scopeChanged");
            // Stands for the deadline. The `source` end does not get here, since the race returns
            // the outcome itself in that case.
            default: co_return unavailable("deadline");
        }
    }
    auto& source = std::get<SourceOutcome>(raced);
    if (!source) co_return unavailable(source.error());
    // The account may have changed after the source read won, when no watcher is running any more.
    // Comparing epochs catches that before the record is used.
    if (services.account->account_epoch.load() != live->account_epoch) co_return unavailable("scopeChanged");
    if (auto in_time = telemetry::check_read_budget(budget); !in_time) {
        co_return unavailable(telemetry::lap_read_failure_text(in_time.error()));
    }
    // The reply and the ref are both built from the record before it is moved into the result, so
    // this order must be kept.
    LapReadResult result = reply_only(analysis::lap_reply_from_record(selection, *source));
    auto ref = analysis::history_ref_from_record(*source, *live, budget);
    // A record that yields no history ref fails the whole command and discards the reply already
    // built.
    if (!ref) co_return Failure(LapCommandFailure::invalid_selection);
    result.ref = std::move(*ref);
    result.record = std::move(*source);
    result.budget = budget;
    co_return result;
}

core::async::Task<CommandReply> get_divuved_analysis_lap_body(std::string window_label,
                                                              analysis::LapReadRequest request,
                                                              LapReadServices services) {
    // Checked before any work is done: a request from a window with another label gets the
    // permission error and takes neither reader nor database.
    if (window_label != "main") {
        co_return std::unexpected(std::string(analysis::lap_command_failure_text(LapCommandFailure::permission_denied)));
    }
    // Passing no budget makes the read create its own and raise its own flag when it returns.
    auto read = co_await read_divuved_lap(std::move(services), std::move(request), std::nullopt);
    if (!read) co_return std::unexpected(std::string(analysis::lap_command_failure_text(read.error())));
    co_return analysis::serialize_lap_read_reply(read->reply);
}

}  // namespace zv::commands
