/*
 * Writes small DuckDB telemetry files from an in-memory description, and generates such
 * descriptions from a plan of laps. Generation works on ticks of a fixed clock: one pass places
 * each tick within its lap, a second derives the signals from that position, and the results are
 * then thinned or reduced to changes to become table rows. Writing sends the rows through one
 * connection that remembers its first error and skips later work, so the outcome is checked once
 * at the end. The order of transaction, checkpoint and late statements decides what ends up in the
 * database file and what stays in its log.
 */
#include "support/lmu_writer.hpp"

#include <duckdb.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <system_error>

namespace zv::test {

namespace {

// Makes a table name usable as an SQL identifier by doubling embedded quotes: a"b becomes "a""b".
// Only SQL text needs this; the appender takes the plain name.
std::string quoted(const std::string& name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

std::string_view sql_type(LmuValueType type) {
    switch (type) {
        case LmuValueType::Double: return "DOUBLE";
        case LmuValueType::Integer: return "INTEGER";
        case LmuValueType::Boolean: return "BOOLEAN";
    }
    return "DOUBLE";
}

// Owns the database and its connection. The first failure is kept in error_, and run() and
// append() do nothing once it is set, so callers can issue a whole sequence without testing each
// step and still report the original cause.
class Writer {
public:
    explicit Writer(const std::filesystem::path& path) {
        // Fixtures are small; one thread spares the engine its start-up per statement.
        duckdb_config config = nullptr;
        duckdb_create_config(&config);
        duckdb_set_config(config, "threads", "1");
        char* message = nullptr;
        const duckdb_state opened = duckdb_open_ext(path.c_str(), &db_, config, &message);
        // The configuration is released here for both outcomes, before the early return below.
        duckdb_destroy_config(&config);
        if (opened == DuckDBError) {
            error_ = "cannot create " + path.string() + ": " + (message != nullptr ? message : "");
            duckdb_free(message);
            return;
        }
        if (duckdb_connect(db_, &con_) == DuckDBError) error_ = "cannot connect to " + path.string();
    }
    ~Writer() {
        // The connection has to go before the database it belongs to. Either handle may still be
        // null when the constructor stopped early.
        if (con_ != nullptr) duckdb_disconnect(&con_);
        if (db_ != nullptr) duckdb_close(&db_);
    }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

    void run(const std::string& sql) {
        if (!ok()) return;
        duckdb_result result;
        if (duckdb_query(con_, sql.c_str(), &result) == DuckDBError) {
            const char* message = duckdb_result_error(&result);
            // The message belongs to the result, so it is copied into error_ before the result is
            // destroyed. The result is destroyed after a failed query too.
            error_ = sql + ": " + (message != nullptr ? message : "failed");
        }
        duckdb_destroy_result(&result);
    }

    // Appends rows to a table through the engine's appender; `row(appender, i)` appends one row's values.
    template <class Row>
    void append(const std::string& table, std::size_t rows, Row row) {
        if (!ok()) return;
        duckdb_appender appender = nullptr;
        if (duckdb_appender_create(con_, nullptr, table.c_str(), &appender) == DuckDBError) {
            error_ = "cannot append to " + table;
            duckdb_appender_destroy(&appender);
            return;
        }
        // The ok() test stops at the first row that fails, so the error kept is the one from that
        // row.
        for (std::size_t i = 0; i < rows && ok(); ++i) {
            row(appender, i);
            if (duckdb_appender_end_row(appender) == DuckDBError) take_error(appender, table);
        }
        // Rows are buffered in the appender, so some errors appear only when they are flushed.
        // Flushing explicitly, before the destroy, leaves the appender alive to be asked for its
        // message.
        if (ok() && duckdb_appender_flush(appender) == DuckDBError) take_error(appender, table);
        duckdb_appender_destroy(&appender);
    }

private:
    void take_error(duckdb_appender appender, const std::string& table) {
        duckdb_error_data data = duckdb_appender_error_data(appender);
        const char* message = data != nullptr ? duckdb_error_data_message(data) : nullptr;
        // Copies the text while `data` still owns it; the next line frees both.
        error_ = table + ": " + (message != nullptr ? message : "append failed");
        duckdb_destroy_error_data(&data);
    }

    duckdb_database db_ = nullptr;
    duckdb_connection con_ = nullptr;
    std::string error_;
};

// Writes one optional number as the column's type. An absent value is NULL whatever the type, an
// Integer drops its fraction (3.7 becomes 3), and a Boolean is true for every value but zero.
void append_number(duckdb_appender appender, const std::optional<double>& value, LmuValueType type) {
    if (!value) {
        duckdb_append_null(appender);
        return;
    }
    switch (type) {
        case LmuValueType::Double: duckdb_append_double(appender, *value); break;
        case LmuValueType::Integer: duckdb_append_int32(appender, static_cast<std::int32_t>(*value)); break;
        case LmuValueType::Boolean: duckdb_append_bool(appender, *value != 0.0); break;
    }
}

}  // namespace

void LmuFile::set_metadata(const std::string& key, std::optional<std::string> value) {
    // Erasing first keeps the key unique, and means that a replaced entry moves to the end of the
    // written order: setting A again in A, B gives B, A.
    erase_metadata(key);
    metadata.emplace_back(key, std::move(value));
}

void LmuFile::erase_metadata(const std::string& key) {
    std::erase_if(metadata, [&](const auto& entry) { return entry.first == key; });
}

std::expected<void, std::string> write_lmu_file(const std::filesystem::path& path, const LmuFile& file) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    // The old log goes too, or it would sit beside the new database as if it were its own. A
    // missing file is no error here, and `ec` is not examined.
    std::filesystem::remove(path.string() + ".wal", ec);
    {
        // The enclosing block ends the writer's life before success is returned, so the file is
        // already closed when the caller opens it.
        Writer w(path);
        // One transaction: one commit to the log instead of one per table.
        w.run("BEGIN TRANSACTION");
        if (file.metadata_table || !file.metadata.empty()) {
            w.run("CREATE TABLE metadata(key VARCHAR, value VARCHAR)");
            w.append("metadata", file.metadata.size(), [&](duckdb_appender a, std::size_t i) {
                const auto& [key, value] = file.metadata[i];
                // Passing the length lets text hold zero bytes, which a terminated string would
                // cut short.
                duckdb_append_varchar_length(a, key.data(), key.size());
                if (value) {
                    duckdb_append_varchar_length(a, value->data(), value->size());
                } else {
                    duckdb_append_null(a);
                }
            });
        }
        for (const auto& [name, rows] : file.values) {
            w.run("CREATE TABLE " + quoted(name) + "(value DOUBLE)");
            // The name goes in unquoted, unlike in the statement above, because the appender looks
            // it up as a name and does not parse it as SQL.
            w.append(name, rows.size(),
                     [&](duckdb_appender a, std::size_t i) { append_number(a, rows[i], LmuValueType::Double); });
        }
        if (file.wheel_speed) {
            const auto& rows = *file.wheel_speed;
            w.run("CREATE TABLE \"Wheel Speed\"(value1 DOUBLE, value2 DOUBLE, value3 DOUBLE, value4 DOUBLE)");
            w.append("Wheel Speed", rows.size(), [&](duckdb_appender a, std::size_t i) {
                for (double v : rows[i]) duckdb_append_double(a, v);
            });
        }
        for (const auto& [name, channel] : file.events) {
            w.run("CREATE TABLE " + quoted(name) + "(ts DOUBLE, value " + std::string(sql_type(channel.type)) + ")");
            w.append(name, channel.rows.size(), [&](duckdb_appender a, std::size_t i) {
                // The timestamp is a DOUBLE in every event table; only the value follows the
                // channel's type.
                append_number(a, channel.rows[i].ts, LmuValueType::Double);
                append_number(a, channel.rows[i].value, channel.type);
            });
        }
        // These run inside the open transaction, so they must not begin one of their own. If one
        // fails, COMMIT is skipped and the tables are not kept.
        for (const auto& sql : file.extra_sql) w.run(sql);
        w.run("COMMIT");
        // Moves the committed tables from the log into the database file. It has to follow COMMIT,
        // and it leaves the log free for the statements of wal_sql alone.
        w.run("CHECKPOINT");
        if (!file.wal_sql.empty()) {
            // The game's own writer, interrupted: what follows stays in the log.
            w.run("PRAGMA disable_checkpoint_on_shutdown");
            // Two things could fold the log back into the file: closing the database, switched off
            // above, and the log growing past a threshold, put out of reach here.
            w.run("SET wal_autocheckpoint = '1TB'");
            for (const auto& sql : file.wal_sql) w.run(sql);
        }
        if (!w.ok()) return std::unexpected(w.error());
    }
    return {};
}

// ---- generated sessions ---------------------------------------------------------

namespace {

constexpr double kRate = 100.0;

double tick_time(const LmuSessionPlan& plan, std::size_t i) { return plan.start_time + static_cast<double>(i) / kRate; }

// Rounds to the nearest tick instead of truncating: 0.29 s times 100 is slightly below 29 in
// floating point, and would otherwise lose a tick.
std::size_t to_ticks(double seconds) { return static_cast<std::size_t>(std::llround(seconds * kRate)); }

// Tick index of each "Lap" row: every lap's start, then the start of the lap under way at the end.
std::vector<std::size_t> lap_row_ticks(const LmuSessionPlan& plan) {
    std::vector<std::size_t> rows;
    // Each row is rounded from the running total, not from its own lap, so rounding errors do not
    // add up. A lead-in of 3 s and two laps of 90 s give 300, 9300 and 18300. There is one row
    // more than there are laps, so lap k runs from rows[k] up to rows[k + 1], and the result is
    // never empty.
    double elapsed = plan.lead_in_seconds;
    rows.push_back(to_ticks(elapsed));
    for (const auto& lap : plan.laps) {
        elapsed += lap.seconds;
        rows.push_back(to_ticks(elapsed));
    }
    return rows;
}

// Rows of a channel the game samples every `every` ticks.
std::vector<std::optional<double>> every_nth(const std::vector<double>& per_tick, std::size_t every) {
    std::vector<std::optional<double>> rows;
    // A step of 0 counts as 1, or the loop would not advance. With 250 ticks and a step of 100,
    // ticks 0, 100 and 200 are kept.
    for (std::size_t i = 0; i < per_tick.size(); i += std::max<std::size_t>(every, 1)) rows.emplace_back(per_tick[i]);
    return rows;
}

// Change rows of a per-tick flag or integer: the first tick, then each change.
template <class T>
void change_rows(const LmuSessionPlan& plan, const std::vector<T>& per_tick, std::vector<LmuEventRow>& out) {
    for (std::size_t i = 0; i < per_tick.size(); ++i) {
        // Tick 0 is written regardless, so a reader knows the starting state: 0, 0, 1, 1, 0 gives
        // rows at ticks 0, 2 and 4.
        if (i == 0 || per_tick[i] != per_tick[i - 1]) {
            out.push_back({tick_time(plan, i), static_cast<double>(per_tick[i])});
        }
    }
}

}  // namespace

LmuSessionPlan timed_laps(std::size_t count, double seconds) {
    LmuSessionPlan plan;
    plan.laps.assign(count, LmuLapPlan{.seconds = seconds, .official_seconds = std::nullopt});
    return plan;
}

std::size_t lmu_session_ticks(const LmuSessionPlan& plan) {
    // Sums all parts before rounding once, as lap_row_ticks does. Two laps of 90 s with the
    // default 3 s lead-in and 2 s tail make 185 s, or 18500 ticks.
    double seconds = plan.lead_in_seconds + plan.tail_seconds;
    for (const auto& lap : plan.laps) seconds += lap.seconds;
    return to_ticks(seconds);
}

LmuFile make_lmu_session(const LmuSessionPlan& plan) {
    const std::size_t ticks = lmu_session_ticks(plan);
    const std::vector<std::size_t> rows = lap_row_ticks(plan);
    const double length = plan.track_length_m;
    constexpr double two_pi = 2.0 * std::numbers::pi;

    // Where in its lap each tick lies (0..1), and whether the car is in the pits.
    std::vector<double> fraction(ticks, 0.0);
    std::vector<double> lap_seconds(ticks, 90.0);
    std::vector<std::uint8_t> in_pits(ticks, 0);
    const double tail_lap = plan.laps.empty() ? 90.0 : plan.laps.back().seconds;
    for (std::size_t i = 0; i < ticks; ++i) {
        // Counts the "Lap" rows at or before tick i, so a tick exactly on a crossing belongs to
        // the new lap. With a first row at 300, tick 299 gives 0 and tick 300 gives 1.
        const auto after = static_cast<std::size_t>(std::upper_bound(rows.begin(), rows.end(), i) - rows.begin());
        if (after == 0) {
            // Before the first crossing: the end of a lap begun before recording.
            const double first = plan.laps.empty() ? 90.0 : plan.laps.front().seconds;
            // Counts back from the first crossing: 300 ticks before it, in a 90 s lap of 9000
            // ticks, the fraction is 1 - 300 / 9000, about 0.967. A lead-in longer than the lap is
            // held at 0.
            fraction[i] = std::max(0.0, 1.0 - static_cast<double>(rows[0] - i) / (first * kRate));
            lap_seconds[i] = first;
        } else if (after < rows.size()) {
            const std::size_t k = after - 1;
            // The fraction stays below 1 because i is before rows[k + 1]. The divisor cannot be
            // zero: a lap too short to span a tick has both rows on the same tick, and the search
            // above steps past it.
            fraction[i] = static_cast<double>(i - rows[k]) / static_cast<double>(rows[k + 1] - rows[k]);
            lap_seconds[i] = plan.laps[k].seconds;
            const double into = static_cast<double>(i - rows[k]) / kRate;
            const double left = static_cast<double>(rows[k + 1] - i) / kRate;
            // Strict on one side and inclusive on the other, so both windows hold 1000 ticks. For
            // a lap from 300 to 9300, pit_out marks 300 to 1299 and pit_in marks 8300 to 9299.
            if ((plan.laps[k].pit_out && into < 10.0) || (plan.laps[k].pit_in && left <= 10.0)) in_pits[i] = 1;
        } else {
            // The unfinished lap takes the pace of the last planned one, and the cap keeps a long
            // tail from reaching the line without a "Lap" row.
            fraction[i] = std::min(0.999, static_cast<double>(i - rows.back()) / (tail_lap * kRate));
            lap_seconds[i] = tail_lap;
        }
    }

    std::map<std::string, std::vector<double>> per_tick;
    // The keys become table names. References into a std::map stay valid while further entries are
    // added, which is what allows binding them one by one.
    auto& gps = per_tick["GPS Time"];
    auto& dist = per_tick["Lap Dist"];
    auto& speed = per_tick["Ground Speed"];
    auto& throttle = per_tick["Throttle Pos"];
    auto& brake = per_tick["Brake Pos"];
    auto& clutch = per_tick["Clutch Pos"];
    auto& lat = per_tick["G Force Lat"];
    auto& lon = per_tick["G Force Long"];
    auto& vert = per_tick["G Force Vert"];
    auto& rpm = per_tick["Engine RPM"];
    auto& steering = per_tick["Steering Pos"];
    auto& fuel = per_tick["Fuel Level"];
    auto& latitude = per_tick["GPS Latitude"];
    auto& longitude = per_tick["GPS Longitude"];
    auto& ambient = per_tick["Ambient Temperature"];
    auto& track_temp = per_tick["Track Temperature"];
    std::vector<std::array<double, 4>> wheels;
    std::vector<std::int32_t> gear(ticks, 0);
    std::vector<std::uint8_t> abs(ticks, 0);
    std::vector<std::uint8_t> tc(ticks, 0);
    for (std::size_t i = 0; i < ticks; ++i) {
        const double f = fraction[i];
        const double wave = std::sin(two_pi * 4.0 * f);  // four corners a lap
        // The lap's average speed, swung by a quarter either way: 4000 m in 90 s is 160 km/h, so
        // it runs from 120 to 200. In the pits it is a flat 60.
        const double kmh = in_pits[i] ? 60.0 : length / lap_seconds[i] * 3.6 * (1.0 + 0.25 * wave);
        // Braking covers the bottom of each wave, where throttle, brake and longitudinal force
        // switch together. ABS and TC below use narrower bands at the two ends of the wave, so
        // they are not both set on one tick.
        const bool braking = !in_pits[i] && wave < -0.8;
        gps.push_back(tick_time(plan, i));
        dist.push_back(f * length);
        speed.push_back(kmh);
        throttle.push_back(braking ? 0.0 : 60.0 + 40.0 * std::max(0.0, wave));
        brake.push_back(braking ? 85.0 : 0.0);
        clutch.push_back(in_pits[i] ? 20.0 : 0.0);
        lat.push_back(1.8 * std::cos(two_pi * 4.0 * f));
        lon.push_back(braking ? -2.5 : 0.4 * wave);
        vert.push_back(1.0 + 0.05 * wave);
        rpm.push_back(6000.0 + 2500.0 * wave);
        steering.push_back(30.0 * std::cos(two_pi * 4.0 * f));
        fuel.push_back(90.0 - 0.03 * static_cast<double>(i) / kRate);
        latitude.push_back(47.22 + 0.01 * std::cos(two_pi * f));
        longitude.push_back(8.52 + 0.01 * std::sin(two_pi * f));
        ambient.push_back(22.5);
        track_temp.push_back(31.0 + 0.001 * static_cast<double>(i) / kRate);
        const double wheel = kmh / 3.6 / 0.34;
        wheels.push_back({wheel, wheel, wheel * 1.01, wheel * 1.01});
        // The wave from -1 to 1 adds 0 to 3, giving gears 3 to 6; the pits use gear 2.
        gear[i] = in_pits[i] ? 2 : 3 + static_cast<std::int32_t>(std::lround(1.5 * (1.0 + wave)));
        abs[i] = braking && wave < -0.95 ? 1 : 0;
        tc[i] = !braking && wave > 0.95 ? 1 : 0;
    }

    LmuFile file;
    for (auto& [name, values] : per_tick) {
        // Channels not named in the plan keep every tick. With 18500 ticks, the default step of 10
        // leaves "Fuel Level" 1850 rows. Wheel speed is not in this map, so a step given for it
        // has no effect.
        const auto slower = plan.slower_channels.find(name);
        file.values[name] = every_nth(values, slower == plan.slower_channels.end() ? 1 : slower->second);
    }
    file.wheel_speed = std::move(wheels);

    auto& laps = file.events["Lap"];
    laps.type = LmuValueType::Integer;
    for (std::size_t k = 0; k < rows.size(); ++k) {
        // Without a tail, the last crossing falls on the tick just after the session's end and
        // gets no row. Rows ascend, so stopping at the first such one is enough.
        if (rows[k] >= ticks) break;
        laps.rows.push_back({tick_time(plan, rows[k]), static_cast<double>(plan.first_lap_number + static_cast<std::int32_t>(k))});
    }
    auto& lap_times = file.events["Lap Time"];
    lap_times.type = LmuValueType::Double;
    for (std::size_t k = 0; k < plan.laps.size(); ++k) {
        const auto& lap = plan.laps[k];
        if (!lap.timed) continue;
        // rows[k + 1] is where lap k ends, so its time carries the same timestamp as the next
        // lap's "Lap" row. An official time in the plan takes precedence over the driven one.
        lap_times.rows.push_back({tick_time(plan, rows[k + 1]), lap.official_seconds.value_or(lap.seconds)});
    }
    auto& gears = file.events["Gear"];
    gears.type = LmuValueType::Integer;
    change_rows(plan, gear, gears.rows);
    for (auto [name, flags] : {std::pair{"ABS", &abs}, std::pair{"TC", &tc}, std::pair{"In Pits", &in_pits}}) {
        auto& channel = file.events[name];
        channel.type = LmuValueType::Boolean;
        change_rows(plan, *flags, channel.rows);
    }

    file.set_metadata("TrackName", plan.track_name);
    file.set_metadata("CarName", plan.car_name);
    // An absent class, like an absent setup below, leaves the key out altogether instead of
    // writing it as NULL.
    if (plan.car_class) file.set_metadata("CarClass", *plan.car_class);
    file.set_metadata("SessionType", plan.session_type);
    file.set_metadata("DriverName", "Test Driver");
    file.set_metadata("RecordingTime", "2025-06-14 15:00:00");
    file.set_metadata("Version", "1.0");
    if (plan.car_setup) file.set_metadata("CarSetup", *plan.car_setup);
    return file;
}

}  // namespace zv::test
