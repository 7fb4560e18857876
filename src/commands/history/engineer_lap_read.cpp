/*
 * Reads laps for an engineer's turn and proves that they still hold before giving them out. The
 * main path, read_engineer_lap, admits the turn against the live scope, reads the selectors in
 * order, builds evidence if asked, checks cloud laps against the manifest and verifies the sources
 * in the database. The account can move and the budget can run out during an await, so the epoch,
 * the cancel flag and the deadline are checked again along the way. A single lap's refusal travels
 * as a word and becomes an engineer code further up.
 */
#include "commands/history/engineer_lap_read.hpp"

#include "history/history_read.hpp"
#include "history/lap_reader.hpp"
#include "history/lap_read_queries.hpp"
#include "history/session_manifest.hpp"
#include "core/async_impl.hpp"
#include "core/log.hpp"
#include "core/simulator_kind.hpp"
#include "core/uuid.hpp"
#include "sync/reads/analysis_lap_fetch.hpp"
#include "sync/reads/analysis_manifest.hpp"
#include "sync/backend/read_race.hpp"
#include "core/try.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>

namespace zv::commands {

using core::log::logger;

namespace {

using engineer::EngineerErrorCode;
using EngineerFailure = std::unexpected<EngineerErrorCode>;
using SourceLists = std::vector<std::vector<sync::LapSourceRef>>;

// A refused lap carries a word, not a code, so that read_selector_laps can log the reason as it
// came before lap_refusal_code maps it.
std::unexpected<std::string> refused_lap(std::string_view reason) { return std::unexpected(std::string(reason)); }

// What the engineer's read reports for a lap host read that gave no reply.
std::string_view engineer_reason_of(history::LapCommandFailure failure) {
    switch (failure) {
        case history::LapCommandFailure::permission_denied: return "denied";
        case history::LapCommandFailure::busy: return "busy";
        case history::LapCommandFailure::invalid_selection: return "invalidData";
        case history::LapCommandFailure::workspace_unavailable: return "sourceUnavailable";
    }
    // Reached only by a value outside the enumerators. The switch has no default, which lets a
    // compiler warn when a new failure is added without a word.
    return "invalidData";
}

// No value means that the read may go on. Otherwise the word is the budget failure's own text,
// which a lap read returns as it is and the longer paths map with lap_read_state_from_code.
std::optional<std::string_view> spent_budget_reason(const telemetry::ReadBudget& budget) {
    if (auto in_time = telemetry::check_read_budget(budget); !in_time) {
        return telemetry::lap_read_failure_text(in_time.error());
    }
    return std::nullopt;
}

// The request the lap host reads a selector by, under the live scope.
history::LapReadRequest engineer_lap_request(const core::OwnerScope& live, const history::LapContextSelector& selector) {
    history::LapReadRequest request;
    request.schema_version = 1;
    // The scope is the one just read as live, not one the caller sent along.
    request.scope = history::scope_input_of(live);
    request.source = selector.source;
    // Every read is a snapshot of its own.
    request.snapshot_id = core::new_uuid_v4().to_string();
    request.session_id = selector.session_id;
    request.lap_id = selector.lap_id;
    request.sim = selector.sim;
    // The revision and the hash pin the request to the content that was selected, so a lap stored
    // anew since then does not quietly take its place.
    request.expected_metadata_revision = selector.metadata_revision;
    request.expected_compressed_sha256 = selector.compressed_sha256;
    return request;
}

// The engineer reads a lap as a trace of the whole lap in a few points,
// with the summary of the whole stored lap.
history::HistoryReadMode engineer_read_mode() {
    history::HistoryReadMode mode = history::HistoryReadMode::trace(
        history::HistoryTraceWindow{.start_fraction = 0.0, .end_fraction = 1.0, .limit = kEngineerTracePoints});
    mode.whole_trace = true;
    return mode;
}

// Built from the record that was read, not from the selector, so the later proofs compare against
// what was really used. The companion digest may be absent; the companion checks are then skipped
// for this lap.
sync::LapSourceRef source_ref_of(const history::LapRecord& record) {
    return sync::LapSourceRef{.session_id = record.session_id,
                              .lap_id = record.lap_id,
                              .sim = record.sim,
                              .cloud = record.source == history::LapSource::cloud,
                              .owner_id = record.owner_id,
                              .expected_compressed_sha256 = record.compressed_sha256,
                              .expected_metadata_revision = record.metadata_revision,
                              .expected_companion_sha256 = record.companion_digest};
}

// The live scope within the budget, as the engineer's code.
core::async::Task<std::expected<core::OwnerScope, EngineerErrorCode>> engineer_live_scope(
    const LapReadServices& services, core::Uuid workspace, const telemetry::ReadBudget& budget) {
    auto live = co_await read_live_scope_within_budget(budget, services.account, workspace);
    if (!live) co_return EngineerFailure(engineer::lap_read_state_from_code(live.error()));
    co_return std::move(*live);
}

// The admission both requests make: the workspace known, and the live scope,
// read within the budget, still the turn's. Gives the live scope.
core::async::Task<std::expected<core::OwnerScope, EngineerErrorCode>> admit_engineer_turn(
    const LapReadServices& services, const engineer::EngineerScope& turn, const telemetry::ReadBudget& budget) {
    // Has to come first, because the next line dereferences the workspace.
    if (!services.workspace.available()) co_return EngineerFailure(EngineerErrorCode::context_unavailable);
    auto live = co_await engineer_live_scope(services, *services.workspace.workspace, budget);
    if (!live) co_return live;
    // The live scope is rebuilt as an engineer scope so that like is compared with like. A live
    // scope that cannot form one counts as a lack of permission, while one that forms but differs
    // from the turn's means that the account or workspace moved.
    auto built = engineer::new_engineer_scope(live->owner_id, live->environment, live->workspace_id,
                                              live->account_epoch);
    if (!built) co_return EngineerFailure(EngineerErrorCode::permission_denied);
    if (engineer::engineer_scopes_differ(*built, turn)) co_return EngineerFailure(EngineerErrorCode::scope_changed);
    co_return live;
}

// Reads the selectors one after another, handing each lap to `keep`; the
// first refusal is logged and ends the reads with its code.
core::async::Task<std::expected<void, EngineerErrorCode>> read_selector_laps(
    const LapReadServices& services, const core::OwnerScope& live,
    const std::vector<history::LapContextSelector>& selectors, const telemetry::ReadBudget& budget,
    const std::function<void(EngineerLapRead&&)>& keep) {
    // One at a time, so `keep` sees the laps in selector order; the positions of a selection rely
    // on that. If the second of three selectors is refused, the third is never read, and the
    // callers drop the first lap with the rest.
    for (const history::LapContextSelector& selector : selectors) {
        auto lap = co_await read_engineer_context_lap(services, live, selector, budget);
        if (!lap) {
            core::log::event(logger<"analysis::lap_host">(), core::log::Level::warn,
                             "Engineer lap read refused", {{"reason", lap.error()}});
            co_return std::unexpected(engineer::lap_refusal_code(lap.error()));
        }
        // The lap is handed over as an rvalue: whatever `keep` does not take is destroyed before
        // the next lap is read.
        keep(std::move(*lap));
    }
    co_return std::expected<void, EngineerErrorCode>{};
}

// A two-way choice: every kind except lmu becomes iracing, so a further simulator would need its
// own branch here.
telemetry::CatalogueSimulator catalogue_simulator_of(core::SimulatorKind sim) {
    return sim == core::SimulatorKind::lmu ? telemetry::CatalogueSimulator::lmu : telemetry::CatalogueSimulator::iracing;
}

// Gives null for an unknown id. The pointer leads into the manifest's own entries and is good only
// while that manifest lives unchanged.
const telemetry::CatalogueEntry* manifest_entry(const telemetry::CatalogueSnapshot& manifest, const core::Uuid& id) {
    auto found = std::find_if(manifest.entries.begin(), manifest.entries.end(),
                              [&id](const telemetry::CatalogueEntry& entry) { return entry.id == id; });
    return found == manifest.entries.end() ? nullptr : &*found;
}

// The account's cloud manifest for the read's scope, raced against the
// budget's cancel flag and a move of the account, in that order.
core::async::Task<std::expected<telemetry::CatalogueSnapshot, EngineerErrorCode>> read_manifest_for_engineer(
    const LapReadServices& services, const core::OwnerScope& scope, const telemetry::ReadBudget& budget) {
    using Answer = std::expected<telemetry::CatalogueSnapshot, EngineerErrorCode>;
    // The manifest read keeps its deadline on the steady clock.
    const auto left = budget.deadline - telemetry::read_budget_now(budget);
    // Moves the time left from the budget's clock to the steady clock: with a deadline at 10 s and
    // the budget's clock at 7.5 s, the manifest gets 2.5 s from now. If the budget is overspent
    // the negative rest is raised to zero, which makes the deadline this very moment.
    const core::MonotonicTime deadline =
        std::chrono::steady_clock::now() + std::max(left, core::MonotonicTime::duration::zero());
    std::vector<sync::RaceBranch<Answer>> branches;
    // The order in which branches are added is their rank, so the two watchers have to stay ahead
    // of the manifest read.
    branches.emplace_back([budget](sync::RaceOver over) -> core::async::Task<std::optional<Answer>> {
        auto raised = [budget] { return budget.cancel.cancelled(); };
        // False means that the race ended without the flag being raised. The branch then gives no
        // answer instead of a false cancel.
        if (!co_await sync::poll_until(std::move(raised), std::move(over))) co_return std::nullopt;
        co_return Answer(EngineerFailure(EngineerErrorCode::cancelled));
    });
    branches.emplace_back([service = services.account, epoch = scope.account_epoch](
                              sync::RaceOver over) -> core::async::Task<std::optional<Answer>> {
        // Any difference from the epoch of the scope counts as a move. The epoch is copied into
        // the branch, so the comparison stays with the value the read began under.
        auto moved = [service, epoch] { return service->backend.account_epoch.load() != epoch; };
        if (!co_await sync::poll_until(std::move(moved), std::move(over))) co_return std::nullopt;
        co_return Answer(EngineerFailure(EngineerErrorCode::scope_changed));
    });
    // Takes no notice of the race being over and never gives an empty answer: success or failure,
    // its result can settle the race. Its own deadline is what limits it.
    branches.emplace_back([service = services.account, scope, deadline](sync::RaceOver) -> core::async::Task<std::optional<Answer>> {
        co_return Answer(co_await sync::read_analysis_manifest(deadline, service, scope));
    });
    Answer answer = co_await sync::first_answer(std::move(branches));
    // The watchers come before the manifest on the same wake-up: a manifest
    // that answers as the account moves (or the read is cancelled) is not
    // used.
    if (!answer) co_return answer;
    // Looked at once more after the race, since the flag or the epoch may have changed without a
    // watcher having polled in time.
    if (budget.cancel.cancelled()) co_return EngineerFailure(EngineerErrorCode::cancelled);
    if (services.account->backend.account_epoch.load() != scope.account_epoch) {
        co_return EngineerFailure(EngineerErrorCode::scope_changed);
    }
    co_return answer;
}

// The cloud lap read again: its companion must still be the one its
// reference names.
core::async::Task<std::expected<void, EngineerErrorCode>> prove_cloud_companion(const LapReadServices& services,
                                                                                const core::OwnerScope& scope,
                                                                                const sync::LapSourceRef& source,
                                                                                const telemetry::ReadBudget& budget) {
    // The request is pinned to the revision and hash of the source, so the companion that comes
    // back belongs to the same lap content as the first read.
    sync::AnalysisLapRequest request{.scope = scope,
                                     .session_id = source.session_id,
                                     .lap_id = source.lap_id,
                                     .sim = source.sim,
                                     .expected_metadata_revision = source.expected_metadata_revision,
                                     .expected_compressed_sha256 = source.expected_compressed_sha256};
    auto fetched = co_await sync::fetch_cloud_analysis_lap(services.account, std::move(request), std::nullopt, budget);
    if (!fetched) {
        co_return std::unexpected(
            engineer::lap_read_state_from_code(telemetry::analysis_lap_failure_text(fetched.error())));
    }
    // The source named a companion, so a reply without one means that the evidence's basis is
    // gone, not that there is nothing to check.
    if (!fetched->reply.companion) co_return std::unexpected(EngineerErrorCode::context_unavailable);
    auto digest = sync::companion_sha256(*fetched->reply.companion);
    if (!digest) {
        co_return std::unexpected(engineer::lap_read_state_from_code(telemetry::lap_read_failure_text(digest.error())));
    }
    // The expected digest is dereferenced unchecked: prove_cloud_sources calls this only for
    // sources that have one.
    if (*digest != *source.expected_companion_sha256) co_return std::unexpected(EngineerErrorCode::context_unavailable);
    co_return std::expected<void, EngineerErrorCode>{};
}

// Every cloud source confirmed by the account's cloud manifest, and those
// that name a companion read again to prove it.
core::async::Task<std::expected<void, EngineerErrorCode>> prove_cloud_sources(const LapReadServices& services,
                                                                              const core::OwnerScope& scope,
                                                                              const SourceLists& sources,
                                                                              const telemetry::ReadBudget& budget) {
    // One manifest serves all the sources, however many laps were selected.
    ZV_CO_TRY(auto manifest, co_await read_manifest_for_engineer(services, scope, budget));
    // A manifest can only bear witness if it is for this very scope, comes from the cloud, was
    // available and is valid in itself. One that is merely incomplete is let through; an entry it
    // lacks then refuses its source in the loop below.
    if (manifest.scope != scope || manifest.source != telemetry::CatalogueSource::cloud ||
        manifest.completeness == telemetry::CatalogueCompleteness::unavailable ||
        telemetry::validate_catalogue_snapshot(manifest) != telemetry::SnapshotVerdict::valid) {
        co_return std::unexpected(EngineerErrorCode::context_unavailable);
    }
    // This pass works in memory over all sources before the next one fetches anything, so a single
    // unconfirmed lap costs no further cloud reads.
    for (const auto& lap : sources) {
        for (const sync::LapSourceRef& source : lap) {
            if (source.cloud && !manifest_confirms_source(manifest, source)) {
                co_return std::unexpected(EngineerErrorCode::context_unavailable);
            }
        }
    }
    for (const auto& lap : sources) {
        for (const sync::LapSourceRef& source : lap) {
            // Local sources are left to verify_engineer_lap_sources, and a cloud lap without a
            // companion is settled by the manifest alone.
            if (!source.cloud || !source.expected_companion_sha256) continue;
            auto proved = co_await prove_cloud_companion(services, scope, source, budget);
            if (!proved) co_return proved;
        }
    }
    co_return std::expected<void, EngineerErrorCode>{};
}

// The kinds of evidence that rest on the rows and corners of a lap's session.
bool evidence_needs_session_rows(std::uint8_t kind) {
    // For other kinds no session is read, and the laps keep the empty session rows that take()
    // gave them.
    return kind == engineer::kEvidenceCornerTable || kind == engineer::kEvidenceStintSummary;
}

// What the evidence of a selection is built from, one entry per read lap in
// selector order.
struct SelectionInputs {
    // These vectors run in parallel: take() adds to each of them once per lap, so index i means
    // the same lap in all. A lap must never be left out of just one, or the selection's positions
    // would point at the wrong data.
    std::vector<engineer::EvidenceLap> laps;
    std::vector<std::optional<history::HistoryBlock>> blocks;
    std::vector<engineer::ReviewItem> items;
    // Each lap's session; none for a cloud lap, whose session rows this
    // computer does not hold: the evidence reports them missing.
    std::vector<std::optional<core::Uuid>> local_sessions;

