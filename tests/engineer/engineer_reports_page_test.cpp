/*
 * Exercises reading, checking and writing a page of engineer reports, in three groups that share
 * the JSON text and the builders below. The reader is fed JSON in an object form and a positional
 * array form and must refuse records of the wrong shape. The fit check takes an already built page
 * and compares it with the requested offset, owner and session, so its tests skip JSON and start
 * from a page that fits. The last test sends a page through the reader and the writer and compares
 * the text. Shape belongs to the reader and consistency to the fit check: a digest of "ab" reads
 * well, yet a digest of 63 characters does not fit.
 */
#include "engineer/engineer_reports_page.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace zv::engineer {
namespace {

using core::Json;

// A parse failure is recorded without stopping the test, and the caller gets a null Json, so a
// caller that loops over texts has to skip null.
Json parsed(const std::string& text) {
    auto value = core::parse_strict(text);
    EXPECT_TRUE(value) << text;
    return value ? *value : Json();
}

// One complete report on which the JSON tests build. It mixes nullable keys written as null with
// metrics that are partly left out, because the reader treats these two kinds of absence
// differently.
const std::string kReport =
    R"({"id":"0a1b2c3d-4e5f-4061-8273-94a5b6c7d8e9","user_id":"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b",)"
    R"("session_id":"1b2c3d4e-5f60-4172-8384-a5b6c7d8e9f0","stint_number":2,"phase":null,)"
    R"("report_text":"Brake later into turn 1.","report_summary":null,)"
    R"("metrics_json":{"bestLapMs":91234.5,"validLapsUsed":7,"cornerMetrics":[{"c":1}]},)"
    R"("model_used":"m","personality":null,"created_at":"2026-12-01T10:00:00Z","updated_at":null})";

// The tail carries the last members of the object without the closing brace, so a case can swap
// the total or add a key while the rest of the page stays valid.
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
    // A metric missing from the JSON reads as an empty optional, not as zero.
    EXPECT_FALSE(report.metrics_json.avg_lap_ms);
    ASSERT_TRUE(report.metrics_json.corner_metrics);
    // Corner entries have no fixed shape here; they are kept as the JSON values they came in as.
    EXPECT_EQ(report.metrics_json.corner_metrics->at(0), parsed(R"({"c":1})"));
    EXPECT_FALSE(object->has_more);
    EXPECT_FALSE(object->next_offset);

    // The array form is positional: items, hasMore, nextOffset, total, digest. One item with a
    // total of 25 and a next offset of 10 would not fit any request, but the reader accepts it
    // because it does not compare these values with each other.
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
    // Swaps the first occurrence of a fragment in a fresh copy of the report, so each case differs
    // from a readable page in one place. The fragment must match kReport character for character.
    auto with_report = [](const std::string& from, const std::string& to) {
        std::string report = kReport;
        const auto at = report.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return page_with(report.replace(at, from.size(), to));
    };
    // Nullable report keys must be present even when null, as the case without updated_at shows,
    // while metrics work the other way round: they may be left out but not be null. A total of 1.0
    // is refused although it is whole, and 4294967296 is 2^32, one more than 32 bits can hold.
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
        // The failed parse has already been reported by the helper; going on would count the
        // refusal of a null value as a pass for this case.
        if (value.is_null()) continue;
        EXPECT_FALSE(read_engineer_reports_page(value)) << c.name;
    }
}

// ---- binding a page to its request ----------------------------------------------

const core::Uuid kOwner = *core::parse_rfc4122_uuid("6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b");
// Owner and session match the ids in kReport. The refusal cases also use each as the wrong value
// for the other, which gives a valid UUID that still belongs to something else.
const core::Uuid kSession = *core::parse_rfc4122_uuid("1b2c3d4e-5f60-4172-8384-a5b6c7d8e9f0");
// Parentheses matter: with braces this would be a string of two characters instead of 64 times
// 'a'.
const std::string kDigest(64, 'a');

// The report of stint `stint`, its id ending in `serial`.
HistoricalEngineerReport report_of(std::uint32_t stint, unsigned serial) {
    char id[40];
    // Twelve zero-padded hex digits keep the id at its full 36 characters and make ids ascend with
    // the serial, which the order within a stint relies on.
    std::snprintf(id, sizeof id, "0a1b2c3d-4e5f-4061-8273-%012x", serial);
    HistoricalEngineerReport report;
    report.id = *core::parse_rfc4122_uuid(id);
    report.user_id = kOwner;
    report.session_id = kSession;
    report.stint_number = stint;
    report.report_text = "Brake later.";
    return report;
}

