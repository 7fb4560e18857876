#pragma once

// Sits between a gzip decoder and whatever consumes the decoded bytes: it
// stops when the read budget ends or when more than 20 MiB have been
// decoded, and digests every byte it passes on.

#include "core/gzip.hpp"
#include "core/hash.hpp"
#include "telemetry/read_budget.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace zv::telemetry {

inline constexpr std::uint64_t kMaxDecodedHistoryBytes = 20'971'520;

inline constexpr std::string_view kHistoryBudgetEnded = "history budget ended";
inline constexpr std::string_view kHistoryBytesBounded = "history bytes bounded";

struct HistoryReadError {
    enum class Kind { budget_ended, bytes_bounded, decoder };
    Kind kind;
    std::string message;  // one of the two texts above, or the decoder's message
};

class BoundedHistoryReader {
public:
    // The decoder must outlive the reader.
    BoundedHistoryReader(core::InflateReader& decoder, ReadBudget budget);

    // Checks the budget, then fills `out` with the next decoded bytes: 0 at
    // the end of the stream. Bytes past the cap raise the limit flag and fail;
    // a decoder error comes back with its message unchanged.
    std::expected<std::size_t, HistoryReadError> read(std::span<std::uint8_t> out);

    // As read, without the copy: every byte the decoder has not yet passed on,
    // in its own buffer (valid until the next call); empty at the end of the
    // stream. The same budget checks, cap and digest apply.
    std::expected<std::span<const std::uint8_t>, HistoryReadError> next();

    // Whether the decoded size passed the cap.
    bool limit_reached() const { return limit_reached_; }
    std::uint64_t bytes_passed() const { return passed_; }
    // Lower-case hex SHA-256 of every byte passed on; call once, at the end.
    std::string finish_hex();

private:
    // Checks the budget before every decoder step until bytes are pending;
    // false at the end of the stream (or when `want` is false).
    std::expected<bool, HistoryReadError> fill(bool want);
    // Passes the first `n` pending bytes on: counted against the cap, digested.
    std::expected<std::span<const std::uint8_t>, HistoryReadError> pass_on(std::size_t n);

    core::InflateReader& decoder_;
    ReadBudget budget_;
    core::Sha256 sha_;
    std::span<const std::uint8_t> pending_;  // decoded, not yet passed on
    std::uint64_t passed_ = 0;
    bool limit_reached_ = false;
};

}  // namespace zv::telemetry
