/*
 * Keeps overlay proposals in a list behind one lock and moves them from pending to a final status.
 * A submit checks the request against the current scene document before taking the lock, then
 * stores the result, supersedes the conversation's waiting scene proposals and trims the list.
 * Reads and claims first run refresh, which settles proposals that have waited too long. A
 * decision goes through a claim, work done without the lock, then a finish or a release. Status
 * changes are gathered under the store lock and handed to the listener after it is released, so a
 * listener can call back into the host.
 */
#include "overlays/proposals/proposal_store.hpp"

#include "core/try.hpp"
#include "core/uuid.hpp"
#include "readout/lock.hpp"

#include <algorithm>

namespace zv::overlays {

namespace {
namespace proposal_store {

using core::Json;

constexpr std::string_view kStoreLock = "overlay proposals";
constexpr std::string_view kListenerLock = "overlay proposal listener";

// A wall clock set before the epoch gives a negative count, which would turn into a huge number as
// unsigned, so it becomes 0.
std::uint64_t wall_ms(const core::Clock& clock) {
    const auto since = clock.wall_now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

ProposalIssue conflict() {
    ProposalIssue issue;
    issue.code = ProposalIssueCode::Conflict;
    return issue;
}

}  // namespace proposal_store
}  // namespace

// Each byte gives two digits, high half first: 0xA7 becomes "a7". The leading zero of a small byte
// is kept, so the length is fixed.
std::string new_proposal_id() {
    const core::Uuid uuid = core::new_uuid_v4();
    std::string out = "op_";
    constexpr std::string_view digits = "0123456789abcdef";
    for (std::uint8_t byte : uuid.bytes) {
        out.push_back(digits[byte >> 4]);
        out.push_back(digits[byte & 0x0F]);
    }
    return out;
}

// Scenes are compared position by position, so the same scenes in another order count as
// different. The size check comes first and keeps the index into `a` in range.
bool scene_documents_differ(const std::optional<readout::SceneSettings>& a, const readout::SceneSettings& b) {
    if (!a) return true;
    if (a->schema_version != b.schema_version || a->revision != b.revision || a->enabled != b.enabled ||
        a->scenes.size() != b.scenes.size()) {
        return true;
    }
    for (std::size_t i = 0; i < b.scenes.size(); ++i) {
        if (!readout::scenes_equal(a->scenes[i], b.scenes[i])) return true;
    }
    return false;
}

Json proposal_view_json(const ProposalView& view) {
    Json out = Json::object();
    out["id"] = view.id;
    out["conversationId"] = view.conversation_id;
    out["turnId"] = view.turn_id;
    out["createdAtMs"] = view.created_at_ms;
    out["kind"] = view.kind == ProposalKind::Scene ? "scene" : "runtime";
    if (view.runtime_action) out["runtimeAction"] = std::string(runtime_action_name(*view.runtime_action));
    if (view.base_revision) out["baseRevision"] = *view.base_revision;
    out["sceneIds"] = view.scene_ids;
    Json changes = Json::array();
    for (const ProposalChange& change : view.changes) changes.push_back(proposal_change_json(change));
    out["changes"] = std::move(changes);
    out["destructive"] = view.destructive;
    if (view.note) out["note"] = *view.note;
    // The status value is the index into the name table, so ProposalStatus and
    // proposal_status_names must keep the same order: Stale is 3 and gives "stale".
    out["state"] = std::string(proposal_status_names[static_cast<std::size_t>(view.state)]);
    out["issues"] = proposal_issues_json(view.issues);
    if (view.observed_runtime) out["observedRuntime"] = overlay_runtime_status_json(*view.observed_runtime);
    return out;
}

ProposalHost::ProposalHost(std::shared_ptr<readout::SceneRepository> scenes, std::shared_ptr<const core::Clock> clock)
    : scenes_(std::move(scenes)), clock_(std::move(clock)) {}

// An empty function is stored as null, which leaves announce one test to make. The shared pointer
// lets an announcement already under way finish with the old listener after it has been replaced.
void ProposalHost::set_listener(Listener listener) {
    auto shared = listener ? std::make_shared<const Listener>(std::move(listener)) : nullptr;
    *readout::lock_named(listener_, proposal_store::kListenerLock) = std::move(shared);
}

void ProposalHost::announce(const Changes& changes) {
    if (changes.empty()) return;
    // The lock lasts for this statement only. The copied pointer keeps the listener alive while it
    // is called, and the calls run without a lock.
    std::shared_ptr<const Listener> listener = *readout::lock_named(listener_, proposal_store::kListenerLock);
    if (!listener) return;
    for (const auto& [id, status] : changes) (*listener)(id, status);
}

// An unreadable document gives no revision; refresh then leaves scene proposals pending instead of
// judging them stale.
std::optional<std::uint64_t> ProposalHost::current_scene_revision() const {
    auto snapshot = scenes_->scene_document_snapshot();
    if (!snapshot) return std::nullopt;
    return (*snapshot)->revision;
}

// Copies the document out of the shared snapshot, so submit can move its copy into the stored
// proposal without touching the repository's.
std::expected<readout::SceneSettings, readout::SceneStoreError> ProposalHost::read_scene_document() const {
    const auto snapshot = ZV_TRY(scenes_->scene_document_snapshot());
    return *snapshot;
}

// Runs with the store lock held and records its changes for the caller to announce. A claimed
// proposal is skipped, because its outcome belongs to whoever claimed it. Without a revision only
// the age is judged.
void ProposalHost::refresh(std::vector<Stored>& store, core::MonotonicTime now, std::optional<std::uint64_t> revision,
                           Changes& changes) const {
    for (Stored& p : store) {
        if (p.view.state != ProposalStatus::Pending || p.claimed) continue;
        // Age is tested before staleness, so a proposal that is both becomes expired. Submit reads
        // its time before it waits for the lock, so another proposal may carry a later creation
        // time; the first comparison treats that one as not yet old.
        if (now >= p.created && now - p.created >= kProposalLifetime) {
            p.view.state = ProposalStatus::Expired;
            changes.emplace_back(p.view.id, p.view.state);
        } else if (revision && p.view.kind == ProposalKind::Scene && p.view.base_revision &&
                   *p.view.base_revision < *revision) {
            // Only a base older than the scenes is stale: base 7 against revision 8 is, against 7
            // it is not. A base above the revision stays pending, since the caller read the
            // revision before taking the lock and it may lag behind.
            p.view.state = ProposalStatus::Stale;
            p.view.issues = {proposal_store::conflict()};
            changes.emplace_back(p.view.id, p.view.state);
        }
    }
}

// A refused request returns its issues before the store is touched, so nothing is stored,
// superseded or announced for it. The checks work on a copy of the document and need no lock.
std::expected<ProposalView, ProposalIssues> ProposalHost::submit_overlay_proposal(
    const ProposalRequest& request, const ProposalOrigin& origin, const std::vector<PlacementDisplay>& displays,
    CarLocation car_location) {
    const core::MonotonicTime now = clock_->monotonic_now();
    auto document = read_scene_document();
    if (!document) {
        ProposalIssue unavailable;
        unavailable.code = ProposalIssueCode::Unavailable;
        return std::unexpected(ProposalIssues{std::move(unavailable)});
    }
    Stored stored;
    stored.view.id = new_proposal_id();
    stored.view.created_at_ms = proposal_store::wall_ms(*clock_);
    stored.view.conversation_id = origin.conversation_id;
    stored.view.turn_id = origin.turn_id;
    stored.scope_key = origin.scope_key;
    stored.created = now;
    if (const auto* runtime = std::get_if<RuntimeRequest>(&request)) {
        // The first refusal wins: car location, then the note, then overlays that are switched
        // off. The last one concerns Arm alone; Hide is accepted while the document has them
        // disabled.
        std::optional<ProposalIssue> refused = car_location_issue(car_location);
        if (!refused) refused = check_proposal_note(runtime->note);
        if (!refused && runtime->action == RuntimeAction::Arm && !document->enabled) {
            refused = ProposalIssue{};
            refused->code = ProposalIssueCode::OverlaysOff;
        }
        if (refused) return std::unexpected(ProposalIssues{std::move(*refused)});
        stored.view.kind = ProposalKind::Runtime;
        stored.view.runtime_action = runtime->action;
        stored.view.note = runtime->note;
    } else {
        const auto& scene = std::get<SceneRequest>(request);
        ProposalContext context{.displays = displays, .document = *document, .car_location = car_location,
                                .lmu_supported = true};
        // The repository is asked only when the request targets such a scene; otherwise the
        // context keeps the true set above.
        if (proposal_targets_lmu_scene(scene, document->scenes)) context.lmu_supported = scenes_->lmu_supported();
        auto plan = ZV_TRY(overlay_proposal_check(scene, context));
        stored.view.kind = ProposalKind::Scene;
        stored.view.base_revision = scene.base_revision;
        stored.view.scene_ids = std::move(plan.scene_ids);
        stored.view.changes = std::move(plan.changes);
        stored.view.destructive = plan.destructive;
        stored.view.note = scene.note;
        stored.planned = std::move(plan.actions);
        stored.request = scene;
        // The document can be moved away here because the check that used it has finished.
        // Together with the preview it forms the before and after that read_proposal_detail
        // returns.
        stored.before = std::move(*document);
        stored.after = std::move(plan.preview);
    }
    // Copied before `stored` is moved into the list, since the id and the returned view are needed
    // after the lock is gone.
    const ProposalView view = stored.view;
    Changes changes;
    Changes superseded;
    {
        auto store = readout::lock_named(store_, proposal_store::kStoreLock);
        // Refreshing first lets an overdue proposal end as expired rather than superseded. No
        // revision is passed, so staleness is left to the reads.
        refresh(*store, now, std::nullopt, changes);
        if (view.kind == ProposalKind::Scene) {
            // A conversation has at most one unclaimed pending scene proposal after this. Runtime
            // proposals neither supersede nor are superseded, and a claimed one is left to its
            // claimant.
            for (Stored& p : *store) {
                if (p.view.state == ProposalStatus::Pending && !p.claimed && p.view.kind == ProposalKind::Scene &&
                    p.view.conversation_id == view.conversation_id) {
                    p.view.state = ProposalStatus::Superseded;
                    superseded.emplace_back(p.view.id, p.view.state);
                }
            }
        }
        store->push_back(std::move(stored));
        // New entries go to the back, so each search finds the oldest match: first a settled
        // proposal, then an unclaimed pending one. Claimed ones are never evicted, because finish
        // must still find them by id; if nothing but claimed ones is left, the list stays over the
        // limit.
        while (store->size() > kMaxStoredProposals) {
            auto victim = std::ranges::find_if(*store, [](const Stored& p) { return p.view.state != ProposalStatus::Pending; });
            if (victim == store->end()) victim = std::ranges::find_if(*store, [](const Stored& p) { return !p.claimed; });
            if (victim == store->end()) break;
            // A pending proposal's card is still shown: the front end must drop it as for a discard.
            if (victim->view.state == ProposalStatus::Pending) superseded.emplace_back(victim->view.id, ProposalStatus::Discarded);
            store->erase(victim);
        }
    }
    // The listener hears of the proposals that ended before it hears of the new pending one.
    std::ranges::move(superseded, std::back_inserter(changes));
    changes.emplace_back(view.id, ProposalStatus::Pending);
    announce(changes);
    return view;
}

template <class Pick>
std::vector<ProposalView> ProposalHost::views_where(Pick pick) {
    // The revision is read before the store lock is taken, so the repository is never called while
    // the lock is held.
    const auto revision = current_scene_revision();
    std::vector<ProposalView> views;
    Changes changes;
    {
        auto store = readout::lock_named(store_, proposal_store::kStoreLock);
        // Must come before the picking, or pending_proposals would return proposals whose time is
        // up.
        refresh(*store, clock_->monotonic_now(), revision, changes);
        for (const Stored& p : *store) {
            if (pick(p.view)) views.push_back(p.view);
        }
    }
    announce(changes);
    return views;
}

std::vector<ProposalView> ProposalHost::list_conversation_proposals(std::string_view conversation_id) {
    return views_where([&](const ProposalView& view) { return view.conversation_id == conversation_id; });
}

std::vector<ProposalView> ProposalHost::pending_proposals() {
    return views_where([](const ProposalView& view) { return view.state == ProposalStatus::Pending; });
}

std::optional<ProposalDetail> ProposalHost::read_proposal_detail(std::string_view id, CarLocation driving) {
    const auto revision = current_scene_revision();
    std::optional<ProposalDetail> detail;
    Changes changes;
    {
        auto store = readout::lock_named(store_, proposal_store::kStoreLock);
        refresh(*store, clock_->monotonic_now(), revision, changes);
        const auto it = std::ranges::find(*store, id, [](const Stored& p) { return p.view.id; });
        if (it != store->end()) {
            detail = ProposalDetail{.view = it->view, .before = it->before, .after = it->after,
                                    .current_revision = revision, .driving = driving};
        }
    }
    announce(changes);
    // A proposal can be submitted against a newer revision between the first read and the lock. A
    // revision that is missing or below the base is therefore read once more: base 9 with an
    // earlier reading of 8 would otherwise be reported as current. Runtime proposals have no base
    // and skip this.
    if (detail && detail->view.base_revision && (!revision || *revision < *detail->view.base_revision)) {
        detail->current_revision = current_scene_revision();
    }
    return detail;
}

// The test and the claim happen under one lock, so of two callers racing for an id one gets the
// proposal and the other a miss with found set. The claim hands out copies, so the claimant works
// without the lock and must end with a finish method or release_proposal_claim; until then the
// proposal can't expire, be withdrawn or be evicted.
std::expected<ClaimedProposal, ProposalMiss> ProposalHost::claim_proposal(std::string_view id) {
    std::expected<ClaimedProposal, ProposalMiss> out = std::unexpected(ProposalMiss{});
    Changes changes;
    {
        auto store = readout::lock_named(store_, proposal_store::kStoreLock);
        // Only age is judged here, so a scene proposal whose base has been overtaken can still be
        // claimed. finish_proposal_stale is how its claimant ends it.
        refresh(*store, clock_->monotonic_now(), std::nullopt, changes);
        const auto it = std::ranges::find(*store, id, [](const Stored& p) { return p.view.id; });
        if (it != store->end()) {
            if (it->view.state != ProposalStatus::Pending || it->claimed) {
                out = std::unexpected(ProposalMiss{.found = true, .state = it->view.state});
            } else {
                it->claimed = true;
                out = ClaimedProposal{.view = it->view, .request = it->request, .preview = it->after};
            }
        }
    }
    announce(changes);
    return out;
}

// The state was pending throughout the claim, so clearing the flag is enough to make it claimable
// again and open to expiry. An unknown id is ignored.
void ProposalHost::release_proposal_claim(std::string_view id) {
    auto store = readout::lock_named(store_, proposal_store::kStoreLock);
    const auto it = std::ranges::find(*store, id, [](const Stored& p) { return p.view.id; });
    if (it != store->end()) it->claimed = false;
}

// Shared ending of a claim: the callback sets the outcome under the lock, then the claim is
// cleared and the new status announced. It doesn't test the claim or the old status, so the caller
// must hold the claim. An unknown id gives nothing and announces nothing.
template <class Finish>
std::optional<ProposalView> ProposalHost::finish(std::string_view id, Finish finish) {
    std::optional<ProposalView> view;
    {
        auto store = readout::lock_named(store_, proposal_store::kStoreLock);
        const auto it = std::ranges::find(*store, id, [](const Stored& p) { return p.view.id; });
        if (it == store->end()) return std::nullopt;
        finish(*it);
        it->claimed = false;
        view = it->view;
    }
    announce({{view->id, view->state}});
    return view;
}

std::optional<ProposalView> ProposalHost::finish_proposal_failed(std::string_view id, ProposalIssues issues,
                                                                 std::optional<OverlayRuntimeStatus> observed) {
    return finish(id, [&](Stored& p) {
        p.view.state = ProposalStatus::Failed;
        p.view.issues = std::move(issues);
        // Without a new observation an earlier one is kept.
        if (observed) p.view.observed_runtime = std::move(observed);
    });
}

std::optional<ProposalView> ProposalHost::finish_proposal_stale(std::string_view id, ProposalIssues issues) {
    return finish(id, [&](Stored& p) {
        p.view.state = ProposalStatus::Stale;
        p.view.issues = std::move(issues);
    });
}

std::optional<ProposalView> ProposalHost::finish_runtime_applied(std::string_view id, OverlayRuntimeStatus observed) {
    return finish(id, [&](Stored& p) {
        p.view.state = ProposalStatus::Applied;
        p.view.issues.clear();
        p.view.observed_runtime = std::move(observed);
    });
}

// Replaces the planned changes and the before and after documents with what was really applied, so
// a later detail read shows the actual result rather than the preview.
std::optional<ProposalView> ProposalHost::finish_scene_applied(std::string_view id, AppliedScenes applied) {
    return finish(id, [&](Stored& p) {
        p.view.state = ProposalStatus::Applied;
        p.view.issues.clear();
        p.view.changes = std::move(applied.changes);
        p.planned = std::move(applied.actions);
        p.before = std::move(applied.before);
        p.after = std::move(applied.after);
    });
}

// Claims first, so a discard can't overwrite an accept in progress; the claim's miss is passed on
// to the caller.
std::expected<ProposalView, ProposalMiss> ProposalHost::discard_proposal(std::string_view id) {
    ZV_TRY(claim_proposal(id));
    auto view = finish(id, [](Stored& p) {
        p.view.state = ProposalStatus::Discarded;
        p.view.issues.clear();
    });
    if (!view) return std::unexpected(ProposalMiss{});
    return std::move(*view);
}

// Works without a refresh, so an overdue proposal that was not yet marked expired ends as
// withdrawn. Claimed ones are passed over, and their claimant's decision stands.
template <class Pick>
void ProposalHost::withdraw_where(Pick pick) {
    Changes changes;
    {
        auto store = readout::lock_named(store_, proposal_store::kStoreLock);
        for (Stored& p : *store) {
            if (p.view.state != ProposalStatus::Pending || p.claimed || !pick(p)) continue;
            p.view.state = ProposalStatus::Withdrawn;
            changes.emplace_back(p.view.id, p.view.state);
        }
    }
    announce(changes);
}

void ProposalHost::withdraw_proposal(std::string_view id) {
    withdraw_where([id](const Stored& p) { return p.view.id == id; });
}

void ProposalHost::withdraw_scope(std::string_view scope_key) {
    withdraw_where([scope_key](const Stored& p) { return p.scope_key == scope_key; });
}

}  // namespace zv::overlays
