// A test simulator killed before its own clean-up leaves its shared objects in
// the system's folder; the test's prefix takes them when it ends, and only its own.

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shared_memory.hpp"
#include "support/child_process.hpp"
#include "support/lmu_player/lmu_player.hpp"
#include "support/shm_prefix.hpp"

namespace zv::live {
namespace {

using test::ShmPrefix;

TEST(LeftSharedObjects, AKilledPlayersObjectsGoWithItsTestsPrefixAndNoOtherTestsDo) {
    ShmPrefix other;
    auto kept = platform::SharedMemory::create("Kept", 16);
    ASSERT_TRUE(kept) << kept.error().text;
    std::string prefix;
    {
        ShmPrefix mine;
        prefix = mine.prefix();
        test::Child game([](test::Child& self) {
            auto player = test::LmuPlayer::create();
            if (!player) return 1;
            self.signal_ready();
            self.wait_for_release();
            return 0;
        });
        ASSERT_TRUE(game.await_ready());
        ASSERT_EQ(::kill(game.pid(), SIGKILL), 0);
        EXPECT_EQ(game.wait(), 128 + SIGKILL);
        EXPECT_EQ(ShmPrefix::objects_under(prefix).size(), 5u) << "the game's two sections and three semaphores";
    }
    EXPECT_EQ(ShmPrefix::objects_under(prefix), std::vector<std::string>{});
    EXPECT_EQ(ShmPrefix::objects_under(other.prefix()), std::vector<std::string>{other.prefix() + "Kept"});
}

}  // namespace
}  // namespace zv::live
