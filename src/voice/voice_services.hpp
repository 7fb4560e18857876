#pragma once

// What the voice's IPC commands are bound to: the voice command state, placed
// by the live host's start once the voice host has opened or failed to.

#include "ipc/slot.hpp"
#include "voice/voice_records.hpp"

#include <memory>

namespace zv::voice {

class VoiceHost;

// The voice host handle, or the code with which opening it failed.
struct VoiceCommandState {
    std::shared_ptr<VoiceHost> host;
    NativeVoiceError open_failure = NativeVoiceError::unavailable;
};

struct VoiceServices {
    ipc::Slot<VoiceCommandState> host;
};

}  // namespace zv::voice
