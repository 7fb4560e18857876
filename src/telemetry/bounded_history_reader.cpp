/*
 * Pulls decoded chunks one at a time and hands them out by copy or as a view. Both read and next
 * first call fill, which makes bytes pending, then pass_on, the single place where bytes are
 * counted, capped and hashed. What a small output buffer leaves of a chunk stays pending, and the
 * decoder is not stepped again until it is used up.
 */
#include "telemetry/bounded_history_reader.hpp"

#include "core/try.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

namespace zv::telemetry {

BoundedHistoryReader::BoundedHistoryReader(core::InflateReader& decoder, ReadBudget budget)
    : decoder_(decoder), budget_(std::move(budget)) {}

std::expected<bool, HistoryReadError> BoundedHistoryReader::fill(bool want) {
    // A decoder step may give nothing (a header, an empty block); keep the
    // budget check in front of every step.
    while (true) {
        if (!check_read_budget(budget_)) {
            return std::unexpected(HistoryReadError{HistoryReadError::Kind::budget_ended, std::string(kHistoryBudgetEnded)});
        }
        // With want false, an empty output buffer still gets the budget check but never steps the
        // decoder.
        if (!pending_.empty() || !want) return want;
        if (decoder_.done()) return false;
        auto chunk = decoder_.next();
        if (!chunk) return std::unexpected(HistoryReadError{HistoryReadError::Kind::decoder, chunk.error().message});
        pending_ = *chunk;
    }
}

std::expected<std::span<const std::uint8_t>, HistoryReadError> BoundedHistoryReader::pass_on(std::size_t n) {
    const std::span<const std::uint8_t> passed = pending_.first(n);
    pending_ = pending_.subspan(n);
    // The sum sticks at the 64-bit maximum, since a wrapped count would fall back under the cap.
    passed_ = passed_ > std::numeric_limits<std::uint64_t>::max() - n ? std::numeric_limits<std::uint64_t>::max()
                                                                       : passed_ + n;
    // Exactly 20,971,520 bytes still pass; one more fails before hashing, although the count and
    // pending_ have already moved on.
    if (passed_ > kMaxDecodedHistoryBytes) {
        limit_reached_ = true;
        return std::unexpected(HistoryReadError{HistoryReadError::Kind::bytes_bounded, std::string(kHistoryBytesBounded)});
    }
    sha_.update(passed);
    return passed;
}

std::expected<std::size_t, HistoryReadError> BoundedHistoryReader::read(std::span<std::uint8_t> out) {
    auto filled = ZV_TRY(fill(!out.empty()));
    if (!filled) return 0;
    const std::size_t n = std::min(out.size(), pending_.size());
    // The copy must come before pass_on, which drops these bytes from pending_.
    std::memcpy(out.data(), pending_.data(), n);
    ZV_TRY(pass_on(n));
    return n;
}

std::expected<std::span<const std::uint8_t>, HistoryReadError> BoundedHistoryReader::next() {
    auto filled = ZV_TRY(fill(true));
    if (!filled) return std::span<const std::uint8_t>{};
    return pass_on(pending_.size());
}

std::string BoundedHistoryReader::finish_hex() {
    const core::Sha256Digest digest = sha_.finish();
    return core::to_hex(digest);
}

}  // namespace zv::telemetry
