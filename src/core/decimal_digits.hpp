#pragma once

// Decimal digits of integers laid out in place, a pair at a time: the JSON
// writers put a few hundred integers and decimals' parts in a frame.

#include <bit>
#include <cstdint>
#include <cstring>

namespace zv::core {

namespace decimal_detail {
// "00" to "99": a pair of digits per table read, half the divisions of one
// digit at a time.
inline constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";
inline constexpr std::uint64_t kPowersOfTen[] = {1ULL,
                                                 10ULL,
                                                 100ULL,
                                                 1000ULL,
                                                 10000ULL,
                                                 100000ULL,
                                                 1000000ULL,
                                                 10000000ULL,
                                                 100000000ULL,
                                                 1000000000ULL,
                                                 10000000000ULL,
                                                 100000000000ULL,
                                                 1000000000000ULL,
                                                 10000000000000ULL,
                                                 100000000000000ULL,
                                                 1000000000000000ULL,
                                                 10000000000000000ULL,
                                                 100000000000000000ULL,
                                                 1000000000000000000ULL,
                                                 10000000000000000000ULL};
}  // namespace decimal_detail

// The `count` decimal digits of `v`, below 10^count (leading zeros kept),
// ending at `end`, written backwards by pairs.
[[gnu::always_inline]] inline void write_digits_before(char* end, std::uint64_t v, int count) {
    for (; count >= 2; count -= 2) {
        end -= 2;
        std::memcpy(end, decimal_detail::kDigitPairs + 2 * (v % 100), 2);
        v /= 100;
    }
    if (count > 0) end[-1] = static_cast<char>('0' + v);
}

// The decimal digits of `v` at `out`, as std::to_chars writes them; returns
// their end. Inline: the frame documents write a few hundred a frame.
[[gnu::always_inline]] inline char* write_u64(char* out, std::uint64_t v) {
    if (v < 10) {
        *out = static_cast<char>('0' + v);
        return out + 1;
    }
    // The digit count from the bit width, one short at most.
    int count = ((64 - std::countl_zero(v)) * 1233) >> 12;
    count += v >= decimal_detail::kPowersOfTen[count] ? 1 : 0;
    char* const end = out + count;
    write_digits_before(end, v, count);
    return end;
}

[[gnu::always_inline]] inline char* write_i64(char* out, std::int64_t v) {
    if (v < 0) {
        *out++ = '-';
        return write_u64(out, std::uint64_t{0} - static_cast<std::uint64_t>(v));
    }
    return write_u64(out, static_cast<std::uint64_t>(v));
}

}  // namespace zv::core
