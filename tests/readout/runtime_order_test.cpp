// The running order stabiliser: flicker held back, held changes followed,
// context changes and side changes followed at once, cars merged in and out,
// and a 60-car field whose raw order flickers for many laps.

#include "readout/frame/runtime_order.hpp"

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace zv::readout {
namespace order_test {

using Order = std::vector<std::uint32_t>;

// Every call through `Stabiliser::at` uses this same key, so the held order survives from call to
// call. A test of a context change has to bypass that helper and pass its own key.
const OrderKey kKey{1, 2, 0, 7};

// The state lives as long as the object, so a sequence of calls on one `Stabiliser` is one running
// history, and the first call's order is shown as it comes.
struct Stabiliser {
    RunningOrderState state;
    Order at(double now, const Order& observed, const std::vector<std::uint8_t>& marks = {}) {
        return stabilise_running_order(state, kKey, now, observed, marks);
    }
};

TEST(RunningOrder, AnOrderThatKeepsChangingIsShownThreeSecondsAfterTheFirstDisagreement) {
    Stabiliser s;
    const Order a{1, 2, 3};
    const Order b{2, 1, 3};
    const Order c{2, 3, 1};
    EXPECT_EQ(s.at(10.0, a), a);
    // The orders alternate every 0.5 s, so neither holds for a second. Disagreement starts at
    // 10.5; at 13.0 it is 2.5 s old and `a` stays, and at 13.5 it reaches three seconds and the
    // order then observed is shown.
    for (int i = 1; i <= 6; ++i) EXPECT_EQ(s.at(10.0 + 0.5 * i, i % 2 ? b : c), a) << i;
    EXPECT_EQ(s.at(13.5, b), b);
}

TEST(RunningOrder, TwoCarsSwappingBackAndForthKeepTheShownOrder) {
    Stabiliser s;
    const Order a{1, 2, 3};
    const Order b{2, 1, 3};
    s.at(10.0, a);
    // Every second call agrees with the shown order and ends the disagreement, so the three-second
    // limit is not reached although this runs for ten seconds.
    for (int i = 1; i <= 20; ++i) EXPECT_EQ(s.at(10.0 + 0.5 * i, i % 2 ? b : a), a) << i;
}

TEST(RunningOrder, ASwapThatHoldsIsShownAfterOneSecond) {
    Stabiliser s;
    s.at(-0.5, {1, 2, 3});
    EXPECT_EQ(s.at(0.0, {2, 1, 3}), (Order{1, 2, 3}));
    // The swap has held since 0.0. Being 1e-8 s short of a second is too early, while 1e-9 s short
    // is accepted, so the limit allows for rounding in the clock.
    EXPECT_EQ(s.at(0.99999999, {2, 1, 3}), (Order{1, 2, 3}));
    EXPECT_EQ(s.at(0.999999999, {2, 1, 3}), (Order{2, 1, 3}));
}

TEST(RunningOrder, FollowsAtOnceOnASideChangeAContextChangeAClockJumpOrAGap) {
    {
        Stabiliser s;
        s.at(10.0, {1, 2}, {1, 2});
        EXPECT_EQ(s.at(10.1, {2, 1}, {1, 1}), (Order{2, 1})) << "car 2 went from behind to ahead";
    }
    // One car number lies below 256 and one above, so both ways of looking up a car's place are
    // covered.
    for (const std::uint32_t car : {2u, 300u}) {
        Stabiliser s;
        s.at(10.0, {1, car}, {1, 2});
        EXPECT_EQ(s.at(10.1, {car, 1}, {1, 1}), (Order{car, 1})) << car << " went from behind to ahead";
        Stabiliser repeated;
        // The repeated car has marks 2 and then 1. Its first mark, 2, equals the next call's, so
        // no side change is seen and the swap is held back; comparing the last mark would have let
        // it through.
        repeated.at(10.0, {1, car, car}, {1, 2, 1});
        EXPECT_EQ(repeated.at(10.1, {car, 1}, {2, 1}), (Order{1, car, car})) << car << ": its first mark is the one compared";
    }
    {
        Stabiliser s;
        s.at(10.0, {1, 2});
        OrderKey other = kKey;
        other.context = 8;
        EXPECT_EQ(stabilise_running_order(s.state, other, 10.1, Order{2, 1}, {}), (Order{2, 1}));
    }
    // One time is a second before the previous call and the other 3.5 s after it; in both cases
    // the held order is given up.
    for (const double later : {9.0, 13.5}) {
        Stabiliser s;
        s.at(10.0, {1, 2});
        EXPECT_EQ(s.at(later, {2, 1}), (Order{2, 1})) << later;
    }
}

TEST(RunningOrder, CarsJoiningOrLeavingAreMergedWithoutReorderingTheOthers) {
    Stabiliser s;
    s.at(10.0, {1, 2, 3, 4});
    s.at(10.2, {1, 3, 2, 4});  // a swap still pending
    // The pending swap of 2 and 3 must not slip in with the new car: 9 follows 3 in the observed
    // order, so it goes after 3 in the shown one.
    EXPECT_EQ(s.at(10.4, {1, 3, 9, 2, 4}), (Order{1, 2, 3, 9, 4})) << "9 goes in after its observed predecessor";
    EXPECT_EQ(s.at(10.6, {8, 1, 2, 4}), (Order{8, 1, 2, 4})) << "3 and 9 left; 8 goes to the front";
    EXPECT_EQ(s.at(10.8, {}), Order{});
}

TEST(RunningOrder, RowsAreSortedByTheShownOrderAndUnknownCarsGoLast) {
    struct Row {
        std::uint32_t car;
        char tag;
    };
    std::vector<Row> rows{{5, 'a'}, {3, 'b'}, {7, 'c'}, {4, 'd'}, {1, 'e'}};
    const Order order{1, 3, 5};
    // Cars 7 and 4 are not in the order; they go last and keep the sequence they had in the rows,
    // giving `cd` at the end.
    sort_rows_by_order(rows, order, [](const Row& r) { return r.car; });
    std::string tags;
    for (const Row& r : rows) tags += r.tag;
    EXPECT_EQ(tags, "ebacd");
}

// The first places come from a table below 256 and a search above it; on
// lists with repeated cars and cars on both sides of the table, every car's
// place is the search's first match, and rows sort as by that search.
TEST(RunningOrder, FirstPlacesAndTheRowSortAgreeWithASearchOfTheOrder) {
    std::mt19937 random(5);
    for (int round = 0; round < 200; ++round) {
        Order order(random() % 12);
        // About a third of the cars are drawn from 250 to 261, on both sides of 256, and the rest
        // from 0 to 9, so repeats are common.
        for (std::uint32_t& car : order) car = random() % 3 == 0 ? 250 + random() % 12 : random() % 10;
        const FirstPlaces places(order, [](std::uint32_t car) { return car; });
        // A car absent from the order must get the place `order.size()`, as the search returns its
        // end.
        for (std::uint32_t car = 0; car < FirstPlaces::kTabled; ++car) {
            ASSERT_EQ(places.place_of(order, car, std::identity{}),
                      static_cast<std::size_t>(std::ranges::find(order, car) - order.begin()))
                << car;
        }
        struct Row {
            std::uint32_t car;
            int tag;
        };
        std::vector<Row> rows;
        for (int i = 0; i < static_cast<int>(random() % 12); ++i) {
            rows.push_back({static_cast<std::uint32_t>(random() % 2 == 0 ? 250 + random() % 12 : random() % 12), i});
        }
        std::vector<Row> expected = rows;
        // The sort is stable and each tag is the row's original index, so comparing tags also
        // checks the sequence of rows with equal places.
        std::ranges::stable_sort(expected, {}, [&](const Row& r) { return std::ranges::find(order, r.car) - order.begin(); });
        sort_rows_by_order(rows, order, [](const Row& r) { return r.car; });
        ASSERT_EQ(rows.size(), expected.size());
        for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].tag, expected[i].tag) << round << " " << i;
    }
}

