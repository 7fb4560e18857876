#pragma once

// A speech synthesiser that speaks texts through the audio output. One engine
// is made and used on one thread only (the voice's speech thread); speaking is
// asynchronous, so no call waits for synthesis.
//
// The engine of this platform is espeak-ng's library playing through the
// default audio output.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zv::devices {

// One installed voice: the engine's stable id for it and its description.
struct SpeechVoiceToken {
    std::string id;
    std::string description;
};

class SpeechEngine {
public:
    virtual ~SpeechEngine() = default;

    // The installed voices, in the engine's order.
    virtual std::expected<std::vector<SpeechVoiceToken>, std::string> voices() = 0;
    // Selects the voice by its token id; fails when no such voice is installed.
    virtual std::expected<void, std::string> select_voice(std::string_view token_id) = 0;
    // -10 (slowest) to 10 (fastest), 0 the voice's own pace.
    virtual std::expected<void, std::string> set_rate(int rate) = 0;
    // 0 to 100.
    virtual std::expected<void, std::string> set_volume(int volume) = 0;
    // Stops what is being said and starts saying the plain text (not markup);
    // returns at once.
    virtual std::expected<void, std::string> speak(std::string_view text) = 0;
    // Stops at once whatever is being said.
    virtual void purge() = 0;
    // True once the last text has been said to its end (or purged).
    virtual std::expected<bool, std::string> done() = 0;
};

using SpeechEngineFactory = std::function<std::expected<std::unique_ptr<SpeechEngine>, std::string>()>;

// This platform's engine. Its library keeps process-wide state: one engine
// at a time in a process.
std::expected<std::unique_ptr<SpeechEngine>, std::string> open_speech_engine();

}  // namespace zv::devices
