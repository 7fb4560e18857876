/*
 * Adapts the live service to the kernel's live computations. live_read_source wraps the service as
 * callbacks and a kernel pointer, each read hands that source and the caller's budget to one
 * kernel function, and as_live_reply turns the kernel's failure into a live command error.
 */
#include "observation/live_analysis_reads.hpp"

#include "kernel/scoring/scoring_spatial.hpp"
#include "observation/live_commands.hpp"

namespace zv::observation {

namespace {

LiveJsonResult as_live_reply(std::expected<core::Json, kernel::LiveReadFailure> result) {
    if (result) return std::move(*result);
    // Only a missed deadline keeps its own error; the other kernel failures become source_error.
    return std::unexpected(result.error() == kernel::LiveReadFailure::deadline_exceeded
                               ? LiveCommandError::deadline_exceeded
                               : LiveCommandError::source_error);
}

}  // namespace

kernel::LiveReadSource live_read_source(LiveService& service) {
    kernel::LiveReadSource source;
    // The callback borrows the service by reference, so the source must not outlive it. The reason
    // for a failed status read is dropped here, and the kernel sees only an absent status.
    source.read_status = [&service]() -> std::optional<live::LiveStatusDto> {
        LiveStatusResult status = read_live_snapshot(service);
        if (!status) return std::nullopt;
        return std::move(*status);
    };
    source.kernel = service.analysis() ? service.analysis()->kernel().get() : nullptr;
    // Without a clock, now_us stays unset.
    if (const auto& clock = service.clock()) {
        source.now_us = [clock] { return clock->now_us(); };
    }
    return source;
}

LiveJsonResult read_live_analysis_blocks(LiveService& service, const telemetry::ReadBudget& budget) {
    return as_live_reply(kernel::compute_live_analysis_blocks(live_read_source(service), budget));
}

LiveJsonResult read_live_observed_population(LiveService& service, const kernel::AnalysisHostState& host,
                                             std::uint64_t captured, const telemetry::ReadBudget& budget) {
    // The host's revision goes in beside the captured value, so the computation can tell whether
    // the host moved on in the meantime.
    return as_live_reply(
        kernel::compute_live_observed_population(live_read_source(service), budget, host.revision, captured));
}

LiveJsonResult read_live_scoring_spatial_window(LiveService& service, const kernel::AnalysisHostState& host,
                                                std::uint64_t captured, const telemetry::ReadBudget& budget) {
    return as_live_reply(
        kernel::compute_live_scoring_window(live_read_source(service), budget, host.revision, captured));
}

}  // namespace zv::observation
