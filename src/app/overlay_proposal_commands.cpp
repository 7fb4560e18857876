/*
 * Answers five IPC commands by decoding the call's arguments and passing them to the overlay
 * proposal functions in `overlays`. The handlers differ in the key they read and the function they
 * call; the shared path is proposal_command, which runs host_and first and the handler's body only
 * on its result. The body gets the proposal host, the optional text and the calling window's
 * label, all by value. Showing and accepting a proposal also take a reader of the present
 * situation: the displays with the sims that have scenes on them, and where the car is. The
 * handlers and the reader keep references to Services, so it must outlive every command started
 * here.
 */
#include "app/overlay_proposal_commands.hpp"

#include "app/live_host_start.hpp"
#include "app/overlay_window_commands.hpp"
#include "app/services.hpp"
#include "core/hash.hpp"
#include "core/try.hpp"
#include "overlays/delivery/displays.hpp"
#include "overlays/proposals/proposal_commands.hpp"

#include <algorithm>
#include <variant>

namespace zv::app {

namespace {

using core::async::Task;

constexpr CommandOwner kProposalOwner = CommandOwner::overlay_editor;

// The monitors as the proposals measure scenes on them, under the ids the
// displays list gives them; none when the desktop cannot list them.
std::vector<overlays::PlacementDisplay> proposal_displays(const Services& services) {
    // Stays empty when there is no scene repository or its snapshot fails. The displays are still
    // listed then, only without sims.
    readout::SceneDocumentHandle scenes;
    if (auto repository = services.overlay_scenes.get()) {
        if (auto snapshot = repository->scene_document_snapshot()) scenes = *snapshot;
    }
    const auto desktop = overlay_desktop();
    auto monitors = overlays::enumerate_overlay_displays(desktop.get(), {});
    std::vector<overlays::PlacementDisplay> displays;
    // A failed listing gives the same empty vector as a desktop without monitors; the caller
    // cannot tell the two apart.
    if (!monitors) return displays;
    for (const overlays::MonitorInfo& m : *monitors) {
        // The id is the hash of the device name, while scenes store the plain device name, so the
        // match below compares `m.deviceName` and not `display.id`. Width and height are raised to
        // zero before the cast, because a negative value would wrap: -1 would become 4294967295.
        overlays::PlacementDisplay display{.id = core::sha256_hex(m.deviceName), .sims = {}, .scale_factor = m.scale,
                                           .width = static_cast<std::uint32_t>(std::max(0, m.width)),
                                           .height = static_cast<std::uint32_t>(std::max(0, m.height)),
                                           .primary = m.primary};
        if (scenes) {
            for (const readout::Scene& scene : scenes->scenes) {
                // A scene without a viewport belongs to no monitor and is passed over. The search
                // keeps each sim once per display: three scenes for sims A, B and A on one monitor
                // give A, B in the order of the document.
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

// Returns a function rather than a finished situation, so displays, scenes and car location are
// read anew whenever the proposal code calls it, not when the command arrives. It holds only a
// reference to the services.
overlays::ReadProposalSituation situation_reader(Services& services) {
    return [&services] {
        return overlays::ProposalSituation{
            .displays = proposal_displays(services),
            .car_location = static_cast<overlays::CarLocation>(read_car_location(services))};
    };
}

// What a handler's body receives: the shared pointer keeps the host alive while the command works
// with it, and `text` stays empty for the command that reads no argument.
struct HostArgs {
    std::shared_ptr<overlays::ProposalHost> host;
    std::string text;
};

// The one text argument the command takes (none for the pending list), then the proposal host.
template <auto Key>
std::expected<HostArgs, Json> host_and(const Services& services, const Invocation& call) {
    HostArgs args;
    if constexpr (Key != nullptr) args.text = ZV_TRY(json_arg<std::string>(call, Key));
    args.host = ZV_TRY(held_arg(services.overlay_proposals, call, "host"));
    return args;
}

constexpr const char* kNoKey = nullptr;
// The keys are named arrays because a string literal cannot itself be a template argument. They
// must match the argument names the command rows state for callers.
constexpr const char kIdKey[] = "id";
constexpr const char kConversationKey[] = "conversationId";

// The arguments decoded before the body runs; the body gets the services, them and the calling window.
template <auto Key, class Body>
void proposal_command(Services& services, Invocation&& inv, Body body) {
    spawn_command_task(
        std::move(inv), [&services](const Invocation& call) { return host_and<Key>(services, call); },
        [&services, body](HostArgs args, Invocation& call) -> Task<Reply> {
            return body(services, std::move(args), call.window_label);
        });
}

void get_pending_overlay_proposals(Services& services, Invocation&& inv) {
    proposal_command<kNoKey>(services, std::move(inv), [](Services&, HostArgs args, std::string window) {
        return overlays::get_pending_overlay_proposals(std::move(args.host), std::move(window));
    });
}

void get_overlay_proposals(Services& services, Invocation&& inv) {
    proposal_command<kConversationKey>(services, std::move(inv), [](Services&, HostArgs args, std::string window) {
        return overlays::get_overlay_proposals(std::move(args.host), std::move(window), std::move(args.text));
    });
}

// The situation reader is handed over along with the id, since the answer also tells where the car
// is and shows scenes as they stand.
void get_overlay_proposal(Services& services, Invocation&& inv) {
    proposal_command<kIdKey>(services, std::move(inv), [](Services& s, HostArgs args, std::string window) {
        return overlays::get_overlay_proposal(std::move(args.host), std::move(window), std::move(args.text),
                                              situation_reader(s));
    });
}

// The one handler that passes the overlay service too, because accepting can arm or hide overlays,
// which the proposal host is not asked to do alone.
void accept_overlay_proposal(Services& services, Invocation&& inv) {
    proposal_command<kIdKey>(services, std::move(inv), [](Services& s, HostArgs args, std::string window) {
        return overlays::accept_overlay_proposal(std::move(args.host), s.overlay_service.get(), std::move(window),
                                                 std::move(args.text), situation_reader(s));
    });
}

void discard_overlay_proposal(Services& services, Invocation&& inv) {
    proposal_command<kIdKey>(services, std::move(inv), [](Services&, HostArgs args, std::string window) {
        return overlays::discard_overlay_proposal(std::move(args.host), std::move(window), std::move(args.text));
    });
}

}  // namespace

// Each row ties a command name to its handler, and its `args` must agree with the key that handler
// reads: none for the pending list, `conversationId` for one conversation, `id` for the rest.
// Accepting is the row that also names the scenes event, as it may write a scene.
std::vector<CommandRow> overlay_proposal_command_rows() {
    return {
        {"get_pending_overlay_proposals", kProposalOwner, ExecutionClass::task, get_pending_overlay_proposals,
         {.summary = "Every engineer overlay proposal still waiting for the driver, oldest first.",
          .answer = "ProposalView[]; rejects with {code: \"permissionDenied\"}",
          .events = "divuved-overlay-proposals-changed"}},
        {"get_overlay_proposals", kProposalOwner, ExecutionClass::task, get_overlay_proposals,
         {.summary = "Every overlay proposal of one engineer conversation, in any state, oldest first.",
          .args = "conversationId: string",
          .answer = "ProposalView[]; rejects with {code: \"permissionDenied\"}",
          .events = "divuved-overlay-proposals-changed"}},
        {"get_overlay_proposal", kProposalOwner, ExecutionClass::task, get_overlay_proposal,
         {.summary = "One overlay proposal with the scene documents before and after it, where the car is and "
                     "the current scene revision.",
          .args = "id: string",
          .answer = "{proposal, before, after, driving, currentRevision}; rejects with {code: \"permissionDenied\" | "
                    "\"notFound\" | \"unavailable\"}",
          .events = "divuved-overlay-proposals-changed"}},
        {"accept_overlay_proposal", kProposalOwner, ExecutionClass::task, accept_overlay_proposal,
         {.summary = "Carries out an overlay proposal now: arms or hides the overlays, or writes its scene "
                     "change against the revision it was made on.",
          .args = "id: string",
          .answer = "ProposalView (applied, failed or stale); rejects with {code: \"permissionDenied\" | \"notFound\" "
                    "| \"notPending\", state | \"refused\", issues | \"unavailable\"}",
          .events = "divuved-overlay-proposals-changed, divuved-overlay-scenes-changed"}},
        {"discard_overlay_proposal", kProposalOwner, ExecutionClass::task, discard_overlay_proposal,
         {.summary = "Discards a waiting overlay proposal.",
          .args = "id: string",
          .answer = "ProposalView; rejects with {code: \"permissionDenied\" | \"notFound\" | \"notPending\", state}",
          .events = "divuved-overlay-proposals-changed"}},
    };
}

}  // namespace zv::app
