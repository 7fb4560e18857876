#pragma once

// The requests that the front end's commands and the call-out withdrawal
// hook offer to the voice host. Each carries the voice context its sender
// saw; the host carries it out only while that context is still its own.

#include <cstdint>
#include <string>
#include <variant>

#include "voice/voice_records.hpp"

namespace zv::voice {

struct ConfigureRequest {
    VoiceConfiguration configuration;
};
struct DisableRequest {};
struct PushToTalkRequest {
    bool down = false;
};
struct DetectBindingRequest {};
struct CancelRequest {};
struct ListenReplyRequest {};
struct ListenMessageRequest {
    std::string message_id;
};
struct InterruptRequest {};
struct WithdrawMessageRequest {
    std::string message_id;
};

using VoiceHostAction = std::variant<ConfigureRequest, DisableRequest, PushToTalkRequest, DetectBindingRequest,
                                     CancelRequest, ListenReplyRequest, ListenMessageRequest, InterruptRequest,
                                     WithdrawMessageRequest>;

// The voice context a sender saw: present flag and generation.
struct SeenContext {
    bool present = false;
    std::uint64_t generation = 0;

    bool operator==(const SeenContext&) const = default;
};

struct VoiceHostRequest {
    VoiceHostAction action;
    SeenContext context;
};

}  // namespace zv::voice
