#pragma once

// What a program says about the one speech model: the size and digest of the
// published file, and where the model hub serves it. The program's build
// settings define these (speech_model_settings.cpp, from the CMake cache); a
// test program links its own definitions instead, for a model it makes itself.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/hash.hpp"

namespace zv::voice {

inline constexpr std::string_view kSpeechModelId = "whisper-tiny-multilingual-v1";
inline constexpr std::string_view kSpeechModelFileName = "whisper-tiny-multilingual-v1.ggml";
// The pinned revision and file of the model repository on the hub.
inline constexpr std::string_view kSpeechModelRevision = "5359861c739e955e79d9a303bcbc70fb988958b1";
inline constexpr std::string_view kSpeechModelSourceFile = "ggml-tiny.bin";

struct SpeechModelSpec {
    std::string model_id;
    std::uint64_t expected_size = 0;
    core::Sha256Digest expected_digest{};
};

struct ModelHubSettings {
    std::string host;  // the hub's own host; empty: the download cannot start
    std::uint16_t port = 443;
    std::string repository_path;  // "/<owner>/<repository>"
    // The content-delivery hosts a redirect may lead to, beside the hub's own.
    std::array<std::string, 4> content_hosts;
    // PEM file of the certificate authorities trusted for the hub; empty: the
    // system's trust store.
    std::string ca_file;
};

SpeechModelSpec speech_model_spec();
ModelHubSettings model_hub_settings();

// "https://<host>[:port]<repository>/resolve/<revision>/ggml-tiny.bin".
std::string speech_model_url(const ModelHubSettings& hub);

}  // namespace zv::voice
