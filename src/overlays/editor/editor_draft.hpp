#pragma once

// The overlay editor's host state as its editor window reads it, and the two
// questions the editor's window worker asks before and between the steps that
// create, fill, show and focus the window: is a prepared draft still current,
// and does it still describe the edit the host holds. Neither ever waits.

#include "core/clock.hpp"
#include "core/simulator_kind.hpp"
#include "overlays/editor/editor_refusal.hpp"
#include "overlays/editor/placement_context.hpp"
#include "readout/scene/scene_document.hpp"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <semaphore>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zv::overlays {

// A monotonic instant in whole seconds and nanoseconds of the clock's epoch.
struct MonotonicInstant {
    std::uint64_t seconds = 0;
    std::uint32_t nanoseconds = 0;

    friend bool operator==(const MonotonicInstant&, const MonotonicInstant&) = default;
};

MonotonicInstant monotonic_instant(core::MonotonicTime time);

// The simulator window an edit is placed on, as last observed.
struct EditorTargetWindow {
    std::string monitor_device_name;
    double scale_factor = 1.0;  // the window's DPI / 96
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uintptr_t window_handle = 0;
    core::SimulatorKind sim = core::SimulatorKind::iracing;
};

// The draft of a placement: one scene's widgets as edited over the window
// and display of its context, with the undo history. Never stored.
struct OverlayEditorEdit {
    std::string edit_id;
    MonotonicInstant deadline;  // the edit expires then
    EditorTargetWindow target;
    OverlayEditContext context = {};
    std::string scene_id = {};
    readout::Viewport viewport = {};
    std::vector<readout::Widget> widgets = {};
    // The widgets at begin: the draft is dirty while it differs from them.
    std::vector<readout::Widget> base_widgets = {};
    // Undo snapshots, oldest first.
    std::deque<std::vector<readout::Widget>> history = {};
    std::uint64_t base_scene_revision = 0;
    std::uint64_t base_settings_revision = 0;
    readout::SceneText text = {};
};

enum class EditorTheme : std::uint8_t { Workshop, Retro };
enum class EditorLanguage : std::uint8_t { En, Es };

struct EditorPresentation {
    EditorTheme theme = EditorTheme::Workshop;
    EditorLanguage language = EditorLanguage::En;
};

// Set to ask the operation holding it to stop at its next check.
using EditOperationToken = std::shared_ptr<std::atomic<bool>>;

// A lock of one state byte and a poisoned flag. A holder that leaves by an
// exception marks it poisoned, so that readers distrust the slot afterwards.
class EditSlotLock {
public:
    // Blocks until held.
    void lock();
    // One compare-and-set from free to held; never waits.
    bool try_lock();
    // `failing`: the holder is leaving by an exception.
    void unlock(bool failing);
    bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }

private:
    enum : std::uint8_t { kFree = 0, kHeld = 1, kContended = 2 };
    std::atomic<std::uint8_t> state_{kFree};
    std::atomic<bool> poisoned_{false};
};

// The open edit and its draft revision, guarded by the slot lock.
struct EditorEditSlot {
    std::optional<OverlayEditorEdit> edit;
    std::uint64_t draft_revision = 0;
};

class OverlayEditorHost;

// Holds the slot lock for its lifetime; marks it poisoned when released by an
// exception unwinding through its holder.
class EditSlotGuard {
public:
    EditSlotGuard(EditSlotGuard&& other) noexcept
        : host_(std::exchange(other.host_, nullptr)), exceptions_at_entry_(other.exceptions_at_entry_) {}
    EditSlotGuard& operator=(EditSlotGuard&&) = delete;
    ~EditSlotGuard();

    EditorEditSlot& operator*() const;
    EditorEditSlot* operator->() const { return &**this; }

private:
    friend class OverlayEditorHost;
    explicit EditSlotGuard(OverlayEditorHost& host);

    OverlayEditorHost* host_;  // null once moved from
    int exceptions_at_entry_;
};

class OverlayEditorHost {
public:
    explicit OverlayEditorHost(const core::Clock& clock) : clock_(clock) {}

    // Advanced by one whenever an edit or a draft ends.
    std::atomic<std::uint64_t> generation{0};
    // The generation the open edit belongs to.
    std::atomic<std::uint64_t> active_generation{0};

    // Waits for the slot lock.
    EditSlotGuard lock_slot();
    // The slot lock if it is free now.
    std::optional<EditSlotGuard> try_lock_slot();
    bool slot_poisoned() const { return lock_.poisoned(); }

    const core::Clock& clock() const { return clock_; }

    // Whoever sleeps while no placement is current (the editor window's
    // watcher) is told here when one begins.
    void set_placement_listener(std::function<void()> listener);
    void placement_began();

    // Held by the one operation in flight.
    std::binary_semaphore operation_gate{1};
    // The token of the operation in flight, none when idle. Its lock is held
    // only to read or swap the token: operations wait for it, a state read tries it.
    std::mutex operation_lock;
    EditOperationToken operation;
    // The edit id of the draft the last successful begin made (discard names it).
    std::mutex edit_id_lock;
    std::optional<std::string> placement_edit_id;
    std::mutex presentation_lock;
    EditorPresentation presentation;
    // Set while a begin runs, which includes its waiting for the game's window.
    std::atomic<bool> waiting{false};
    // Why the last placement ended; reported once by the next state read.
    std::mutex end_reason_lock;
    std::optional<OverlayEditRefusal> last_end_reason;
    // The editor window while it exists; 0 when none.
    std::atomic<DesktopWindowId> editor_window{0};
    // The placement shortcut's last refusal with the time it was recorded,
    // kept for the main window to show; a begin that makes a draft clears it.
    std::mutex shortcut_refusal_lock;
    std::optional<std::pair<OverlayEditRefusal, core::MonotonicTime>> shortcut_refusal;

private:
    friend class EditSlotGuard;
    const core::Clock& clock_;
    EditSlotLock lock_;
    EditorEditSlot slot_;
    std::mutex listener_lock_;
    std::function<void()> placement_listener_;
};

// A snapshot of an open edit that the editor window presents.
struct OverlayEditorDraft {
    std::uint64_t generation = 0;  // the host's generation when the draft was made
    MonotonicInstant deadline;
    std::optional<std::string> edit_id;
    std::uint64_t draft_revision = 0;
    EditorTargetWindow target;
};

// The draft's generation is the host's and the active one, and its deadline
// is still ahead of the clock.
bool is_editor_draft_current(const OverlayEditorHost& host, const OverlayEditorDraft& draft);

// Current, and the host's open edit is the one the draft shows: the same
// edit id, revision, deadline and target window. A slot lock held by anyone
// (the caller included) or poisoned answers false without waiting.
bool editor_draft_matches_edit(OverlayEditorHost& host, const OverlayEditorDraft& draft);

}  // namespace zv::overlays
