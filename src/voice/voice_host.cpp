/*
 * Opens, runs and stops the voice host. Opening builds the shared blocks, the request channel and
 * the handle, then starts a thread that alternates between one host step and a wait for the next
 * request. Handle and thread share state through the pointers in the blocks, so either may outlive
 * the other. Stopping only signals: the thread notices the flag at its next turn, then resets the
 * context and closes the channel itself.
 */
#include "voice/voice_host.hpp"

#include <chrono>

#include "voice/host_operations.hpp"
#include "voice/host_step.hpp"
#include "voice/preference_files.hpp"

namespace zv::voice {

// ---- the handle ----

VoiceHost::VoiceHost(std::shared_ptr<RequestChannel> requests, std::filesystem::path voice_folder, HostBlocks blocks,
                     std::shared_ptr<ReplyBoard> reply_board, std::shared_ptr<VoiceHostPorts> ports,
                     std::shared_ptr<core::Clock> clock)
    : requests_(std::move(requests)),
      voice_folder_(std::move(voice_folder)),
      blocks_(std::move(blocks)),
      reply_board_(std::move(reply_board)),
      ports_(std::move(ports)),
      clock_(std::move(clock)) {}

void VoiceHost::load_driver_address() { driver_address_ = DriverAddressStore::load(voice_folder_ / kDriverAddressFileName); }

VoiceHost::~VoiceHost() {
    // Runs before the lock is taken, because it ends in join_if_finished, which takes thread_lock_
    // too.
    stop_voice_host(*this);
    const std::scoped_lock guard(thread_lock_);
    // A thread still running holds its own clones of the blocks and ends
    // by itself once it sees the stop flag.
    if (host_thread_.joinable()) host_thread_.detach();
}

// Thread and flag are stored under one lock, so that other methods see them as a pair. Moving onto
// a thread that is still joinable would terminate the process, so a held thread must be joined or
// detached first.
void VoiceHost::hold_thread(std::thread thread, std::shared_ptr<std::atomic<bool>> finished) {
    const std::scoped_lock guard(thread_lock_);
    host_thread_ = std::move(thread);
    thread_done_ = std::move(finished);
}

void VoiceHost::join_if_finished() {
    const std::scoped_lock guard(thread_lock_);
    // Joins only once the flag is set, which is the last thing the thread's function does, so the
    // caller waits for little more than the thread's exit.
    if (host_thread_.joinable() && thread_done_ && thread_done_->load()) host_thread_.join();
}

bool VoiceHost::thread_finished() const {
    const std::scoped_lock guard(thread_lock_);
    return thread_done_ && thread_done_->load();
}

std::optional<NativeVoiceState> VoiceHost::snapshot_voice_state() const {
    auto status = blocks_.voice_status->copy();
    // Asked afresh for each snapshot and written to the copy, so the answer follows the store
    // while the shared status keeps its own value.
    if (status) status->model_installed = ports_->model_store->is_model_installed(voice_folder_);
    return status;
}

// ---- opening ----

std::expected<std::shared_ptr<VoiceHost>, NativeVoiceError> open_voice_host(const std::filesystem::path& voice_folder,
                                                                            std::shared_ptr<LiveVoiceHost> live_host,
                                                                            std::shared_ptr<VoiceHostPorts> ports,
                                                                            VoiceHostOptions options) {
    HostBlocks blocks;
    (void)blocks.host_link->registration.update([&](std::weak_ptr<LiveVoiceHost>& slot) {
        // A slot that still points to a living host is left as it is. The weak pointer keeps the
        // registration from prolonging the host's life.
        if (slot.expired()) slot = live_host;
    });
    blocks.live_host = live_host;

    NativeVoiceState status;
    status.model_installed = ports->model_store->is_model_installed(voice_folder);
    blocks.voice_status = std::make_shared<Guarded<NativeVoiceState>>(std::move(status));
    blocks.radar_output = std::make_shared<Guarded<std::optional<RadarConfiguration>>>(
        read_radar_output_preference(voice_folder / kRadarOutputFileName));

    // The context slot and the reply board get the same counter, so both go by one count of
    // contexts.
    auto context_count = std::make_shared<std::atomic<std::uint64_t>>(0);
    blocks.context_slot = std::make_shared<ContextSlot>(context_count);
    auto reply_board = std::make_shared<ReplyBoard>(context_count);

    auto channel = std::make_shared<RequestChannel>(kRequestCapacity);
    const core::MonotonicTime built_at = options.clock->monotonic_now();
    blocks.state_poll_clock = std::make_shared<PollClock>(built_at);
    blocks.message_poll_clock = std::make_shared<PollClock>(built_at);

    VoiceHostRuntime runtime;
    runtime.blocks = blocks;
    runtime.requests = channel;
    runtime.ports = ports;
    runtime.clock = options.clock;
    runtime.voice_folder = voice_folder;
    runtime.preference_path = voice_folder / kVoicePreferenceFileName;

    // The sender exists before the thread runs, so the thread never sees a
    // channel without senders at its start.
    auto host = std::make_shared<VoiceHost>(channel, voice_folder, blocks, reply_board, ports, options.clock);
    auto finished = std::make_shared<std::atomic<bool>>(false);
    // The flag is captured as a second shared pointer, so the thread can still set it after the
    // handle is gone.
    auto started = options.start_thread([runtime = std::move(runtime), finished]() mutable {
        run_voice_host_thread(std::move(runtime));
        finished->store(true);
    });
    if (!started) {
        // With no thread to receive, the channel is closed at once. The handle made above is
        // destroyed on return, and its destructor runs the stop sequence.
        channel->close_receiver();
        return std::unexpected(NativeVoiceError::unavailable);
    }
    host->hold_thread(std::move(*started), std::move(finished));
    host->load_driver_address();
    return host;
}

// ---- the host thread ----

void run_voice_host_thread(VoiceHostRuntime runtime) {
    // By now open_voice_host may already have returned a handle, so a failure cannot go back as
    // its result. It is published in the status instead, and the closed channel refuses later
    // requests.
    if (!runtime.ports->speech_to_text->start_worker(runtime.voice_folder, runtime.blocks.stop_source.get_token())) {
        (void)runtime.blocks.voice_status->update(
            [](NativeVoiceState& status) { status.error = byte_of(NativeVoiceError::unavailable); });
        runtime.requests->close_receiver();
        return;
    }
    // The reader refuses a configuration that fails the configuration check.
    if (auto saved = read_voice_preference(runtime.preference_path)) {
        runtime.saved_configuration = std::move(saved);
        runtime.restore_wanted = true;
    } else {
        runtime.restore_done = true;
    }
    runtime.radar_output = read_radar_output_preference(runtime.voice_folder / kRadarOutputFileName);
    runtime.capture_stop = runtime.blocks.divuved_stop->current().value_or(fresh_stop_flag());

    core::Clock& clock = *runtime.clock;
    while (!runtime.blocks.stop_flag->load()) {
        const std::chrono::nanoseconds wait = step_voice_host(runtime);
        const core::MonotonicTime now = clock.monotonic_now();
        std::optional<core::MonotonicTime> deadline;
        // Guards the addition against overflow. If now is 5 ns short of the clock's maximum, a
        // wait of 4 ns gives a deadline, while one of 5 ns or more gives none and the receive
        // waits without a limit.
        if (core::MonotonicTime::max() - now > wait) deadline = now + wait;
        if (auto request = runtime.requests->receive_until(clock, deadline)) {
            // Only parked here: the step at the top of the next turn finds it in the runtime.
            runtime.pending_request = std::move(*request);
            continue;
        }
        // With the senders gone no request can arrive, so this sleep paces the steps. Its empty
        // stop token never fires, and the stop flag is looked at after the sleep.
        if (runtime.requests->disconnected()) (void)clock.sleep_for(wait, std::stop_token{});
    }
    // However the loop ended, the worker goes with it.
    runtime.blocks.stop_source.request_stop();
    (void)reset_voice_context(runtime);
    runtime.requests->close_receiver();
}

// ---- stopping ----

void stop_voice_listening(VoiceHost& host) { host.blocks().divuved_stop->raise(); }

// The flag goes first, so that new requests are refused while the rest is taken down. A thread
// still at work is not waited for, and the destructor calls this again after an explicit stop.
void stop_voice_host(VoiceHost& host) {
    host.blocks().stop_flag->store(true);
    host.blocks().stop_source.request_stop();
    withdraw_voice_context(host.blocks());
    stop_voice_listening(host);
    host.join_if_finished();
}

// Searches by the second string of each pair and returns a copy of the first. With duplicates, the
// entry nearest to head wins.
std::optional<std::string> find_pending_entry(std::span<const std::pair<std::string, std::string>> ring,
                                              std::size_t head, std::size_t length, std::string_view key) {
    if (ring.empty()) return std::nullopt;
    // Caps the length so that no slot is visited twice. In a ring of 4 with head 3 and length 2,
    // the loop looks at slots 3 and 0.
    const std::size_t count = std::min(length, ring.size());
    for (std::size_t i = 0; i < count; ++i) {
        const auto& [first, second] = ring[(head + i) % ring.size()];
        if (second == key) return first;
    }
    return std::nullopt;
}

}  // namespace zv::voice
