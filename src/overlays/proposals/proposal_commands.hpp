#pragma once

// The driver's side of the engineer's proposals: accepting one (carried out
// against the situation of this moment, on the blocking pool) and the five
// commands of the main window that list, show, accept and discard them.

#include "core/async.hpp"
#include "core/json.hpp"
#include "ipc/command.hpp"
#include "overlays/controller/app_host.hpp"
#include "overlays/proposals/proposal_store.hpp"

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zv::overlays {

// What proposals are judged against now: the displays and where the car is.
struct ProposalSituation {
    std::vector<PlacementDisplay> displays;
    CarLocation car_location = CarLocation::Unknown;
};

// May block (the car location is retried): called on the blocking pool.
using ReadProposalSituation = std::function<ProposalSituation()>;

// How long an arm or hide waits to see the overlays follow, and how often it looks.
inline constexpr std::chrono::milliseconds kRuntimeObserveLimit{2000};
inline constexpr std::chrono::milliseconds kRuntimeObserveStep{100};

enum class AcceptAnswer : std::uint8_t { NotFound, NotPending, Unavailable, Refused };

struct AcceptRefusal {
    AcceptAnswer answer = AcceptAnswer::NotFound;
    ProposalStatus state = ProposalStatus::Pending;
    ProposalIssues issues;
};

// The proposal's view after the decision (applied, failed or stale), or why
// nothing was decided. Every path that claimed the proposal ends the claim,
// also when the work throws or the overlay service stops under it.
std::expected<ProposalView, AcceptRefusal> accept_overlay_proposal_task(ProposalHost& host, OverlayService* service,
                                                                        const ProposalSituation& situation,
                                                                        std::string_view id);

// {"code": ...} with "state" for notPending and "issues" for refused.
core::Json accept_refusal_json(const AcceptRefusal& refusal);

// {"proposal", "before", "after", "driving", "currentRevision"}.
core::Json proposal_detail_json(const ProposalDetail& detail);

core::async::Task<ipc::Reply> get_pending_overlay_proposals(std::shared_ptr<ProposalHost> host, std::string window);
core::async::Task<ipc::Reply> get_overlay_proposals(std::shared_ptr<ProposalHost> host, std::string window,
                                                    std::string conversation_id);
core::async::Task<ipc::Reply> get_overlay_proposal(std::shared_ptr<ProposalHost> host, std::string window,
                                                   std::string id, ReadProposalSituation situation);
core::async::Task<ipc::Reply> accept_overlay_proposal(std::shared_ptr<ProposalHost> host,
                                                      std::shared_ptr<OverlayService> service, std::string window,
                                                      std::string id, ReadProposalSituation situation);
core::async::Task<ipc::Reply> discard_overlay_proposal(std::shared_ptr<ProposalHost> host, std::string window,
                                                       std::string id);

}  // namespace zv::overlays
