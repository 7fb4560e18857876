// The speech-to-text worker end to end on the tiny generated model: loading
// through the store's verification, the input checks, the silence and voice
// gates, a transcription, cancel and deadline, and the thread's ends.

#include "voice/speech_to_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <thread>

#include "core/atomic_file.hpp"
#include "support/speech_model_stand_in/stand_in_model_hub.hpp"
#include "support/temp_dir.hpp"
#include "support/tiny_whisper_model.hpp"

namespace zv::voice {
namespace {

using namespace std::chrono_literals;


// Runs the worker on a real thread and talks to it through its two channels alone. The folder
// starts empty, so a test that needs a model has to install one and then load it.
class SpeechToTextWorker : public ::testing::Test {
protected:
    void SetUp() override {
        auto [request_tx, request_rx] = make_bounded_channel<SttRequest>(kSttRequestCapacity);
        auto [reply_tx, reply_rx] = make_bounded_channel<SttReply>(kSttReplyCapacity);
        requests_.emplace(std::move(request_tx));
        replies_.emplace(std::move(reply_rx));
        // The context is moved into the thread's closure, so the worker holds the far ends of both
        // channels. The lambda is mutable because the context is moved out of it again for the
        // call.
        worker_ = std::thread([context = SttWorkerContext{.requests = std::move(request_rx),
                                                          .replies = std::move(reply_tx),
                                                          .voice_folder = folder_.path(),
                                                          .stop = stop_.get_token(),
                                                          .clock = clock_}]() mutable {
            run_stt_worker(std::move(context));
        });
    }
    // The stop comes before the join, as the worker would otherwise go on waiting for a request.
    // The join cannot be left out: destroying a joinable std::thread ends the process.
    void TearDown() override {
        stop_.request_stop();
        worker_.join();
    }

    // Writes or replaces the model file. This alone does not change what the worker has loaded; a
    // load must follow.
    void install(const std::vector<std::uint8_t>& bytes) {
        ASSERT_TRUE(core::write_file_atomic(folder_ / std::string(kSpeechModelFileName), bytes));
    }

    // The request channel holds one request: wait (bounded) until the worker
    // has taken the one before.
    void send(SttRequest request) {
        // At most 3000 tries 10 ms apart, about 30 s. The request is passed without a move, so
        // that it is still there for the next try after full. Any result other than full ends the
        // wait.
        for (int i = 0; i < 3000; ++i) {
            const SendOutcome sent = requests_->try_send(request);
            if (sent != SendOutcome::full) {
                ASSERT_EQ(sent, SendOutcome::sent);
                return;
            }
            std::this_thread::sleep_for(10ms);
        }
        FAIL() << "the worker took no request";
    }

    // Waits up to 1200 times 100 ms, two minutes in all. It returns a value, so it records the
    // failure with ADD_FAILURE and hands back a default reply, which transcribe then reports as
    // the wrong kind.
    SttReply next_reply() {
        // Generous: the recogniser runs at -O0 beside other suites in CI.
        for (int i = 0; i < 1200; ++i) {
            if (auto reply = replies_->receive_for(100ms)) {
                return std::move(*reply);
            }
        }
        ADD_FAILURE() << "no reply";
        return SttModelLoaded{};
    }

    // Returns nullopt when the model was loaded and the worker's error otherwise. The number must
    // come back in the reply, so tests that load several times give each load its own.
    std::optional<NativeVoiceError> load(std::uint64_t number = 7) {
        send(SttLoadModel{.cancel = make_cancel_token(), .request_number = number});
        auto reply = next_reply();
        auto* loaded = std::get_if<SttModelLoaded>(&reply);
        EXPECT_NE(loaded, nullptr);
        EXPECT_EQ(loaded ? loaded->request_number : 0, number);
        return loaded ? loaded->error : NativeVoiceError::unavailable;
    }

