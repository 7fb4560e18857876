#pragma once

// What the overlays' IPC commands are bound to: the overlay services, each
// placed once (the scene store, the proposals and the editor with its window
// at setup, the overlay service when the live host starts it), and what the
// commands take of the rest of the program, given once at start.

#include "ipc/invocation.hpp"
#include "ipc/slot.hpp"
#include "overlays/delivery/displays.hpp"
#include "overlays/editor/placement_context.hpp"
#include "overlays/proposals/proposal_check.hpp"

#include <functional>

namespace zv::readout {
class SceneRepository;
}  // namespace zv::readout

namespace zv::overlays {

class OverlayService;
class OverlayEditorHost;
class OverlayEditorWindowController;
class ProposalHost;

// The program's side of the commands: the live frame a placement reads, where
// the driver's car is, and the monitors' names as the shell that delivered a
// call knows them. Without one, or with a part left empty, a command reads
// no frame, the car's place as unknown and no names.
struct OverlayFrontEnd {
    PlacementFrameSource live_frame;
    // May block: asked on the blocking pool.
    std::function<CarLocation()> car_location;
    // Asked on the blocking pool for the call, whose shell it reads; may wait for the shell's main thread.
    std::function<FriendlyNames(const ipc::Invocation&)> monitor_names;
};

struct OverlayServices {
    // The overlay scene store, opened once at start-up (also when it is unavailable).
    ipc::Slot<readout::SceneRepository> scenes;
    // The engineer's overlay proposals of this run, over the scene store.
    ipc::Slot<ProposalHost> proposals;
    // The overlay service, while the overlays run.
    ipc::Slot<OverlayService> service;
    // The one placement editor of the process, made with the scene store.
    ipc::Slot<OverlayEditorHost> editor;
    // Its window over the simulator's, made with it; the watcher starts with the overlay service.
    ipc::Slot<OverlayEditorWindowController> editor_window;
    ipc::Slot<OverlayFrontEnd> front_end;
};

}  // namespace zv::overlays
