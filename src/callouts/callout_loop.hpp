#pragma once

// The call-out loop: the per-frame driver of the call-outs, run by the
// overlay bridge once per pass after the pass built its frame. It derives the
// call-out settings from the scene chosen for the frame and reconfigures the
// scheduler only when they changed, turns the frame into the tick's live
// record, runs one evaluation step, and answers the card the frame's engineer
// card then shows. Without a frame it runs the frameless pass. With a voice
// host it hands the scheduler the voice window of a live context that has
// just started (`voice_window`); the language is the user interface's.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "callouts/driving_frame.hpp"
#include "callouts/frame_inputs.hpp"
#include "callouts/frame_observation.hpp"
#include "callouts/scheduler.hpp"
#include "callouts/voice_window.hpp"
#include "readout/callout_seam.hpp"

namespace zv::callouts {

// The settings the scene store gives for the live session, with the session
// they were derived for.
struct CurrentCalloutSettings {
    CalloutSettings settings;
    CalloutSessionKey key;
};

struct CalloutLoopState {
    std::unique_ptr<CalloutScheduler> scheduler;
    // The user interface's language text ("en", "es", ...); none: English.
    std::function<std::optional<std::string>()> interface_language;
    std::optional<CurrentCalloutSettings> current_settings;
    // The scene's widget list, session kind and language the current
    // settings were derived from: a frame that chose the same list (the
    // handle shares it, so it cannot change in place while held here) gives
    // the same settings without a second derivation.
    struct DerivedFrom {
        readout::SceneWidgets widgets;
        readout::SceneSessionKind session_kind = readout::SceneSessionKind::Practice;
        CalloutLanguage language = CalloutLanguage::english;
    };
    std::optional<DerivedFrom> derived_from;
    // Counts the settings put into `current_settings`; the scheduler is
    // compared with them again only after a new one.
    std::uint64_t settings_revision = 0;
    std::uint64_t applied_revision = 0;
    // What the scheduler was last reconfigured with.
    std::optional<CalloutSettings> applied_settings;
    FrameObservationMemory observation;
    // What the families' inputs keep between ticks; each starts over with a new session.
    FrameInputMemory inputs;
    DrivingMemory driving;
    // The live observation last seen; another one flushes the scheduler.
    std::array<std::uint64_t, 4> observation_epoch{};
    std::optional<std::uint64_t> last_tick_ms;
    // The voice host, held weakly: the loop never keeps it alive.
    std::weak_ptr<voice::VoiceHost> voice_host;
    VoiceWindowState voice_window;
    VoiceSourceMemory voice_source;
};

// One tick; the card to show on the frame's engineer card, or none when the
// tick ran the frameless pass.
std::optional<readout::CalloutCardState> callout_loop_tick(CalloutLoopState& state, const readout::CalloutPass& pass);

// The scheduler's current card as the engineer card shows it at `now_ms`.
readout::CalloutCardState callout_card_state(const CalloutScheduler& scheduler, std::uint64_t now_ms);

// The callable the bridge holds, over the program's scheduler; without a
// voice host nothing is handed to a voice.
readout::CalloutLoop make_callout_loop(std::shared_ptr<const core::Clock> clock,
                                        std::function<std::optional<std::string>()> interface_language,
                                        std::weak_ptr<voice::VoiceHost> voice_host = {});
// The same over a scheduler of the caller's.
readout::CalloutLoop make_callout_loop(std::unique_ptr<CalloutScheduler> scheduler,
                                        std::function<std::optional<std::string>()> interface_language,
                                        std::weak_ptr<voice::VoiceHost> voice_host = {});

}  // namespace zv::callouts
