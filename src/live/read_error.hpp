#pragma once

// The read error of the live sources: a kind byte with its payload. Layout
// faults carry a (reason, context) pair of fixed texts, so an error is cheap to
// make and compare and never allocates.

#include <cstdint>
#include <string_view>

namespace zv::live {

enum class LiveReadErrorKind : std::uint8_t {
    unsupported_version = 2,  // value: the header version
    malformed_layout = 3,     // reason and context
    unsupported_build = 4,    // value: the game build
    incoherent = 5,           // value: the detail byte
    open_failed = 6,          // value: the system error code in HRESULT form
    wait_failed = 7,          // value: the system error code in HRESULT form
};

// Detail bytes of an incoherent read.
inline constexpr std::int64_t kIncoherentDeadline = 1;  // a copy ended after its deadline
inline constexpr std::int64_t kIncoherentGuards = 3;    // three guarded reads disagreed

struct LiveReadError {
    LiveReadErrorKind kind = LiveReadErrorKind::malformed_layout;
    std::string_view reason;  // malformed_layout only; static text
    std::string_view context;
    std::int64_t value = 0;

    static LiveReadError malformed(std::string_view reason, std::string_view context) {
        return {LiveReadErrorKind::malformed_layout, reason, context, 0};
    }
    static LiveReadError of(LiveReadErrorKind kind, std::int64_t value) { return {kind, {}, {}, value}; }

    friend bool operator==(const LiveReadError&, const LiveReadError&) = default;
};

// A positive system error code c becomes (c & 0xFFFF) | 0x80070000, the form
// the error is reported in; zero and negative codes are kept. ENOENT (2) thus
// reads 0x80070002, "file not found".
constexpr std::int64_t hresult_from_error_code(std::int64_t code) {
    return code > 0 ? static_cast<std::int64_t>((static_cast<std::uint64_t>(code) & 0xFFFF) | 0x80070000U) : code;
}

}  // namespace zv::live
