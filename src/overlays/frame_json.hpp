#pragma once

// JSON written member by member straight into a byte-capped frame buffer: the
// standard JSON escapes here, the script escapes in the buffer, so no JSON
// text is ever built first. Objects and arrays keep their own commas. After
// the first refused piece the writer writes nothing more and keeps that
// error, so a document's writers can run to their end and the caller asks
// `result()` once.

#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/json.hpp"
#include "core/simulator_kind.hpp"
#include "overlays/frame_sink.hpp"
#include "overlays/settings_codec.hpp"

namespace zv::overlays {

// A member's key. The documents' keys are the program's own literals: one made
// only of letters, digits and underscores is known where it is compiled to
// need no escape, and the writer skips its test for one (a few thousand keys
// a frame). Any other text is tested as it is written.
class FrameKey {
public:
    template <std::size_t N>
    consteval FrameKey(const char (&text)[N])
        : data_(text), size_((N - 1) | (identifier(std::string_view(text, N - 1)) ? kPlain : 0)) {}
    FrameKey(std::string_view text) : data_(text.data()), size_(text.size()) {}

    std::string_view text() const { return {data_, size_ & ~kPlain}; }
    bool known_plain() const { return (size_ & kPlain) != 0; }

private:
    // The mark of a key known to need no escape, in the size's top bit: the
    // key is two words and goes to the writer in registers.
    static constexpr std::size_t kPlain = ~(~std::size_t{0} >> 1);

    static constexpr bool identifier(std::string_view text) {
        for (const char c : text) {
            if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
        }
        return true;
    }

    const char* data_;
    std::size_t size_;
};

class FrameJson {
public:
    explicit FrameJson(FrameBuffer& frame) : frame_(frame) {}

    bool ok() const { return status_.has_value(); }
    // Success, or the first error of the buffer, unchanged.
    const FrameWrite& result() const { return status_; }

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    // The key of the next member of the open object. Inline: a literal key's
    // length and marks are then known where it is written, and a key that is
    // a program literal of plain characters skips the escape test.
    void key(FrameKey key);

    void null();
    void boolean(bool v);
    // Shortest text that reads back to the same value; null when not finite.
    void number(double v);
    void number(float v);
    void integer(std::uint64_t v);
    void integer(std::int64_t v);
    void string(std::string_view text);

    // A member of a key known to need no escape and a value of one token (a
    // number, a literal, a name, a text without escapes) goes in with one
    // append, its comma, key and value together: most of a document's members
    // are such. Any other member is its key, then its value.
    template <class T>
    void member(FrameKey k, const T& value);

    // A value that a writer of its own puts straight into the buffer;
    // `write(FrameBuffer&)` returns the buffer's result.
    template <class Fn>
    void value_from(Fn&& write) {
        separate();
        if (status_) status_ = write(frame_);
    }

private:
    // The first refusal, kept: out of the way of the writes that fit.
    [[gnu::cold, gnu::noinline]] void refuse();
    // `,\"key\":value` (the comma when due) for a key and a value that need
    // no escape; `quoted` puts the value in its escaped quotation marks.
    void keyed(std::string_view key, std::string_view value, bool quoted);
    template <class T>
    void scalar_member(std::string_view key, const T& value);
    // Whether the next value needs the comma before an array element or
    // member (never right after a key); records that it has one now.
    bool comma_due();
    // The comma, when due, written alone.
    void separate();
    void plain_after(bool comma, std::string_view text);
    // A key that needs no escape but its quotation marks.
    void plain_key(std::string_view key);
    // A key not known to be such: tested, then written as one or escaped.
    void tested_key(std::string_view key);
    void open(char bracket);
    void close(char bracket);
    // A number of any of the writers' types, as its text.
    template <class T>
    void number_token(T v);
    void piece(std::string_view text);
    void pieces(std::string_view a, std::string_view b, std::string_view c);
    // Text that needs no escape in the script string (digits, letters,
    // brackets, commas): counted and copied as it is.
    void plain(std::string_view text) {
        if (status_ && !frame_.append_escaped(text, text.size())) refuse();
    }

