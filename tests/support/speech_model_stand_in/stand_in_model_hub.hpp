#pragma once

// Test support: the model hub a test program's downloads go to (see
// speech_model_settings.cpp here, linked in place of the build's settings).

#include <cstdint>
#include <vector>

#include "voice/speech_model_settings.hpp"

namespace zv::test {

void set_stand_in_model_hub(voice::ModelHubSettings hub);

// The model whose size and digest the program expects, for as long as the
// object lives (the tiny generated model otherwise).
class StandInSpeechModel {
public:
    explicit StandInSpeechModel(std::vector<std::uint8_t> model);
    ~StandInSpeechModel();
    StandInSpeechModel(const StandInSpeechModel&) = delete;
    StandInSpeechModel& operator=(const StandInSpeechModel&) = delete;
};

}  // namespace zv::test
