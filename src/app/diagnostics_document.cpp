/*
 * Builds the diagnostics text in three passes: pick the daily logs of three local days, read them
 * from the newest line back until the size budget is spent, then write what was kept, oldest
 * first, under a fixed header. Each line is cut and redacted before its size is counted, so the
 * budget measures the text that goes out. The engineer turns are picked from the redacted lines,
 * so they stand twice in the document, and the second copy is not charged to the budget.
 */
#include "app/diagnostics_document.hpp"

#include "app/build_settings.hpp"
#include "app/log_outputs.hpp"
#include "core/atomic_file.hpp"
#include "core/json.hpp"
#include "core/redact.hpp"
#include "core/utf8.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

namespace zv::app {

namespace {

using std::chrono::sys_days;

// Compared whole and by exact case with the message of a log line, so a reworded log message drops
// out of the engineer turns section until it is changed here too.
constexpr std::array<std::string_view, 6> kEngineerTurnMessages = {
    "engineer turn trace",    "engineer turn ended",   "engineer turn ended without completion",
    "engineer turn degraded", "engineer turn refused", "engineer model admission stage",
};

struct DiagnosticsLogFile {
    sys_days date;
    std::filesystem::path path;
    std::vector<std::string> kept;  // newest first while reading
};

// The UTC offset at the end of an RFC 3339 text ("Z" or "+HH:MM"); none for
// another ending.
std::optional<std::chrono::minutes> rfc3339_offset(std::string_view text) {
    if (text.ends_with('Z') || text.ends_with('z')) return std::chrono::minutes{0};
    // Without this test the subtraction below would wrap for a short text and `substr` would
    // throw.
    if (text.size() < 6) return std::nullopt;
    const auto tail = text.substr(text.size() - 6);
    const auto digit = [&tail](std::size_t i) { return tail[i] >= '0' && tail[i] <= '9'; };
    if ((tail[0] != '+' && tail[0] != '-') || tail[3] != ':' || !digit(1) || !digit(2) || !digit(4) || !digit(5)) {
        return std::nullopt;
    }
    const int hours = (tail[1] - '0') * 10 + (tail[2] - '0');
    const int minutes = (tail[4] - '0') * 10 + (tail[5] - '0');
    // "-05:30" gives 5 hours and 30 minutes, so 330, returned as -330.
    const std::chrono::minutes offset{hours * 60 + minutes};
    return tail[0] == '-' ? -offset : offset;
}

std::optional<sys_days> log_name_date(std::string_view name) {
    // The fixed positions below are read without a check of their own, so the name test has to
    // come first.
    if (!is_daily_log_name(name)) return std::nullopt;
    const auto number = [name](std::size_t at, std::size_t length) {
        int value = 0;
        for (std::size_t i = at; i < at + length; ++i) value = value * 10 + (name[i] - '0');
        return value;
    };
    // A name with "2024-03-09" from position 8 on gives 2024, 3 and 9.
    const std::chrono::year_month_day date{std::chrono::year{number(8, 4)},
                                           std::chrono::month{static_cast<unsigned>(number(13, 2))},
                                           std::chrono::day{static_cast<unsigned>(number(16, 2))}};
    // Digits alone can spell a day that does not exist: without this test 2024-02-30 would become
    // 1 March.
    if (!date.ok()) return std::nullopt;
    return sys_days{date};
}

// The daily logs dated from `first` to `last`, oldest first. Only regular
// files: a folder, a link or anything else under such a name is passed over.
std::vector<DiagnosticsLogFile> select_log_files(const std::filesystem::path& folder, sys_days first, sys_days last) {
    std::vector<DiagnosticsLogFile> files;
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    // A folder that is missing or cannot be opened gives an empty list, and the document then
    // holds little more than its header.
    if (ec) return files;
    for (const auto& entry : it) {
        const std::string name = entry.path().filename().string();
        // The name is written into the document later, so one that is not UTF-8 is passed over.
        if (!core::is_valid_utf8(name)) continue;
        const auto date = log_name_date(name);
        if (!date || *date < first || *date > last) continue;
        std::error_code status_ec;
        // `symlink_status` describes the entry itself; `status` would follow a link and report the
        // type of its target.
        const auto type = entry.symlink_status(status_ec).type();
        if (status_ec || type != std::filesystem::file_type::regular) continue;
        files.push_back(DiagnosticsLogFile{*date, entry.path(), {}});
    }
    // The path settles the order of two files with the same date, since a directory listing comes
    // in no fixed order.
    std::ranges::sort(files, [](const auto& a, const auto& b) {
        return a.date != b.date ? a.date < b.date : a.path < b.path;
    });
    return files;
}

// Opened as the log writer opens it: a link or FIFO swapped in since the
// listing is not followed or waited on.
std::optional<std::string> read_log_text(const std::filesystem::path& path) {
    auto text = core::read_file_limited(path, std::numeric_limits<std::size_t>::max(), {.regular_only = true});
    // One invalid byte anywhere leaves out the whole file, so the later steps can cut and redact
    // without checking the encoding again.
    if (!text || !core::is_valid_utf8(*text)) return std::nullopt;
    return std::move(*text);
}

bool is_blank_line(std::string_view line) {
    return line.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos;
}

// A JSON object goes through the structural redaction and is written again
// compact; any other line (also one the cut left unreadable) as text.
std::string redact_log_line(std::string_view line, std::string_view salt) {
    if (auto value = core::parse_strict(line); value && value->is_object()) {
        return core::write_json(core::redact_json_value(*value, salt));
    }
    return core::redact_text(salt, line);
}

// Parses the line again after redaction and looks for a string at "message" inside the object
// "fields". A text line, or a JSON line the cut has broken, does not count as a turn.
bool is_engineer_turn_line(std::string_view line) {
    const auto value = core::parse_strict(line);
    if (!value || !value->is_object()) return false;
    const auto fields = value->find("fields");
    if (fields == value->end() || !fields->is_object()) return false;
    const auto message = fields->find("message");
    if (message == fields->end() || !message->is_string()) return false;
    return std::ranges::find(kEngineerTurnMessages, message->get_ref<const std::string&>()) !=
           kEngineerTurnMessages.end();
}

// Newest file first and, in each, the last line first, until the budget is
// spent; returns the files that were read, each with its kept lines.
std::vector<DiagnosticsLogFile> read_kept_lines(std::vector<DiagnosticsLogFile> files, std::string_view salt) {
    std::vector<DiagnosticsLogFile> read;
    std::size_t remaining = kDiagnosticsLogBudget;
    bool spent = false;
    for (auto file = files.rbegin(); file != files.rend() && !spent; ++file) {
        const auto text = read_log_text(file->path);
        if (!text) continue;
        std::vector<std::string_view> lines;
        for (std::size_t start = 0; start < text->size();) {
            // The last line may lack a line feed, so the end is capped at the text size. A text
            // that ends in a line feed adds no empty line after it.
            const std::size_t end = std::min(text->find('\n', start), text->size());
            lines.emplace_back(text->data() + start, end - start);
            start = end + 1;
        }
        for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
            std::string_view line = *it;
            if (line.ends_with('\r')) line.remove_suffix(1);
            if (is_blank_line(line)) continue;
            // The cut falls on a character boundary at or below the limit, so the redaction still
            // gets whole UTF-8 characters.
            line = line.substr(0, core::utf8_floor_boundary(line, kDiagnosticsLineBytes));
            std::string redacted = redact_log_line(line, salt);
            // The line feed counts too: with 100 bytes left a line of 99 fits and leaves 0, while
            // one of 100 ends the reading. The test must precede the subtraction, as `remaining`
            // is unsigned and would wrap. Shorter older lines are not tried afterwards, so what is
            // kept has no gap at this point.
            if (redacted.size() >= remaining) {
                spent = true;
                break;
            }
            remaining -= redacted.size() + 1;
            file->kept.push_back(std::move(redacted));
        }
        std::ranges::reverse(file->kept);
        // Also reached when the budget ran out on the first line, so a file can be listed with 0
        // lines. Files after that one are neither read nor listed.
        read.push_back(std::move(*file));
    }
    std::ranges::reverse(read);
    return read;
}

}  // namespace