// A sound page of `total` reports read from `offset`.
EngineerReportsPage page_of(std::uint64_t total, std::uint64_t offset) {
    EngineerReportsPage page;
    page.total = total;
    page.inventory_sha256 = kDigest;
    // Pages hold up to ten reports. Total 25 from offset 20 gives 5 reports and no more to come;
    // from offset 10 it gives 10 and a next offset of 20. The comparison comes first because the
    // unsigned subtraction would wrap for an offset past the total.
    const std::uint64_t count = total > offset ? std::min<std::uint64_t>(total - offset, 10) : 0;
    for (std::uint64_t i = 0; i < count; ++i) page.items.push_back(report_of(1, static_cast<unsigned>(i + 1)));
    page.has_more = offset + count < total;
    if (page.has_more) page.next_offset = offset + 10;
    return page;
}

// Covers an empty inventory, a partial last page, a middle page, a single full page and the last
// page at the limit of 1000 reports.
TEST(EngineerReportsPage, SoundPagesFitTheirOffset) {
    for (const auto& [total, offset] : {std::pair<std::uint64_t, std::uint64_t>{0, 0}, {25, 20}, {25, 10}, {10, 0},
                                        {1'000, 990}}) {
        EXPECT_TRUE(engineer_reports_page_fits(page_of(total, offset), offset, kOwner, kSession))
            << total << " from " << offset;
    }
    // A missing owner is refused even when the page has no report whose user could differ.
    EXPECT_FALSE(engineer_reports_page_fits(page_of(0, 0), 0, std::nullopt, kSession)) << "no owner";
}

TEST(EngineerReportsPage, PagesThatDoNotAnswerTheRequest) {
    using Change = void (*)(EngineerReportsPage&);
    // Total and offset choose the page that page_of builds, then the change spoils it. Where the
    // request itself is the problem, as with an offset past the total, the change does nothing.
    // The added sixth report has stint 2 so that the order still holds and the count alone is
    // wrong.
    const struct {
        const char* name;
        std::uint64_t total;
        std::uint64_t offset;
        Change change;
    } cases[] = {
        {"four of five", 25, 20, [](EngineerReportsPage& p) { p.items.pop_back(); }},
        {"six of five", 25, 20, [](EngineerReportsPage& p) { p.items.push_back(report_of(2, 99)); }},
        {"offset past total", 25, 30, [](EngineerReportsPage&) {}},
        {"total over 1000", 1'001, 0, [](EngineerReportsPage&) {}},
        {"upper-case digest", 0, 0, [](EngineerReportsPage& p) { p.inventory_sha256 = std::string(64, 'A'); }},
        {"short digest", 0, 0, [](EngineerReportsPage& p) { p.inventory_sha256.pop_back(); }},
        {"hasMore on the last page", 25, 20, [](EngineerReportsPage& p) { p.has_more = true; p.next_offset = 30; }},
        {"hasMore without nextOffset", 25, 10, [](EngineerReportsPage& p) { p.next_offset.reset(); }},
        {"nextOffset off by one", 25, 10, [](EngineerReportsPage& p) { p.next_offset = 21; }},
        {"nextOffset on the last page", 25, 20, [](EngineerReportsPage& p) { p.next_offset = 30; }},
        {"another user", 1, 0, [](EngineerReportsPage& p) { p.items[0].user_id = kSession; }},
        {"another session", 1, 0, [](EngineerReportsPage& p) { p.items[0].session_id = kOwner; }},
        {"stint 2 before stint 1", 2, 0, [](EngineerReportsPage& p) { p.items[0].stint_number = 2; }},
        {"ids descending in a stint", 2, 0, [](EngineerReportsPage& p) { std::swap(p.items[0].id, p.items[1].id); }},
        {"the same id twice", 2, 0, [](EngineerReportsPage& p) { p.items[1].id = p.items[0].id; }},
        {"report text one byte over", 1, 0,
         [](EngineerReportsPage& p) { p.items[0].report_text = std::string(65'537, 'x'); }},
        {"NUL in the summary", 1, 0,
         [](EngineerReportsPage& p) { p.items[0].report_summary = std::string("a\0b", 3); }},
        {"long phase", 1, 0, [](EngineerReportsPage& p) { p.items[0].phase = std::string(513, 'p'); }},
        {"numeric offset in created_at", 1, 0,
         [](EngineerReportsPage& p) { p.items[0].created_at = "2026-12-01T10:00:00+00:00"; }},
        {"consistency 100.5", 1, 0, [](EngineerReportsPage& p) { p.items[0].metrics_json.consistency_score = 100.5; }},
        {"best lap -1", 1, 0, [](EngineerReportsPage& p) { p.items[0].metrics_json.best_lap_ms = -1; }},
        {"average lap NaN", 1, 0, [](EngineerReportsPage& p) { p.items[0].metrics_json.avg_lap_ms = std::nan(""); }},
        {"trend below bound", 1, 0,
         [](EngineerReportsPage& p) { p.items[0].metrics_json.improvement_trend = -3'600'000; }},
        {"valid laps over 2^31-1", 1, 0,
         [](EngineerReportsPage& p) { p.items[0].metrics_json.valid_laps_used = 2'147'483'648U; }},
        {"1001 corner entries", 1, 0,
         [](EngineerReportsPage& p) { p.items[0].metrics_json.corner_metrics = std::vector<Json>(1'001, Json(1)); }},
        {"corner entry of 32 levels", 1, 0,
         [](EngineerReportsPage& p) {
             // The innermost array is level 1 and the loop wraps it 31 times, giving 32 levels;
             // one wrap fewer is accepted in BoundsThatStillFit.
             Json deep = Json::array();
             for (int i = 1; i < 32; ++i) deep = Json::array({deep});
             p.items[0].metrics_json.corner_metrics = std::vector<Json>{deep};
         }},
        {"corner text of 513 bytes", 1, 0,
         [](EngineerReportsPage& p) {
             // The length limit reaches strings inside a corner entry, not just the report's own
             // text fields.
             p.items[0].metrics_json.corner_metrics = std::vector<Json>{Json{{"c", std::string(513, 'x')}}};
         }},
    };
    for (const auto& c : cases) {
        // Each case gets a new page, so no change carries over into the next one.
        EngineerReportsPage page = page_of(c.total, c.offset);
        c.change(page);
        EXPECT_FALSE(engineer_reports_page_fits(page, c.offset, kOwner, kSession)) << c.name;
    }
}

// The accepted side of the limits refused above, all on one page: 65536 bytes of text against
// 65537, a best lap of 0 against -1, a consistency of 100 against 100.5, and a trend of -3599999
// against -3600000.
TEST(EngineerReportsPage, BoundsThatStillFit) {
    EngineerReportsPage page = page_of(2, 0);
    page.items[0].report_text = std::string(65'536, 'x');
    page.items[1].stint_number = 2;  // a later stint after an earlier one, ids either way
    // Ids need to ascend only within one stint. After the swap the stint 1 report has the higher
    // id, and the page still fits.
    std::swap(page.items[0].id, page.items[1].id);
    page.items[0].created_at = "2026-12-01T10:00:00Z";
    page.items[0].metrics_json.best_lap_ms = 0;
    page.items[0].metrics_json.consistency_score = 100;
    page.items[0].metrics_json.improvement_trend = -3'599'999;
    Json deep = Json::array();
    // Thirty wraps around the first array make 31 levels, the deepest nesting shown to fit.
    for (int i = 1; i < 31; ++i) deep = Json::array({deep});
    page.items[1].metrics_json.corner_metrics = std::vector<Json>{deep};
    EXPECT_TRUE(engineer_reports_page_fits(page, 0, kOwner, kSession));
}

TEST(EngineerReportsPage, WritesBackWhatItRead) {
    // Both sides are compared as written JSON, so the spacing of the source text plays no part.
    // The null keys of kReport must come back as null, since dropping one would change the text.
    const Json page = parsed(page_with(kReport));
    const auto read = read_engineer_reports_page(page);
    ASSERT_TRUE(read) << read.error().message;
    // Keys in order; the metrics that were left out stay out.
    EXPECT_EQ(core::write_json(engineer_reports_page_value(*read)), core::write_json(page));
}

}  // namespace
}  // namespace zv::engineer