    void take(const LapReadResult& read) {
        // `ref` and `record` can be dereferenced because read_engineer_context_lap refuses a read
        // that lacks either.
        const engineer::LapDataSource source{.ref = *read.ref, .budget = *read.budget};
        // Without its session's rows (until they are given) a lap counts as
        // one whose rows could not be read.
        laps.push_back(engineer::EvidenceLap{.source = source,
                                             .lap_id = read.record->lap_id,
                                             .session_rows = std::nullopt,
                                             .inventory_complete = false,
                                             .total_session_laps = 0,
                                             .corner_rows = {},
                                             .corners_complete = false});
        local_sessions.push_back(read.record->source == history::LapSource::local
                                     ? std::optional<core::Uuid>(read.record->session_id)
                                     : std::nullopt);
        // Copied, because the lap itself is dropped once this callback returns.
        blocks.push_back(read.outputs.block);
        // A lap's measures are the size of what was observed of it; it can
        // stand as a reference when its owner and its sample version are
        // both verified.
        const history::LapRecord& record = *read.record;
        // A lap with no samples still gets an item, with `observed` false, so that the later laps
        // keep their positions.
        items.push_back(engineer::ReviewItem{
            .measures = {.values = {record.sample_count, record.compressed_bytes, record.decoded_bytes}},
            .observed = record.sample_count > 0,
            .reference_eligible = read.reply.state == history::LapReplyState::available,
            .source = source});
    }

