/*
 * Turns stored session and lap rows into typed records and reduces database errors to a
 * LapReadFailure. The column readers all end in one conversion helper, and a small collector
 * chains them so that a record is filled field by field and given up at the first failure. The
 * session read prepares and steps its own statement and settles ownership, removal and simulator
 * before the remaining columns. The lap decoder works on a row its caller has already stepped to.
 * Columns are addressed by position, so a select list and the indexes that read it have to change
 * together.
 */
#include "storage/sessions/local_lap_rows.hpp"

#include "core/try.hpp"
#include "telemetry/wire_uuid.hpp"

#include <limits>
#include <utility>

namespace zv::storage {

namespace {

// Each text is cut to one character more than its cap, so that an over-long
// value is recognised without being read whole. The owner condition admits a
// session without owner for a scope without one, else the scope's owner in
// the scope's environment.
constexpr std::string_view kSessionHeaderQuery =
    "SELECT sim,is_synced,substr(track_name,1,513),substr(track_config,1,513),substr(car_name,1,513),"
    "substr(started_at,1,129),substr(session_type,1,513),total_laps,substr(race_event_id,1,513),"
    "substr(practice_type,1,513),engineer_enabled,track_length_km,track_id,track_width_m,substr(car_class,1,513),"
    "air_temp_c,track_temp_c,substr(skies,1,513),irating,substr(license_string,1,513) FROM sessions s WHERE s.id=?1 "
    "AND (s.id IS NOT NULL AND ((?2 IS NULL AND s.owner_user_id IS NULL) OR (s.owner_user_id=?2 AND "
    "s.owner_environment=?3)))";

// Drops the database's own error and reports invalid_data in its place, so the readers built on it
// share one failure for a value that does not convert. With an optional T, a NULL column is a
// valid empty value.
template <class T>
RowRead<T> column(const Statement& row, int index) {
    auto value = row.get<T>(index);
    if (!value) return std::unexpected(LapReadFailure::invalid_data);
    return std::move(*value);
}

// Reads columns in order into fields, keeping the first failure; later reads
// do nothing once one failed.
class FieldReads {
public:
    explicit FieldReads(const Statement& row) : row_(row) {}

    // The argument is already read when this runs, so after an earlier failure its result is
    // merely dropped; text() skips the read itself.
    template <class T>
    void take(RowRead<T> read, T& field) {
        // The first failure wins: if track_name is too large and total_laps is negative, the
        // caller gets too_large.
        if (failure_) return;
        if (read) {
            field = std::move(*read);
        } else {
            failure_ = read.error();
        }
    }
    void text(int index, std::size_t cap, std::optional<std::string>& field) {
        if (!failure_) take(read_capped_text_column(row_, index, cap), field);
    }

