#pragma once

// The order the standings and relative widgets show. The simulator reports a
// new order on every scoring update, and raw orders flicker when two cars swap
// back and forth or rows come and go; the stabiliser keeps the shown order
// until a new one has held for a second (or the shown one has disagreed for
// three), merges cars that join or leave at once, and follows immediately
// when the context changes or a car changes side.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace zv::readout {

// The session a running order belongs to: the live frame's session identity
// and the scoring session id.
struct OrderKey {
    std::uint64_t session_a = 0;
    std::uint64_t session_b = 0;
    std::uint8_t session_c = 0;
    std::uint32_t context = 0;

    bool operator==(const OrderKey&) const = default;
};

struct RunningOrderState {
    std::vector<std::uint32_t> shown;
    std::vector<std::pair<std::uint32_t, std::uint8_t>> last_marks;
    std::optional<std::vector<std::uint32_t>> pending;
    double candidate_since = 0.0;
    double differing_since = 0.0;
    std::optional<OrderKey> key;
    double last_time = 0.0;
};

// `now` is the live frame's session clock in seconds; the i-th mark belongs to
// the i-th observed car (missing marks count as 0).
std::vector<std::uint32_t> stabilise_running_order(RunningOrderState& state, const OrderKey& key, double now,
                                                   std::span<const std::uint32_t> observed,
                                                   std::span<const std::uint8_t> marks);

// The first place of each car below 256 in a list of cars, read from a table
// instead of a search of the list for every car looked up.
class FirstPlaces {
public:
    static constexpr std::uint32_t kTabled = 256;

    template <class Range, class CarOf>
    FirstPlaces(const Range& items, CarOf car_of) {
        places_.fill(static_cast<std::uint32_t>(std::ranges::size(items)));
        for (std::size_t i = std::ranges::size(items); i-- > 0;) {
            const auto car = static_cast<std::uint32_t>(car_of(items[i]));
            if (car < kTabled) places_[car] = static_cast<std::uint32_t>(i);
        }
    }
    // The car's first place in `items`, the list the table was made from with
    // the same `car_of` (its size when the car is not in it): read from the
    // table for a car below 256, searched for above.
    template <class Range, class CarOf>
    std::size_t place_of(const Range& items, std::uint32_t car, CarOf car_of) const {
        if (car < kTabled) return places_[car];
        return static_cast<std::size_t>(std::ranges::find(items, car, car_of) - std::ranges::begin(items));
    }

private:
    std::array<std::uint32_t, kTabled> places_;
};

// Stable reorder of rows by the position of each row's car in `order`; rows of
// cars not in it keep their relative order at the end.
template <class Row, class CarOf>
void sort_rows_by_order(std::vector<Row>& rows, std::span<const std::uint32_t> order, CarOf car_of) {
    // Rows are large: each row's rank is found once, the (rank, index) pairs
    // are sorted (distinct, so stably), and every row is moved once.
    const FirstPlaces rank_of(order, std::identity{});
    std::vector<std::pair<std::size_t, std::size_t>> ranked(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        ranked[i] = {rank_of.place_of(order, static_cast<std::uint32_t>(car_of(rows[i])), std::identity{}), i};
    }
    if (std::ranges::is_sorted(ranked)) return;
    std::ranges::sort(ranked);
    std::vector<Row> sorted;
    sorted.reserve(rows.size());
    for (const auto& [rank, i] : ranked) sorted.push_back(std::move(rows[i]));
    rows = std::move(sorted);
}

}  // namespace zv::readout