    FrameBuffer& frame_;
    FrameWrite status_;
    int depth_ = 0;
    std::uint64_t has_member_ = 0;  // bit d: level d holds a member or element
    bool after_key_ = false;
};

// ---- values by type: every record writer of the overlay documents adds its
// own `write_json(FrameJson&, const Record&)` next to its record.

inline void write_json(FrameJson& out, bool v) { out.boolean(v); }
inline void write_json(FrameJson& out, double v) { out.number(v); }
inline void write_json(FrameJson& out, float v) { out.number(v); }
inline void write_json(FrameJson& out, std::string_view v) { out.string(v); }
// A literal is text: without this it would be read as a pointer, that is a bool.
inline void write_json(FrameJson& out, const char* v) { out.string(v); }
inline void write_json(FrameJson& out, const std::string& v) { out.string(v); }
inline void write_json(FrameJson& out, core::SimulatorKind sim) { out.string(core::simulator_kind_text(sim)); }

template <class T>
    requires(std::integral<T> && !std::same_as<T, bool>)
void write_json(FrameJson& out, T v) {
    if constexpr (std::is_signed_v<T>) {
        out.integer(static_cast<std::int64_t>(v));
    } else {
        out.integer(static_cast<std::uint64_t>(v));
    }
}

// An enumeration is written as its text (the same texts the settings use).
template <codec::NamedEnum E>
void write_json(FrameJson& out, E e) {
    out.string(codec::enum_name(e));
}

// An absent optional is written as null; a member that is left out instead
// is skipped by its record's writer.
template <class T>
void write_json(FrameJson& out, const std::optional<T>& v) {
    if (v) {
        write_json(out, *v);
    } else {
        out.null();
    }
}

template <class T>
void write_json(FrameJson& out, const std::vector<T>& items) {
    out.begin_array();
    for (const T& item : items) write_json(out, item);
    out.end_array();
}

inline void FrameJson::key(FrameKey k) {
    if (k.known_plain()) {
        plain_key(k.text());
    } else {
        tested_key(k.text());
    }
}

inline void FrameJson::plain_key(std::string_view key) {
    const std::uint64_t bit = std::uint64_t{1} << (depth_ - 1);
    const bool later = (has_member_ & bit) != 0;
    has_member_ |= bit;
    after_key_ = true;
    // The quotation marks are all the script string escapes in such a key,
    // and the key goes in one append.
    const std::size_t marks = later ? 6 : 5;  // ,\"  \":
    const auto fill = [&](char* w) {
        // The comma's byte is written either way and kept only when due.
        *w = ',';
        w += later ? 1 : 0;
        *w++ = '\\';
        *w++ = '"';
        w = FrameBuffer::copy_short(key, w);
        *w++ = '\\';
        *w++ = '"';
        *w = ':';
    };
    if (status_ && !frame_.append_with(key.size() + marks, key.size() + (later ? 4 : 3), fill)) refuse();
}

namespace frame_json_detail {

// A number's text as a frame writes it, at `out` (room for kNumberChars):
// one form for a number written alone and one in a one-append member.
inline constexpr std::size_t kNumberChars = core::kShortestFloatChars;
template <class T>
char* number_text(char* out, T v) {
    if constexpr (std::same_as<T, float>) {
        return core::write_f32(out, v);
    } else if constexpr (std::same_as<T, double>) {
        return core::write_f64(out, v);
    } else if constexpr (std::is_signed_v<T>) {
        return std::to_chars(out, out + kNumberChars, static_cast<std::int64_t>(v)).ptr;
    } else {
        return std::to_chars(out, out + kNumberChars, static_cast<std::uint64_t>(v)).ptr;
    }
}

// The values whose writers above give one token with no escape but a text's:
// a member of one of these and a plain key is written in one append.
template <class T>
inline constexpr bool kOneToken = std::same_as<T, bool> || std::integral<T> || std::same_as<T, double> ||
                                  std::same_as<T, float> || std::same_as<T, std::string> ||
                                  std::same_as<T, std::string_view> ||
                                  (codec::NamedEnum<T> && !std::same_as<T, core::SimulatorKind>);
template <class T>
inline constexpr bool kOneToken<std::optional<T>> = kOneToken<T>;
// A literal's array type: the same as its text.
template <std::size_t N>
inline constexpr bool kOneToken<char[N]> = true;

// Whether every name of an enumeration is known where it is compiled to need
// no escape (printable ASCII but the quotation mark and the backslash): its
// names then skip the test as they are written.
template <class E>
consteval bool plain_names() {
    for (const std::string_view name : codec::EnumNames<E>::names) {
        for (const char c : name) {
            const auto u = static_cast<unsigned char>(c);
            if (u < 0x20 || u >= 0x7F || c == '"' || c == '\\') return false;
        }
    }
    return true;
}

}  // namespace frame_json_detail

inline void FrameJson::keyed(std::string_view key, std::string_view value, bool quoted) {
    const std::uint64_t bit = std::uint64_t{1} << (depth_ - 1);
    const bool later = (has_member_ & bit) != 0;
    has_member_ |= bit;
    const std::size_t quotes = quoted ? 4 : 0;
    const std::size_t n = key.size() + value.size() + (later ? 6 : 5) + quotes;
    const std::size_t json_bytes = key.size() + value.size() + (later ? 4 : 3) + quotes / 2;
    const auto fill = [&](char* w) {
        // The comma's byte is written either way and kept only when due.
        *w = ',';
        w += later ? 1 : 0;
        *w++ = '\\';
        *w++ = '"';
        w = FrameBuffer::copy_short(key, w);
        *w++ = '\\';
        *w++ = '"';
        *w++ = ':';
        if (quoted) {
            *w++ = '\\';
            *w++ = '"';
        }
        w = FrameBuffer::copy_short(value, w);
        if (quoted) {
            *w++ = '\\';
            *w = '"';
        }
    };
    if (status_ && !frame_.append_with(n, json_bytes, fill)) refuse();
}

// The same texts as the writers of each type above.
template <class T>
void FrameJson::scalar_member(std::string_view key, const T& value) {
    if constexpr (std::same_as<T, bool>) {
        keyed(key, value ? std::string_view("true") : std::string_view("false"), false);
    } else if constexpr (std::same_as<T, double> || std::same_as<T, float> || std::integral<T>) {
        char text[frame_json_detail::kNumberChars];
        const char* const end = frame_json_detail::number_text(text, value);
        keyed(key, std::string_view(text, static_cast<std::size_t>(end - text)), false);
    } else if constexpr (std::is_enum_v<T>) {
        if constexpr (frame_json_detail::plain_names<T>()) {
            keyed(key, codec::enum_name(value), true);
        } else {
            scalar_member(key, codec::enum_name(value));
        }
    } else if constexpr (std::is_array_v<T>) {
        scalar_member(key, std::string_view(value));
    } else if constexpr (std::same_as<T, std::string> || std::same_as<T, std::string_view>) {
        const std::string_view text(value);
        if (frame_text_needs_escape(text)) {
            plain_key(key);
            string(text);
        } else {
            keyed(key, text, true);
        }
    } else {
        if (value) {
            scalar_member(key, *value);
        } else {
            keyed(key, "null", false);
        }
    }
}

template <class T>
void FrameJson::member(FrameKey k, const T& value) {
    if constexpr (frame_json_detail::kOneToken<T>) {
        if (k.known_plain()) {
            scalar_member(k.text(), value);
            return;
        }
    }
    key(k);
    write_json(*this, value);
}

}  // namespace zv::overlays
