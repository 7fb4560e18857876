#include "history/public_sample_codec.hpp"

#include "core/gzip.hpp"
#include "core/hash.hpp"
#include "core/try.hpp"
#include "core/utf8.hpp"
#include "storage/recordings/sample_blob.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

namespace zv::history {

namespace {

using telemetry::ReadBudget;
using telemetry::VersionEvidence;

constexpr std::size_t kDecodedBufferStart = 65'536;
constexpr std::size_t kSampleListStart = 4'096;
// From about a megabyte a digest takes several times what a helper thread
// costs to start and join.
constexpr std::size_t kDigestBesideBytes = 1'048'576;
constexpr std::size_t kMaxIgnoredNesting = 128;
constexpr std::uint16_t kMaxFraction = 10'000;

// The keys of a stored sample that are kept, in field order.
enum class SampleKey : std::uint8_t { v, ts, s, d, b, th, r, g, st, la, lo, fl, fu, count };
constexpr std::size_t kSampleKeyCount = static_cast<std::size_t>(SampleKey::count);

// The sample key a key text names, if any.
constexpr std::optional<SampleKey> sample_key_named(std::string_view name) {
    if (name.size() == 1) {
        switch (name[0]) {
            case 'v': return SampleKey::v;
            case 's': return SampleKey::s;
            case 'd': return SampleKey::d;
            case 'b': return SampleKey::b;
            case 'r': return SampleKey::r;
            case 'g': return SampleKey::g;
            default: return std::nullopt;
        }
    }
    if (name.size() != 2) return std::nullopt;
    switch (name[0]) {
        case 't': return name[1] == 's' ? std::optional(SampleKey::ts)
                         : name[1] == 'h' ? std::optional(SampleKey::th) : std::nullopt;
        case 's': return name[1] == 't' ? std::optional(SampleKey::st) : std::nullopt;
        case 'l': return name[1] == 'a' ? std::optional(SampleKey::la)
                         : name[1] == 'o' ? std::optional(SampleKey::lo) : std::nullopt;
        case 'f': return name[1] == 'l' ? std::optional(SampleKey::fl)
                         : name[1] == 'u' ? std::optional(SampleKey::fu) : std::nullopt;
        default: return std::nullopt;
    }
}

// The sample key of every key of one or two lower-case letters, by
// (first letter) * 27 + (second letter + 1, or 0 for none).
constexpr std::size_t kPlainKeySlots = 26 * 27;
constexpr std::array<std::uint8_t, kPlainKeySlots> kPlainKeyTable = [] {
    std::array<std::uint8_t, kPlainKeySlots> table{};
    for (std::size_t i = 0; i < kPlainKeySlots; ++i) {
        const std::array<char, 2> text{static_cast<char>('a' + i / 27), static_cast<char>('a' + i % 27 - 1)};
        const auto key = sample_key_named(std::string_view(text.data(), i % 27 == 0 ? 1 : 2));
        table[i] = static_cast<std::uint8_t>(key ? *key : SampleKey::count);
    }
    return table;
}();

// The start of a key's text, enough to tell the sample keys apart.
struct KeyText {
    std::array<char, 2> text{};
    std::size_t length = 0;
    bool matchable = true;
};

// Why the sample array parse stopped.
enum class ParseStop : std::uint8_t { invalid, read_budget, sample_limit };

// A strict JSON reader for the sample array, in one pass over the decoded
// text: sample values are converted in place, ignored values are checked
// for well-formedness and skipped.
class StoredSampleParser {
public:
    StoredSampleParser(std::string_view text, const SampleLimits& limits, const ReadBudget& budget)
        : p_(text.data()), end_(text.data() + text.size()), limits_(limits), budget_(budget) {}

    std::expected<std::vector<RawSample>, ParseStop> parse() {
        std::vector<RawSample> samples;
        samples.reserve(std::min(limits_.max_samples, kSampleListStart));
        skip_space();
        if (!take('[')) return std::unexpected(ParseStop::invalid);
        skip_space();
        if (!take(']')) {
            while (true) {
                RawSample sample;
                if (!sample_value(sample)) return std::unexpected(ParseStop::invalid);
                if (!telemetry::check_read_budget_per_item(budget_)) return std::unexpected(ParseStop::read_budget);
                if (samples.size() == limits_.max_samples) return std::unexpected(ParseStop::sample_limit);
                samples.push_back(sample);
                skip_space();
                if (take(']')) break;
                if (!take(',')) return std::unexpected(ParseStop::invalid);
                skip_space();
            }
        }
        skip_space();
        if (p_ != end_) return std::unexpected(ParseStop::invalid);
        return samples;
    }

    // Element by element, for readers that parse each element themselves:
    // open the array, then take each element's text until none is left.
    bool open_array() {
        skip_space();
        if (!take('[')) return false;
        skip_space();
        first_element_ = true;
        return true;
    }

    // The next element's text, none at the array's end (after which only
    // white space may follow), or false for malformed text.
    bool next_element(std::optional<std::string_view>& element) {
        element.reset();
        if (take(']')) {
            skip_space();
            return p_ == end_;
        }
        if (!first_element_) {
            if (!take(',')) return false;
            skip_space();
        }
        first_element_ = false;
        const char* start = p_;
        if (!skip_value(0)) return false;
        element = std::string_view(start, static_cast<std::size_t>(p_ - start));
        skip_space();
        return true;
    }

