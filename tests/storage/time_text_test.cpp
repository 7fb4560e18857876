// The time texts the database writes.

#include "storage/time_text.hpp"

#include <gtest/gtest.h>

namespace zv::storage {
namespace {

TEST(TimeText, OffsetAndAsManyFractionDigitsAsNeeded) {
    using namespace std::chrono;
    const core::WallTime base = sys_days{year{2024} / February / 29} + hours{23} + minutes{59} + seconds{58};
    // Digits come in groups of three: none for a whole second, then three, six or nine, so 7
    // microseconds print as .000007. The last offset exceeds one second and must carry from :58 to
    // :59.
    const std::pair<nanoseconds, std::string_view> cases[] = {
        {nanoseconds{0}, "2024-02-29T23:59:58+00:00"},
        {milliseconds{120}, "2024-02-29T23:59:58.120+00:00"},
        {microseconds{7}, "2024-02-29T23:59:58.000007+00:00"},
        {nanoseconds{123'456'789}, "2024-02-29T23:59:58.123456789+00:00"},
        {nanoseconds{1'000'000'010}, "2024-02-29T23:59:59.000000010+00:00"},
    };
    for (const auto& [offset, text] : cases) EXPECT_EQ(rfc3339_text(base + offset), text);

    core::FakeClock clock;
    // A fresh FakeClock starts at this time, without a fraction.
    EXPECT_EQ(now_text(clock), "2025-01-01T00:00:00+00:00");
}

}  // namespace
}  // namespace zv::storage
