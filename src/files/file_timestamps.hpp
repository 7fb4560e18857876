#pragma once

// When a telemetry file's session started, as far as the file's name and
// modification time tell, for files whose own header carries no usable start;
// and the JSON parameters that go with each telemetry parse error to the front
// end. Both file families use them.
//
// A date and time in a file name is wall-clock time of the driver's computer.
// Every user of it converts it through file_derived_session_start with the
// same time zone, so a start stored from it can later be recognised as
// file-derived again, also for drivers outside UTC.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "telemetry/parse_error.hpp"

namespace date {
class time_zone;
}

namespace zv::files {

// A calendar date and time of day from a file name, in no time zone.
struct FileNameTimestamp {
    std::int32_t year = 0;
    std::uint32_t month = 0;
    std::uint32_t day = 0;
    std::uint32_t hour = 0;
    std::uint32_t minute = 0;
    std::uint32_t second = 0;

    bool operator==(const FileNameTimestamp&) const = default;
};

// The last "YYYY-MM-DD" of the file name, with an optional time "HH-MM-SS"
// after a blank, "_" or "T" (time parts split by "-", ".", "_" or ":"); none
// for a date that does not exist or a time out of range.
std::optional<FileNameTimestamp> filename_timestamp(const std::filesystem::path& path);

// The file's modification time when its year lies from 2008 to 2100.
std::optional<core::WallTime> file_modified_start(const std::filesystem::path& path);

// Session starts outside these years are taken as unset.
bool is_session_start_year(core::WallTime t);

// The time zone whose wall clock the simulator wrote file names in.
class WallClockZone {
public:
    // The computer's own zone: TZ when it names a known zone, else the
    // system's configured zone, else UTC.
    static WallClockZone machine();
    // A zone of the time-zone database by name ("Europe/Berlin"); none when unknown.
    static std::optional<WallClockZone> named(std::string_view name);
    static WallClockZone utc();

    // The instant the wall-clock time names. Of a time that occurs twice (the
    // hour repeated when clocks go back) the earlier; none for a time that
    // never occurs (the hour skipped when clocks go forward).
    std::optional<core::WallTime> to_utc(const FileNameTimestamp& local) const;

private:
    explicit WallClockZone(const date::time_zone* zone) : zone_(zone) {}
    const date::time_zone* zone_;  // null: UTC
};

// The file-name timestamp read in `zone` when it names an instant from 2008
// to 2100, else the modification time; none when neither serves.
std::optional<core::WallTime> file_derived_session_start(const std::filesystem::path& path,
                                                         const WallClockZone& zone);

// The parameters of the error's user text: {"laps", "limit"}, {"minMs"},
// {"channel"}, {"lap", "dimension", "actual", "limit"}, or {} for the cases
// without any.
core::Json parse_error_context(const telemetry::TelemetryParseError& error);

}  // namespace zv::files
