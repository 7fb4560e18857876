/*
 * Turns a page of stint reports from parsed JSON into structs, tests it against the request it
 * should answer, and writes it back as JSON. Reading checks shape, types and UUID text: first the
 * page's own fields, then each report with its nested metrics, and the first error ends the read.
 * Value ranges, text sizes, owner, paging arithmetic and row order are left to
 * engineer_reports_page_fits, so a page that reads well still has to pass it before its contents
 * can be relied on. Writing does no checking, and no state is kept between calls.
 */
#include "engineer/engineer_reports_page.hpp"

#include <array>
#include <span>
#include <string_view>
#include <utility>

#include "core/try.hpp"
#include "telemetry/json_guards.hpp"

#include <algorithm>
#include <cmath>
#include <set>

namespace zv::engineer {

namespace {

using core::Json;
using core::JsonError;
using core::Record;
using core::RecordShape;

// The order counts as well as the names: a record that arrives as an array is matched to these
// keys by position, so moving an entry changes what such input means.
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
    // Keeps a reference, so the record must outlive the reader.
    explicit ReportFieldReader(const Record& record) : record_(record) {}

    // Once an error is held, later reads do nothing and leave their targets at their defaults.
    // Callers can therefore list their fields in a row and ask take_error once, but must do so
    // before using the values.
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
        // An absent key is no error and leaves the target empty. A present one goes through a
        // local value, so a failed read does not leave a default-made value in the optional.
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
            // The double dereference holds because the text was just read from this same field, so
            // the lookup cannot fail here.
            error_ = core::invalid_value(**record_.require(field), "a canonical RFC 4122 UUID");
            return;
        }
        out = *id;
    }
    std::optional<JsonError> take_error() { return std::move(error_); }

private:
    // V and T are separate because a nullable read yields an optional, while a required read
    // yields the plain value.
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
    // Record::read would also take an array of values in key order; this test comes first so that
    // metrics are accepted as an object only.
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
    // Copies the entries out of the span, so the metrics own them and do not depend on the parsed
    // input. An empty array gives an engaged, empty vector, which stays distinct from a missing
    // key and is written back as an empty array.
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
    // Errors of the plain fields are returned before the metrics are looked at, so a report with
    // both a bad updated_at and bad metrics reports the former.
    if (auto error = fields.take_error()) return std::unexpected(std::move(*error));
    const Json* metrics_value = ZV_TRY(record.require("metrics_json"));
    report.metrics_json = ZV_TRY(read_stint_metrics(*metrics_value));
    return report;
}

// Caps the page's total and, since the total may not be below the offset, the offset too.
constexpr std::uint64_t kMaxReports = 1'000;
// One millisecond short of an hour.
constexpr double kMaxLapMs = 3'599'999;
constexpr double kMaxMetricCount = 2'147'483'647;

// The limit is inclusive and counts bytes, not characters, so non-ASCII text reaches it sooner. An
// embedded NUL is refused at any length.
bool text_within(std::string_view text, std::size_t limit) {
    return text.size() <= limit && text.find('\0') == std::string_view::npos;
}
bool optional_text_within(const std::optional<std::string>& text, std::size_t limit) {
    return !text || text_within(*text, limit);
}
// An absent metric passes; a present one must be finite and within both bounds, inclusive. The
// 32-bit counts convert to double exactly, so the comparison loses nothing.
template <class T>
bool metric_within(const std::optional<T>& value, double low, double high) {
    if (!value) return true;
    const auto v = static_cast<double>(*value);
    return std::isfinite(v) && v >= low && v <= high;
}
bool timestamp_rule(const std::optional<std::string>& text) { return !text || telemetry::is_utc_timestamp(*text); }

// At most `levels` of nested arrays and objects, the value itself counted.
bool nesting_within(const Json& value, std::size_t levels) {
    // Scalars cost no level. With levels 2, [[1]] passes: the outer array leaves 1, the inner
    // leaves 0, and the number is accepted. With levels 1 the inner array meets 0 and is refused,
    // even if it is empty. The recursion never goes deeper than the given levels.
    if (!value.is_array() && !value.is_object()) return true;
    if (levels == 0) return false;
    return std::ranges::all_of(value, [levels](const Json& member) { return nesting_within(member, levels - 1); });
}

