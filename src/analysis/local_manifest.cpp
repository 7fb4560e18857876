#include "analysis/local_manifest.hpp"

#include "analysis/budgeted_local_read.hpp"
#include "telemetry/wire_uuid.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace zv::analysis {

namespace {

using telemetry::ColumnUnreadable;
using telemetry::ColumnValue;
using telemetry::LapReadFailure;
using telemetry::ManifestLapColumn;

// The current row of the lap query, each column read only when asked for.
class StatementLapRow final : public telemetry::StoredLapRow {
public:
    explicit StatementLapRow(const storage::Statement& row) : row_(row) {}

    ColumnValue<std::int64_t> integer(ManifestLapColumn column) const override { return read<std::int64_t>(column); }
    ColumnValue<double> real(ManifestLapColumn column) const override { return read<double>(column); }
    ColumnValue<std::string> text(ManifestLapColumn column) const override { return read<std::string>(column); }
    ColumnValue<std::vector<std::uint8_t>> blob(ManifestLapColumn column) const override {
        return read<std::vector<std::uint8_t>>(column);
    }

private:
    template <class T>
    ColumnValue<T> read(ManifestLapColumn column) const {
        auto value = row_.get<std::optional<T>>(static_cast<int>(column));
        if (!value) return std::unexpected(ColumnUnreadable{});
        return std::move(*value);
    }

    const storage::Statement& row_;
};

}  // namespace

std::expected<std::vector<telemetry::HistoricalLapDto>, LapReadFailure> read_local_manifest_rows(
    storage::Connection& connection, const telemetry::LocalManifestRequest& request,
    const telemetry::ReadBudget& budget, telemetry::BlobVerdictCache& cache) {
    auto statement = map_read_failure(connection.prepare(kLocalManifestLapQuery), budget);
    if (!statement) return std::unexpected(statement.error());
    const std::string requested_lap_id = request.requested_lap_id.to_string();
    auto bound = map_read_failure(statement->bind_all(request.session_id.to_string(), requested_lap_id,
                                                      static_cast<std::int64_t>(request.row_limit),
                                                      static_cast<std::int64_t>(telemetry::kMaxManifestBlobBytes)),
                                  budget);
    if (!bound) return std::unexpected(bound.error());

    std::vector<telemetry::HistoricalLapDto> entries;
    while (true) {
        auto has_row = map_read_failure(statement->step(), budget);
        if (!has_row) return std::unexpected(has_row.error());
        if (!*has_row) break;
        if (auto in_time = telemetry::check_read_budget(budget); !in_time) return std::unexpected(in_time.error());

        auto id_text = statement->get<std::string>(static_cast<int>(ManifestLapColumn::id));
        if (!id_text || !telemetry::is_canonical_uuid_text(*id_text)) {
            return std::unexpected(LapReadFailure::invalid_data);
        }
        const core::Uuid lap_id = *core::parse_uuid(*id_text);
        auto entry = telemetry::read_local_manifest_lap(StatementLapRow(*statement), lap_id, *id_text == requested_lap_id,
                                                        request, budget, cache);
        if (!entry) return std::unexpected(entry.error());
        entries.push_back(std::move(*entry));
    }
    return entries;
}

std::expected<std::vector<telemetry::HistoricalLapDto>, LapReadFailure> read_session_local_manifest(
    storage::Connection& connection, const telemetry::LocalManifestRequest& request,
    const telemetry::ReadBudget& budget, telemetry::BlobVerdictCache& cache) {
    auto guard = begin_budgeted_local_read(connection, budget);
    if (!guard) return std::unexpected(guard.error());
    auto transaction = map_read_failure(storage::Transaction::begin(connection), budget);
    if (!transaction) return std::unexpected(transaction.error());
    auto entries = read_local_manifest_rows(connection, request, budget, cache);
    if (!entries) return std::unexpected(entries.error());
    if (auto committed = map_read_failure(transaction->commit(), budget); !committed) {
        return std::unexpected(committed.error());
    }
    return entries;
}

}  // namespace zv::analysis
