#pragma once

// The voice's part of the live host's start: the voice folder "local-voice"
// made ready and checked by the model store, the live host's native object,
// and the voice host opened on them with the workers it is given. Whatever
// the outcome, the voice commands get their state from it: the running host,
// or the code with which it could not open. Without a voice host the program
// runs on.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "core/clock.hpp"
#include "live/runtime.hpp"
#include "readout/frame/runtime.hpp"
#include "voice/host_ports.hpp"
#include "voice/voice_host.hpp"
#include "voice/voice_services.hpp"

namespace zv::voice {

// Makes the voice host's workers for the prepared voice folder.
using VoicePortsMaker = std::function<std::shared_ptr<VoiceHostPorts>(const std::filesystem::path& voice_folder)>;

struct NativeVoiceInputs {
    std::filesystem::path data_folder;
    // The wall clock ages the stale temporaries; the host and the native
    // object run on its monotonic time.
    std::shared_ptr<core::Clock> clock = std::make_shared<core::SystemClock>();
    // What the native object reads of live observation; absent while it does not run.
    std::optional<readout::OverlayLiveSources> live;
    // Empty, or workers missing one of theirs: no voice host ("unavailable").
    VoicePortsMaker make_ports;
    live::ThreadStarter start_thread = live::default_thread_starter(std::string(kHostThreadName));
};

// The state the voice commands are bound to. The folder's refusals keep their
// codes ("modelStorage": it cannot be made or is not a folder;
// "modelFolderLinked": it or a folder above it is a link).
VoiceCommandState start_native_voice(NativeVoiceInputs inputs);

}  // namespace zv::voice
