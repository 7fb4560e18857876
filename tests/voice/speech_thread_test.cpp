/*
 * Runs the speech thread against a scripted engine and a fake clock, so that speech starts, ends
 * and fails when a test says so. A test starts the thread, hands it text and then waits for a
 * status, because the result of speak_text covers the acceptance of an utterance and not its fate.
 * SpeechScript is the shared state: the engine reports to it what was spoken, and the test steers
 * the engine through it. The tests cover the limits, the ways an utterance ends, and the rule that
 * one thread runs at a time.
 */
#include "voice/speech_thread.hpp"

#include "core/hash.hpp"
#include "support/eventually.hpp"
#include "support/scripted_speech_engine.hpp"

#include <gtest/gtest.h>

namespace zv::voice {
namespace speech_thread_tests {

using namespace std::chrono_literals;

// An id is "voice:" and the 64 hex digits of the token's SHA-256, 70 characters in all. Tests work
// it out from the token instead of asking the thread for it.
std::string voice_id_of(std::string_view token) { return "voice:" + core::sha256_hex(token); }

// SetUp installs the voices but starts no thread, so that a test can change the script before it
// calls start().
class SpeechThreadTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The tab is there on purpose: the listed name must come out as "Alice(English)", without
        // it.
        script_->install_voice("en/alice", "Alice\t(English)");
        script_->install_voice("es/bruno", "Bruno");
    }

    SpeechHandle start() { return start_speech_thread(clock_, script_->factory()); }

    // The deadline lies 30 s ahead on the fake clock, so it is not reached unless a test advances
    // that clock. A result of queued says nothing yet about sound; use reaches for that.
    SpeakOutcome say(SpeechHandle& handle, std::string_view text, CancelFlag cancel = nullptr,
                     SpeechValidity validity = nullptr, int rate = 0, int volume = 80) {
        return handle.speak_text(alice_, text, rate, volume, std::move(cancel), std::move(validity),
                                 clock_->monotonic_now() + 30s);
    }

    // The thread changes the status in its own time, so it is polled for up to 10 s. The call
    // returns true at the first match.
    static bool reaches(const SpeechHandle& handle, SpeechStatus status) {
        return test::eventually([&] { return handle.read_speech_status() == status; }, 10s);
    }

    std::shared_ptr<core::FakeClock> clock_ = std::make_shared<core::FakeClock>();
    std::shared_ptr<test_support::SpeechScript> script_ = std::make_shared<test_support::SpeechScript>();
    const std::string alice_ = voice_id_of("en/alice");
};

TEST_F(SpeechThreadTest, ListsItsVoicesAndIsTheOnlyThreadOfTheProcess) {
    auto handle = start();
    ASSERT_TRUE(handle.running());
    const auto voices = handle.voices();
    ASSERT_EQ(voices.size(), 2U);
    EXPECT_EQ(voices[0].id, alice_);
    EXPECT_EQ(voices[0].name, "Alice(English)");
    EXPECT_EQ(voices[1].id, voice_id_of("es/bruno"));

    // Started while the first handle is still held. It gets a handle that is not running, no
    // second engine is made, and its voice list cannot contain Alice, hence voice_not_found.
    auto second = start();
    EXPECT_FALSE(second.running());
    EXPECT_EQ(script_->engines_made(), 1);
    EXPECT_EQ(say(second, "hello"), SpeakOutcome::voice_not_found);
    // The first thread was left alone.
    EXPECT_EQ(say(handle, "Box this lap"), SpeakOutcome::queued);
    EXPECT_TRUE(reaches(handle, SpeechStatus::speaking));
}

TEST_F(SpeechThreadTest, RefusesUtterancesOutsideItsLimits) {
    auto handle = start();
    ASSERT_TRUE(handle.running());
    struct Case {
        const char* name;
        std::string text;
        int rate;
        int volume;
        SpeakOutcome outcome;
    };
    // The limits are tried at the edge and one step beyond, for example 32,768 bytes against
    // 32,769 and rate 10 against 11. The NUL row passes the length 7 because the literal would
    // otherwise end after "Box".
    const std::vector<Case> cases{
        {"32,768 bytes", std::string(kMaxSpeechTextBytes, 'a'), 0, 50, SpeakOutcome::queued},
        {"32,769 bytes", std::string(kMaxSpeechTextBytes + 1, 'a'), 0, 50, SpeakOutcome::invalid},
        {"white space only", " \t\n\xC2\xA0\xE2\x80\x83", 0, 50, SpeakOutcome::invalid},
        {"a NUL byte", std::string("Box\0box", 7), 0, 50, SpeakOutcome::invalid},
        {"rate -10", "Pit now", -10, 50, SpeakOutcome::queued},
        {"rate 10", "Pit now", 10, 50, SpeakOutcome::queued},
        {"rate -11", "Pit now", -11, 50, SpeakOutcome::invalid},
        {"rate 11", "Pit now", 11, 50, SpeakOutcome::invalid},
        {"volume 100", "Pit now", 0, 100, SpeakOutcome::queued},
        {"volume 101", "Pit now", 0, 101, SpeakOutcome::invalid},
    };
    // There is no wait between the cases: a new utterance replaces the one before, so an accepted
    // one does not block the next.
    for (const auto& c : cases) {
        EXPECT_EQ(handle.speak_text(alice_, c.text, c.rate, c.volume, nullptr, nullptr, clock_->monotonic_now() + 30s),
                  c.outcome)
            << c.name;
    }
    // An id of the right form that belongs to no voice. The one after it is the first 20
    // characters of a listed id, which shows that a prefix is no match.
    EXPECT_EQ(handle.speak_text("voice:" + std::string(64, '0'), "Pit now", 0, 50, nullptr, nullptr,
                                clock_->monotonic_now() + 30s),
              SpeakOutcome::voice_not_found);
    EXPECT_EQ(handle.speak_text(alice_.substr(0, 20), "Pit now", 0, 50, nullptr, nullptr, clock_->monotonic_now() + 30s),
              SpeakOutcome::voice_not_found);
}

