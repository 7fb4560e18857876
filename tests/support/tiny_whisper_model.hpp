#pragma once

// Test support: a whisper model small enough to make in a test (one layer on
// each side, states 32 wide, the vocabulary size of a multilingual model).
// Its weights ignore the audio: the decoder's positions alone pick the tokens,
// so that any utterance that reaches it is transcribed as kTinyModelTranscript.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zv::test {

inline constexpr std::string_view kTinyModelTranscript = "radio check";

// The same bytes on every call.
const std::vector<std::uint8_t>& tiny_whisper_model();

// The widths that set what a run costs; the default is the test model's. The
// published tiny model has states 384 wide, 6 heads and 4 layers a side: a
// model of that shape costs what it does to run (the benchmarks use one).
struct WhisperModelShape {
    std::int32_t state = 32;
    std::int32_t heads = 1;
    std::int32_t layers = 1;
    // The two text tokens the model answers with, in order.
    std::string first_word = " radio";
    std::string second_word = " check";
};
std::vector<std::uint8_t> make_whisper_model(WhisperModelShape shape);

// A voiced sound at 16 kHz that the voice activity gate lets through: a
// 140 Hz fundamental with falling harmonics, as a vowel has, peaking near `level`.
std::vector<float> voiced_sound(std::size_t samples, float level = 0.4F);

}  // namespace zv::test