    // The array read as its text arrives: the samples before `until`, which
    // lies just behind a comma between two samples or, when `last`, at the
    // text's end. False where a whole parse would refuse the text or stop at
    // a limit, and where `until` cuts a sample: the caller parses the whole
    // text instead. A sample never reads past `until`, and one that would
    // have to fails there, so a run of steps that succeeds reads what one
    // parse of the whole text reads.
    bool step(const char* until, bool last, std::vector<RawSample>& samples) {
        end_ = until;
        if (!opened_) {
            skip_space();
            if (!take('[')) return false;
            skip_space();
            opened_ = true;
            closed_ = take(']');
        }
        while (!closed_ && p_ != end_) {
            RawSample sample;
            // The budget every 64 samples: a spent one fails this read, and the
            // caller's own decode then reports it.
            if (!sample_value(sample) ||
                ((samples.size() & 63U) == 0 && !telemetry::check_read_budget_per_item(budget_)) ||
                samples.size() == limits_.max_samples) {
                return false;
            }
            samples.push_back(sample);
            skip_space();
            if (take(']')) {
                closed_ = true;
                break;
            }
            if (!take(',')) return false;
            skip_space();
        }
        skip_space();
        return last ? closed_ && p_ == end_ : !closed_ || p_ == end_;
    }

private:
    void skip_space() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
    }

    bool take(char c) {
        if (p_ == end_ || *p_ != c) return false;
        ++p_;
        return true;
    }

    bool sample_value(RawSample& sample) {
        if (take('{')) return sample_object(sample);
        if (take('[')) return sample_array(sample);
        return false;
    }

    bool sample_object(RawSample& sample) {
        std::uint32_t seen = 0;
        // After the lap store's leading members the loop goes on behind the last value.
        bool value_taken = leading_members(sample, seen);
        if (!value_taken) skip_space();
        if (value_taken || !take('}')) {
            while (true) {
                if (!value_taken && !member(sample, seen)) return false;
                value_taken = false;
                // The usual comma straight after the value.
                if (p_ != end_ && *p_ == ',') {
                    ++p_;
                    continue;
                }
                skip_space();
                if (take('}')) break;
                if (!take(',')) return false;
            }
        }
        // Every key but "v", "fl" and "fu" is required.
        constexpr std::uint32_t optional_keys = (1U << static_cast<unsigned>(SampleKey::v)) |
                                                (1U << static_cast<unsigned>(SampleKey::fl)) |
                                                (1U << static_cast<unsigned>(SampleKey::fu));
        constexpr std::uint32_t all_keys = (1U << kSampleKeyCount) - 1U;
        return (seen | optional_keys) == all_keys;
    }

    // One member of a sample object: its key, and its value read into the
    // sample or checked and skipped.
    bool member(RawSample& sample, std::uint32_t& seen) {
        std::optional<SampleKey> key;
        if (!plain_object_key(key)) {
            skip_space();
            if (!object_key(key)) return false;
            skip_space();
            if (!take(':')) return false;
        }
        skip_space();
        if (key) {
            const std::uint32_t bit = 1U << static_cast<unsigned>(*key);
            if ((seen & bit) != 0) return false;
            seen |= bit;
            return field(*key, sample);
        }
        if (p_ != end_ && (*p_ == '-' || (*p_ >= '0' && *p_ <= '9'))) {
            // An ignored number, as skip_value would take it.
            std::string_view token;
            bool integral = false;
            return number_token(token, integral);
        }
        return skip_value(0);
    }

    // The members the lap store writes first, in its order and form: "v"
    // (when present), "ts", "s", "d", "b", "th", "r", "g", "st", "la", "lo",
    // each key without escapes or space and each value a plain number, read
    // in one go with the same rules as the general path. True with p_ just
    // behind the last value; false, with p_ untouched, when the text is not
    // in that form (the general path then reads it).
    bool leading_members(RawSample& sample, std::uint32_t& seen) {
        // Every read below, eight-byte loads included, stays within this many
        // bytes of p_, so none needs a bound check.
        constexpr std::ptrdiff_t kWindow = 384;
        if (end_ - p_ < kWindow) return false;
        const char* q = p_;
        // Written in place: on a false return the general path reads every
        // field set here again from the same text, or refuses the sample.
        RawSample& read = sample;
        std::uint32_t taken = 0;
        auto key = [&q]<std::size_t N>(const char (&text)[N]) { return literal_at(q, text); };
        auto bit = [](SampleKey k) { return 1U << static_cast<unsigned>(k); };
        if (key("\"v\":")) {
            std::uint8_t v = 0;
            if (!plain_integer_at(q, v) || !key(",")) return false;
            read.v = v;
            taken |= bit(SampleKey::v);
        }
        if (!key("\"ts\":") || !plain_integer_at(q, read.ts) || !key(",\"s\":") || !plain_double_at(q, read.s) ||
            !key(",\"d\":") || !plain_integer_at(q, read.d) || !key(",\"b\":") || !plain_integer_at(q, read.b) ||
            !key(",\"th\":") || !plain_integer_at(q, read.th) || !key(",\"r\":") || !plain_integer_at(q, read.r) ||
            !key(",\"g\":") || !plain_integer_at(q, read.g) || !key(",\"st\":") || !plain_integer_at(q, read.st) ||
            !key(",\"la\":") || !plain_integer_at(q, read.la) || !key(",\"lo\":") || !plain_integer_at(q, read.lo)) {
            return false;
        }
        for (SampleKey k : {SampleKey::ts, SampleKey::s, SampleKey::d, SampleKey::b, SampleKey::th, SampleKey::r,
                            SampleKey::g, SampleKey::st, SampleKey::la, SampleKey::lo}) {
            taken |= bit(k);
        }
        // The later members, while they keep the store's form: "fl" and "fu"
        // as plain integers, other keys ignored behind a plain integer or a
        // literal. Any other member, or a known key seen already, is left to
        // the general path, which goes on from there.
        constexpr std::ptrdiff_t kMemberWindow = 32;
        while (end_ - q >= kMemberWindow && q[0] == ',' && q[1] == '"') {
            const char* r = q + 1;
            std::optional<SampleKey> name;
            if (!plain_key_at(r, name)) break;
            if (name) {
                if ((*name != SampleKey::fl && *name != SampleKey::fu) || (taken & bit(*name)) != 0) break;
                if (*name == SampleKey::fl) {
                    std::uint8_t fl = 0;
                    if (!plain_integer_at(r, fl)) break;
                    read.fl = fl;
                } else {
                    std::uint16_t fu = 0;
                    if (!plain_integer_at(r, fu)) break;
                    read.fu = fu;
                }
                taken |= bit(*name);
            } else if (!skip_plain_value_at(r)) {
                break;
            }
            q = r;
        }
        seen = taken;
        p_ = q;
        return true;
    }