bool metrics_rules(const HistoricalStintMetrics& m) {
    // The improvement trend is the one metric here that may be negative.
    if (!metric_within(m.best_lap_ms, 0, kMaxLapMs) || !metric_within(m.avg_lap_ms, 0, kMaxLapMs) ||
        !metric_within(m.lap_time_std_dev_ms, 0, kMaxLapMs) || !metric_within(m.consistency_score, 0, 100) ||
        !metric_within(m.improvement_trend, -kMaxLapMs, kMaxLapMs) ||
        !metric_within(m.stint_number, 0, kMaxMetricCount) || !metric_within(m.valid_laps_used, 0, kMaxMetricCount)) {
        return false;
    }
    if (!m.corner_metrics) return true;
    if (m.corner_metrics->size() > 1'000) return false;
    // The limits check counts the wrapping array as a level; the entry's own
    // bound is the nesting check.
    return std::ranges::all_of(*m.corner_metrics, [](const Json& entry) {
        // The nesting test runs first, so the limits check sees an entry at most 31 levels deep,
        // 32 with its wrapper.
        return nesting_within(entry, 31) && telemetry::check_json_value_limits(Json::array({entry}));
    });
}

// A single report of another account or session fails this, and with it the whole page.
bool report_rules(const HistoricalEngineerReport& report, const core::Uuid& owner, const core::Uuid& session_id) {
    return report.user_id == owner && report.session_id == session_id && text_within(report.report_text, 65'536) &&
           optional_text_within(report.report_summary, 8'192) && optional_text_within(report.phase, 512) &&
           optional_text_within(report.model_used, 512) && optional_text_within(report.personality, 512) &&
           timestamp_rule(report.created_at) && timestamp_rule(report.updated_at) && metrics_rules(report.metrics_json);
}

// Checks the form only: uppercase digits are refused, and the digest is not compared with the
// page's contents.
bool is_lower_hex_digest(std::string_view text) {
    return text.size() == 64 &&
           std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Json metrics_value(const HistoricalStintMetrics& m) {
    // Starts as an object so that metrics with nothing set are written as {} and not null, which
    // read_stint_metrics would refuse.
    Json out = Json::object();
    const auto put = [&out](const char* key, const auto& value) {
        if (value) out[key] = *value;
    };
    put("stintNumber", m.stint_number);
    put("bestLapMs", m.best_lap_ms);
    put("avgLapMs", m.avg_lap_ms);
    put("consistencyScore", m.consistency_score);
    put("improvementTrend", m.improvement_trend);
    put("validLapsUsed", m.valid_laps_used);
    put("lapTimeStdDevMs", m.lap_time_std_dev_ms);
    if (m.corner_metrics) out["cornerMetrics"] = Json(*m.corner_metrics);
    return out;
}

Json report_value(const HistoricalEngineerReport& r) {
    using core::optional_json;
    // Empty optionals are written as null rather than dropped, because the reader requires these
    // keys to be present.
    return Json{
        {"id", r.id.to_string()},
        {"user_id", r.user_id.to_string()},
        {"session_id", r.session_id.to_string()},
        {"stint_number", r.stint_number},
        {"phase", optional_json(r.phase)},
        {"report_text", r.report_text},
        {"report_summary", optional_json(r.report_summary)},
        {"metrics_json", metrics_value(r.metrics_json)},
        {"model_used", optional_json(r.model_used)},
        {"personality", optional_json(r.personality)},
        {"created_at", optional_json(r.created_at)},
        {"updated_at", optional_json(r.updated_at)},
    };
}

}  // namespace

bool engineer_reports_page_fits(const EngineerReportsPage& page, std::uint64_t offset,
                                const std::optional<core::Uuid>& owner, const core::Uuid& session_id) {
    // The total must be compared with the offset before the subtraction below, which is unsigned
    // and would wrap. The cap on the total also keeps offset plus count from overflowing.
    if (!owner || page.total > kMaxReports || page.total < offset || !is_lower_hex_digest(page.inventory_sha256)) {
        return false;
    }
    const std::uint64_t count = page.items.size();
    // The count must be exact, not just within the page size. With total 23, offset 10 needs 10
    // items, offset 20 needs 3, and offset 23 needs an empty page.
    if (count != std::min(page.total - offset, kEngineerReportsPerPage)) return false;
    if (page.has_more != (offset + count < page.total) || (page.has_more && count != kEngineerReportsPerPage)) {
        return false;
    }
    // An empty next_offset compares unequal to any number, so a page with more to come must name
    // it. With total 23, offset 10 must give 20, while offset 20 is the last page and must give
    // none.
    if (page.has_more ? page.next_offset != offset + kEngineerReportsPerPage : page.next_offset.has_value()) {
        return false;
    }
    // Ascending keys alone would let one id appear under two stint numbers, such as 2 and then 3;
    // the set of seen ids catches that.
    std::set<core::Uuid> seen;
    std::optional<telemetry::RowKey> previous;
    for (const auto& report : page.items) {
        if (!report_rules(report, *owner, session_id)) return false;
        const telemetry::RowKey key{.number = report.stint_number, .id = report.id};
        if (!seen.insert(key.id).second || telemetry::key_not_ascending(previous, key)) return false;
        previous = key;
    }
    return true;
}

Json engineer_reports_page_value(const EngineerReportsPage& page) {
    // Made as an array up front so that an empty page gives [] and not null.
    Json items = Json::array();
    for (const auto& report : page.items) items.push_back(report_value(report));
    return Json{{"items", std::move(items)},
                {"hasMore", page.has_more},
                {"nextOffset", core::optional_json(page.next_offset)},
                {"total", page.total},
                {"inventorySha256", page.inventory_sha256}};
}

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
    // Must come before the loop: after a failure the items span may still be empty, and the page
    // would look like one without reports.
    if (auto error = fields.take_error()) return std::unexpected(std::move(*error));
    page.items.reserve(items.size());
    for (const auto& item : items) {
        // The first report that does not read ends the function with its error; the reports
        // already read are dropped.
        page.items.push_back(ZV_TRY(read_engineer_report(item)));
    }
    return page;
}

}  // namespace zv::engineer
