#pragma once

// The speech side of the voice host's ports over the real workers: the model
// store's installed check, the speech-to-text worker with its two channels,
// the native speech thread through the link the host holds, and applying a
// configuration.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/clock.hpp"
#include "devices/speech_engine.hpp"
#include "voice/apply_configuration.hpp"
#include "voice/host_ports.hpp"
#include "voice/speech_to_text.hpp"

namespace zv::voice {

class ModelStoreAdapter final : public ModelStorePort {
public:
    bool is_model_installed(const std::filesystem::path& folder) override;
};

// The worker's sending end and reply receiver, both made by `start_worker`.
class SpeechToTextAdapter final : public SpeechToTextPort {
public:
    // `clock` is the one the requests' deadlines are instants of.
    explicit SpeechToTextAdapter(std::shared_ptr<core::Clock> clock) : clock_(std::move(clock)) {}

    bool start_worker(const std::filesystem::path& folder, std::stop_token stop) override;
    bool offer_load_model(SttLoadModel request) override;
    bool offer_transcription(SttTranscribe request) override;
    bool offer_unload() override;
    std::optional<WorkerReply> try_receive_reply() override;

private:
    bool offer(SttRequest request);

    std::shared_ptr<core::Clock> clock_;
    std::optional<ChannelSender<SttRequest>> requests_;
    std::optional<ChannelReceiver<SttReply>> replies_;
};

// The worker's reply as the host reads it.
WorkerReply worker_reply_of(SttReply reply);

class SpeechThreadAdapter final : public SpeechThreadPort {
public:
    SpeechThreadAdapter(std::shared_ptr<core::Clock> clock, devices::SpeechEngineFactory make_engine)
        : clock_(std::move(clock)), make_engine_(std::move(make_engine)) {}

    std::shared_ptr<SpeechLink> take_link() override;
    std::shared_ptr<SpeechLink> start_thread() override;
    void hold_link(std::shared_ptr<SpeechLink> link) override;
    bool is_running() override;
    bool speak_text(const SpeechSettings& settings, std::string text, std::function<bool(std::uint8_t)> still_valid,
                    std::shared_ptr<std::atomic<bool>> cancel, core::MonotonicTime deadline) override;
    std::optional<SpeechStatus> read_speech_status() override;
    void stop_current_utterance() override;

private:
    class Link;

    std::shared_ptr<core::Clock> clock_;
    devices::SpeechEngineFactory make_engine_;
    std::shared_ptr<Link> held_;
};

struct SpeechPortsOptions {
    // The host's clock: deadlines of speech and transcription are its instants.
    std::shared_ptr<core::Clock> clock = std::make_shared<core::SystemClock>();
    devices::SpeechEngineFactory make_speech_engine = devices::open_speech_engine;
    // The microphones a configuration may name.
    MicrophoneLister list_microphones = list_default_microphones;
};

struct SpeechPorts {
    std::shared_ptr<ModelStorePort> model_store;
    std::shared_ptr<SpeechToTextPort> speech_to_text;
    std::shared_ptr<SpeechThreadPort> speech;
    std::shared_ptr<ConfigurationPort> configuration;
};

SpeechPorts make_speech_ports(SpeechPortsOptions options = {});

}  // namespace zv::voice
