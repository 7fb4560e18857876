#pragma once

// The voice host: the one owner of native voice in the process. A handle of
// shared blocks and the sending end of a bounded request channel; the host
// thread "divuved-local-voice" owns the voice state machine, steps it, and
// carries out the requests. Other threads only read published blocks, set
// flags and queue requests.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "core/clock.hpp"
#include "live/runtime.hpp"
#include "voice/bounded_channel.hpp"
#include "voice/delivery_book.hpp"
#include "voice/driver_address.hpp"
#include "voice/host_ports.hpp"
#include "voice/host_requests.hpp"
#include "voice/host_slots.hpp"
#include "voice/radar_output.hpp"

namespace zv::voice {

inline constexpr std::size_t kRequestCapacity = 32;
inline constexpr std::string_view kHostThreadName = "divuved-local-voice";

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

// Shared by every holder of the handle, with the context slot's counter; the
// host thread does not hold it.
struct ReplyBoard {
    explicit ReplyBoard(std::shared_ptr<std::atomic<std::uint64_t>> shared_count) : count(std::move(shared_count)) {}
    std::mutex lock;
    std::deque<std::string> entries;
    std::shared_ptr<std::atomic<std::uint64_t>> count;
};

class VoiceHost {
public:
    VoiceHost(std::shared_ptr<RequestChannel> requests, std::filesystem::path voice_folder, HostBlocks blocks,
              std::shared_ptr<ReplyBoard> reply_board, std::shared_ptr<VoiceHostPorts> ports,
              std::shared_ptr<core::Clock> clock);
    ~VoiceHost();
    VoiceHost(const VoiceHost&) = delete;
    VoiceHost& operator=(const VoiceHost&) = delete;

    SendOutcome offer(VoiceHostRequest request) const { return requests_.try_send(std::move(request)); }

    const std::filesystem::path& voice_folder() const { return voice_folder_; }
    const HostBlocks& blocks() const { return blocks_; }
    const std::shared_ptr<ReplyBoard>& reply_board() const { return reply_board_; }
    const std::shared_ptr<std::atomic<std::uint64_t>>& listener_wake() const { return listener_wake_; }
    const std::shared_ptr<DriverAddressStore>& driver_address() const { return driver_address_; }
    // The clock the host was opened with; the commands read time on it too.
    const std::shared_ptr<core::Clock>& clock() const { return clock_; }

    // A copy of the published voice status with the model flag read afresh;
    // none when its block is broken.
    std::optional<NativeVoiceState> snapshot_voice_state() const;
    std::optional<NativeVoiceDeliveryState> snapshot_delivery_state() const { return blocks_.delivery_copy->copy(); }

    // Reads "voice-driver-address.json"; once, after the host thread started.
    void load_driver_address();
    // The host thread's end; set once, before its body runs.
    void hold_thread(std::thread thread, std::shared_ptr<std::atomic<bool>> finished);
    // Joins the host thread only when it has already finished.
    void join_if_finished();
    bool thread_finished() const;

private:
    RequestSender requests_;
    std::filesystem::path voice_folder_;
    HostBlocks blocks_;
    std::shared_ptr<ReplyBoard> reply_board_;
    std::shared_ptr<std::atomic<std::uint64_t>> listener_wake_ = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<DriverAddressStore> driver_address_;
    std::shared_ptr<VoiceHostPorts> ports_;
    std::shared_ptr<core::Clock> clock_;

    mutable std::mutex thread_lock_;
    std::thread host_thread_;
    std::shared_ptr<std::atomic<bool>> thread_done_;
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

struct VoiceHostOptions {
    std::shared_ptr<core::Clock> clock = std::make_shared<core::SystemClock>();
    live::ThreadStarter start_thread = live::default_thread_starter(std::string(kHostThreadName));
};

std::expected<std::shared_ptr<VoiceHost>, NativeVoiceError> open_voice_host(const std::filesystem::path& voice_folder,
                                                                            std::shared_ptr<LiveVoiceHost> live_host,
                                                                            std::shared_ptr<VoiceHostPorts> ports,
                                                                            VoiceHostOptions options = {});

// The body of the host thread; returns once the stop flag is set.
void run_voice_host_thread(VoiceHostRuntime runtime);

// What every end of a voice context does to the shared slots: an empty
// context published, the output lease revoked, the context generation moved
// on, the capture and radar leases revoked.
void withdraw_voice_context(const HostBlocks& blocks);

// Raises the current capture's stop flag; never waits for the capture.
void stop_voice_listening(VoiceHost& host);

// The shutdown: never waits for a host thread that is still running.
void stop_voice_host(VoiceHost& host);

// The first text of the first pair whose second text is `key`, scanning the
// ring of `length` pairs from `head`, wrapping once.
std::optional<std::string> find_pending_entry(std::span<const std::pair<std::string, std::string>> ring,
                                              std::size_t head, std::size_t length, std::string_view key);

}  // namespace zv::voice
