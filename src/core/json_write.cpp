#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "core/decimal_digits.hpp"
#include "core/hash.hpp"
#include "core/json.hpp"
#include "core/utf8.hpp"

namespace zv::core {

namespace {

// A value that is not whole but has a few decimals, as most of a document's
// other numbers have (0.85, 2.701, -26.5), written in plain decimals without
// the general shortest-digits search; null when it has more decimals than
// tried or is out of the plain range. Its digits are found by scaling: the
// first k for which the integer nearest v * 10^k, divided by 10^k, is v
// again. That division is exact-rounded like reading the text back, so the
// text reads back to v; no shorter text does (no smaller k did); and while
// the integer is far below the type's precision only one integer lies within
// v's rounding interval, so the digits are the search's own.
template <class F>
char* write_few_decimals(char* w, F v, int min_kk) {
    constexpr bool is_double = std::is_same_v<F, double>;
    constexpr int kMaxDecimals = is_double ? 8 : 6;
    constexpr F kPowers[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8};
    // The rounding interval is under a quarter wide in units of the last
    // decimal below this bound.
    constexpr F kMaxScaled = static_cast<F>(std::uint64_t{1} << (std::numeric_limits<F>::digits - 3));
    const F a = std::abs(v);
    // Below 10^min_kk the text is the exponent form.
    if (min_kk > 0 || -min_kk > 8 || !(a >= 1 / kPowers[-min_kk])) return nullptr;
    for (int k = 1; k <= kMaxDecimals; ++k) {
        const F p = a * kPowers[k];
        if (!(p < kMaxScaled)) return nullptr;
        const auto m = static_cast<std::int64_t>(p + static_cast<F>(0.5));
        const F mf = static_cast<F>(m);
        // The exact test only for a scaled value that is an integer to
        // within its own rounding errors.
        if (std::abs(p - mf) > p * (4 * std::numeric_limits<F>::epsilon())) continue;
        if (mf / kPowers[k] != a) continue;
        // The whole part is v's own: v is not whole, so no rounding took it
        // across an integer.
        const auto whole = static_cast<std::int64_t>(a);
        const auto fraction = static_cast<std::uint64_t>(m - whole * static_cast<std::int64_t>(kPowers[k]));
        if (v < 0) *w++ = '-';
        w = write_u64(w, static_cast<std::uint64_t>(whole));
        *w++ = '.';
        write_digits_before(w + k, fraction, k);
        return w + k;
    }
    return nullptr;
}

// Lays out the shortest round-trip digits of `v` at `w` and returns the end:
// plain decimals while the leading digit's power of ten `kk - 1` satisfies
// min_kk < kk <= max_kk, otherwise one digit, an optional fraction and "e"
// with the exponent (no plus sign, no leading zeros). Whole values end in
// ".0". Written in place: documents hold thousands of numbers.
template <class F>
char* write_shortest(char* w, F v, int min_kk, int max_kk) {
    const auto put = [&w](std::string_view text) {
        for (const char c : text) *w++ = c;
    };
    if (!std::isfinite(v)) {
        put("null");
        return w;
    }
    if (v == 0) {
        put(std::signbit(v) ? "-0.0" : "0.0");
        return w;
    }
    // A whole value that the type holds exactly has its own digits as its
    // shortest form: no rounding interval takes in a shorter number. Half the
    // numbers of an overlay frame are such.
    constexpr F exact_below = static_cast<F>(std::uint64_t{1} << std::numeric_limits<F>::digits);
    if (std::abs(v) < exact_below && v == std::trunc(v)) {
        if (v < 0) *w++ = '-';
        w = write_u64(w, static_cast<std::uint64_t>(std::abs(v)));
        put(".0");
        return w;
    }
    if (char* const end = write_few_decimals(w, v, min_kk)) return end;
    // Scientific shortest form: [-]d[.ddd]e(+|-)xx
    char buf[48];
    const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    const char* t = buf;
    if (*t == '-') {
        *w++ = '-';
        ++t;
    }
    char digits[24];
    int len = 0;
    for (; *t != 'e'; ++t) {
        if (*t != '.') digits[len++] = *t;
    }
    ++t;
    const bool exp_negative = *t++ == '-';
    int exp10 = 0;
    for (; t != res.ptr; ++t) exp10 = exp10 * 10 + (*t - '0');
    if (exp_negative) exp10 = -exp10;

    const int kk = exp10 + 1;  // 10^(kk-1) <= |v| < 10^kk
    const std::string_view d(digits, static_cast<std::size_t>(len));
    if (len <= kk && kk <= max_kk) {
        put(d);
        for (int i = len; i < kk; ++i) *w++ = '0';
        put(".0");
    } else if (0 < kk && kk <= max_kk) {
        put(d.substr(0, static_cast<std::size_t>(kk)));
        *w++ = '.';
        put(d.substr(static_cast<std::size_t>(kk)));
    } else if (min_kk < kk && kk <= 0) {
        put("0.");
        for (int i = kk; i < 0; ++i) *w++ = '0';
        put(d);
    } else {
        *w++ = d[0];
        if (len > 1) {
            *w++ = '.';
            put(d.substr(1));
        }
        *w++ = 'e';
        w = std::to_chars(w, w + 8, kk - 1).ptr;
    }
    return w;
}

template <class F>
void append_shortest(std::string& out, F v, int min_kk, int max_kk) {
    char text[kShortestFloatChars];
    out.append(text, write_shortest(text, v, min_kk, max_kk));
}

template <class I>
void append_integer(std::string& out, I v) {
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
}

class Writer {
public:
    Writer(std::string& out, const WriteOptions& options, bool refuse_non_finite)
        : out_(out), options_(options), refuse_non_finite_(refuse_non_finite) {}

