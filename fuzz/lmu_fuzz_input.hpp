#pragma once

// How an input of lmu_snapshot_fuzz becomes a Le Mans Ultimate data section:
// a 4-byte view length (its top bit set: the length modulo the layout size
// plus one; clear: the whole layout), then the bytes of the places a reader
// decides on, in this order, each as far as the input goes: the generic block,
// the scoring block, the telemetry header, then the scoring rows. Everything
// else stays zero. The seed writer encodes scripted sections the same way.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "live/lmu/shared_layout.hpp"

namespace zv::fuzz {

struct LmuWindow {
    std::size_t offset;
    std::size_t size;
};

inline constexpr std::array<LmuWindow, 4> kLmuWindows = {{
    {0, live::lmu::kGenericSize},
    {live::lmu::kScoringInfoOffset, live::lmu::kScoringInfoSize},
    {live::lmu::kActiveVehiclesOffset, live::lmu::kTelemetryHeaderSize},
    {live::lmu::kScoringRowsOffset, live::lmu::kScoringRowSize * live::lmu::kMaxVehicles},
}};

// The section, cut to the view length the input asks for.
inline std::vector<std::byte> lmu_section_from(std::span<const std::uint8_t> input) {
    std::vector<std::byte> section(live::lmu::kLmuLayoutSize);
    std::uint32_t length = 0;
    const std::size_t head = std::min<std::size_t>(input.size(), sizeof length);
    std::memcpy(&length, input.data(), head);
    input = input.subspan(head);
    for (const LmuWindow& window : kLmuWindows) {
        const std::size_t take = std::min(window.size, input.size());
        std::memcpy(section.data() + window.offset, input.data(), take);
        input = input.subspan(take);
    }
    if (length & 0x8000'0000U) section.resize((length & 0x7FFF'FFFFU) % (live::lmu::kLmuLayoutSize + 1));
    return section;
}

// The input that gives `section` back whole (rows beyond `rows` left out).
inline std::vector<std::uint8_t> lmu_input_from(std::span<const std::byte> section, std::size_t rows) {
    std::vector<std::uint8_t> input(4, 0);
    for (const LmuWindow& window : kLmuWindows) {
        const std::size_t size =
            window.offset == live::lmu::kScoringRowsOffset ? rows * live::lmu::kScoringRowSize : window.size;
        const auto* from = reinterpret_cast<const std::uint8_t*>(section.data() + window.offset);
        input.insert(input.end(), from, from + size);
    }
    return input;
}

}  // namespace zv::fuzz
