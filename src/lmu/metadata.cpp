/*
 * Turns a recording's key/value metadata table into the session header the rest of the import
 * works from. Lookups run through a single query restricted to a fixed key list, and a failed
 * query, a missing row, a null or an empty text all come back as no value. The header builder
 * therefore never fails: it supplies a default where a field needs one and leaves the others
 * unset. The table check is stricter and keeps an engine failure apart from a table that is not
 * there.
 */
#include "lmu/internal/metadata.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/format.h>

#include "core/utf8.hpp"
#include "files/session_facts.hpp"

namespace zv::lmu {

namespace {

// Only these keys are ever asked for, so that a file cannot steer the reader
// to anything else it carries.
constexpr std::array<std::string_view, 10> kAllowedKeys = {
    "TrackName", "TrackLayout", "CarName",           "CarClass",    "SessionType",
    "RecordingTime", "DriverName", "WeatherConditions", "SessionTime", "Version",
};

// The first text of the first row, if the statement gives one.
std::optional<std::string> first_text(std::expected<engine::Result, std::string> result) {
    if (!result || result->column_count() < 1 || !result->check_kind(0, engine::ValueKind::text)) return std::nullopt;
    for (;;) {
        auto chunk = result->next_chunk();
        if (!chunk || !*chunk) return std::nullopt;
        const engine::Chunk& c = **chunk;
        // An empty chunk does not end the result, so the loop asks for the next one; only a null
        // chunk or an error does.
        if (c.size() == 0) continue;
        if (c.is_null(0, 0)) return std::nullopt;
        return std::string(c.text(0, 0));
    }
}

}  // namespace

std::optional<std::string> read_lmu_metadata_value(engine::Connection& connection, std::string_view key) {
    // A key outside the list gets no value and no query is run.
    if (std::find(kAllowedKeys.begin(), kAllowedKeys.end(), key) == kAllowedKeys.end()) return std::nullopt;
    auto value = first_text(connection.query("SELECT value FROM metadata WHERE key = ? LIMIT 1", {key}));
    if (value && value->empty()) return std::nullopt;
    return value;
}

// The match is on the bare table name, so a base table in any schema counts, while a view of that
// name does not.
std::expected<bool, LmuParseError> lmu_table_exists(engine::Connection& connection, std::string_view table) {
    auto result = connection.query(
        "SELECT COUNT(*) FROM information_schema.tables WHERE table_name = ? AND table_type = 'BASE TABLE'", {table});
    const auto fail = [&](std::string_view message) -> std::expected<bool, LmuParseError> {
        return std::unexpected(DuckDb{fmt::format("{}: {}", table, message)});
    };
    if (!result) return fail(result.error());
    if (auto kind = result->check_kind(0, engine::ValueKind::real); !kind) return fail(kind.error());
    auto chunk = result->next_chunk();
    if (!chunk) return fail(chunk.error());
    if (!*chunk || (*chunk)->size() == 0 || (*chunk)->is_null(0, 0)) return false;
    auto count = (*chunk)->real(0, 0);
    if (!count) return fail(count.error());
    return *count > 0;
}

std::string lmu_session_type(std::string_view text) {
    std::string lower(text);
    // The character goes through unsigned char because std::tolower is undefined for negative
    // values, which bytes above 127 can be.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    static constexpr std::pair<std::string_view, std::string_view> rules[] = {
        {"practice", "practice"}, {"test", "test"},      {"qualif", "qualify"},  {"race", "race"},
        {"heat", "race"},         {"warmup", "warmup"},  {"warm up", "warmup"},
    };
    // The first needle found wins, so the order of the rules matters: "Test Race" gives "test",
    // and "Heat 2" gives "race". Text that matches nothing counts as practice.
    for (const auto& [needle, type] : rules) {
        if (lower.find(needle) != std::string::npos) return std::string(type);
    }
    return "practice";
}

files::SessionFacts read_lmu_session_header(engine::Connection& connection,
                                             const std::filesystem::path& source_path) {
    files::SessionFacts header;
    if (auto track = read_lmu_metadata_value(connection, "TrackName")) {
        header.track_name = std::move(*track);
    } else {
        // Files are named "<track>_<session>_<date>"; the part before the first "_" is the track.
        const std::string stem = source_path.stem().string();
        if (!stem.empty() && core::is_valid_utf8(stem)) {
            // Without a "_" the find gives npos and the whole stem becomes the track name.
            header.track_name = stem.substr(0, stem.find('_'));
        } else {
            header.track_name = "Unknown Track";
        }
    }
    header.car_name = read_lmu_metadata_value(connection, "CarName").value_or("Unknown Car");
    header.car_class = read_lmu_metadata_value(connection, "CarClass");
    header.session_type = lmu_session_type(read_lmu_metadata_value(connection, "SessionType").value_or("practice"));
    header.track_config = read_lmu_metadata_value(connection, "TrackLayout");
    header.sim = "lmu";
    return header;
}

}  // namespace zv::lmu
