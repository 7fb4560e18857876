/*
 * Answers the proposal commands and carries out an accepted proposal. Each command turns away
 * windows other than the main one; listing and discarding then ask the host directly, while
 * showing and accepting run as jobs on the blocking pool. An accept claims the proposal, checks it
 * against the present situation and goes down either the runtime or the scene path. A guard holds
 * the claim meanwhile and gives it back unless a final status was recorded. Results stay typed as
 * a view or a refusal until the command turns them into JSON.
 */
#include "overlays/proposals/proposal_commands.hpp"

#include "core/async_impl.hpp"
#include "overlays/controller/host.hpp"

#include <exception>
#include <thread>
#include <utility>

namespace zv::overlays {

namespace {
namespace proposal_commands {

using core::Json;
using core::async::Task;
using ipc::Reply;

// The smallest reject body, such as {"code": "notFound"}. Refusals that say more add their keys to
// this object.
Json code(std::string_view text) { return Json{{"code", std::string(text)}}; }

// The detail is left unset when no text is given, so an empty string never stands in for a reason.
ProposalIssue unavailable(std::string_view detail = {}) {
    ProposalIssue issue;
    issue.code = ProposalIssueCode::Unavailable;
    if (!detail.empty()) issue.detail = std::string(detail);
    return issue;
}

// The state matters only for NotPending and the issues only for Refused, as accept_refusal_json
// shows; the defaults let the other answers leave them out.
AcceptRefusal refusal(AcceptAnswer answer, ProposalStatus state = ProposalStatus::Pending, ProposalIssues issues = {}) {
    return AcceptRefusal{.answer = answer, .state = state, .issues = std::move(issues)};
}

// A miss tells two cases apart: the proposal exists but is no longer waiting, and then its state
// is passed on, or it does not exist at all.
AcceptRefusal miss_refusal(const ProposalMiss& miss) {
    return miss.found ? refusal(AcceptAnswer::NotPending, miss.state) : refusal(AcceptAnswer::NotFound);
}

// Ends the claim unless a final status did: whatever leaves the accept
// early, a throw or a stop included, returns the proposal to waiting.
class ClaimGuard {
public:
    ClaimGuard(ProposalHost& host, std::string id) : host_(host), id_(std::move(id)) {}
    // Runs on each way out of the scope, stack unwinding included, so an early return needs no
    // release of its own.
    ~ClaimGuard() {
        if (held_) host_.release_proposal_claim(id_);
    }
    // A copy would release the same claim a second time.
    ClaimGuard(const ClaimGuard&) = delete;
    ClaimGuard& operator=(const ClaimGuard&) = delete;
    void decided() { held_ = false; }

private:
    // Only a reference, so the host must outlive the guard. The id is the guard's own copy,
    // independent of the caller's string.
    ProposalHost& host_;
    std::string id_;
    // True from the start, because the guard is made only once a claim has succeeded.
    bool held_ = true;
};

// Callers pass the result of a finish call as the view, so the status is recorded before this body
// disarms the guard. Should that call throw, the guard is still armed and the claim goes back. An
// empty view is answered as NotFound.
std::expected<ProposalView, AcceptRefusal> decided(ClaimGuard& guard, std::optional<ProposalView> view) {
    guard.decided();
    if (!view) return std::unexpected(refusal(AcceptAnswer::NotFound));
    return std::move(*view);
}

// Thrown to leave the wait for the overlays when their service stops. The accept task catches it
// and answers Unavailable, and the guard returns the proposal to waiting.
struct ServiceStopped {};

// Sends the arm or hide request and then waits until the runtime status shows it. The plain
// refusals near the top leave the guard armed, so the proposal can be accepted again later;
// failures after that are recorded as final.
std::expected<ProposalView, AcceptRefusal> accept_runtime(ProposalHost& host, OverlayService* service,
                                                          const ProposalSituation& situation,
                                                          const ClaimedProposal& claimed, ClaimGuard& guard) {
    const std::string& id = claimed.view.id;
    if (!claimed.view.runtime_action) return std::unexpected(refusal(AcceptAnswer::NotFound));
    const RuntimeAction action = *claimed.view.runtime_action;
    auto document = host.read_scene_document();
    if (!document) return std::unexpected(refusal(AcceptAnswer::Unavailable));
    std::optional<ProposalIssue> issue = car_location_issue(situation.car_location);
    // The state is still Pending, since nothing was asked of the overlays yet and the location may
    // have changed by the next try.
    if (issue) return std::unexpected(refusal(AcceptAnswer::Refused, ProposalStatus::Pending, {*issue}));
    // Arming depends on the overlays being enabled in the scene document, hiding does not. Here
    // the proposal ends as failed, and the caller gets NotPending with the state Failed instead of
    // a view.
    if (action == RuntimeAction::Arm && !document->enabled) {
        ProposalIssue off;
        off.code = ProposalIssueCode::OverlaysOff;
        guard.decided();
        host.finish_proposal_failed(id, {off});
        return std::unexpected(refusal(AcceptAnswer::NotPending, ProposalStatus::Failed));
    }
    if (service == nullptr) return decided(guard, host.finish_proposal_failed(id, {unavailable("unsupportedPlatform")}));
    // Hiding gives no result to test here, so only the status loop below tells whether it worked.
    // An arm that does not report Armed fails at once, without waiting.
    if (action == RuntimeAction::Hide) {
        hide_overlays(service);
    } else if (service->controller().arm() != ArmOutcome::Armed) {
        return decided(guard, host.finish_proposal_failed(id, {unavailable("unavailable")}));
    }
    // The armed flag the loop waits for: true after an arm, false after a hide.
    const bool want_armed = action == RuntimeAction::Arm;
    const core::Clock& clock = host.clock();
    const core::MonotonicTime start = clock.monotonic_now();
    OverlayRuntimeStatus observed = service->controller().runtime_status();
    // The status was read once before the loop, so a state that already matches costs no sleep.
    // With a limit of 2000 ms and a step of 100 ms there are at most about 20 sleeps before the
    // deadline is recorded as a failure.
    while (observed.armed != want_armed) {
        if (clock.monotonic_now() - start >= kRuntimeObserveLimit) {
            // Asked for, never seen: the driver must not be told it happened.
            return decided(guard, host.finish_proposal_failed(id, {unavailable("deadline")}, observed));
        }
        // Blocks the thread, which is why an accept has to run on the blocking pool and not inside
        // a coroutine.
        std::this_thread::sleep_for(kRuntimeObserveStep);
        // A service that stops shows nothing more about this request.
        if (service->stopping()) throw ServiceStopped{};
        observed = service->controller().runtime_status();
    }
    return decided(guard, host.finish_runtime_applied(id, std::move(observed)));
}

// Checks the proposal again before writing: car location, revision, a new plan, and whether that
// plan still gives the preview stored with the claim. Only when all of these hold is the change
// committed.
std::expected<ProposalView, AcceptRefusal> accept_scene(ProposalHost& host, OverlayService* service,
                                                        const ProposalSituation& situation,
                                                        const ClaimedProposal& claimed, ClaimGuard& guard) {
    const std::string& id = claimed.view.id;
    if (!claimed.request) return std::unexpected(refusal(AcceptAnswer::NotFound));
    if (auto on_track = car_location_issue(situation.car_location)) {
        return std::unexpected(refusal(AcceptAnswer::Refused, ProposalStatus::Pending, {*on_track}));
    }
    auto document = host.read_scene_document();
    if (!document) return std::unexpected(refusal(AcceptAnswer::Unavailable));
    ProposalIssue conflict;
    conflict.code = ProposalIssueCode::Conflict;
    // A proposal made on revision 7 is stale once the document is at 8, and so is one with no base
    // revision. Stale is final, so the claim is not given back.
    if (!claimed.view.base_revision || *claimed.view.base_revision != document->revision) {
        return decided(guard, host.finish_proposal_stale(id, {conflict}));
    }
    ProposalContext context{.displays = situation.displays, .document = *document,
                            .car_location = situation.car_location, .lmu_supported = true};
    // Support is asked for only when the request targets such a scene; for other requests the flag
    // stays true without a query.
    if (proposal_targets_lmu_scene(*claimed.request, document->scenes)) {
        context.lmu_supported = host.scenes()->lmu_supported();
    }
    auto plan = overlay_proposal_check(*claimed.request, context);
    if (!plan) return decided(guard, host.finish_proposal_failed(id, std::move(plan.error())));
    // The revision is the same here, so a different result comes from the situation, for example a
    // monitor whose size changed. Writing it would give the driver something other than the stored
    // preview, so the proposal becomes stale.
    if (scene_documents_differ(claimed.preview, plan->preview)) {
        ProposalIssue displays = conflict;
        displays.detail = "displays";
        return decided(guard, host.finish_proposal_stale(id, {displays}));
    }
    const std::optional<bool> overlays_switch = overlays_switch_of(plan->actions);
    // Through the store's commit, so the change is written and published, not only planned.
    auto committed = host.scenes()->commit_scene_actions(document->revision, plan->actions);
    // The commit names the revision read above. An edit that lands between that read and this
    // write shows up as a conflict and makes the proposal stale; other store errors are recorded
    // as failed.
    if (!committed) {
        if (committed.error() == readout::SceneStoreError::RevisionConflict) {
            return decided(guard, host.finish_proposal_stale(id, {conflict}));
        }
        return decided(guard, host.finish_proposal_failed(id, {unavailable()}));
    }
    // The changes are copied because they are needed again below if the view is gone. The document
    // is moved from and must not be read after this.
    AppliedScenes applied{.actions = plan->actions, .changes = plan->changes, .before = std::move(*document),
                          .after = std::move(*committed)};
    auto view = host.finish_scene_applied(id, std::move(applied));
    // The decided helper is not used here: it would answer NotFound for an empty view, although
    // the change is already written.
    guard.decided();
    if (!view) {
        // Evicted while it was written: the driver still learns it was applied.
        view = claimed.view;
        view->state = ProposalStatus::Applied;
        view->changes = plan->changes;
        view->issues.clear();
    }
    // Comes last, so the overlays are switched only for a change that was committed; the stale and
    // failed paths return before it.
    apply_overlays_switch(service, overlays_switch);
    return std::move(*view);
}

// Runs a job on the blocking pool; one that throws answers "unavailable".
template <class Job>
Task<Reply> on_pool(Job job) {
    // The job is owned by this coroutine and then by the closure on the pool, so the shared
    // pointers it captured keep the host and the service alive until the work is done.
    auto blocking = core::async::Runtime::shared().blocking_executor();
    auto run = [job = std::move(job)]() mutable -> Reply {
        try {
            return job();
        } catch (...) {
            return std::unexpected(code("unavailable"));
        }
    };
    co_return co_await core::async::run_blocking(std::move(blocking), std::move(run));
}

// Starts as an array, so an empty list is answered as [] and not as null. The order is the one the
// host gave.
Json views_json(const std::vector<ProposalView>& views) {
    Json out = Json::array();
    for (const ProposalView& view : views) out.push_back(proposal_view_json(view));
    return out;
}

// Goes through the text of the document serializer and parses it back, so the answer has the same
// shape as that serializer's output.
Json document_or_null(const std::optional<readout::SceneSettings>& document) {
    return document ? Json::parse(readout::serialize_scene_document(*document)) : Json(nullptr);
}

}  // namespace proposal_commands
}  // namespace

std::expected<ProposalView, AcceptRefusal> accept_overlay_proposal_task(ProposalHost& host, OverlayService* service,
                                                                        const ProposalSituation& situation,
                                                                        std::string_view id) {
    using namespace proposal_commands;
    // Read before the claim, so an id with no readable detail is answered NotFound without
    // touching the proposal's state.
    const auto detail = host.read_proposal_detail(id, situation.car_location);
    if (!detail) return std::unexpected(refusal(AcceptAnswer::NotFound));
    auto claimed = host.claim_proposal(id);
    if (!claimed) return std::unexpected(miss_refusal(claimed.error()));
    // Made right after the claim and outside the try block, so it covers the catch below as well
    // as exceptions that pass through this function.
    ClaimGuard guard(host, std::string(id));
    try {
        if (claimed->view.kind == ProposalKind::Runtime) return accept_runtime(host, service, situation, *claimed, guard);
        return accept_scene(host, service, situation, *claimed, guard);
    } catch (const ServiceStopped&) {
        // Other exceptions are not caught here; when called through accept_overlay_proposal,
        // on_pool turns them into "unavailable" too.
        return std::unexpected(refusal(AcceptAnswer::Unavailable));
    }
}

Json accept_refusal_json(const AcceptRefusal& refusal) {
    using namespace proposal_commands;
    switch (refusal.answer) {
        case AcceptAnswer::NotFound: return code("notFound");
        case AcceptAnswer::NotPending: {
            Json out = code("notPending");
            // The name is looked up by the enum's value, so the names must keep the order of
            // ProposalStatus.
            out["state"] = std::string(proposal_status_names[static_cast<std::size_t>(refusal.state)]);
            return out;
        }
        case AcceptAnswer::Unavailable: return code("unavailable");
        case AcceptAnswer::Refused: {
            Json out = code("refused");
            out["issues"] = proposal_issues_json(refusal.issues);
            return out;
        }
    }
    // Reached only for a value outside the enumerators, since each case above returns.
    return code("unavailable");
}

Json proposal_detail_json(const ProposalDetail& detail) {
    using namespace proposal_commands;
    Json out = Json::object();
    out["proposal"] = proposal_view_json(detail.view);
    out["before"] = document_or_null(detail.before);
    out["after"] = document_or_null(detail.after);
    out["driving"] = std::string(car_location_name(detail.driving));
    out["currentRevision"] = core::optional_json(detail.current_revision);
    return out;
}

Task<ipc::Reply> get_pending_overlay_proposals(std::shared_ptr<ProposalHost> host, std::string window) {
    using namespace proposal_commands;
    // Tested before the host is used, so another window learns nothing about the proposals, not
    // even whether an id exists.
    if (window != kMainWindowLabel) co_return std::unexpected(code("permissionDenied"));
    co_return views_json(host->pending_proposals());
}

Task<ipc::Reply> get_overlay_proposals(std::shared_ptr<ProposalHost> host, std::string window,
                                       std::string conversation_id) {
    using namespace proposal_commands;
    if (window != kMainWindowLabel) co_return std::unexpected(code("permissionDenied"));
    co_return views_json(host->list_conversation_proposals(conversation_id));
}

Task<ipc::Reply> get_overlay_proposal(std::shared_ptr<ProposalHost> host, std::string window, std::string id,
                                      ReadProposalSituation situation) {
    using namespace proposal_commands;
    if (window != kMainWindowLabel) co_return std::unexpected(code("permissionDenied"));
    auto job = [host = std::move(host), id = std::move(id), situation = std::move(situation)]() -> Reply {
        // The situation is read inside the job because the reader may block.
        const CarLocation driving = situation().car_location;
        auto detail = host->read_proposal_detail(id, driving);
        if (!detail) return std::unexpected(code("notFound"));
        return proposal_detail_json(*detail);
    };
    co_return co_await on_pool(std::move(job));
}

Task<ipc::Reply> accept_overlay_proposal(std::shared_ptr<ProposalHost> host, std::shared_ptr<OverlayService> service,
                                         std::string window, std::string id, ReadProposalSituation situation) {
    using namespace proposal_commands;
    if (window != kMainWindowLabel) co_return std::unexpected(code("permissionDenied"));
    auto job = [host = std::move(host), service = std::move(service), id = std::move(id),
                situation = std::move(situation)]() -> Reply {
        // The situation is read once and handed down by reference, so all checks of this accept
        // judge the same displays and location.
        auto accepted = accept_overlay_proposal_task(*host, service.get(), situation(), id);
        if (!accepted) return std::unexpected(accept_refusal_json(accepted.error()));
        return proposal_view_json(*accepted);
    };
    co_return co_await on_pool(std::move(job));
}

Task<ipc::Reply> discard_overlay_proposal(std::shared_ptr<ProposalHost> host, std::string window, std::string id) {
    using namespace proposal_commands;
    if (window != kMainWindowLabel) co_return std::unexpected(code("permissionDenied"));
    // Discarding takes no claim here. A miss is answered by the same mapping as for an accept, so
    // both commands report notFound and notPending alike.
    auto discarded = host->discard_proposal(id);
    if (!discarded) co_return std::unexpected(accept_refusal_json(miss_refusal(discarded.error())));
    co_return proposal_view_json(*discarded);
}

}  // namespace zv::overlays
