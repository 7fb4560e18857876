// The history detail shapes: the analysis-lap record, the session context,
// the inventory page and the detail payload as written, the bound on a
// payload text, and the local detail document.

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>

#include "core/clock.hpp"
#include "core/hash.hpp"
#include "telemetry/historical_native.hpp"

namespace zv::telemetry {
namespace {

using namespace std::chrono_literals;

const core::Uuid kDetailSession = *core::parse_uuid("11111111-2222-4333-8444-555555555555");
const core::Uuid kDetailLap = *core::parse_uuid("0f8fad5b-d9cb-469f-a165-70867728950e");

DetailLap bare_lap() {
    DetailLap lap;
    lap.lap_id = kDetailLap;
    return lap;
}

LapInventoryPage one_lap_page() {
    LapInventoryPage page;
    page.total_count = 1;
    page.complete = true;
    DetailLapEntry entry;
    entry.lap_id = kDetailLap;
    entry.lap_number = 4;
    entry.derived_lap_time_ms = 90'000;
    entry.sim_clean = false;
    entry.created_at = "2026-01-02T03:04:05.000000Z";
    page.laps.push_back(entry);
    return page;
}

ReadBudget detail_budget(const core::FakeClock& clock) {
    ReadBudget budget;
    budget.deadline = clock.monotonic_now() + 5s;
    budget.clock = &clock;
    return budget;
}

TEST(HistoryDetailWriters, RecordsWriteEveryKeyInOrderWithNulls) {
    std::string bare;
    write_analysis_lap_json(bare, bare_lap());
    EXPECT_EQ(bare, R"({"lapId":"0f8fad5b-d9cb-469f-a165-70867728950e","lapNumber":null,"derivedLapTimeMs":null,)"
                    R"("officialLapTimeMs":null,"measurementValid":null,"simClean":null,"isOutLap":null,)"
                    R"("isInLap":null,"createdAt":null,"fuelUsed":null,"trackCoveragePct":null,)"
                    R"("analysisVersion":null,"chronology":null,"summary":null,"brakingZones":null,"sectorTimes":null})");

    DetailLap lap = bare_lap();
    lap.lap_number = 12;
    lap.official_lap_time_ms = 89'950;
    lap.is_in_lap = true;
    lap.fuel_used = std::numeric_limits<double>::infinity();
    lap.track_coverage_pct = 1.0;
    lap.analysis_version = 3;
    lap.chronology = DivuveddLapChronology{1, std::string(64, 'a'), 0, 10, 20, 1000, 2000};
    lap.summary = R"({"avgSpeedKmh":150.25 ,"x":[1]})";  // copied as it is
    lap.sector_times = "[]";
    std::string full;
    write_analysis_lap_json(full, lap);
    EXPECT_EQ(full, R"({"lapId":"0f8fad5b-d9cb-469f-a165-70867728950e","lapNumber":12,"derivedLapTimeMs":null,)"
                    R"("officialLapTimeMs":89950,"measurementValid":null,"simClean":null,"isOutLap":null,)"
                    R"("isInLap":true,"createdAt":null,"fuelUsed":null,"trackCoveragePct":1.0,"analysisVersion":3,)"
                    R"("chronology":)" +
                        serialize_divuvedd_lap_chronology(*lap.chronology) +
                        R"(,"summary":{"avgSpeedKmh":150.25 ,"x":[1]},"brakingZones":null,"sectorTimes":[]})");

    EXPECT_EQ(session_context_json_text({}),
              R"({"trackName":null,"trackConfig":null,"carName":null,"startedAt":null,"sessionType":null,)"
              R"("totalLaps":null,"raceEventId":null,"practiceType":null,"engineerEnabled":null,)"
              R"("trackLengthKm":null,"trackId":null,"trackWidthM":null,"carClass":null,"airTempC":null,)"
              R"("trackTempC":null,"skies":null,"irating":null,"licenseString":null})");
    DetailSession session;
    session.track_name = "Ring \"Nord\"";
    session.total_laps = 30;
    session.engineer_enabled = false;
    session.track_id = -5;
    session.air_temp_c = 21.5;
    const std::string context = session_context_json_text(session);
    EXPECT_NE(context.find(R"("trackName":"Ring \"Nord\"")"), std::string::npos);
    EXPECT_NE(context.find(R"("totalLaps":30,)"), std::string::npos);
    EXPECT_NE(context.find(R"("engineerEnabled":false,"trackLengthKm":null,"trackId":-5,)"), std::string::npos);
    EXPECT_NE(context.find(R"("airTempC":21.5,)"), std::string::npos);
}

TEST(HistoryDetailWriters, PayloadJoinsSessionInventoryAndSelectedLap) {
    EXPECT_EQ(write_history_detail_payload_json(std::nullopt, one_lap_page(), std::nullopt),
              R"({"session":null,"lapInventory":{"totalCount":1,"offset":0,"complete":true,"laps":[)"
              R"({"lapId":"0f8fad5b-d9cb-469f-a165-70867728950e","lapNumber":4,"derivedLapTimeMs":90000,)"
              R"("officialLapTimeMs":null,"measurementValid":null,"simClean":false,"isOutLap":null,)"
              R"("isInLap":null,"createdAt":"2026-01-02T03:04:05.000000Z"}]},"selectedLap":null})");
    std::string lap;
    write_analysis_lap_json(lap, bare_lap());
    EXPECT_EQ(write_history_detail_payload_json(DetailSession{}, LapInventoryPage{}, bare_lap()),
              R"({"session":)" + session_context_json_text({}) +
                  R"(,"lapInventory":{"totalCount":0,"offset":0,"complete":false,"laps":[]},"selectedLap":)" + lap +
                  "}");
}

TEST(HistoryDetailWriters, JsonLimitsCountOnlyBracketsOutsideStrings) {
    const std::string deep = std::string(32, '[') + std::string(32, ']');
    EXPECT_TRUE(check_json_limits(deep, 64, 32));
    EXPECT_EQ(check_json_limits("[" + deep + "]", 66, 32).error(), LapReadFailure::too_large);
    EXPECT_EQ(check_json_limits(deep, 63, 32).error(), LapReadFailure::too_large);
    // Brackets inside strings, escaped quotes among them, are text.
    const std::string quoted = R"(["[[[\"[[[", "\\", "{{{"])";
    EXPECT_TRUE(check_json_limits(quoted, quoted.size(), 1));
    EXPECT_EQ(check_json_limits(R"(["\\"[[)", 100, 2).error(), LapReadFailure::too_large);
}

TEST(LocalHistoryDetail, DocumentCarriesThePayloadAndItsDigest) {
    core::FakeClock clock;
    LocalLapsPage page;
    page.inventory = one_lap_page();
    page.selected_lap = bare_lap();
    page.sim = core::SimulatorKind::lmu;
    auto document = local_history_detail_document(page, kDetailSession, kDetailLap, detail_budget(clock));
    ASSERT_TRUE(document);
    EXPECT_EQ(document->schema_version, 1);
    EXPECT_EQ(document->contract, "divuved-history-detail-v1");
    EXPECT_FALSE(document->owner_id);
    EXPECT_EQ(document->session_id, kDetailSession);
    EXPECT_EQ(document->lap_id, kDetailLap);
    EXPECT_EQ(document->sim, core::SimulatorKind::lmu);
    EXPECT_EQ(document->metadata_json, write_history_detail_payload_json(std::nullopt, one_lap_page(), bare_lap()));
    EXPECT_EQ(document->metadata_sha256, core::sha256_hex(document->metadata_json));

    ReadBudget ended = detail_budget(clock);
    ended.cancel.cancel();
    EXPECT_EQ(local_history_detail_document(page, kDetailSession, kDetailLap, ended).error(),
              LapReadFailure::cancelled);
    const ReadBudget timed = detail_budget(clock);
    clock.advance(5s);
    EXPECT_EQ(local_history_detail_document(page, kDetailSession, kDetailLap, timed).error(),
              LapReadFailure::deadline);
}

TEST(LocalHistoryDetail, PayloadIsBoundedInSizeAndDepth) {
    core::FakeClock clock;
    LocalLapsPage page;
    page.inventory = one_lap_page();
    page.selected_lap = bare_lap();
    page.selected_lap->summary = R"("")";
    const std::size_t base = write_history_detail_payload_json(std::nullopt, page.inventory, page.selected_lap).size();
    page.selected_lap->summary = "\"" + std::string(kMaxHistoryPayloadBytes - base, 'x') + "\"";
    auto exact = local_history_detail_document(page, kDetailSession, kDetailLap, detail_budget(clock));
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->metadata_json.size(), kMaxHistoryPayloadBytes);
    page.selected_lap->summary->insert(1, "x");
    EXPECT_EQ(local_history_detail_document(page, kDetailSession, kDetailLap, detail_budget(clock)).error(),
              LapReadFailure::too_large);

    // Payload and selected lap are two levels; 30 more is the limit.
    page.selected_lap->summary = std::string(30, '[') + std::string(30, ']');
    EXPECT_TRUE(local_history_detail_document(page, kDetailSession, kDetailLap, detail_budget(clock)));
    page.selected_lap->summary = std::string(31, '[') + std::string(31, ']');
    EXPECT_EQ(local_history_detail_document(page, kDetailSession, kDetailLap, detail_budget(clock)).error(),
              LapReadFailure::too_large);
}

TEST(LocalHistoryDetail, FailedStepsReportTheBudgetOrAnUnavailableSource) {
    core::FakeClock clock;
    const ReadBudget budget = detail_budget(clock);
    EXPECT_EQ(*classify_manifest_read_failure(std::expected<int, std::string>(7), budget), 7);
    const std::expected<int, std::string> failed = std::unexpected(std::string("socket closed"));
    EXPECT_EQ(classify_sample_read_failure(failed, budget).error(), LapReadFailure::source_unavailable);
    const ReadBudget cancelled = detail_budget(clock);
    cancelled.cancel.cancel();
    EXPECT_EQ(classify_manifest_read_failure(failed, cancelled).error(), LapReadFailure::cancelled);
    // A step that succeeded keeps its value even when the budget has ended.
    EXPECT_TRUE(classify_sample_read_failure(std::expected<void, int>(), cancelled));
    clock.advance(5s);
    EXPECT_EQ(classify_sample_read_failure(failed, detail_budget(clock)).error(), LapReadFailure::source_unavailable);
    EXPECT_EQ(classify_sample_read_failure(failed, budget).error(), LapReadFailure::deadline);
}

}  // namespace
}  // namespace zv::telemetry
