#pragma once

// The speech model and device commands: start, follow and cancel a model job
// (the download and the import themselves are the model store's), and list
// the microphones, speech voices and push-to-talk inputs the voice can use.
// They pass the same gate as the other voice commands.

#include "ipc/command_row.hpp"
#include "voice/speech_thread.hpp"
#include "voice/voice_json.hpp"
#include "voice/voice_records.hpp"
#include "voice/voice_services.hpp"

#include <chrono>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace zv::voice {

// How long a listing reuses the speech voices a started speech thread listed.
inline constexpr std::chrono::seconds kSpeechVoiceCacheAge{30};

// The speech engine build the recogniser runs: its name and version followed
// by "-cpu-2threads".
std::string speech_engine_runtime();

// Those of the running speech thread; else the cached list while it is under
// 30 s old; else a speech thread started to list them and stopped again, its
// list then cached. Empty when none can be had. The cache stays locked while
// a thread is started, so two listings never start two.
std::vector<SpeechVoice> list_speech_voices(VoiceCommandState& state);

// The three lists; only the microphones can fail it (with their code): the
// voices and inputs degrade to empty lists.
std::expected<NativeVoiceDevices, NativeVoiceError> list_voice_devices(VoiceCommandState& state);

// Their rows; `native_voice_command_rows()` gathers them with the other
// voice commands.
std::span<const ipc::CommandRowOf<VoiceServices>> native_voice_model_command_rows();

}  // namespace zv::voice
