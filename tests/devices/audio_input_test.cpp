// The sound system's own host, listed as the program lists it.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "devices/audio_input.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace zv::devices {
namespace {

// Standard error goes to a file while the body runs.
template <typename Body>
std::string standard_error_of(const std::filesystem::path& file, Body body) {
    std::fflush(stderr);
    const int saved = ::dup(STDERR_FILENO);
    std::FILE* sink = std::fopen(file.c_str(), "w");
    ::dup2(::fileno(sink), STDERR_FILENO);
    body();
    std::fflush(stderr);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    std::fclose(sink);
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A machine without a sound card (CI) is where the sound system complains;
// with one, there is nothing to complain about and the listing is the check.
TEST(AudioHostTest, ListingTheDevicesWritesNothingToStandardError) {
    test::ScopedEnv no_folder(kAudioInputFolderVariable, std::nullopt);
    test::TempDir dir;
    const auto written = standard_error_of(dir.path() / "stderr.txt", [] {
        auto host = default_audio_host();
        EXPECT_TRUE(host->input_devices().has_value());
        (void)host->default_input_device();
    });
    EXPECT_EQ(written.find("ALSA"), std::string::npos) << written.substr(0, 400);
}

}  // namespace
}  // namespace zv::devices
