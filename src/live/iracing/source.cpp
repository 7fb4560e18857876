/*
 * Turns polls of the simulator's memory into live frames. read_next polls the reader, drops the
 * per-connection state when the connection count has moved, and hands a good tick to decode.
 * decode looks up or parses the session info, builds the frame and its detail, then runs the
 * impact and native-timing steps, which carry state from one tick to the next.
 */
#include "live/iracing/source.hpp"

#include <utility>

#include "live/counters.hpp"
#include "live/iracing/decode.hpp"
#include "live/iracing/impact.hpp"
#include "live/iracing/native_timing.hpp"
#include "live/iracing/roster.hpp"

namespace zv::live::iracing {

namespace {

class IracingSource final : public LiveSource {
public:
    explicit IracingSource(ViewOpener opener) : reader_(std::move(opener)) {}

    SimulatorKind kind() const override { return SimulatorKind::iracing; }
    bool pending() const override { return false; }
    DataWait wait_for_data(std::chrono::microseconds timeout) override { return reader_.wait_for_data(timeout); }

    LiveReadResult read_next(std::uint64_t now_us) override {
        const IracingPoll poll = reader_.poll(now_us);
        // Every open of the memory is a new connection: nothing parsed or
        // counted under the previous one carries over.
        if (reader_.connections() != connection_) {
            // Happens before the poll code is looked at, so a reconnect that brings no frame yet
            // still drops the old state.
            connection_ = reader_.connections();
            forget_connection();
        }
        if (poll.code != LiveReadCode::frame) return LiveReadResult{poll.code, poll.error, std::nullopt};
        return LiveReadResult{LiveReadCode::frame, std::nullopt, decode(reader_.tick())};
    }

    void close() override {
        reader_.close();
        forget_connection();
    }

private:
    // metadata_revision_ is left alone on purpose of numbering: it runs on across connections
    // instead of starting again.
    void forget_connection() {
        cache_.clear();
        impacts_ = ImpactState{};
        native_timing_.reset();
    }

    LiveFrame decode(const IracingTick& tick) {
        // The text is parsed only when its update number is not in the cache, and the revision
        // moves with each such parse.
        auto info = cache_.find(tick.session_info.update);
        if (!info) {
            const std::string& text = *tick.session_info.text;
            info = cache_.store(tick.session_info.update, std::as_bytes(std::span(text.data(), text.size())));
            bump(metadata_revision_);
        }
        auto detail = std::make_shared<FrameDetail>();
        LiveFrame frame = decode_iracing_frame(
            DecodeInput{
                .row = tick.row,
                .binding = tick.binding,
                .session_info = std::move(info),
                .tick = tick.tick,
                .tick_rate = tick.tick_rate,
                .context_id = tick.connections,
                .now_us = tick.now_us,
                .metadata_revision = metadata_revision_,
            },
            *detail);
        // core points into *detail and info has been moved from, so the steps below read both
        // through detail. attach_detail takes detail away and has to come last.
        const CoreValues& core = detail->core;
        // A surface that is not valid is passed on as absent, not as 0. A valid one keeps its low
        // eight bits: 0xFFFFFFFF becomes 255.
        const ChannelCheck surface = core[scalar_index("PlayerTrackSurface")];
        detail->impacts = step_impact(impacts_, frame.session_time_check, frame.frame_clock,
                                      core[scalar_index("LongAccel")], core[scalar_index("LatAccel")],
                                      surface.is_valid() ? std::optional(static_cast<std::uint8_t>(surface.u32()))
                                                         : std::nullopt);
        if (detail->impacts.is_usable()) frame.impact_count = detail->impacts.u32();
        frame.native_timing = native_timing_.observe(core, *detail->session_info);
        attach_detail(frame, std::move(detail));
        return frame;
    }

    IracingReader reader_;
    std::uint64_t connection_ = 0;
    SessionInfoCache cache_;
    ImpactState impacts_;
    IracingNativeTiming native_timing_;
    std::uint64_t metadata_revision_ = 0;
};

}  // namespace

}  // namespace zv::live::iracing

namespace zv::live {

std::unique_ptr<LiveSource> open_iracing_source(iracing::ViewOpener opener) {
    return std::make_unique<iracing::IracingSource>(std::move(opener));
}

}  // namespace zv::live
