#include "engineer/engineer_reports_page.hpp"

#include <array>
#include <span>
#include <string_view>
#include <utility>

#include "core/try.hpp"

namespace zv::engineer {

namespace {

using core::Json;
using core::JsonError;
using core::Record;
using core::RecordShape;

constexpr std::array<std::string_view, 5> kReportsPageFields = {"items", "hasMore", "nextOffset", "total",
                                                                "inventorySha256"};
constexpr std::array<std::string_view, 12> kEngineerReportFields = {
    "id",           "user_id",        "session_id", "stint_number", "phase",      "report_text",
    "report_summary", "metrics_json", "model_used", "personality",  "created_at", "updated_at",
};
constexpr std::array<std::string_view, 8> kStintMetricsFields = {
    "stintNumber",      "bestLapMs",     "avgLapMs",        "consistencyScore",
    "improvementTrend", "validLapsUsed", "lapTimeStdDevMs", "cornerMetrics",
};

// Collects the first failure of a run of field reads.
class ReportFieldReader {
public:
    explicit ReportFieldReader(const Record& record) : record_(record) {}

    template <class T>
    void required(std::string_view field, T& out) {
        if (error_) return;
        keep(record_.get<T>(field), out);
    }
    // Present, possibly null.
    template <class T>
    void nullable(std::string_view field, std::optional<T>& out) {
        if (error_) return;
        keep(record_.get_nullable<T>(field), out);
    }
    // Absent, or present with a value that is not null.
    template <class T>
    void omissible(std::string_view field, std::optional<T>& out) {
        if (error_ || record_.find(field) == nullptr) return;
        T value{};
        required(field, value);
        if (!error_) out = std::move(value);
    }
    void canonical_uuid(std::string_view field, core::Uuid& out) {
        std::string_view text;
        required(field, text);
        if (error_) return;
        const auto id = core::parse_rfc4122_uuid(text);
        if (!id) {
            error_ = core::invalid_value(**record_.require(field), "a canonical RFC 4122 UUID");
            return;
        }
        out = *id;
    }
    std::optional<JsonError> take_error() { return std::move(error_); }

private:
    template <class V, class T>
    void keep(std::expected<V, JsonError> value, T& out) {
        if (!value) {
            error_ = std::move(value.error());
            return;
        }
        out = std::move(*value);
    }

    const Record& record_;
    std::optional<JsonError> error_;
};

std::expected<HistoricalStintMetrics, JsonError> read_stint_metrics(const Json& value) {
    if (!value.is_object()) return std::unexpected(core::invalid_type(value, "struct HistoricalStintMetrics"));
    const auto record =
        ZV_TRY(Record::read(value, RecordShape{.name = "HistoricalStintMetrics", .fields = kStintMetricsFields}));
    HistoricalStintMetrics metrics;
    ReportFieldReader fields(record);
    fields.omissible("stintNumber", metrics.stint_number);
    fields.omissible("bestLapMs", metrics.best_lap_ms);
    fields.omissible("avgLapMs", metrics.avg_lap_ms);
    fields.omissible("consistencyScore", metrics.consistency_score);
    fields.omissible("improvementTrend", metrics.improvement_trend);
    fields.omissible("validLapsUsed", metrics.valid_laps_used);
    fields.omissible("lapTimeStdDevMs", metrics.lap_time_std_dev_ms);
    std::optional<std::span<const Json>> corners;
    fields.omissible("cornerMetrics", corners);
    if (auto error = fields.take_error()) return std::unexpected(std::move(*error));
    if (corners) metrics.corner_metrics.emplace(corners->begin(), corners->end());
    return metrics;
}

std::expected<HistoricalEngineerReport, JsonError> read_engineer_report(const Json& value) {
    const auto record =
        ZV_TRY(Record::read(value, RecordShape{.name = "HistoricalEngineerReport", .fields = kEngineerReportFields}));
    HistoricalEngineerReport report;
    ReportFieldReader fields(record);
    fields.canonical_uuid("id", report.id);
    fields.canonical_uuid("user_id", report.user_id);
    fields.canonical_uuid("session_id", report.session_id);
    fields.required("stint_number", report.stint_number);
    fields.nullable("phase", report.phase);
    fields.required("report_text", report.report_text);
    fields.nullable("report_summary", report.report_summary);
    fields.nullable("model_used", report.model_used);
    fields.nullable("personality", report.personality);
    fields.nullable("created_at", report.created_at);
    fields.nullable("updated_at", report.updated_at);
    if (auto error = fields.take_error()) return std::unexpected(std::move(*error));
    const Json* metrics_value = ZV_TRY(record.require("metrics_json"));
    report.metrics_json = ZV_TRY(read_stint_metrics(*metrics_value));
    return report;
}

}  // namespace

std::expected<EngineerReportsPage, JsonError> read_engineer_reports_page(const Json& value) {
    const auto record =
        ZV_TRY(Record::read(value, RecordShape{.name = "EngineerReportsPage", .fields = kReportsPageFields}));
    EngineerReportsPage page;
    ReportFieldReader fields(record);
    std::span<const Json> items;
    fields.required("items", items);
    fields.required("hasMore", page.has_more);
    fields.nullable("nextOffset", page.next_offset);
    fields.required("total", page.total);
    fields.required("inventorySha256", page.inventory_sha256);
    if (auto error = fields.take_error()) return std::unexpected(std::move(*error));
    page.items.reserve(items.size());
    for (const auto& item : items) {
        page.items.push_back(ZV_TRY(read_engineer_report(item)));
    }
    return page;
}

}  // namespace zv::engineer
