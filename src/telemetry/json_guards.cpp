/*
 * Checks the size and form of JSON values, date texts and row keys. Both date checks work by
 * position: they settle the length first, then test separators and digits, and only then judge the
 * numbers. The timestamp check hands its first ten characters to the calendar check, so both
 * accept the same days.
 */
#include "telemetry/json_guards.hpp"

#include "core/clock.hpp"
#include "telemetry/historical_native.hpp"

#include <tuple>

namespace zv::telemetry {

namespace {

// Walks the value depth first and stops at the first text over the limit. Sizes count bytes, not
// characters; numbers, booleans and null pass.
bool texts_within(const core::Json& value) {
    if (value.is_string()) return value.get_ref<const std::string&>().size() <= kMaxEmbeddedJsonText;
    if (value.is_array()) {
        for (const auto& element : value) {
            if (!texts_within(element)) return false;
        }
        return true;
    }
    if (value.is_object()) {
        for (const auto& [key, member] : value.items()) {
            if (key.size() > kMaxEmbeddedJsonText || !texts_within(member)) return false;
        }
    }
    return true;
}

// Covers the half-open range [from, to) without a bounds check, so callers must settle the length
// first.
bool digits_at(std::string_view text, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
    }
    return true;
}

}  // namespace

bool check_json_value_limits(const core::Json& value) {
    const std::string text = core::write_json(value);
    // The depth check stands first so that the recursion in texts_within starts only on a value of
    // bounded depth.
    return check_json_limits(text, kMaxEmbeddedJsonBytes, kMaxEmbeddedJsonDepth).has_value() && texts_within(value);
}

bool is_utc_timestamp(std::string_view text) {
    const std::size_t n = text.size();
    // Length 21 would be a point with no digit after it.
    if (n != 20 && (n < 22 || n > 27)) return false;
    if (text[n - 1] != 'Z' || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
        text[16] != ':') {
        return false;
    }
    if (!digits_at(text, 0, 4) || !digits_at(text, 5, 7) || !digits_at(text, 8, 10) || !digits_at(text, 11, 13) ||
        !digits_at(text, 14, 16) || !digits_at(text, 17, 19)) {
        return false;
    }
    if (n > 20 && (text[19] != '.' || !digits_at(text, 20, n - 1))) return false;
    // The tens digit of the seconds stops at 5, so a leap second written as 60 is refused.
    if (text.substr(0, 4) == "0000" || text[17] > '5') return false;
    return core::parse_rfc3339(text).has_value() && is_calendar_date(text.substr(0, 10));
}

bool is_calendar_date(std::string_view text) {
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
    if (!digits_at(text, 0, 4) || !digits_at(text, 5, 7) || !digits_at(text, 8, 10)) return false;
    const int year = (text[0] - '0') * 1000 + (text[1] - '0') * 100 + (text[2] - '0') * 10 + (text[3] - '0');
    const int month = (text[5] - '0') * 10 + (text[6] - '0');
    const int day = (text[8] - '0') * 10 + (text[9] - '0');
    if (year < 1 || month < 1 || month > 12 || day < 1) return false;
    constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // For 1900 February keeps 28 days, so day 29 fails; for 2000 the limit becomes 29.
    return day <= kDays[month - 1] + (month == 2 && leap ? 1 : 0);
}

bool key_not_ascending(const std::optional<RowKey>& previous, const RowKey& current) {
    if (!previous) return false;
    return std::tie(previous->number, previous->id) >= std::tie(current.number, current.id);
}

}  // namespace zv::telemetry
