#include "app/preparation_commands.hpp"

#include "app/services.hpp"
#include "kernel/live_reads.hpp"
#include "live_host/live_service.hpp"

#include <expected>
#include <utility>
#include <variant>
#include <vector>

namespace zv::app {

namespace {

using core::async::Task;

constexpr CommandOwner kPreparationCommandOwner = CommandOwner::races;
constexpr const char* kLiveBusy = "liveBusy";

// The command takes no arguments.
std::expected<std::monostate, Json> no_preparation_args(const Invocation&) { return std::monostate{}; }

// Reads the kernel's lap-validity picture without waiting: a kernel busy
// stepping a frame answers "liveBusy" rather than holding the caller.
void lmu_preparation_diagnostics(Services& services, Invocation&& inv) {
    spawn_command_task(std::move(inv), no_preparation_args, [&services](std::monostate, Invocation&) -> Task<Reply> {
        const auto service = services.live.service.get();
        if (!service) co_return Json(nullptr);
        if (service->quitting()) co_return std::unexpected(Json(kLiveBusy));
        const auto& worker = service->analysis();
        if (!worker) co_return Json(nullptr);
        auto picture = kernel::try_read_lap_validity_diagnostics(*worker->kernel());
        if (!picture) co_return std::unexpected(Json(kLiveBusy));
        co_return std::move(*picture);
    });
}

}  // namespace

std::vector<CommandRow> preparation_command_rows() {
    return {
        {"lmu_preparation_diagnostics", kPreparationCommandOwner, ExecutionClass::task, lmu_preparation_diagnostics,
         {.summary = "The live lap-validity picture of the kernel: the lap in progress, the retained lap verdicts "
                     "(oldest first) and the outcome counters.",
          .answer = "{currentLap: u32 | null, currentInvalidated: bool | null, recent: {policy, lap, lapStartS, "
                    "lapEndS, validity, reason, nativeTimeMs, offTrack}[], "
                    "offTrackMeasured: bool, rigQualified: false, outcomes: {valid, observedInvalidation, "
                    "trackLimitsExceeded, nativeCountRejected, startNotObserved, coverageUnavailable, "
                    "closureUnattributed, timeWithheld, limitsNotPoliced, judgedUnpoliced}, limitsPoliced: bool | "
                    "null, gameInMenus: bool | null}, or null without live observation or laps; rejects with "
                    "\"liveBusy\" while the live data cannot be read at once"}},
    };
}

}  // namespace zv::app
