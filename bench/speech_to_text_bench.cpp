// What one short utterance costs the speech-to-text worker on a model of the
// published tiny model's shape (states 384 wide, 6 heads, 4 layers a side),
// from the request to the reply: the voice gate, the log-mel spectrogram, the
// encoder over the whole 30 s window and a few decoder steps. The weights are
// generated, so the decoder stops after a few tokens where speech would take
// a dozen or two; the encoder, the larger part, costs the same. The anchor is
// the same run on the test model (states 32 wide, one layer).
//
// The program links its own model settings in place of the build's: the
// generated model's size and digest.

#include <benchmark/benchmark.h>

#include <cmath>
#include <stop_token>
#include <thread>

#include "core/atomic_file.hpp"
#include "core/hash.hpp"
#include "support/temp_dir.hpp"
#include "support/tiny_whisper_model.hpp"
#include "voice/speech_to_text.hpp"

namespace zv::voice {

namespace {
std::vector<std::uint8_t>& bench_model() {
    static std::vector<std::uint8_t> bytes;
    return bytes;
}
}  // namespace

SpeechModelSpec speech_model_spec() {
    return SpeechModelSpec{.model_id = std::string(kSpeechModelId),
                           .expected_size = bench_model().size(),
                           .expected_digest = core::sha256(bench_model())};
}

ModelHubSettings model_hub_settings() { return {}; }

}  // namespace zv::voice

namespace {

using namespace zv;
using namespace std::chrono_literals;


void transcribe_utterance(benchmark::State& state, test::WhisperModelShape shape) {
    voice::bench_model() = test::make_whisper_model(shape);
    test::TempDir folder;
    if (!core::write_file_atomic(folder / std::string(voice::kSpeechModelFileName), voice::bench_model())) {
        state.SkipWithError("cannot write the model");
        return;
    }
    auto [request_tx, request_rx] = voice::make_bounded_channel<voice::SttRequest>(voice::kSttRequestCapacity);
    auto [reply_tx, reply_rx] = voice::make_bounded_channel<voice::SttReply>(voice::kSttReplyCapacity);
    auto clock = std::make_shared<core::SystemClock>();
    std::stop_source stop;
    std::thread worker([context = voice::SttWorkerContext{.requests = std::move(request_rx),
                                                          .replies = std::move(reply_tx),
                                                          .voice_folder = folder.path(),
                                                          .stop = stop.get_token(),
                                                          .clock = clock}]() mutable {
        voice::run_stt_worker(std::move(context));
    });
    const auto await_reply = [&]() -> std::optional<voice::SttReply> {
        for (int i = 0; i < 6000; ++i) {
            if (auto reply = reply_rx.receive_for(100ms)) {
                return std::move(*reply);
            }
        }
        return std::nullopt;
    };
    (void)request_tx.try_send(voice::SttLoadModel{.cancel = voice::make_cancel_token(), .request_number = 1});
    const auto loaded = await_reply();
    if (!loaded || std::get<voice::SttModelLoaded>(*loaded).error) {
        state.SkipWithError("the model did not load");
    } else {
        const std::vector<float> utterance = test::voiced_sound(3 * 16'000);  // three seconds
        for (auto _ : state) {
            (void)request_tx.try_send(voice::SttTranscribe{.samples = utterance,
                                                           .language = "en",
                                                           .deadline = clock->monotonic_now() + 600s,
                                                           .cancel = voice::make_cancel_token(),
                                                           .listen_generation = 1,
                                                           .context_generation = 1});
            const auto reply = await_reply();
            if (!reply || !std::get<voice::SttTranscription>(*reply).text) {
                state.SkipWithError("no transcript");
                break;
            }
        }
    }
    stop.request_stop();
    worker.join();
}

void BM_UtteranceOnTheTestModel(benchmark::State& state) { transcribe_utterance(state, {}); }
void BM_UtteranceOnATinyShapedModel(benchmark::State& state) {
    transcribe_utterance(state, {.state = 384, .heads = 6, .layers = 4});
}

BENCHMARK(BM_UtteranceOnTheTestModel)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_UtteranceOnATinyShapedModel)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
