/*
 * Plays a speech engine whose behaviour a test dictates. The factory hands out engines that share
 * one SpeechScript, so the test's calls and the speech thread's calls meet in the same fields,
 * under the script's mutex. Speaking records the text and raises a flag that stays up until the
 * test ends the speech or an engine purges it, and done() answers from that flag. Voice, rate and
 * volume belong to the single engine, so a newly made one starts from the defaults.
 */
#include "support/scripted_speech_engine.hpp"

#include <algorithm>
#include <thread>

namespace zv::test_support {

class SpeechScript::Engine final : public devices::SpeechEngine {
public:
    explicit Engine(std::shared_ptr<SpeechScript> script) : script_(std::move(script)) {}

    std::expected<std::vector<devices::SpeechVoiceToken>, std::string> voices() override {
        std::lock_guard lock(script_->mutex_);
        if (script_->fail_listing_) return std::unexpected(std::string("voice tokens unreadable"));
        return script_->voices_;
    }

    std::expected<void, std::string> select_voice(std::string_view token_id) override {
        std::lock_guard lock(script_->mutex_);
        // Looked up at the time of the call: a removed voice is refused here, but an engine that
        // chose it earlier keeps it and goes on speaking with it.
        const bool installed = std::any_of(script_->voices_.begin(), script_->voices_.end(),
                                           [&](const auto& voice) { return voice.id == token_id; });
        if (!installed) return std::unexpected(std::string("no such voice"));
        voice_ = std::string(token_id);
        return {};
    }

    // Needs no lock, as the script only sees the rate and volume through the copies speak() makes;
    // one thread must drive the engine.
    std::expected<void, std::string> set_rate(int rate) override {
        rate_ = rate;
        return {};
    }

    std::expected<void, std::string> set_volume(int volume) override {
        volume_ = volume;
        return {};
    }

    std::expected<void, std::string> speak(std::string_view text) override {
        std::lock_guard lock(script_->mutex_);
        // Settings are copied now: set_rate(3), speak, set_rate(5) leaves 3 in the record.
        script_->spoken_.push_back({voice_, rate_, volume_, std::string(text)});
        // A flag, not a queue: after two calls in a row, one finish_speaking() ends both.
        script_->speaking_ = true;
        return {};
    }

    void purge() override {
        std::lock_guard lock(script_->mutex_);
        script_->speaking_ = false;
        ++script_->purges_;
    }

    std::expected<bool, std::string> done() override {
        std::lock_guard lock(script_->mutex_);
        if (script_->fail_done_) return std::unexpected(std::string("the engine lost its output"));
        return !script_->speaking_;
    }

private:
    std::shared_ptr<SpeechScript> script_;
    std::string voice_;
    int rate_ = 0;
    int volume_ = 100;
};

void SpeechScript::install_voice(std::string token_id, std::string description) {
    std::lock_guard lock(mutex_);
    voices_.push_back({std::move(token_id), std::move(description)});
}

void SpeechScript::remove_voice(const std::string& token_id) {
    std::lock_guard lock(mutex_);
    std::erase_if(voices_, [&](const auto& voice) { return voice.id == token_id; });
}

void SpeechScript::fail_open(bool fail) {
    std::lock_guard lock(mutex_);
    fail_open_ = fail;
}

void SpeechScript::fail_listing(bool fail) {
    std::lock_guard lock(mutex_);
    fail_listing_ = fail;
}

void SpeechScript::delay_open(std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    open_delay_ = delay;
}

void SpeechScript::fail_done(bool fail) {
    std::lock_guard lock(mutex_);
    fail_done_ = fail;
}

void SpeechScript::finish_speaking() {
    std::lock_guard lock(mutex_);
    speaking_ = false;
}

bool SpeechScript::speaking() const {
    std::lock_guard lock(mutex_);
    return speaking_;
}

std::vector<SpeechScript::Spoken> SpeechScript::spoken() const {
    std::lock_guard lock(mutex_);
    return spoken_;
}

int SpeechScript::purges() const {
    std::lock_guard lock(mutex_);
    return purges_;
}

int SpeechScript::engines_made() const {
    std::lock_guard lock(mutex_);
    return engines_made_;
}

// The script must already be owned by a shared_ptr, or shared_from_this() throws. The returned
// function then keeps it alive.
devices::SpeechEngineFactory SpeechScript::factory() {
    return [script = shared_from_this()]() -> std::expected<std::unique_ptr<devices::SpeechEngine>, std::string> {
        std::chrono::milliseconds delay{0};
        {
            // The delay is copied and the lock released before the sleep, so the test can still
            // use the script during a slow start.
            std::lock_guard lock(script->mutex_);
            delay = script->open_delay_;
        }
        if (delay.count() > 0) std::this_thread::sleep_for(delay);
        std::lock_guard lock(script->mutex_);
        // Read after the sleep, so a change made meanwhile counts; a failed start is not added to
        // engines_made_.
        if (script->fail_open_) return std::unexpected(std::string("the speech engine cannot be made"));
        ++script->engines_made_;
        return std::make_unique<Engine>(script);
    };
}

}  // namespace zv::test_support
