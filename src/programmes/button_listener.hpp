#pragma once

// What the bindings commands need of the programme's button listener. The
// listener itself belongs to the live side; it registers itself in the
// application state under this interface. Without one, the bindings are still
// read and saved, and the view shows nothing listening.

#include "programmes/bindings.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

namespace zv::programmes {

enum class DetectionState : std::uint8_t { listening, detected, rejected, expired, failed };

// A button detection as the view shows it.
struct DetectionRecord {
    ProgrammeButtonAction action = ProgrammeButtonAction::repeat;
    DetectionState state = DetectionState::listening;
    std::optional<ControlBinding> control;  // the control that was pressed
    std::optional<BindingError> error;
};

// The listener's part of the bindings view.
struct ListenerView {
    bool listening = false;
    std::optional<DetectionRecord> detection;
    std::optional<BindingError> error;  // input_unavailable while the buttons cannot be listened to
};

class ProgrammeButtonListener {
public:
    virtual ~ProgrammeButtonListener() = default;

    // The controls bound to push-to-talk; empty when the voice side has none
    // or cannot be read. Called before the bindings state lock is taken.
    virtual std::vector<ControlBinding> push_to_talk_controls() = 0;
    // Called with the bindings state lock held.
    virtual ListenerView view() = 0;
    // Called with the bindings state lock held, once `bindings` are on disk:
    // re-arm with them, clear the listener's error, failures and retry time,
    // and cancel a running detection.
    virtual void apply_bindings(const ProgramBindings& bindings) = 0;
    // Called after the bindings state lock is released, to wake the listener.
    virtual void bindings_changed() = 0;
    // Called with no lock held when a programme became active or ended: a
    // listener with nothing to listen to sleeps until it hears of one.
    virtual void programme_changed() = 0;
    // Called with the bindings state lock held: replaces a running detection
    // with a new one for `action`; input_unavailable when no detection route
    // can be registered (the failed detection is kept for the view).
    virtual std::expected<void, BindingError> start_detection(ProgrammeButtonAction action) = 0;
};

}  // namespace zv::programmes
