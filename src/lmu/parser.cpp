/*
 * Reads one recording database into a parsed session: header, car setup, laps, lap chronologies,
 * pit contexts and start time. The catalog is read and vetted first, and the content queries run
 * only once it has passed. Channels are then loaded and split into laps, and the per-lap results
 * are built from those laps on the same master clock. Errors from the catalog, the channels, the
 * lap cap or the digest end the read, while missing header facts do not.
 */
#include "lmu/internal/parser.hpp"

#include <fmt/format.h>

#include "core/log_fmt.hpp"
#include "core/try.hpp"
#include "files/lap_limits.hpp"
#include "lmu/internal/car_setup.hpp"
#include "lmu/internal/channels.hpp"
#include "lmu/internal/chronology.hpp"
#include "lmu/internal/engine.hpp"
#include "lmu/internal/metadata.hpp"
#include "lmu/internal/pit_stints.hpp"
#include "lmu/internal/table_rows.hpp"
#include "files/file_timestamps.hpp"

namespace zv::lmu {

namespace {

using core::log::logger;

struct CatalogRow {
    std::string schema;
    std::string name;
    std::string type;
};

LmuParseError catalog_failure(std::string_view message) { return DuckDb{fmt::format("catalog: {}", message)}; }

std::expected<std::vector<CatalogRow>, LmuParseError> read_catalog(engine::Connection& connection) {
    std::vector<CatalogRow> rows;
    auto result = connection.query(
        "SELECT table_schema, table_name, table_type FROM information_schema.tables ORDER BY table_schema, table_name");
    if (!result) return std::unexpected(catalog_failure(result.error()));
    // The kinds are checked once, before any chunk is fetched, because the loop below reads all
    // three columns as text.
    for (std::size_t c = 0; c < 3; ++c) {
        if (auto ok = result->check_kind(c, engine::ValueKind::text); !ok) {
            return std::unexpected(catalog_failure(ok.error()));
        }
    }
    for (;;) {
        auto chunk = result->next_chunk();
        if (!chunk) return std::unexpected(catalog_failure(chunk.error()));
        if (!*chunk) return rows;
        const engine::Chunk& c = **chunk;
        for (std::size_t i = 0; i < c.size(); ++i) {
            const auto text = [&](std::size_t column) {
                // A null becomes an empty string. A row with a null type is then refused by the
                // catalog check, since its type is not "BASE TABLE".
                return c.is_null(column, i) ? std::string() : std::string(c.text(column, i));
            };
            rows.push_back({text(0), text(1), text(2)});
        }
    }
}

// Refuses anything but plain tables and any table above the row cap. A file
// that carries its own queries could run them inside the reader.
std::expected<void, LmuParseError> check_catalog(engine::Connection& connection,
                                                 const std::vector<CatalogRow>& catalog) {
    // This pass covers the whole catalog before any table is counted, because counting the rows of
    // a view would run the view's query.
    for (const CatalogRow& row : catalog) {
        if (row.type != "BASE TABLE") {
            return std::unexpected(InvalidData{fmt::format(
                "'{}' is a {}, not a table: a file that carries its own queries is refused", row.name, row.type)});
        }
    }

    // Macros are not listed in information_schema.tables, so the pass above cannot see them. One
    // hit is enough to refuse the file, hence the LIMIT 1.
    auto macros = connection.query(
        "SELECT function_name FROM duckdb_functions() WHERE NOT internal AND function_type IN ('macro', "
        "'table_macro') LIMIT 1");
    if (!macros) return std::unexpected(catalog_failure(macros.error()));
    if (auto ok = macros->check_kind(0, engine::ValueKind::text); !ok) {
        return std::unexpected(catalog_failure(ok.error()));
    }
    auto chunk = macros->next_chunk();
    if (!chunk) return std::unexpected(catalog_failure(chunk.error()));
    if (*chunk && (*chunk)->size() > 0) {
        const std::string name = (*chunk)->is_null(0, 0) ? std::string() : std::string((*chunk)->text(0, 0));
        return std::unexpected(InvalidData{
            fmt::format("the file defines the macro '{}': a file that carries its own queries is refused", name)});
    }

    for (const CatalogRow& row : catalog) {
        // Schema and table names come from the file itself and cannot be bound as parameters, so
        // both are quoted before they enter the statement.
        auto count = connection.query(fmt::format("SELECT COUNT(*) FROM {}.{}", engine::quote_identifier(row.schema),
                                                  engine::quote_identifier(row.name)));
        if (!count) return std::unexpected(catalog_failure(count.error()));
        if (auto ok = count->check_kind(0, engine::ValueKind::real); !ok) {
            return std::unexpected(catalog_failure(ok.error()));
        }
        auto rows = count->next_chunk();
        if (!rows) return std::unexpected(catalog_failure(rows.error()));
        if (!*rows || (*rows)->size() == 0 || (*rows)->is_null(0, 0)) continue;
        auto n = (*rows)->real(0, 0);
        if (!n) return std::unexpected(catalog_failure(n.error()));
        // The cap is inclusive: a table with exactly kMaxRowsPerTable rows passes, and one more
        // row is refused.
        if (*n > static_cast<double>(kMaxRowsPerTable)) {
            return std::unexpected(InvalidData{fmt::format("'{}' has {} rows, more than the {} a session can hold",
                                                           row.name, static_cast<std::uint64_t>(*n),
                                                           kMaxRowsPerTable)});
        }
    }
    return {};
}

// The recording's start: the date in the file name, else the file's
// modification time, each within the recording years; else now.
core::WallTime session_start(const std::filesystem::path& source_path, const LmuReadContext& context) {
    if (const auto start = files::file_derived_session_start(source_path, context.file_name_zone)) return *start;
    logger<"lmu::parser">()->warn(
        "LMU file {} has no filename timestamp and no readable modification time; falling back to the current time "
        "(reprocessing it may create a duplicate session)",
        source_path.string());
    return context.clock.wall_now();
}

}  // namespace

std::expected<LmuParsedFile, LmuParseError> open_lmu_file(const std::filesystem::path& source_path,
                                                          const LmuSource& source, const LmuReadContext& context) {
    // The engine opens source.database_path, which the caller may point at a private copy.
    // source_path serves only for the track name, the start time and log messages.
    auto connection = engine::Connection::open_read_only(source.database_path);
    if (!connection) return std::unexpected(DuckDb{std::move(connection.error())});

    auto catalog = ZV_TRY(read_catalog(*connection));
    // Must stay ahead of the reads below: they name tables that a file could otherwise supply as
    // views or feed through its own macros.
    ZV_TRY(check_catalog(*connection, catalog));

    LmuParsedFile parsed;
    parsed.header = read_lmu_session_header(*connection, source_path);
    // Needs the header filled in first, as the setup is captured with its car name and class.
    parsed.car_setup = capture_lmu_car_setup(*connection, parsed.header.car_name, parsed.header.car_class);
    logger<"lmu::parser">()->debug("Session: {} at {} ({})", parsed.header.car_name, parsed.header.track_name,
                        parsed.header.session_type);

    auto channels = ZV_TRY(load_lmu_channels(*connection));

    parsed.track_length_m = channels.track.length_m;
    // Metres to kilometres: 5793 m is stored as 5.793. The unrounded metres stay in track_length_m
    // for lap selection.
    parsed.header.track_length_km = static_cast<float>(channels.track.length_m / 1000.0);
    parsed.header.air_temp_c = channels.air_temperature;
    parsed.header.track_temp_c = channels.track_temperature;

    parsed.laps = split_lmu_laps(channels.samples, channels.laps, channels.lap_times, channels.master_clock,
                                 channels.track.sim_confirmed, channels.lap_distance_trace,
                                 channels.track.length_m);
    const std::size_t lap_count = parsed.laps.details.size();
    // The valid count is only logged; the cap below applies to all laps, valid or not.
    const auto valid = static_cast<std::size_t>(std::count_if(
        parsed.laps.details.begin(), parsed.laps.details.end(), [](const LapDetail& d) { return d.is_valid; }));
    logger<"lmu::parser">()->info("Split into {} laps ({} valid)", lap_count, valid);
    // Checked before the chronologies and pit contexts, so that no per-lap work is done for a
    // recording that will be refused. Exactly kMaxLapRecords laps are accepted.
    if (lap_count > files::kMaxLapRecords) {
        return std::unexpected(telemetry::MemoryCeilingExceeded{lap_count, files::kMaxLapRecords});
    }

    // The caller takes the digest alongside the read, so asking for it only after the channels are
    // loaded lets the two overlap. A failed digest ends the read here.
    const auto digest = ZV_TRY(source.content_digest());
    parsed.lap_chronologies = build_lmu_lap_chronologies(*connection, channels.master_clock, channels.samples,
                                                         parsed.laps, digest);
    // Comes after the chronologies, whose lap starts are indexes into this same master clock;
    // passing a different clock would place segments wrongly. The result has one context per
    // chronology, and an unreadable pit table marks them all unavailable instead of failing the
    // read.
    parsed.pit_contexts = build_lmu_pit_contexts(*connection, channels.master_clock, parsed.lap_chronologies);
    parsed.session_start = session_start(source_path, context);
    return parsed;
}

}  // namespace zv::lmu
