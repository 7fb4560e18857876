/*
 * Drives LiveVoiceNative with no live bridge behind it, on a fake clock and with a binding store
 * and view registry that the tests share with it. A test puts a binding in force through the
 * store, then checks how the same calls answer before and after, and reads the logs back through
 * the registry. A key that is not in force is answered as context_changed, while a key in force
 * gets past that check and meets either the missing bridge or an empty message book.
 */
#include "voice/live_voice_native.hpp"

#include <gtest/gtest.h>

#include "core/uuid.hpp"
#include "host_test_objects.hpp"

namespace zv::voice {
namespace {

using namespace std::chrono_literals;

// Members are initialised in declaration order, and native copies the three pointers above it, so
// it has to stay last.
struct NativeFixture {
    std::shared_ptr<core::FakeClock> clock = std::make_shared<core::FakeClock>();
    std::shared_ptr<readout::VoiceBindingStore> bindings = std::make_shared<readout::VoiceBindingStore>();
    std::shared_ptr<readout::CalloutViewRegistry> views = std::make_shared<readout::CalloutViewRegistry>();
    LiveVoiceNative native{LiveVoiceNativeParts{.clock = clock, .live = std::nullopt, .bindings = bindings, .views = views}};

    // A binding in force, as the engineer's side would set one.
    void bind(std::uint64_t key) {
        // The store's own generation is read at the moment of the call, so the binding is set
        // against its present state.
        readout::VoiceBinding binding;
        binding.kind = "conversation";
        binding.identity.key = key;
        bindings->set_binding(bindings->generation(), binding);
    }
    // The fake clock stands still in these tests, so a deadline five seconds ahead is never
    // reached.
    core::MonotonicTime later() const { return clock->monotonic_now() + 5s; }
};

TEST(LiveVoiceNative, WithoutTheEngineersBridgeThereIsNoBindingNoContextAndNoMessage) {
    NativeFixture f;
    EXPECT_EQ(f.native.current_binding_key(), std::nullopt);
    EXPECT_EQ(f.native.current_voice_context(7), std::nullopt);
    EXPECT_EQ(f.native.latest_voice_message(7), VoiceMessageAnswer(std::unexpected(NativeVoiceError::context_changed)));
    const std::string id = core::new_uuid_v4().to_string();
    EXPECT_EQ(f.native.lookup_voice_message(7, id), VoiceMessageAnswer(std::unexpected(NativeVoiceError::context_changed)));
    // A poll reports failure as one alternative of a variant. The alternative is asserted first
    // because std::get throws on any other.
    const auto poll = f.native.poll_voice_answer(VoiceQuestion{"q", 1, 7}, 7);
    ASSERT_TRUE(std::holds_alternative<AnswerFailed>(poll));
    EXPECT_EQ(std::get<AnswerFailed>(poll).code, NativeVoiceError::context_changed);
    f.native.cancel_voice_question(7, VoiceQuestion{"q", 1, 7});
    EXPECT_FALSE(f.native.confirm_voice_message(testing::test_message(id, f.clock->monotonic_now())));
    // The overlay side refuses a binding that is not in force.
    EXPECT_EQ(f.native.live_status_code(7), readout::kDoNotDeliver);
    EXPECT_EQ(f.native.in_flight_callout(7), readout::CalloutAnswer(std::unexpected(readout::HostError::not_current)));
}

TEST(LiveVoiceNative, AVoiceQuestionIsCheckedAndThenHasNoBridgeToGoTo) {
    NativeFixture f;
    const std::string text = "How much fuel is left?";
    struct Case {
        std::uint64_t request;
        std::string text;
        bool past_deadline;
        NativeVoiceError expected;
    };
    // The rows fix the order of the checks. No binding is in force yet, so the first four would
    // end in context_changed if their own fault were not found first. The last two pass those
    // checks and reach the binding. The text limit is inclusive: exactly the limit passes, one
    // character more does not.
    const std::vector<Case> cases = {
        {1, text, true, NativeVoiceError::deadline},
        {0, text, false, NativeVoiceError::invalid_configuration},
        {1, " \t\n", false, NativeVoiceError::invalid_configuration},
        {1, std::string(kVoiceQuestionTextLimit + 1, 'a'), false, NativeVoiceError::invalid_configuration},
        {1, std::string(kVoiceQuestionTextLimit, 'a'), false, NativeVoiceError::context_changed},
        {1, text, false, NativeVoiceError::context_changed},
    };
    for (const Case& c : cases) {
        // The clock does not move between here and the call, so the deadline equals the present
        // time, and that already counts as past.
        const auto deadline = c.past_deadline ? f.clock->monotonic_now() : f.later();
        const auto answer = f.native.submit_voice_question(7, c.request, c.text, deadline);
        ASSERT_FALSE(answer.has_value()) << c.text.size();
        EXPECT_EQ(answer.error(), c.expected) << c.text.size();
    }

    // With a binding in force the question still has nowhere to run.
    f.bind(7);
    EXPECT_EQ(f.native.current_binding_key(), 7U);
    // Key 8 is not the one in force and fails on the binding; key 7 gets further and fails only
    // because there is no bridge.
    EXPECT_EQ(f.native.submit_voice_question(8, 1, text, f.later()).error(), NativeVoiceError::context_changed);
    EXPECT_EQ(f.native.submit_voice_question(7, 1, text, f.later()).error(), NativeVoiceError::unavailable);
    const auto poll = f.native.poll_voice_answer(VoiceQuestion{"q", 1, 7}, 7);
    ASSERT_TRUE(std::holds_alternative<AnswerFailed>(poll));
    EXPECT_EQ(std::get<AnswerFailed>(poll).code, NativeVoiceError::cancelled);
}

TEST(LiveVoiceNative, MessagesOfTheBindingInForceAreLookedUpInAnEmptyBook) {
    NativeFixture f;
    f.bind(7);
    // An empty pointer inside a successful answer means that the binding holds but has no message,
    // which callers can tell apart from the error for key 8.
    EXPECT_EQ(f.native.latest_voice_message(7), VoiceMessageAnswer(SharedVoiceMessage{}));
    EXPECT_EQ(f.native.lookup_voice_message(7, core::new_uuid_v4().to_string()), VoiceMessageAnswer(SharedVoiceMessage{}));
    EXPECT_EQ(f.native.lookup_voice_message(7, "not-a-uuid"),
              VoiceMessageAnswer(std::unexpected(NativeVoiceError::context_changed)));
    EXPECT_EQ(f.native.latest_voice_message(8), VoiceMessageAnswer(std::unexpected(NativeVoiceError::context_changed)));
    // The current context is the bridge's: none.
    EXPECT_EQ(f.native.current_voice_context(7), std::nullopt);
}

TEST(LiveVoiceNative, TheSpokenAndUnspokenLogsKeepTheNewest32) {
    NativeFixture f;
    for (int i = 0; i < 40; ++i) {
        f.native.append_text_log("spoken-" + std::to_string(i));
        f.native.append_pair_log("unspoken-" + std::to_string(i), i % 2);
    }
    const auto texts = f.views->texts();
    ASSERT_EQ(texts.size(), 32U);
    // 40 appended less 32 kept drops numbers 0 to 7, so the oldest left is 8.
    EXPECT_EQ(texts.front(), "spoken-8");
    EXPECT_EQ(texts.back(), "spoken-39");
    const auto pairs = f.views->pairs();
    ASSERT_EQ(pairs.size(), 32U);
    EXPECT_EQ(pairs.back(), (std::pair<std::string, std::uint32_t>{"unspoken-39", 1}));
}

}  // namespace
}  // namespace zv::voice
