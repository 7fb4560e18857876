// libFuzzer target for the iRacing shared-memory reader: every input is the
// simulator's memory image, read through the same polls the live-observer
// thread makes: the opening read, a second read over the cached binding, and
// a read after the input's last bytes were written over its first rows (a
// simulator writing meanwhile). Each poll must answer with one of the reader's
// codes, and a frame's row and binding must lie inside what was read. Each
// frame's row is then decoded with the session info copied with it, as the
// live source does.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "fuzz_support.hpp"
#include "live/iracing/decode.hpp"
#include "live/iracing/reader.hpp"

namespace {

using zv::fuzz::require;
namespace ir = zv::live::iracing;
using zv::live::LiveReadCode;

class InputView final : public ir::MemoryView {
public:
    explicit InputView(const std::vector<std::byte>& bytes) : bytes_(bytes) {}
    std::uint64_t length() const override { return bytes_.size(); }
    bool copy_out(std::uint64_t offset, std::span<std::byte> out) const override {
        require(offset <= bytes_.size() && out.size() <= bytes_.size() - offset);
        if (!out.empty()) std::memcpy(out.data(), bytes_.data() + offset, out.size());
        return true;
    }

private:
    const std::vector<std::byte>& bytes_;
};

// The decoder never fails: every value is valid or carries its issue, and
// the kept rows are cars of the 64 slots, each once, in index order.
void decode(const ir::IracingTick& tick) {
    const std::string& text = *tick.session_info.text;
    auto info = std::make_shared<const ir::IracingSessionInfo>(
        ir::parse_session_info(std::as_bytes(std::span(text.data(), text.size()))));
    ir::FrameDetail detail;
    const zv::live::LiveFrame frame = ir::decode_iracing_frame(ir::DecodeInput{.row = tick.row,
                                                                               .binding = tick.binding,
                                                                               .session_info = info,
                                                                               .tick = tick.tick,
                                                                               .tick_rate = tick.tick_rate,
                                                                               .context_id = tick.connections,
                                                                               .now_us = tick.now_us},
                                                               detail);
    require(frame.tick == tick.tick && frame.published_stamp_us == tick.now_us);
    require(!frame.session_time || (std::isfinite(*frame.session_time) && *frame.session_time >= 0.0));
    if (frame.per_car) {
        int last = -1;
        for (const auto& car : frame.per_car->cars) {
            require(static_cast<int>(car.car_index) > last && car.car_index < ir::kCarSlots);
            last = car.car_index;
        }
    }
    if (frame.scoring_block) require(frame.scoring_block->lap_fractions.size() == ir::kCarSlots);
}

void check(const ir::IracingReader& reader, const ir::IracingPoll& poll, const std::vector<std::byte>& memory) {
    switch (poll.code) {
        case LiveReadCode::unsupported_version:
        case LiveReadCode::malformed_layout:
        case LiveReadCode::incoherent: require(poll.error.has_value()); return;
        case LiveReadCode::idle:
        case LiveReadCode::no_new_tick:
        case LiveReadCode::waiting_for_simulator: require(!poll.error); return;
        case LiveReadCode::frame: {
            require(!poll.error);
            const ir::IracingTick& tick = reader.tick();
            require(tick.binding != nullptr && tick.row.size() <= memory.size());
            require(tick.session_info.text != nullptr && tick.session_info.text->size() <= memory.size());
            // Every bound channel reads inside the row or says why not.
            for (const ir::ChannelSlot& slot : tick.binding->scalars) (void)ir::read_channel<double>(tick.row, slot);
            for (const auto& slot : tick.binding->per_car) {
                for (std::size_t car = 0; car < ir::kCarSlots; ++car)
                    (void)ir::read_array_element<std::uint32_t>(tick.row, slot, car);
            }
            decode(tick);
            return;
        }
        default: require(false);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    zv::fuzz::quiet_logs();
    std::vector<std::byte> memory(reinterpret_cast<const std::byte*>(data),
                                  reinterpret_cast<const std::byte*>(data) + size);
    ir::IracingReader reader([&memory]() -> ir::ViewOpenResult { return std::make_unique<InputView>(memory); });
    check(reader, reader.poll(0), memory);
    check(reader, reader.poll(1), memory);
    // The input's tail written over the bytes just past the header: rows,
    // variable headers or text change under the cached binding.
    const std::size_t tail = std::min<std::size_t>(size / 4, 4096);
    if (size > ir::kHeaderBytes + tail) {
        std::memmove(memory.data() + ir::kHeaderBytes, memory.data() + size - tail, tail);
    }
    check(reader, reader.poll(2), memory);
    check(reader, reader.poll(40'000'000), memory);
    return 0;
}
