#pragma once

// The live host's native object as the voice host holds it. The overlay
// runtime's operations (live status, call-outs in flight, timing windows,
// the spoken and unspoken logs) are the overlays' own `LiveNativeHost` over
// the live service. The engineer's voice operations read the engineer's
// voice bridge, which this program does not have: without it there is no
// voice context, no voice question is taken and no voice message is found.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "readout/callout_views.hpp"
#include "readout/frame/runtime.hpp"
#include "readout/voice_native_host.hpp"
#include "voice/host_ports.hpp"

namespace zv::voice {

// The longest transcript a voice question takes, in bytes.
inline constexpr std::size_t kVoiceQuestionTextLimit = 8192;

struct LiveVoiceNativeParts {
    std::shared_ptr<core::Clock> clock = std::make_shared<core::SystemClock>();
    // Absent while live observation does not run.
    std::optional<readout::OverlayLiveSources> live;
    // The engineer's voice bindings by generation, and the call-out views the
    // voice asks about; nothing fills them until the engineer's voice bridge
    // and the call-outs' views run in this program.
    std::shared_ptr<readout::VoiceBindingStore> bindings = std::make_shared<readout::VoiceBindingStore>();
    std::shared_ptr<readout::CalloutViewRegistry> views = std::make_shared<readout::CalloutViewRegistry>();
};

class LiveVoiceNative final : public LiveVoiceHost {
public:
    explicit LiveVoiceNative(LiveVoiceNativeParts parts);

    // The overlay runtime's operations.
    std::optional<std::uint64_t> current_source_stamp() override;
    std::optional<std::uint64_t> current_binding_key() override;
    std::optional<readout::TimingReadWindow> timing_read_window(std::uint64_t binding_key, std::uint64_t key) override;
    std::optional<readout::ViewFrameKey> timing_identity_record(std::uint64_t binding_key) override;
    std::uint8_t threshold_status(std::uint64_t binding_key, const std::string& id) override;
    bool is_at_rest(std::uint64_t binding_key) override;
    std::uint8_t live_status_code(std::uint64_t binding_key) override;
    std::uint8_t delivery_status(const readout::PendingCallout& pending) override;
    readout::CalloutAnswer in_flight_callout(std::uint64_t binding_key) override;
    readout::CalloutAnswer callout_if_current(std::uint64_t binding_key, std::string_view id) override;
    void append_pair_log(std::string_view text, std::uint32_t value) override;
    void append_text_log(std::string_view text) override;
    bool is_current_for_speech(const readout::PendingCallout& pending,
                               const std::array<std::optional<std::string>, 2>& names_now) override;

    // The engineer's voice operations.
    std::optional<VoiceContext> current_voice_context(std::uint64_t generation) override;
    std::expected<VoiceQuestion, NativeVoiceError> submit_voice_question(std::uint64_t generation,
                                                                         std::uint64_t request_number,
                                                                         std::string_view text,
                                                                         core::MonotonicTime deadline) override;
    VoiceAnswerPoll poll_voice_answer(const VoiceQuestion& question, std::uint64_t generation) override;
    void cancel_voice_question(std::uint64_t generation, const VoiceQuestion& question) override;
    VoiceMessageAnswer latest_voice_message(std::uint64_t generation) override;
    VoiceMessageAnswer lookup_voice_message(std::uint64_t generation, std::string_view id) override;
    bool confirm_voice_message(const VoiceMessage& message) override;

private:
    bool binding_current(std::uint64_t generation);

    // Before the overlays' host, which keeps a reference to it.
    std::shared_ptr<core::Clock> clock_;
    readout::LiveNativeHost overlay_;
};

}  // namespace zv::voice
