/*
 * Holds back changes of a displayed car order until they have lasted, keeping its memory between
 * calls in the caller's RunningOrderState. Each call first looks for a reason to take the observed
 * order at once, then merges cars that joined or left, and only then times a remaining
 * disagreement. The result always equals the shown order left in the state, so one state must be
 * passed to successive calls for the same list.
 */
#include "readout/frame/runtime_order.hpp"

namespace zv::readout {

namespace {

bool contains(std::span<const std::uint32_t> ids, std::uint32_t id) { return std::ranges::find(ids, id) != ids.end(); }

// Clearing the pending order also ends both timers, since their start times are only read while an
// order is pending.
std::vector<std::uint32_t> accept(RunningOrderState& state, std::span<const std::uint32_t> observed) {
    state.shown.assign(observed.begin(), observed.end());
    state.pending.reset();
    return state.shown;
}

bool same_order(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b) { return std::ranges::equal(a, b); }

}  // namespace

std::vector<std::uint32_t> stabilise_running_order(RunningOrderState& state, const OrderKey& key, double now,
                                                   std::span<const std::uint32_t> observed,
                                                   std::span<const std::uint8_t> marks) {
    std::vector<std::pair<std::uint32_t, std::uint8_t>> pairs;
    pairs.reserve(observed.size());
    for (std::size_t i = 0; i < observed.size(); ++i) pairs.emplace_back(observed[i], i < marks.size() ? marks[i] : 0);
    // A car that changed side (or any mark) is a new situation, not a flicker.
    using Mark = std::pair<std::uint32_t, std::uint8_t>;
    const auto car_of_mark = [](const Mark& mark) { return mark.first; };
    const FirstPlaces last_at(state.last_marks, car_of_mark);
    const bool mark_changed = std::ranges::any_of(pairs, [&](const Mark& pair) {
        const auto old = state.last_marks.begin() + last_at.place_of(state.last_marks, pair.first, car_of_mark);
        return old != state.last_marks.end() && old->second != pair.second;
    });
    // Replaced only after the comparison above, which still needs the old marks, and before any
    // return, so the next call compares with this one.
    state.last_marks = std::move(pairs);
    if (mark_changed || !state.key || *state.key != key || now < state.last_time || now - state.last_time > 3.0) {
        state.key = key;
        state.last_time = now;
        return accept(state, observed);
    }
    state.last_time = now;
    if (same_order(state.shown, observed)) {
        state.pending.reset();
        return state.shown;
    }

    // After this merge shown holds the same cars as observed. A newcomer goes right behind the car
    // observed before it, or to the front: shown 1 2 3 with observed 2 1 4 3 becomes 1 4 2 3.
    std::erase_if(state.shown, [&](std::uint32_t id) { return !contains(observed, id); });
    for (std::size_t i = 0; i < observed.size(); ++i) {
        if (contains(state.shown, observed[i])) continue;
        auto at = state.shown.begin();
        for (std::size_t j = i; j-- > 0;) {
            const auto found = std::ranges::find(state.shown, observed[j]);
            if (found != state.shown.end()) {
                at = found + 1;
                break;
            }
        }
        state.shown.insert(at, observed[i]);
    }
    if (same_order(state.shown, observed)) {
        state.pending.reset();
        return state.shown;
    }

    // The first timer runs while any disagreement lasts, the second restarts whenever the observed
    // order changes. If B is first seen at 10.0 and C replaces it at 10.5, C is accepted at 11.5;
    // orders that keep alternating are cut off at 13.0 with whichever is observed then.
    const double differing_since = state.pending ? state.differing_since : now;
    const double candidate_since = state.pending && same_order(*state.pending, observed) ? state.candidate_since : now;
    if (now - differing_since >= 2.999999999 || now - candidate_since >= 0.999999999) return accept(state, observed);
    state.pending.emplace(observed.begin(), observed.end());
    state.differing_since = differing_since;
    state.candidate_since = candidate_since;
    return state.shown;
}

}  // namespace zv::readout
