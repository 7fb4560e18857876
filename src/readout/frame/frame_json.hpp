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

#include "core/decimal_digits.hpp"
#include "core/json.hpp"
#include "core/simulator_kind.hpp"
#include "readout/scene/frame_sink.hpp"
#include "readout/scene/settings_codec.hpp"

namespace zv::readout {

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

// A value's text that is a program literal of plain characters (a kind, a
// state): known where it is compiled to need no escape, like such a key.
class FrameWord : public FrameKey {
public:
    template <std::size_t N>
    consteval FrameWord(const char (&text)[N]) : FrameKey(text) {}
};

class FrameJson {
public:
    explicit FrameJson(FrameBuffer& frame) : frame_(frame) {}

    bool ok() const { return status_.has_value(); }
    // Success, or the first error of the buffer, unchanged.
    const FrameWrite& result() const { return status_; }

    // A writer writes one value at the top, an object or an array of any
    // depth: the comma before a value is due after any value of the same
    // level, never after an opening bracket or a key.
    void begin_object() { open('{'); }
    void end_object() { close('}'); }
    void begin_array() { open('['); }
    void end_array() { close(']'); }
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

    // A value of a few members of scalars (a channel, a gap) that
    // `write(out)` writes through either writer, as any value: in one go into
    // room for `bound` bytes checked once, with no check of the cap or the
    // room per token, when that room is there and under the cap; token by
    // token through this writer otherwise, and when the run cannot take a
    // token (a text with escapes, more than `bound` bytes). The bytes and the
    // count are the same either way.
    template <class Write>
    void run(std::size_t bound, Write&& write);

    // A value that a writer of its own puts straight into the buffer;
    // `write(FrameBuffer&)` returns the buffer's result.
    template <class Fn>
    void value_from(Fn&& write) {
        separate();
        if (status_) status_ = write(frame_);
        comma_ = true;
    }

private:
    // `n` bytes that stand for `json_bytes` of JSON, written by `fill(char*)`
    // in place; nothing once a piece was refused.
    template <class Fill>
    void put(std::size_t n, std::size_t json_bytes, Fill&& fill) {
        if (!frame_.try_append(n, json_bytes, fill)) [[unlikely]]
            refused(json_bytes);
    }
    // A piece that does not fit: counted and kept as the refusal, unless one
    // was refused before (then nothing more is written or counted).
    [[gnu::cold, gnu::noinline]] void refused(std::size_t json_bytes);
    // `,\"key\":value` (the comma when due) for a key and a value that need
    // no escape; `quoted` puts the value in its escaped quotation marks.
    void keyed(std::string_view key, std::string_view value, bool quoted);
    // The same for a number's text, laid out in place.
    template <class T>
    void keyed_number(std::string_view key, T v);
    template <class T>
    void scalar_member(std::string_view key, const T& value);
    // The comma, when due, written alone.
    void separate() {
        if (comma_) put(1, 1, [](char* w) { *w = ','; });
    }
    void plain_after(std::string_view text);
    // A key that needs no escape but its quotation marks.
    void plain_key(std::string_view key);
    // A key not known to be such: tested, then written as one or escaped.
    void tested_key(std::string_view key);
    void open(char bracket) {
        const bool comma = comma_;
        // The comma's byte is written either way and kept only when due.
        put(comma ? 2 : 1, comma ? 2 : 1, [&](char* w) {
            w[0] = ',';
            w[comma ? 1 : 0] = bracket;
        });
        comma_ = false;
    }
    void close(char bracket) {
        put(1, 1, [&](char* w) { *w = bracket; });
        comma_ = true;
    }
    // A number of any of the writers' types, as its text.
    template <class T>
    void number_token(T v);
    void piece(std::string_view text);
    void pieces(std::string_view a, std::string_view b, std::string_view c);
    // Text that needs no escape in the script string (digits, letters,
    // brackets, commas): counted and copied as it is.
    void plain(std::string_view text) {
        put(text.size(), text.size(), [&](char* w) { FrameBuffer::copy_short(text, w); });
    }