    static bool digit(char c) { return c >= '0' && c <= '9'; }

    static constexpr std::uint64_t kAsciiZeros = 0x3030303030303030ULL;

    // How many of the eight bytes, first byte first, are digits before the
    // first one that is not. A byte is a digit when its high half is 3 and
    // its low half at most 9; a carry out of a byte only reaches bytes after
    // the first one that is not a digit.
    static std::size_t leading_digits(std::uint64_t chunk) {
        const std::uint64_t halves = chunk ^ kAsciiZeros;
        const std::uint64_t other = ((halves + 0x0606060606060606ULL) | halves) & 0xF0F0F0F0F0F0F0F0ULL;
        return other == 0 ? 8 : static_cast<std::size_t>(std::countr_zero(other)) / 8;
    }

    // The value of eight digits, first byte first, in three multiplications.
    static std::uint64_t eight_digits(std::uint64_t chunk) {
        std::uint64_t value = chunk - kAsciiZeros;
        value = value * 10 + (value >> 8);
        return (((value & 0x000000FF000000FFULL) * 0x000F424000000064ULL) +
                (((value >> 16) & 0x000000FF000000FFULL) * 0x0000271000000001ULL)) >>
               32;
    }

    // The text of a literal at q, taken; the caller guarantees its bytes are there.
    template <std::size_t N>
    static bool literal_at(const char*& q, const char (&text)[N]) {
        // Byte by byte: a call to memcmp per key costs more than the compare.
        for (std::size_t i = 0; i + 1 < N; ++i) {
            if (q[i] != text[i]) return false;
        }
        q += N - 1;
        return true;
    }

    // `"k":` or `"ke":` with lower-case letters and nothing between the key
    // and its colon, and the sample key it names; the caller guarantees five
    // bytes are there.
    static bool plain_key_at(const char*& q, std::optional<SampleKey>& key) {
        auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
        if (q[0] != '"' || !lower(q[1])) return false;
        std::size_t length = 0;
        if (q[2] == '"' && q[3] == ':') {
            length = 1;
        } else if (lower(q[2]) && q[3] == '"' && q[4] == ':') {
            length = 2;
        } else {
            return false;
        }
        const std::size_t slot = static_cast<std::size_t>(q[1] - 'a') * 27 +
                                 (length == 2 ? static_cast<std::size_t>(q[2] - 'a') + 1 : 0);
        const auto named = static_cast<SampleKey>(kPlainKeyTable[slot]);
        key = named == SampleKey::count ? std::nullopt : std::optional(named);
        q += length + 3;
        return true;
    }

    // An ignored value in the store's form: a plain integer or a literal;
    // the caller guarantees a literal's bytes are there.
    bool skip_plain_value_at(const char*& q) const {
        if (*q == 't') return literal_at(q, "true");
        if (*q == 'f') return literal_at(q, "false");
        if (*q == 'n') return literal_at(q, "null");
        std::int64_t ignored = 0;
        return plain_integer_at(q, ignored);
    }

    // An integer at q in its plain form (an optional minus, then 0 or a digit
    // 1-9 and at most 17 more digits), ended by a character that cannot
    // continue a number, and within T; false, with q untouched, when the text
    // is not that (the general path then decides). With room for the longest
    // such integer its first eight digits are found and converted in one
    // eight-byte load; near the end of the text digit by digit.
    template <class T>
    bool plain_integer_at(const char*& q, T& out) const {
        // A sign, eighteen digits and the character after them.
        constexpr std::ptrdiff_t kLongest = 20;
        const char* r = q;
        const bool negative = r != end_ && *r == '-';
        if (negative) ++r;
        const char* first = r;
        std::int64_t magnitude = 0;
        if (r != end_ && *r == '0') {
            ++r;
        } else if (end_ - q >= kLongest) {
            std::uint64_t chunk = 0;
            std::memcpy(&chunk, r, sizeof chunk);
            const std::size_t leading = leading_digits(chunk);
            if (leading > 0 && leading < 8) {
                magnitude = static_cast<std::int64_t>(
                    eight_digits((chunk << (8 * (8 - leading))) | (kAsciiZeros >> (8 * leading))));
                r += leading;
            } else if (leading == 8) {
                magnitude = static_cast<std::int64_t>(eight_digits(chunk));
                r += 8;
                while (digit(*r) && r - first < 18) magnitude = magnitude * 10 + (*r++ - '0');
            }
        } else {
            while (r != end_ && digit(*r) && r - first < 18) magnitude = magnitude * 10 + (*r++ - '0');
        }
        if (r == first || r == end_ || digit(*r) || *r == '.' || *r == 'e' || *r == 'E') return false;
        const std::int64_t value = negative ? -magnitude : magnitude;
        if (value < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
            value > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
            return false;
        }
        out = static_cast<T>(value);
        q = r;
        return true;
    }

