#pragma once

// The byte-capped buffer that every overlay document is serialised into: each
// piece of JSON text is counted against the document's cap and appended
// escaped for a double-quoted string literal of the page script. A document
// that does not fit is refused as a whole, never delivered in part.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zv::readout {

struct FrameWriteError {
    std::string message;
};

using FrameWrite = std::expected<void, FrameWriteError>;

class FrameBuffer {
public:
    // `capacity` is allocated up front so that a document of the usual size
    // needs no regrowth.
    explicit FrameBuffer(std::size_t byte_cap, std::size_t capacity = 0)
        : byte_cap_(usable_cap(byte_cap)), budget_(budget_of(0)) {
        if (capacity > 0) grow(capacity);
    }
    // The write position points into the buffer's own text.
    FrameBuffer(const FrameBuffer&) = delete;
    FrameBuffer& operator=(const FrameBuffer&) = delete;

    std::string_view text() const { return {text_.data(), used()}; }
    // The bytes the buffer holds room for before it must grow.
    std::size_t capacity() const { return text_.size(); }
    std::string take_text() {
        text_.resize(used());
        std::string taken = std::move(text_);
        text_.clear();
        w_ = room_end_ = text_.data();
        return taken;
    }
    // JSON bytes counted since construction or the last restart, before
    // escaping; it keeps counting past the cap.
    std::size_t byte_count() const { return budget_ > 0 ? byte_cap_ + 1 - budget_ : count_past_cap_; }
    std::size_t byte_cap() const { return byte_cap_; }

    // Script text around a document (a prefix, a suffix): neither escaped nor
    // counted.
    void append_plain(std::string_view script) {
        char* const w = room(script.size());
        if (!script.empty()) std::memcpy(w, script.data(), script.size());
        w_ = w + script.size();
    }
    // Script text that is already escaped for the string literal and stands
    // for `json_bytes` bytes of JSON, counted against the cap as
    // `frame_capped_write` counts them; false, appending nothing, once the
    // count is past the cap. The JSON writer's structural text and plain
    // values come this way without a byte-by-byte escape pass.
    bool append_escaped(std::string_view escaped, std::size_t json_bytes) {
        return append_with(escaped.size(), json_bytes, [&](char* w) { copy_short(escaped, w); });
    }
    // The same for `n` bytes of escaped text that `fill(char*)` writes in
    // place, so that a token is put together where it ends up.
    template <class Fill>
    bool append_with(std::size_t n, std::size_t json_bytes, Fill&& fill) {
        if (try_append(n, json_bytes, fill)) return true;
        count_past_cap(json_bytes);
        return false;
    }
    // `append_with` for a piece that fits under the cap; one that does not is
    // neither appended nor counted, and the caller counts it or not.
    template <class Fill>
    bool try_append(std::size_t n, std::size_t json_bytes, Fill&& fill) {
        if (json_bytes >= budget_) [[unlikely]]
            return false;
        budget_ -= json_bytes;
        char* const w = room(n);
        fill(w);
        w_ = w + n;
        return true;
    }
    // Where up to `n` escaped bytes go when that many JSON bytes fit under the
    // cap and the room is there without growing, else null: a token of a
    // bounded length is then written in place and its exact count given to
    // `commit`, and no token can cross the cap that way.
    char* bounded_room(std::size_t n) const {
        return n < budget_ && n <= static_cast<std::size_t>(room_end_ - w_) ? w_ : nullptr;
    }
    // The end of what was written at `bounded_room` and the JSON bytes it
    // stands for.
    void commit(char* end, std::size_t json_bytes) {
        budget_ -= json_bytes;
        w_ = end;
    }
    // Counts a piece that was not appended; the count is then past the cap.
    void count_past_cap(std::size_t json_bytes) {
        const std::size_t count = byte_count();
        count_past_cap_ = json_bytes > kMaxCount - count ? kMaxCount : count + json_bytes;
        budget_ = budget_of(count_past_cap_);
    }
    // Copies a short text in at most two overlapping moves (tokens are a few
    // bytes; a library call costs more than it saves), a long one in one go;
    // returns the end.
    [[gnu::always_inline]] static char* copy_short(std::string_view text, char* w) {
        const std::size_t n = text.size();
        if (n >= 8 && n <= 16) {
            copy_two_words<std::uint64_t>(text.data(), n, w);
        } else if (n >= 4 && n < 8) {
            copy_two_words<std::uint32_t>(text.data(), n, w);
        } else if (n < 4) {
            // The first, middle and last byte cover one to three without a
            // loop, which the compiler would make a library call.
            if (n > 0) {
                const char first = text[0];
                const char middle = text[n / 2];
                const char last = text[n - 1];
                w[0] = first;
                w[n / 2] = middle;
                w[n - 1] = last;
            }
        } else if (n <= 32) {
            copy_two_words<Block>(text.data(), n, w);
        } else {
            std::memcpy(w, text.data(), n);
        }
        return w + n;
    }
    // Starts counting the next document of the same script under its own cap.
    void restart_count(std::size_t byte_cap) {
        byte_cap_ = usable_cap(byte_cap);
        budget_ = budget_of(0);
    }

private:
    friend FrameWrite frame_capped_write(FrameBuffer& frame, std::string_view piece);

