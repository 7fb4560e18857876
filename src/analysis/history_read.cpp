/*
 * Turns one decoded lap into either a trace block for the requested window or the samples
 * document, and fills just the matching member of the result. Both paths pass through
 * build_history_trace with the read's budget and scope, so a lap whose trace cannot be built
 * yields no samples either. Errors from the builders are handed on unchanged.
 */
#include "analysis/history_read.hpp"

#include <utility>

namespace zv::analysis {

std::expected<HistoryOutputs, LocalReadFailure> run_historical_lap_task(const HistoryReadMode& mode,
                                                                        const HistoryRef& ref,
                                                                        const DecodedLapBlob& decoded,
                                                                        std::uint64_t compressed_bytes,
                                                                        const telemetry::ReadBudget& budget,
                                                                        const core::OwnerScope& read_scope) {
    HistoryOutputs outputs;
    if (mode.kind == HistoryReadKind::trace) {
        if (!is_valid_trace_window(mode.window)) return std::unexpected(LocalReadFailure::invalid_data);
        auto block = build_history_trace(ref, decoded.samples, mode.window, budget, read_scope);
        if (!block) return std::unexpected(block.error());
        outputs.block = std::move(*block);
        return outputs;
    }
    // The document goes out only for a lap whose samples walk cleanly under
    // the read's identity.
    const HistoryTraceWindow whole_lap{.start_fraction = 0.0, .end_fraction = 1.0, .limit = kMinHistoryTracePoints};
    // The walked block is dropped and just its success counts; the window of 0.0 to 1.0 with the
    // smallest point limit asks for the whole lap.
    if (auto walked = build_history_trace(ref, decoded.samples, whole_lap, budget, read_scope); !walked) {
        return std::unexpected(walked.error());
    }
    auto samples = build_history_samples(ref, decoded, compressed_bytes, budget, read_scope);
    if (!samples) return std::unexpected(samples.error());
    outputs.samples = std::move(*samples);
    return outputs;
}

}  // namespace zv::analysis
