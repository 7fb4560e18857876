/*
 * Converts an instant to a calendar date through the date library's zone lookup, and formats such
 * a date as text. local_date asks machine_zone for the zone on each call, so TZ is read anew every
 * time. A zone lookup that fails is caught here and falls through to the next choice.
 */
#include "sync/races/local_date.hpp"

#include "core/log.hpp"

#include <date/tz.h>
#include <fmt/format.h>

#include <cstdlib>
#include <exception>
#include <string_view>

namespace zv::sync {

namespace {

// None means UTC.
const date::time_zone* machine_zone() {
    if (const char* tz = std::getenv("TZ"); tz != nullptr) {
        std::string_view name(tz);
        // ":Europe/Paris" is looked up as "Europe/Paris", and a lone ":" counts as empty.
        if (name.starts_with(':')) name.remove_prefix(1);
        if (name.empty()) return nullptr;
        try {
            return date::locate_zone(name);
        } catch (const std::exception&) {
            // Not a zone of the database: the system's own setting decides.
        }
    }
    try {
        return date::current_zone();
    } catch (const std::exception& e) {
        core::log::logger<"sync::local_date">()->warn("Could not determine the local time zone; dates are UTC: {}",
                                                       e.what());
        return nullptr;
    }
}

}  // namespace

std::chrono::year_month_day local_date(core::WallTime t) {
    const auto seconds = std::chrono::floor<std::chrono::seconds>(t);
    std::chrono::sys_days day = std::chrono::floor<std::chrono::days>(seconds);
    if (const date::time_zone* zone = machine_zone()) {
        const auto local = zone->to_local(seconds);
        // The local day count is rewrapped as sys_days so it converts to a date: 23:30 UTC on 1
        // May in a UTC+2 zone gives 2 May.
        day = std::chrono::sys_days(std::chrono::floor<std::chrono::days>(local).time_since_epoch());
    }
    return std::chrono::year_month_day(day);
}

std::string date_text(std::chrono::year_month_day day) {
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(day.year()), static_cast<unsigned>(day.month()),
                       static_cast<unsigned>(day.day()));
}

}  // namespace zv::sync
