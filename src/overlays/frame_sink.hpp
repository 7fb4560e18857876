#pragma once

// The byte-capped buffer that every overlay document is serialised into: each
// piece of JSON text is counted against the document's cap and appended
// escaped for a double-quoted string literal of the page script. A document
// that does not fit is refused as a whole, never delivered in part.

#include <algorithm>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace zv::overlays {

struct FrameWriteError {
    std::string message;
};

using FrameWrite = std::expected<void, FrameWriteError>;

class FrameBuffer {
public:
    // `capacity` is reserved up front so that a document of the usual size
    // needs no regrowth.
    explicit FrameBuffer(std::size_t byte_cap, std::size_t capacity = 0) : byte_cap_(byte_cap) {
        text_.reserve(capacity);
    }

    const std::string& text() const { return text_; }
    std::string take_text() { return std::move(text_); }
    // JSON bytes counted since construction or the last restart, before
    // escaping; it keeps counting past the cap.
    std::size_t byte_count() const { return byte_count_; }
    std::size_t byte_cap() const { return byte_cap_; }

    // Script text around a document (a prefix, a suffix): neither escaped nor
    // counted.
    void append_plain(std::string_view script) { text_ += script; }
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
        byte_count_ = json_bytes > kMaxCount - byte_count_ ? kMaxCount : byte_count_ + json_bytes;
        if (byte_count_ > byte_cap_) return false;
        const std::size_t size = text_.size();
        // The new length is ours to say: g++ 12 hands the operation the grown
        // capacity, not the size asked for.
        text_.resize_and_overwrite(size + n, [&](char* text, std::size_t) {
            fill(text + size);
            return size + n;
        });
        return true;
    }
    // Copies a short text byte by byte (tokens are a few bytes; a library
    // copy costs more than it saves), a long one in one go; returns the end.
    static char* copy_short(std::string_view text, char* w) {
        if (text.size() > 32) return std::copy(text.begin(), text.end(), w);
        for (const char c : text) *w++ = c;
        return w;
    }
    // Starts counting the next document of the same script under its own cap.
    void restart_count(std::size_t byte_cap) {
        byte_cap_ = byte_cap;
        byte_count_ = 0;
    }

private:
    friend FrameWrite frame_capped_write(FrameBuffer& frame, std::string_view piece);

// The refusal of a piece past the cap.
FrameWriteError frame_over_cap();

// The bytes the script string literal escapes (control characters, the
// quotation mark, the backslash) or may escape (the lead byte of the two line
// separators); a text without any is copied as it is.
bool frame_needs_escape(unsigned char c);
bool frame_text_needs_escape(std::string_view text);

    static constexpr std::size_t kMaxCount = static_cast<std::size_t>(-1);

    std::size_t byte_cap_;
    std::size_t byte_count_ = 0;
    std::string text_;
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
bool frame_text_needs_escape(std::string_view text);

}  // namespace zv::overlays
