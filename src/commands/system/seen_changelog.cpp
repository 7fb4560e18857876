/*
 * Reads and advances a version marker held as an encrypted setting. Both coroutines take the
 * database lock first and fetch the marker through stored_marker, which also parses the stored
 * text; a text that fails to parse is treated like an absent marker. Recording parses the incoming
 * version, compares the two number lists and writes only on a strictly greater result. The setting
 * holds the version's text with its suffix, while the ordering uses the numbers alone.
 */
#include "commands/system/seen_changelog.hpp"

#include "core/json.hpp"

#include <algorithm>
#include <charconv>
#include <utility>

namespace zv::commands {

namespace {

constexpr std::size_t kLongestVersion = 64;
constexpr std::size_t kMostVersionNumbers = 4;

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool suffix_character(char c) {
    return ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.';
}

// The stored marker's text and numbers; none for anything that is not a
// version, and for a setting that cannot be read or opened.
std::optional<std::pair<std::string, std::vector<std::uint64_t>>> stored_marker(
    storage::Connection& connection, const storage::MachineIdSource& machine_id) {
    auto stored = storage::read_encrypted_setting(connection, kSeenChangelogVersionKey, machine_id);
    if (!stored || !*stored) return std::nullopt;
    auto numbers = parse_seen_version(**stored);
    if (!numbers) return std::nullopt;
    return std::pair{std::move(**stored), std::move(*numbers)};
}

}  // namespace

std::optional<std::vector<std::uint64_t>> parse_seen_version(std::string_view text) {
    if (text.empty() || text.size() > kLongestVersion) return std::nullopt;
    std::string_view core_part = text;
    // Cuts at the first "-" or "+": "1.2.3-beta.1" gives the core "1.2.3" and the suffix "beta.1".
    // A "+" inside the suffix is refused, so "1.0-a+b" is not a version, and neither is "1.0-"
    // with nothing after the cut.
    if (const std::size_t cut = text.find_first_of("-+"); cut != std::string_view::npos) {
        const std::string_view suffix = text.substr(cut + 1);
        if (suffix.empty() || !std::all_of(suffix.begin(), suffix.end(), suffix_character)) return std::nullopt;
        core_part = text.substr(0, cut);
    }
    std::vector<std::uint64_t> numbers;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = core_part.find('.', start);
        const std::string_view part = core_part.substr(start, dot == std::string_view::npos ? dot : dot - start);
        // The empty check catches a leading, doubled or trailing dot: for "1." the second pass
        // starts at the end of the text and finds an empty part.
        if (part.empty() || !std::all_of(part.begin(), part.end(), ascii_digit)) return std::nullopt;
        std::uint64_t value = 0;
        const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
        // Digits alone can still overflow: 18446744073709551616 is one past the largest 64-bit
        // value, so from_chars reports an error and the text is refused.
        if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
        numbers.push_back(value);
        if (numbers.size() > kMostVersionNumbers) return std::nullopt;
        if (dot == std::string_view::npos) return numbers;
        start = dot + 1;
    }
}

std::strong_ordering compare_seen_versions(const std::vector<std::uint64_t>& a, const std::vector<std::uint64_t>& b) {
    for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        const std::uint64_t left = i < a.size() ? a[i] : 0;
        const std::uint64_t right = i < b.size() ? b[i] : 0;
        // Numbers decide, not text: 1.10 against 1.9 ties on the first position, then 10 beats 9.
        if (const auto order = left <=> right; order != 0) return order;
    }
    return std::strong_ordering::equal;
}

core::async::Task<CommandReply> get_seen_changelog_version(storage::LocalDatabase database,
                                                           storage::MachineIdSource machine_id) {
    auto lock = co_await database.lock_async();
    const auto marker = stored_marker(*lock, machine_id);
    co_return marker ? core::Json(marker->first).dump() : std::string(kNullReply);
}

core::async::Task<CommandReply> record_seen_changelog_version(storage::LocalDatabase database, std::string version,
                                                              storage::MachineIdSource machine_id) {
    auto lock = co_await database.lock_async();
    const auto numbers = parse_seen_version(version);
    if (!numbers) co_return std::unexpected(std::string("Not a version"));
    // Under the one lock from the read to the write: two calls cannot both write.
    if (auto marker = stored_marker(*lock, machine_id);
        marker && compare_seen_versions(*numbers, marker->second) != std::strong_ordering::greater) {
        // Answers the stored text, not the argument: with "1.2" stored, both "1.2.0" and
        // "1.2-beta" compare equal, nothing is written and the reply is "1.2".
        co_return core::Json(marker->first).dump();
    }
    if (auto written = storage::write_encrypted_setting(*lock, kSeenChangelogVersionKey, version, machine_id);
        !written) {
        co_return std::unexpected(std::move(written.error()));
    }
    co_return core::Json(version).dump();
}

}  // namespace zv::commands
