/*
 * Reads the live host's binding key as a voice generation, with zero meaning none.
 */
#include "voice/host_ports.hpp"

namespace zv::voice {

std::optional<std::uint64_t> voice_binding_generation(LiveVoiceHost& live) {
    const auto generation = live.current_binding_key();
    if (!generation || *generation == 0) return std::nullopt;
    return generation;
}

}  // namespace zv::voice