    FrameBuffer& frame_;
    FrameWrite status_;
    // A value of the open level was written: the next one takes a comma.
    bool comma_ = false;
};

class FrameRun;

// The room of a run of a small record (a channel, a measured value, a gap):
// its keys, a status and a name or two, and a number's longest text, with
// room to spare.
inline constexpr std::size_t kSmallRunBound = 160;

// ---- values by type: every record writer of the overlay documents adds its
// own `write_json(FrameJson&, const Record&)` next to its record.

inline void write_json(FrameJson& out, bool v) { out.boolean(v); }
inline void write_json(FrameJson& out, double v) { out.number(v); }
inline void write_json(FrameJson& out, float v) { out.number(v); }
inline void write_json(FrameJson& out, std::string_view v) { out.string(v); }
// A literal is text: without this it would be read as a pointer, that is a bool.
inline void write_json(FrameJson& out, const char* v) { out.string(v); }
inline void write_json(FrameJson& out, const std::string& v) { out.string(v); }
inline void write_json(FrameJson& out, FrameWord v) { out.string(v.text()); }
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

namespace frame_json_detail {

// `,\"key\":` at `w` for a key that needs no escape but its quotation marks
// (the comma's byte is written either way and kept only when `comma`);
// returns where the value goes.
[[gnu::always_inline]] inline char* plain_key_text(char* w, std::string_view key, bool comma) {
    *w = ',';
    w += comma ? 1 : 0;
    *w++ = '\\';
    *w++ = '"';
    w = FrameBuffer::copy_short(key, w);
    *w++ = '\\';
    *w++ = '"';
    *w++ = ':';
    return w;
}

// A value's text that needs no escape at `w`, in its escaped quotation marks
// when `quoted`; returns its end.
[[gnu::always_inline]] inline char* plain_value_text(char* w, std::string_view value, bool quoted) {
    if (quoted) {
        *w++ = '\\';
        *w++ = '"';
    }
    w = FrameBuffer::copy_short(value, w);
    if (quoted) {
        *w++ = '\\';
        *w++ = '"';
    }
    return w;
}

}  // namespace frame_json_detail

inline void FrameJson::plain_key(std::string_view key) {
    const bool later = comma_;
    comma_ = false;
    // The quotation marks are all the script string escapes in such a key,
    // and the key goes in one append.
    const std::size_t marks = later ? 6 : 5;  // ,\"  \":
    put(key.size() + marks, key.size() + (later ? 4 : 3),
        [&](char* w) { frame_json_detail::plain_key_text(w, key, later); });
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
        return core::write_i64(out, static_cast<std::int64_t>(v));
    } else {
        return core::write_u64(out, static_cast<std::uint64_t>(v));
    }
}

// The values whose writers above give one token with no escape but a text's:
// a member of one of these and a plain key is written in one append.
template <class T>
inline constexpr bool kOneToken = std::same_as<T, bool> || std::integral<T> || std::same_as<T, double> ||
                                  std::same_as<T, float> || std::same_as<T, std::string> ||
                                  std::same_as<T, std::string_view> || std::same_as<T, FrameWord> ||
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

// The scalar values a run writes: those of one token, but a simulator's
// name (written through its own text).
template <class T>
inline constexpr bool kRunToken = kOneToken<T> && !std::same_as<T, core::SimulatorKind>;
template <class T>
inline constexpr bool kRunToken<std::optional<T>> = kRunToken<T>;

}  // namespace frame_json_detail

// The tokens of one `FrameJson::run` written at a pointer into room the
// buffer checked for the whole run: each token only checks that it stays
// within the run's bound. Wholly inline, so its state stays in registers
// and a literal key's length is known where it is copied.
class FrameRun {
public:
    [[gnu::always_inline]] FrameRun(char* start, std::size_t bound, bool comma)
        : w_(start), end_(start + bound), comma_(comma) {}

    [[gnu::always_inline]] void begin_object() { bracket('{', false); }
    [[gnu::always_inline]] void end_object() { bracket('}', true); }

    // A member of a plain literal key and a scalar value; any other member
    // fails the run.
    template <class T>
    [[gnu::always_inline]] void member(FrameKey k, const T& value) {
        if constexpr (frame_json_detail::kRunToken<T>) {
            if (k.known_plain()) {
                scalar(k.text(), value);
                return;
            }
        }
        fail();
    }

    // The key of a nested value (a record of scalars, or null) of a plain
    // literal; any other key fails the run.
    [[gnu::always_inline]] void key(FrameKey k) {
        if (!k.known_plain() || !fits(k.text().size() + 6)) return fail();
        w_ = key_at(k.text());
        comma_ = false;
    }
    [[gnu::always_inline]] void null() {
        if (!fits(5)) return fail();
        *w_ = ',';
        w_ += comma_ ? 1 : 0;
        w_ = FrameBuffer::copy_short("null", w_);
        comma_ = true;
    }