    // A number without exponent of at most 15 digits in all: its digits as
    // an integer divided by the power of ten of its fraction, both exact in a
    // double, so the one rounding of the division gives the nearest double
    // to the text, which is what from_chars gives.
    static bool plain_double_at(const char*& q, double& out) {
        static constexpr std::array<double, 16> kPowersOfTen{1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                             1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
        constexpr int kMaxDigits = 15;
        const char* r = q;
        const bool negative = *r == '-';
        if (negative) ++r;
        std::uint64_t mantissa = 0;
        int digits = 0;
        if (*r == '0') {
            ++r;
        } else if (digit(*r)) {
            while (digit(*r)) {
                if (++digits > kMaxDigits) return false;
                mantissa = mantissa * 10 + static_cast<std::uint64_t>(*r++ - '0');
            }
        } else {
            return false;
        }
        int fraction = 0;
        if (*r == '.') {
            ++r;
            if (!digit(*r)) return false;
            while (digit(*r)) {
                if (++digits > kMaxDigits) return false;
                mantissa = mantissa * 10 + static_cast<std::uint64_t>(*r++ - '0');
                ++fraction;
            }
        }
        if (digit(*r) || *r == 'e' || *r == 'E') return false;
        const double value = static_cast<double>(mantissa) / kPowersOfTen[static_cast<std::size_t>(fraction)];
        out = negative ? -value : value;
        q = r;
        return true;
    }

    // The thirteen values in field order; null stands for an absent optional.
    bool sample_array(RawSample& sample) {
        for (std::size_t i = 0; i < kSampleKeyCount; ++i) {
            skip_space();
            if (i > 0) {
                if (!take(',')) return false;
                skip_space();
            }
            if (!field(static_cast<SampleKey>(i), sample, /*null_is_absent=*/i == 0)) return false;
        }
        skip_space();
        return take(']');
    }

    bool field(SampleKey key, RawSample& sample, bool null_is_absent = false) {
        switch (key) {
            case SampleKey::v: return optional_integer(sample.v, null_is_absent);
            case SampleKey::ts: return integer(sample.ts);
            case SampleKey::s: return number(sample.s);
            case SampleKey::d: return integer(sample.d);
            case SampleKey::b: return integer(sample.b);
            case SampleKey::th: return integer(sample.th);
            case SampleKey::r: return integer(sample.r);
            case SampleKey::g: return integer(sample.g);
            case SampleKey::st: return integer(sample.st);
            case SampleKey::la: return integer(sample.la);
            case SampleKey::lo: return integer(sample.lo);
            case SampleKey::fl: return optional_integer(sample.fl, true);
            case SampleKey::fu: return optional_integer(sample.fu, true);
            case SampleKey::count: break;
        }
        return false;
    }

    bool null_literal() {
        if (end_ - p_ >= 4 && std::string_view(p_, 4) == "null") {
            p_ += 4;
            return true;
        }
        return false;
    }

    template <class T>
    bool optional_integer(std::optional<T>& out, bool null_is_absent) {
        if (p_ != end_ && *p_ == 'n') return null_is_absent && null_literal();
        T value{};
        if (!integer(value)) return false;
        out = value;
        return true;
    }

    // A number token by the JSON grammar; `integral` when it has neither a
    // fraction nor an exponent.
    bool number_token(std::string_view& token, bool& integral) {
        const char* start = p_;
        auto digits = [&] {
            const char* first = p_;
            while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
            return p_ != first;
        };
        take('-');
        if (take('0')) {
        } else if (p_ != end_ && *p_ >= '1' && *p_ <= '9') {
            digits();
        } else {
            return false;
        }
        integral = true;
        if (take('.')) {
            integral = false;
            if (!digits()) return false;
        }
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            integral = false;
            if (!take('+')) take('-');
            if (!digits()) return false;
        }
        token = std::string_view(start, static_cast<std::size_t>(p_ - start));
        return true;
    }

    template <class T>
    bool integer(T& out) {
        // The usual integer, a few digits ended by a structural character,
        // read in one go; anything else goes through the token scan below.
        if (const char* q = p_; plain_integer_at(q, out)) {
            p_ = q;
            return true;
        }
        std::string_view token;
        bool integral = false;
        if (!number_token(token, integral) || !integral) return false;
        std::int64_t value = 0;
        const auto [rest, error] = std::from_chars(token.data(), token.data() + token.size(), value);
        if (error != std::errc() || rest != token.data() + token.size()) return false;
        if (value < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
            value > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
            return false;
        }
        out = static_cast<T>(value);
        return true;
    }