    void value(const Json& v) {
        switch (v.type()) {
            case Json::value_t::null:
            case Json::value_t::discarded: out_ += "null"; return;
            case Json::value_t::boolean: out_ += *v.get_ptr<const Json::boolean_t*>() ? "true" : "false"; return;
            case Json::value_t::number_integer: append_integer(out_, *v.get_ptr<const Json::number_integer_t*>()); return;
            case Json::value_t::number_unsigned:
                append_integer(out_, *v.get_ptr<const Json::number_unsigned_t*>());
                return;
            case Json::value_t::number_float: number(*v.get_ptr<const Json::number_float_t*>()); return;
            case Json::value_t::string: append_json_string(out_, *v.get_ptr<const Json::string_t*>()); return;
            case Json::value_t::array: array(*v.get_ptr<const Json::array_t*>()); return;
            case Json::value_t::object: object(*v.get_ptr<const Json::object_t*>()); return;
            case Json::value_t::binary: bytes(*v.get_ptr<const Json::binary_t*>()); return;
        }
    }

    std::optional<JsonError>& error() { return error_; }

private:
    void number(double d) {
        const float f = options_.floats == FloatForm::Shortest ? 0.0f : json_detail::to_f32(d);
        const bool finite = options_.floats == FloatForm::Shortest ? std::isfinite(d) : std::isfinite(f);
        if (!finite && refuse_non_finite_ && !error_) {
            error_ = JsonError{JsonErrorKind::NonFinite, "a NaN or infinite number cannot be written", 0};
        }
        switch (options_.floats) {
            case FloatForm::Shortest: append_f64(out_, d); return;
            case FloatForm::F32Shortest: append_f32(out_, f); return;
            case FloatForm::F32Widened: append_f64(out_, static_cast<double>(f)); return;
        }
    }

    void array(const Json::array_t& a) {
        out_ += '[';
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (i > 0) out_ += ',';
            value(a[i]);
        }
        out_ += ']';
    }

    void member(const Json::object_t::value_type& m, bool first) {
        if (!first) out_ += ',';
        append_json_string(out_, m.first);
        out_ += ':';
        value(m.second);
    }

    void object(const Json::object_t& o) {
        out_ += '{';
        if (options_.keys == KeyOrder::AsStored) {
            bool first = true;
            for (const auto& m : o) {
                member(m, first);
                first = false;
            }
        } else {
            // One scratch stack for every level: this object's members sit at
            // [base, base + size) while nested objects push and pop above.
            const std::size_t base = sorted_.size();
            for (const auto& m : o) sorted_.push_back(&m);
            std::sort(sorted_.begin() + static_cast<std::ptrdiff_t>(base), sorted_.end(),
                      [](const auto* a, const auto* b) { return std::string_view(a->first) < std::string_view(b->first); });
            for (std::size_t i = base; i < base + o.size(); ++i) member(*sorted_[i], i == base);
            sorted_.resize(base);
        }
        out_ += '}';
    }

    // Not produced by the reader; written as the array of its bytes.
    void bytes(const Json::binary_t& b) {
        out_ += '[';
        for (std::size_t i = 0; i < b.size(); ++i) {
            if (i > 0) out_ += ',';
            append_integer(out_, b[i]);
        }
        out_ += ']';
    }

    std::string& out_;
    const WriteOptions options_;
    const bool refuse_non_finite_;
    std::vector<const Json::object_t::value_type*> sorted_;
    std::optional<JsonError> error_;
};

}  // namespace

void append_f64(std::string& out, double v) { append_shortest(out, v, -5, 16); }

void append_f32(std::string& out, float v) { append_shortest(out, v, -6, 13); }

char* write_f64(char* out, double v) { return write_shortest(out, v, -5, 16); }

char* write_f32(char* out, float v) { return write_shortest(out, v, -6, 13); }

void append_json_key(std::string& out, bool& first, std::string_view key) {
    if (!first) out.push_back(',');
    first = false;
    append_json_string(out, key);
    out.push_back(':');
}

void append_json_string(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    std::size_t run = 0;  // start of the bytes not yet copied
    std::size_t i = 0;
    const auto flush = [&] { out.append(s.data() + run, i - run); };
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
            ++i;
            continue;
        }
        if (c >= 0x80) {
            const auto len = utf8_sequence_at(s, i);
            if (len > 0) {
                i += static_cast<std::size_t>(len);
                continue;
            }
            flush();
            out += kReplacementCharacter;
            i += static_cast<std::size_t>(-len);
            run = i;
            continue;
        }
        flush();
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0xf];
        }
        run = ++i;
    }
    flush();
    out += '"';
}

void append_json(std::string& out, const Json& value, const WriteOptions& options) {
    Writer(out, options, false).value(value);
}

std::string write_json(const Json& value, const WriteOptions& options) {
    std::string out;
    append_json(out, value, options);
    return out;
}

std::expected<std::string, JsonError> write_json_finite(const Json& value, const WriteOptions& options) {
    std::string out;
    Writer writer(out, options, true);
    writer.value(value);
    if (writer.error()) return std::unexpected(std::move(*writer.error()));
    return out;
}

std::string canonical_json(const Json& value) { return write_json(value, {.keys = KeyOrder::Sorted}); }

std::string canonical_sha256_hex(const Json& value) { return sha256_hex(std::string_view(canonical_json(value))); }

}  // namespace zv::core
