#pragma once

// The native voice commands: thin gates in front of the voice host. Each
// checks who calls, its arguments and the voice context generation, then
// copies a piece of published state or offers one request to the host's
// channel and answers at once; none waits for the host. A refusal is the bare
// JSON string of a `NativeVoiceError` code, and only the window "main" is
// served.

#include "ipc/command.hpp"
#include "ipc/command_row.hpp"
#include "voice/command_gate.hpp"
#include "voice/host_requests.hpp"
#include "voice/voice_json.hpp"
#include "voice/voice_records.hpp"
#include "voice/voice_services.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zv::voice {

class VoiceHost;

// Largest expected generation the messages command takes (2^53 - 1), and the
// bound from which a configure, push-to-talk or detection request has no
// usable context (2^52).
inline constexpr std::uint64_t kMaxMessagesGeneration = (std::uint64_t{1} << 53) - 1;
inline constexpr std::uint64_t kRequestGenerationBound = std::uint64_t{1} << 52;
inline constexpr std::size_t kMaxMessageIds = 64;
inline constexpr std::int64_t kMaxRemainingMs = 120'000;

// The binding generation the host's live host reports now; none without a binding.
std::optional<std::uint64_t> current_context_generation(const VoiceHost& host);

// Offers `action` to the host with the generation read now: "unavailable"
// once the host stops, "contextChanged" when the expected generation (only
// with `has_expected`) and the current one differ, "contextUnavailable"
// without a context unless `allow_without_context`, "busy" when the channel
// is full or gone. Never waits.
std::expected<void, NativeVoiceError> submit_voice_request(VoiceHost& host, VoiceHostAction action,
                                                           bool has_expected, std::uint64_t expected,
                                                           bool allow_without_context);

// The voice's push-to-talk control, for the programme's button bindings to
// recognise: the one control of the binding in force, else none.
struct PushToTalkControl {
    std::string device_stable_id;
    std::string control_id;

    bool operator==(const PushToTalkControl&) const = default;
};
std::vector<PushToTalkControl> current_push_to_talk_control(const VoiceServices& services);

// The rows of the voice commands and the model and device commands, for the
// application's command table.
std::span<const ipc::CommandRowOf<VoiceServices>> native_voice_command_rows();

}  // namespace zv::voice
