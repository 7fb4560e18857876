/*
 * Runs voice and model commands by name and JSON text through the command rows and checks the
 * answer's value or refusal code. Most tests build a fixture that opens a voice host on test ports
 * and places the command state in the services; from there a call decodes its arguments, checks
 * the window and the context, and reaches the host, the model slot or the device lists. The host's
 * thread waits at a gate, so an accepted request stays queued and a test sees the acceptance, not
 * the outcome. Tests steer results through the shared fake clock, the live host's generation and
 * message book, and replaceable pickers and device factories.
 */
#include "voice/voice_commands.hpp"
#include "voice/model_commands.hpp"

#include "core/atomic_file.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "host_test_objects.hpp"
#include "support/eventually.hpp"
#include "support/fake_backend.hpp"
#include "support/speech_model_stand_in/stand_in_model_hub.hpp"
#include "support/tiny_whisper_model.hpp"
#include "support/scripted_speech_engine.hpp"
#include "support/temp_dir.hpp"
#include "voice_command_call.hpp"

namespace zv::voice {
namespace {
namespace command_test {

using core::Json;
using namespace std::chrono_literals;
using testing::TestLiveHost;
using testing::TestPorts;

using testing::Answered;

// The default label is the window that is served, so a test names a label only when it wants the
// refusal, as with "overlay".
Answered call(VoiceServices& services, std::string_view command, std::string_view args,
              std::string_view label = kVoiceWindowLabel) {
    return testing::call_row(native_voice_command_rows(), services, command, args, label);
}

// Holds the host thread back until released, so that no request is taken
// from the channel meanwhile.
struct ThreadGate {
    std::mutex lock;
    std::condition_variable changed;
    // Read and written under the lock. It goes from false to true and is not set back, so a thread
    // that reaches the gate after the release passes straight through.
    bool open = false;

    void release() {
        {
            // The flag has to change under the lock: otherwise the waiter could find it false,
            // miss the notification before falling asleep, and sleep on.
            const std::scoped_lock guard(lock);
            open = true;
        }
        // Notified after the lock is dropped, so the woken thread does not run straight into a
        // lock that is still held.
        changed.notify_all();
    }
};

// Both ids are lower-case UUIDs that the commands accept. The bounds test derives refused ids from
// the first one by upper-casing it and by moving a hyphen.
constexpr std::string_view kId1 = "0c1f3a52-8d4e-4b6a-9f21-5e7d3c9b1a04";
constexpr std::string_view kId2 = "7a9e2d41-3b5c-4f8e-a1d2-6c4b8e0f9a13";

// A voice host opened on the test ports, whose thread waits at the gate, and
// the command state the rows are bound to.
struct CommandFixture {
    test::TempDir folder;
    // One clock for the host and the command state, so a single advance moves time for both.
    std::shared_ptr<core::FakeClock> clock = std::make_shared<core::FakeClock>();
    std::shared_ptr<TestLiveHost> live = std::make_shared<TestLiveHost>();
    TestPorts test;
    std::shared_ptr<ThreadGate> gate = std::make_shared<ThreadGate>();
    // Stays null when opening fails; the destructor relies on that to know there is no thread to
    // wind down.
    std::shared_ptr<VoiceHost> host;
    std::shared_ptr<VoiceCommandState> state = std::make_shared<VoiceCommandState>();
    VoiceServices services;

    // Opens the host first and binds the state to it afterwards, then places the state where the
    // rows look for it. Tests replace members of the state later, such as the picker or the device
    // factories, and the commands see the change because the state is shared.
    CommandFixture() {
        VoiceHostOptions options;
        options.clock = clock;
        // Copies the shared pointer to the gate instead of reaching it through the fixture, so the
        // gate lives as long as the thread that may still be waiting on it.
        options.start_thread = [gate = gate](std::function<void()> body) -> std::expected<std::thread, std::string> {
            return std::thread([gate, body = std::move(body)] {
                {
                    std::unique_lock guard(gate->lock);
                    // The predicate covers a spurious wakeup as well as a release that came before
                    // the wait began.
                    gate->changed.wait(guard, [&] { return gate->open; });
                }
                // Runs outside the inner block, so the gate's lock is already free while the
                // host's body is at work.
                body();
            });
        };
        auto opened = open_voice_host(folder.path(), live, test.ports(), std::move(options));
        if (opened) host = *opened;
        state->host = host;
        state->clock = clock;
        (void)services.host.place(state);
    }
    // The order matters: the stop is requested while the thread is still held, then the gate opens
    // and the body starts on a host that is already stopping. Without the release the thread could
    // not finish, and the wait below would run until it gave up.
    ~CommandFixture() {
        if (!host) return;
        stop_voice_host(*host);
        gate->release();
        (void)test::eventually([&] {
            // The host measures time on the fake clock, which stands still by itself, so each poll
            // moves it by 200 ms to let waits on it run out.
            clock->advance(200ms);
            return host->thread_finished();
        });
        host->join_if_finished();
    }

