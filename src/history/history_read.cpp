/*
 * Decodes the options of the trace and detail commands and builds the outputs of a lap read from
 * its decoded samples. The decoders check shape and types only, so a trace window is tested for
 * validity when the task runs. The task can add a summary of the whole lap to any kind of read,
 * then either stops with the trace block or goes on to the sample document. The first failure ends
 * it, and no partial outputs are returned.
 */
#include "core/try.hpp"
#include "history/history_read.hpp"

#include <array>
#include <string_view>
#include <utility>
#include <variant>

namespace zv::history {

namespace {

// The order is also the position of each value when the options arrive as an array.
constexpr std::array<std::string_view, 3> kHistoryTraceOptionKeys = {"startFraction", "endFraction", "limit"};
constexpr std::array<std::string_view, 1> kHistoryDetailOptionKeys = {"inventoryOffset"};

}  // namespace

// Fields are read one after another and the first bad one ends the decoding, so a wrong
// startFraction hides a wrong limit.
std::expected<HistoryTraceWindow, core::JsonError> decode_history_trace_options(const core::Json& value) {
    auto record = ZV_TRY(core::Record::read(value, core::RecordShape{.name = "HistoryTraceOptions",
                                                              .fields = kHistoryTraceOptionKeys}));
    auto start = ZV_TRY(record.get<double>("startFraction"));
    auto end = ZV_TRY(record.get<double>("endFraction"));
    auto limit = ZV_TRY(record.get<std::uint64_t>("limit"));
    return HistoryTraceWindow{.start_fraction = start, .end_fraction = end, .limit = limit};
}

std::expected<std::uint64_t, core::JsonError> decode_history_detail_options(const core::Json& value) {
    auto record = ZV_TRY(core::Record::read(value, core::RecordShape{.name = "HistoryDetailOptions",
                                                              .fields = kHistoryDetailOptionKeys}));
    return record.get<std::uint64_t>("inventoryOffset");
}

HistoryViewer history_viewer_of(const telemetry::HistoricalDetailEnvelope& detail) {
    return HistoryViewer{.schema_version = detail.schema_version,
                         .contract = detail.contract,
                         .owner_id = detail.owner_id,
                         .session_id = detail.session_id,
                         .lap_id = detail.lap_id,
                         .sim = detail.sim,
                         .metadata_sha256 = detail.metadata_sha256,
                         .metadata_json = detail.metadata_json};
}

// Fills block, whole_trace and samples as the mode asks, and leaves viewer empty even for a detail
// read; history_viewer_of makes that value separately. compressed_bytes matters only for samples
// and detail.
std::expected<HistoryOutputs, LocalReadFailure> run_historical_lap_task(const HistoryReadMode& mode,
                                                                        const HistoryRef& ref,
                                                                        const DecodedLapBlob& decoded,
                                                                        std::uint64_t compressed_bytes,
                                                                        const telemetry::ReadBudget& budget,
                                                                        const core::OwnerScope& read_scope) {
    HistoryOutputs outputs;
    if (mode.kind == HistoryReadKind::trace) {
        if (!is_valid_trace_window(mode.window)) return std::unexpected(LocalReadFailure::invalid_data);
        auto block = ZV_TRY(build_history_trace(ref, decoded.samples, mode.window, budget, read_scope));
        outputs.block = std::move(block);
    }
    // The smallest point limit is enough here, because the summary below takes counts, state and
    // reason from the trace and none of its points.
    const HistoryTraceWindow whole_lap{.start_fraction = 0.0, .end_fraction = 1.0, .limit = kMinHistoryTracePoints};
    if (mode.whole_trace) {
        // The budget is tested on both sides of the walk, so an exhausted one stops the read
        // before the work starts, and one that runs out during it yields no summary.
        ZV_TRY(telemetry::check_read_budget(budget));
        auto whole = ZV_TRY(build_history_trace(ref, decoded.samples, whole_lap, budget, read_scope));
        ZV_TRY(telemetry::check_read_budget(budget));
        // The lap is read for its history only while the read is still its own.
        ZV_TRY(check_read_identity(budget, ref.scope, read_scope));
        // A reference into whole, which must stay alive until the summary is filled. std::get
        // throws if the block holds another alternative, so this relies on build_history_trace
        // giving a HistoryTrace.
        const auto& data = std::get<HistoryTrace>(whole.data);
        outputs.whole_trace = HistoryWholeTrace{.label = std::string(kWholeStoredTraceLabel),
                                                .start_fraction = whole_lap.start_fraction,
                                                .end_fraction = whole_lap.end_fraction,
                                                .observed_window_seconds = data.observed_window_seconds,
                                                .sample_count = data.sample_count,
                                                .observed_intervals = data.observed_intervals,
                                                .state = whole.state,
                                                .reason = whole.reason,
                                                .history = ref};
    }
    // Placed after the summary so that a trace read with the whole-trace flag returns both its
    // block and the summary.
    if (mode.kind == HistoryReadKind::trace) return outputs;
    // The document goes out only for a lap whose samples walk cleanly under
    // the read's identity.
    ZV_TRY(build_history_trace(ref, decoded.samples, whole_lap, budget, read_scope));
    // Reached only if the walk just above succeeded; its block is discarded. That walk also runs
    // when the flag has already caused one, so such a read goes over the samples twice before this
    // step.
    auto samples = ZV_TRY(build_history_samples(ref, decoded, compressed_bytes, budget, read_scope));
    outputs.samples = std::move(samples);
    return outputs;
}

}  // namespace zv::history
