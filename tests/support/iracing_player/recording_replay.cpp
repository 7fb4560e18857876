/*
 * Plays recorded rows one at a time through a live source and a worker state. The image writes a
 * row into a byte buffer, the source opened over a view of that buffer reads it back, and the
 * worker accepts the resulting frame. The constructor wires this chain once, and the worker's
 * state then carries over from row to row.
 */
#include "support/iracing_player/recording_replay.hpp"

#include <cmath>
#include <span>
#include <utility>

#include "live/iracing/source.hpp"

namespace zv::test {

namespace {

constexpr std::int32_t kReplayRows = 3;

}  // namespace

RecordingReplay::RecordingReplay(IbtPieces recording, double hz)
    : recording_(std::move(recording)),
      hz_(hz),
      memory_(LiveImage::bytes_needed(recording_, kReplayRows)),
      image_(memory_, recording_, kReplayRows),
      worker_(live::new_worker_state(core::SimulatorKind::iracing, false, true, nullptr)) {
    image_.set_connected(true);
    // The view keeps this span, so memory_ must not be resized or moved while source_ is in use.
    const std::span<const std::byte> bytes(memory_);
    source_ = live::open_iracing_source(
        [bytes]() -> live::iracing::ViewOpenResult { return std::make_unique<ImageMemoryView>(bytes); });
}

std::optional<live::LiveObservation> RecordingReplay::next() {
    if (next_row_ >= recording_.row_count()) return std::nullopt;
    const auto tick = static_cast<std::int32_t>(next_row_ + 1);
    image_.publish(recording_.row(next_row_), tick);
    // Advanced before the read, so a row that gives no frame still counts as played and the next
    // call goes on to the row after it.
    ++next_row_;
    // Ticks start at 1: at 60 Hz the first row is read at 16667 us and the sixtieth at 1000000 us.
    const auto now_us = static_cast<std::uint64_t>(std::llround(static_cast<double>(tick) * 1e6 / hz_));
    live::LiveReadResult read = source_->read_next(now_us);
    if (read.code != live::LiveReadCode::frame || !read.frame) return std::nullopt;
    live::accept_live_frame(worker_, std::move(*read.frame));
    if (!worker_.frame_accepted_now) return std::nullopt;
    // Counts accepted frames only, so it can fall behind the tick.
    ++serial_;
    return live::LiveObservation{
        .context = live::SinkContext{worker_.generation, worker_.context_revision, worker_.selected_source},
        .serial = serial_,
        .dropped = 0,
        .starts_run = serial_ == 1,
        .frame = worker_.current_frame,
        .tristate_window = worker_.tristate_window,
        .pending_window = worker_.pending_window,
        .timing_window = worker_.timing_window,
        .lap_tracker = worker_.lap_tracker,
    };
}

}  // namespace zv::test