std::string build_diagnostics_document(const std::filesystem::path& log_folder, core::WallTime exported_at,
                                       std::string_view exported_at_text, std::string_view redaction_salt) {
    // An ending that is not an offset counts as UTC.
    const auto offset = rfc3339_offset(exported_at_text).value_or(std::chrono::minutes{0});
    // 23:30 UTC on 9 March with "+02:00" is 01:30 on 10 March, so the files of 8, 9 and 10 March
    // are chosen.
    const sys_days today = std::chrono::floor<std::chrono::days>(exported_at + offset);
    const auto files = read_kept_lines(select_log_files(log_folder, today - std::chrono::days{2}, today),
                                       redaction_salt);

    // Views into the strings of `files`, which must stay unchanged until the document is written.
    std::vector<std::string_view> turn_lines;
    for (const auto& file : files) {
        for (const auto& line : file.kept) {
            if (is_engineer_turn_line(line)) turn_lines.push_back(line);
        }
    }

    std::string out;
    const auto line = [&out](std::string_view text) {
        out += text;
        out += '\n';
    };
    line("ZARNEL DIVUVED DIAGNOSTICS");
    line("format: 1");
    line("generated_at: " + std::string(exported_at_text));
    line("app_version: " + std::string(build::kVersion));
    line("environment: production");
    line("platform: windows");
    line("days: 3");
    line("redaction: tokens, credentials, account details, file paths and identifiers removed; no telemetry and no "
         "conversations are included");
    for (const auto& file : files) {
        // The count is of kept lines, not of the lines in the file on disk.
        line("file: " + file.path.filename().string() + " (" + std::to_string(file.kept.size()) + " lines)");
    }
    line("");
    line("=== ENGINEER TURNS (" + std::to_string(turn_lines.size()) + " lines) ===");
    for (const auto turn : turn_lines) line(turn);
    for (const auto& file : files) {
        line("");
        line("=== LOG " + file.path.filename().string() + " ===");
        for (const auto& kept : file.kept) line(kept);
    }
    return out;
}

}  // namespace zv::app
