#pragma once

// What a history command asks of the read of one stored lap (the read
// mode), and the outputs the read builds for it from the proved lap on the
// blocking pool: the trace block for a trace, the decoded sample document
// for samples and detail.

#include "history/history_blocks.hpp"
#include "history/public_sample_codec.hpp"
#include "core/json.hpp"
#include "core/owner_scope.hpp"
#include "telemetry/historical_native.hpp"
#include "telemetry/read_budget.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zv::history {

enum class HistoryReadKind : std::uint8_t { trace = 1, samples = 2, detail = 3 };

struct HistoryReadMode {
    HistoryReadKind kind = HistoryReadKind::trace;
    HistoryTraceWindow window;           // trace only
    std::uint64_t inventory_offset = 0;  // detail only
    // Whether the whole stored lap is summarised besides what the kind asks.
    bool whole_trace = false;

    static HistoryReadMode trace(HistoryTraceWindow window) {
        return {.kind = HistoryReadKind::trace, .window = window, .inventory_offset = 0, .whole_trace = false};
    }
    static HistoryReadMode samples() {
        return {.kind = HistoryReadKind::samples, .window = {}, .inventory_offset = 0, .whole_trace = false};
    }
    static HistoryReadMode detail(std::uint64_t inventory_offset) {
        return {.kind = HistoryReadKind::detail, .window = {}, .inventory_offset = inventory_offset,
                .whole_trace = false};
    }
};

inline constexpr std::string_view kWholeStoredTraceLabel = "wholeStoredTrace";

// The summary of the whole stored lap: what a two-point trace from 0 to 1
// observed of it, and the lap it was read from (its reference, proved
// against the read's identity after the trace).
struct HistoryWholeTrace {
    std::string label = std::string(kWholeStoredTraceLabel);
    double start_fraction = 0.0;
    double end_fraction = 1.0;
    std::optional<double> observed_window_seconds;
    std::uint64_t sample_count = 0;
    std::uint64_t observed_intervals = 0;
    HistoryBlockState state = HistoryBlockState::unavailable;
    HistoryBlockReason reason = HistoryBlockReason::insufficient_observations;
    HistoryRef history;

    bool operator==(const HistoryWholeTrace&) const = default;
};

// The inventory offsets a detail read accepts: below 2^53.
inline constexpr std::uint64_t kMaxHistoryInventoryOffset = (std::uint64_t{1} << 53) - 1;

// The trace command's options: {"startFraction", "endFraction", "limit"} with
// exactly these keys, or the array of the three in that order; the fractions
// any numbers, the limit an unsigned integer. The window's rules are the
// command's to check.
std::expected<HistoryTraceWindow, core::JsonError> decode_history_trace_options(const core::Json& value);

// The detail command's options: {"inventoryOffset"} or the array of it; an
// unsigned integer.
std::expected<std::uint64_t, core::JsonError> decode_history_detail_options(const core::Json& value);

// What a read produced for its mode; each possibly absent.
struct HistoryOutputs {
    std::optional<HistoryBlock> block;
    std::optional<HistorySamples> samples;
    std::optional<HistoryViewer> viewer;
    // Only when the mode asked for the whole stored lap.
    std::optional<HistoryWholeTrace> whole_trace;
};

// The detail read's viewer: the lap's history detail document as it is.
HistoryViewer history_viewer_of(const telemetry::HistoricalDetailEnvelope& detail);

// Trace: the window checked again (invalid data) and the lap's trace block.
// Samples and detail: the whole lap walked as a trace first (its identity
// and sample checks), then the decoded sample document under the limits.
// With the whole-trace flag, between the two: the budget, a two-point trace
// of the whole lap, the budget again and the lap's identity, then its
// summary. The budget's and the scope's failures pass through as the read's
// words.
std::expected<HistoryOutputs, LocalReadFailure> run_historical_lap_task(const HistoryReadMode& mode,
                                                                        const HistoryRef& ref,
                                                                        const DecodedLapBlob& decoded,
                                                                        std::uint64_t compressed_bytes,
                                                                        const telemetry::ReadBudget& budget,
                                                                        const core::OwnerScope& read_scope);

}  // namespace zv::history
