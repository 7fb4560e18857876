/*
 * Checks imported JSON under a read budget and turns it into results that are returned complete or
 * not at all. For lap samples, the input is copied or inflated into one buffer, checked as UTF-8,
 * walked sample by sample by the strict reader and then hashed, with the budget checked between
 * these stages. The reader's position, depth and first recorded stop are shared by the general
 * value parser and the sample walk, and a stop ends the parse. The save context goes through the
 * same reader, has its keys and types checked, and can be written back as text in one fixed key
 * order.
 */
#include "workspace/imported_sample_codec.hpp"

#include "core/gzip.hpp"
#include "core/hash.hpp"
#include "core/try.hpp"
#include "core/utf8.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <new>
#include <set>
#include <system_error>
#include <utility>

namespace zv::workspace {

namespace {

using telemetry::LapReadFailure;
using telemetry::ReadBudget;

// Above this bound neighbouring integers can share one double: 9007199254740993 in the text reads
// as 9007199254740992. An integral channel beyond it could therefore hold a value other than the
// one written, so it is refused.
constexpr double kLargestExactInteger = 9'007'199'254'740'991.0;  // 2^53 - 1


// Accepts both letter cases, so 'f' and 'F' both give 15. The -1 for other characters is what hex4
// tests before it adds the digit.
int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The strict reader over a whole text. A stop records its message (and,
// for the budget and the depth, the failure to report) and unwinds without
// keeping anything.
class ImportedJsonReader {
public:
    // Keeps a view of the text and a reference to the budget, not copies, so both must outlive the
    // reader.
    ImportedJsonReader(std::string_view text, const ReadBudget& budget) : text_(text), budget_(budget) {}

    // The budget, checked before every value.
    bool check_budget() {
        // The failure is stored as the reason, so the caller can still tell which way the budget
        // ended after the recursion has unwound.
        if (auto checked = telemetry::check_read_budget(budget_); !checked) return stop("read_budget", checked.error());
        return true;
    }

    // A new array or object level below the current one.
    bool enter_level() {
        // Nesting is followed by recursion from value to array or object and back, so this limit
        // also bounds the call stack. Exactly kImportedJsonMaxDepth open levels are allowed;
        // opening one more stops the parse. The sample walk uses the same counter: the outer array
        // is level 1 and each sample level 2.
        if (!check_budget()) return false;
        if (depth_ >= kImportedJsonMaxDepth) return stop("json_depth", LapReadFailure::too_large);
        ++depth_;
        return true;
    }
    // Called on the success paths only. After a stop the depth stays as it was, which does no harm
    // because the parse is not resumed.
    void leave_level() { --depth_; }

    bool stop(std::string_view message, std::optional<LapReadFailure> reason = std::nullopt) {
        // Only the first stop is kept, so a caller further out cannot replace the real cause with
        // a later message. The result is always false, which lets parsing methods write "return
        // stop(...)".
        if (!stopped_) {
            stopped_ = true;
            message_ = std::string(message);
            reason_ = reason;
        }
        return false;
    }

    // Picks the parser from the first character after any space. Space after the value is left for
    // the caller, which knows whether a comma, a bracket or the end must follow. When this returns
    // false, out may hold a partly filled array or object and must not be used.
    bool value(core::Json& out) {
        if (!check_budget()) return false;
        skip_space();
        if (at_end()) return stop("unexpected end of text");
        const char c = text_[pos_];
        if (c == '"') {
            std::string text;
            if (!string(text)) return false;
            out = std::move(text);
            return true;
        }
        if (c == '-' || (c >= '0' && c <= '9')) {
            double number = 0;
            // The local variable hides the method of the same name, hence the explicit this.
            if (!this->number(number)) return false;
            out = number;
            return true;
        }
        if (c == 't') return literal("true", core::Json(true), out);
        if (c == 'f') return literal("false", core::Json(false), out);
        if (c == 'n') return literal("null", core::Json(nullptr), out);
        if (c == '[') return array(out);
        if (c == '{') return object(out);
        return stop("unexpected character");
    }

    // Appends the unescaped text to out without clearing it, so callers pass an empty string. On
    // success the position is just past the closing quote.
    bool string(std::string& out) {
        if (!consume('"')) return stop("expected a string");
        while (true) {
            if (at_end()) return stop("unterminated string");
            // The cast matters where char is signed: a UTF-8 byte of 0x80 or more would otherwise
            // be negative and be taken for a control character below.
            const auto c = static_cast<unsigned char>(text_[pos_]);
            if (c == '"') {
                ++pos_;
                return true;
            }
            if (c < 0x20) return stop("control character in string");
            if (c != '\\') {
                // A whole UTF-8 sequence is checked and copied at once, so a cut or malformed one
                // stops the parse here instead of reaching the result.
                const std::ptrdiff_t length = core::utf8_sequence_at(text_, pos_);
                if (length <= 0) return stop("invalid UTF-8 in string");
                out.append(text_.substr(pos_, static_cast<std::size_t>(length)));
                pos_ += static_cast<std::size_t>(length);
                continue;
            }
            ++pos_;
            if (at_end()) return stop("unterminated escape");
            const char e = text_[pos_++];
            switch (e) {
                case '"': out.push_back('"'); break;
                case '\\': out.push_back('\\'); break;
                case '/': out.push_back('/'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                // The position is now just past the 'u', where unicode_escape expects its four hex
                // digits.
                case 'u':
                    if (!unicode_escape(out)) return false;
                    break;
                default: return stop("invalid escape");
            }
        }
    }

    void skip_space() {
        while (!at_end() && core::is_json_space(text_[pos_])) ++pos_;
    }
    bool at_end() const { return pos_ >= text_.size(); }
    // Moves on only when the character matches. A mismatch or the end of the text records no stop,
    // so callers can use it both to test for an optional character and to demand a required one
    // with their own message.
    bool consume(char c) {
        if (at_end() || text_[pos_] != c) return false;
        ++pos_;
        return true;
    }
    char peek() const { return at_end() ? '\0' : text_[pos_]; }

    const std::string& message() const { return message_; }
    std::optional<LapReadFailure> reason() const { return reason_; }

private:
    bool literal(std::string_view word, core::Json value, core::Json& out) {
        // substr shortens itself at the end of the text, so a cut word such as "tru" simply
        // compares unequal. Extra letters, as in "truex", pass here and are refused by the caller,
        // which finds 'x' where a separator or the end must be.
        if (text_.substr(pos_, word.size()) != word) return stop("invalid literal");
        pos_ += word.size();
        out = std::move(value);
        return true;
    }

    bool hex4(std::uint32_t& out) {
        // The position does not pass the end of the text, so this subtraction cannot wrap around.
        if (text_.size() - pos_ < 4) return stop("short unicode escape");
        out = 0;
        for (int i = 0; i < 4; ++i) {
            const int digit = hex_digit_value(text_[pos_++]);
            if (digit < 0) return stop("invalid unicode escape");
            // Each digit shifts the earlier ones up by four bits: "00e9" goes 0, 0, 14, 233, which
            // is 0xE9.
            out = out * 16 + static_cast<std::uint32_t>(digit);
        }
        return true;
    }

    bool unicode_escape(std::string& out) {
        std::uint32_t unit = 0;
        if (!hex4(unit)) return false;
        // A low surrogate is valid only as the second half of a pair, and that half is read below.
        // Meeting one here means that its high half is absent.
        if (unit >= 0xDC00 && unit <= 0xDFFF) return stop("lone low surrogate");
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            std::uint32_t low = 0;
            if (!consume('\\') || !consume('u')) return stop("lone high surrogate");
            if (!hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return stop("lone high surrogate");
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        }
        core::append_utf8(out, static_cast<char32_t>(unit));
        return true;
    }

    // Returns how many digits were passed. Zero is not a stop here; number decides where at least
    // one digit is required.
    std::size_t digits() {
        const std::size_t start = pos_;
        while (!at_end() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
        return pos_ - start;
    }

    // The JSON number grammar, then the nearest double. A number too large
    // for a double is refused; one too small for it is zero.
    bool number(double& out) {
        const std::size_t start = pos_;
        const bool negative = consume('-');
        const std::size_t integer_start = pos_;
        const std::size_t integer_digits = digits();
        if (integer_digits == 0) return stop("invalid number");
        // "0", "-0" and "0.5" pass, while "01" and "-01" are refused. from_chars would accept such
        // zeros, so the check has to be made here.
        if (integer_digits > 1 && text_[integer_start] == '0') return stop("leading zero in number");
        std::size_t fraction_digits = 0;
        // Without a fraction this start goes with a length of zero, so the search for a nonzero
        // fraction digit below sees an empty view.
        std::size_t fraction_start = pos_;
        if (consume('.')) {
            fraction_start = pos_;
            fraction_digits = digits();
            if (fraction_digits == 0) return stop("invalid number");
        }
        std::int64_t exponent = 0;
        if (!at_end() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
            ++pos_;
            bool exponent_negative = false;
            if (consume('-')) {
                exponent_negative = true;
            } else {
                (void)consume('+');
            }
            const std::size_t exponent_start = pos_;
            if (digits() == 0) return stop("invalid number");
            for (std::size_t i = exponent_start; i < pos_; ++i) {
                // The cap keeps a very long exponent from overflowing the integer: e99999999999
                // ends at 1000000. This value only helps to tell overflow from underflow; the
                // conversion itself reads the original text.
                exponent = std::min<std::int64_t>(exponent * 10 + (text_[i] - '0'), 1'000'000);
            }
            if (exponent_negative) exponent = -exponent;
        }
        const std::string_view whole = text_.substr(start, pos_ - start);
        // from_chars does not depend on the locale, so '.' is the decimal point on any system.
        // When the result is out of range it leaves out unchanged and does not say in which
        // direction, which is why the digits are examined below.
        const auto parsed = std::from_chars(whole.data(), whole.data() + whole.size(), out);
        if (parsed.ec == std::errc::result_out_of_range) {
            // Where the first significant digit sits decides overflow or
            // underflow.
            std::int64_t magnitude = exponent;
            const std::string_view integer = text_.substr(integer_start, integer_digits);
            // The magnitude is the decimal position of the first nonzero digit plus the exponent.
            // 123e400 gives 3 + 400 = 403 and is refused as too large. 1e-400 gives 1 - 400 = -399
            // and becomes zero.
            const std::size_t first = integer.find_first_not_of('0');
            if (first != std::string_view::npos) {
                magnitude += static_cast<std::int64_t>(integer.size() - first);
            } else {
                const std::string_view fraction = text_.substr(fraction_start, fraction_digits);
                const std::size_t nonzero = fraction.find_first_not_of('0');
                // Zeros right after the point push the number further down: 0.001e-400 has two of
                // them, so the magnitude is -400 - 2 = -402.
                magnitude -= static_cast<std::int64_t>(nonzero == std::string_view::npos ? 0 : nonzero);
            }
            if (magnitude > 0) return stop("non_finite_number");
            // The sign survives underflow, so -1e-400 becomes -0.0. That still passes a
            // not_negative channel, because -0.0 >= 0.0 is true.
            out = negative ? -0.0 : 0.0;
            return true;
        }
        // The end pointer must reach the end of the matched text; otherwise part of the number
        // would be dropped without notice.
        if (parsed.ec != std::errc{} || parsed.ptr != whole.data() + whole.size()) return stop("invalid number");
        if (!std::isfinite(out)) return stop("non_finite_number");
        return true;
    }

    bool array(core::Json& out) {
        // value has already seen the '[', so it is stepped over without another test.
        ++pos_;
        if (!enter_level()) return false;
        out = core::Json::array();
        skip_space();
        // The empty array is settled before the loop. Inside the loop a value must follow each
        // comma, so "[1,]" fails when value meets the ']'.
        if (consume(']')) {
            leave_level();
            return true;
        }
        while (true) {
            core::Json element;
            if (!value(element)) return false;
            out.push_back(std::move(element));
            skip_space();
            if (consume(']')) break;
            if (!consume(',')) return stop("expected ',' or ']'");
        }
        leave_level();
        return true;
    }

    bool object(core::Json& out) {
        ++pos_;
        if (!enter_level()) return false;
        out = core::Json::object();
        skip_space();
        if (consume('}')) {
            leave_level();
            return true;
        }
        // A set beside the object: looking keys up in the object itself
        // would make a wide object quadratic.
        std::set<std::string, std::less<>> keys;
        while (true) {
            skip_space();
            std::string key;
            if (!string(key)) return false;
            if (!keys.insert(key).second) return stop("duplicate_json_key");
            skip_space();
            if (!consume(':')) return stop("expected ':'");
            core::Json member;
            if (!value(member)) return false;
            out[key] = std::move(member);
            skip_space();
            if (consume('}')) break;
            // After a comma the loop goes back to demanding a quoted key, so a trailing comma as
            // in {"a":1,} is refused.
            if (!consume(',')) return stop("expected ',' or '}'");
        }
        leave_level();
        return true;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    // A reference, so each check sees the caller's own budget.
    const ReadBudget& budget_;
    std::size_t depth_ = 0;
    bool stopped_ = false;
    std::string message_;
    std::optional<LapReadFailure> reason_;
};

// ---- sample channels --------------------------------------------------------

enum class ChannelRule : std::uint8_t { not_negative, unit_interval, integral, finite, latitude, longitude, boolean };

// Ties a sample key to the rule its value must meet. A core_index of 0 or more is also the slot
// that read_imported_sample marks once the channel has been seen with a valid value.
struct ImportedChannelCheck {
    std::string_view key;
    ChannelRule rule;
    int core_index;  // -1 for a channel that may be absent
};

// The core indices must stay distinct and run from 0 to 2, because they index the three-entry
// core_seen array. A new core channel needs that array enlarged too. Keys not listed here are
// accepted with any valid JSON value.
constexpr std::array<ImportedChannelCheck, 15> kImportedChannels{{
    {"speed", ChannelRule::not_negative, 0},
    {"brake", ChannelRule::unit_interval, 1},
    {"lapDistPct", ChannelRule::unit_interval, 2},
    {"throttle", ChannelRule::unit_interval, -1},
    {"clutch", ChannelRule::unit_interval, -1},
    {"rpm", ChannelRule::not_negative, -1},
    {"gear", ChannelRule::integral, -1},
    {"positionType", ChannelRule::integral, -1},
    {"steeringWheelAngle", ChannelRule::finite, -1},
    {"latAccel", ChannelRule::finite, -1},
    {"yaw", ChannelRule::finite, -1},
    {"lat", ChannelRule::latitude, -1},
    {"lon", ChannelRule::longitude, -1},
    {"absActive", ChannelRule::boolean, -1},
    {"drsActive", ChannelRule::boolean, -1},
}};

bool channel_value_passes(ChannelRule rule, const core::Json& value) {
    // Boolean channels are settled first, since the number test below would refuse them. In the
    // same way, 0 or 1 does not pass for a boolean channel.
    if (rule == ChannelRule::boolean) return value.is_boolean();
    if (!value.is_number()) return false;
    const double v = value.get<double>();
    if (!std::isfinite(v)) return false;
    switch (rule) {
        case ChannelRule::not_negative: return v >= 0.0;
        case ChannelRule::unit_interval: return v >= 0.0 && v <= 1.0;
        // The value counts, not its spelling: 3 and 3.0 both pass and 3.5 does not. Negative
        // integers pass as well.
        case ChannelRule::integral: return std::trunc(v) == v && std::fabs(v) <= kLargestExactInteger;
        case ChannelRule::finite: return true;
        case ChannelRule::latitude: return std::fabs(v) <= 90.0;
        case ChannelRule::longitude: return std::fabs(v) <= 180.0;
        // Already handled at the top; the case is here so that the switch names each rule.
        case ChannelRule::boolean: break;
    }
    return false;
}

// The pointer refers to the constant table, so it stays valid for the whole run. Null means a key
// without a rule, not an error.
const ImportedChannelCheck* find_channel(std::string_view key) {
    const auto found = std::ranges::find(kImportedChannels, key, &ImportedChannelCheck::key);
    return found == kImportedChannels.end() ? nullptr : &*found;
}

// One sample object, the reader standing on its '{'.
bool read_imported_sample(ImportedJsonReader& reader) {
    // Reads the members one at a time and drops each value once it is checked, so no tree of the
    // whole sample list is built. An empty object gets past the loop and then fails for want of
    // its core channels.
    if (!reader.consume('{')) return reader.stop("sample is not an object");
    if (!reader.enter_level()) return false;
    std::set<std::string, std::less<>> seen;
    std::array<bool, 3> core_seen{};
    reader.skip_space();
    if (!reader.consume('}')) {
        while (true) {
            reader.skip_space();
            std::string key;
            if (!reader.string(key)) return false;
            // The set holds unknown keys as well, so a repeated key is refused even when no rule
            // applies to it.
            if (!seen.insert(key).second) return reader.stop("duplicate_sample_key");
            reader.skip_space();
            if (!reader.consume(':')) return reader.stop("expected ':'");
            core::Json value;
            if (!reader.value(value)) return false;
            if (const ImportedChannelCheck* channel = find_channel(key)) {
                if (value.is_null()) {
                    // Null counts as absent. An optional channel may be null, while speed, brake
                    // and lapDistPct may not.
                    if (channel->core_index >= 0) return reader.stop("invalid_garage61_channel");
                } else if (!channel_value_passes(channel->rule, value)) {
                    return reader.stop("invalid_garage61_channel");
                } else if (channel->core_index >= 0) {
                    // Marked only after the value has passed its rule, so the final check means
                    // present and valid, not merely named.
                    core_seen[static_cast<std::size_t>(channel->core_index)] = true;
                }
            }
            reader.skip_space();
            if (reader.consume('}')) break;
            if (!reader.consume(',')) return reader.stop("expected ',' or '}'");
        }
    }
    reader.leave_level();
    // This can be decided only after the closing brace, because the members may come in any order.
    if (!std::ranges::all_of(core_seen, [](bool seen_channel) { return seen_channel; })) {
        return reader.stop("missing_garage61_core_channel");
    }
    return true;
}

// Walks the array sample by sample; the count of samples, or false with the
// reader's stop recorded.
std::optional<std::uint32_t> count_imported_samples(ImportedJsonReader& reader) {
    // Succeeds only when one non-empty array fills the whole text, apart from surrounding space.
    // The samples are counted, not kept.
    reader.skip_space();
    if (!reader.consume('[')) {
        reader.stop("samples are not an array");
        return std::nullopt;
    }
    if (!reader.enter_level()) return std::nullopt;
    std::uint32_t count = 0;
    reader.skip_space();
    if (!reader.consume(']')) {
        while (true) {
            reader.skip_space();
            if (!read_imported_sample(reader)) return std::nullopt;
            // The reader checks the budget before each value. This check also covers the work done
            // after a sample's last value.
            if (!reader.check_budget()) return std::nullopt;
            // Tested before the increment, so exactly kImportedSamplesMaxCount samples are
            // accepted. One sample more is still read and checked, and then stops the parse.
            if (count == kImportedSamplesMaxCount) {
                reader.stop("sample_limit", LapReadFailure::too_large);
                return std::nullopt;
            }
            ++count;
            reader.skip_space();
            if (reader.consume(']')) break;
            if (!reader.consume(',')) {
                reader.stop("expected ',' or ']'");
                return std::nullopt;
            }
        }
    }
    reader.leave_level();
    reader.skip_space();
    // Anything but space after the closing bracket is refused, such as a second array joined to
    // the first.
    if (!reader.at_end()) {
        reader.stop("text after the samples");
        return std::nullopt;
    }
    // Reached by "[]". With trailing text, as in "[] x", the stop above is reported instead.
    if (count == 0) {
        reader.stop("empty_samples");
        return std::nullopt;
    }
    return count;
}

// What a stopped parse reports: an ended budget first, then the size
// reasons, then invalid data.
LapReadFailure stopped_parse_failure(const ImportedJsonReader& reader, const ReadBudget& budget) {
    // The budget is asked again because it may have run out around the time of a syntax stop; its
    // failure then takes precedence over invalid data.
    if (auto checked = telemetry::check_read_budget(budget); !checked) return checked.error();
    if (reader.message() == "json_depth" || reader.message() == "sample_limit") return LapReadFailure::too_large;
    // Covers a recorded budget stop when the fresh check above passes: the failure seen during the
    // parse is still the one reported.
    if (reader.message() == "read_budget" && reader.reason()) return *reader.reason();
    return LapReadFailure::invalid_data;
}

// Makes room without changing the size. The limit is tested before any allocation, so a small gzip
// input that expands hugely cannot claim more than the plain maximum. Running out of memory is
// reported as too_large, not thrown.
std::expected<void, LapReadFailure> grow_decoded(std::vector<std::uint8_t>& decoded, std::size_t needed) {
    if (needed > kImportedSamplesMaxPlainBytes) return std::unexpected(LapReadFailure::too_large);
    if (needed <= decoded.capacity()) return {};
    try {
        // Doubling keeps the number of copies low, and the need wins when it is larger. From a
        // capacity of 1000, a need of 1001 reserves 2000 and a need of 5000 reserves 5000, both
        // held to the maximum.
        decoded.reserve(std::min(std::max(decoded.capacity() * 2, needed), kImportedSamplesMaxPlainBytes));
    } catch (const std::bad_alloc&) {
        return std::unexpected(LapReadFailure::too_large);
    }
    return {};
}

// The document's text: a budgeted copy of plain input, or the one gzip
// member inflated step by step.
std::expected<std::vector<std::uint8_t>, LapReadFailure> imported_document_text(std::span<const std::uint8_t> bytes,
                                                                                 bool plain, const ReadBudget& budget) {
    std::vector<std::uint8_t> decoded;
    if (plain) {
        try {
            // The full size is reserved at once, so the inserts below do not allocate and only
            // this line needs the bad_alloc guard.
            decoded.reserve(bytes.size());
        } catch (const std::bad_alloc&) {
            return std::unexpected(LapReadFailure::too_large);
        }
        // Copying in steps lets a cancel or a deadline take effect between pieces. The last piece
        // is whatever remains, so it may be shorter than a step.
        for (std::size_t at = 0; at < bytes.size(); at += kImportedStepBytes) {
            ZV_TRY(telemetry::check_read_budget(budget));
            const auto piece = bytes.subspan(at, std::min(kImportedStepBytes, bytes.size() - at));
            decoded.insert(decoded.end(), piece.begin(), piece.end());
        }
        return decoded;
    }
    core::InflateReader reader(core::DeflateFormat::gzip, bytes, kImportedSamplesMaxPlainBytes);
    while (!reader.done()) {
        ZV_TRY(telemetry::check_read_budget(budget));
        auto chunk = reader.next();
        if (!chunk) {
            // Only corrupt gzip data counts as invalid. Other kinds of inflate error are reported
            // as too_large.
            return std::unexpected(chunk.error().kind == core::GzipErrorKind::corrupt ? LapReadFailure::invalid_data
                                                                                      : LapReadFailure::too_large);
        }
        // Room is made before the insert, so the limit and a failed allocation are both handled in
        // grow_decoded and the insert does not reallocate.
        ZV_TRY(grow_decoded(decoded, decoded.size() + chunk->size()));
        decoded.insert(decoded.end(), chunk->begin(), chunk->end());
    }
    return decoded;
}

// A view over the same bytes, not a copy; it is valid only while the underlying buffer is neither
// changed nor freed.
std::string_view as_text(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// ---- the save context -------------------------------------------------------

std::expected<std::string, std::string> context_text(const core::Json& object, std::string_view key) {
    // The key must exist. parse_imported_save_context checks the key sets of all three objects
    // before it calls these helpers.
    const auto& value = object.at(std::string(key));
    if (!value.is_string()) return std::unexpected(std::string(key) + " is not a text");
    return value.get<std::string>();
}

std::expected<std::optional<std::string>, std::string> context_optional_text(const core::Json& object,
                                                                             std::string_view key) {
    const auto& value = object.at(std::string(key));
    // Null is a success that holds an empty optional, unlike the error returned for a wrong type.
    // An empty string stays a present value.
    if (value.is_null()) return std::optional<std::string>{};
    if (!value.is_string()) return std::unexpected(std::string(key) + " is not a text or null");
    return std::optional<std::string>(value.get<std::string>());
}

std::expected<core::Uuid, std::string> context_uuid(const core::Json& object, std::string_view key) {
    auto text = ZV_TRY(context_text(object, key));
    const auto id = core::parse_uuid(text);
    if (!id) return std::unexpected(std::string(key) + " is not a UUID");
    return *id;
}

// Exactly these keys, each once (the reader already refused repeats).
bool has_exactly_keys(const core::Json& object, std::initializer_list<std::string_view> keys) {
    // An equal size together with each listed key present leaves no room for an extra key. This
    // holds as long as the list itself has no repeats.
    if (!object.is_object() || object.size() != keys.size()) return false;
    return std::ranges::all_of(keys, [&](std::string_view key) { return object.contains(std::string(key)); });
}

}  // namespace

std::expected<core::Json, ImportedJsonError> read_imported_json_value(std::string_view text, const ReadBudget& budget) {
    ImportedJsonReader reader(text, budget);
    core::Json value;
    if (reader.value(value)) {
        reader.skip_space();
        if (reader.at_end()) return value;
        // Records the message for the error below; the false it returns is not needed here.
        reader.stop("text after the value");
    }
    // The reason is set only when the budget or the depth limit ended the parse; for a syntax
    // error it is empty and the message alone explains it.
    return std::unexpected(ImportedJsonError{reader.message(), reader.reason()});
}

std::expected<DecodedGarage61Samples, LapReadFailure> decode_garage61_samples(std::span<const std::uint8_t> bytes,
                                                                             bool plain, const ReadBudget& budget) {
    ZV_TRY(telemetry::check_read_budget(budget));
    if (bytes.empty()) return std::unexpected(LapReadFailure::invalid_data);
    // The limit depends on the form of the input. A gzip input that passes here is still held to
    // the plain limit while it is inflated.
    if (bytes.size() > (plain ? kImportedSamplesMaxPlainBytes : kImportedSamplesMaxGzipBytes)) {
        return std::unexpected(LapReadFailure::too_large);
    }
    auto decoded = ZV_TRY(imported_document_text(bytes, plain, budget));
    ZV_TRY(telemetry::check_read_budget(budget));
    // Covers the whole text, including bytes outside strings, before any parsing starts.
    if (!core::is_valid_utf8(as_text(decoded))) return std::unexpected(LapReadFailure::invalid_data);
    ZV_TRY(telemetry::check_read_budget(budget));

    // The reader views the decoded buffer directly, so the buffer must not be moved or changed
    // until the walk is over. It is moved into the result only at the end.
    ImportedJsonReader reader(as_text(decoded), budget);
    const auto count = count_imported_samples(reader);
    if (!count) return std::unexpected(stopped_parse_failure(reader, budget));

    ZV_TRY(telemetry::check_read_budget(budget));
    // Taken over the decoded text exactly as it came, spacing and key order included, so two texts
    // with equal samples but different spacing have different hashes.
    auto decoded_sha256 = ZV_TRY(telemetry::sha256_hex_within_budget(decoded, budget));
    std::optional<std::string> compressed_sha256;
    // The compressed hash covers the input bytes as received. Plain input has no compressed form,
    // so the optional stays empty and does not repeat the decoded hash.
    if (!plain) {
        auto digest = ZV_TRY(telemetry::sha256_hex_within_budget(bytes, budget));
        compressed_sha256 = std::move(digest);
    }
    ZV_TRY(telemetry::check_read_budget(budget));
    return DecodedGarage61Samples{.decoded = std::move(decoded),
                                  .decoded_sha256 = std::move(decoded_sha256),
                                  .compressed_sha256 = std::move(compressed_sha256),
                                  .input_bytes = bytes.size(),
                                  .sample_count = *count,
                                  .plain = plain};
}

std::expected<ImportedSaveContext, std::string> parse_imported_save_context(std::string_view text) {
    // A context is small and local: the strict reader with a budget that
    // never ends.
    const ReadBudget unbounded{.cancel = {}, .deadline = core::MonotonicTime::max(), .clock = nullptr};
    auto value = read_imported_json_value(text, unbounded);
    if (!value) return std::unexpected(value.error().message);
    const core::Json& root = *value;
    // The key sets are checked before any lookup, level by level: the root must be right before
    // scope and track are taken from it. Unknown keys are refused as well as absent ones.
    if (!has_exactly_keys(root, {"scope", "operationId", "anchorSessionId", "filename", "expectedTrackContext",
                                 "expectedCar"})) {
        return std::unexpected("context keys");
    }
    const core::Json& scope = root.at("scope");
    if (!has_exactly_keys(scope, {"ownerId", "environment", "workspaceId"})) return std::unexpected("scope keys");
    const core::Json& track = root.at("expectedTrackContext");
    if (!has_exactly_keys(track, {"trackName", "trackConfig"})) return std::unexpected("expectedTrackContext keys");

    auto owner = context_uuid(scope, "ownerId");
    auto environment = context_text(scope, "environment");
    auto workspace = context_uuid(scope, "workspaceId");
    auto operation = context_uuid(root, "operationId");
    auto anchor = context_uuid(root, "anchorSessionId");
    auto filename = context_text(root, "filename");
    auto track_name = context_text(track, "trackName");
    auto track_config = context_optional_text(track, "trackConfig");
    auto car = context_optional_text(root, "expectedCar");
    // All fields are read first, then the first failure in this order is returned. With both a bad
    // ownerId and a bad filename, the error names ownerId. The pointers refer to errors held by
    // the locals above, so they stay valid through the loop.
    for (const std::string* failure :
         {owner ? nullptr : &owner.error(), environment ? nullptr : &environment.error(),
          workspace ? nullptr : &workspace.error(), operation ? nullptr : &operation.error(),
          anchor ? nullptr : &anchor.error(), filename ? nullptr : &filename.error(),
          track_name ? nullptr : &track_name.error(), track_config ? nullptr : &track_config.error(),
          car ? nullptr : &car.error()}) {
        if (failure != nullptr) return std::unexpected(*failure);
    }
    // Each field is known to hold a value here, so the dereferences and moves below are valid.
    return ImportedSaveContext{
        .scope = JournalScope{.owner_id = *owner, .environment = std::move(*environment), .workspace_id = *workspace},
        .operation_id = *operation,
        .anchor_session_id = *anchor,
        .filename = std::move(*filename),
        .expected_track_context = {.track_name = std::move(*track_name), .track_config = std::move(*track_config)},
        .expected_car = std::move(*car),
    };
}

// The keys come out in a fixed order while the parser accepts any order, so parsing a text and
// writing it back brings equal contexts to the same text.
std::expected<std::string, std::string> write_imported_save_context(const ImportedSaveContext& context) {
    // An absent text is written as null and its key is kept, because the parser demands the full
    // set of keys.
    const auto optional_text = [](std::string& out, const std::optional<std::string>& text) {
        if (text) {
            core::append_json_string(out, *text);
        } else {
            out += "null";
        }
    };
    // The writer would replace broken bytes: a text that cannot be written
    // as itself has no canonical form.
    const auto is_utf8 = [](const std::optional<std::string>& text) { return !text || core::is_valid_utf8(*text); };
    // The UUIDs are left out of this check because they are written from their own text form, not
    // from stored strings.
    if (!core::is_valid_utf8(context.scope.environment) || !core::is_valid_utf8(context.filename) ||
        !core::is_valid_utf8(context.expected_track_context.track_name) ||
        !is_utf8(context.expected_track_context.track_config) || !is_utf8(context.expected_car)) {
        return std::unexpected("text is not UTF-8");
    }
    std::string out = "{";
    bool first = true;
    core::append_json_key(out, first, "scope");
    out += '{';
    // Each object has its own flag for its first key, so the commas inside scope do not disturb
    // those of the outer object.
    bool scope_first = true;
    core::append_json_key(out, scope_first, "ownerId");
    core::append_json_string(out, context.scope.owner_id.to_string());
    core::append_json_key(out, scope_first, "environment");
    core::append_json_string(out, context.scope.environment);
    core::append_json_key(out, scope_first, "workspaceId");
    core::append_json_string(out, context.scope.workspace_id.to_string());
    out += '}';
    core::append_json_key(out, first, "operationId");
    core::append_json_string(out, context.operation_id.to_string());
    core::append_json_key(out, first, "anchorSessionId");
    core::append_json_string(out, context.anchor_session_id.to_string());
    core::append_json_key(out, first, "filename");
    core::append_json_string(out, context.filename);
    core::append_json_key(out, first, "expectedTrackContext");
    out += '{';
    bool track_first = true;
    core::append_json_key(out, track_first, "trackName");
    core::append_json_string(out, context.expected_track_context.track_name);
    core::append_json_key(out, track_first, "trackConfig");
    optional_text(out, context.expected_track_context.track_config);
    out += '}';
    core::append_json_key(out, first, "expectedCar");
    optional_text(out, context.expected_car);
    out += '}';
    return out;
}

// Operation id included, so the same file and settings under a new operation are not equal. Texts
// must match exactly, and an absent expectedCar differs from an empty one.
bool imported_save_contexts_equal(const ImportedSaveContext& a, const ImportedSaveContext& b) {
    return a.scope == b.scope && a.operation_id == b.operation_id && a.anchor_session_id == b.anchor_session_id &&
           a.filename == b.filename && a.expected_track_context == b.expected_track_context &&
           a.expected_car == b.expected_car;
}

}  // namespace zv::workspace
