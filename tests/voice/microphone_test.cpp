/*
 * Checks the way from a listed device to a finished mono 16 kHz utterance. One group opens
 * captures on a folder whose WAV files play the devices and waits for their samples to arrive. The
 * other calls the audio callback directly on a CaptureShared, so the result can be read as soon as
 * the call returns. In both, damaged or refused input costs the whole utterance: input_lost is
 * set, or finish returns an error instead of the part already recorded.
 */
#include "voice/microphone.hpp"

#include "core/hash.hpp"
#include "support/eventually.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_dir.hpp"
#include "support/wav_writer.hpp"
#include "voice/device_label.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <numeric>

namespace zv::voice {
namespace microphone_tests {

using test_support::write_wav_f32;
using test_support::write_wav_i16;

// The holder owns the capture. Calling this again with the same holder destroys the previous one,
// so a reference from an earlier call must not be used afterwards.
CaptureShared& fresh(std::unique_ptr<CaptureShared>& holder, std::uint32_t channels, std::uint32_t rate) {
    holder = std::make_unique<CaptureShared>(channels, rate);
    return *holder;
}

// Returns a copy, so the result stays valid when more is fed or the holder is refilled.
std::vector<float> recorded(const CaptureShared& shared) {
    const auto samples = shared.utterance->samples();
    return {samples.begin(), samples.end()};
}

void feed(CaptureShared& shared, std::span<const float> samples) {
    divuved_callback(shared, devices::AudioInputBuffer{samples});
}

TEST(MicrophoneLabel, IdsAndLabelsAreTheDriversView) {
    EXPECT_EQ(microphone_id_of("USB Mic"), "mic:" + core::sha256_hex(std::string_view("USB Mic")));
    // The tab, the DEL byte and the two-byte control character U+0085 are dropped, while the
    // ordinary space stays.
    EXPECT_EQ(device_label("Desk\tMic\x7F\xC2\x85 1"), "DeskMic 1");
    // A byte that is not valid UTF-8 becomes the replacement character U+FFFD, written here as its
    // three bytes.
    EXPECT_EQ(device_label("Mic \xFF"), "Mic \xEF\xBF\xBD");
    // The limit counts characters, not bytes: 119 letters and one two-byte character make 120
    // characters in 121 bytes. All of them are kept, and the two letters after them are cut.
    const std::string long_name = std::string(119, 'a') + "\xC3\xA9" + "zz";
    EXPECT_EQ(device_label(long_name), std::string(119, 'a') + "\xC3\xA9");
}

class MicrophoneCaptureTest : public test::ScratchDirTest {
protected:
    std::unique_ptr<devices::AudioHost> host() { return devices::audio_file_host(dir_); }