    const std::optional<LapReadFailure>& failure() const { return failure_; }

private:
    // Held by reference, so the statement behind the row must outlive this object.
    const Statement& row_;
    std::optional<LapReadFailure> failure_;
};

}  // namespace

RowRead<std::string> read_text_column(const Statement& row, int index) {
    return column<std::string>(row, index);
}

RowRead<std::optional<std::string>> read_capped_text_column(const Statement& row, int index,
                                                            std::size_t cap) {
    auto text = column<std::optional<std::string>>(row, index);
    // size() counts bytes, while SQLite's substr counts characters in the query. A name of 300
    // two-byte characters passes the cut at 513 uncut, but its 600 bytes exceed a cap of 512 and
    // it is refused. NULL has no size and passes through as empty.
    if (text && *text && (*text)->size() > cap) return std::unexpected(LapReadFailure::too_large);
    return text;
}

RowRead<std::int64_t> read_integer_column(const Statement& row, int index) {
    return column<std::int64_t>(row, index);
}

RowRead<std::optional<std::int64_t>> read_optional_integer_column(const Statement& row, int index) {
    return column<std::optional<std::int64_t>>(row, index);
}

RowRead<std::optional<std::uint64_t>> read_count_column(const Statement& row, int index) {
    auto value = ZV_TRY(read_optional_integer_column(row, index));
    if (!value) return std::optional<std::uint64_t>{};
    // Must come before the cast: -1 would otherwise turn into 18,446,744,073,709,551,615.
    if (*value < 0) return std::unexpected(LapReadFailure::invalid_data);
    return std::optional<std::uint64_t>(static_cast<std::uint64_t>(*value));
}

// There is no range check here; the limits rest on the conversion to a 32-bit type inside get.
RowRead<std::optional<std::uint32_t>> read_small_count_column(const Statement& row, int index) {
    return column<std::optional<std::uint32_t>>(row, index);
}

RowRead<std::optional<double>> read_real_column(const Statement& row, int index) {
    return column<std::optional<double>>(row, index);
}

RowRead<std::optional<bool>> read_flag_column(const Statement& row, int index) {
    auto value = ZV_TRY(read_optional_integer_column(row, index));
    if (!value) return std::optional<bool>{};
    // Any other number is refused instead of counting as true, so a stored 2 fails the record.
    if (*value != 0 && *value != 1) return std::unexpected(LapReadFailure::invalid_data);
    return std::optional<bool>(*value == 1);
}

RowRead<std::optional<std::uint32_t>> read_lap_time_column(const Statement& row, int index) {
    auto value = ZV_TRY(read_optional_integer_column(row, index));
    // 0, -5 and 3,600,000 all read as absent, while 3,599,999 (59 min 59.999 s) is kept. A column
    // that is not an integer has already failed above. The upper bound also keeps the cast to 32
    // bits lossless.
    if (!value || *value < 1 || *value > kMaxLocalLapTimeMs) return std::optional<std::uint32_t>{};
    return std::optional<std::uint32_t>(static_cast<std::uint32_t>(*value));
}

RowRead<core::SimulatorKind> parse_sim_column(std::string text) {
    auto kind = core::parse_simulator_kind(text);
    if (!kind) return std::unexpected(LapReadFailure::invalid_data);
    return *kind;
}

// Takes at most one row. The checks run from the outside in: statement errors, no matching row,
// removed session, wrong simulator, then the plain fields, and the first that applies decides the
// failure.
RowRead<LocalSessionHeader> read_catalogue_session_header(Connection& connection,
                                                          std::string_view session_id,
                                                          const core::OwnerScope& scope,
                                                          core::SimulatorKind requested,
                                                          const telemetry::ReadBudget& budget) {
    // These keys fill ?2 and ?3. In SQL a comparison with NULL is not true, so a NULL owner can
    // match only through the IS NULL branch of the query.
    const core::OwnerScopeQueryKeys keys = core::owner_scope_query_keys(scope);
    auto statement = connection.prepare(kSessionHeaderQuery);
    // Binding is tried only once prepare has succeeded; either error is mapped through the budget.
    if (!statement || !statement->bind_all(session_id, keys.owner, keys.environment)) {
        return std::unexpected(telemetry::failure_after_query_error(budget));
    }
    auto has_row = statement->step();
    if (!has_row) return std::unexpected(telemetry::failure_after_query_error(budget));
    // A session of another owner is filtered out by the query itself, so it gives the same answer
    // as an unknown id.
    if (!*has_row) return std::unexpected(LapReadFailure::blob_missing);
    const Statement& row = *statement;

    auto synced = ZV_TRY(read_integer_column(row, 1));
    // Tested before the simulator, so a removed session reports tombstoned even when its sim text
    // is unreadable or names another simulator.
    if (synced == 2) return std::unexpected(LapReadFailure::tombstoned);
    if (synced != 0 && synced != 1) return std::unexpected(LapReadFailure::invalid_data);

    auto sim = ZV_TRY(read_text_column(row, 0));
    auto simulator = ZV_TRY(parse_sim_column(std::move(sim)));
    if (simulator != requested) return std::unexpected(LapReadFailure::invalid_data);

    LocalSessionHeader header;
    header.simulator = simulator;
    header.sync_state = static_cast<std::uint8_t>(synced);
    // Columns 0 and 1 are used up above; the indexes from 2 to 19 follow the select list of
    // kSessionHeaderQuery.
    FieldReads f(row);
    f.text(2, kSessionTextCap, header.session.track_name);
    f.text(3, kSessionTextCap, header.session.track_config);
    f.text(4, kSessionTextCap, header.session.car_name);
    f.text(5, kTimeTextCap, header.session.started_at);
    f.text(6, kSessionTextCap, header.session.session_type);
    f.take(read_count_column(row, 7), header.session.total_laps);
    f.text(8, kSessionTextCap, header.session.race_event_id);
    f.text(9, kSessionTextCap, header.session.practice_type);
    f.take(read_flag_column(row, 10), header.session.engineer_enabled);
    f.take(read_real_column(row, 11), header.session.track_length_km);
    f.take(read_optional_integer_column(row, 12), header.session.track_id);
    f.take(read_real_column(row, 13), header.session.track_width_m);
    f.text(14, kSessionTextCap, header.session.car_class);
    f.take(read_real_column(row, 15), header.session.air_temp_c);
    f.take(read_real_column(row, 16), header.session.track_temp_c);
    f.text(17, kSessionTextCap, header.session.skies);
    f.take(read_optional_integer_column(row, 18), header.session.irating);
    f.text(19, kSessionTextCap, header.session.license_string);
    // Checked once after all reads, so a partly filled header does not reach the caller.
    if (f.failure()) return std::unexpected(*f.failure());
    return header;
}

RowRead<LocalLapRow> decode_local_lap_row(const Statement& row) {
    auto id = ZV_TRY(read_text_column(row, 0));
    if (!telemetry::is_canonical_uuid_text(id)) return std::unexpected(LapReadFailure::invalid_data);

    LocalLapRow lap;
    // Dereferenced without a test, which relies on the canonical check above admitting only text
    // that parse_uuid accepts.
    lap.lap_id = *core::parse_uuid(id);
    FieldReads f(row);
    f.take(read_small_count_column(row, 1), lap.lap_number);
    // An out-of-range time only leaves this field empty and the lap survives, whereas a bad flag
    // or an over-long created_at fails the whole lap.
    f.take(read_lap_time_column(row, 2), lap.lap_time_ms);
    f.take(read_lap_time_column(row, 3), lap.official_lap_time_ms);
    f.take(read_flag_column(row, 4), lap.valid);
    f.take(read_flag_column(row, 5), lap.sim_clean);
    f.take(read_flag_column(row, 6), lap.out_lap);
    f.take(read_flag_column(row, 7), lap.in_lap);
    f.text(8, kTimeTextCap, lap.created_at);
    if (f.failure()) return std::unexpected(*f.failure());
    return lap;
}

}  // namespace zv::storage
