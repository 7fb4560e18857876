#include "voice/input_ports.hpp"

#include <map>
#include <span>
#include <utility>

#include "core/try.hpp"
#include "voice/voice_host.hpp"

namespace zv::voice {
namespace {

// What the capture port and the push-to-talk port share: one listen.
struct ListenDesk {
    ListenState state;
    std::shared_ptr<devices::AudioHost> audio;
    ListenWorkers workers;
};

std::optional<ListenPhase> listen_phase_of(NativeVoicePhase phase) {
    switch (phase) {
        case NativeVoicePhase::listening: return ListenPhase::pressed;
        case NativeVoicePhase::transcribing: return ListenPhase::released;
        case NativeVoicePhase::thinking: return ListenPhase::finishing;
        default: return std::nullopt;
    }
}

class ListenCapturePort final : public CapturePort {
public:
    explicit ListenCapturePort(std::shared_ptr<ListenDesk> desk) : desk_(std::move(desk)) {}

    bool is_open() override { return desk_->state.capture.has_value(); }
    bool stream_failed() override { return desk_->state.capture && desk_->state.capture->input_lost(); }
    void close_capture() override { desk_->state.capture.reset(); }
    std::optional<std::uint64_t> listen_generation() override {
        const PendingListen& record = desk_->state.pending;
        return record.active ? std::optional(record.listen_generation) : std::nullopt;
    }
    PendingListenState pending_listen_state(const VoiceHostRuntime& runtime, NativeVoicePhase expected) override {
        const auto phase = listen_phase_of(expected);
        if (!phase) return PendingListenState::other_listen;
        return voice::pending_listen_state(desk_->state.pending, desk_->state.listen_generation,
                                           runtime.context.generation, *phase, runtime.now());
    }
    void run_transcript_capture(VoiceHostRuntime& runtime, std::string text, std::uint64_t listen_generation,
                                std::uint64_t context_generation) override {
        std::vector<DivuvedRequest> requests;
        requests.emplace_back(SubmitTranscript{std::move(text), listen_generation, context_generation});
        run_divuved_requests(runtime, desk_->state, desk_->workers, std::move(requests));
    }
    // The clean-up that drains the listen carries out none of its requests:
    // it has already stopped what they would stop.
    void drain_pending_listen() override { (void)voice::drain_pending_listen(desk_->state.pending); }
    void clear_press_markers() override { desk_->state.press_source.reset(); }

private:
    std::shared_ptr<ListenDesk> desk_;
};

// A gesture afresh: no press, not down, next press id 1.
PressGesture new_gesture(std::uint64_t owner, std::string_view device_stable_id, std::string_view control_id,
                         BindingMode mode) {
    PressGesture gesture;
    gesture.owner = owner;
    gesture.device_stable_id = device_stable_id;
    gesture.control_id = control_id;
    gesture.mode = mode;
    return gesture;
}

class GesturePushToTalkPort final : public PushToTalkPort {
public:
    explicit GesturePushToTalkPort(std::shared_ptr<ListenDesk> desk) : desk_(std::move(desk)) {}