    // Sends one utterance and waits for its reply, so a test has one transcription under way at a
    // time. The fake clock stands still, so the default deadline is not reached, while a
    // deadline_in of 0s has passed from the start. The generations 3 and 9 are fixed and differ,
    // so that a mix-up would show.
    SttTranscription transcribe(std::vector<float> samples, std::string language = "en",
                                CancelToken cancel = make_cancel_token(),
                                std::chrono::seconds deadline_in = 3600s) {
        send(SttTranscribe{.samples = std::move(samples),
                           .language = std::move(language),
                           .deadline = clock_->monotonic_now() + deadline_in,
                           .cancel = std::move(cancel),
                           .listen_generation = 3,
                           .context_generation = 9});
        auto reply = next_reply();
        auto* done = std::get_if<SttTranscription>(&reply);
        EXPECT_NE(done, nullptr);
        // Gives the caller an error to compare instead of dereferencing null; the EXPECT above has
        // already recorded the failure.
        if (done == nullptr) {
            return SttTranscription{.text = std::unexpected(NativeVoiceError::unavailable), .cancel = {}};
        }
        return std::move(*done);
    }

    test::TempDir folder_;
    std::shared_ptr<core::FakeClock> clock_ = std::make_shared<core::FakeClock>();
    std::stop_source stop_;
    // Held in optionals because the channels are made in SetUp, and because one test replaces them
    // together with the worker.
    std::optional<ChannelSender<SttRequest>> requests_;
    std::optional<ChannelReceiver<SttReply>> replies_;
    std::thread worker_;
};

TEST_F(SpeechToTextWorker, TranscribesAnUtteranceThroughTheLoadedModel) {
    install(test::tiny_whisper_model());
    ASSERT_EQ(load(), std::nullopt);
    const CancelToken cancel = make_cancel_token();
    // At 16,000 samples a second, the rate at which 320 samples make 20 ms, this is two seconds of
    // sound.
    const SttTranscription done = transcribe(test::voiced_sound(32'000), "es", cancel);
    ASSERT_TRUE(done.text.has_value()) << text_of(done.text.error());
    EXPECT_EQ(*done.text, test::kTinyModelTranscript);
    // Handed back unchanged, so that the host can match the reply.
    EXPECT_EQ(done.cancel, cancel);
    EXPECT_EQ(done.listen_generation, 3U);
    EXPECT_EQ(done.context_generation, 9U);
    // The shortest utterance the checks let through, in English.
    EXPECT_EQ(transcribe(test::voiced_sound(8'000), "en").text.value_or(""), test::kTinyModelTranscript);
}

TEST_F(SpeechToTextWorker, WithoutALoadedModelEveryUtteranceIsAnIntegrityFailure) {
    EXPECT_EQ(transcribe(test::voiced_sound(32'000)).text.error(), NativeVoiceError::model_integrity);
    install(test::tiny_whisper_model());
    ASSERT_EQ(load(), std::nullopt);
    // An unload gets no reply, so the next reply belongs to the transcription. That one is sent
    // after it on the same channel and therefore finds the model gone.
    send(SttUnload{});
    EXPECT_EQ(transcribe(test::voiced_sound(32'000)).text.error(), NativeVoiceError::model_integrity);
}

TEST_F(SpeechToTextWorker, AModelOfTheRightSizeButAnotherDigestIsRefusedAndLeavesNoneLoaded) {
    install(test::tiny_whisper_model());
    ASSERT_EQ(load(1), std::nullopt);
    std::vector<std::uint8_t> altered = test::tiny_whisper_model();
    // Flips a single bit, which keeps the size and changes the digest, so a check of the size
    // alone would let it through.
    altered[altered.size() / 2] ^= 0x01;
    install(altered);
    EXPECT_EQ(load(2), NativeVoiceError::model_integrity);
    // The model from the first load must not survive the refused one, or this utterance would be
    // transcribed by it.
    EXPECT_EQ(transcribe(test::voiced_sound(32'000)).text.error(), NativeVoiceError::model_integrity);

    std::vector<std::uint8_t> truncated = test::tiny_whisper_model();
    // One byte short, to fail on the size.
    truncated.pop_back();
    install(truncated);
    EXPECT_EQ(load(3), NativeVoiceError::model_integrity);
    std::filesystem::remove(folder_ / std::string(kSpeechModelFileName));
    // A missing file is a storage error, kept apart from a file that is there but wrong.
    EXPECT_EQ(load(4), NativeVoiceError::model_storage);
}

TEST_F(SpeechToTextWorker, ALoadUnderALinkedFolderNamesTheLink) {
    // The worker's folder is the link itself here.
    stop_.request_stop();
    // The worker made by SetUp looks in folder_ itself, so it has to end before worker_ can be
    // assigned a new thread; assigning to a joinable std::thread would end the process.
    worker_.join();
    test::TempDir real;
    const auto linked = folder_ / "linked";
    std::filesystem::create_directory_symlink(real.path(), linked);
    // A stop that was requested cannot be taken back, so the new worker needs a fresh source. It
    // has to be in place before the token is taken from it below, and TearDown then stops the new
    // worker through it.
    stop_ = std::stop_source();
    auto [request_tx, request_rx] = make_bounded_channel<SttRequest>(kSttRequestCapacity);
    auto [reply_tx, reply_rx] = make_bounded_channel<SttReply>(kSttReplyCapacity);
    // Replacing the ends drops those of the first worker, so send and next_reply talk to the new
    // one from here on.
    requests_.emplace(std::move(request_tx));
    replies_.emplace(std::move(reply_rx));
    worker_ = std::thread([context = SttWorkerContext{.requests = std::move(request_rx),
                                                      .replies = std::move(reply_tx),
                                                      .voice_folder = linked,
                                                      .stop = stop_.get_token(),
                                                      .clock = clock_}]() mutable {
        run_stt_worker(std::move(context));
    });
    // The real folder is empty, so a worker that followed the link would answer model_storage. The
    // error shows that the link was noticed first.
    EXPECT_EQ(load(), NativeVoiceError::model_folder_linked);
}

TEST_F(SpeechToTextWorker, SilenceAndTooLittleVoiceAreNoSpeech) {
    install(test::tiny_whisper_model());
    ASSERT_EQ(load(), std::nullopt);
    // 8,000 samples are long enough for the input checks, so the answer comes from the silence and
    // not from the length.
    EXPECT_EQ(transcribe(std::vector<float>(8'000, 0.0F)).text.error(), NativeVoiceError::no_speech);
    // Silence is not just exact zeros: samples of 0.0000009 count as silent too.
    EXPECT_EQ(transcribe(std::vector<float>(16'000, 0.0000009F)).text.error(), NativeVoiceError::no_speech);
    // A short click in a second of silence: too few voiced frames for the gate.
    std::vector<float> click(16'000, 0.0F);
    click[8'000] = 0.9F;
    EXPECT_EQ(transcribe(click).text.error(), NativeVoiceError::no_speech);
    // One 20 ms frame of voice in a second of silence: the detector calls it and
    // the three frames after it voiced (its hang-over), four in all, one short of
    // the gate. Two frames of voice make six.
    const auto frames_of_voice = [](std::size_t frames) {
        std::vector<float> samples(16'000, 0.0F);
        // The voice is copied in from sample 25 * 320 = 8,000, halfway through the 50 frames of
        // the second, so there is room for the frames that follow it.
        const std::vector<float> voice = test::voiced_sound(frames * 320);
        std::copy(voice.begin(), voice.end(), samples.begin() + 25 * 320);
        return samples;
    };
    EXPECT_EQ(transcribe(frames_of_voice(1)).text.error(), NativeVoiceError::no_speech);
    EXPECT_EQ(transcribe(frames_of_voice(2)).text.value_or(""), test::kTinyModelTranscript);
}

TEST_F(SpeechToTextWorker, TheTextIsTrimmedAndBounded) {
    struct Case {
        const char* what;
        std::string first;
        std::string second;
        std::expected<std::string, NativeVoiceError> text;
    };
    // The two words are joined before the limit applies: 16,384 + 16,384 is exactly 32,768 bytes
    // and passes, while 16,384 + 16,385 is refused as a whole and not cut short.
    const std::vector<Case> cases = {
        {"white space only", "   ", "\t ", std::unexpected(NativeVoiceError::no_speech)},
        {"32,768 bytes in all", std::string(16'384, 'a'), std::string(16'384, 'b'),
         std::string(16'384, 'a') + std::string(16'384, 'b')},
        {"one byte more", std::string(16'384, 'a'), std::string(16'385, 'b'),
         std::unexpected(NativeVoiceError::stt_failed)},
    };
    for (const Case& c : cases) {
        // The words are built into the model, so the text it will produce is known. Each case
        // therefore needs a model file of its own and a new load.
        const std::vector<std::uint8_t> model =
            test::make_whisper_model({.first_word = c.first, .second_word = c.second});
        // Not read again below, but it lives to the end of the iteration and so spans the install,
        // the load and the transcription of this case.
        const test::StandInSpeechModel expected(model);
        install(model);
        ASSERT_EQ(load(), std::nullopt) << c.what;
        EXPECT_EQ(transcribe(test::voiced_sound(16'000)).text, c.text) << c.what;
    }
}

// The model is loaded first, because without one the answer would be model_integrity and would
// hide the input checks. With it, stt_failed can be put down to the input.
TEST_F(SpeechToTextWorker, InputOutsideTheChecksFailsOrMissesItsDeadline) {
    install(test::tiny_whisper_model());
    ASSERT_EQ(load(), std::nullopt);
    struct Case {
        const char* what;
        std::vector<float> samples;
        std::string language;
    };
    std::vector<float> loud = test::voiced_sound(16'000);
    // One sample out of range among 16,000 is enough to refuse the utterance.
    loud[100] = 1.5F;
    std::vector<float> nan = test::voiced_sound(16'000);
    // NaN compares false with every number, so a test for too large or too small values would miss
    // it; it needs a case of its own.
    nan[100] = std::numeric_limits<float>::quiet_NaN();
    // The lengths lie just outside what is allowed: 8,000 samples pass in another test and 7,999
    // fail here, and 480,001 is one sample over 30 s at 16,000 a second. The language has to match
    // by case as well, since "en" is accepted elsewhere and "EN" is not.
    const std::vector<Case> cases = {
        {"7,999 samples", test::voiced_sound(7'999), "en"},
        {"480,001 samples", test::voiced_sound(480'001), "en"},
        {"a sample of 1.5", loud, "en"},
        {"a NaN", nan, "en"},
        {"upper-case language", test::voiced_sound(16'000), "EN"},
        {"another language", test::voiced_sound(16'000), "pt"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(transcribe(c.samples, c.language).text.error(), NativeVoiceError::stt_failed) << c.what;
    }
    // The same request after its deadline: the deadline is what the host hears.
    EXPECT_EQ(transcribe(test::voiced_sound(7'999), "en", make_cancel_token(), 0s).text.error(),
              NativeVoiceError::deadline);
}

TEST_F(SpeechToTextWorker, ACancelledUtteranceStillGetsItsReply) {
    install(test::tiny_whisper_model());
    ASSERT_EQ(load(), std::nullopt);
    const CancelToken cancel = make_cancel_token();
    // Raised before the request is sent, so the worker finds it up from the beginning. It must
    // still answer, or the host would wait for a reply that does not come.
    cancel->store(true);
    const SttTranscription done = transcribe(test::voiced_sound(32'000), "en", cancel);
    EXPECT_EQ(done.text.error(), NativeVoiceError::cancelled);
    EXPECT_EQ(done.cancel, cancel);
}

// A clock that raises a flag at its n-th reading: the recogniser's abort poll
// reads the clock too, so a flag raised after the gate's readings lands in
// the middle of the recognition.
class ClockThatCancelsLate final : public core::Clock {
public:
    // The count has to be at least 1: starting from 0 or below it would not pass through 1, and
    // the flag would stay down.
    ClockThatCancelsLate(int readings, CancelToken cancel) : left_(readings), cancel_(std::move(cancel)) {}
    core::MonotonicTime monotonic_now() const override {
        // fetch_sub returns the value before the subtraction, so a count of 3 gives 3, 2, 1 and
        // the flag goes up at the third reading. Later readings take the count below zero and do
        // not raise the flag again.
        if (left_.fetch_sub(1) == 1) {
            cancel_->store(true);
        }
        return inner_.monotonic_now();
    }
    core::WallTime wall_now() const override { return inner_.wall_now(); }
    // A wait is passed straight to the inner clock and takes nothing off the count here.
    core::WaitOutcome wait_until(core::MonotonicTime deadline, std::stop_token stop) override {
        return inner_.wait_until(deadline, std::move(stop));
    }
    // Zero means that the reading which raised the flag was the last one; a negative value gives
    // the number of readings made after it.
    int readings_left() const { return left_.load(); }

private:
    // Mutable because monotonic_now is const, and atomic because the test and the worker read the
    // clock from different threads.
    mutable std::atomic<int> left_;
    CancelToken cancel_;
    core::FakeClock inner_;
};

TEST(SpeechToTextRecognition, ACancelDuringTheRunStopsItAtTheNextPoll) {
    test::TempDir folder;
    ASSERT_TRUE(core::write_file_atomic(folder / std::string(kSpeechModelFileName), test::tiny_whisper_model()));
    // Two seconds pass the gate in 100 frames, each with one reading, and a few
    // readings before and after it.
    constexpr int kReadingsBeforeRecognition = 103;
    const CancelToken cancel = make_cancel_token();
    // The flag goes up at reading 105, two past the 103 allowed for what comes before the
    // recognition. The count depends on how often the worker reads the clock, so a reading added
    // or removed there moves the point of the cancel.
    auto clock = std::make_shared<ClockThatCancelsLate>(kReadingsBeforeRecognition + 2, cancel);
    auto [request_tx, request_rx] = make_bounded_channel<SttRequest>(kSttRequestCapacity);
    auto [reply_tx, reply_rx] = make_bounded_channel<SttReply>(kSttReplyCapacity);
    std::stop_source stop;
    std::thread worker([context = SttWorkerContext{.requests = std::move(request_rx),
                                                   .replies = std::move(reply_tx),
                                                   .voice_folder = folder.path(),
                                                   .stop = stop.get_token(),
                                                   .clock = clock}]() mutable { run_stt_worker(std::move(context)); });
    // Waits as long as the fixture's next_reply but returns nullopt on a timeout, so that the test
    // decides what a missing reply means.
    const auto next = [&]() -> std::optional<SttReply> {
        for (int i = 0; i < 1200; ++i) {
            if (auto reply = reply_rx.receive_for(100ms)) {
                return std::move(*reply);
            }
        }
        return std::nullopt;
    };
    ASSERT_EQ(request_tx.try_send(SttLoadModel{.cancel = make_cancel_token(), .request_number = 1}), SendOutcome::sent);
    // Takes the reply to the load out of the channel, so that the next one received is the
    // transcription.
    ASSERT_TRUE(next());
    // Working out the deadline reads the clock as well, so it uses up one of the counted readings.
    ASSERT_EQ(request_tx.try_send(SttTranscribe{.samples = test::voiced_sound(32'000),
                                                  .language = "en",
                                                  .deadline = clock->monotonic_now() + 3600s,
                                                  .cancel = cancel,
                                                  .listen_generation = 1,
                                                  .context_generation = 1}), SendOutcome::sent);
    const auto reply = next();
    // Stopping and joining come before the check of the reply, because an ASSERT that fails
    // returns at once and would leave a joinable thread behind.
    stop.request_stop();
    worker.join();
    ASSERT_TRUE(reply);
    EXPECT_EQ(std::get<SttTranscription>(*reply).text.error(), NativeVoiceError::cancelled);
    // The flag went up at a reading of the library's abort poll (every reading
    // of the gate came before it), and the next poll stopped the run without
    // reading the clock again.
    EXPECT_EQ(clock->readings_left(), 0);
}

TEST(SpeechToTextWorkerThread, StartsOnAThreadOfItsOwnAndStopsWhenAsked) {
    test::TempDir folder;
    auto [request_tx, request_rx] = make_bounded_channel<SttRequest>(kSttRequestCapacity);
    auto [reply_tx, reply_rx] = make_bounded_channel<SttReply>(kSttReplyCapacity);
    std::stop_source stop;
    // What comes back is checked for success and not kept, so the test steers the worker through
    // the stop source and the channels alone.
    ASSERT_TRUE(start_stt_worker(SttWorkerContext{.requests = std::move(request_rx),
                                                  .replies = std::move(reply_tx),
                                                  .voice_folder = folder.path(),
                                                  .stop = stop.get_token(),
                                                  .clock = std::make_shared<core::FakeClock>()}));
    ASSERT_EQ(request_tx.try_send(SttLoadModel{.cancel = make_cancel_token(), .request_number = 4}), SendOutcome::sent);
    std::optional<SttReply> reply;
    // Up to 300 waits of 100 ms, about 30 s; the loop ends with the first reply.
    for (int i = 0; i < 300 && !reply; ++i) {
        if (auto got = reply_rx.receive_for(100ms)) {
            reply = std::move(*got);
        }
    }
    ASSERT_TRUE(reply);
    EXPECT_EQ(std::get<SttModelLoaded>(*reply).error, NativeVoiceError::model_storage);  // no model file
    stop.request_stop();
    // Nobody joins the thread: once it sees the stop it drops its channel ends.
    std::expected<SttReply, ReceiveError> after = std::unexpected(ReceiveError::timed_out);
    // error() may be called only while there is no value, which is why !after is tested first. A
    // timeout means that the thread still holds its end, so the loop asks again, for about 30 s at
    // most.
    for (int i = 0; i < 300 && !after && after.error() == ReceiveError::timed_out; ++i) {
        after = reply_rx.receive_for(100ms);
    }
    EXPECT_EQ(after.error(), ReceiveError::disconnected);
}

// Between requests the worker sleeps until one comes: its wait on the
// request channel's clock has no deadline of its own (the channel waits in
// slices of an hour), and a request or the stop ends it at once.
TEST(SpeechToTextWorkerThread, WaitsForARequestWithoutPolling) {
    const auto clock = std::make_shared<core::FakeClock>();
    // The channel gets the fake clock, so the worker's wait for a request is registered there and
    // can be inspected. The reply channel is made without it.
    auto [request_tx, request_rx] = make_bounded_channel<SttRequest>(kSttRequestCapacity, clock);
    auto [reply_tx, reply_rx] = make_bounded_channel<SttReply>(kSttReplyCapacity);
    test::TempDir folder;
    std::stop_source stop;
    std::thread worker([context = SttWorkerContext{.requests = std::move(request_rx),
                                                   .replies = std::move(reply_tx),
                                                   .voice_folder = folder.path(),
                                                   .stop = stop.get_token(),
                                                   .clock = clock}]() mutable { run_stt_worker(std::move(context)); });
    // One waiter on the clock means that the worker has gone to sleep, so its deadline can be read
    // without a race.
    ASSERT_TRUE(clock->await_waiters(1, 10s));
    ASSERT_TRUE(clock->earliest_deadline());
    EXPECT_GE(*clock->earliest_deadline() - clock->monotonic_now(), 1h);

    ASSERT_EQ(request_tx.try_send(SttLoadModel{.cancel = make_cancel_token(), .request_number = 9}), SendOutcome::sent);
    std::expected<SttReply, ReceiveError> reply = std::unexpected(ReceiveError::timed_out);
    for (int i = 0; i < 300 && !reply; ++i) reply = reply_rx.receive_for(100ms);
    ASSERT_TRUE(reply);
    EXPECT_EQ(std::get<SttModelLoaded>(*reply).request_number, 9u);
    // After the reply the worker has to go back to the same long sleep. The test does not advance
    // the clock, so it was the request that woke it and not a timeout.
    ASSERT_TRUE(clock->await_waiters(1, 10s));
    EXPECT_GE(*clock->earliest_deadline() - clock->monotonic_now(), 1h);
    stop.request_stop();
    // Returns although the fake time stands still, which shows that the stop itself ends the wait.
    worker.join();
}

TEST(SpeechToTextWorkerThread, EndsWhenEveryRequestSenderIsGone) {
    auto [request_tx, request_rx] = make_bounded_channel<SttRequest>(kSttRequestCapacity);
    auto [reply_tx, reply_rx] = make_bounded_channel<SttReply>(kSttReplyCapacity);
    test::TempDir folder;
    // Held in an optional so that the test can destroy the sender while the worker runs.
    std::optional<ChannelSender<SttRequest>> sender(std::move(request_tx));
    // The request channel holds one request; a second offer fails at once.
    ASSERT_EQ(sender->try_send(SttUnload{}), SendOutcome::sent);
    // Offered before the worker exists, so nothing can have taken the first request in the
    // meantime.
    EXPECT_EQ(sender->try_send(SttUnload{}), SendOutcome::full);
    // The stop token is empty and can never ask for a stop, which leaves the loss of the sender as
    // the way for this worker to end.
    std::thread worker([context = SttWorkerContext{.requests = std::move(request_rx),
                                                   .replies = std::move(reply_tx),
                                                   .voice_folder = folder.path(),
                                                   .stop = {},
                                                   .clock = std::make_shared<core::FakeClock>()}]() mutable {
        run_stt_worker(std::move(context));
    });
    sender.reset();
    worker.join();  // returns: the channel disconnected
    // Reports disconnected because the worker dropped its end of the reply channel when it
    // returned, and the unload that was queued left no reply there.
    EXPECT_EQ(reply_rx.try_receive().error(), ReceiveError::disconnected);
}

}  // namespace
}  // namespace zv::voice
