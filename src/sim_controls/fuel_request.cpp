/*
 * Turns a fuel request into a raw simulator setting, and checks the option labels of the pit menu.
 * The planner takes the litres to add, rounds them up to a grid point, then searches for the
 * smallest setting whose grid value reaches that point. The status report runs the same planner,
 * so its plannable flag agrees with a plan call made at the same time.
 */
#include "sim_controls/fuel_request.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/utf8.hpp"

namespace zv::sim_controls {

namespace {

// Bounds both the number of options and, exclusively, their type: 64 options of types 0 to 63 fit,
// type 64 does not.
constexpr std::size_t kMaxOptions = 64;
constexpr std::size_t kMaxOptionText = 80;

double rounded(double x, GridRounding mode) {
    switch (mode) {
        case GridRounding::down: return std::floor(x);
        case GridRounding::nearest: return std::round(x);
        case GridRounding::up: return std::ceil(x);
    }
    return std::numeric_limits<double>::quiet_NaN();
}

// The gap from |x| to the next float above it; for 100 that is 2^-17, about 0.0000076, so
// float_tolerance gives about 0.00003 there.
double ulp_as_float(double x) {
    const float f = std::abs(static_cast<float>(x));
    return static_cast<double>(std::nextafter(f, std::numeric_limits<float>::infinity()) - f);
}

}  // namespace

bool grid_valid(const FuelGrid& grid) {
    return std::isfinite(grid.step) && grid.step > 0.0 && grid.step <= kMaxFuelSetting && std::isfinite(grid.offset) &&
           grid.offset >= 0.0 && grid.offset < grid.step;
}

std::optional<double> grid_value(const FuelGrid& grid, std::uint32_t setting) {
    const double r = setting;
    // The grid point can fall below zero: step 2.5, offset 2 and setting 0, rounded down, give 2 -
    // 2.5 = -0.5, which becomes 0.
    const double value = std::max(0.0, grid.offset + grid.step * rounded((r - grid.offset) / grid.step, grid.rounding));
    return std::isfinite(value) ? std::optional(value) : std::nullopt;
}

double float_tolerance(double a, double b) {
    if (!std::isfinite(a) || !std::isfinite(b)) return std::numeric_limits<double>::infinity();
    return 4.0 * std::max(ulp_as_float(a), ulp_as_float(b));
}

double effective_target(const FuelRequest& request) {
    const double target = request.total ? request.requested_litres - request.current_fuel : request.requested_litres;
    // The target comes first because std::max then hands a NaN through, and the planner's finite
    // check can refuse it.
    return std::max(target, 0.0);
}

std::expected<FuelPlan, PlanRefusal> plan_fuel_amount(const std::optional<FuelRequest>& request, std::uint64_t stamp,
                                                     core::MonotonicTime now) {
    using enum PlanRefusal;
    // The stamp is compared before the deadline, so an expired request under another stamp reports
    // other_stamp.
    if (request && request->stamp != stamp) return std::unexpected(other_stamp);
    if (!request || now >= request->deadline) return std::unexpected(no_request);
    if (!request->ready[0] || !request->ready[1]) return std::unexpected(not_ready);
    if (request->confirmed && !request->replan) return std::unexpected(already_confirmed);
    if (!request->grid) return std::unexpected(not_ready);

    const FuelGrid& grid = *request->grid;
    const double target = effective_target(*request);
    if (!std::isfinite(target) || target <= 0.0 || target > kMaxFuelSetting || !grid_valid(grid)) {
        return std::unexpected(out_of_range);
    }
    // Rounds the target up to a grid point. With step 2.5 and offset 0, a target of 6 wants 7.5;
    // on a grid that rounds down, setting 7 gives 5 and setting 8 gives 7.5, so the plan is
    // setting 8.
    const double wanted = std::ceil((target - grid.offset) / grid.step) * grid.step + grid.offset;
    const auto highest = grid_value(grid, kMaxFuelSetting);
    if (!std::isfinite(wanted) || !highest || wanted > *highest) return std::unexpected(out_of_range);

    // The grid value never falls as the setting rises.
    std::uint32_t low = 1;
    std::uint32_t high = kMaxFuelSetting;
    // The top setting is known to reach `wanted`, so high always does too, and the loop ends with
    // both on the smallest setting that does.
    while (low < high) {
        const std::uint32_t mid = low + (high - low) / 2;
        const auto value = grid_value(grid, mid);
        if (!value) return std::unexpected(out_of_range);
        if (*value >= wanted) {
            high = mid;
        } else {
            low = mid + 1;
        }
    }
    const auto litres = grid_value(grid, low);
    if (!litres || *litres < wanted) return std::unexpected(out_of_range);
    return FuelPlan{*litres, float_tolerance(*litres, *litres), target, low};
}

FuelRequestStatus fuel_request_status(const FuelRequest& request, core::MonotonicTime now) {
    FuelRequestStatus status;
    status.total = request.total;
    status.requested_litres = request.requested_litres;
    status.live = now < request.deadline;
    status.current_fuel = request.current_fuel;
    status.target = effective_target(request);
    status.stamp = request.stamp;
    status.ready = request.ready;
    status.grid_state = request.grid ? "qualified" : "pendingWindows";
    status.mode_text = request.mode_text;
    status.reason_text = request.reason_text;
    status.plannable = plan_fuel_amount(request, request.stamp, now).has_value();
    status.replan = request.replan;
    status.deadline_passed = !status.live;
    return status;
}

std::optional<std::vector<LabelledOption>> labelled_options(const std::vector<LabelledOption>& options) {
    if (options.empty() || options.size() > kMaxOptions) return std::nullopt;
    std::vector<LabelledOption> sorted;
    sorted.reserve(options.size());
    for (const LabelledOption& option : options) {
        const std::string_view text = core::trim_white_space(option.text);
        if (option.type >= kMaxOptions || text.empty() || !core::is_valid_utf8(text) ||
            core::code_point_count(text) > kMaxOptionText || core::has_control_character(text)) {
            return std::nullopt;
        }
        sorted.push_back(option);
    }
    std::ranges::sort(sorted, {}, &LabelledOption::type);
    // Sorting has put equal types side by side, so comparing neighbours finds every repeat.
    if (std::ranges::adjacent_find(sorted, {}, &LabelledOption::type) != sorted.end()) return std::nullopt;
    return sorted;
}

}  // namespace zv::sim_controls