    bool number(double& out) {
        std::string_view token;
        bool integral = false;
        if (!number_token(token, integral)) return false;
        const auto [rest, error] = std::from_chars(token.data(), token.data() + token.size(), out);
        return error == std::errc() && rest == token.data() + token.size();
    }

    // One \uXXXX escape after the backslash and 'u'.
    bool hex4(std::uint32_t& out) {
        if (end_ - p_ < 4) return false;
        out = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = *p_++;
            out <<= 4U;
            if (c >= '0' && c <= '9') {
                out |= static_cast<std::uint32_t>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                out |= static_cast<std::uint32_t>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                out |= static_cast<std::uint32_t>(c - 'A' + 10);
            } else {
                return false;
            }
        }
        return true;
    }

    // The rest of a string after its opening quote; a key's first ASCII
    // characters are kept in `key` (one that cannot name a sample key is
    // marked unmatchable).
    bool string_body(KeyText* key) {
        auto keep = [key](std::uint32_t cp) {
            if (key == nullptr || !key->matchable) return;
            if (cp >= 0x80 || key->length == key->text.size()) {
                key->matchable = false;
                return;
            }
            key->text[key->length++] = static_cast<char>(cp);
        };
        while (true) {
            if (p_ == end_) return false;
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                ++p_;
                return true;
            }
            if (c < 0x20) return false;
            if (c == '\\') {
                ++p_;
                if (p_ == end_) return false;
                const char e = *p_++;
                switch (e) {
                    case '"': case '\\': case '/': keep(static_cast<unsigned char>(e)); break;
                    case 'b': keep('\b'); break;
                    case 'f': keep('\f'); break;
                    case 'n': keep('\n'); break;
                    case 'r': keep('\r'); break;
                    case 't': keep('\t'); break;
                    case 'u': {
                        std::uint32_t cp = 0;
                        if (!hex4(cp)) return false;
                        if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
                        if (cp >= 0xD800 && cp <= 0xDBFF) {
                            std::uint32_t low = 0;
                            if (!take('\\') || !take('u') || !hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
                        }
                        keep(cp);
                        break;
                    }
                    default: return false;
                }
                continue;
            }
            if (c < 0x80) {
                keep(c);
                ++p_;
                continue;
            }
            const std::string_view rest(p_, static_cast<std::size_t>(end_ - p_));
            const std::ptrdiff_t length = core::utf8_sequence_at(rest, 0);
            if (length <= 0) return false;
            keep(0x80);
            p_ += length;
        }
    }

    // The usual member start, `"k":` or `"ke":` with lower-case letters and
    // nothing between the key and its colon, taken in one go; the same key
    // as the general path below would find. False (nothing taken) otherwise,
    // and always within the last few bytes of the text.
    bool plain_object_key(std::optional<SampleKey>& key) {
        if (end_ - p_ < 5) return false;
        return plain_key_at(p_, key);
    }

    bool object_key(std::optional<SampleKey>& key) {
        if (!take('"')) return false;
        KeyText name;
        if (!string_body(&name)) return false;
        key = name.matchable ? sample_key_named(std::string_view(name.text.data(), name.length)) : std::nullopt;
        return true;
    }

    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) {
            return false;
        }
        p_ += word.size();
        return true;
    }

    // Any JSON value under an ignored key, nested at most 128 levels.
    bool skip_value(std::size_t depth) {
        if (p_ == end_) return false;
        switch (*p_) {
            case '"': ++p_; return string_body(nullptr);
            case 't': return literal("true");
            case 'f': return literal("false");
            case 'n': return literal("null");
            case '{':
            case '[': {
                if (depth + 1 > kMaxIgnoredNesting) return false;
                const bool object = *p_++ == '{';
                const char close = object ? '}' : ']';
                skip_space();
                if (take(close)) return true;
                while (true) {
                    if (object) {
                        if (!take('"') || !string_body(nullptr)) return false;
                        skip_space();
                        if (!take(':')) return false;
                        skip_space();
                    }
                    if (!skip_value(depth + 1)) return false;
                    skip_space();
                    if (take(close)) return true;
                    if (!take(',')) return false;
                    skip_space();
                }
            }
            default: {
                std::string_view token;
                bool integral = false;
                return number_token(token, integral);
            }
        }
    }

    const char* p_;
    const char* end_;
    bool first_element_ = true;
    bool opened_ = false;  // of step(): the array's bracket taken
    bool closed_ = false;
    const SampleLimits& limits_;
    const ReadBudget& budget_;
};

bool limits_allowed(const SampleLimits& limits) {
    auto within = [](std::size_t value, std::size_t cap) { return value >= 1 && value <= cap; };
    return within(limits.max_compressed_bytes, kSampleLimits.max_compressed_bytes) &&
           within(limits.max_decoded_bytes, kSampleLimits.max_decoded_bytes) &&
           within(limits.max_samples, kSampleLimits.max_samples);
}

