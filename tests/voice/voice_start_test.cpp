#include "voice/voice_start.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "host_test_objects.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "voice/live_voice_native.hpp"

namespace zv::voice {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TestPorts;

struct StartFixture {
    test::TempDir data;
    // The host's own waits are short (200 ms when idle): real time ends its thread soon after the stop.
    std::shared_ptr<core::Clock> clock = std::make_shared<core::SystemClock>();
    TestPorts test;
    std::vector<fs::path> asked_for;

    NativeVoiceInputs inputs() {
        NativeVoiceInputs in;
        in.data_folder = data.path();
        in.clock = clock;
        in.make_ports = [this](const fs::path& folder) {
            asked_for.push_back(folder);
            return test.ports();
        };
        in.start_thread = live::default_thread_starter("voice-start-test");
        return in;
    }
    fs::path folder() const { return fs::canonical(data.path()) / "local-voice"; }
};


void write_aged(const fs::path& path, core::WallTime at) {
    std::ofstream(path) << "x";
    fs::last_write_time(path, std::chrono::file_clock::from_sys(at));
}

TEST(NativeVoiceStart, TheHostOpensInThePreparedFolderWithTheLiveHostsObject) {
    StartFixture f;
    fs::create_directories(f.data / "local-voice");
    const core::WallTime now = f.clock->wall_now();
    write_aged(f.data / "local-voice" / ".tmpAbc123", now - 61min);
    write_aged(f.data / "local-voice" / ".tmpXyz789", now - 59min);
    write_aged(f.data / "local-voice" / ".tmpFuture", now + 1h);

    const VoiceCommandState state = start_native_voice(f.inputs());
    ASSERT_NE(state.host, nullptr);
    EXPECT_EQ(state.host->voice_folder(), f.folder());
    EXPECT_EQ(f.asked_for, std::vector<fs::path>{f.folder()});
    EXPECT_FALSE(fs::exists(f.folder() / ".tmpAbc123"));
    EXPECT_TRUE(fs::exists(f.folder() / ".tmpXyz789"));
    EXPECT_TRUE(fs::exists(f.folder() / ".tmpFuture"));

    // The host holds the live host's native object, and without the engineer's
    // voice bridge it reports no voice binding.
    EXPECT_NE(std::dynamic_pointer_cast<LiveVoiceNative>(state.host->blocks().live_host), nullptr);
    EXPECT_EQ(voice_binding_generation(*state.host->blocks().live_host), std::nullopt);
    const auto status = state.host->snapshot_voice_state();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->error, kNoVoiceError);
    stop_voice_host(*state.host);
    EXPECT_TRUE(test::eventually([&] { return state.host->thread_finished(); }));
}

TEST(NativeVoiceStart, WithoutAUsableFolderOrWorkersThereIsNoHostAndTheCodeIsKept) {
    {
        // No workers: the folder is still made ready, and the failure is told
        // under the voice host's own log target.
        const test::LogCapture log("error,zarnel_divuved::audio::host=warn");
        StartFixture f;
        NativeVoiceInputs in = f.inputs();
        in.make_ports = {};
        const VoiceCommandState state = start_native_voice(std::move(in));
        EXPECT_EQ(state.host, nullptr);
        EXPECT_EQ(state.open_failure, NativeVoiceError::unavailable);
        EXPECT_TRUE(fs::is_directory(f.folder()));
        EXPECT_TRUE(log.contains("Voice host unavailable")) << log.text();
    }
    {
        // Workers with one missing are no workers.
        StartFixture f;
        NativeVoiceInputs in = f.inputs();
        in.make_ports = [&f](const fs::path&) {
            auto ports = f.test.ports();
            ports->capture.reset();
            return ports;
        };
        const VoiceCommandState state = start_native_voice(std::move(in));
        EXPECT_EQ(state.host, nullptr);
        EXPECT_EQ(state.open_failure, NativeVoiceError::unavailable);
    }
    {
        // The host thread cannot start.
        StartFixture f;
        NativeVoiceInputs in = f.inputs();
        in.start_thread = [](std::function<void()>) -> std::expected<std::thread, std::string> {
            return std::unexpected(std::string("no threads left"));
        };
        const VoiceCommandState state = start_native_voice(std::move(in));
        EXPECT_EQ(state.host, nullptr);
        EXPECT_EQ(state.open_failure, NativeVoiceError::unavailable);
    }
    {
        // "local-voice" is a file: the folder cannot be made.
        StartFixture f;
        (void)f.data.write("local-voice", "x");
        const VoiceCommandState state = start_native_voice(f.inputs());
        EXPECT_EQ(state.host, nullptr);
        EXPECT_EQ(state.open_failure, NativeVoiceError::model_storage);
        EXPECT_TRUE(f.asked_for.empty());
    }
    {
        // "local-voice" is a link to a real folder.
        StartFixture f;
        fs::create_directories(f.data / "elsewhere");
        fs::create_directory_symlink(f.data / "elsewhere", f.data / "local-voice");
        const VoiceCommandState state = start_native_voice(f.inputs());
        EXPECT_EQ(state.host, nullptr);
        EXPECT_EQ(state.open_failure, NativeVoiceError::model_folder_linked);
        EXPECT_TRUE(f.asked_for.empty());
    }
    {
        // A data folder given relative to the working folder is not used.
        StartFixture f;
        NativeVoiceInputs in = f.inputs();
        in.data_folder = "relative-data";
        const VoiceCommandState state = start_native_voice(std::move(in));
        EXPECT_EQ(state.open_failure, NativeVoiceError::model_storage);
        EXPECT_FALSE(fs::exists("relative-data"));
    }
}

}  // namespace
}  // namespace zv::voice
