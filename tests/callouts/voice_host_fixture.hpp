#pragma once

// A voice host of shared blocks without its thread: what the call-out side
// reads of it (the permit, the context slot, the stop flag) and the handle it
// holds weakly, nothing that speaks or listens.

#include <atomic>
#include <memory>

#include "core/clock.hpp"
#include "voice/voice_host.hpp"

namespace zv::callouts::testing {

inline std::shared_ptr<voice::VoiceHost> threadless_voice_host(voice::HostBlocks blocks = {}) {
    auto count = std::make_shared<std::atomic<std::uint64_t>>(0);
    blocks.context_slot = std::make_shared<voice::ContextSlot>(count);
    return std::make_shared<voice::VoiceHost>(std::make_shared<voice::RequestChannel>(voice::kRequestCapacity),
                                              "/nonexistent", std::move(blocks),
                                              std::make_shared<voice::ReplyBoard>(count), nullptr,
                                              std::make_shared<core::FakeClock>());
}

}  // namespace zv::callouts::testing