    Answered operator()(std::string_view command, std::string_view args = "{}") {
        return call(services, command, args);
    }
    // Changes the host's status block directly, since the held host thread cannot. ASSERT_TRUE
    // returns from this helper alone: a failed update marks the test as failed, but the caller
    // runs on.
    void set_status(const std::function<void(NativeVoiceState&)>& change) {
        ASSERT_TRUE(host->blocks().voice_status->update(change));
    }
    // Puts a message made at the current fake time into the live host's book, with its deadline
    // replaced by the given one. An id that is already there is overwritten, which the listing
    // test uses to rework an entry. The default generation, 7, is the one that a fixture left as
    // it is accepts.
    void add_message(std::string_view id, core::MonotonicTime deadline, std::uint64_t generation = 7) {
        auto message = testing::test_message(std::string(id), clock->monotonic_now(), generation);
        message.deadline = deadline;
        // The book is changed under the live host's lock, here as in the tests that write to it
        // directly.
        const std::scoped_lock guard(live->lock);
        live->by_id[std::string(id)] = SharedVoiceMessage(std::make_shared<const VoiceMessage>(message));
    }
};

// Wraps the output of the configuration writer in the command's arguments: "en" and 7 give an
// object with that configuration and "expectedContextGeneration":7. Going through the writer keeps
// the tests in step with the configuration's format.
std::string configure_args(std::string_view language, std::uint64_t generation) {
    auto configuration = testing::test_configuration();
    configuration.language = std::string(language);
    std::string text = R"({"configuration":)";
    append_voice_configuration(text, configuration);
    return text + R"(,"expectedContextGeneration":)" + std::to_string(generation) + "}";
}

struct PrologueCase {
    std::string_view command;
    // Must decode without error, because it is used to reach the checks that come after decoding.
    std::string valid;
    std::string invalid;  // empty: the command takes no arguments
    std::string_view named;  // the key the refusal names
};

// Arguments decode first (their refusal names the key), then only the window
// "main" is served; without a placed state the shell refuses.
TEST(NativeVoiceCommands, ArgumentErrorsComeFirstThenOnlyTheMainWindowIsServed) {
    CommandFixture f;
    ASSERT_NE(f.host, nullptr);
    const std::string ok_configure = configure_args("en", 7);
    // Seventeen entries for sixteen commands: configure_native_voice stands twice, once with a
    // configuration that is refused and once with none. The size check at the end ties the table
    // to the rows, so adding a command there fails this test until the count is raised.
    const PrologueCase cases[] = {
        {"get_native_voice_state", "{}", "", ""},
        {"get_native_voice_delivery_state", "{}", "", ""},
        {"get_native_voice_messages", R"({"messageIds":[],"expectedContextGeneration":7})",
         R"({"messageIds":"x","expectedContextGeneration":7})", "messageIds"},
        {"configure_native_voice", ok_configure,
         R"({"configuration":{"binding":{"deviceStableId":"raw:","controlId":"k","mode":"press"},"microphoneId":"",)"
         R"("voiceId":"","language":"en","autoRead":true,"silenceOnBraking":true},"expectedContextGeneration":7})",
         "configuration"},
        {"configure_native_voice", ok_configure, R"({"expectedContextGeneration":7})", "configuration"},
        {"disable_native_voice", "{}", R"({"expectedContextGeneration":-1})", "expectedContextGeneration"},
        {"set_native_voice_ptt", R"({"down":true,"expectedContextGeneration":7})",
         R"({"down":1,"expectedContextGeneration":7})", "down"},
        {"detect_native_voice_binding", R"({"expectedContextGeneration":7})", R"({})", "expectedContextGeneration"},
        {"cancel_native_voice", R"({"expectedContextGeneration":null})", R"({"expectedContextGeneration":"7"})",
         "expectedContextGeneration"},
        {"interrupt_native_voice", R"({"expectedContextGeneration":7})", R"({"expectedContextGeneration":7.5})",
         "expectedContextGeneration"},
        {"listen_native_voice_reply", R"({"expectedContextGeneration":7})", R"({})", "expectedContextGeneration"},
        {"listen_native_voice_message", R"({"messageId":"x","expectedContextGeneration":7})",
         R"({"messageId":3,"expectedContextGeneration":7})", "messageId"},
        {"get_native_voice_model", "{}", "", ""},
        {"install_native_voice_model", "{}", "", ""},
        {"import_native_voice_model", "{}", "", ""},
        {"cancel_native_voice_model", "{}", "", ""},
        {"get_native_voice_devices", "{}", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.invalid);
        // Valid arguments from the wrong window, so "unavailable" can come only from the check of
        // the window.
        const auto other = call(f.services, c.command, c.valid, "overlay");
        EXPECT_FALSE(other.ok);
        EXPECT_EQ(other.code(), "unavailable");
        if (!c.invalid.empty()) {
            // Both things are wrong here, the arguments and the window. The code naming the key,
            // and not "unavailable", proves that decoding comes first.
            const auto refused = call(f.services, c.command, c.invalid, "overlay");
            EXPECT_FALSE(refused.ok);
            EXPECT_NE(refused.code(), "unavailable");
            EXPECT_NE(refused.code().find(c.named), std::string::npos) << refused.code();
        }
        // Valid arguments from the served window, but nothing placed in the services: the
        // remaining obstacle is the missing state, and the refusal mentions the host.
        VoiceServices empty;
        const auto unplaced = call(empty, c.command, c.valid);
        EXPECT_FALSE(unplaced.ok);
        EXPECT_NE(unplaced.code().find("host"), std::string::npos) << unplaced.code();
    }
    EXPECT_EQ(native_voice_command_rows().size(), 16U);
}

// The state is placed but holds no host, only the reason why opening failed. Commands that need
// the host pass that reason on, so model_folder_linked reaches the caller as "modelFolderLinked".
TEST(NativeVoiceCommands, AHostThatFailedToOpenAnswersItsCodeWhereAHostIsNeeded) {
    VoiceServices services;
    auto state = std::make_shared<VoiceCommandState>();
    state->open_failure = NativeVoiceError::model_folder_linked;
    state->devices.audio_host = [] { return std::unique_ptr<devices::AudioHost>{}; };
    ASSERT_TRUE(services.host.place(state));
    for (std::string_view command : {"get_native_voice_state", "get_native_voice_model", "install_native_voice_model",
                                     "import_native_voice_model", "disable_native_voice"}) {
        const auto answer = call(services, command, "{}");
        EXPECT_FALSE(answer.ok) << command;
        EXPECT_EQ(answer.code(), "modelFolderLinked") << command;
    }
    // Cancelling a model job needs no host, so it succeeds here. The push-to-talk lookup has no
    // way to report a failure and answers with an empty list.
    EXPECT_TRUE(call(services, "cancel_native_voice_model", "{}").ok);
    EXPECT_TRUE(current_push_to_talk_control(services).empty());
}

struct ContextCase {
    // The generation that the live host reports; nullopt means that there is no current context.
    std::optional<std::uint64_t> current;
    std::string_view command;
    std::string args;
    std::string_view code;  // empty: accepted
};

TEST(NativeVoiceCommands, TheContextChecksOfEachRequestCommand) {
    // The bound itself is already out of range for push-to-talk, detection and configuration: they
    // answer "contextUnavailable" even though the expected and current generations agree.
    // Interrupting is still accepted there.
    const std::uint64_t bound = kRequestGenerationBound;
    const auto g = [](std::uint64_t generation) {
        return R"({"expectedContextGeneration":)" + std::to_string(generation) + "}";
    };
    // An omitted generation means that the caller expects no context. So disabling with "{}"
    // passes when there is none and fails with "contextChanged" when the current one is 7. A given
    // number must match: 7 against 7 passes, 8 against 7 or 7 against none does not. The "fr"
    // entry has a matching generation, so its refusal comes from the configuration.
    const ContextCase cases[] = {
        {std::nullopt, "disable_native_voice", "{}", ""},
        {7, "disable_native_voice", "{}", "contextChanged"},
        {7, "disable_native_voice", g(7), ""},
        {7, "disable_native_voice", g(8), "contextChanged"},
        {std::nullopt, "cancel_native_voice", "{}", ""},
        {std::nullopt, "cancel_native_voice", g(7), "contextChanged"},
        {7, "cancel_native_voice", g(7), ""},
        {7, "set_native_voice_ptt", R"({"down":true,"expectedContextGeneration":7})", ""},
        {7, "set_native_voice_ptt", R"({"down":false,"expectedContextGeneration":6})", "contextChanged"},
        {std::nullopt, "set_native_voice_ptt", R"({"down":true,"expectedContextGeneration":7})", "contextChanged"},
        {bound, "set_native_voice_ptt",
         R"({"down":true,"expectedContextGeneration":)" + std::to_string(bound) + "}", "contextUnavailable"},
        {7, "detect_native_voice_binding", g(7), ""},
        {7, "detect_native_voice_binding", g(8), "contextChanged"},
        {std::nullopt, "detect_native_voice_binding", g(7), "contextChanged"},
        {bound, "detect_native_voice_binding", g(bound), "contextUnavailable"},
        {7, "interrupt_native_voice", g(7), ""},
        {7, "interrupt_native_voice", g(8), "contextChanged"},
        {bound, "interrupt_native_voice", g(bound), ""},
        {7, "listen_native_voice_reply", g(7), ""},
        {7, "listen_native_voice_reply", g(1), "contextChanged"},
        {7, "configure_native_voice", configure_args("en", 7), ""},
        {7, "configure_native_voice", configure_args("fr", 7), "invalidConfiguration"},
        {7, "configure_native_voice", configure_args("en", 8), "contextChanged"},
        {std::nullopt, "configure_native_voice", configure_args("en", 7), "contextChanged"},
        {bound, "configure_native_voice", configure_args("en", bound), "contextUnavailable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.args);
        // A new fixture for each case, so a request accepted earlier neither fills the queue nor
        // changes the state that the next case meets.
        CommandFixture f;
        f.live->set_generation(c.current);
        const auto answer = f(c.command, c.args);
        if (c.code.empty()) {
            EXPECT_TRUE(answer.ok) << answer.code();
            // Acceptance is answered with null: the request is queued, and its result is not part
            // of the answer.
            EXPECT_TRUE(answer.value.is_null());
        } else {
            EXPECT_FALSE(answer.ok);
            EXPECT_EQ(answer.code(), c.code);
        }
    }
}

TEST(NativeVoiceCommands, ConfigureStopsTheListeningAndAStoppedHostTakesNoRequest) {
    CommandFixture f;
    // Taken before the command, so the test keeps hold of the flag that the running listening
    // would watch, even if a new one replaces it as the current flag.
    const StopFlag listening = f.host->blocks().divuved_stop->current().value();
    ASSERT_TRUE(f("configure_native_voice", configure_args("en", 7)).ok);
    // The host thread is still held at the gate, so the flag was raised during the command call
    // and not when the request was processed.
    EXPECT_TRUE(listening->load());
    stop_voice_host(*f.host);
    // Generation 7 still matches, so the refusal is due to the stopped host and not to the
    // context.
    EXPECT_EQ(f("listen_native_voice_reply", R"({"expectedContextGeneration":7})").code(), "unavailable");
}

TEST(NativeVoiceCommands, TheThirtyThirdRequestIsBusyWhileTheHostTakesNone) {
    CommandFixture f;
    // The closed gate lets nothing leave the queue, so 32 accepted requests fill it and the next
    // one finds no room.
    for (int i = 0; i < 32; ++i) {
        ASSERT_TRUE(f("listen_native_voice_reply", R"({"expectedContextGeneration":7})").ok) << i;
    }
    EXPECT_EQ(f("listen_native_voice_reply", R"({"expectedContextGeneration":7})").code(), "busy");
    // Submitting straight to the host, without the command row, meets the same limit, so the
    // refusal belongs to the host's queue.
    EXPECT_EQ(submit_voice_request(*f.host, InterruptRequest{}, true, 7, false).error(), NativeVoiceError::busy);
}

TEST(NativeVoiceCommands, TheStateReadMarksThePollClockEvenWhenTheReadFails) {
    CommandFixture f;
    // Moves away from the time the fixture was built, so a distance of 0 ms can only come from a
    // mark made by this read.
    f.clock->advance(1500ms);
    const auto state = f("get_native_voice_state");
    ASSERT_TRUE(state.ok) << state.code();
    EXPECT_EQ(state.value.at("enabled"), false);
    EXPECT_EQ(f.host->blocks().state_poll_clock->since_mark(f.clock->monotonic_now()), 0ms);
    // Were the failing read to leave the clock alone, the distance checked below would be 40 ms
    // instead of 0.
    f.clock->advance(40ms);
    // A read of a broken status block still marks the clock.
    EXPECT_THROW((void)f.host->blocks().voice_status->update([](NativeVoiceState&) { throw std::runtime_error("x"); }),
                 std::runtime_error);
    EXPECT_EQ(f("get_native_voice_state").code(), "unavailable");
    EXPECT_EQ(f.host->blocks().state_poll_clock->since_mark(f.clock->monotonic_now()), 0ms);
    // With the status unreadable, the lookup answers that there is no control instead of passing
    // the error on.
    EXPECT_TRUE(current_push_to_talk_control(f.services).empty());
}

TEST(NativeVoiceCommands, ThePushToTalkControlIsTheBindingInForce) {
    CommandFixture f;
    // A freshly opened host has no binding in its status, so there is no control yet.
    EXPECT_TRUE(current_push_to_talk_control(f.services).empty());
    const auto configuration = testing::test_configuration();
    f.set_status([&](NativeVoiceState& status) { status.binding = configuration.binding; });
    const auto controls = current_push_to_talk_control(f.services);
    ASSERT_EQ(controls.size(), 1U);
    // The control is made from the binding's device id and control id.
    EXPECT_EQ(controls[0], (PushToTalkControl{configuration.binding.device_stable_id, configuration.binding.control_id}));
    VoiceServices unplaced;
    EXPECT_TRUE(current_push_to_talk_control(unplaced).empty());
}

// Builds the arguments of the messages command through the JSON type, so the empty list,
// duplicates and malformed ids all go in unchecked and are left for the command to judge.
std::string messages_args(const std::vector<std::string_view>& ids, std::uint64_t generation) {
    Json args = Json::object();
    args["messageIds"] = Json::array();
    for (const auto id : ids) args["messageIds"].push_back(std::string(id));
    args["expectedContextGeneration"] = generation;
    return args.dump();
}

TEST(NativeVoiceCommands, TheMessagesCommandRefusesOutOfItsBounds) {
    CommandFixture f;
    std::vector<std::string> many;
    // Makes 65 different ids, with endings from 1 to 65, so that too many ids, and not a
    // duplicate, is what gets refused. Each is 24 characters of prefix and 12 digits; with the
    // closing zero that fills the 37 bytes exactly.
    for (int i = 0; i < 65; ++i) {
        char id[37];
        std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i + 1);
        many.emplace_back(id);
    }
    // Both lists are views into the strings above, which must not change while the views are in
    // use.
    const std::vector<std::string_view> sixty_five(many.begin(), many.end());
    const std::vector<std::string_view> sixty_four(many.begin(), many.begin() + 64);
    // The limits are tried on both sides: 65 ids are refused and 64 accepted, generation 0 and the
    // maximum plus one are refused. Then come a repeated id, upper-case letters, the all-zero
    // UUID, and an id that has the right length of 36 but a hyphen in the wrong place. The last
    // two have valid ids or none, and differ in whether the generation matches.
    const struct {
        std::string args;
        std::string_view code;
    } cases[] = {
        {messages_args(sixty_five, 7), "invalidConfiguration"},
        {messages_args(sixty_four, 7), ""},
        {messages_args({}, 0), "invalidConfiguration"},
        {messages_args({}, kMaxMessagesGeneration + 1), "invalidConfiguration"},
        {messages_args({kId1, kId1}, 7), "invalidConfiguration"},
        {messages_args({"0C1F3A52-8D4E-4B6A-9F21-5E7D3C9B1A04"}, 7), "invalidConfiguration"},
        {messages_args({"00000000-0000-0000-0000-000000000000"}, 7), "invalidConfiguration"},
        {messages_args({"0c1f3a528d4e-4b6a-9f21-5e7d3c9b1a04-"}, 7), "invalidConfiguration"},
        {messages_args({kId1}, 8), "contextChanged"},
        {messages_args({}, 7), ""},
    };
    for (const auto& c : cases) {
        // Cut short because 65 ids make a trace of more than two thousand characters.
        SCOPED_TRACE(c.args.substr(0, 120));
        const auto answer = f("get_native_voice_messages", c.args);
        if (c.code.empty()) {
            ASSERT_TRUE(answer.ok) << answer.code();
            EXPECT_EQ(answer.value.at("schemaVersion"), 1);
            EXPECT_EQ(answer.value.at("contextGeneration"), 7);
            // Also holds for the 64 ids, none of which is in the book: unknown ids are left out
            // and are not an error.
            EXPECT_TRUE(answer.value.at("messages").empty());
        } else {
            EXPECT_EQ(answer.code(), c.code);
        }
    }
}

TEST(NativeVoiceCommands, MessagesAreListedWithBetweenOneMillisecondAndTwoMinutesLeft) {
    CommandFixture f;
    // The fake clock does not move during this test, so the remaining times are exact and can be
    // compared to the millisecond.
    const auto now = f.clock->monotonic_now();
    constexpr std::string_view kFar = "11111111-2222-4333-8444-555555555555";
    constexpr std::string_view kGone = "21111111-2222-4333-8444-555555555555";
    constexpr std::string_view kAlmost = "31111111-2222-4333-8444-555555555555";
    constexpr std::string_view kExpired = "41111111-2222-4333-8444-555555555555";
    constexpr std::string_view kUnknown = "51111111-2222-4333-8444-555555555555";
    // The deadlines sit on the edges of the range: 120000 ms and 1 ms are listed, 120001 ms is too
    // far off, and a passed deadline is dropped. 999 microseconds is less than one whole
    // millisecond, so that message is dropped too.
    f.add_message(kId1, now + 120'000ms);
    f.add_message(kId2, now + 1ms);
    f.add_message(kFar, now + 120'001ms);
    f.add_message(kGone, now - 5ms);
    f.add_message(kAlmost, now + 999us);
    {
        const std::scoped_lock guard(f.live->lock);
        // An entry that is an error instead of a message. This one, deadline, counts as expired
        // and is skipped without failing the list.
        f.live->by_id[std::string(kExpired)] = std::unexpected(NativeVoiceError::deadline);
    }
    // Seven ids are asked for and two come back; the other five are dropped without a word to the
    // caller.
    const auto answer =
        f("get_native_voice_messages", messages_args({kFar, kId1, kGone, kExpired, kUnknown, kAlmost, kId2}, 7));
    ASSERT_TRUE(answer.ok) << answer.code();
    const Json expected = Json::parse(std::string(R"([{"messageId":")") + std::string(kId1) +
                                      R"(","remainingMs":120000},{"messageId":")" + std::string(kId2) +
                                      R"(","remainingMs":1}])");
    EXPECT_EQ(answer.value.at("messages"), expected);

    // A failure other than the deadline, a message of another binding or one
    // made after the command started rejects the whole list.
    {
        const std::scoped_lock guard(f.live->lock);
        f.live->by_id[std::string(kExpired)] = std::unexpected(NativeVoiceError::context_changed);
    }
    // The first id alone would be listed, but one entry with such a failure refuses the whole
    // request.
    EXPECT_EQ(f("get_native_voice_messages", messages_args({kId1, kExpired}, 7)).code(), "contextChanged");
    // Replaces the earlier entry under this id. Five seconds is within the range, so generation 8
    // against the current 7 is what is wrong with it.
    f.add_message(kFar, now + 5s, 8);
    EXPECT_EQ(f("get_native_voice_messages", messages_args({kFar}, 7)).code(), "contextChanged");
    // Made two seconds ahead of the fake clock, so it is newer than the command that asks for it.
    auto future = testing::test_message(std::string(kGone), now + 2s);
    {
        const std::scoped_lock guard(f.live->lock);
        f.live->by_id[std::string(kGone)] = SharedVoiceMessage(std::make_shared<const VoiceMessage>(future));
    }
    EXPECT_EQ(f("get_native_voice_messages", messages_args({kGone}, 7)).code(), "contextChanged");
    // The binding moving on while the book is read drops the list.
    {
        const std::scoped_lock guard(f.live->lock);
        // The first reading gives 7 and matches the request, the next gives 8. The listing
        // therefore has to compare the generation again after it has read the book.
        f.live->generation_script = {7, 8};
    }
    EXPECT_EQ(f("get_native_voice_messages", messages_args({kId1}, 7)).code(), "contextChanged");
}

TEST(NativeVoiceCommands, ListeningToAMessageChecksItsIdTheBookAndItsDeadline) {
    CommandFixture f;
    const auto now = f.clock->monotonic_now();
    f.add_message(kId1, now + 10s);
    // The deadline is exactly the current time: no time left counts as missed.
    f.add_message(kId2, now);
    const auto listen = [&](std::string_view id, std::uint64_t generation = 7) {
        return f("listen_native_voice_message", R"({"messageId":")" + std::string(id) +
                                                    R"(","expectedContextGeneration":)" + std::to_string(generation) +
                                                    "}");
    };
    EXPECT_EQ(listen("not-a-uuid").code(), "invalidConfiguration");
    EXPECT_EQ(listen(kId1, 8).code(), "contextChanged");
    // Unlike in the listing, an unknown id is an error here, since there is nothing to play.
    EXPECT_EQ(listen("91111111-2222-4333-8444-555555555555").code(), "contextUnavailable");
    EXPECT_EQ(listen(kId2).code(), "deadline");
    const auto accepted = listen(kId1);
    EXPECT_TRUE(accepted.ok) << accepted.code();
}

// A job that the test holds, as a running download would.
class Probe final : public VoiceEnabledProbe {
public:
    // Answers that the voice is off, so the voice being enabled cannot stand in the way of the job
    // that the test begins.
    std::expected<bool, NativeVoiceError> native_voice_enabled() const override { return false; }
};

TEST(NativeVoiceModelCommands, ConfigureAndInstallAreBusyWhileAModelJobRuns) {
    CommandFixture f;
    const Probe probe;
    // Takes the state's only job slot without downloading anything. The job is held to the end of
    // the test, and the probe, which is passed by pointer, is declared before it and so outlives
    // it.
    auto job = begin_model_job(f.state->model_jobs, VoiceHostOutcome{&probe}, ModelPhase::downloading);
    ASSERT_TRUE(job.has_value());
    EXPECT_EQ(f("configure_native_voice", configure_args("en", 7)).code(), "busy");
    EXPECT_EQ(f("install_native_voice_model").code(), "busy");
    EXPECT_EQ(f("import_native_voice_model").code(), "busy");
    const auto model = f("get_native_voice_model");
    ASSERT_TRUE(model.ok) << model.code();
    EXPECT_EQ(model.value.at("phase"), "downloading");
    // The cancel raises the job's own flag.
    EXPECT_TRUE(f("cancel_native_voice_model").ok);
    // Read through the token of the job that the test holds, which shows that the command reached
    // this job and did not merely answer that all went well.
    EXPECT_TRUE(is_cancelled(job->cancel_token()));
}

TEST(NativeVoiceModelCommands, InstallAndImportAreBusyWhileTheVoiceIsEnabledAndLeaveTheSlotAlone) {
    CommandFixture f;
    // Set in the status block without configuring anything; the install and import commands go by
    // this value.
    f.set_status([](NativeVoiceState& status) { status.enabled = true; });
    EXPECT_EQ(f("install_native_voice_model").code(), "busy");
    EXPECT_EQ(f("import_native_voice_model").code(), "busy");
    // A refusal must not pass through the slot: neither a busy mark nor an error may remain for
    // the model state to show afterwards.
    const auto job = f.state->model_jobs->state();
    EXPECT_FALSE(job.busy);
    EXPECT_EQ(job.phase, ModelPhase::absent);
    EXPECT_FALSE(job.error.has_value());
}

TEST(NativeVoiceModelCommands, TheModelStateBeforeAnyJobShowsTheInstalledModel) {
    CommandFixture f;
    // With no job running there is nothing to cancel, and that counts as success.
    EXPECT_TRUE(f("cancel_native_voice_model").ok);
    const auto model = f("get_native_voice_model");
    ASSERT_TRUE(model.ok) << model.code();
    // The phase tells of the job slot and "installed" of the model itself, so "absent" and true go
    // together before any job has run.
    EXPECT_EQ(model.value.at("phase"), "absent");
    EXPECT_EQ(model.value.at("installed"), true);
    EXPECT_EQ(model.value.at("receivedBytes"), 0);
    EXPECT_TRUE(model.value.at("error").is_null());
    EXPECT_EQ(model.value.at("modelId"), speech_model_spec().model_id);
    EXPECT_EQ(model.value.at("sha256"), core::to_hex(speech_model_spec().expected_digest));
    const std::string runtime = model.value.at("runtime");
    EXPECT_EQ(runtime, speech_engine_runtime());
    // Fixes the beginning and the end of the text and leaves the middle open, so that part can
    // change without touching this test.
    EXPECT_TRUE(runtime.starts_with("whisper.cpp-") && runtime.ends_with("-cpu-2threads")) << runtime;
}

class PickedNothing final : public ModelFilePicker {
public:
    std::optional<std::filesystem::path> pick_model_file() override {
        ++shown;
        // No path stands for a dialog that was closed without a choice.
        return std::nullopt;
    }
    // Atomic because the picker may run on another thread while the test polls the count.
    std::atomic<int> shown{0};
};

TEST(NativeVoiceModelCommands, AnImportWhoseDialogIsClosedAnswersNullAndChangesNothing) {
    CommandFixture f;
    EXPECT_EQ(f("import_native_voice_model").code(), "unavailable");  // no dialog to pick with
    auto picker = std::make_shared<PickedNothing>();
    f.state->model_file_picker = picker;
    const auto answer = f("import_native_voice_model");
    EXPECT_TRUE(answer.ok) << answer.code();
    // The command answers before the dialog is done, so the test has to wait. The count alone is
    // not enough: it rises while the dialog still counts as open, and the slot is to be checked
    // after that flag has fallen.
    ASSERT_TRUE(test::eventually([&] { return picker->shown.load() == 1 && !f.state->model_dialog_open->load(); }));
    const auto job = f.state->model_jobs->state();
    EXPECT_FALSE(job.busy);
    EXPECT_EQ(job.phase, ModelPhase::absent);
}

// Reads the model file from the voice folder, up to 64 MiB. A failed read gives an empty vector,
// so a missing file shows up as a plain mismatch with the expected bytes.
std::vector<std::uint8_t> installed_model(const std::filesystem::path& folder) {
    auto bytes = core::read_file_limited(folder / std::string(kSpeechModelFileName), 64 << 20);
    return bytes ? std::vector<std::uint8_t>(bytes->begin(), bytes->end()) : std::vector<std::uint8_t>{};
}

class ChosenFile final : public ModelFilePicker {
public:
    explicit ChosenFile(std::filesystem::path path) : path_(std::move(path)) {}
    // Answers at once with the path it was given, as if the user had picked that file.
    std::optional<std::filesystem::path> pick_model_file() override { return path_; }

private:
    std::filesystem::path path_;
};

// The download and the import reach the model store with the host's voice
// folder and the command state's slot, and the model state follows them.
TEST(NativeVoiceModelCommands, AnInstallAndAnImportEndWithTheModelInTheVoiceFolder) {
    const auto& model = test::tiny_whisper_model();
    {
        // Started before the settings are filled in, because its port is known only then, and
        // declared before the fixture, so it outlives the host that downloads from it.
        test::FakeBackend hub;
        ModelHubSettings settings;
        settings.host = "127.0.0.1";
        settings.port = static_cast<std::uint16_t>(hub.port());
        settings.repository_path = "/models/speech";
        settings.ca_file = hub.ca_file().string();
        test::set_stand_in_model_hub(settings);
        // The path has to be the one the downloader builds: repository path, "resolve", revision,
        // then the file name.
        hub.route("GET", "/models/speech/resolve/" + std::string(kSpeechModelRevision) + "/ggml-tiny.bin",
                  test::FakeReply(200, std::string(model.begin(), model.end()), "application/octet-stream"));
        CommandFixture f;
        const auto installing = f("install_native_voice_model");
        ASSERT_TRUE(installing.ok) << installing.code();
        // The install answers once it has been accepted and the download goes on behind it, so the
        // test polls the model state until it is ready.
        ASSERT_TRUE(test::eventually([&] { return f("get_native_voice_model").value.at("phase") == "ready"; }));
        EXPECT_EQ(f("get_native_voice_model").value.at("receivedBytes"), model.size());
        EXPECT_EQ(installed_model(f.folder.path()), model);
        // The settings are shared beyond this test, so they are put back before the hub goes away
        // at the end of the block.
        test::set_stand_in_model_hub({});
    }
    // A second fixture with a folder of its own, so the import cannot pass by finding the model
    // that was downloaded before.
    CommandFixture f;
    test::TempDir picked;
    const auto chosen = picked / "ggml-tiny.bin";
    ASSERT_TRUE(core::write_file_atomic(chosen, model));
    f.state->model_file_picker = std::make_shared<ChosenFile>(chosen);
    const auto importing = f("import_native_voice_model");
    ASSERT_TRUE(importing.ok) << importing.code();
    ASSERT_TRUE(test::eventually([&] { return f("get_native_voice_model").value.at("phase") == "ready"; }));
    EXPECT_EQ(installed_model(f.folder.path()), model);
}

TEST(NativeVoiceModelCommands, TwoDeviceListingsWithinThirtySecondsStartOneSpeechThread) {
    CommandFixture f;
    test::TempDir microphones;
    auto script = std::make_shared<test_support::SpeechScript>();
    script->install_voice("token-anna", "Anna");
    f.state->devices.speech_engine = script->factory();
    // A file-based audio host on an empty folder lists no microphones, which is a valid result and
    // not a failure.
    f.state->devices.audio_host = [path = microphones.path()] { return devices::audio_file_host(path); };

    const auto first = f("get_native_voice_devices");
    ASSERT_TRUE(first.ok) << first.code();
    ASSERT_EQ(first.value.at("voices").size(), 1U);
    EXPECT_EQ(first.value.at("voices")[0].at("label"), "Anna");
    EXPECT_TRUE(first.value.at("microphones").empty());
    EXPECT_TRUE(first.value.at("inputs").empty());
    EXPECT_EQ(first.value.at("nativeInputAvailable"), true);
    EXPECT_EQ(script->engines_made(), 1);

    // 29 seconds after the first listing the voices come from the cache: the count of engines
    // stays at one.
    f.clock->advance(29s);
    const auto second = f("get_native_voice_devices");
    ASSERT_TRUE(second.ok) << second.code();
    EXPECT_EQ(second.value.at("voices"), first.value.at("voices"));
    EXPECT_EQ(script->engines_made(), 1);

    // Now exactly 30 seconds after the first listing, and a new engine is made. The age therefore
    // has to be below 30 seconds, and the second listing did not extend it.
    f.clock->advance(1s);
    const auto third = f("get_native_voice_devices");
    ASSERT_TRUE(third.ok) << third.code();
    EXPECT_EQ(script->engines_made(), 2);
}

TEST(NativeVoiceModelCommands, OnlyTheMicrophonesCanFailTheDeviceListing) {
    CommandFixture f;
    test::TempDir folder;
    auto script = std::make_shared<test_support::SpeechScript>();
    script->fail_listing(true);
    f.state->devices.speech_engine = script->factory();
    // The folder does not exist, so listing the microphones fails, and that failure becomes the
    // answer of the whole command.
    f.state->devices.audio_host = [path = folder / "absent"] { return devices::audio_file_host(path); };
    EXPECT_EQ(f("get_native_voice_devices").code(), "microphoneLost");
    f.state->devices.audio_host = [path = folder.path()] { return devices::audio_file_host(path); };
    const auto listed = f("get_native_voice_devices");
    ASSERT_TRUE(listed.ok) << listed.code();
    // The voice listing fails as well, but this leaves only an empty list in an answer that is
    // otherwise good.
    EXPECT_TRUE(listed.value.at("voices").empty());
    // A speech thread that did not start leaves the cache empty: the next listing tries again.
    EXPECT_TRUE(f("get_native_voice_devices").ok);
    // Two of the three listings got past the microphones and each made an engine; the one that
    // failed on the microphones made none.
    EXPECT_EQ(script->engines_made(), 2);
}

}  // namespace command_test
}  // namespace
}  // namespace zv::voice
