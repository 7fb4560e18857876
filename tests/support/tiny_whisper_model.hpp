#pragma once

// Test support: a whisper model small enough to make in a test (one layer on
// each side, states 32 wide, the vocabulary size of a multilingual model).
// Its weights ignore the audio: the decoder's positions alone pick the tokens,
// so that any utterance that reaches it is transcribed as kTinyModelTranscript.

#include <cstdint>
#include <string_view>
#include <vector>

namespace zv::test {

inline constexpr std::string_view kTinyModelTranscript = "radio check";

// The same bytes on every call.
const std::vector<std::uint8_t>& tiny_whisper_model();

}  // namespace zv::test
