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
#include "voice/host_runtime.hpp"
#include "voice/host_slots.hpp"
#include "voice/radar_output.hpp"

namespace zv::voice {

inline constexpr std::string_view kHostThreadName = "divuved-local-voice";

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

// Raises the current capture's stop flag; never waits for the capture.
void stop_voice_listening(VoiceHost& host);

// The shutdown: never waits for a host thread that is still running.
void stop_voice_host(VoiceHost& host);

// The first text of the first pair whose second text is `key`, scanning the
// ring of `length` pairs from `head`, wrapping once.
std::optional<std::string> find_pending_entry(std::span<const std::pair<std::string, std::string>> ring,
                                              std::size_t head, std::size_t length, std::string_view key);

}  // namespace zv::voice
