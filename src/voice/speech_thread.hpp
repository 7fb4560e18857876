#pragma once

// The native speech thread "divuved-sapi-voice": the one thread of the process
// that owns the speech engine. It lists the installed voices once, at its
// start, and speaks one utterance at a time; the voice host talks to it
// through a request channel and a few shared cells (the current utterance's
// volume, cancel flag and status).

#include "core/clock.hpp"
#include "devices/speech_engine.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zv::voice {

inline constexpr std::string_view kSpeechThreadName = "divuved-sapi-voice";
inline constexpr std::size_t kMaxSpeechVoices = 64;
inline constexpr std::size_t kMaxSpeechTextBytes = 32'768;
inline constexpr int kMinSpeechRate = -10;
inline constexpr int kMaxSpeechRate = 10;
inline constexpr int kMaxSpeechVolume = 100;
// Between two passes of the thread: bounds how late a cancel is heard.
inline constexpr std::chrono::milliseconds kSpeechPollPeriod{10};
// How long a start waits for the thread's voice list.
inline constexpr std::chrono::seconds kSpeechStartLimit{2};
// What the thread passes to the requester's validity check.
inline constexpr std::uint8_t kSpeechValidityArgument = 1;

struct SpeechVoice {
    std::string id;    // "voice:" and the SHA-256 of the engine's token id
    std::string name;  // the description, without control characters, at most 120 characters
};

// 1 → 2 → 3, or from 1 or 2 to 4, 5 or 6; 3 to 6 are final.
enum class SpeechStatus : std::uint8_t { none = 0, queued = 1, speaking = 2, finished = 3, cancelled = 4, expired = 5, failed = 6 };
// 7 and above read as none.
SpeechStatus speech_status_from_byte(std::uint8_t value);

enum class SpeakOutcome : std::uint8_t { voice_not_found = 1, invalid = 2, failed = 3, queued = 4 };

using CancelFlag = std::shared_ptr<std::atomic<bool>>;
// Asked before and during an utterance; false makes it void.
using SpeechValidity = std::function<bool(std::uint8_t)>;

class SpeechHandle {
public:
    // The not-started state: no voices, every speak "voice not found".
    SpeechHandle() = default;
    SpeechHandle(SpeechHandle&&) noexcept = default;
    SpeechHandle& operator=(SpeechHandle&& other) noexcept;
    // Dropping a running handle stops the current utterance and ends the
    // thread (within one poll period), so that a new one can start.
    ~SpeechHandle();

    bool running() const { return shared_ != nullptr; }
    std::vector<SpeechVoice> voices() const;

    // Checks the utterance (rate -10..10, volume at most 100, a text that is
    // not blank, at most 32,768 bytes and without NUL, a listed voice), stops
    // the current utterance and queues this one. `requester_cancel` and
    // `validity` may be empty.
    SpeakOutcome speak_text(std::string_view voice_id, std::string_view text, int rate, int volume,
                            CancelFlag requester_cancel, SpeechValidity validity, core::MonotonicTime deadline);
    // The thread ends the current utterance at its next pass.
    void stop_current_speech();
    // The current utterance's status; none when there is none.
    SpeechStatus read_speech_status() const;

    struct Shared;

private:
    friend SpeechHandle start_speech_thread(std::shared_ptr<core::Clock>, devices::SpeechEngineFactory);
    SpeechHandle(std::shared_ptr<Shared> shared, std::thread thread);
    void stop();

    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};

// The voices of the process's speech thread, for a reader without its
// handle: none when no speech thread runs or starts; empty while it starts.
std::optional<std::vector<SpeechVoice>> running_speech_voices();

// Starts the speech thread unless one already runs in the process (then the
// handle is at once the not-started one, and the running thread is left
// alone), and waits up to 2 s for its voice list. A thread that fails to make
// its engine or list its voices, or does not answer in time, gives the
// not-started handle.
SpeechHandle start_speech_thread(std::shared_ptr<core::Clock> clock,
                                 devices::SpeechEngineFactory make_engine = devices::open_speech_engine);

}  // namespace zv::voice
