/*
 * Pins the exact JSON text that write_overlay_trace_frames appends to a string for one or two
 * spans of trace frames. The tests build frames, pass them through written() and compare or search
 * the resulting text, so key order, number spelling and the form of absent values are fixed here.
 * Any change to the writer's output has to be matched in these literals.
 */
#include "overlays/delivery/trace_frame.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zv::overlays {
namespace {

OverlayTraceFrame bare() {
    OverlayTraceFrame f;
    f.delivery_revision = 7;
    f.sim = core::SimulatorKind::lmu;
    f.generation = 3;
    f.context_revision = 2;
    f.t = {1.5, 1.5166666666666666};
    // 0.2500125f is expected back with just those digits, so floats are printed at float
    // precision; widened to double first, it would show more digits.
    f.dist = {0.25f, 0.2500125f};
    f.thr = {std::numeric_limits<float>::quiet_NaN(), std::nullopt};
    f.brk = {0.0f, 1.0f};
    f.speed = {51.2f, std::numeric_limits<float>::infinity()};
    return f;
}

std::string written(std::span<const OverlayTraceFrame> first, std::span<const OverlayTraceFrame> second = {}) {
    std::string out;
    write_overlay_trace_frames(out, first, second);
    return out;
}

TEST(OverlayTraceFrame, WritesTheElevenKeysInOrderWithNullsForMissingOrNonFiniteSamples) {
    const OverlayTraceFrame f = bare();
    EXPECT_EQ(written({&f, 1}),
              R"({"schemaVersion":1,"deliveryRevision":7,"sim":"lmu","generation":3,"contextRevision":2,)"
              R"("gapBefore":false,"t":[1.5,1.5166666666666666],"dist":[0.25,0.2500125],"thr":[null,null],)"
              R"("brk":[0.0,1.0],"speed":[51.2,null]})");
}

TEST(OverlayTraceFrame, OptionalLanesTakeTheirPlaceAndEmptyRunsAreEmptyArrays) {
    OverlayTraceFrame f;
    f.gap_before = true;
    // An unset lane loses its key altogether, while a lane that is set but empty, as sad below, is
    // written as [].
    f.abs = ByteLane{1, std::nullopt, 0};
    f.sad = FloatLane{};
    f.clu = FloatLane{0.5f};
    EXPECT_EQ(written({&f, 1}),
              R"({"schemaVersion":1,"deliveryRevision":0,"sim":"iracing","generation":0,"contextRevision":0,)"
              R"("gapBefore":true,"t":[],"dist":[],"thr":[],"brk":[],"clu":[0.5],"speed":[],"abs":[1,null,0],)"
              R"("sad":[]})");
}

TEST(OverlayTraceFrame, BothHalvesOfTheQueueAreWrittenInOrderWithoutBrackets) {
    OverlayTraceFrame a = bare(), b = bare(), c = bare();
    a.delivery_revision = 1;
    b.delivery_revision = 2;
    c.delivery_revision = 3;
    const OverlayTraceFrame first[] = {a, b};
    const std::string out = written(first, {&c, 1});
    EXPECT_EQ(out.front(), '{');
    EXPECT_EQ(out.back(), '}');
    const auto at = [&](std::string_view needle) { return out.find(needle); };
    EXPECT_LT(at(R"("deliveryRevision":1)"), at(R"("deliveryRevision":2)"));
    EXPECT_LT(at(R"("deliveryRevision":2)"), at(R"("deliveryRevision":3)"));
    EXPECT_NE(out.find("},{"), std::string::npos);
    // With no frames nothing is appended, not even an empty array.
    EXPECT_EQ(written({}, {}), "");
}

}  // namespace
}  // namespace zv::overlays