// Gunzips in one call into a buffer of the size the blob states, when that
// lies within the decoded limit: a bounded blob is one step between the
// budget checks. A blob that states no size within the limit, or whose
// one-call decode fails, is decoded in budget steps into one buffer that
// starts small and doubles, never past the decoded limit (the inflater itself
// stops one step past it), which also names what is wrong with it.
// While a whole step fits below the limit the inflater writes straight into
// the buffer; the last steps before the limit go through its own buffer.
std::expected<std::string, LocalReadFailure> gunzip_within_budget(std::span<const std::uint8_t> blob,
                                                                  std::size_t max_decoded, const ReadBudget& budget) {
    constexpr std::size_t kStep = telemetry::kReadBudgetStepBytes;
    std::string decoded;
    const std::optional<std::size_t> stated = core::gzip_stated_size(blob, max_decoded);
    if (stated) {
        bool whole = false;
        decoded.resize_and_overwrite(*stated, [&](char* text, std::size_t size) {
            whole = core::gzip_decompress_stated(blob, std::span(reinterpret_cast<std::uint8_t*>(text), size));
            return whole ? size : 0;
        });
        ZV_TRY(telemetry::check_read_budget(budget));
        if (whole) return decoded;
    }
    decoded.reserve(stated.value_or(std::min(max_decoded, kDecodedBufferStart)));
    core::InflateReader reader(core::DeflateFormat::gzip, blob, max_decoded);
    const auto failure_of = [](const core::GzipError& error) {
        return error.kind == core::GzipErrorKind::too_large ? LocalReadFailure::too_large
                                                            : LocalReadFailure::invalid_data;
    };
    const auto grow_to = [&decoded, max_decoded](std::size_t needed) {
        if (needed > decoded.capacity()) {
            decoded.reserve(std::min(std::max(needed, decoded.capacity() * 2), max_decoded));
        }
    };
    while (!reader.done()) {
        ZV_TRY(telemetry::check_read_budget(budget));
        const std::size_t size = decoded.size();
        if (max_decoded - size >= kStep) {
            grow_to(size + kStep);
            std::optional<core::GzipError> failed;
            decoded.resize_and_overwrite(size + kStep, [&](char* text, std::size_t) {
                auto produced = reader.next_into(std::span(reinterpret_cast<std::uint8_t*>(text) + size, kStep));
                if (!produced) {
                    failed = std::move(produced.error());
                    return size;
                }
                return size + *produced;
            });
            if (failed) return std::unexpected(failure_of(*failed));
            continue;
        }
        auto chunk = reader.next();
        if (!chunk) return std::unexpected(failure_of(chunk.error()));
        if (chunk->size() > max_decoded - size) return std::unexpected(LocalReadFailure::too_large);
        grow_to(size + chunk->size());
        decoded.append(reinterpret_cast<const char*>(chunk->data()), chunk->size());
    }
    return decoded;
}

std::expected<void, LocalReadFailure> validate_samples(std::span<const RawSample> samples, const ReadBudget& budget) {
    std::uint32_t previous_ts = 0;
    for (const RawSample& sample : samples) {
        ZV_TRY(telemetry::check_read_budget_per_item(budget));
        if (sample.v && *sample.v != 2) return std::unexpected(LocalReadFailure::unsupported_version);
        // -0.0 compares equal to 0 and passes.
        if (!std::isfinite(sample.s) || sample.s < 0.0 || sample.d > kMaxFraction || sample.b > kMaxFraction ||
            sample.th > kMaxFraction || sample.ts < previous_ts) {
            return std::unexpected(LocalReadFailure::invalid_data);
        }
        previous_ts = sample.ts;
    }
    return {};
}

}  // namespace

VersionEvidence version_evidence_of(std::span<const RawSample> samples) {
    const bool all_explicit =
        !samples.empty() && std::ranges::all_of(samples, [](const RawSample& s) { return s.v.has_value(); });
    return all_explicit ? VersionEvidence::explicit_v2 : VersionEvidence::implicit_v2_default_uncertain;
}

std::expected<DecodedLapBlob, LocalReadFailure> decode_stored_lap_blob(std::span<const std::uint8_t> blob,
                                                                       const SampleLimits& limits,
                                                                       const ReadBudget& budget) {
    return decode_stored_lap_blob(blob, limits, budget, std::nullopt);
}

std::expected<DecodedLapBlob, LocalReadFailure> decode_stored_lap_blob(std::span<const std::uint8_t> blob,
                                                                       const SampleLimits& limits,
                                                                       const ReadBudget& budget,
                                                                       std::optional<std::string_view> blob_sha256) {
    ZV_TRY(telemetry::check_read_budget(budget));
    if (!limits_allowed(limits) || blob.empty() || blob.size() > limits.max_compressed_bytes) {
        return std::unexpected(LocalReadFailure::too_large);
    }

    auto decoded = ZV_TRY(gunzip_within_budget(blob, limits.max_decoded_bytes, budget));

    ZV_TRY(telemetry::check_read_budget(budget));
    // A large text's digest is taken beside the parse, on a second core.
    std::optional<telemetry::DigestBeside> beside;
    if (decoded.size() >= kDigestBesideBytes) beside.emplace(decoded, budget);
    auto samples = StoredSampleParser(decoded, limits, budget).parse();
    if (!samples) {
        ZV_TRY(telemetry::check_read_budget(budget));
        return std::unexpected(samples.error() == ParseStop::sample_limit ? LocalReadFailure::too_large
                                                                          : LocalReadFailure::invalid_data);
    }
    ZV_TRY(validate_samples(*samples, budget));

    auto compressed_sha256 =
        ZV_TRY(blob_sha256 ? std::expected<std::string,
            LocalReadFailure>(std::string(*blob_sha256)) : telemetry::sha256_hex_within_budget(blob, budget));
    auto decoded_sha256 = ZV_TRY(beside ? beside->finish() : telemetry::sha256_hex_within_budget(decoded, budget));
    ZV_TRY(telemetry::check_read_budget(budget));

    DecodedLapBlob result;
    result.compressed_sha256 = std::move(compressed_sha256);
    result.decoded_sha256 = std::move(decoded_sha256);
    result.decoded_json = std::move(decoded);
    result.version_evidence = version_evidence_of(*samples);
    result.samples = std::move(*samples);
    return result;
}

