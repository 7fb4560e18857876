// The speech model of the product: the published tiny multilingual file at the
// pinned revision, and the hub of the build settings.

#include "voice/speech_model_settings.hpp"

#include "voice/speech_model_build_settings.hpp"

namespace zv::voice {

SpeechModelSpec speech_model_spec() {
    return SpeechModelSpec{
        .model_id = std::string(kSpeechModelId),
        .expected_size = 77'691'713,
        // SHA-256 be07e048e1e599ad46341c8d2a135645097a538221678b7acdd1b1919c6e1b21
        .expected_digest = {0xbe, 0x07, 0xe0, 0x48, 0xe1, 0xe5, 0x99, 0xad, 0x46, 0x34, 0x1c,
                            0x8d, 0x2a, 0x13, 0x56, 0x45, 0x09, 0x7a, 0x53, 0x82, 0x21, 0x67,
                            0x8b, 0x7a, 0xcd, 0xd1, 0xb1, 0x91, 0x9c, 0x6e, 0x1b, 0x21},
    };
}

ModelHubSettings model_hub_settings() {
    ModelHubSettings hub;
    hub.host = std::string(build::kModelHubHost);
    hub.port = 443;
    hub.repository_path = std::string(build::kModelHubRepository);
    for (std::size_t i = 0; i < hub.content_hosts.size(); ++i) {
        hub.content_hosts[i] = std::string(build::kModelHubContentHosts[i]);
    }
    hub.ca_file = std::string(build::kModelHubCaFile);
    return hub;
}

}  // namespace zv::voice
