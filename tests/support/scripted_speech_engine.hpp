#pragma once

// A speech engine played by a test: its voices, what it was asked to say,
// and when it finishes saying it are the script's. The speech thread makes it
// through the factory, as it makes the platform's engine.

#include "devices/speech_engine.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zv::test_support {

class SpeechScript : public std::enable_shared_from_this<SpeechScript> {
public:
    struct Spoken {
        std::string voice_token;
        int rate = 0;
        int volume = 0;
        std::string text;
    };

    // Voices as the engine lists them.
    void install_voice(std::string token_id, std::string description);
    // The voice goes away: it is no longer listed and can no longer be chosen.
    void remove_voice(const std::string& token_id);

    // The engine cannot be made; listing voices fails; each start takes this long.
    void fail_open(bool fail);
    void fail_listing(bool fail);
    void delay_open(std::chrono::milliseconds delay);
    // The engine's report of whether it is done fails.
    void fail_done(bool fail);

    // The text being said comes to its end.
    void finish_speaking();

    bool speaking() const;
    std::vector<Spoken> spoken() const;
    int purges() const;
    int engines_made() const;

    devices::SpeechEngineFactory factory();

private:
    class Engine;

    mutable std::mutex mutex_;
    std::vector<devices::SpeechVoiceToken> voices_;
    bool fail_open_ = false;
    bool fail_listing_ = false;
    bool fail_done_ = false;
    std::chrono::milliseconds open_delay_{0};
    bool speaking_ = false;
    std::vector<Spoken> spoken_;
    int purges_ = 0;
    int engines_made_ = 0;
};

}  // namespace zv::test_support
