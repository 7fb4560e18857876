#pragma once

// The engineer's overlay proposals of this run, in memory only: each waits
// for the driver as pending and ends in exactly one final status. The store
// expires and stales what it holds whenever it is read or written, and tells
// its listener of every change once the lock is released. An accept or a
// discard claims a proposal first, so its decision has one writer without
// the lock being held across the work.

#include "core/async.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "overlays/proposals/proposal_check.hpp"
#include "overlays/proposals/proposal_request.hpp"
#include "overlays/controller/runtime_status.hpp"
#include "readout/scene/scene_repository.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::overlays {

enum class ProposalStatus : std::uint8_t { Pending, Applied, Discarded, Stale, Superseded, Withdrawn, Failed, Expired };

inline constexpr std::array<std::string_view, 8> proposal_status_names{
    "pending", "applied", "discarded", "stale", "superseded", "withdrawn", "failed", "expired"};

enum class ProposalKind : std::uint8_t { Scene, Runtime };

inline constexpr std::size_t kMaxStoredProposals = 64;
inline constexpr std::chrono::seconds kProposalLifetime{3600};

struct ProposalView {
    std::optional<std::uint64_t> base_revision;
    std::optional<OverlayRuntimeStatus> observed_runtime;
    std::string id;
    std::string conversation_id;
    std::string turn_id;
    std::vector<std::string> scene_ids;
    std::vector<ProposalChange> changes;
    ProposalIssues issues;
    std::optional<std::string> note;
    std::uint64_t created_at_ms = 0;
    ProposalKind kind = ProposalKind::Scene;
    bool destructive = false;
    std::optional<RuntimeAction> runtime_action;
    ProposalStatus state = ProposalStatus::Pending;
};

// Keys in the front end's order; "runtimeAction", "baseRevision", "note" and
// "observedRuntime" left out when none.
core::Json proposal_view_json(const ProposalView& view);

struct ProposalOrigin {
    std::string conversation_id;
    std::string turn_id;
    // The engineer scope (account, environment, workspace) the proposal was made in.
    std::string scope_key;
};

// What a claim lends the accept: the view and what there is to apply.
struct ClaimedProposal {
    ProposalView view;
    std::optional<SceneRequest> request;
    std::optional<readout::SceneSettings> preview;
};

struct ProposalDetail {
    ProposalView view;
    std::optional<readout::SceneSettings> before;
    std::optional<readout::SceneSettings> after;
    std::optional<std::uint64_t> current_revision;
    CarLocation driving = CarLocation::Unknown;
};

// Not found, or not pending with the status (a claimed proposal answers pending).
struct ProposalMiss {
    bool found = false;
    ProposalStatus state = ProposalStatus::Pending;
};

// What an applied scene proposal did.
struct AppliedScenes {
    std::vector<readout::SceneAction> actions;
    std::vector<ProposalChange> changes;
    readout::SceneSettings before;
    readout::SceneSettings after;
};

class ProposalHost {
public:
    using Listener = std::function<void(const std::string& id, ProposalStatus status)>;

    ProposalHost(std::shared_ptr<readout::SceneRepository> scenes, std::shared_ptr<const core::Clock> clock);

    void set_listener(Listener listener);

    // Checks and stores a new proposal as pending; the displays and car
    // location are the proposal context of this moment.
    std::expected<ProposalView, ProposalIssues> submit_overlay_proposal(const ProposalRequest& request,
                                                                        const ProposalOrigin& origin,
                                                                        const std::vector<PlacementDisplay>& displays,
                                                                        CarLocation car_location);

    std::vector<ProposalView> list_conversation_proposals(std::string_view conversation_id);
    // Every pending proposal, claimed ones too.
    std::vector<ProposalView> pending_proposals();
    std::optional<ProposalDetail> read_proposal_detail(std::string_view id, CarLocation driving);

    std::expected<ClaimedProposal, ProposalMiss> claim_proposal(std::string_view id);
    // Back to waiting; announces nothing.
    void release_proposal_claim(std::string_view id);
    std::optional<ProposalView> finish_proposal_failed(std::string_view id, ProposalIssues issues,
                                                       std::optional<OverlayRuntimeStatus> observed = {});
    std::optional<ProposalView> finish_proposal_stale(std::string_view id, ProposalIssues issues);
    std::optional<ProposalView> finish_runtime_applied(std::string_view id, OverlayRuntimeStatus observed);
    std::optional<ProposalView> finish_scene_applied(std::string_view id, AppliedScenes applied);
    std::expected<ProposalView, ProposalMiss> discard_proposal(std::string_view id);

    // A pending, unclaimed proposal becomes withdrawn: one by id, or every one of a scope.
    void withdraw_proposal(std::string_view id);
    void withdraw_scope(std::string_view scope_key);

    std::optional<std::uint64_t> current_scene_revision() const;
    std::expected<readout::SceneSettings, readout::SceneStoreError> read_scene_document() const;
    const std::shared_ptr<readout::SceneRepository>& scenes() const { return scenes_; }
    const core::Clock& clock() const { return *clock_; }

private:
    struct Stored {
        ProposalView view;
        std::vector<readout::SceneAction> planned;
        std::string scope_key;
        std::optional<SceneRequest> request;
        std::optional<readout::SceneSettings> before;
        std::optional<readout::SceneSettings> after;
        core::MonotonicTime created;
        bool claimed = false;
    };
    using Changes = std::vector<std::pair<std::string, ProposalStatus>>;

    void refresh(std::vector<Stored>& store, core::MonotonicTime now, std::optional<std::uint64_t> revision,
                 Changes& changes) const;
    void announce(const Changes& changes);
    template <class Finish>
    std::optional<ProposalView> finish(std::string_view id, Finish finish);
    template <class Pick>
    void withdraw_where(Pick pick);
    // The views of the proposals `pick` keeps, after the store is brought up to date.
    template <class Pick>
    std::vector<ProposalView> views_where(Pick pick);

    std::shared_ptr<readout::SceneRepository> scenes_;
    std::shared_ptr<const core::Clock> clock_;
    core::async::Mutex<std::vector<Stored>> store_;
    core::async::Mutex<std::shared_ptr<const Listener>> listener_;
};

// "op_" and a version-4 UUID's 32 hex digits.
std::string new_proposal_id();

// Whether `a` is absent or differs from `b` anywhere.
bool scene_documents_differ(const std::optional<readout::SceneSettings>& a, const readout::SceneSettings& b);

}  // namespace zv::overlays