    // Whether every token fitted; the end of the run, the bytes of its
    // escapes beyond their JSON bytes, and whether a comma is due after it.
    bool ok() const { return end_ != nullptr; }
    char* end() const { return w_; }
    std::size_t escapes() const { return escapes_; }
    bool comma() const { return comma_; }

private:
    [[gnu::always_inline]] void fail() { end_ = nullptr; }
    // Room for `n` more bytes within the bound: none once failed.
    [[gnu::always_inline]] bool fits(std::size_t n) const {
        return end_ != nullptr && n <= static_cast<std::size_t>(end_ - w_);
    }
    [[gnu::always_inline]] void bracket(char c, bool closing) {
        const bool comma = comma_ && !closing;
        if (!fits(2)) return fail();
        w_[0] = ',';
        w_[comma ? 1 : 0] = c;
        w_ += comma ? 2 : 1;
        comma_ = closing;
    }
    // `,\"key\":` (the comma when due) at the write position; returns where
    // the value goes.
    [[gnu::always_inline]] char* key_at(std::string_view key) {
        char* const w = frame_json_detail::plain_key_text(w_, key, comma_);
        comma_ = true;
        escapes_ += 2;
        return w;
    }
    [[gnu::always_inline]] void text(std::string_view key, std::string_view value, bool quoted) {
        if (!fits(key.size() + value.size() + 10)) return fail();
        w_ = frame_json_detail::plain_value_text(key_at(key), value, quoted);
        if (quoted) escapes_ += 2;
    }
    // The same texts as FrameJson's members of each type.
    template <class T>
    [[gnu::always_inline]] void scalar(std::string_view key, const T& value) {
        if constexpr (std::same_as<T, bool>) {
            text(key, value ? std::string_view("true") : std::string_view("false"), false);
        } else if constexpr (std::same_as<T, double> || std::same_as<T, float> || std::integral<T>) {
            if (!fits(key.size() + 6 + frame_json_detail::kNumberChars)) return fail();
            w_ = frame_json_detail::number_text(key_at(key), value);
        } else if constexpr (std::is_enum_v<T>) {
            if constexpr (frame_json_detail::plain_names<T>()) {
                text(key, codec::enum_name(value), true);
            } else {
                fail();
            }
        } else if constexpr (std::is_array_v<T>) {
            scalar(key, std::string_view(value));
        } else if constexpr (std::same_as<T, FrameWord>) {
            if (!value.known_plain()) return scalar(key, value.text());
            text(key, value.text(), true);
        } else if constexpr (std::same_as<T, std::string> || std::same_as<T, std::string_view>) {
            const std::string_view t(value);
            if (frame_text_needs_escape(t)) return fail();
            text(key, t, true);
        } else {
            if (value) {
                scalar(key, *value);
            } else {
                text(key, "null", false);
            }
        }
    }

    char* w_;
    char* end_;
    std::size_t escapes_ = 0;
    bool comma_;
};

template <class Write>
void FrameJson::run(std::size_t bound, Write&& write) {
    if (char* const start = frame_.bounded_room(bound)) [[likely]] {
        FrameRun r(start, bound, comma_);
        write(r);
        if (r.ok()) [[likely]] {
            frame_.commit(r.end(), static_cast<std::size_t>(r.end() - start) - r.escapes());
            comma_ = r.comma();
            return;
        }
    }
    write(*this);
}

// A small record around one value of type `T` (a channel, a measured value),
// written by `write(out)` through either writer: in one run when a run can
// write a `T`, token by token otherwise.
template <class T, class Write>
void write_small_record(FrameJson& out, Write&& write) {
    if constexpr (frame_json_detail::kRunToken<T>) {
        out.run(kSmallRunBound, write);
    } else {
        write(out);
    }
}

// Laid out in place when the longest such member fits under the cap and in
// the room; else as its text, counted exactly.
template <class T>
void FrameJson::keyed_number(std::string_view key, T v) {
    const bool later = comma_;
    if (char* const start = frame_.bounded_room(key.size() + 6 + frame_json_detail::kNumberChars)) [[likely]] {
        comma_ = true;
        char* const end = frame_json_detail::number_text(frame_json_detail::plain_key_text(start, key, later), v);
        // The key's two escaped quotation marks are a byte each in the JSON.
        frame_.commit(end, static_cast<std::size_t>(end - start) - 2);
        return;
    }
    char text[frame_json_detail::kNumberChars];
    const char* const end = frame_json_detail::number_text(text, v);
    keyed(key, std::string_view(text, static_cast<std::size_t>(end - text)), false);
}

// The same texts as the writers of each type above.
template <class T>
void FrameJson::scalar_member(std::string_view key, const T& value) {
    if constexpr (std::same_as<T, bool>) {
        keyed(key, value ? std::string_view("true") : std::string_view("false"), false);
    } else if constexpr (std::same_as<T, double> || std::same_as<T, float> || std::integral<T>) {
        keyed_number(key, value);
    } else if constexpr (std::is_enum_v<T>) {
        if constexpr (frame_json_detail::plain_names<T>()) {
            keyed(key, codec::enum_name(value), true);
        } else {
            scalar_member(key, codec::enum_name(value));
        }
    } else if constexpr (std::is_array_v<T>) {
        scalar_member(key, std::string_view(value));
    } else if constexpr (std::same_as<T, FrameWord>) {
        if (value.known_plain()) {
            keyed(key, value.text(), true);
        } else {
            scalar_member(key, value.text());
        }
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

}  // namespace zv::readout
