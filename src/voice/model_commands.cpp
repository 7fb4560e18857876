/*
 * Answers the commands that follow, start and cancel a speech model job, and lists the devices the
 * voice can use. The handlers work on the shared VoiceCommandState that decode_voice_call
 * provides, and its job slot keeps a download and an import from running together. Starting a job
 * answers null at once, and the outcome is then read through get_model, which joins the slot's
 * state with the host's status. Work that can take long leaves the caller: a download gets its own
 * thread, while an import and the device listing go to the blocking pool.
 */
#include "voice/model_commands.hpp"

#include "core/async.hpp"
#include "core/async_impl.hpp"
#include "core/hash.hpp"
#include "core/try.hpp"
#include "voice/microphone.hpp"
#include "voice/model_store.hpp"
#include "voice/push_to_talk.hpp"
#include "voice/speech_model_settings.hpp"
#include "voice/command_gate.hpp"
#include "voice/voice_host.hpp"

#include "os/thread.hpp"

#include <whisper.h>

#include <array>
#include <functional>
#include <system_error>
#include <thread>
#include <utility>

namespace zv::voice {

namespace {
namespace model_gate {

using core::Json;
using core::async::Task;
using ipc::ExecutionClass;
using ipc::Invocation;
using ipc::Reply;

constexpr std::string_view kModelDownloadThreadName = "divuved-model-download";

Reply rejected(NativeVoiceError error) { return std::unexpected(voice_error_value(error)); }

// Whether native voice is enabled, read from the host's published status.
class HostEnabledProbe final : public VoiceEnabledProbe {
public:
    // Shares ownership of the host, so the host lives at least as long as the probe.
    explicit HostEnabledProbe(std::shared_ptr<VoiceHost> host) : host_(std::move(host)) {}
    std::expected<bool, NativeVoiceError> native_voice_enabled() const override {
        // Copies the status on each call, so begin_model_job sees the setting as it is when the
        // slot is claimed, not as it was when the probe was made.
        const auto status = host_->blocks().voice_status->copy();
        if (!status) return std::unexpected(NativeVoiceError::unavailable);
        return status->enabled;
    }

private:
    std::shared_ptr<VoiceHost> host_;
};

// What a model job is told of the voice host; `probe` must outlive it.
VoiceHostOutcome host_outcome(const VoiceCommandState& state, const std::optional<HostEnabledProbe>& probe) {
    // The stored open failure becomes the job's refusal, though begin_model_job tests for a busy
    // slot first and reports that instead.
    if (!probe) return VoiceHostOutcome{std::unexpected(state.open_failure)};
    return VoiceHostOutcome{&*probe};
}

// Returned by value because host_outcome takes the probe's address: the caller must keep the
// result in a local until begin_model_job has returned.
std::optional<HostEnabledProbe> probe_of(const VoiceCommandState& state) {
    if (!state.host) return std::nullopt;
    return HostEnabledProbe(state.host);
}

// A job left to the blocking pool; nobody waits for it.
Task<void> run_on_blocking_pool(std::move_only_function<void()> job) {
    auto blocking = core::async::Runtime::shared().blocking_executor();
    co_await core::async::run_blocking(std::move(blocking), std::move(job));
}

// The task is spawned on the runtime's executor but only awaits there; the job itself runs on the
// blocking pool, so an open file dialog doesn't occupy an executor thread.
void start_detached(std::string name, std::move_only_function<void()> job) {
    core::async::spawn(core::async::Runtime::shared().executor(), std::move(name),
                       run_on_blocking_pool(std::move(job)));
}

struct NoArgs {};
// Reads nothing from the invocation and can't fail, so arguments sent with these commands are
// ignored.
std::expected<NoArgs, Json> read_no_args(const Invocation&) { return NoArgs{}; }

Reply get_model(VoiceCommandState& state) {
    auto host = voice_host_of(state);
    if (!host) return rejected(host.error());
    const auto status = (*host)->snapshot_voice_state();
    if (!status) return rejected(NativeVoiceError::unavailable);
    // Taken after the host's snapshot and under a different lock, so the two halves of the answer
    // can be a moment apart when a job ends in between.
    const ModelJobState job = state.model_jobs->state();
    const SpeechModelSpec spec = speech_model_spec();
    NativeVoiceModelState model;
    model.model_id = spec.model_id;
    model.expected_bytes = spec.expected_size;
    model.sha256 = core::to_hex(spec.expected_digest);
    model.runtime = speech_engine_runtime();
    model.installed = status->model_installed;
    model.verified = status->model_verified;
    model.phase = job.phase;
    model.received_bytes = job.received_bytes;
    // The record's error is a plain number, so kNoVoiceError marks the absence of one.
    model.error = job.error ? static_cast<std::uint8_t>(*job.error) : kNoVoiceError;
    std::string text;
    // The writer may refuse the record, in which case its message is the rejection instead of a
    // voice error code.
    if (auto written = write_native_voice_model_state(model, text); !written) {
        return std::unexpected(Json(written.error().message));
    }
    return Json::parse(text);
}

Reply install_model(VoiceCommandState& state) {
    const auto probe = probe_of(state);
    // Claims the slot before the command answers, so a get_model sent afterwards already shows the
    // download. The probe is read only during this call and needn't outlive the function.
    auto job = begin_model_job(state.model_jobs, host_outcome(state, probe), ModelPhase::downloading);
    if (!job) return rejected(job.error());
    // The job holds the slot busy; the download ends it with its outcome. Its
    // waits are the HTTP client's, for up to 300 s, so it has a thread of its
    // own rather than one of the runtime's.
    try {
        // state.host is set here: without it there would be no probe, and begin_model_job would
        // have refused. The closure owns the guard and its own copy of the folder because the
        // detached thread outlives this call.
        std::thread([folder = state.host->voice_folder(), clock = state.clock, job = std::move(*job)]() mutable {
            os::set_thread_name(kModelDownloadThreadName);
            download_voice_model(folder, std::move(job), *clock);
        }).detach();
    } catch (const std::system_error&) {
        return rejected(NativeVoiceError::unavailable);  // the dropped job records itself cancelled
    }
    return Json(nullptr);
}

Reply import_model(VoiceCommandState& state) {
    // These early checks let the driver hear of a refusal before a dialog opens. They don't
    // reserve the slot: begin_model_job repeats them after the pick, since a download may have
    // started or the voice been enabled meanwhile.
    if (state.model_jobs->state().busy) return rejected(NativeVoiceError::busy);
    auto host = voice_host_of(state);
    if (!host) return rejected(host.error());
    const auto status = (*host)->snapshot_voice_state();
    if (!status) return rejected(NativeVoiceError::unavailable);
    if (status->enabled) return rejected(NativeVoiceError::busy);
    // Without an open-file dialog there is nothing to pick a model with.
    if (!state.model_file_picker) return rejected(NativeVoiceError::unavailable);
    // The import begins its own job once the driver has picked a file.
    start_detached("voice model import", [picker = state.model_file_picker, dialog_open = state.model_dialog_open,
                                          folder = (*host)->voice_folder(), slot = state.model_jobs, host = *host] {
        // Built inside the job so that it lives on the job's stack for the whole import, and the
        // captured host stays alive with it.
        const HostEnabledProbe probe(host);
        import_voice_model(*picker, *dialog_open, folder, slot, VoiceHostOutcome{&probe});
    });
    return Json(nullptr);
}

Reply cancel_model(VoiceCommandState& state) {
    // Only raises the job's token. The slot stays busy until the job notices it and finishes.
    state.model_jobs->cancel();
    return Json(nullptr);
}

// The listing, whatever becomes of it: an exception ends it as "unavailable".
std::expected<NativeVoiceDevices, NativeVoiceError> guarded_listing(VoiceCommandState& state) noexcept {
    try {
        return list_voice_devices(state);
    } catch (...) {
        return std::unexpected(NativeVoiceError::unavailable);
    }
}

// The awaited job and executor are named: g++ 12 destroys temporaries of a
// co_await expression twice.
Task<Reply> get_devices(std::shared_ptr<VoiceCommandState> state) {
    auto blocking = core::async::Runtime::shared().blocking_executor();
    // The captured pointer keeps the state alive while the pool runs the listing.
    auto job = [state] { return guarded_listing(*state); };
    const auto listed = co_await core::async::run_blocking(std::move(blocking), std::move(job));
    if (!listed) co_return rejected(listed.error());
    std::string text;
    write_native_voice_devices(*listed, text);
    co_return Json::parse(text);
}

// Body is a template argument, so each instantiation is a separate function that a row can name.
template <auto Body>
void model_in_place(VoiceServices& services, Invocation&& inv) {
    ipc::answer_in_place(
        std::move(inv), [&services](const Invocation& call) { return decode_voice_call<NoArgs>(services, call, read_no_args); },
        [](VoiceCall<NoArgs>& call, Invocation&) { return Body(*call.state); });
}

// Runs the body in a coroutine that takes the call by value, which keeps the state alive in the
// coroutine's frame. The coroutine lambda captures nothing, as captures would live in the lambda
// object and not in the frame.
template <auto Body>
void model_task(VoiceServices& services, Invocation&& inv) {
    ipc::spawn_command_task(
        std::move(inv), [&services](const Invocation& call) { return decode_voice_call<NoArgs>(services, call, read_no_args); },
        [](VoiceCall<NoArgs> call, Invocation&) -> Task<Reply> { co_return Body(*call.state); });
}

void devices_task(VoiceServices& services, Invocation&& inv) {
    ipc::spawn_command_task(
        std::move(inv), [&services](const Invocation& call) { return decode_voice_call<NoArgs>(services, call, read_no_args); },
        [](VoiceCall<NoArgs> call, Invocation&) { return get_devices(std::move(call.state)); });
}

constexpr auto kModelOwner = ipc::CommandOwner::native_deck;
constexpr std::string_view kModelNullAnswer = "null; rejects with a NativeVoiceError code string";

using Row = ipc::CommandRowOf<VoiceServices>;

}  // namespace model_gate
}  // namespace

std::string speech_engine_runtime() { return std::string("whisper.cpp-") + whisper_version() + "-cpu-2threads"; }

std::vector<SpeechVoice> list_speech_voices(VoiceCommandState& state) {
    // A running speech thread answers without touching the cache or its lock.
    if (auto running = running_speech_voices()) return std::move(*running);
    std::vector<SpeechVoice> voices;
    // Read before waiting for the cache's lock, so another listing may meanwhile have filled the
    // cache with a later time.
    const auto now = state.clock->monotonic_now();
    (void)state.speech_voices->update([&](SpeechVoiceCache& cache) {
        // A fill time later than now counts as fresh, which also avoids a negative age. Filled at
        // 100 s, the list is reused at 129 s and listed again at 130 s.
        if (cache.voices && (now < cache.filled_at || now - cache.filled_at < kSpeechVoiceCacheAge)) {
            voices = *cache.voices;
            return;
        }
        {
            SpeechHandle speech = start_speech_thread(state.clock, state.devices.speech_engine);
            // A failed start leaves the cache as it was, so the next listing tries again instead
            // of reusing an empty result for 30 s.
            if (!speech.running()) return;
            voices = speech.voices();
        }  // the thread stops here again: it was only started to list its voices
        // Reached only when the engine ran, so an empty list it reported is cached too.
        cache.filled_at = now;
        cache.voices = voices;
    });
    return voices;
}

std::expected<NativeVoiceDevices, NativeVoiceError> list_voice_devices(VoiceCommandState& state) {
    NativeVoiceDevices devices;
    auto audio = state.devices.audio_host ? state.devices.audio_host() : nullptr;
    if (!audio) return std::unexpected(NativeVoiceError::unavailable);
    // Returns early with the microphones' error, before any speech thread is started for the
    // voices.
    auto microphones = ZV_TRY(list_microphones(*audio));
    for (auto& microphone : microphones) {
        devices.microphones.push_back({std::move(microphone.id), std::move(microphone.label), microphone.is_default});
    }
    for (auto& voice : list_speech_voices(state)) {
        devices.voices.push_back({std::move(voice.id), std::move(voice.name)});
    }
    if (state.devices.input_routes) {
        if (auto inputs = list_voice_input_devices(*state.devices.input_routes)) {
            for (auto& input : *inputs) {
                devices.inputs.push_back({std::move(input.device_stable_id), std::move(input.label), input.kind});
            }
        }
    }
    return devices;
}

std::span<const ipc::CommandRowOf<VoiceServices>> native_voice_model_command_rows() {
    using namespace model_gate;
    // Static, because the returned span points into this array after the function has returned.
    static const std::array<Row, 5> rows = {{
        {"get_native_voice_model", kModelOwner, ExecutionClass::in_place, model_in_place<get_model>,
         {.summary = "The speech model: installed, verified, and the model job's phase and progress.",
          .answer = "NativeVoiceModelState; rejects with a NativeVoiceError code string"}},
        {"install_native_voice_model", kModelOwner, ExecutionClass::task, model_task<install_model>,
         {.summary = "Starts downloading the speech model from the model hub; answers at once.",
          .answer = kModelNullAnswer}},
        {"import_native_voice_model", kModelOwner, ExecutionClass::task, model_task<import_model>,
         {.summary = "Lets the driver pick a speech model file to import; answers at once.", .answer = kModelNullAnswer}},
        {"cancel_native_voice_model", kModelOwner, ExecutionClass::in_place, model_in_place<cancel_model>,
         {.summary = "Cancels the running model download or import.", .answer = kModelNullAnswer}},
        {"get_native_voice_devices", kModelOwner, ExecutionClass::task, devices_task,
         {.summary = "The microphones, speech voices and push-to-talk inputs the native voice can use.",
          .answer = "NativeVoiceDevices; rejects with a NativeVoiceError code string"}},
    }};
    return rows;
}

}  // namespace zv::voice
