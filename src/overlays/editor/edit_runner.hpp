#pragma once

// Runs one placement operation: checks the caller, fixes its deadline (15 s
// for a begin, which waits for the game's window, 2 s for the others), lets
// one operation in at a time, and runs it on the blocking pool, where it
// re-checks that the placement still holds before and after its job
// touches the draft.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "core/async.hpp"
#include "overlays/editor/edit_operations.hpp"
#include "overlays/editor/edit_session.hpp"

namespace zv::overlays {

inline constexpr std::chrono::seconds kBeginDeadline{15};
inline constexpr std::chrono::seconds kEditDeadline{2};
inline constexpr std::chrono::milliseconds kBeginPollInterval{50};

struct BeginOperation {
    BeginRequest request;
    std::optional<EditorPresentation> presentation;
};
struct UndoOperation {
    RevisionRequest request;
};
struct CommitOperation {
    RevisionRequest request;
};
using EditOperationJob = std::variant<BeginOperation, UpdateRequest, UndoOperation, CommitOperation>;

// What the operation reads and writes beside the host; held for as long as
// an operation that outlived its caller still runs.
struct EditOperationServices {
    PlacementFrameSource frames;
    std::shared_ptr<readout::SceneRepository> scenes;
    std::shared_ptr<SimWindowObserver> observer;
    std::shared_ptr<const std::atomic<std::uint64_t>> overlay_state;

    PlacementServices placement() const { return {frames, *scenes, *observer, *overlay_state}; }
};

// The fresh state after the job, or why it was refused.
core::async::Task<std::expected<OverlayEditState, OverlayEditRefusal>> run_overlay_edit_operation(
    std::shared_ptr<OverlayEditorHost> host, EditOperationServices services, EditOperationJob job,
    std::string window_label, core::async::Executor blocking);

}  // namespace zv::overlays
