#pragma once

// The hook the live voice observer calls when it gives up the voice message
// it last handed on: it asks the voice host to withdraw the message, so that
// a call-out that stopped being true is not spoken. It holds the voice host
// only weakly and never blocks; every refusal is silent, and the host's own
// deadline then expires the message.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string_view>

#include "voice/host_requests.hpp"
#include "voice/voice_records.hpp"

namespace zv::voice {
class VoiceHost;
}

namespace zv::callouts {

// How a request reaches the voice host: the voice commands' own gate
// (expected generation, whether a voice context is required) and the host's
// non-blocking offer.
using VoiceRequestSubmitter = std::function<std::expected<void, voice::NativeVoiceError>(
    voice::VoiceHost& host, voice::VoiceHostAction action, bool has_expected, std::uint64_t expected,
    bool allow_without_context)>;

class VoiceWithdrawalHook {
public:
    VoiceWithdrawalHook(std::weak_ptr<voice::VoiceHost> host, VoiceRequestSubmitter submit);

    // Offers the withdrawal of `message_id` for the voice context
    // `context_generation`; nothing when the host is gone or the id is not a
    // canonical UUID text.
    void operator()(std::string_view message_id, std::uint64_t context_generation) const;

private:
    std::weak_ptr<voice::VoiceHost> host_;
    VoiceRequestSubmitter submit_;
};

}  // namespace zv::callouts
