#include "engineer/engineer_reports_page.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zv::engineer {
namespace {

using core::Json;

Json parsed(const std::string& text) {
    auto value = core::parse_strict(text);
    EXPECT_TRUE(value) << text;
    return value ? *value : Json();
}

const std::string kReport =
    R"({"id":"0a1b2c3d-4e5f-4061-8273-94a5b6c7d8e9","user_id":"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b",)"
    R"("session_id":"1b2c3d4e-5f60-4172-8384-a5b6c7d8e9f0","stint_number":2,"phase":null,)"
    R"("report_text":"Brake later into turn 1.","report_summary":null,)"
    R"("metrics_json":{"bestLapMs":91234.5,"validLapsUsed":7,"cornerMetrics":[{"c":1}]},)"
    R"("model_used":"m","personality":null,"created_at":"2026-12-01T10:00:00Z","updated_at":null})";

std::string page_with(const std::string& items, const std::string& tail = R"("total":1,"inventorySha256":"ab")") {
    return R"({"items":[)" + items + R"(],"hasMore":false,"nextOffset":null,)" + tail + "}";
}

TEST(EngineerReportsPage, ObjectAndArrayFormsReadAlike) {
    const auto object = read_engineer_reports_page(parsed(page_with(kReport)));
    ASSERT_TRUE(object) << object.error().message;
    ASSERT_EQ(object->items.size(), 1U);
    const HistoricalEngineerReport& report = object->items[0];
    EXPECT_EQ(report.stint_number, 2U);
    EXPECT_EQ(report.session_id.to_string(), "1b2c3d4e-5f60-4172-8384-a5b6c7d8e9f0");
    EXPECT_FALSE(report.phase);
    EXPECT_EQ(report.model_used, "m");
    EXPECT_EQ(report.metrics_json.best_lap_ms, 91234.5);
    EXPECT_EQ(report.metrics_json.valid_laps_used, 7U);
    EXPECT_FALSE(report.metrics_json.avg_lap_ms);
    ASSERT_TRUE(report.metrics_json.corner_metrics);
    EXPECT_EQ(report.metrics_json.corner_metrics->at(0), parsed(R"({"c":1})"));
    EXPECT_FALSE(object->has_more);
    EXPECT_FALSE(object->next_offset);

    const auto array = read_engineer_reports_page(parsed("[[" + kReport + R"(],true,10,25,"ab"])"));
    ASSERT_TRUE(array) << array.error().message;
    EXPECT_EQ(array->items, object->items);
    EXPECT_TRUE(array->has_more);
    EXPECT_EQ(array->next_offset, 10U);
    EXPECT_EQ(array->total, 25U);

    const auto empty = read_engineer_reports_page(parsed(R"({"items":[],"hasMore":false,"nextOffset":null,"total":0,)"
                                                         R"("inventorySha256":""})"));
    ASSERT_TRUE(empty) << empty.error().message;
    EXPECT_TRUE(empty->items.empty());
}

TEST(EngineerReportsPage, RefusedRecords) {
    auto with_report = [](const std::string& from, const std::string& to) {
        std::string report = kReport;
        const auto at = report.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return page_with(report.replace(at, from.size(), to));
    };
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"no nextOffset", R"({"items":[],"hasMore":false,"total":0,"inventorySha256":"ab"})"},
        {"extra offset key", page_with(kReport, R"("total":1,"inventorySha256":"ab","offset":0)")},
        {"negative total", page_with(kReport, R"("total":-1,"inventorySha256":"ab")")},
        {"fractional total", page_with(kReport, R"("total":1.0,"inventorySha256":"ab")")},
        {"null total", page_with(kReport, R"("total":null,"inventorySha256":"ab")")},
        {"hasMore as text", R"({"items":[],"hasMore":"no","nextOffset":null,"total":0,"inventorySha256":""})"},
        {"array of four", R"([[],false,null,0])"},
        {"array of six", R"([[],false,null,0,"",1])"},
        {"items not an array", R"({"items":{},"hasMore":false,"nextOffset":null,"total":0,"inventorySha256":""})"},
        {"report without updated_at", with_report(R"(,"updated_at":null)", "")},
        {"report with an unknown key", with_report(R"("phase":null,)", R"("phase":null,"stage":1,)")},
        {"upper-case id", with_report("0a1b2c3d-4e5f", "0A1B2C3D-4E5F")},
        {"stint number above 32 bits", with_report(R"("stint_number":2)", R"("stint_number":4294967296)")},
        {"metrics null",
         with_report(R"("metrics_json":{"bestLapMs":91234.5,"validLapsUsed":7,"cornerMetrics":[{"c":1}]})",
                     R"("metrics_json":null)")},
        {"metric null", with_report(R"("bestLapMs":91234.5)", R"("bestLapMs":null)")},
        {"unknown metric", with_report(R"("bestLapMs":91234.5)", R"("bestLap":1)")},
        {"report text null", with_report(R"("report_text":"Brake later into turn 1.")", R"("report_text":null)")},
    };
    for (const auto& c : cases) {
        const Json value = parsed(c.text);
        if (value.is_null()) continue;
        EXPECT_FALSE(read_engineer_reports_page(value)) << c.name;
    }
}

}  // namespace
}  // namespace zv::engineer