namespace {

// The helpers of an arriving blob wait for this much more input before they
// take a turn, so that they wake a few dozen times per megabyte, not once per
// network read.
constexpr std::size_t kArrivingTurn = 262'144;
constexpr std::size_t kInflateTurn = 65'536;

}  // namespace

struct ArrivingLapBlob::Stages {
    Stages(std::size_t total, ReadBudget read_budget) : size(total), budget(std::move(read_budget)) {
        blob.reserve(size);
        // Reserved, not written: only the pages the text fills are ever touched,
        // and the text never moves while the reader follows it.
        decoded.reserve(kSampleLimits.max_decoded_bytes);
        blob_bytes = blob.data();
        text_bytes = decoded.data();
    }

    const std::size_t size;
    const ReadBudget budget;
    std::vector<std::uint8_t> blob;
    std::string decoded;
    // Both buffers as the helpers see them: filled within their reserved
    // room, so neither ever moves.
    const std::uint8_t* blob_bytes = nullptr;
    const char* text_bytes = nullptr;

    std::mutex mutex;
    std::condition_variable wake;
    std::size_t arrived = 0;   // of the blob
    std::size_t inflated = 0;  // of the text
    bool inflate_over = false;
    bool abandoned = false;

    // Each written by its own helper only, read after it has been joined.
    std::optional<core::Sha256Digest> blob_digest;
    std::optional<core::Sha256Digest> text_digest;
    bool inflated_whole = false;
    bool parsed = false;
    std::vector<RawSample> samples;

    std::thread hasher;
    std::thread inflater;
    std::thread reader;

    // Blocks until `ready` holds or the blob is abandoned; false for the latter.
    template <class Ready>
    bool wait_for(Ready ready) {
        std::unique_lock lock(mutex);
        wake.wait(lock, [&] { return abandoned || ready(); });
        return !abandoned;
    }

    bool in_budget() const { return telemetry::check_read_budget(budget).has_value(); }

    void hash_blob() {
        core::Sha256 sha;
        std::size_t hashed = 0;
        while (hashed < size) {
            std::size_t upto = 0;
            if (!wait_for([&] { return arrived == size || arrived - hashed >= kArrivingTurn; })) return;
            {
                const std::lock_guard lock(mutex);
                upto = arrived;
            }
            if (!in_budget()) return;
            sha.update(std::span<const std::uint8_t>(blob_bytes + hashed, upto - hashed));
            hashed = upto;
        }
        blob_digest = sha.finish();
    }

    void publish_text(std::size_t length, bool over) {
        {
            const std::lock_guard lock(mutex);
            inflated = length;
            inflate_over = over;
        }
        wake.notify_all();
    }

    void inflate_blob() {
        const std::size_t limit = kSampleLimits.max_decoded_bytes;
        core::ArrivingGzip gzip(limit);
        core::Sha256 sha;
        std::size_t input = 0;
        std::size_t told = 0;
        bool failed = false;
        while (!failed && !gzip.done()) {
            if (!wait_for([&] { return arrived == size || arrived - input >= kArrivingTurn; })) break;
            {
                const std::lock_guard lock(mutex);
                input = arrived;
            }
            const bool whole = input == size;
            const std::span<const std::uint8_t> seen(blob_bytes, input);
            // As much as this input gives, a step at a time.
            for (;;) {
                if (!in_budget()) {
                    failed = true;
                    break;
                }
                const std::size_t length = decoded.size();
                std::size_t produced = 0;
                bool refused = false;
                if (length == limit) {
                    // At the limit one more byte is one too many.
                    std::uint8_t spare = 0;
                    auto more = gzip.next_into(seen, whole, std::span(&spare, 1));
                    refused = !more || *more != 0;
                } else {
                    const std::size_t room = std::min(kInflateTurn, limit - length);
                    decoded.resize_and_overwrite(length + room, [&](char* text, std::size_t) {
                        auto step = gzip.next_into(seen, whole,
                                                   std::span(reinterpret_cast<std::uint8_t*>(text) + length, room));
                        refused = !step;
                        produced = step.value_or(0);
                        return length + produced;
                    });
                }
                if (refused) {
                    failed = true;
                    break;
                }
                sha.update(std::string_view(decoded).substr(length, produced));
                if (decoded.size() - told >= kArrivingTurn || gzip.done()) {
                    told = decoded.size();
                    publish_text(told, false);
                }
                if (produced == 0 || gzip.done()) break;
            }
            if (whole && !gzip.done()) failed = true;
        }
        if (!failed && gzip.done()) {
            text_digest = sha.finish();
            inflated_whole = true;
        }
        publish_text(decoded.size(), true);
    }

