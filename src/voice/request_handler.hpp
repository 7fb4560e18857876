#pragma once

// The host thread's handling of the requests in voice/host_requests.hpp.

#include "voice/host_requests.hpp"
#include "voice/host_runtime.hpp"

namespace zv::voice {

// Carries one request out on the host thread; its outcome shows in the
// published voice state.
void handle_voice_request(VoiceHostRuntime& runtime, const VoiceHostRequest& request);

// Adds one to the request epoch, never past its closed value.
void start_over(VoiceHostRuntime& runtime);

}  // namespace zv::voice