    struct Block {
        std::uint64_t low;
        std::uint64_t high;
    };

    // `n` bytes, one to two words long, as the first word and the last.
    template <class Word>
    static void copy_two_words(const char* s, std::size_t n, char* w) {
        Word head;
        Word tail;
        std::memcpy(&head, s, sizeof(Word));
        std::memcpy(&tail, s + n - sizeof(Word), sizeof(Word));
        std::memcpy(w, &head, sizeof(Word));
        std::memcpy(w + n - sizeof(Word), &tail, sizeof(Word));
    }

    std::size_t used() const { return static_cast<std::size_t>(w_ - text_.data()); }
    // Where `n` more bytes go: the one capacity check of each token.
    char* room(std::size_t n) {
        if (n > static_cast<std::size_t>(room_end_ - w_)) [[unlikely]]
            grow(n);
        return w_;
    }
    // Makes room for `n` more bytes, doubling as a string would.
    void grow(std::size_t n);
    // One more than the JSON bytes left under the cap after `count`, zero
    // past it: a piece fits when its count is below it.
    std::size_t budget_of(std::size_t count) const { return count <= byte_cap_ ? byte_cap_ - count + 1 : 0; }

    static constexpr std::size_t kMaxCount = static_cast<std::size_t>(-1);
    // The budget is one more than the bytes left: the largest cap is one
    // below the largest count, which no document reaches.
    static std::size_t usable_cap(std::size_t cap) { return cap < kMaxCount ? cap : kMaxCount - 1; }

    std::size_t byte_cap_;
    std::size_t budget_;
    // The count once it is past the cap (the budget is then zero).
    std::size_t count_past_cap_ = 0;
    // Its size is the room written so far or not yet; the text runs from its
    // start to the write position.
    std::string text_;
    char* w_ = text_.data();
    char* room_end_ = text_.data();
};

// Appends `piece` escaped for the script string (quotation mark and backslash
// get a backslash, control characters become \u00xx, U+2028 and U+2029 their
// escapes). An empty piece always succeeds. A piece that takes the count past
// the cap is not appended and fails with "the frame is over the byte cap";
// the count keeps it, so every later non-empty piece fails too and a refused
// document cannot go on to look complete.
FrameWrite frame_capped_write(FrameBuffer& frame, std::string_view piece);

// The refusal of a piece past the cap.
FrameWriteError frame_over_cap();

// The bytes the script string literal escapes (control characters, the
// quotation mark, the backslash) or may escape (the lead byte of the two line
// separators); a text without any is copied as it is.
bool frame_needs_escape(unsigned char c);

namespace frame_sink_detail {

// Whether any of the eight bytes is one of `frame_needs_escape`'s, without
// looking at them one by one: a byte below 0x20, or a zero byte after the
// word is xor-ed with the quotation mark, the backslash or 0xE2.
inline bool word_needs_escape(std::uint64_t x) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    const auto has_zero = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
    const std::uint64_t below_space = (x - ones * 0x20) & ~x & highs;
    return (below_space | has_zero(x ^ (ones * 0x22)) | has_zero(x ^ (ones * 0x5C)) | has_zero(x ^ (ones * 0xE2))) != 0;
}

}  // namespace frame_sink_detail

// Every key and most texts of a document pass this: a word at a time.
inline bool frame_text_needs_escape(std::string_view text) {
    const char* s = text.data();
    const std::size_t n = text.size();
#if defined(__SSE2__)
    // Sixteen bytes at a time where the machine has the instructions for it:
    // the texts of a frame are mostly a few dozen bytes.
    if (n >= 16) {
        const auto test = [](const char* at) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
            // A byte below 0x20 is its own maximum with 0x1F only when it is 0x1F or less.
            const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(x, _mm_set1_epi8(0x1F)), _mm_set1_epi8(0x1F));
            const __m128i quote = _mm_cmpeq_epi8(x, _mm_set1_epi8('"'));
            const __m128i backslash = _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'));
            const __m128i separator = _mm_cmpeq_epi8(x, _mm_set1_epi8(static_cast<char>(0xE2)));
            const __m128i any = _mm_or_si128(_mm_or_si128(control, quote), _mm_or_si128(backslash, separator));
            return _mm_movemask_epi8(any) != 0;
        };
        for (std::size_t i = 0; i + 16 <= n; i += 16) {
            if (test(s + i)) return true;
        }
        return n % 16 != 0 && test(s + n - 16);
    }
#endif
    if (n >= 8) {
        std::uint64_t x;
        for (std::size_t i = 0; i + 8 <= n; i += 8) {
            std::memcpy(&x, s + i, 8);
            if (frame_sink_detail::word_needs_escape(x)) return true;
        }
        if (n % 8 == 0) return false;
        std::memcpy(&x, s + n - 8, 8);
        return frame_sink_detail::word_needs_escape(x);
    }
    if (n >= 4) {
        std::uint32_t head;
        std::uint32_t tail;
        std::memcpy(&head, s, 4);
        std::memcpy(&tail, s + n - 4, 4);
        return frame_sink_detail::word_needs_escape(head | (std::uint64_t{tail} << 32));
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (frame_needs_escape(static_cast<unsigned char>(s[i]))) return true;
    }
    return false;
}

}  // namespace zv::readout
