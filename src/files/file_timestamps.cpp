/*
 * Works out a session start from a file's name or modification time, and separately turns parse
 * errors into JSON parameters. file_derived_session_start drives the first part:
 * filename_timestamp reads the date, WallClockZone::to_utc makes it an instant, and
 * is_session_start_year bounds it. A failure at one of these steps leads to file_modified_start,
 * which applies the same year check.
 */
#include "files/file_timestamps.hpp"

#include <array>
#include <cstdlib>
#include <exception>
#include <memory>
#include <system_error>

#include <date/date.h>
#include <date/tz.h>
#include <re2/re2.h>

#include "core/log_fmt.hpp"
#include "core/utf8.hpp"

namespace zv::files {

namespace {

using Json = core::Json;

using core::log::logger;

// Both statics are set up once, on the first call, so a pattern that does not compile ends the
// process there instead of quietly matching nothing. The time group is optional as a whole:
// "2024-05-01_18-30" has no seconds and yields the date alone.
const RE2& timestamp_pattern() {
    static const RE2 pattern(R"((\d{4})-(\d{2})-(\d{2})(?:[ _T](\d{2})[-._:](\d{2})[-._:](\d{2}))?)");
    static const bool compiled = [] {
        if (pattern.ok()) return true;
        core::log::event(logger<"parsing">(), core::log::Level::error, "Invalid regex for filename timestamp extraction");
        std::abort();
    }();
    (void)compiled;
    return pattern;
}

// Checks nothing itself: the callers pass groups matched as at most four digits, so neither a
// stray character nor an overflow can occur. An empty group gives 0.
std::uint32_t digits(const std::string& text) {
    std::uint32_t value = 0;
    for (const char c : text) value = value * 10 + static_cast<std::uint32_t>(c - '0');
    return value;
}

// Joins the lambdas into one visitor; the using-declaration puts their call operators into one
// overload set, without which the call would be ambiguous.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

}  // namespace

std::optional<FileNameTimestamp> filename_timestamp(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    if (name.empty() || !core::is_valid_utf8(name)) return std::nullopt;

    // The last match wins: names often carry an older date before the recording's own.
    re2::StringPiece rest(name);
    std::string y, mo, d, h, mi, sec;
    std::optional<std::array<std::string, 6>> last;
    // Each match is cut off the front of the rest, so the loop ends. A match without a time sets
    // h, mi and sec to empty, so no time from an earlier match is carried over. In
    // "2023-01-01_2024-05-01_18-30-00" the second round wins, with 18:30:00.
    while (RE2::FindAndConsume(&rest, timestamp_pattern(), &y, &mo, &d, &h, &mi, &sec)) {
        last = std::array<std::string, 6>{y, mo, d, h, mi, sec};
    }
    if (!last) return std::nullopt;
    const auto& [ly, lmo, ld, lh, lmi, ls] = *last;

    FileNameTimestamp t;
    t.year = static_cast<std::int32_t>(digits(ly));
    t.month = digits(lmo);
    t.day = digits(ld);
    const date::year_month_day ymd{date::year{t.year}, date::month{t.month}, date::day{t.day}};
    // Only the last match is judged: if it is, say, 2024-02-30, the result is none, even when an
    // earlier date in the name was good.
    if (!ymd.ok()) return std::nullopt;
    // A date without a time stands for midnight, the default of the fields.
    if (!lh.empty()) {
        t.hour = digits(lh);
        t.minute = digits(lmi);
        t.second = digits(ls);
        if (t.hour > 23 || t.minute > 59 || t.second > 59) return std::nullopt;
    }
    return t;
}

bool is_session_start_year(core::WallTime t) {
    // The year is that of the UTC date, and floor rounds down also for instants before 1970.
    const date::year_month_day ymd{date::floor<date::days>(t)};
    return ymd.year() >= date::year{2008} && ymd.year() <= date::year{2100};
}

std::optional<core::WallTime> file_modified_start(const std::filesystem::path& path) {
    std::error_code error;
    // The overload with an error code makes a missing or unreadable file a plain "none" instead of
    // an exception.
    const auto modified = std::filesystem::last_write_time(path, error);
    if (error) return std::nullopt;
    const auto t = std::chrono::time_point_cast<core::WallTime::duration>(std::chrono::file_clock::to_sys(modified));
    if (!is_session_start_year(t)) return std::nullopt;
    return t;
}

WallClockZone WallClockZone::utc() {
    return WallClockZone(nullptr);
}

std::optional<WallClockZone> WallClockZone::named(std::string_view name) {
    try {
        // The lookup throws for an unknown name, which becomes "none" here.
        return WallClockZone(date::locate_zone(name));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

WallClockZone WallClockZone::machine() {
    if (const char* tz = std::getenv("TZ"); tz != nullptr) {
        std::string_view name(tz);
        // ":Europe/Berlin" is looked up as "Europe/Berlin". A value the database does not know
        // falls through to the system's zone below.
        if (name.starts_with(':')) name.remove_prefix(1);
        if (name.empty()) return utc();  // an empty TZ means UTC
        if (auto zone = named(name)) return *zone;
    }
    try {
        return WallClockZone(date::current_zone());
    } catch (const std::exception& e) {
        core::log::event(logger<"parsing">(), core::log::Level::warn,
                         std::string("Could not determine the local time zone; reading file-name times as UTC: ") +
                             e.what());
        return utc();
    }
}

std::optional<core::WallTime> WallClockZone::to_utc(const FileNameTimestamp& local) const {
    const date::local_seconds wall =
        date::local_days{date::year{local.year} / date::month{local.month} / date::day{local.day}} +
        std::chrono::hours{local.hour} + std::chrono::minutes{local.minute} + std::chrono::seconds{local.second};
    // UTC is wall time minus the zone's offset: 18:30 at an offset of +2 h becomes 16:30.
    const auto to_sys = [&](std::chrono::seconds offset) {
        return core::WallTime(std::chrono::duration_cast<core::WallTime::duration>(wall.time_since_epoch() - offset));
    };
    if (zone_ == nullptr) return to_sys(std::chrono::seconds{0});
    date::local_info info;
    try {
        info = zone_->get_info(wall);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    switch (info.result) {
        case date::local_info::unique:
            return to_sys(info.first.offset);
        case date::local_info::ambiguous:
            // When Berlin's clocks go back, 02:30 occurs at +2 h and at +1 h, which gives 00:30
            // and 01:30 UTC; 00:30 is returned.
            return std::min(to_sys(info.first.offset), to_sys(info.second.offset));
        case date::local_info::nonexistent:
            break;
    }
    return std::nullopt;
}

std::optional<core::WallTime> file_derived_session_start(const std::filesystem::path& path,
                                                         const WallClockZone& zone) {
    if (const auto stamp = filename_timestamp(path)) {
        if (const auto start = zone.to_utc(*stamp); start && is_session_start_year(*start)) return start;
    }
    return file_modified_start(path);
}

core::Json parse_error_context(const telemetry::TelemetryParseError& error) {
    Json context = Json::object();
    // Every error type has its own handler and there is no catch-all, so a type added to the
    // variant fails to compile until it is handled here.
    std::visit(Overloaded{
                   [&](const telemetry::TooManyLaps& e) {
                       context["laps"] = e.laps;
                       context["limit"] = e.limit;
                   },
                   [&](const telemetry::LapsTooShort& e) { context["minMs"] = std::uint64_t{e.min_ms}; },
                   [&](const telemetry::RequiredChannelMissing& e) { context["channel"] = e.channel; },
                   [&](const telemetry::LapTooLarge& e) {
                       context["lap"] = e.lap >= 0 ? Json(static_cast<std::uint64_t>(e.lap)) : Json(e.lap);
                       context["dimension"] = e.dimension;
                       context["actual"] = e.actual;
                       context["limit"] = e.limit;
                   },
                   [](const telemetry::NoValidLaps&) {},
                   [](const telemetry::AllPitLaps&) {},
                   [](const telemetry::MemoryCeilingExceeded&) {},
               },
               error);
    return context;
}

}  // namespace zv::files
