// The live readers opening the simulators' real shared-memory names when
// another local user has planted something else under them.

#include <gtest/gtest.h>

#include "live/iracing/reader.hpp"
#include "live/lmu/connection.hpp"
#include "platform/shared_memory.hpp"
#include "support/planted_shm.hpp"
#include "support/shm_prefix.hpp"

namespace zv::live {
namespace {

// The low part 0x13 is 19, the Linux number of ENODEV, under the 0x8007 prefix HRESULT uses for
// system errors. In 64 bits the value stays positive.
constexpr std::int64_t kNotAnObject = 0x80070013;  // ENODEV in HRESULT form

TEST(PlantedSharedObjects, AFifoUnderASimulatorNameIsAnOpenFailureNotAWait) {
    test::ShmPrefix prefix;
    const LiveReadError refused = LiveReadError::of(LiveReadErrorKind::open_failed, kNotAnObject);

    ASSERT_TRUE(test::plant(test::Planted::fifo, platform::kIracingMemoryName));
    iracing::IracingReader reader;
    // Opening a FIFO to read normally blocks until a writer comes, so the call runs under a guard
    // whose empty result means that it hung.
    const auto iracing_poll = test::unless_hung(platform::kIracingMemoryName, [&] { return reader.poll(0); });
    // Removed before the assertions, because a failing ASSERT leaves the test at once.
    test::unplant(platform::kIracingMemoryName);
    ASSERT_TRUE(iracing_poll.has_value()) << "the iRacing open waited on the FIFO";
    EXPECT_EQ(iracing_poll->code, LiveReadCode::open_failed);
    EXPECT_EQ(iracing_poll->error, refused);

    ASSERT_TRUE(test::plant(test::Planted::fifo, platform::kLmuDataName));
    const auto lmu_open = test::unless_hung(platform::kLmuDataName, [] { return lmu::LmuConnection::open(); });
    test::unplant(platform::kLmuDataName);
    ASSERT_TRUE(lmu_open.has_value()) << "the LMU open waited on the FIFO";
    // The outer optional says the call returned; the inner result must hold the error.
    ASSERT_FALSE(lmu_open->has_value());
    EXPECT_EQ(lmu_open->error().error, refused);
}

}  // namespace
}  // namespace zv::live
