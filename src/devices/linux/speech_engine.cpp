// The speech engine on espeak-ng's library, which plays through the default
// audio output on a thread of its own.

#include "devices/speech_engine.hpp"

#include <espeak-ng/speak_lib.h>

#include <algorithm>
#include <cmath>

namespace zv::devices {
namespace {

// The voice's own pace, in words a minute, and how far a rate step moves it:
// ten steps triple or third it, up to what the library can say.
constexpr double kNormalWordsPerMinute = espeakRATE_NORMAL;

int words_per_minute(int rate) {
    const double pace = kNormalWordsPerMinute * std::pow(3.0, double(rate) / 10.0);
    return std::clamp(int(std::lround(pace)), espeakRATE_MINIMUM, espeakRATE_MAXIMUM);
}

std::string failure(std::string_view what, espeak_ERROR error) {
    return std::string(what) + (error == EE_BUFFER_FULL ? ": the synthesiser is full" : ": the synthesiser failed");
}

class EspeakEngine final : public SpeechEngine {
public:
    ~EspeakEngine() override {
        espeak_Cancel();
        espeak_Terminate();
    }

    std::expected<std::vector<SpeechVoiceToken>, std::string> voices() override {
        const espeak_VOICE** listed = espeak_ListVoices(nullptr);
        if (listed == nullptr) return std::unexpected(std::string("the voices cannot be listed"));
        std::vector<SpeechVoiceToken> tokens;
        for (; *listed != nullptr; ++listed) {
            const espeak_VOICE* voice = *listed;
            if (voice->identifier == nullptr || voice->name == nullptr) {
                return std::unexpected(std::string("a voice without an identifier or a name"));
            }
            tokens.push_back({voice->identifier, voice->name});
        }
        return tokens;
    }

    std::expected<void, std::string> select_voice(std::string_view token_id) override {
        const std::string id(token_id);
        if (const auto error = espeak_SetVoiceByName(id.c_str()); error != EE_OK) {
            return std::unexpected(failure("the voice '" + id + "' cannot be chosen", error));
        }
        return {};
    }

    std::expected<void, std::string> set_rate(int rate) override {
        if (const auto error = espeak_SetParameter(espeakRATE, words_per_minute(rate), 0); error != EE_OK) {
            return std::unexpected(failure("the rate cannot be set", error));
        }
        return {};
    }

    std::expected<void, std::string> set_volume(int volume) override {
        if (const auto error = espeak_SetParameter(espeakVOLUME, std::clamp(volume, 0, 100), 0); error != EE_OK) {
            return std::unexpected(failure("the volume cannot be set", error));
        }
        return {};
    }

    std::expected<void, std::string> speak(std::string_view text) override {
        espeak_Cancel();
        const std::string owned(text);
        const auto error = espeak_Synth(owned.c_str(), owned.size() + 1, 0, POS_CHARACTER, 0, espeakCHARS_UTF8,
                                        nullptr, nullptr);
        if (error != EE_OK) return std::unexpected(failure("the text cannot be spoken", error));
        return {};
    }

    void purge() override { espeak_Cancel(); }

    std::expected<bool, std::string> done() override { return espeak_IsPlaying() == 0; }
};

}  // namespace

std::expected<std::unique_ptr<SpeechEngine>, std::string> open_speech_engine() {
    // Without the don't-exit option the library ends the process when its data is missing.
    if (espeak_Initialize(AUDIO_OUTPUT_PLAYBACK, 0, nullptr, espeakINITIALIZE_DONT_EXIT) < 0) {
        return std::unexpected(std::string("the speech synthesiser cannot start"));
    }
    return std::make_unique<EspeakEngine>();
}

}  // namespace zv::devices