TEST_F(SpeechThreadTest, SpeaksToTheEndOrStopsWhenAsked) {
    auto handle = start();
    ASSERT_EQ(say(handle, "Gap to the car ahead is one second", nullptr, nullptr, -3, 70), SpeakOutcome::queued);
    ASSERT_TRUE(reaches(handle, SpeechStatus::speaking));
    // Read after the status became speaking, since before that the thread may not have handed the
    // text to the engine.
    const auto spoken = script_->spoken();
    ASSERT_EQ(spoken.size(), 1U);
    EXPECT_EQ(spoken[0].voice_token, "en/alice");
    EXPECT_EQ(spoken[0].rate, -3);
    EXPECT_EQ(spoken[0].volume, 70);
    EXPECT_EQ(spoken[0].text, "Gap to the car ahead is one second");
    script_->finish_speaking();
    EXPECT_TRUE(reaches(handle, SpeechStatus::finished));

    ASSERT_EQ(say(handle, "Fuel for three laps"), SpeakOutcome::queued);
    ASSERT_TRUE(reaches(handle, SpeechStatus::speaking));
    handle.stop_current_speech();
    EXPECT_TRUE(reaches(handle, SpeechStatus::cancelled));
    EXPECT_FALSE(script_->speaking());
}

TEST_F(SpeechThreadTest, ANewUtteranceEndsTheOneBefore) {
    auto handle = start();
    ASSERT_EQ(say(handle, "First"), SpeakOutcome::queued);
    ASSERT_TRUE(reaches(handle, SpeechStatus::speaking));
    ASSERT_EQ(say(handle, "Second"), SpeakOutcome::queued);
    // The status would not do here, because it is already speaking from the first utterance. The
    // second entry in the script proves that the thread moved on.
    ASSERT_TRUE(test::eventually([&] { return script_->spoken().size() == 2; }));
    EXPECT_EQ(script_->spoken()[1].text, "Second");
    EXPECT_TRUE(reaches(handle, SpeechStatus::speaking));
}

// All three are accepted as queued; it is the thread that drops them when it takes them, and the
// empty spoken list at the end shows that the engine got none.
TEST_F(SpeechThreadTest, VoidUtterancesEndWithoutASound) {
    auto handle = start();
    // Deadline already reached when the thread takes it.
    ASSERT_EQ(handle.speak_text(alice_, "Too late", 0, 50, nullptr, nullptr, clock_->monotonic_now()),
              SpeakOutcome::queued);
    EXPECT_TRUE(reaches(handle, SpeechStatus::expired));
    // The requester's flag raised before the thread takes it.
    auto cancel = std::make_shared<std::atomic<bool>>(true);
    ASSERT_EQ(say(handle, "Never mind", cancel), SpeakOutcome::queued);
    EXPECT_TRUE(reaches(handle, SpeechStatus::cancelled));
    // No longer valid.
    ASSERT_EQ(say(handle, "Stale", nullptr, [](std::uint8_t) { return false; }), SpeakOutcome::queued);
    EXPECT_TRUE(reaches(handle, SpeechStatus::cancelled));
    EXPECT_TRUE(script_->spoken().empty());
}