    void read_samples() {
        const char* text = text_bytes;
        StoredSampleParser parser(std::string_view(text, 0), kSampleLimits, budget);
        // Blobs decoded as they arrive are large ones, of thousands of
        // samples: room for the most there may be (room never written costs
        // no memory) instead of a copy of the list at every doubling.
        samples.reserve(kSampleLimits.max_samples);
        std::size_t cut = 0;     // the text read so far ends here
        std::size_t looked = 0;  // the text there was at the last turn
        for (;;) {
            std::size_t length = 0;
            bool over = false;
            if (!wait_for([&] { return inflate_over || inflated - looked >= kArrivingTurn; })) return;
            {
                const std::lock_guard lock(mutex);
                length = inflated;
                over = inflate_over;
            }
            looked = length;
            if (over) {
                // The text is whole only when its inflation succeeded; else there is nothing to read.
                parsed = inflated_whole_seen() && parser.step(text + length, true, samples);
                return;
            }
            // Up to the last sample boundary in what came.
            const std::size_t boundary = std::string_view(text + cut, length - cut).rfind("},");
            if (boundary == std::string_view::npos) continue;
            cut += boundary + 2;
            if (!parser.step(text + cut, false, samples)) return;
        }
    }

    // The inflater has finished (its flag is set before its last publish).
    bool inflated_whole_seen() {
        const std::lock_guard lock(mutex);
        return inflate_over && inflated_whole;
    }

    void abandon() {
        {
            const std::lock_guard lock(mutex);
            abandoned = true;
        }
        wake.notify_all();
        for (std::thread* helper : {&hasher, &inflater, &reader}) {
            if (helper->joinable()) helper->join();
        }
    }
};

ArrivingLapBlob::ArrivingLapBlob(std::size_t size, ReadBudget budget)
    : stages_(std::make_unique<Stages>(size, std::move(budget))) {
    Stages& stages = *stages_;
    try {
        stages.hasher = std::thread([&stages] { stages.hash_blob(); });
        stages.inflater = std::thread([&stages] { stages.inflate_blob(); });
        stages.reader = std::thread([&stages] { stages.read_samples(); });
    } catch (const std::system_error&) {
        stages.abandon();
        stages_.reset();
    }
}

ArrivingLapBlob::~ArrivingLapBlob() {
    if (stages_) stages_->abandon();
}

bool ArrivingLapBlob::append(std::span<const std::uint8_t> bytes) {
    if (!stages_) return false;
    Stages& stages = *stages_;
    if (bytes.size() > stages.size - stages.blob.size()) {
        stages.abandon();
        stages_.reset();
        return false;
    }
    const std::size_t before = stages.blob.size();
    // Within the reserved room: the helpers' view of the bytes never moves.
    stages.blob.insert(stages.blob.end(), bytes.begin(), bytes.end());
    const std::size_t now = stages.blob.size();
    {
        const std::lock_guard lock(stages.mutex);
        stages.arrived = now;
    }
    // A helper waits for a whole turn of input, or for the last byte.
    if (now == stages.size || now / kArrivingTurn != before / kArrivingTurn) stages.wake.notify_all();
    return true;
}

std::optional<ArrivedLapBlob> ArrivingLapBlob::finish() {
    if (!stages_ || stages_->blob.size() != stages_->size) return std::nullopt;
    Stages& stages = *stages_;
    for (std::thread* helper : {&stages.hasher, &stages.inflater, &stages.reader}) helper->join();
    std::optional<ArrivedLapBlob> arrived;
    if (stages.blob_digest) {
        arrived.emplace();
        arrived->compressed_sha256 = core::to_hex(*stages.blob_digest);
        if (stages.inflated_whole && stages.parsed && validate_samples(stages.samples, stages.budget)) {
            DecodedLapBlob& decoded = arrived->decoded.emplace();
            decoded.compressed_sha256 = arrived->compressed_sha256;
            decoded.decoded_sha256 = core::to_hex(*stages.text_digest);
            decoded.decoded_json = std::move(stages.decoded);
            decoded.version_evidence = version_evidence_of(stages.samples);
            decoded.samples = std::move(stages.samples);
        }
        arrived->blob = std::move(stages.blob);
    }
    stages_.reset();
    return arrived;
}

std::expected<PublicSampleJson, LocalReadFailure> encode_public_sample_json(std::span<const std::uint8_t> blob,
                                                                            const SampleLimits& limits,
                                                                            const ReadBudget& budget) {
    auto decoded = ZV_TRY(decode_stored_lap_blob(blob, limits, budget));
    PublicSampleJson result;
    result.compressed_sha256 = std::move(decoded.compressed_sha256);
    result.decoded_sha256 = std::move(decoded.decoded_sha256);
    result.version_evidence = decoded.version_evidence;

    // The public array holds at least one sample.
    if (decoded.samples.empty()) return std::unexpected(LocalReadFailure::invalid_data);
    const bool any_version = std::ranges::any_of(decoded.samples, [](const RawSample& s) { return s.v.has_value(); });
    if (result.version_evidence == VersionEvidence::explicit_v2) {
        // The canonical text has no white space, so the array opens at once.
        const std::string_view text = decoded.decoded_json;
        if (!text.starts_with('[')) return std::unexpected(LocalReadFailure::invalid_data);
        auto public_text = storage::transcode_legacy_samples(text.substr(1), limits.max_decoded_bytes);
        if (!public_text) {
            return std::unexpected(public_text.error() == storage::LegacyTranscodeError::replay_limit
                                       ? LocalReadFailure::too_large
                                       : LocalReadFailure::invalid_data);
        }
        result.public_json = std::move(*public_text);
    } else if (any_version) {
        return std::unexpected(LocalReadFailure::invalid_data);
    } else {
        result.public_json = std::move(decoded.decoded_json);
    }
    ZV_TRY(telemetry::check_read_budget(budget));
    return result;
}

}  // namespace zv::history
