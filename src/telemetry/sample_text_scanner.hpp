#pragma once

// A single-pass scanner of decoded sample text, fed chunk by chunk as the
// text is inflated: it checks that the text is strict JSON (RFC 8259 with
// UTF-8 checked inside strings, no byte order mark, no comments, no number
// that overflows a double) and that it is one array of 1 to 100,000 objects
// nested at most 128 levels, each with "v" absent, null or 2, once at most.
// It keeps no decoded text beyond the token being read.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace zv::telemetry {

// The most samples a stored lap holds and the deepest nesting its text may have.
inline constexpr std::size_t kMaxManifestSamples = 100'000;
inline constexpr std::size_t kMaxSampleNesting = 128;

class SampleTextScanner {
public:
    // Scans the next bytes of the text; false once the text is refused, after
    // which nothing more is read.
    bool feed(std::span<const std::uint8_t> bytes);
    // The text ended here: true when it was accepted whole.
    bool finish();
    // Some sample carried no "v", or a null one.
    bool implicit_version() const { return implicit_; }

private:
    enum class Mode : std::uint8_t {
        value,          // a value is due (or, after '[', a ']')
        first_key,      // after '{': a key or '}'
        key,            // after ',' in an object: a key
        colon,          // after a key
        after_value,    // ',' or the container's close; at the top, only whitespace
        string_body,    // inside a string
        escape,         // after a backslash
        unicode,        // reading the four hex digits of \u
        low_backslash,  // after a high surrogate: '\' is due
        low_u,          // then 'u'
        utf8_tail,      // continuation bytes of a multi-byte character
        literal,        // inside true, false or null
        number,         // inside a number
    };
    enum class NumberPart : std::uint8_t { sign, zero, integer, dot, fraction, exp_mark, exp_sign, exponent };
    enum class KeyMatch : std::uint8_t { empty, is_v, other };

    enum class ScalarKind : std::uint8_t { null, small_integer, other };

    bool scan(const std::uint8_t* p, const std::uint8_t* end);
    // A whole object member of the usual layout at `p`: a plain key, ':' and
    // a number without exponent, up to the ',' or '}' after it, all in this
    // chunk and without white space. Read through the same steps as the
    // byte-by-byte path; gives the position of that ',' or '}', or nullptr
    // with nothing read when the member has another form (`refused` is set
    // when the member was read and refused).
    const std::uint8_t* plain_member(const std::uint8_t* p, const std::uint8_t* end, bool& refused);
    // plain_member, then each member that follows it the same way: the
    // position of the ',' or '}' after the last one taken.
    const std::uint8_t* plain_members(const std::uint8_t* p, const std::uint8_t* end, bool& refused);
    // Whole samples of the usual layout from the '{' at `p` (depth 1): each
    // opened, its members taken by plain_members and closed, then the next
    // after "},{" the same way. Gives where the byte-by-byte path goes on,
    // with the state it expects there (`refused` is set when a step refused).
    const std::uint8_t* plain_samples(const std::uint8_t* p, const std::uint8_t* end, bool& refused);
    bool refuse() { return ok_ = false; }
    bool open(bool object);
    bool close(bool object);
    bool scalar(ScalarKind kind, std::int64_t value = 0);
    bool string_done();
    bool hex_done();
    bool number_done(const std::uint8_t* segment_end);
    void key_char(std::uint32_t cp);

    std::array<bool, 130> is_object_{};  // per open container, outermost first
    std::size_t depth_ = 0;
    std::size_t count_ = 0;
    Mode mode_ = Mode::value;
    bool started_ = false;
    bool array_may_close_ = false;  // right after '['
    bool ok_ = true;                // false once refused
    bool done_ = false;             // the top array was closed

    // the string being read
    bool string_is_key_ = false;
    KeyMatch key_match_ = KeyMatch::empty;
    std::uint32_t unicode_ = 0;
    int unicode_digits_ = 0;
    bool low_due_ = false;  // the \u being read must be a low surrogate
    int utf8_left_ = 0;
    std::uint8_t utf8_low_ = 0x80;   // bounds of the next continuation byte
    std::uint8_t utf8_high_ = 0xBF;

    // the literal being read
    const char* literal_ = nullptr;
    std::size_t literal_pos_ = 0;

    // the number being read
    NumberPart part_ = NumberPart::sign;
    bool negative_ = false;
    bool is_float_ = false;
    std::uint64_t int_value_ = 0;  // saturates past 255 for the version check
    bool seen_nonzero_ = false;
    bool integer_nonzero_ = false;
    std::int64_t integer_digits_ = 0;
    std::int64_t fraction_zeros_ = 0;
    bool exp_negative_ = false;
    std::int64_t exp_value_ = 0;  // saturating
    std::string number_text_;     // the number's bytes from earlier chunks
    const std::uint8_t* number_start_ = nullptr;  // its first byte in this chunk

    // the sample's "v"
    bool version_seen_ = false;
    bool reading_version_ = false;
    bool has_version_ = false;
    std::int64_t version_ = 0;
    bool implicit_ = false;
};

}  // namespace zv::telemetry
