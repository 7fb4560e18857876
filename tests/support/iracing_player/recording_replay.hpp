#pragma once

// Replays an `.ibt` recording through the product's iRacing road: each row is
// published into a live image in memory, read by the iRacing source, decoded,
// accepted by the live worker (its lap tracker and windows) and handed out as
// the live runtime hands an observation to the analysis sink. Read times are
// the rows' own ticks at the recording's rate, so nothing depends on real time.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "live/analysis_sink.hpp"
#include "live/source.hpp"
#include "live/worker.hpp"
#include "support/iracing_player/live_image.hpp"

namespace zv::test {

class RecordingReplay {
public:
    explicit RecordingReplay(IbtPieces recording, double hz = 60.0);
    RecordingReplay(const RecordingReplay&) = delete;
    RecordingReplay& operator=(const RecordingReplay&) = delete;

    // The observation of the next row, or none once every row was played or
    // the source gave no frame for the row.
    std::optional<live::LiveObservation> next();

    const live::LiveWorkerState& worker() const { return worker_; }
    std::size_t rows_played() const { return next_row_; }

private:
    IbtPieces recording_;
    double hz_;
    std::vector<std::byte> memory_;
    LiveImage image_;
    std::unique_ptr<live::LiveSource> source_;
    live::LiveWorkerState worker_;
    std::size_t next_row_ = 0;
    std::uint64_t serial_ = 0;
};

}  // namespace zv::test