TEST(RunningOrder, ASixtyCarFieldWithAFlickeringRawOrderNeverFlickers) {
    // Scoring updates at 5 Hz; neighbouring pairs swap back and forth at
    // random while the field slowly reorders.
    std::mt19937 random(37);
    Order truth(60);
    for (std::uint32_t i = 0; i < 60; ++i) truth[i] = i;
    Stabiliser s;
    Order shown;
    double changed_at = -100.0;
    // This makes 9000 updates 0.2 s apart, or 30 minutes of session time.
    for (int frame = 0; frame < 5 * 60 * 30; ++frame) {
        const double now = 20.0 + 0.2 * frame;
        if (frame % 50 == 0) std::swap(truth[random() % 59], truth[random() % 59]);
        Order observed = truth;
        for (int k = 0; k < 3; ++k) {
            // The index is at most 58, so its neighbour at `i + 1` stays inside the 60 cars.
            const auto i = random() % 59;
            std::swap(observed[i], observed[i + 1]);
        }
        const Order next = s.at(now, observed);
        ASSERT_EQ(next.size(), 60U);
        if (!shown.empty() && next != shown) {
            // The bound matches the stabiliser's rounding allowance of a billionth of a second; a
            // strict 1.0 could fail on a change that came on time.
            EXPECT_GE(now - changed_at, 0.999999999) << "the shown order changed twice within a second";
            changed_at = now;
        }
        shown = next;
    }
}

}  // namespace order_test
}  // namespace zv::readout
