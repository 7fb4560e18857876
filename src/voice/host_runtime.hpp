#pragma once

// What the host thread works on: the blocks it shares with the handle, its
// request channel and its own state. The host's step, its operations and its
// request handler take this state; the handle (voice/voice_host.hpp) starts
// the thread that owns it.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "core/clock.hpp"
#include "voice/bounded_channel.hpp"
#include "voice/delivery_book.hpp"
#include "voice/host_ports.hpp"
#include "voice/host_requests.hpp"
#include "voice/host_slots.hpp"
#include "voice/radar_output.hpp"

namespace zv::voice {

inline constexpr std::size_t kRequestCapacity = 32;

// The host's request channel: its receiver waits on the host's clock.
using RequestChannel = BoundedChannel<VoiceHostRequest>;
using RequestSender = ChannelSender<VoiceHostRequest>;

// The blocks the handle and the host thread share.
struct HostBlocks {
    std::shared_ptr<HostLinkBlock<LiveVoiceHost>> host_link = std::make_shared<HostLinkBlock<LiveVoiceHost>>();
    std::shared_ptr<std::atomic<std::uint64_t>> context_generation = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<LiveVoiceHost> live_host;
    std::shared_ptr<Guarded<NativeVoiceState>> voice_status;
    std::shared_ptr<Guarded<NativeVoiceDeliveryState>> delivery_copy =
        std::make_shared<Guarded<NativeVoiceDeliveryState>>();
    std::shared_ptr<Guarded<std::optional<RadarConfiguration>>> radar_output;
    std::shared_ptr<std::atomic<std::uint64_t>> request_epoch = std::make_shared<std::atomic<std::uint64_t>>(1);
    std::shared_ptr<LeaseBlock> output_control = std::make_shared<LeaseBlock>();
    std::shared_ptr<LeaseBlock> divuved_control = std::make_shared<LeaseBlock>();
    std::shared_ptr<LeaseBlock> radar_control = std::make_shared<LeaseBlock>();
    std::shared_ptr<ContextSlot> context_slot;
    std::shared_ptr<std::atomic<bool>> stop_flag = std::make_shared<std::atomic<bool>>(false);
    // Requested with the stop flag: it ends the wait of the speech-to-text
    // worker, which sleeps until it has a request.
    std::stop_source stop_source;
    std::shared_ptr<CaptureStop> divuved_stop = std::make_shared<CaptureStop>();
    std::shared_ptr<PollClock> state_poll_clock;
    std::shared_ptr<PollClock> message_poll_clock;
};

// The context the runtime works in.
struct HeldContext {
    bool present = false;
    std::uint64_t generation = 0;

    // Usable while present with a generation below 2^52.
    bool usable() const { return present && generation < (std::uint64_t{1} << 52); }
    bool operator==(const HeldContext&) const = default;
};

// The host thread's own state.
struct VoiceHostRuntime {
    HostBlocks blocks;
    std::shared_ptr<RequestChannel> requests;
    std::shared_ptr<VoiceHostPorts> ports;
    std::shared_ptr<core::Clock> clock;
    std::filesystem::path voice_folder;
    std::filesystem::path preference_path;
    std::optional<RadarConfiguration> radar_output;
    std::optional<VoiceHostRequest> pending_request;

    HeldContext context;
    NativeVoicePhase phase = NativeVoicePhase::idle;
    std::uint8_t listen_status = kNoVoiceError;
    std::uint8_t answer_skip = kNoSkipReason;
    std::uint8_t message_skip = kNoSkipReason;
    std::uint64_t completed_turns = 0;
    std::uint64_t cancelled_gestures = 0;
    bool input_ready = false;
    bool preparing = false;
    std::uint64_t model_request_number = 0;
    StopFlag model_load_cancel;
    bool unload_pending = false;
    std::optional<VoiceQuestion> pending_question;
    SharedVoiceMessage speech_message;
    bool replay = false;
    bool interrupted = false;
    bool speech_ended = false;
    std::optional<std::string> last_seen_message_id;

    std::optional<VoiceConfiguration> saved_configuration;
    bool restore_wanted = false;
    bool restore_done = false;
    bool restore_failed = false;
    std::uint32_t restore_attempts = 0;
    std::optional<core::MonotonicTime> next_restore_at;
    std::optional<core::MonotonicTime> detection_deadline;
    std::optional<DetectedControl> detected_control;

    std::optional<VoiceConfiguration> configuration;
    std::optional<PttRoute> route;
    std::optional<Binding> binding_copy;
    StopFlag speech_cancel;
    StopFlag reply_cancel;
    StopFlag capture_stop;
    std::optional<core::MonotonicTime> listen_start;
    VoiceDelivery book;

    // The host is active until it is told to stop.
    bool active() const { return !blocks.stop_flag->load(); }
    core::MonotonicTime now() const { return clock->monotonic_now(); }
};

// What every end of a voice context does to the shared slots: an empty
// context published, the output lease revoked, the context generation moved
// on, the capture and radar leases revoked.
void withdraw_voice_context(const HostBlocks& blocks);

}  // namespace zv::voice
