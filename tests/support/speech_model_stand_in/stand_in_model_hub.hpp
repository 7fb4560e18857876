#pragma once

// Test support: the model hub a test program's downloads go to (see
// speech_model_settings.cpp here, linked in place of the build's settings).

#include "voice/speech_model_settings.hpp"

namespace zv::test {

void set_stand_in_model_hub(voice::ModelHubSettings hub);

}  // namespace zv::test