    // The sessions of the selected local laps, each once, in request order.
    std::vector<core::Uuid> sessions_of(const std::vector<std::uint64_t>& positions) const {
        // With lap 0 in session A, lap 1 from the cloud and lap 2 in session B, the positions 2,
        // 0, 1 give B, A. A second lap of A would add nothing, so no session is read twice. at()
        // throws on a position beyond the laps; read_engineer_lap checks the selection before it
        // gets here.
        std::vector<core::Uuid> sessions;
        for (const std::uint64_t position : positions) {
            const std::optional<core::Uuid>& session = local_sessions.at(position);
            if (session && std::ranges::find(sessions, *session) == sessions.end()) sessions.push_back(*session);
        }
        return sessions;
    }

    // Every lap of a session that was read gets its rows, the session's
    // inventory and its own corners; a lap that is not among the rows has
    // no corners that can be called complete.
    void give(const std::vector<EngineerSessionRead>& sessions) {
        // Goes over all laps, not just the selected positions: a lap outside the selection gets
        // its rows too if its session happened to be read.
        for (std::size_t i = 0; i < laps.size(); ++i) {
            if (!local_sessions[i]) continue;
            const auto read = std::ranges::find(sessions, *local_sessions[i], &EngineerSessionRead::session_id);
            // A session that was not asked for, or whose manifest could not be read, leaves the
            // lap with the incomplete values set by take().
            if (read == sessions.end() || !read->manifest) continue;
            const history::SessionManifest& manifest = *read->manifest;
            engineer::EvidenceLap& lap = laps[i];
            // Set before the lap's own row is looked for, so a lap missing from the inventory
            // still carries the rows of its session.
            lap.session_rows = manifest.laps;
            lap.inventory_complete = manifest.inventory_complete;
            lap.total_session_laps = manifest.live_laps;
            const auto own = std::ranges::find(manifest.laps, lap.lap_id, &history::SessionLapRow::lap_id);
            if (own == manifest.laps.end()) continue;
            // The corners run parallel to the manifest's laps, so the row's index finds them: a
            // lap in the third row takes corners.at(2).
            const history::SessionLapCorners& corners =
                manifest.corners.at(static_cast<std::size_t>(own - manifest.laps.begin()));
            lap.corner_rows = corners.rows;
            lap.corners_complete = corners.complete;
        }
    }
};

// The sessions the selection's evidence rests on, read once each on the
// blocking pool with the database lock held, against the account as it is
// now.
core::async::Task<std::expected<void, EngineerErrorCode>> read_selection_sessions(
    const LapReadServices& services, const engineer::LapAnalysisSelection& selection, SelectionInputs& inputs,
    const core::OwnerScope& scope, const telemetry::ReadBudget& budget) {
    // Most of the cost is avoided here: kinds that do not rest on session rows, and selections
    // made up of cloud laps, finish without touching the database.
    if (!evidence_needs_session_rows(selection.kind)) co_return std::expected<void, EngineerErrorCode>{};
    std::vector<core::Uuid> wanted = inputs.sessions_of(selection.positions);
    if (wanted.empty()) co_return std::expected<void, EngineerErrorCode>{};
    // Read anew because the lap reads took time. The job gets both this scope and the admitted
    // one, so that the manifest read can tell when they no longer agree.
    ZV_CO_TRY(auto live, co_await engineer_live_scope(services, scope.workspace_id, budget));
    // All captures are by value, since the job runs on another thread while this coroutine is
    // suspended.
    auto job = [database = services.account->db, wanted = std::move(wanted), scope, live = std::move(live),
                budget]() {
        // Held across all the sessions, so nobody else who takes this lock can change rows between
        // one session and the next.
        auto lock = database.lock();
        return read_engineer_lap_sessions(lock.connection(), wanted, scope, live, budget);
    };
    ZV_CO_TRY(auto sessions, co_await core::async::run_blocking(services.blocking, std::move(job)));
    // Runs after the pool job has ended, so `inputs` is never touched from the pool's thread.
    inputs.give(sessions);
    co_return std::expected<void, EngineerErrorCode>{};
}

// The evidence of the selection over the read laps.
std::expected<engineer::EngineerLapEvidence, EngineerErrorCode> build_selection_analysis(
    const engineer::LapAnalysisSelection& selection, const SelectionInputs& inputs, const core::OwnerScope& scope,
    const telemetry::ReadBudget& budget) {
    // Checked against the laps really read; the earlier check in read_engineer_lap counted the
    // selectors.
    const EngineerErrorCode checked = check_lap_analysis_selection(selection, inputs.laps.size());
    if (checked != EngineerErrorCode::proceed) return std::unexpected(checked);
    const engineer::EvidenceRequest request{.kind = selection.kind, .lap_indices = selection.positions};
    auto evidence =
        engineer::build_engineer_lap_evidence(request, inputs.laps, inputs.blocks, inputs.items, scope, budget);
    if (!evidence) return std::unexpected(engineer_code_of(evidence.error()));
    return std::move(*evidence);
}

}  // namespace

// Reads one lap through the lap host and accepts it only if it is still the selected content under
// the same account. Bad input and a spent budget are refused before the read. Afterwards the
// reply, the hash, the budget, the epoch and the needed parts are checked in that order, and the
// first that fails gives the reason word.
core::async::Task<std::expected<EngineerLapRead, std::string>> read_engineer_context_lap(
    LapReadServices services, core::OwnerScope live, history::LapContextSelector selector,
    telemetry::ReadBudget budget) {
    if (!core::is_valid_owner_scope(live) || !history::is_valid_lap_context_selector(selector)) {
        co_return refused_lap("invalidData");
    }
    if (auto spent = spent_budget_reason(budget)) co_return refused_lap(*spent);
    history::LapReadRequest request = engineer_lap_request(live, selector);
    auto read = co_await read_divuved_lap(services, std::move(request), engineer_read_mode(), budget);
    if (!read) co_return refused_lap(engineer_reason_of(read.error()));
    // A reply without an artifact is an answer of the host, not a failed call, so its own reason
    // is passed on.
    if (!read->reply.artifact) co_return refused_lap(read->reply.reason);
    // Holds the reply itself to the selector's hash, besides the hash that was already sent with
    // the request.
    if (read->reply.artifact->compressed_sha256 != selector.compressed_sha256) co_return refused_lap("contentChanged");
    if (auto spent = spent_budget_reason(budget)) co_return refused_lap(*spent);
    // The account may have changed while the read was awaited; the lap would then belong to the
    // account before.
    if (services.account->backend.account_epoch.load() != live.account_epoch) co_return refused_lap("scopeChanged");
    // SelectionInputs::take and source_ref_of dereference these without checking, so an incomplete
    // read has to stop here.
    if (!read->record || !read->ref || !read->outputs.block) co_return refused_lap("invalidData");
    EngineerLapRead lap;
    // Must come before the next line, which moves the record away.
    lap.sources.push_back(source_ref_of(*read->record));
    lap.read = std::move(*read);
    co_return lap;
}

// Admits the turn and gives the replies in selector order, all or none: one refusal discards those
// already collected. It does not verify the sources afterwards; read_engineer_context_laps_checked
// puts that step in front.
core::async::Task<std::expected<std::vector<history::LapReadReply>, EngineerErrorCode>> read_engineer_context_laps(
    LapReadServices services, engineer::EngineerScope turn, std::vector<history::LapContextSelector> selectors,
    telemetry::ReadBudget budget) {
    auto live = co_await admit_engineer_turn(services, turn, budget);
    if (!live) co_return EngineerFailure(live.error());
    std::vector<history::LapReadReply> replies;
    replies.reserve(selectors.size());
    // Only the reply is kept; the lap's data goes at once.
    const std::function<void(EngineerLapRead&&)> keep = [&replies](EngineerLapRead&& lap) {
        replies.push_back(std::move(lap.read.reply));
    };
    // `keep` refers to a local of this coroutine, which stays alive because the reads are awaited
    // here to their end.
    auto read = co_await read_selector_laps(services, *live, selectors, budget, keep);
    if (!read) co_return EngineerFailure(read.error());
    co_return replies;
}

// Gives the sources of the selected laps and, if a selection came along, the evidence built over
// them. Each stage either completes or ends the whole call with a code, so a caller never gets
// sources that were only partly verified.
core::async::Task<std::expected<EngineerLapSources, EngineerErrorCode>> read_engineer_lap(
    LapReadServices services, engineer::EngineerScope turn, std::vector<history::LapContextSelector> selectors,
    std::optional<engineer::LapAnalysisSelection> selection, telemetry::ReadBudget budget) {
    // Shape and count are checked before the first await, so a malformed request costs neither a
    // scope read nor a lap read.
    if (!engineer::is_valid_engineer_scope(turn) || selectors.size() > kMaxEngineerLapSelectors) {
        co_return EngineerFailure(EngineerErrorCode::invalid_request);
    }
    for (const history::LapContextSelector& selector : selectors) {
        if (!history::is_valid_lap_context_selector(selector)) {
            co_return EngineerFailure(EngineerErrorCode::invalid_request);
        }
    }
    if (auto spent = spent_budget_reason(budget)) co_return EngineerFailure(engineer::lap_read_state_from_code(*spent));
    auto admitted = co_await admit_engineer_turn(services, turn, budget);
    if (!admitted) co_return EngineerFailure(admitted.error());
    const core::OwnerScope scope = std::move(*admitted);
    // The positions are checked before any lap is read. This comes after admission, so a turn
    // whose account has moved hears about that first.
    if (selection) {
        const EngineerErrorCode checked = check_lap_analysis_selection(*selection, selectors.size());
        if (checked != EngineerErrorCode::proceed) co_return EngineerFailure(checked);
    }

    SourceLists sources;
    sources.reserve(selectors.size());
    SelectionInputs inputs;
    // One callback fills both, so entry i of `sources` and lap i of `inputs` come from the same
    // selector.
    const std::function<void(EngineerLapRead&&)> keep = [&sources, &inputs](EngineerLapRead&& lap) {
        inputs.take(lap.read);
        sources.push_back(std::move(lap.sources));
    };
    auto read = co_await read_selector_laps(services, scope, selectors, budget, keep);
    if (!read) co_return EngineerFailure(read.error());
    std::optional<engineer::EngineerLapEvidence> evidence;
    // Without a selection no session is read and the result's analysis stays empty. With one, the
    // sessions come first, because the evidence is built from the rows they give to the laps.
    if (selection) {
        auto sessions = co_await read_selection_sessions(services, *selection, inputs, scope, budget);
        if (!sessions) co_return EngineerFailure(sessions.error());
        auto built = build_selection_analysis(*selection, inputs, scope, budget);
        if (!built) co_return EngineerFailure(built.error());
        evidence = std::move(*built);
    }

    // A request for local laps only skips the cloud proof entirely and so needs no manifest.
    const bool any_cloud = std::any_of(selectors.begin(), selectors.end(),
                                       [](const history::LapContextSelector& s) { return s.source == "cloud"; });
    if (any_cloud) {
        auto proved = co_await prove_cloud_sources(services, scope, sources, budget);
        if (!proved) co_return EngineerFailure(proved.error());
    }

    auto again = co_await engineer_live_scope(services, scope.workspace_id, budget);
    if (!again) co_return EngineerFailure(again.error());
    // Compares the whole scope with the admitted one, not just the epoch.
    if (*again != scope) co_return EngineerFailure(EngineerErrorCode::scope_changed);

    // The lap host's reader is taken before the database lock, which the job takes on the pool.
    // Waiting for it counts against the budget, and a wait that fails ends the call with the
    // matching code.
    auto reader = co_await history::lock_reader_within_budget(budget, services.host->reader);
    if (!reader) co_return EngineerFailure(engineer::lap_read_state_from_code(reader.error()));
    // The sources are moved into the job and come back as its result, so the local list is no
    // longer usable after this. `mutable` is what allows the move out of the capture.
    auto verify = [database = services.account->db, sources = std::move(sources), scope, budget]() mutable {
        auto lock = database.lock();
        return verify_engineer_lap_sources(std::move(sources), lock.connection(), scope, budget);
    };
    // Two layers: an empty optional means that the job threw, an error inside means that it ran
    // and refused the sources.
    std::optional<std::expected<SourceLists, EngineerErrorCode>> verified;
    try {
        verified.emplace(co_await core::async::run_blocking(services.blocking, std::move(verify)));
    } catch (...) {
        // A verification that failed inside proves nothing.
    }
    // Reached whether the job returned or threw, since the catch above lets nothing past. The
    // early returns below therefore cannot keep the reader locked.
    reader->release();
    if (!verified) co_return EngineerFailure(EngineerErrorCode::context_unavailable);
    if (!*verified) co_return EngineerFailure(verified->error());

    // The last await is behind, so nothing suspends this coroutine between these final checks and
    // its return.
    if (services.account->backend.account_epoch.load() != scope.account_epoch) {
        co_return EngineerFailure(EngineerErrorCode::scope_changed);
    }
    if (auto spent = spent_budget_reason(budget)) co_return EngineerFailure(engineer::lap_read_state_from_code(*spent));
    EngineerLapSources result;
    result.sources = std::move(**verified);
    result.analysis = std::move(evidence);
    co_return result;
}

// Runs the full verification first, without a selection, and only then reads the laps again for
// their replies. The verified sources are not returned; they only decide whether the second read
// happens. The first call works on copies so that the arguments can be moved into the second. Both
// draw on one budget, so the second has just the time that the first left over.
core::async::Task<std::expected<std::vector<history::LapReadReply>, EngineerErrorCode>>
read_engineer_context_laps_checked(LapReadServices services, engineer::EngineerScope turn,
                                   std::vector<history::LapContextSelector> selectors, telemetry::ReadBudget budget) {
    auto verified = co_await read_engineer_lap(services, turn, selectors, std::nullopt, budget);
    if (!verified) co_return EngineerFailure(verified.error());
    co_return co_await read_engineer_context_laps(std::move(services), std::move(turn), std::move(selectors),
                                                  std::move(budget));
}

// Success is the code `proceed`, not an empty error, so callers must compare against it.
// `selectors` is the number of laps that the positions may point into.
EngineerErrorCode check_lap_analysis_selection(const engineer::LapAnalysisSelection& selection,
                                                std::size_t selectors) {
    const engineer::EvidenceRequest request{.kind = selection.kind, .lap_indices = selection.positions};
    return engineer::check_evidence_request(request, selectors) ? EngineerErrorCode::proceed
                                                                : EngineerErrorCode::invalid_request;
}

EngineerErrorCode engineer_code_of(engineer::EvidenceFailure failure) {
    switch (failure) {
        case engineer::EvidenceFailure::scope_conflict: return EngineerErrorCode::scope_changed;
        case engineer::EvidenceFailure::invalid_request: return EngineerErrorCode::invalid_request;
        case engineer::EvidenceFailure::unavailable: return EngineerErrorCode::context_unavailable;
        case engineer::EvidenceFailure::deadline: return EngineerErrorCode::deadline;
        case engineer::EvidenceFailure::cancelled: return EngineerErrorCode::cancelled;
    }
    // A value outside the enumerators counts as missing context, never as success.
    return EngineerErrorCode::context_unavailable;
}

// Gives one entry per session, in the order asked. Of two sessions where the second's manifest
// cannot be read, the result holds the first with its manifest and the second without;
// SelectionInputs::give then leaves the second's laps incomplete instead of failing the whole
// selection. The caller holds the database lock.
std::expected<std::vector<EngineerSessionRead>, EngineerErrorCode> read_engineer_lap_sessions(
    storage::Connection& connection, const std::vector<core::Uuid>& sessions, const core::OwnerScope& scope,
    const core::OwnerScope& live, const telemetry::ReadBudget& budget) {
    std::vector<EngineerSessionRead> reads;
    reads.reserve(sessions.size());
    for (const core::Uuid& session : sessions) {
        auto manifest = history::read_session_manifest(connection, session, scope, live, budget);
        if (!manifest) {
            const telemetry::LapReadFailure failure = manifest.error();
            // Those concern the read, not the session: the read ends.
            if (failure == telemetry::LapReadFailure::cancelled || failure == telemetry::LapReadFailure::deadline ||
                failure == telemetry::LapReadFailure::scope_changed) {
                return std::unexpected(engineer::lap_read_state_from_code(telemetry::lap_read_failure_text(failure)));
            }
            // The entry is kept, not skipped, so the result still names each session that was
            // asked for.
            reads.push_back(EngineerSessionRead{.session_id = session, .manifest = std::nullopt});
            continue;
        }
        reads.push_back(EngineerSessionRead{.session_id = session, .manifest = std::move(*manifest)});
    }
    return reads;
}

// True only if the manifest holds both the lap and its session and agrees with the source on each
// point below. Anything absent or different gives false, which prove_cloud_sources reports as
// context_unavailable without saying which point failed.
bool manifest_confirms_source(const telemetry::CatalogueSnapshot& manifest, const sync::LapSourceRef& source) {
    const telemetry::CatalogueEntry* lap = manifest_entry(manifest, source.lap_id);
    const telemetry::CatalogueEntry* session = manifest_entry(manifest, source.session_id);
    if (lap == nullptr || session == nullptr) return false;
    if (lap->kind != telemetry::CatalogueEntryKind::lap || session->kind != telemetry::CatalogueEntryKind::session) {
        return false;
    }
    // A removed session rules out its laps even where the lap's own entry is not marked as
    // removed.
    if (lap->parent_session_id != source.session_id || lap->tombstoned || session->tombstoned) return false;
    const telemetry::CatalogueSimulator sim = catalogue_simulator_of(source.sim);
    if (lap->sim != sim || session->sim != sim) return false;
    if (lap->owner != source.owner_id || session->owner != source.owner_id) return false;
    // Must be equal: any other revision means that the lap's metadata is not what was read.
    if (lap->metadata_revision != source.expected_metadata_revision) return false;
    return lap->telemetry == telemetry::CatalogueTelemetry::present;
}

// Takes the sources by value and gives the same list back if each one still holds; the first that
// does not ends the check. It is called with the database lock held, so the checks for all laps
// see the database without changes from other holders of that lock.
std::expected<SourceLists, EngineerErrorCode> verify_engineer_lap_sources(SourceLists sources,
                                                                         storage::Connection& connection,
                                                                         const core::OwnerScope& scope,
                                                                         const telemetry::ReadBudget& budget) {
    auto code_of = [](telemetry::LapReadFailure failure) {
        return engineer::lap_read_state_from_code(telemetry::lap_read_failure_text(failure));
    };
    for (const auto& lap : sources) {
        for (const sync::LapSourceRef& source : lap) {
            if (source.cloud) {
                // A cloud lap has no blob to verify here. What is asked instead is whether the
                // local sync state marks the lap or its session as removed; if so, the lap may no
                // longer be used.
                auto removed = history::read_session_lap_sync_states(connection, source.session_id, source.lap_id,
                                                                      budget);
                if (!removed) return std::unexpected(code_of(removed.error()));
                if (*removed) return std::unexpected(EngineerErrorCode::context_unavailable);
                continue;
            }
            // For a local lap the stored blob itself has to match the hash it was read with.
            auto blob = history::verify_local_lap_blob(connection, source.session_id, source.lap_id, source.sim,
                                                        source.expected_compressed_sha256, budget);
            if (!blob) return std::unexpected(code_of(blob.error()));
            // A lap read without a companion is done once its blob has been verified.
            if (!source.expected_companion_sha256) continue;
            const sync::LocalLapRequest request{.scope = scope,
                                                .session_id = source.session_id,
                                                .lap_id = source.lap_id,
                                                .expected_compressed_sha256 = source.expected_compressed_sha256};
            auto companion = sync::verify_local_companion(connection, request, source,
                                                          *source.expected_companion_sha256, budget);
            if (!companion) return std::unexpected(code_of(companion.error()));
        }
    }
    // Asked after the loop, so a budget that ran out during the last check, or with an empty list,
    // does not pass. If both apply, cancelled is reported before the deadline.
    if (budget.cancel.cancelled()) return std::unexpected(EngineerErrorCode::cancelled);
    // Reaching the deadline exactly already counts as too late: with a deadline at 8 s, a clock at
    // 8 s is refused.
    if (telemetry::read_budget_now(budget) >= budget.deadline) return std::unexpected(EngineerErrorCode::deadline);
    return sources;
}

}  // namespace zv::commands