TEST_F(SpeechThreadTest, AnUtteranceEndsWhenItStopsBeingWanted) {
    auto handle = start();
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    ASSERT_EQ(say(handle, "Blue flag", cancel), SpeakOutcome::queued);
    ASSERT_TRUE(reaches(handle, SpeechStatus::speaking));
    cancel->store(true);
    EXPECT_TRUE(reaches(handle, SpeechStatus::cancelled));

    auto valid = std::make_shared<std::atomic<bool>>(true);
    std::vector<std::uint8_t> asked;
    // The validity callback runs on the speech thread while the test owns the vector, so both
    // sides take this lock.
    std::mutex asked_mutex;
    ASSERT_EQ(say(handle, "Braking zone", nullptr,
                  [valid, &asked, &asked_mutex](std::uint8_t argument) {
                      std::lock_guard lock(asked_mutex);
                      asked.push_back(argument);
                      return valid->load();
                  }),
              SpeakOutcome::queued);
    ASSERT_TRUE(reaches(handle, SpeechStatus::speaking));
    valid->store(false);
    EXPECT_TRUE(reaches(handle, SpeechStatus::cancelled));

    ASSERT_EQ(handle.speak_text(alice_, "Long story", 0, 50, nullptr, nullptr, clock_->monotonic_now() + 1s),
              SpeakOutcome::queued);
    ASSERT_TRUE(reaches(handle, SpeechStatus::speaking));
    // Reaches the deadline exactly, which is already enough for expired.
    clock_->advance(1s);
    EXPECT_TRUE(reaches(handle, SpeechStatus::expired));
    EXPECT_FALSE(script_->speaking());

    // Ends the thread before the vector is read. It also has to happen before the test returns,
    // because asked and its mutex are destroyed before handle and the callback refers to both.
    handle = SpeechHandle();
    std::lock_guard lock(asked_mutex);
    // One question before the start would not notice a later change, so at least two are expected.
    EXPECT_GE(asked.size(), 2U);
    EXPECT_TRUE(std::all_of(asked.begin(), asked.end(), [](std::uint8_t a) { return a == kSpeechValidityArgument; }));
}

TEST_F(SpeechThreadTest, AVoiceThatIsGoneOrAnEngineThatBreaksFails) {
    auto handle = start();
    // Removed after the thread has listed its voices, so the id is still accepted and the failure
    // appears when the engine is asked to speak.
    script_->remove_voice("en/alice");
    ASSERT_EQ(say(handle, "Still listed here"), SpeakOutcome::queued);
    EXPECT_TRUE(reaches(handle, SpeechStatus::failed));

    // The same thread goes on to serve another voice after that failure.
    const auto bruno = voice_id_of("es/bruno");
    ASSERT_EQ(handle.speak_text(bruno, "Hola", 0, 50, nullptr, nullptr, clock_->monotonic_now() + 30s),
              SpeakOutcome::queued);
    ASSERT_TRUE(reaches(handle, SpeechStatus::speaking));
    script_->fail_done(true);
    EXPECT_TRUE(reaches(handle, SpeechStatus::failed));
}

TEST_F(SpeechThreadTest, DroppingTheHandleEndsTheThreadSoAnotherCanStart) {
    auto handle = start();
    ASSERT_EQ(say(handle, "Last words"), SpeakOutcome::queued);
    ASSERT_TRUE(reaches(handle, SpeechStatus::speaking));
    handle = SpeechHandle();
    // Checked without waiting: the sound must have ended by the time the assignment returns.
    EXPECT_FALSE(script_->speaking());
    EXPECT_EQ(handle.read_speech_status(), SpeechStatus::none);

    auto again = start();
    EXPECT_TRUE(again.running());
    EXPECT_EQ(script_->engines_made(), 2);
}

TEST_F(SpeechThreadTest, AThreadThatCannotStartLeavesTheWayFree) {
    script_->fail_open(true);
    EXPECT_FALSE(start().running());
    script_->fail_open(false);
    script_->fail_listing(true);
    EXPECT_FALSE(start().running());
    script_->fail_listing(false);

    // Too slow to answer: given up, and it ends by itself once it is up.
    script_->delay_open(kSpeechStartLimit + 500ms);
    EXPECT_FALSE(start().running());
    script_->delay_open(0ms);
    SpeechHandle later;
    // The slow thread keeps the single place until it has come up and ended, so starting is tried
    // again until it succeeds.
    ASSERT_TRUE(test::eventually([&] {
        later = start();
        return later.running();
    }));
    EXPECT_EQ(say(later, "Back again"), SpeakOutcome::queued);
}

TEST_F(SpeechThreadTest, WithoutVoicesNothingCanBeSpoken) {
    auto none = std::make_shared<test_support::SpeechScript>();
    auto handle = start_speech_thread(clock_, none->factory());
    ASSERT_TRUE(handle.running());
    EXPECT_TRUE(handle.voices().empty());
    // Having no voices is not a failed start: the thread runs, but no id can match and the status
    // stays none.
    EXPECT_EQ(say(handle, "Anyone?"), SpeakOutcome::voice_not_found);
    EXPECT_EQ(handle.read_speech_status(), SpeechStatus::none);
    // A byte that stands for no status is read as none instead of being cast; 6 still maps to
    // failed.
    EXPECT_EQ(speech_status_from_byte(7), SpeechStatus::none);
    EXPECT_EQ(speech_status_from_byte(6), SpeechStatus::failed);
}

}  // namespace speech_thread_tests
}  // namespace zv::voice