    // Records until the expected count is in or the input is lost; without the second condition a
    // lost device would only run out the wait. The host is declared before the capture and so
    // outlives it. The wait uses EXPECT because ASSERT cannot be used in a function that returns a
    // value.
    std::expected<std::vector<float>, NativeVoiceError> record(const std::string& device, std::size_t expect_samples) {
        auto audio = host();
        auto capture = MicrophoneCapture::open(*audio, microphone_id_of(device));
        if (!capture) return std::unexpected(capture.error());
        EXPECT_TRUE(test::eventually([&] { return capture->recorded_samples() >= expect_samples || capture->input_lost(); }));
        return capture->finish();
    }
};

TEST_F(MicrophoneCaptureTest, ListsTheFolderDevicesThroughTheEnvironment) {
    const std::vector<std::int16_t> silence(160, 0);
    write_wav_i16(dir_ / "Headset.wav", 1, 16000, silence);
    write_wav_i16(dir_ / "Desk Mic.wav", 1, 16000, silence);
    // Neither a directory with the right extension nor a text file may show up as a device, hence
    // the count of two below.
    std::filesystem::create_directory(dir_ / "folder.wav");
    { std::ofstream(dir_ / "notes.txt") << "not a device"; }

    test::ScopedEnv folder(devices::kAudioInputFolderVariable, dir_.string());
    auto audio = devices::default_audio_host();
    auto microphones = list_microphones(*audio);
    ASSERT_TRUE(microphones);
    ASSERT_EQ(microphones->size(), 2U);
    // Headset was written first but is listed second, so the order, and with it the default, does
    // not follow creation.
    EXPECT_EQ((*microphones)[0].id, microphone_id_of("Desk Mic"));
    EXPECT_EQ((*microphones)[0].label, "Desk Mic");
    EXPECT_TRUE((*microphones)[0].is_default);
    EXPECT_EQ((*microphones)[1].label, "Headset");
    EXPECT_FALSE((*microphones)[1].is_default);

    // A missing folder is an error, not an empty list.
    auto missing = devices::audio_file_host(dir_ / "absent");
    EXPECT_EQ(list_microphones(*missing).error(), NativeVoiceError::microphone_lost);
}

TEST_F(MicrophoneCaptureTest, AShortUtteranceIsPaddedToHalfASecond) {
    // 3200 samples are 0.2 s at 16 kHz. Their values run from 1000 to 1099 and are never zero, so
    // the padding can be told from the recording.
    std::vector<std::int16_t> samples(3200);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = std::int16_t(1000 + i % 100);
    write_wav_i16(dir_ / "Mic.wav", 1, 16000, samples);

    auto utterance = record("Mic", samples.size());
    ASSERT_TRUE(utterance);
    ASSERT_EQ(utterance->size(), kShortestUtteranceSamples);
    for (std::size_t i = 0; i < samples.size(); ++i) ASSERT_NEAR((*utterance)[i], float(samples[i]) / 32768.0F, 1e-6);
    EXPECT_TRUE(std::all_of(utterance->begin() + 3200, utterance->end(), [](float s) { return s == 0.0F; }));
}

TEST_F(MicrophoneCaptureTest, AStereo48kHzDeviceGivesOneAveragedSamplePerThreeFrames) {
    constexpr std::size_t frames = 48'000;  // one second
    std::vector<float> samples(frames * 2);
    // The two channels repeat after 97 and 13 frames, so taking a neighbouring frame or a single
    // channel would give visibly different values.
    for (std::size_t f = 0; f < frames; ++f) {
        samples[2 * f] = float(f % 97) / 200.0F;
        samples[2 * f + 1] = -float(f % 13) / 100.0F;
    }
    write_wav_f32(dir_ / "Stereo.wav", 2, 48000, samples, /*extensible=*/true);

    auto utterance = record("Stereo", 16'000);
    ASSERT_TRUE(utterance);
    ASSERT_EQ(utterance->size(), 16'000U);
    for (std::size_t k = 0; k < utterance->size(); ++k) {
        // Output sample k comes from frame 3k alone; the two frames after it are skipped, not
        // mixed in. For k = 5 that is frame 15: left 0.075 and right -0.02 give 0.0275.
        const std::size_t f = 3 * k;
        ASSERT_NEAR((*utterance)[k], samples[2 * f] / 2.0F + samples[2 * f + 1] / 2.0F, 1e-6) << k;
    }
}

TEST_F(MicrophoneCaptureTest, AnUtteranceIsCutAtThirtySeconds) {
    // Exactly 30 s fits; one more sample discards the whole utterance.
    write_wav_i16(dir_ / "Full.wav", 1, 16000, std::vector<std::int16_t>(kUtteranceCapacity, 100));
    auto full = record("Full", kUtteranceCapacity);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->size(), kUtteranceCapacity);

    write_wav_i16(dir_ / "Long.wav", 1, 16000, std::vector<std::int16_t>(kUtteranceCapacity + 1, 100));
    // The count asked for is one more than an utterance can hold, so the wait in record relies on
    // input_lost to end.
    EXPECT_EQ(record("Long", kUtteranceCapacity + 1).error(), NativeVoiceError::microphone_lost);
}

TEST_F(MicrophoneCaptureTest, ADeviceThatStopsMidStreamIsLost) {
    write_wav_i16(dir_ / "Flaky.wav", 1, 16000, std::vector<std::int16_t>(4000, 50), 8000);
    auto audio = host();
    auto capture = MicrophoneCapture::open(*audio, microphone_id_of("Flaky"));
    ASSERT_TRUE(capture);
    // Finishing before the loss is noticed could return the samples received so far, so the test
    // waits for it first.
    ASSERT_TRUE(test::eventually([&] { return capture->input_lost(); }));
    EXPECT_EQ(capture->finish().error(), NativeVoiceError::microphone_lost);
}

TEST_F(MicrophoneCaptureTest, ADeviceThatDeliversNothingLeavesNoSpeech) {
    write_wav_i16(dir_ / "Quiet.wav", 1, 16000, {});
    auto audio = host();
    auto capture = MicrophoneCapture::open(*audio, microphone_id_of("Quiet"));
    ASSERT_TRUE(capture);
    // Padding applies only when something was recorded: with no samples at all finish reports
    // input_lost, a different error from that of a vanished device.
    EXPECT_EQ(capture->finish().error(), NativeVoiceError::input_lost);
}

TEST_F(MicrophoneCaptureTest, DevicesThatCannotBeRecordedAreRefused) {
    // 66 samples are two whole frames at 33 channels and 66 frames in mono, so no file is refused
    // for a broken frame.
    const std::vector<std::int16_t> frame(66, 0);
    write_wav_i16(dir_ / "Wide.wav", 33, 16000, frame);
    write_wav_i16(dir_ / "Slow.wav", 1, 7999, frame);
    write_wav_i16(dir_ / "Fast.wav", 1, 192001, frame);
    test_support::write_wav_u8(dir_ / "Byte.wav", 1, 16000, std::vector<std::uint8_t>(16, 128));
    { std::ofstream(dir_ / "Junk.wav") << "RIFF but not really"; }
    write_wav_i16(dir_ / "Gone.wav", 1, 16000, frame);
    auto audio = host();
    const auto gone = microphone_id_of("Gone");
    ASSERT_TRUE(list_microphones(*audio));
    // The device was present when listed, so open has to find out for itself that it is gone.
    std::filesystem::remove(dir_ / "Gone.wav");  // unplugged after the listing

    for (const char* device : {"Wide", "Slow", "Fast", "Byte", "Junk", "Absent"}) {
        EXPECT_EQ(MicrophoneCapture::open(*audio, microphone_id_of(device)).error(), NativeVoiceError::microphone_lost)
            << device;
    }
    EXPECT_EQ(MicrophoneCapture::open(*audio, gone).error(), NativeVoiceError::microphone_lost);
    // The limits themselves are recordable.
    write_wav_i16(dir_ / "Edge.wav", 32, 192000, std::vector<std::int16_t>(64, 0));
    // 32 channels and 192000 Hz are each one below a value refused above. The 64 samples make two
    // frames.
    EXPECT_TRUE(MicrophoneCapture::open(*audio, microphone_id_of("Edge")));
}

TEST(MicrophoneCallback, DownmixClampsAndRefusesNonFiniteSamples) {
    std::unique_ptr<CaptureShared> holder;
    auto& mono = fresh(holder, 1, 16000);
    const std::vector<float> loud{1.5F, -2.0F, 0.25F};
    feed(mono, loud);
    EXPECT_EQ(recorded(mono), (std::vector<float>{1.0F, -1.0F, 0.25F}));

    auto& stereo = fresh(holder, 2, 16000);
    // The channels are averaged before the clamp: (1.5 + 0) / 2 = 0.75. Clamping first would give
    // 0.5.
    const std::vector<float> pair{1.5F, 0.0F};
    feed(stereo, pair);
    EXPECT_EQ(recorded(stereo), std::vector<float>{0.75F});
    // Clamping cannot repair a NaN, so one such sample ends the recording and closes the
    // utterance.
    const std::vector<float> nan{std::numeric_limits<float>::quiet_NaN(), 0.0F};
    feed(stereo, nan);
    EXPECT_TRUE(stereo.input_lost);
    EXPECT_TRUE(stereo.utterance->closed());
}

TEST(MicrophoneCallback, ScalesEverySampleFormat) {
    std::unique_ptr<CaptureShared> holder;
    auto& shared = fresh(holder, 1, 16000);
    const std::vector<std::int16_t> i16{-32768, 16384};
    const std::vector<std::int32_t> i32{1 << 30, std::numeric_limits<std::int32_t>::min()};
    const std::vector<std::uint16_t> u16{0, 32768, 49152};
    divuved_callback(shared, devices::AudioInputBuffer{std::span<const std::int16_t>(i16)});
    divuved_callback(shared, devices::AudioInputBuffer{std::span<const std::int32_t>(i32)});
    divuved_callback(shared, devices::AudioInputBuffer{std::span<const std::uint16_t>(u16)});
    // Signed samples are divided by their full scale: 16384 / 32768 = 0.5 and 2^30 / 2^31 = 0.5.
    // Unsigned ones are centred first: (49152 - 32768) / 32768 = 0.5. The three buffers land in
    // one utterance in call order.
    EXPECT_EQ(recorded(shared), (std::vector<float>{-1.0F, 0.5F, 0.5F, -1.0F, -1.0F, 0.0F, 0.5F}));
    EXPECT_FALSE(shared.input_lost);
}

TEST(MicrophoneCallback, An8kHzDeviceInterpolatesEverySecondSample) {
    std::unique_ptr<CaptureShared> holder;
    auto& shared = fresh(holder, 1, 8000);
    const std::vector<float> input{0.0F, 0.5F, -0.5F, 1.0F};
    feed(shared, input);
    // Each midpoint needs the sample after it, so four inputs give seven outputs, not eight: 0.25
    // lies between 0 and 0.5, and 0 between 0.5 and -0.5. The last input has no successor yet.
    EXPECT_EQ(recorded(shared), (std::vector<float>{0.0F, 0.25F, 0.5F, 0.0F, -0.5F, 0.25F, 1.0F}));
}

TEST(MicrophoneCallback, TriesTheLockOnceAndNeverWaits) {
    std::unique_ptr<CaptureShared> holder;
    auto& shared = fresh(holder, 1, 16000);
    const std::vector<float> samples(100, 0.1F);
    {
        // A buffer that finds the lock taken is dropped, and the gap marks the input as lost. The
        // inner scope must end before the holder is refilled below, because that destroys this
        // mutex.
        std::lock_guard held(shared.mutex);  // the voice host holds the capture
        feed(shared, samples);
        EXPECT_TRUE(shared.input_lost);
    }
    EXPECT_EQ(shared.utterance->length(), 0U);

    // Once listening ends, a late buffer is not even looked at.
    auto& stopped = fresh(holder, 1, 16000);
    // The flag is read before the lock is tried: the mutex is held here as well, yet input_lost
    // stays false.
    stopped.listening = false;
    std::lock_guard held(stopped.mutex);
    feed(stopped, samples);
    EXPECT_FALSE(stopped.input_lost);
}

TEST(MicrophoneCallback, ABufferThatSplitsAFrameDiscardsTheUtterance) {
    std::unique_ptr<CaptureShared> holder;
    auto& shared = fresh(holder, 2, 16000);
    // Three samples on two channels are one frame and a half. The good frame fed before goes too,
    // which is why the length ends at 0.
    const std::vector<float> good{0.1F, 0.1F}, odd{0.1F, 0.2F, 0.3F};
    feed(shared, good);
    feed(shared, odd);
    EXPECT_TRUE(shared.input_lost);
    EXPECT_TRUE(shared.utterance->closed());
    EXPECT_EQ(shared.utterance->length(), 0U);
}

TEST(MicrophoneUtterance, AppendsWithinItsLimits) {
    struct Case {
        const char* name;
        std::vector<std::size_t> appends;  // sizes of successive appends of 0.5
        // Replaces only the final sample of the final append; everything else is 0.5.
        float last_sample;
        AppendOutcome last;
        std::size_t length_after;
    };
    // A call may carry at most 4096 samples. 117 calls of that size make 479,232 samples and still
    // fit into the 480,000 of thirty seconds; the 118th would make 483,328 and empties the
    // utterance. A magnitude of exactly one is accepted, anything above it is not.
    const std::vector<Case> cases{
        {"a full call", {4096}, 0.5F, AppendOutcome::appended, 4096},
        {"one sample too many in a call", {4097}, 0.5F, AppendOutcome::too_long, 0},
        {"past thirty seconds", std::vector<std::size_t>(118, 4096), 0.5F, AppendOutcome::too_long, 0},
        {"magnitude one", {1}, -1.0F, AppendOutcome::appended, 1},
        {"above one", {1}, 1.0001F, AppendOutcome::invalid_sample, 0},
        {"infinite", {1}, std::numeric_limits<float>::infinity(), AppendOutcome::invalid_sample, 0},
    };
    for (const auto& c : cases) {
        Utterance utterance;
        AppendOutcome outcome = AppendOutcome::appended;
        for (std::size_t i = 0; i < c.appends.size(); ++i) {
            std::vector<float> samples(c.appends[i], 0.5F);
            if (i + 1 == c.appends.size()) samples.back() = c.last_sample;
            outcome = append_utterance(utterance, samples);
        }
        EXPECT_EQ(outcome, c.last) << c.name;
        EXPECT_EQ(utterance.length(), c.length_after) << c.name;
        if (outcome != AppendOutcome::appended) {
            EXPECT_TRUE(utterance.closed()) << c.name;
            // A failed append closes the utterance for good, so even a valid sample is turned away
            // afterwards.
            EXPECT_EQ(append_utterance(utterance, std::vector<float>{0.0F}), AppendOutcome::closed) << c.name;
        }
    }
    Utterance exact;
    // Steps of 4000 stay under the limit per call and land exactly on the capacity after 120
    // appends, which steps of 4096 would not.
    for (std::size_t total = 0; total < kUtteranceCapacity; total += 4000) {
        ASSERT_EQ(append_utterance(exact, std::vector<float>(4000, 0.0F)), AppendOutcome::appended);
    }
    EXPECT_EQ(exact.length(), kUtteranceCapacity);
}

}  // namespace microphone_tests
}  // namespace zv::voice
