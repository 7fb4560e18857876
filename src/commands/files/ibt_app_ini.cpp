/*
 * Turns the text of an ini file into two optional switches. The file reader loads at most a capped
 * number of bytes and hands them to the parser, which goes line by line and carries only one piece
 * of state, whether the current section is the wanted one. A file that cannot be opened gives the
 * same result as one that sets neither switch.
 */
#include "commands/files/ibt_app_ini.hpp"

#include "core/utf8.hpp"
#include "core/session_text.hpp"

#include <algorithm>
#include <fstream>
#include <string>

namespace zv::commands {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool equals_ascii_ignore_case(std::string_view a, std::string_view b) {
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    return std::ranges::equal(a, b, [&](char x, char y) { return lower(x) == lower(y); });
}

std::optional<bool> switch_value(std::string_view text) {
    // Cuts an inline comment before trimming, so " 1 ; on" gives "1". Without a semicolon, find
    // returns npos and the whole text is kept.
    text = core::trim(text.substr(0, text.find(';')));
    if (text == "1") return true;
    if (text == "0") return false;
    return std::nullopt;
}

}  // namespace

IracingTelemetryFlags parse_iracing_app_ini(std::string_view bytes) {
    const std::string text = core::to_utf8_lossy(bytes);
    IracingTelemetryFlags flags;
    bool in_misc = false;
    core::for_each_line(text, [&](std::string_view line) {
        if (line.starts_with(kByteOrderMark)) line.remove_prefix(kByteOrderMark.size());
        line = core::trim(line);
        if (line.empty() || line.starts_with('#') || line.starts_with(';')) return;
        if (line.starts_with('[')) {
            const auto close = line.find(']');
            // A header with no closing bracket, such as "[Misc", ends the current section and
            // opens none.
            in_misc = close != std::string_view::npos &&
                      equals_ascii_ignore_case(core::trim(line.substr(1, close - 1)), "Misc");
            return;
        }
        if (!in_misc) return;
        const auto equals = line.find('=');
        if (equals == std::string_view::npos) return;
        const std::string_view key = core::trim(line.substr(0, equals));
        const std::string_view value = line.substr(equals + 1);
        // A later line overwrites an earlier one even with an unusable value: "1" followed by
        // "yes" leaves the switch unset.
        if (equals_ascii_ignore_case(key, "irsdkEnableMem")) flags.memory = switch_value(value);
        if (equals_ascii_ignore_case(key, "irsdkEnableDisk")) flags.disk = switch_value(value);
    });
    return flags;
}

IracingTelemetryFlags read_iracing_app_ini(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::string bytes(kMaxAppIniBytes, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A file shorter than the buffer ends the read with the eof and fail bits set, which is the
    // normal case, so only the bad bit counts as an error.
    if (in.bad()) return {};
    const auto got = static_cast<std::size_t>(in.gcount());
    // A full read means the file is at least as long as the cap.
    if (got >= kMaxAppIniBytes) return {};
    bytes.resize(got);
    return parse_iracing_app_ini(bytes);
}

}  // namespace zv::commands
