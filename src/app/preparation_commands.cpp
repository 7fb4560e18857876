/*
 * Answers two argument-free commands about the live session without waiting on it: one turns the
 * published live status into a small JSON object of weather and fuel readings, the other passes on
 * the kernel's lap-validity picture. Both handlers look up the live service when their task runs
 * and answer null when there is none. The conditions travel from the published snapshot through
 * live_conditions_json to a log step, which remembers the shape of the last answer in a
 * process-wide atomic. The rows at the end tie the handlers to their command names.
 */
#include "app/preparation_commands.hpp"

#include "app/services.hpp"
#include "kernel/live_reads.hpp"
#include "observation/live_service.hpp"

#include "core/log.hpp"

#include <atomic>
#include <cmath>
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
        // A service that is stopping is a rejection here, whereas live_conditions answers null in
        // the same state.
        if (service->quitting()) co_return std::unexpected(Json(kLiveBusy));
        const auto& worker = service->analysis();
        // Without an analysis worker there is no kernel to ask, which counts as "nothing to show"
        // and not as busy.
        if (!worker) co_return Json(nullptr);
        auto picture = kernel::try_read_lap_validity_diagnostics(*worker->kernel());
        if (!picture) co_return std::unexpected(Json(kLiveBusy));
        co_return std::move(*picture);
    });
}

// One decimal, halves away from zero; negative zero written as 0.
core::Json one_decimal(double value) {
    // For example 21.25 becomes 212.5, rounds to 213 and gives 21.3. An input of -0.04 rounds to
    // negative zero, which compares equal to 0.0 and is replaced on the next line.
    const double rounded = std::round(value * 10.0) / 10.0;
    return core::Json(rounded == 0.0 ? 0.0 : rounded);
}

// Decides whether a channel's value may be used at all; callers check this before they touch the
// value. The finite test matters beyond the JSON, because converting a NaN or an infinity to the
// integer wetness would be undefined behaviour.
bool channel_read(const live::LiveChannelValue& channel) {
    return (channel.status == live::ChannelStatus::measured || channel.status == live::ChannelStatus::derived) &&
           std::isfinite(channel.value);
}

// What the last answer was: 0 null, 1 a session with nothing measured, 2 something measured.
std::atomic<std::uint8_t> g_live_conditions_shape{0};

// Logs a line only when the answer's shape differs from the previous one, so a front end that
// polls does not fill the log. The exchange stores the new shape and returns the old one in a
// single step, so of two tasks that see the same change just one logs it. The shape starts at 0,
// so a first null answer logs nothing.
void log_live_conditions_shape(const core::Json& answer) {
    const auto measured = [&] {
        // A const lookup cannot add a missing key, so a key listed here must be one that
        // live_conditions_json writes for any session, even if as null.
        for (const char* key : {"surface", "wetness", "trackTempC", "airTempC", "fuelL", "tankCapacityL"}) {
            if (!answer[key].is_null()) return true;
        }
        return answer["tankCapacityEstimated"].get<bool>();
    };
    // Null is tested first because measured() looks up fields that a null answer does not have. A
    // session whose channels are absent gives 1; one with just a fuel level gives 2.
    const std::uint8_t shape = answer.is_null() ? 0 : measured() ? 2 : 1;
    if (g_live_conditions_shape.exchange(shape) == shape) return;
    const auto& log = core::log::logger<"commands::preparations">();
    if (shape == 0) {
        core::log::event(log, core::log::Level::info, "[preparations] live conditions changed shape",
                         {{"surface", false}, {"track_temp", false}, {"tank", false}, {"tank_estimated", false}});
        return;
    }
    // The flags describe the moment of the change. A reading that turns up later, while the shape
    // stays 2, produces no further line.
    core::log::event(log, core::log::Level::info, "[preparations] live conditions changed shape",
                     {{"sim", answer["sim"].get_ref<const std::string&>()},
                      {"surface", !answer["surface"].is_null()},
                      {"track_temp", !answer["trackTempC"].is_null()},
                      {"tank", !answer["tankCapacityL"].is_null()},
                      {"tank_estimated", answer["tankCapacityEstimated"].get<bool>()}});
}

// The published status, never waiting for the live runtime: null while live
// observation stops or without a live session.
void live_conditions(Services& services, Invocation&& inv) {
    spawn_command_task(std::move(inv), no_preparation_args, [&services](std::monostate, Invocation&) -> Task<Reply> {
        const auto service = services.live.service.get();
        Json answer(nullptr);
        if (service && !service->quitting()) answer = live_conditions_json(service->published_live_snapshot());
        log_live_conditions_shape(answer);
        co_return answer;
    });
}

}  // namespace

// Writes every key with its "not read" value first and then overwrites those whose channel can be
// used, so callers find the same set of keys for any session.
core::Json live_conditions_json(const live::LiveStatusDto& status) {
    if (!status.session) return core::Json(nullptr);
    core::Json out = core::Json::object();
    // Any simulator other than lmu is reported as "iracing", so a further SimulatorKind needs its
    // own case here.
    out["sim"] = status.session->sim == core::SimulatorKind::lmu ? "lmu" : "iracing";
    out["surface"] = nullptr;
    out["wetness"] = nullptr;
    out["trackTempC"] = nullptr;
    out["airTempC"] = nullptr;
    out["fuelL"] = nullptr;
    out["tankCapacityL"] = nullptr;
    out["tankCapacityEstimated"] = false;
    if (!status.channels) return out;
    const auto& wetness = status.channels->track_wetness;
    if (channel_read(wetness)) {
        // Level 2 gives "dry" with wetness 2, and level 3 gives "wet" with wetness 3.
        out["surface"] = wetness.value >= 3 ? "wet" : "dry";
        out["wetness"] = static_cast<std::uint8_t>(wetness.value);
    }
    if (channel_read(status.channels->track_temp_c)) out["trackTempC"] = one_decimal(status.channels->track_temp_c.value);
    if (channel_read(status.channels->air_temp_c)) out["airTempC"] = one_decimal(status.channels->air_temp_c.value);
    const auto& fuel = status.channels->fuel_litres;
    if (channel_read(fuel)) out["fuelL"] = one_decimal(fuel.value);
    const auto& tank = status.channels->fuel_capacity_litres;
    // A capacity of zero or less stays null even when its channel counts as read. A fuel level of
    // 0 is passed on, since an empty tank is a real reading.
    if (channel_read(tank) && tank.value > 0) {
        out["tankCapacityL"] = one_decimal(tank.value);
        out["tankCapacityEstimated"] = tank.status == live::ChannelStatus::derived;
    }
    return out;
}

// The answer texts spell out the JSON by hand, so a key changed in live_conditions_json has to be
// changed here too.
std::vector<CommandRow> preparation_command_rows() {
    return {
        {"live_conditions", kPreparationCommandOwner, ExecutionClass::task, live_conditions,
         {.summary = "The track and fuel conditions of the live session as the live frame carries them; readings "
                     "it does not carry are null.",
          .answer = "{sim: \"iracing\" | \"lmu\", surface: \"dry\" | \"wet\" | null, wetness: u8 | null, "
                    "trackTempC: number | null, airTempC: number | null, fuelL: number | null, tankCapacityL: "
                    "number | null, tankCapacityEstimated: bool}, or null without a live session"}},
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
