/*
 * Checks, chunk by chunk, that a JSON text is a non-empty array of sample objects whose "v" is 2,
 * null or absent, and counts them without building their values. feed() runs the bytes through
 * scan(), a state machine that keeps its state in members, so a chunk may end inside a number, an
 * escape or a UTF-8 character. The structural and version rules sit in open(), close(),
 * string_done() and scalar(). plain_member() and its callers take common compact members in one go
 * through those same methods and leave the rest to scan(). finish() must follow the last chunk,
 * since feed() also accepts a text that breaks off.
 */
#include "telemetry/sample_text_scanner.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>
#include <system_error>

namespace zv::telemetry {

namespace {

// Exponent digits stop adding up once the value has reached this, so a run of any length cannot
// overflow. The value may overshoot first: 999'999'999 followed by a 9 gives 9'999'999'999, and
// the next digit brings it back to this figure, still far past the 308 that number_done() compares
// with.
constexpr std::int64_t kSaturatedExponent = 1'000'000'000;

bool sample_scan_space(std::uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
constexpr bool sample_scan_digit(std::uint8_t c) { return c >= '0' && c <= '9'; }
// A string byte that stands for itself: printable ASCII other than '"' and '\'.
constexpr bool sample_scan_plain(std::uint8_t c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

// sample_scan_plain and sample_scan_digit by table, for the member loops.
struct SampleScanByteClasses {
    // Indexed by the byte itself: 256 entries cover every std::uint8_t, so the loops need no range
    // check.
    std::array<bool, 256> plain{};
    std::array<bool, 256> digit{};
};
// Filled at compile time from the two predicates above, so tables and predicates cannot drift
// apart.
constexpr SampleScanByteClasses kSampleScanBytes = [] {
    SampleScanByteClasses classes;
    for (int c = 0; c < 256; ++c) {
        classes.plain[static_cast<std::size_t>(c)] = sample_scan_plain(static_cast<std::uint8_t>(c));
        classes.digit[static_cast<std::size_t>(c)] = sample_scan_digit(static_cast<std::uint8_t>(c));
    }
    return classes;
}();

// Gives 11 for both 'b' and 'B', and -1 for a byte that is no hex digit, on which the unicode step
// refuses the text.
int sample_scan_hex(std::uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Takes the next chunk, which may be cut at any byte; an empty one changes nothing. True means
// only that the text so far can still become valid.
bool SampleTextScanner::feed(std::span<const std::uint8_t> bytes) {
    if (!ok_) return false;
    if (bytes.empty()) return true;
    const std::uint8_t* p = bytes.data();
    const std::uint8_t* end = p + bytes.size();
    // A number carried over from the previous chunk: number_start_ still points into that chunk,
    // whose bytes may be gone, so it moves to this one.
    if (mode_ == Mode::number) number_start_ = p;
    if (!scan(p, end)) return refuse();
    // number_done() may need the number's full text. If 1.5 is split after the dot, number_text_
    // keeps "1." and the 5 comes from the next chunk.
    if (mode_ == Mode::number) number_text_.append(reinterpret_cast<const char*>(number_start_), end - number_start_);
    return true;
}

bool SampleTextScanner::finish() {
    if (!ok_) return false;
    // A number can only end the text at the top, where no number may stand.
    if (!done_ || mode_ != Mode::after_value) return refuse();
    return true;
}

// In the outer switch, break means the byte is used up and p moves on. A continue means p already
// stands on the byte to read next, which may be the same byte read again in a new mode. False
// refuses the text.
bool SampleTextScanner::scan(const std::uint8_t* p, const std::uint8_t* end) {
    while (p < end) {
        const std::uint8_t c = *p;
        switch (mode_) {
        case Mode::value:
            if (sample_scan_space(c)) break;
            // array_may_close_ holds only between '[' and the first element, so [] closes here
            // while the ']' of [1,] falls through to the refusal at the end of this case.
            if (c == ']' && array_may_close_) {
                if (!close(false)) return false;
                break;
            }
            array_may_close_ = false;
            // Depth 1 is the outer array, so this '{' starts a sample. plain_samples() opens it
            // itself, may run through several samples and returns the first byte not yet used,
            // with mode_ set to match.
            if (c == '{' && depth_ == 1) {
                bool refused = false;
                p = plain_samples(p, end, refused);
                if (refused) return false;
                continue;
            }
            if (c == '{' || c == '[') {
                // open() comes before plain_members(), which needs the new depth to tell whether a
                // key "v" counts. Null without a refusal has changed nothing, so the byte path
                // goes on behind the '{'.
                if (!open(c == '{')) return false;
                if (c == '{') {
                    bool refused = false;
                    if (const std::uint8_t* next = plain_members(p + 1, end, refused)) {
                        p = next;
                        continue;
                    }
                    if (refused) return false;
                }
                break;
            }
            if (c == '"') {
                string_is_key_ = false;
                mode_ = Mode::string_body;
                break;
            }
            if (c == 't' || c == 'f' || c == 'n') {
                literal_ = c == 't' ? "true" : c == 'f' ? "false" : "null";
                // The first letter chose the word and is thereby matched.
                literal_pos_ = 1;
                mode_ = Mode::literal;
                break;
            }
            if (c == '-' || sample_scan_digit(c)) {
                mode_ = Mode::number;
                number_start_ = p;
                number_text_.clear();
                negative_ = c == '-';
                // A leading 0 gets its own part, which takes no further digit: 01 ends as the
                // number 0, and the 1 is then refused in Mode::after_value.
                part_ = c == '-' ? NumberPart::sign : c == '0' ? NumberPart::zero : NumberPart::integer;
                is_float_ = false;
                int_value_ = c == '-' ? 0 : static_cast<std::uint64_t>(c - '0');
                seen_nonzero_ = integer_nonzero_ = c >= '1' && c <= '9';
                integer_digits_ = c == '-' ? 0 : 1;
                fraction_zeros_ = 0;
                exp_negative_ = false;
                exp_value_ = 0;
                break;
            }
            return false;
        case Mode::first_key:
        case Mode::key:
            if (sample_scan_space(c)) break;
            // Only an object without members may close here. After a ',' the mode is key, so a
            // trailing comma before '}' is refused.
            if (c == '}' && mode_ == Mode::first_key) {
                if (!close(true)) return false;
                break;
            }
            if (c != '"') return false;
            string_is_key_ = true;
            key_match_ = KeyMatch::empty;
            mode_ = Mode::string_body;
            break;
        case Mode::colon:
            if (sample_scan_space(c)) break;
            if (c != ':') return false;
            mode_ = Mode::value;
            break;
        case Mode::after_value:
            if (sample_scan_space(c)) break;
            if (depth_ == 0) return false;  // something after the array
            if (c == ',') {
                // The next member is first tried whole. On success p lands on the ',' or '}'
                // behind the last member taken, which is read in Mode::after_value again.
                if (is_object_[depth_ - 1]) {
                    bool refused = false;
                    if (const std::uint8_t* next = plain_members(p + 1, end, refused)) {
                        p = next;
                        continue;
                    }
                    if (refused) return false;
                }
                mode_ = is_object_[depth_ - 1] ? Mode::key : Mode::value;
                if (mode_ == Mode::key && p + 1 < end && p[1] == '"') {
                    // The usual next key, taken without another round.
                    ++p;
                    string_is_key_ = true;
                    key_match_ = KeyMatch::empty;
                    mode_ = Mode::string_body;
                }
                break;
            }
            if (c == '}' || c == ']') {
                if (!close(c == '}')) return false;
                break;
            }
            return false;
        case Mode::string_body: {
            const std::uint8_t* run = p;
            while (p < end && sample_scan_plain(*p)) ++p;
            // Only keys of the sample object itself can name its version; values and deeper keys
            // are checked but not matched.
            const bool tracking = string_is_key_ && depth_ == 2;
            // A run of several bytes cannot be the key "v", so 0x80 stands for all of it. A key
            // split between chunks still comes out right: 'v' gives is_v, then 'x' gives other.
            if (tracking && p != run) key_char(p - run == 1 ? *run : 0x80);
            if (p == end) return true;
            const std::uint8_t s = *p;
            if (s == '"') {
                if (!string_done()) return false;
                // mode_ is colon here only after a key, so a value string never swallows a ':'.
                if (mode_ == Mode::colon && p + 1 < end && p[1] == ':') {
                    ++p;
                    mode_ = Mode::value;
                }
            } else if (s == '\\') {
                mode_ = Mode::escape;
            } else if (s >= 0xC2 && s <= 0xDF) {
                // Lead bytes begin at 0xC2, as 0xC0 and 0xC1 could only start overlong forms.
                utf8_left_ = 1;
                utf8_low_ = 0x80;
                utf8_high_ = 0xBF;
                mode_ = Mode::utf8_tail;
            } else if (s >= 0xE0 && s <= 0xEF) {
                utf8_left_ = 2;
                // The first tail byte has a narrower range: below 0xA0 after 0xE0 would be
                // overlong, above 0x9F after 0xED would be a surrogate.
                utf8_low_ = s == 0xE0 ? 0xA0 : 0x80;
                utf8_high_ = s == 0xED ? 0x9F : 0xBF;
                mode_ = Mode::utf8_tail;
            } else if (s >= 0xF0 && s <= 0xF4) {
                utf8_left_ = 3;
                // Below 0x90 after 0xF0 would be overlong; above 0x8F after 0xF4 would lie past
                // U+10FFFF.
                utf8_low_ = s == 0xF0 ? 0x90 : 0x80;
                utf8_high_ = s == 0xF4 ? 0x8F : 0xBF;
                mode_ = Mode::utf8_tail;
            } else {
                return false;  // a control character or a byte no UTF-8 text starts with
            }
            if (mode_ == Mode::utf8_tail && tracking) key_char(0x80);
            break;
        }
        case Mode::utf8_tail:
            if (c < utf8_low_ || c > utf8_high_) return false;
            // The narrowed range holds for the first tail byte only.
            utf8_low_ = 0x80;
            utf8_high_ = 0xBF;
            if (--utf8_left_ == 0) mode_ = Mode::string_body;
            break;
        case Mode::escape:
            if (c == 'u') {
                unicode_ = 0;
                unicode_digits_ = 0;
                mode_ = Mode::unicode;
                break;
            }
            if (c != '"' && c != '\\' && c != '/' && c != 'b' && c != 'f' && c != 'n' && c != 'r' && c != 't') {
                return false;
            }
            // The escapes b, f, n, r and t all count as 0x08, since which one it was makes no
            // difference to a match with 'v'.
            if (string_is_key_ && depth_ == 2) key_char(c == '"' || c == '\\' || c == '/' ? c : 0x08);
            mode_ = Mode::string_body;
            break;
        case Mode::unicode: {
            const int digit = sample_scan_hex(c);
            if (digit < 0) return false;
            unicode_ = unicode_ * 16 + static_cast<std::uint32_t>(digit);
            // After the fourth digit hex_done() picks the next mode: back into the string, or on
            // to the second half of a surrogate pair.
            if (++unicode_digits_ == 4 && !hex_done()) return false;
            break;
        }
        case Mode::low_backslash:
            if (c != '\\') return false;
            mode_ = Mode::low_u;
            break;
        case Mode::low_u:
            if (c != 'u') return false;
            unicode_ = 0;
            unicode_digits_ = 0;
            mode_ = Mode::unicode;
            break;
        case Mode::literal:
            if (c != static_cast<std::uint8_t>(literal_[literal_pos_])) return false;
            // The word is complete at its terminating null, without waiting for the next byte; in
            // nullx the x is refused in Mode::after_value.
            if (literal_[++literal_pos_] == '\0') {
                mode_ = Mode::after_value;
                if (!scalar(literal_[0] == 'n' ? ScalarKind::null : ScalarKind::other)) return false;
            }
            break;
        case Mode::number:
            switch (part_) {
            case NumberPart::sign:
                if (!sample_scan_digit(c)) return false;
                part_ = c == '0' ? NumberPart::zero : NumberPart::integer;
                int_value_ = static_cast<std::uint64_t>(c - '0');
                seen_nonzero_ = integer_nonzero_ = c != '0';
                integer_digits_ = 1;
                break;
            case NumberPart::zero:
            case NumberPart::integer:
                if (part_ == NumberPart::integer && sample_scan_digit(c)) {
                    // The run of digits in one go: most of the text is numbers.
                    const std::uint8_t* run = p;
                    while (run < end && sample_scan_digit(*run)) {
                        // Exact up to 255 and above 255 from then on: 2561 runs 2, 25, 256, 256.
                        // number_done() asks only whether the value is at most 255.
                        int_value_ = int_value_ > 255 ? 256 : int_value_ * 10 + static_cast<std::uint64_t>(*run - '0');
                        ++run;
                    }
                    // The digit count is not capped like the value, because number_done() takes
                    // the magnitude from it.
                    integer_digits_ += run - p;
                    p = run;
                    continue;
                }
                if (c == '.') {
                    part_ = NumberPart::dot;
                    is_float_ = true;
                    break;
                }
                if (c == 'e' || c == 'E') {
                    part_ = NumberPart::exp_mark;
                    is_float_ = true;
                    break;
                }
                if (!number_done(p)) return false;
                continue;  // the byte after the number is read again
            case NumberPart::dot:
            case NumberPart::fraction:
                // After a nonzero digit, further fraction digits cannot change the magnitude and
                // are skipped in one go. Until then zeros are counted: 0.003 leaves
                // fraction_zeros_ at 2.
                if (sample_scan_digit(c) && seen_nonzero_) {
                    part_ = NumberPart::fraction;
                    while (p < end && sample_scan_digit(*p)) ++p;
                    continue;
                }
                if (sample_scan_digit(c)) {
                    part_ = NumberPart::fraction;
                    if (!seen_nonzero_) {
                        if (c == '0') {
                            ++fraction_zeros_;
                        } else {
                            seen_nonzero_ = true;
                        }
                    }
                    break;
                }
                // A '.' needs a digit behind it, so 1. and 1.e5 are refused.
                if (part_ == NumberPart::dot) return false;
                if (c == 'e' || c == 'E') {
                    part_ = NumberPart::exp_mark;
                    break;
                }
                if (!number_done(p)) return false;
                continue;
            case NumberPart::exp_mark:
                if (c == '+' || c == '-') {
                    exp_negative_ = c == '-';
                    part_ = NumberPart::exp_sign;
                    break;
                }
                [[fallthrough]];
            case NumberPart::exp_sign:
            case NumberPart::exponent:
                if (sample_scan_digit(c)) {
                    part_ = NumberPart::exponent;
                    exp_value_ = exp_value_ >= kSaturatedExponent ? kSaturatedExponent : exp_value_ * 10 + (c - '0');
                    break;
                }
                // An exponent needs a digit, so 1e and 1e+ are refused.
                if (part_ != NumberPart::exponent) return false;
                if (!number_done(p)) return false;
                continue;
            }
            break;
        }
        ++p;
    }
    return true;
}

// Tries to read one whole member with a number value, such as "a":12.5, and returns the ',' or '}'
// behind it. Blanks, escapes, exponents, other values or a member cut by the chunk's end give null
// with no state touched, so scan() can read the same bytes itself. Null with refused set means the
// text is invalid.
const std::uint8_t* SampleTextScanner::plain_member(const std::uint8_t* p, const std::uint8_t* end, bool& refused) {
    // Integers this long are left to the byte-by-byte path, which settles a
    // magnitude near the double's limit from the number's text.
    constexpr std::ptrdiff_t kLongestPlainInteger = 300;
    if (p >= end || *p != '"') return nullptr;
    const std::uint8_t* key = ++p;
    while (p < end && kSampleScanBytes.plain[*p]) ++p;
    const std::uint8_t* key_end = p;
    // The closing quote, the ':' and one byte of the value must lie in the chunk, which keeps the
    // reads up to the sign within it.
    if (end - p < 3 || p[0] != '"' || p[1] != ':') return nullptr;
    p += 2;
    const bool negative = *p == '-';
    if (negative) ++p;
    if (p >= end || !sample_scan_digit(*p)) return nullptr;
    const std::uint8_t* integer = p;
    // Exact up to 255; any larger value stays above 255 without overflowing,
    // which is all the version check needs.
    std::uint64_t value = 0;
    // A 0 stands alone: in 012 the 1 fails the test for ',' or '}' below, and the byte path then
    // refuses it.
    if (*p == '0') {
        ++p;
    } else {
        while (p < end && kSampleScanBytes.digit[*p]) {
            value = std::min<std::uint64_t>(value, 256) * 10 + static_cast<std::uint64_t>(*p - '0');
            ++p;
        }
    }
    const std::uint8_t* integer_end = p;
    if (integer_end - integer > kLongestPlainInteger) return nullptr;
    const std::uint8_t* fraction = nullptr;
    if (p < end && *p == '.') {
        fraction = ++p;
        while (p < end && kSampleScanBytes.digit[*p]) ++p;
        if (p == fraction) return nullptr;
    }
    // The last test before any state changes. A number that touches the chunk's end may go on in
    // the next one, so it is not settled here.
    if (p >= end || (*p != ',' && *p != '}')) return nullptr;

    // The key, as string_body and string_done read it.
    string_is_key_ = true;
    key_match_ = KeyMatch::empty;
    if (depth_ == 2 && key_end != key) key_char(key_end - key == 1 ? *key : 0x80);
    if (!string_done()) {
        refused = true;
        return nullptr;
    }
    // The number, as number_done settles it. Without an exponent and with at
    // most kLongestPlainInteger integer digits its magnitude lies far below a
    // double's limit, so only its kind is left to settle.
    mode_ = Mode::after_value;
    ScalarKind kind = ScalarKind::other;
    if (fraction == nullptr) {
        // An integer: a negative one other than -0 is no version, nor one past 255.
        const bool small = negative ? *integer == '0' : value <= 255;
        if (small) kind = ScalarKind::small_integer;
    }
    // string_done() has to run before this, as it raises reading_version_, which scalar() uses up.
    if (!scalar(kind, negative ? 0 : static_cast<std::int64_t>(value))) {
        refused = true;
        return nullptr;
    }
    return p;
}

// Reads plain members in a row and returns the ',' or '}' behind the last one, with mode_ at
// after_value. Null without a refusal means that not even the first one fitted.
const std::uint8_t* SampleTextScanner::plain_members(const std::uint8_t* p, const std::uint8_t* end, bool& refused) {
    const std::uint8_t* last = plain_member(p, end, refused);
    if (last == nullptr) return nullptr;
    // The members that follow the same way, without another round; the byte
    // after each one lies within the chunk.
    while (*last == ',') {
        const std::uint8_t* next = plain_member(last + 1, end, refused);
        // last stays on the ',' so that scan() reads the member behind it byte by byte.
        if (next == nullptr) break;
        last = next;
    }
    return refused ? nullptr : last;
}

// Expects p on the '{' of a sample at depth 1 and returns the byte where scan() goes on.
const std::uint8_t* SampleTextScanner::plain_samples(const std::uint8_t* p, const std::uint8_t* end, bool& refused) {
    while (true) {
        // '{' of a sample, as the value step reads it.
        if (!open(true)) {
            refused = true;
            return p;
        }
        const std::uint8_t* last = plain_members(p + 1, end, refused);
        if (refused) return p;
        if (last == nullptr) return p + 1;  // a key is due: the byte-by-byte path reads it
        if (*last != '}') return last;      // its ',' is read the usual way
        if (!close(true)) {
            refused = true;
            return last;
        }
        // "},{" with the next sample's first byte in this chunk: go on with it.
        if (end - last < 3 || last[1] != ',' || last[2] != '{') return last + 1;
        // Passing over the ',' is allowed because open() sets the mode and does not look at the
        // old one.
        p = last + 2;
    }
}

void SampleTextScanner::key_char(std::uint32_t cp) {
    key_match_ = key_match_ == KeyMatch::empty && cp == 'v' ? KeyMatch::is_v : KeyMatch::other;
}

bool SampleTextScanner::hex_done() {
    const std::uint32_t cp = unicode_;
    const bool high = cp >= 0xD800 && cp <= 0xDBFF;
    const bool low = cp >= 0xDC00 && cp <= 0xDFFF;
    // The second escape of a pair must be a low surrogate. The pair counts as one character, and
    // 0x10000 stands for it since it cannot be 'v'.
    if (low_due_) {
        if (!low) return false;
        low_due_ = false;
        if (string_is_key_ && depth_ == 2) key_char(0x10000);
        mode_ = Mode::string_body;
        return true;
    }
    if (low) return false;
    if (high) {
        low_due_ = true;
        mode_ = Mode::low_backslash;
        return true;
    }
    if (string_is_key_ && depth_ == 2) key_char(cp);
    mode_ = Mode::string_body;
    return true;
}

// A value string goes to scalar(), which refuses it where the version is due. A key "v" of the
// sample makes the next value the version.
bool SampleTextScanner::string_done() {
    if (!string_is_key_) {
        mode_ = Mode::after_value;
        return scalar(ScalarKind::other);
    }
    mode_ = Mode::colon;
    if (depth_ == 2 && key_match_ == KeyMatch::is_v) {
        // A second "v" in one sample is refused, even if the first was null.
        if (version_seen_) return false;
        version_seen_ = true;
        reading_version_ = true;
    }
    return true;
}

// segment_end is the byte behind the number's last one in this chunk. Numbers too large for a
// finite double are refused, judged by digit counts where these suffice. Zero skips the test, so
// 0e999 passes.
bool SampleTextScanner::number_done(const std::uint8_t* segment_end) {
    mode_ = Mode::after_value;
    if (seen_nonzero_) {
        // Decimal exponent of the first significant digit: below 308 the value
        // is finite, above it the value overflows a double; at 308 it depends
        // on the digits.
        const std::int64_t lead = integer_nonzero_ ? integer_digits_ - 1 : -(fraction_zeros_ + 1);
        // 123.4e2 gives lead 2 and magnitude 4 (12340); 0.0025e3 gives lead -3 and magnitude 0
        // (2.5).
        const std::int64_t magnitude = lead + (exp_negative_ ? -exp_value_ : exp_value_);
        if (magnitude > 308) return false;
        // 1.7e308 fits and 1.8e308 does not, so this case alone converts the full text, with the
        // pieces kept from earlier chunks.
        if (magnitude == 308) {
            std::string text = number_text_;
            text.append(reinterpret_cast<const char*>(number_start_), segment_end - number_start_);
            double value = 0;
            const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
            if (ec != std::errc{} || ptr != text.data() + text.size() || !std::isfinite(value)) return false;
        }
    }
    number_text_.clear();
    // A '.' or an exponent makes the number no integer, so 2.0 as a version is refused although it
    // equals 2.
    if (is_float_) return scalar(ScalarKind::other);
    // An integer: a negative one other than -0 is no version, nor one past 255.
    const bool small = negative_ ? !seen_nonzero_ : int_value_ <= 255;
    return scalar(small ? ScalarKind::small_integer : ScalarKind::other, negative_ ? 0 : static_cast<std::int64_t>(int_value_));
}

// The first value after the key "v" uses up reading_version_: an integer from 0 to 255 is kept for
// close() to judge, null leaves the sample without a version, and anything else is refused.
bool SampleTextScanner::scalar(ScalarKind kind, std::int64_t value) {
    if (depth_ < 2) return false;  // the text, or an element, is not an object
    if (!reading_version_) return true;
    reading_version_ = false;
    if (kind == ScalarKind::other) return false;
    has_version_ = kind == ScalarKind::small_integer;
    version_ = value;
    return true;
}

// Only one array may stand at the top and only objects directly in it, and neither an array nor an
// object may be the value of "v".
bool SampleTextScanner::open(bool object) {
    if (depth_ == 0 && (started_ || object)) return false;
    started_ = true;
    if (depth_ == 1) {
        if (!object) return false;
        // Each sample starts anew, so the version of the one before cannot count for it.
        version_seen_ = false;
        has_version_ = false;
    }
    if (reading_version_) return false;
    // Tested before the write to is_object_, which keeps its index below kMaxSampleNesting.
    if (++depth_ > kMaxSampleNesting) return false;
    is_object_[depth_ - 1] = object;
    mode_ = object ? Mode::first_key : Mode::value;
    array_may_close_ = !object;
    return true;
}

bool SampleTextScanner::close(bool object) {
    // The closing bracket must match the innermost open one, so {"a":1] is refused.
    if (depth_ == 0 || is_object_[depth_ - 1] != object) return false;
    --depth_;
    mode_ = Mode::after_value;
    array_may_close_ = false;
    if (depth_ == 1) {
        // Tested before counting, so the sample past kMaxManifestSamples is refused and count_
        // stays within the limit.
        if (count_ >= kMaxManifestSamples) return false;
        ++count_;
        // A numbered sample must say 2, so 1 is refused. A sample with null or no "v" passes and
        // raises implicit_.
        if (has_version_) return version_ == 2;
        implicit_ = true;
        return true;
    }
    if (depth_ == 0) {
        // An array without samples is refused; done_ is what finish() asks for.
        if (count_ == 0) return false;
        done_ = true;
    }
    return true;
}

}  // namespace zv::telemetry
