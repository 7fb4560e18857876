// The voice message withdrawal hook: a canonical message id reaches the voice
// host as a withdrawal for the context it was made in; anything else, or a
// voice host that is gone, sends nothing.

#include "callouts/voice_withdrawal.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "voice_host_fixture.hpp"

namespace zv::callouts {
namespace {

// One call of the send callback as the hook made it. The defaults are the opposite of what the
// hook is expected to pass, so a flag left at its default fails the checks.
struct WithdrawalOffer {
    std::string message_id;
    bool has_expected = false;
    std::uint64_t expected = 0;
    bool allow_without_context = true;
};

// Gives the hook a callback that records its arguments in offers and sends nothing on. The
// callback captures this, so the fixture must not be copied or moved once built.
struct WithdrawalFixture {
    std::shared_ptr<voice::VoiceHost> host = testing::threadless_voice_host();
    std::vector<WithdrawalOffer> offers;
    VoiceWithdrawalHook hook{host, [this](voice::VoiceHost& to, voice::VoiceHostAction action, bool has_expected,
                                          std::uint64_t expected, bool allow_without_context)
                                 -> std::expected<void, voice::NativeVoiceError> {
        EXPECT_EQ(&to, host.get());
        // get_if yields null for any other action; EXPECT_TRUE reports that without stopping, so
        // the next line records an empty id instead of reading through null.
        const auto* withdraw = std::get_if<voice::WithdrawMessageRequest>(&action);
        EXPECT_TRUE(withdraw);
        offers.push_back({withdraw ? withdraw->message_id : "", has_expected, expected, allow_without_context});
        return std::unexpected(voice::NativeVoiceError::context_changed);  // ignored either way
    }};
};

TEST(VoiceWithdrawalHook, ACanonicalIdIsOfferedForItsContextGeneration) {
    WithdrawalFixture f;
    f.hook("3f2504e0-4f89-41d3-9a0c-0305e82c3301", 41);
    ASSERT_EQ(f.offers.size(), 1u);
    EXPECT_EQ(f.offers[0].message_id, "3f2504e0-4f89-41d3-9a0c-0305e82c3301");
    EXPECT_TRUE(f.offers[0].has_expected);
    EXPECT_EQ(f.offers[0].expected, 41u);
    EXPECT_FALSE(f.offers[0].allow_without_context);
}

TEST(VoiceWithdrawalHook, IdsThatAreNotCanonicalSendNothing) {
    WithdrawalFixture f;
    // In order: upper case, no hyphens, all zeros, braces, one digit short, empty, and no UUID at
    // all.
    for (const char* id : {"3F2504E0-4F89-41D3-9A0C-0305E82C3301", "3f2504e04f8941d39a0c0305e82c3301",
                           "00000000-0000-0000-0000-000000000000", "{3f2504e0-4f89-41d3-9a0c-0305e82c3301}",
                           "3f2504e0-4f89-41d3-9a0c-0305e82c330", "", "callout-4-1"}) {
        f.hook(id, 1);
    }
    EXPECT_TRUE(f.offers.empty());
}

TEST(VoiceWithdrawalHook, AVoiceHostThatIsGoneGetsNothing) {
    WithdrawalFixture f;
    // Drops the fixture's reference. A hook that kept the host alive itself would still reach the
    // callback and fill offers.
    f.host.reset();
    f.hook("3f2504e0-4f89-41d3-9a0c-0305e82c3301", 1);
    EXPECT_TRUE(f.offers.empty());
}

}  // namespace
}  // namespace zv::callouts