    void rebuild_on_screen_gesture(std::uint64_t owner) override {
        on_screen_ = new_gesture(owner, kOnScreenDevice, kOnScreenControl, BindingMode::hold);
    }
    void build_binding_gesture(const Binding& binding, std::uint64_t owner) override {
        binding_ = new_gesture(owner, binding.device_stable_id, binding.control_id, binding.mode);
    }
    void clear_binding_gesture() override { binding_.reset(); }
    bool has_binding_gesture() override { return binding_.has_value(); }
    bool binding_gesture_listens_to(std::string_view device_stable_id) override {
        return binding_ && binding_->device_stable_id == device_stable_id;
    }
    PressOutcome press_event(PressSource source, std::uint64_t owner, std::string_view device_stable_id,
                             std::string_view control_id, bool down, core::MonotonicTime now) override {
        PressGesture* gesture = gesture_of(source);
        if (!gesture) return {};
        return voice::press_event(*gesture, owner, device_stable_id, control_id, down, now);
    }
    PressOutcome check_press_deadline(PressSource source, core::MonotonicTime now) override {
        PressGesture* gesture = gesture_of(source);
        if (!gesture) return {};
        return voice::check_press_deadline(*gesture, now);
    }
    std::optional<PressOutcome> drop_binding_press(bool always_block) override {
        if (!binding_) return std::nullopt;
        const auto pending = std::exchange(binding_->pending, std::nullopt);
        if (always_block || binding_->down || pending) {
            binding_->down = false;
            binding_->blocked = true;
        }
        if (!pending) return std::nullopt;
        return PressOutcome{PressOutcomeKind::ended_without_speech, pending->press_id, pending->owner};
    }
    void handle_push_to_talk(VoiceHostRuntime& runtime, PressSource source, const PressOutcome& outcome) override {
        voice::handle_push_to_talk(runtime, desk_->state, desk_->workers, source, outcome);
    }

private:
    PressGesture* gesture_of(PressSource source) {
        if (source == PressSource::on_screen) return &on_screen_;
        return binding_ ? &*binding_ : nullptr;
    }

    std::shared_ptr<ListenDesk> desk_;
    PressGesture on_screen_ = new_gesture(0, kOnScreenDevice, kOnScreenControl, BindingMode::hold);
    std::optional<PressGesture> binding_;
};

// The registrations the host holds, each behind the route handle it was given.
class RegistrarInputRoutesPort final : public InputRoutesPort {
public:
    explicit RegistrarInputRoutesPort(std::shared_ptr<devices::RouteRegistrar> registrar)
        : registrar_(std::move(registrar)) {}

    std::vector<devices::RouteEvent> take_route_events(const PttRoute& route, std::size_t most) override {
        const auto held = held_.find(route.id);
        if (held == held_.end()) return {};
        return held->second.take_events(most);
    }
    std::expected<std::vector<VoiceInputDevice>, NativeVoiceError> list_input_devices() override {
        if (!registrar_) return std::unexpected(NativeVoiceError::unavailable);
        return list_voice_input_devices(*registrar_);
    }
    std::expected<PttRoute, NativeVoiceError> register_input_routes(const Binding& binding,
                                                                    std::uint64_t owner_generation) override {
        return hold(ZV_TRY(voice::register_input_routes(registrar_, owner_generation, std::span(&binding, 1))));
    }
    std::expected<std::pair<PttRoute, core::MonotonicTime>, NativeVoiceError> open_detection_route(
        std::uint64_t owner_generation) override {
        auto registration = ZV_TRY(open_binding_detection(registrar_, owner_generation));
        const core::MonotonicTime deadline = registration.routes()->deadline.value_or(core::MonotonicTime{});
        return std::pair{hold(std::move(registration)), deadline};
    }
    bool release_input_routes(const PttRoute& route) override {
        const auto held = held_.find(route.id);
        if (held == held_.end()) return true;
        InputRouteRegistration registration = std::move(held->second);
        held_.erase(held);
        return voice::release_input_routes(registration).has_value();
    }

private:
    PttRoute hold(InputRouteRegistration registration) {
        PttRoute route{next_id_++, registration.routes()->lost};
        held_.emplace(route.id, std::move(registration));
        return route;
    }

    std::shared_ptr<devices::RouteRegistrar> registrar_;
    std::map<std::uint64_t, InputRouteRegistration> held_;
    std::uint64_t next_id_ = 1;
};

}  // namespace

InputPorts make_input_ports(InputPortsOptions options) {
    auto desk = std::make_shared<ListenDesk>();
    desk->audio = options.audio ? std::move(options.audio) : std::shared_ptr(devices::default_audio_host());
    desk->workers = ListenWorkers{desk->audio.get(), std::move(options.submit)};
    return InputPorts{std::make_shared<ListenCapturePort>(desk),
                      std::make_shared<RegistrarInputRoutesPort>(std::move(options.routes)),
                      std::make_shared<GesturePushToTalkPort>(desk)};
}

}  // namespace zv::voice
