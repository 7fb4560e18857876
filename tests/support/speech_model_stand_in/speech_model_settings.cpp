// The speech model of a test program: the tiny generated model stands where
// the published file does (its size and digest), and the model hub is a
// loopback server the test names before it starts a download.

#include "support/speech_model_stand_in/stand_in_model_hub.hpp"

#include <mutex>
#include <optional>

#include "core/hash.hpp"
#include "support/tiny_whisper_model.hpp"
#include "voice/speech_model_settings.hpp"

namespace zv {

namespace {
std::mutex g_mutex;
voice::ModelHubSettings g_hub;
std::optional<std::vector<std::uint8_t>> g_model;
}  // namespace

namespace test {

void set_stand_in_model_hub(voice::ModelHubSettings hub) {
    std::lock_guard lock(g_mutex);
    g_hub = std::move(hub);
}

StandInSpeechModel::StandInSpeechModel(std::vector<std::uint8_t> model) {
    std::lock_guard lock(g_mutex);
    g_model = std::move(model);
}

StandInSpeechModel::~StandInSpeechModel() {
    std::lock_guard lock(g_mutex);
    g_model.reset();
}

}  // namespace test

namespace voice {

SpeechModelSpec speech_model_spec() {
    std::lock_guard lock(g_mutex);
    const std::vector<std::uint8_t>& model = g_model ? *g_model : test::tiny_whisper_model();
    return SpeechModelSpec{
        .model_id = std::string(kSpeechModelId), .expected_size = model.size(), .expected_digest = core::sha256(model)};
}

ModelHubSettings model_hub_settings() {
    std::lock_guard lock(g_mutex);
    return g_hub;
}

}  // namespace voice

}  // namespace zv
