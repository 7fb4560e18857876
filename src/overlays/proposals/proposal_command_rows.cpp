/*
 * Builds the table that binds the proposal commands to small adapters, each started as a task. The
 * adapters share one template, which decodes an optional text argument, fetches the proposal host
 * and then calls the matching function from proposal_commands with the calling window's label.
 * Showing and accepting a proposal also need the present displays and car location, so those two
 * receive a reader that is run later, inside the command's own job. The services are captured by
 * reference along the whole path and must outlive the tasks started here.
 */
#include "overlays/proposals/proposal_command_rows.hpp"

#include "core/hash.hpp"
#include "core/try.hpp"
#include "overlays/delivery/desktop_connection.hpp"
#include "overlays/proposals/proposal_commands.hpp"
#include "readout/scene/scene_repository.hpp"

#include <algorithm>
#include <array>

namespace zv::overlays {

namespace {

using core::Json;
using core::async::Task;
using ipc::ExecutionClass;
using ipc::Invocation;
using ipc::Reply;

constexpr ipc::CommandOwner kProposalOwner = ipc::CommandOwner::overlay_editor;

// The monitors as the proposals measure scenes on them, under the ids the
// displays list gives them; none when the desktop cannot list them.
std::vector<PlacementDisplay> proposal_displays(const OverlayServices& services) {
    // Stays empty when there is no repository or its snapshot fails. The monitors are still listed
    // then, only with no sims against them.
    readout::SceneDocumentHandle scenes;
    if (auto repository = services.scenes.get()) {
        if (auto snapshot = repository->scene_document_snapshot()) scenes = *snapshot;
    }
    const auto desktop = overlay_desktop();
    auto monitors = enumerate_overlay_displays(desktop.get(), {});
    std::vector<PlacementDisplay> displays;
    if (!monitors) return displays;
    for (const MonitorInfo& m : *monitors) {
        // The id is a hash of the device name, so it can't be compared with a scene's monitor_id,
        // which holds the plain name. Sizes are clamped at 0 before the cast, because a width of
        // -1 would otherwise become 4294967295.
        PlacementDisplay display{.id = core::sha256_hex(m.deviceName), .sims = {}, .scale_factor = m.scale,
                                 .width = static_cast<std::uint32_t>(std::max(0, m.width)),
                                 .height = static_cast<std::uint32_t>(std::max(0, m.height)),
                                 .primary = m.primary};
        if (scenes) {
            for (const readout::Scene& scene : scenes->scenes) {
                // Matches on the plain device name, not on display.id. The search keeps a sim from
                // being listed twice: two scenes of the same sim on this monitor add one entry, in
                // the order first met.
                if (scene.viewport && scene.viewport->monitor_id == m.deviceName &&
                    std::ranges::find(display.sims, scene.sim) == display.sims.end()) {
                    display.sims.push_back(scene.sim);
                }
            }
        }
        displays.push_back(std::move(display));
    }
    return displays;
}

// The returned reader looks everything up anew on each call, so its answer describes the moment of
// the call and not the moment the command arrived. It holds only a reference to the services.
ReadProposalSituation situation_reader(OverlayServices& services) {
    return [&services] {
        const auto front_end = services.front_end.get();
        // The location is Unknown both when there is no front end and when the front end has no
        // car_location function set, since calling an empty one would throw.
        return ProposalSituation{.displays = proposal_displays(services),
                                 .car_location = front_end && front_end->car_location ? front_end->car_location()
                                                                                      : CarLocation::Unknown};
    };
}

// What the decoding step hands to the body. The text stays empty for a command that takes no
// argument.
struct HostArgs {
    std::shared_ptr<ProposalHost> host;
    std::string text;
};

// The one text argument the command takes (none for the pending list), then the proposal host.
template <auto Key>
std::expected<HostArgs, Json> host_and(const OverlayServices& services, const Invocation& call) {
    HostArgs args;
    // With a null key this branch is not compiled in, so no argument is looked for. With a key, a
    // missing or malformed argument ends the function here, before the host is asked for.
    if constexpr (Key != nullptr) args.text = ZV_TRY(ipc::json_arg<std::string>(call, Key));
    args.host = ZV_TRY(ipc::held_arg(services.proposals, call, "host"));
    return args;
}

// A typed null, so that it can be passed as the auto template parameter and be compared with
// nullptr in host_and.
constexpr const char* kNoKey = nullptr;
// The keys are named arrays because a string literal can't be a template argument, while an array
// with static storage can.
constexpr const char kIdKey[] = "id";
constexpr const char kConversationKey[] = "conversationId";

// The arguments decoded before the body runs; the body gets the services, them and the calling window.
template <auto Key, class Body>
void proposal_command(OverlayServices& services, Invocation&& inv, Body body) {
    ipc::spawn_command_task(
        std::move(inv), [&services](const Invocation& call) { return host_and<Key>(services, call); },
        [&services, body](HostArgs args, Invocation& call) -> Task<Reply> {
            // This lambda is no coroutine; it passes on the task the body returns. The command
            // functions take their parameters by value, so those live in the coroutine's own frame
            // and nothing dangles once args is gone.
            return body(services, std::move(args), call.window_label);
        });
}

void pending_proposals_command(OverlayServices& services, Invocation&& inv) {
    // No key is decoded here, so args.text is empty and is not passed on.
    proposal_command<kNoKey>(services, std::move(inv), [](OverlayServices&, HostArgs args, std::string window) {
        return get_pending_overlay_proposals(std::move(args.host), std::move(window));
    });
}

void proposals_command(OverlayServices& services, Invocation&& inv) {
    proposal_command<kConversationKey>(services, std::move(inv), [](OverlayServices&, HostArgs args, std::string window) {
        return get_overlay_proposals(std::move(args.host), std::move(window), std::move(args.text));
    });
}

void proposal_command_of_id(OverlayServices& services, Invocation&& inv) {
    proposal_command<kIdKey>(services, std::move(inv), [](OverlayServices& s, HostArgs args, std::string window) {
        // Showing a proposal needs the reader as well, because the detail states where the car is
        // at the time of the answer.
        return get_overlay_proposal(std::move(args.host), std::move(window), std::move(args.text), situation_reader(s));
    });
}

void accept_proposal_command(OverlayServices& services, Invocation&& inv) {
    proposal_command<kIdKey>(services, std::move(inv), [](OverlayServices& s, HostArgs args, std::string window) {
        // The service is fetched when the body runs and is then held by the shared pointer the
        // command takes, so it lives until the accept is done. The accept of a runtime proposal
        // has its own answer for a null service.
        return accept_overlay_proposal(std::move(args.host), s.service.get(), std::move(window), std::move(args.text),
                                       situation_reader(s));
    });
}

void discard_proposal_command(OverlayServices& services, Invocation&& inv) {
    proposal_command<kIdKey>(services, std::move(inv), [](OverlayServices&, HostArgs args, std::string window) {
        return discard_overlay_proposal(std::move(args.host), std::move(window), std::move(args.text));
    });
}

}  // namespace

// The span points into a static array that is built on the first call and kept until the program
// ends, so callers may hold on to it.
std::span<const ipc::CommandRowOf<OverlayServices>> overlay_proposal_command_rows() {
    // The size is part of the type: a sixth row does not compile until the 5 is raised. The answer
    // texts are written by hand, and the codes they name are produced in proposal_commands.cpp, so
    // a new reject code has to be added in both places.
    static const std::array<ipc::CommandRowOf<OverlayServices>, 5> rows = {{
        {"get_pending_overlay_proposals", kProposalOwner, ExecutionClass::task, pending_proposals_command,
         {.summary = "Every engineer overlay proposal still waiting for the driver, oldest first.",
          .answer = "ProposalView[]; rejects with {code: \"permissionDenied\"}",
          .events = "divuved-overlay-proposals-changed"}},
        {"get_overlay_proposals", kProposalOwner, ExecutionClass::task, proposals_command,
         {.summary = "Every overlay proposal of one engineer conversation, in any state, oldest first.",
          .args = "conversationId: string",
          .answer = "ProposalView[]; rejects with {code: \"permissionDenied\"}",
          .events = "divuved-overlay-proposals-changed"}},
        {"get_overlay_proposal", kProposalOwner, ExecutionClass::task, proposal_command_of_id,
         {.summary = "One overlay proposal with the scene documents before and after it, where the car is and "
                     "the current scene revision.",
          .args = "id: string",
          .answer = "{proposal, before, after, driving, currentRevision}; rejects with {code: \"permissionDenied\" | "
                    "\"notFound\" | \"unavailable\"}",
          .events = "divuved-overlay-proposals-changed"}},
        {"accept_overlay_proposal", kProposalOwner, ExecutionClass::task, accept_proposal_command,
         {.summary = "Carries out an overlay proposal now: arms or hides the overlays, or writes its scene "
                     "change against the revision it was made on.",
          .args = "id: string",
          .answer = "ProposalView (applied, failed or stale); rejects with {code: \"permissionDenied\" | \"notFound\" "
                    "| \"notPending\", state | \"refused\", issues | \"unavailable\"}",
          .events = "divuved-overlay-proposals-changed, divuved-overlay-scenes-changed"}},
        {"discard_overlay_proposal", kProposalOwner, ExecutionClass::task, discard_proposal_command,
         {.summary = "Discards a waiting overlay proposal.",
          .args = "id: string",
          .answer = "ProposalView; rejects with {code: \"permissionDenied\" | \"notFound\" | \"notPending\", state}",
          .events = "divuved-overlay-proposals-changed"}},
    }};
    return rows;
}

}  // namespace zv::overlays
