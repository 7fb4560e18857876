// The history detail shapes: the analysis-lap record, the session context,
// the inventory page and the detail payload as written and as read back, the
// bound on a payload text, the local detail document, the opening of a
// detail document and the check of a metadata document against its request.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>
#include <string>

#include "core/clock.hpp"
#include "core/hash.hpp"
#include "telemetry/historical_native.hpp"

namespace zv::telemetry {
namespace {

using namespace std::chrono_literals;

// Session and lap must have different ids, because opening a document refuses a lap id equal to
// its session id.
const core::Uuid kDetailSession = *core::parse_uuid("11111111-2222-4333-8444-555555555555");
// The first byte is 0x0f; page_lap builds ids starting with 0x0e so that they sort before this
// one.
const core::Uuid kDetailLap = *core::parse_uuid("0f8fad5b-d9cb-469f-a165-70867728950e");

DetailLap bare_lap() {
    DetailLap lap;
    lap.lap_id = kDetailLap;
    return lap;
}

// The listed lap carries a number and a time that bare_lap lacks. Writing a payload and building a
// local document do not compare the two, but open_historical_detail does, so tests that open a
// document start from detail_payload instead.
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

// The deadline is an absolute time, five seconds after the moment of this call, and does not move
// when the fake clock advances later. The budget keeps a pointer to the clock, so the clock must
// outlive it.
ReadBudget detail_budget(const core::FakeClock& clock) {
    ReadBudget budget;
    budget.deadline = clock.monotonic_now() + 5s;
    budget.clock = &clock;
    return budget;
}

TEST(HistoryDetailWriters, RecordsWriteEveryKeyInOrderWithNulls) {
    std::string bare;
    write_analysis_lap_json(bare, bare_lap());
    // With only the id known, all 16 keys are still written. The reader depends on this: it
    // refuses a lap without fuelUsed, for example, but takes null there.
    EXPECT_EQ(bare, R"({"lapId":"0f8fad5b-d9cb-469f-a165-70867728950e","lapNumber":null,"derivedLapTimeMs":null,)"
                    R"("officialLapTimeMs":null,"measurementValid":null,"simClean":null,"isOutLap":null,)"
                    R"("isInLap":null,"createdAt":null,"fuelUsed":null,"trackCoveragePct":null,)"
                    R"("analysisVersion":null,"chronology":null,"summary":null,"brakingZones":null,"sectorTimes":null})");

    DetailLap lap = bare_lap();
    lap.lap_number = 12;
    lap.official_lap_time_ms = 89'950;
    lap.is_in_lap = true;
    // JSON has no infinity, so the writer gives null for it. The expected text below has fuelUsed
    // as null although the field is set.
    lap.fuel_used = std::numeric_limits<double>::infinity();
    lap.track_coverage_pct = 1.0;
    lap.analysis_version = 3;
    lap.chronology = DivuveddLapChronology{1, std::string(64, 'a'), 0, 10, 20, 1000, 2000};
    // The space before the comma proves it, as it would be gone if the writer parsed this text and
    // wrote it anew. Whoever sets the field must therefore supply valid JSON.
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

    // A default session gives an object with 18 nulls. That differs from an absent session, which
    // the payload writes as null in place of the object.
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
    // Searching for neighbouring keys in one piece also checks their order and the null between
    // two values.
    EXPECT_NE(context.find(R"("engineerEnabled":false,"trackLengthKm":null,"trackId":-5,)"), std::string::npos);
    EXPECT_NE(context.find(R"("airTempC":21.5,)"), std::string::npos);
}

TEST(HistoryDetailWriters, PayloadJoinsSessionInventoryAndSelectedLap) {
    // A listed entry has the first nine keys of the analysis-lap record and stops at createdAt.
    // Fuel, coverage and the parts after them appear only in the selected lap.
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
    // 32 opening and 32 closing brackets make 64 bytes and 32 levels, exactly at both limits
    // passed on the next line.
    const std::string deep = std::string(32, '[') + std::string(32, ']');
    EXPECT_TRUE(check_json_limits(deep, 64, 32));
    // 66 bytes are allowed here, so the failure comes from the 33rd level. The line after keeps
    // the depth legal and is one byte too long. Both give too_large.
    EXPECT_EQ(check_json_limits("[" + deep + "]", 66, 32).error(), LapReadFailure::too_large);
    EXPECT_EQ(check_json_limits(deep, 63, 32).error(), LapReadFailure::too_large);
    // Brackets inside strings, escaped quotes among them, are text.
    const std::string quoted = R"(["[[[\"[[[", "\\", "{{{"])";
    // With a depth limit of 1 only the outer array may count. Taking the escaped quote for the end
    // of the string would expose more brackets and fail.
    EXPECT_TRUE(check_json_limits(quoted, quoted.size(), 1));
    // The string is one escaped backslash, so the quote after it closes the string and the two
    // brackets that follow count: 1 + 2 = 3 levels, over the limit of 2. The text is not complete
    // JSON, and the check reports the depth all the same.
    EXPECT_EQ(check_json_limits(R"(["\\"[[)", 100, 2).error(), LapReadFailure::too_large);
}

TEST(LocalHistoryDetail, DocumentCarriesThePayloadAndItsDigest) {
    core::FakeClock clock;
    LocalLapsPage page;
    page.inventory = one_lap_page();
    page.selected_lap = bare_lap();
    page.sim = core::SimulatorKind::lmu;
    // The ids come from the arguments and the simulator from the page. The page has no session
    // here, which the payload records as null.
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
    // Made before the clock moves. Advancing by exactly 5 s puts the time on the deadline, and
    // that already counts as over.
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
    // An empty JSON string is already two quotes, and base includes them. Replacing it by a string
    // of limit minus base characters therefore gives base + (limit - base) bytes, exactly the
    // limit, whatever the rest of the payload measures.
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
    // 2 + 31 = 33 levels, one past the limit, in a payload far below the size limit, so depth
    // alone causes the failure.
    page.selected_lap->summary = std::string(31, '[') + std::string(31, ']');
    EXPECT_EQ(local_history_detail_document(page, kDetailSession, kDetailLap, detail_budget(clock)).error(),
              LapReadFailure::too_large);
}

TEST(LocalHistoryDetail, FailedStepsReportTheBudgetOrAnUnavailableSource) {
    core::FakeClock clock;
    const ReadBudget budget = detail_budget(clock);
    EXPECT_EQ(*classify_manifest_read_failure(std::expected<int, std::string>(7), budget), 7);
    // The step's own error text does not reach the result. The budget decides which failure is
    // reported, and source_unavailable remains when the budget is still open.
    const std::expected<int, std::string> failed = std::unexpected(std::string("socket closed"));
    EXPECT_EQ(classify_sample_read_failure(failed, budget).error(), LapReadFailure::source_unavailable);
    const ReadBudget cancelled = detail_budget(clock);
    cancelled.cancel.cancel();
    EXPECT_EQ(classify_manifest_read_failure(failed, cancelled).error(), LapReadFailure::cancelled);
    // A step that succeeded keeps its value even when the budget has ended.
    EXPECT_TRUE(classify_sample_read_failure(std::expected<void, int>(), cancelled));
    clock.advance(5s);
    // This budget is made after the clock moved, so it has five fresh seconds and the source is
    // blamed. The older budget on the next line has reached its deadline, and the same error
    // becomes a deadline failure.
    EXPECT_EQ(classify_sample_read_failure(failed, detail_budget(clock)).error(), LapReadFailure::source_unavailable);
    EXPECT_EQ(classify_sample_read_failure(failed, budget).error(), LapReadFailure::deadline);
}


// Gives distinct ids that rise with n, since n goes into the last two bytes with the high byte
// first: 300 becomes 0x01 and 0x2c. Above 65,535 the ids would repeat.
core::Uuid page_lap(std::uint64_t n) {
    core::Uuid id = kDetailLap;
    id.bytes[0] = 0x0e;  // below the selected lap's first byte
    id.bytes[14] = static_cast<std::uint8_t>(n >> 8);
    id.bytes[15] = static_cast<std::uint8_t>(n & 0xff);
    return id;
}

// `listed` laps from `offset` of a session of `total`; the selected lap is
// the last of the page when it is on it.
LapInventoryPage inventory(std::uint64_t total, std::uint64_t offset, bool with_selected) {
    LapInventoryPage page;
    page.total_count = total;
    page.offset = offset;
    // A page is complete when it starts at 0 and holds the whole session, that is at most 100
    // laps. For a total of 150 no page is complete.
    page.complete = total <= 100 && offset == 0;
    // The subtraction is unsigned, so offset must not exceed total. For 150 laps at offset 100 it
    // gives 50, and for 250 at offset 100 the cap of 100 applies.
    const std::uint64_t listed = std::min<std::uint64_t>(total - offset, 100);
    for (std::uint64_t i = 0; i < listed; ++i) {
        DetailLapEntry entry;
        // The selected lap takes the last place because its id sorts above the ids from page_lap.
        // Anywhere else it would break the ascending order of ids.
        entry.lap_id = with_selected && i + 1 == listed ? kDetailLap : page_lap(offset + i);
        entry.lap_number = static_cast<std::uint32_t>(offset + i + 1);
        page.laps.push_back(entry);
    }
    return page;
}

// Number 3 agrees with the last entry of the three-lap page. A field that both records have must
// not differ, or the document does not open; a simClean value in the entry alone is enough for
// that.
DetailLap selected_lap() {
    DetailLap lap = bare_lap();
    lap.lap_number = 3;
    lap.fuel_used = 2.5;
    lap.analysis_version = 2;
    lap.summary = R"({"maxSpeedKmh":250.5})";
    return lap;
}

// Wraps a payload in an envelope whose digest is taken from the text just written. Tests that want
// a rule about the contents to fail go through here, so that the digest does not fail first.
HistoricalDetailEnvelope detail_document(const HistoricalDetailPayload& payload) {
    HistoricalDetailEnvelope e;
    e.contract = "divuved-history-detail-v1";
    e.session_id = kDetailSession;
    e.lap_id = kDetailLap;
    e.metadata_json = write_history_detail_payload_json(payload.session, payload.lap_inventory, payload.selected_lap);
    e.metadata_sha256 = core::sha256_hex(e.metadata_json);
    return e;
}

HistoricalDetailPayload detail_payload() {
    LapInventoryPage page = inventory(3, 0, true);
    page.laps.back().lap_number = 3;
    return {DetailSession{}, page, selected_lap()};
}

TEST(HistoryDetailReaders, WrittenShapesReadBackStrictly) {
    HistoricalDetailPayload payload = detail_payload();
    payload.session->track_name = "Spa";
    payload.session->irating = 2100;
    payload.session->track_length_km = 7.004;
    payload.selected_lap.chronology = DivuveddLapChronology{1, std::string(64, 'b'), 2, 5, 9, 100, 900};
    const std::string text =
        write_history_detail_payload_json(payload.session, payload.lap_inventory, payload.selected_lap);
    auto read = read_historical_detail_payload(text);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, payload);
    auto as_metadata = read_historical_metadata_payload(text);
    ASSERT_TRUE(as_metadata);
    EXPECT_EQ(as_metadata->selected_lap, payload.selected_lap);

    // A selected lap of null: only the metadata payload takes it.
    const std::string without_lap = write_history_detail_payload_json(std::nullopt, payload.lap_inventory, std::nullopt);
    EXPECT_FALSE(read_historical_detail_payload(without_lap));
    ASSERT_TRUE(read_historical_metadata_payload(without_lap));
    EXPECT_FALSE(read_historical_metadata_payload(without_lap)->selected_lap);

    // The array form of a record is read as well.
    core::Json value = *core::parse_strict(text);
    core::Json session_array = core::Json::array();
    // An array has no keys, so the position decides which field a value belongs to. This needs
    // items() to give the members in the order in which the writer put them; a sorted order would
    // place values in the wrong fields.
    for (auto& [key, member] : value["session"].items()) session_array.push_back(member);
    value["session"] = session_array;
    auto from_array = read_historical_detail_payload(core::write_json(value));
    ASSERT_TRUE(from_array) << from_array.error().message;
    EXPECT_EQ(from_array->session, payload.session);

    // Parses the whole payload anew, not just the lap, so the changes do not add up from one case
    // to the next.
    const auto lap_json = [&] { return *core::parse_strict(text); };
    struct Refused {
        const char* what;
        std::function<void(core::Json&)> change;
    };
    // A missing key is refused in the lap and in a listed entry, an unknown key in the session,
    // the inventory and the payload itself. Values must fit as well: null is no lap id, -1 no lap
    // number and 1.5 no analysis version.
    const Refused refused[] = {
        {"lap without fuelUsed", [](core::Json& v) { v["selectedLap"].erase("fuelUsed"); }},
        {"lap id null", [](core::Json& v) { v["selectedLap"]["lapId"] = nullptr; }},
        {"session with weather", [](core::Json& v) { v["session"]["weather"] = "dry"; }},
        {"inventory with another key", [](core::Json& v) { v["lapInventory"]["next"] = 1; }},
        {"entry without createdAt", [](core::Json& v) { v["lapInventory"]["laps"][0].erase("createdAt"); }},
        {"negative lap number", [](core::Json& v) { v["selectedLap"]["lapNumber"] = -1; }},
        {"fractional analysis version", [](core::Json& v) { v["selectedLap"]["analysisVersion"] = 1.5; }},
        {"payload with a fourth key", [](core::Json& v) { v["extra"] = nullptr; }},
    };
    for (const Refused& r : refused) {
        core::Json changed = lap_json();
        r.change(changed);
        EXPECT_FALSE(read_historical_detail_payload(core::write_json(changed))) << r.what;
    }
    core::Json fuel_null = lap_json();
    // The counterpart of the first refused case: fuelUsed may be null and then reads as absent,
    // but its key must be there.
    fuel_null["selectedLap"]["fuelUsed"] = nullptr;
    ASSERT_TRUE(read_historical_detail_payload(core::write_json(fuel_null)));
    EXPECT_FALSE(read_historical_detail_payload(core::write_json(fuel_null))->selected_lap.fuel_used);
}

TEST(HistoryDetailReaders, WireValuesTakeOnlyTheirCanonicalTexts) {
    for (const char* text : {"0F8FAD5B-D9CB-469F-A165-70867728950E", "0f8fad5bd9cb469fa16570867728950e",
                             "{0f8fad5b-d9cb-469f-a165-70867728950e}", "00000000-0000-0000-0000-000000000000"}) {
        auto read = read_wire_uuid(core::Json(text));
        ASSERT_FALSE(read) << text;
        EXPECT_EQ(read.error().message, "invalid_uuid") << text;
    }
    EXPECT_EQ(*read_wire_uuid(core::Json(kDetailLap.to_string())), kDetailLap);
    // Two layers: the read succeeded, and the optional inside it is empty. The empty string on the
    // next line is not null and fails the read itself.
    EXPECT_FALSE(*read_optional_wire_uuid(core::Json(nullptr)));
    EXPECT_FALSE(read_optional_wire_uuid(core::Json("")));
    EXPECT_EQ(read_wire_simulator("iRacing").error(), "invalid_simulator");
    EXPECT_EQ(*read_wire_simulator("lmu"), core::SimulatorKind::lmu);
    // The text readers return a plain string as error, while the field readers, which take JSON,
    // return an object with a message. The spelling of the names is case-sensitive in both.
    EXPECT_EQ(read_wire_simulator_field(core::Json("IRACING")).error().message, "invalid_simulator");
    EXPECT_EQ(read_wire_source("Cloud").error(), "invalid_source");
    EXPECT_EQ(*read_wire_source("cloud"), HistorySource::cloud);

    EXPECT_FALSE(*read_optional_chronology_field(core::Json(nullptr)));
    const std::string digest(64, 'a');
    auto chronology = read_optional_chronology_field(*core::parse_strict("[1,\"" + digest + "\",0,10,20,0,5000000]"));
    ASSERT_TRUE(chronology);
    EXPECT_EQ(**chronology, (DivuveddLapChronology{1, digest, 0, 10, 20, 0, 5'000'000}));
    EXPECT_FALSE(read_optional_chronology_field(*core::parse_strict(R"({"chronologyVersion":1})")));

    // The envelope: eight keys, a known simulator.
    core::Json envelope = {{"schemaVersion", 1},          {"contract", "divuved-history-detail-v1"},
                           {"ownerId", nullptr},          {"sessionId", kDetailSession.to_string()},
                           {"lapId", kDetailLap.to_string()}, {"sim", "lmu"},
                           {"metadataSha256", "x"},       {"metadataJson", "{}"}};
    // The envelope is accepted with x as its digest, so this reader does not check the digest's
    // form or the payload behind it. That is done when the document is opened.
    auto read = read_historical_detail_envelope(envelope);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->sim, core::SimulatorKind::lmu);
    EXPECT_FALSE(read->owner_id);
    core::Json other_sim = envelope;
    other_sim["sim"] = "iRacing";
    EXPECT_EQ(read_historical_detail_envelope(other_sim).error().message, "`sim`: invalid_simulator");
    core::Json extra = envelope;
    extra["source"] = "cloud";
    EXPECT_FALSE(read_historical_detail_envelope(extra));
}

TEST(HistoryDetailOpen, OpensAMatchingDocumentAndRefusesEachBrokenRule) {
    auto opened = open_historical_detail(detail_document(detail_payload()));
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, detail_payload());

    // The local document of a page opens as it is.
    core::FakeClock clock;
    LocalLapsPage local{std::nullopt, detail_payload().lap_inventory, selected_lap(), core::SimulatorKind::iracing};
    // A local document needs no conversion before it is opened. The listed entry and the selected
    // lap must agree, which is why this page is not made from one_lap_page and bare_lap.
    EXPECT_TRUE(open_historical_detail(*local_history_detail_document(local, kDetailSession, kDetailLap,
                                                                      detail_budget(clock))));

    struct Case {
        const char* what;
        std::function<void(HistoricalDetailEnvelope&)> change;
        LapReadFailure failure;
    };
    // Replaces the whole document and thereby renews its digest. Without that the cases would end
    // as content_changed and not reach the rule they are about.
    const auto rewrite = [](HistoricalDetailEnvelope& e, const HistoricalDetailPayload& p) {
        e = detail_document(p);
    };
    // The expected failures show the order of the checks. The oversized text keeps the old digest
    // and still gives too_large, so the size is checked before the digest. One added space leaves
    // size and depth legal, so the digest reports it as content_changed. Broken rules about form
    // and contents give invalid_data.
    const Case cases[] = {
        {"schema 2", [](auto& e) { e.schema_version = 2; }, LapReadFailure::invalid_data},
        {"metadata contract", [](auto& e) { e.contract = "divuved-history-metadata-v1"; }, LapReadFailure::invalid_data},
        {"same session and lap", [](auto& e) { e.lap_id = e.session_id; }, LapReadFailure::invalid_data},
        {"upper-case digest",
         [](auto& e) {
             for (auto& c : e.metadata_sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         },
         LapReadFailure::invalid_data},
        {"one space more", [](auto& e) { e.metadata_json.insert(1, " "); }, LapReadFailure::content_changed},
        {"196,609 bytes, digest unchecked",
         [](auto& e) { e.metadata_json = "\"" + std::string(kMaxHistoryPayloadBytes - 1, 'x') + "\""; },
         LapReadFailure::too_large},
        {"33 levels",
         [](auto& e) {
             e.metadata_json = std::string(33, '[') + std::string(33, ']');
             e.metadata_sha256 = core::sha256_hex(e.metadata_json);
         },
         LapReadFailure::too_large},
        {"not a payload",
         [](auto& e) {
             // An empty array passes size, depth and, once renewed, the digest, so the failure
             // comes from reading it as a payload.
             e.metadata_json = "[]";
             e.metadata_sha256 = core::sha256_hex(e.metadata_json);
         },
         LapReadFailure::invalid_data},
        {"another selected lap",
         [](auto& e) { e.lap_id = page_lap(1); }, LapReadFailure::invalid_data},
        {"complete page without the lap",
         [&](auto& e) {
             auto p = detail_payload();
             // The page says it is complete, so a selected lap that is not listed contradicts it.
             // A page that is not complete may lack the lap, as the end of this test shows.
             p.lap_inventory = inventory(3, 0, false);
             rewrite(e, p);
         },
         LapReadFailure::invalid_data},
        {"empty session",
         [&](auto& e) {
             auto p = detail_payload();
             // A total of 0 contradicts the selected lap. The metadata document, which may do
             // without a selected lap, accepts such a page.
             p.lap_inventory = LapInventoryPage{0, 0, true, {}};
             rewrite(e, p);
         },
         LapReadFailure::invalid_data},
        {"listed entry differs from the lap",
         [&](auto& e) {
             auto p = detail_payload();
             p.lap_inventory.laps.back().sim_clean = true;
             rewrite(e, p);
         },
         LapReadFailure::invalid_data},
        {"two entries with one id",
         [&](auto& e) {
             auto p = detail_payload();
             // The second entry takes the id of the first. Total and number of entries still fit,
             // so only the repetition is wrong.
             p.lap_inventory.laps[1].lap_id = p.lap_inventory.laps[0].lap_id;
             rewrite(e, p);
         },
         LapReadFailure::invalid_data},
        {"analysis version 0",
         [&](auto& e) {
             auto p = detail_payload();
             p.selected_lap.analysis_version = 0;
             rewrite(e, p);
         },
         LapReadFailure::invalid_data},
        {"fuel above 10,000",
         [&](auto& e) {
             auto p = detail_payload();
             p.selected_lap.fuel_used = 10'000.5;
             rewrite(e, p);
         },
         LapReadFailure::invalid_data},
        {"lap of an hour",
         [&](auto& e) {
             auto p = detail_payload();
             // Set in the lap and in its entry alike, so that the two still agree and the time
             // limit is what fails. An hour, 60 * 60 * 1000 ms, is refused here, although
             // validate_historical_lap_dto allows up to 24 hours.
             p.selected_lap.derived_lap_time_ms = 3'600'000;
             p.lap_inventory.laps.back().derived_lap_time_ms = 3'600'000;
             rewrite(e, p);
         },
         LapReadFailure::invalid_data},
        {"session text with a control character",
         [&](auto& e) {
             auto p = detail_payload();
             p.session->car_name = std::string("GT3\x01");
             rewrite(e, p);
         },
         LapReadFailure::invalid_data},
    };
    for (const Case& c : cases) {
        HistoricalDetailEnvelope e = detail_document(detail_payload());
        c.change(e);
        auto failed = open_historical_detail(e);
        ASSERT_FALSE(failed) << c.what;
        EXPECT_EQ(failed.error(), c.failure) << c.what;
    }

    // A later page that does not hold the lap, and a page of 50 after 100.
    HistoricalDetailPayload later = detail_payload();
    // 150 laps at offset 100 leave 50 entries, and the page is not complete, so the lap may be
    // missing from it. Removing one leaves 49 where 50 must be listed, and the document is
    // refused.
    later.lap_inventory = inventory(150, 100, false);
    EXPECT_TRUE(open_historical_detail(detail_document(later)));
    later.lap_inventory.laps.pop_back();
    EXPECT_FALSE(open_historical_detail(detail_document(later)));
}

const core::Uuid kDetailOwner = *core::parse_uuid("33333333-4444-4555-8666-777777777777");

// Builds a document that passes its own check. A cloud document needs an owner, while a local one
// must have neither owner nor revision. At offset 0 the page is the three-lap one with the
// selected lap; another offset takes a page of a 150-lap session without it.
HistoricalMetadataEnvelope metadata_document(HistorySource source, std::uint64_t offset = 0) {
    HistoricalMetadataEnvelope d;
    d.contract = "divuved-history-metadata-v1";
    d.session_id = kDetailSession;
    d.lap_id = kDetailLap;
    d.sim = core::SimulatorKind::lmu;
    d.source = source;
    if (source == HistorySource::cloud) {
        d.owner_id = kDetailOwner;
        d.metadata_revision = "2026-01-02T03:04:05.123456Z";
    }
    d.inventory_sha256 = std::string(64, 'c');
    const LapInventoryPage page = offset == 0 ? detail_payload().lap_inventory : inventory(150, offset, false);
    d.metadata_json = write_history_detail_payload_json(DetailSession{}, page, selected_lap());
    d.metadata_sha256 = core::sha256_hex(d.metadata_json);
    return d;
}

// Asks for the document that metadata_document builds from the same source and offset, so a test
// changes one side to make the two disagree.
HistoryMetadataRequest metadata_request(HistorySource source, std::uint64_t offset = 0) {
    HistoryMetadataRequest r;
    r.scope = {"production:" + std::string(64, 'a'), page_lap(99), 3, kDetailOwner};
    r.session_id = kDetailSession;
    r.lap_id = kDetailLap;
    r.inventory_offset = offset;
    r.source = source;
    r.sim = core::SimulatorKind::lmu;
    return r;
}

TEST(HistoryMetadataDocument, DocumentMatchesOnlyTheRequestItAnswers) {
    EXPECT_TRUE(metadata_envelope_matches_request(metadata_document(HistorySource::local),
                                                  metadata_request(HistorySource::local)));
    EXPECT_TRUE(metadata_envelope_matches_request(metadata_document(HistorySource::cloud),
                                                  metadata_request(HistorySource::cloud)));
    EXPECT_TRUE(metadata_envelope_matches_request(metadata_document(HistorySource::cloud, 100),
                                                  metadata_request(HistorySource::cloud, 100)));
    // The document is sound by itself, but its page starts at 100 and not at 0 as asked. A wrong
    // page is invalid_data and not content_changed.
    EXPECT_EQ(metadata_envelope_matches_request(metadata_document(HistorySource::cloud, 100),
                                                metadata_request(HistorySource::cloud, 0))
                  .error(),
              LapReadFailure::invalid_data);

    HistoryMetadataRequest wants_revision = metadata_request(HistorySource::local);
    // A local document has no revision, so an expected one cannot be met, and that is reported as
    // changed content.
    wants_revision.expected_metadata_revision = "2026-01-02T03:04:05.123456Z";
    EXPECT_EQ(metadata_envelope_matches_request(metadata_document(HistorySource::local), wants_revision).error(),
              LapReadFailure::content_changed);
    HistoryMetadataRequest cloud_revision = metadata_request(HistorySource::cloud);
    cloud_revision.expected_metadata_revision = "2026-01-02T03:04:05.123456Z";
    // Both expectations must hold: the revision stays right when the digest changes from c to d
    // below, and the document is still refused.
    cloud_revision.expected_inventory_sha256 = std::string(64, 'c');
    EXPECT_TRUE(metadata_envelope_matches_request(metadata_document(HistorySource::cloud), cloud_revision));
    cloud_revision.expected_inventory_sha256 = std::string(64, 'd');
    EXPECT_EQ(metadata_envelope_matches_request(metadata_document(HistorySource::cloud), cloud_revision).error(),
              LapReadFailure::content_changed);

    // Another owner is a change of content, found before the document's own
    // check (which this document would fail as well).
    HistoricalMetadataEnvelope other_owner = metadata_document(HistorySource::cloud);
    other_owner.owner_id = page_lap(5);
    other_owner.metadata_sha256 = std::string(64, 'e');
    EXPECT_EQ(metadata_envelope_matches_request(other_owner, metadata_request(HistorySource::cloud)).error(),
              LapReadFailure::content_changed);
    // A local document's owner is not compared, but must be absent.
    HistoryMetadataRequest signed_out = metadata_request(HistorySource::local);
    signed_out.scope.owner_id.reset();
    EXPECT_TRUE(metadata_envelope_matches_request(metadata_document(HistorySource::local), signed_out));
    EXPECT_EQ(metadata_envelope_matches_request(other_owner, metadata_request(HistorySource::local)).error(),
              LapReadFailure::content_changed);
}

TEST(HistoryMetadataDocument, LapIdsInOrderComparesAdjacentPairsAsBigEndianNumbers) {
    // Sets the first and the last byte of the id, the most and the least significant one in
    // big-endian order. Comparing from the wrong end would put (0, 0xff) above (1, 0).
    const auto id = [](std::uint8_t high, std::uint8_t low) {
        DetailLapEntry e;
        e.lap_id.bytes[0] = high;
        e.lap_id.bytes[15] = low;
        return e;
    };
    const std::vector<DetailLapEntry> none;
    EXPECT_FALSE(lap_ids_out_of_order(none));
    EXPECT_FALSE(lap_ids_out_of_order(std::vector{id(9, 9)}));
    EXPECT_FALSE(lap_ids_out_of_order(std::vector{id(0, 0xff), id(1, 0), id(1, 1)}));  // the high bytes first
    EXPECT_TRUE(lap_ids_out_of_order(std::vector{id(1, 0), id(0, 0xff)}));
    EXPECT_TRUE(lap_ids_out_of_order(std::vector{id(1, 1), id(1, 1)}));  // equal is out of order
}

TEST(HistoryMetadataDocument, DocumentRulesGiveTheirFailures) {
    struct Case {
        const char* what;
        std::function<void(HistoricalMetadataEnvelope&)> change;
        LapReadFailure failure;
    };
    // The cases start from a valid local document. Dropping only the envelope's lap id leaves the
    // selected lap in the payload, and that mismatch is refused. A space at the end changes no
    // value, yet the digest no longer fits, hence content_changed.
    const Case cases[] = {
        {"local with an owner", [](auto& d) { d.owner_id = kDetailOwner; }, LapReadFailure::invalid_data},
        {"local with a revision", [](auto& d) { d.metadata_revision = "2026-01-02T03:04:05.123456Z"; },
         LapReadFailure::invalid_data},
        {"lap equals session", [](auto& d) { d.lap_id = d.session_id; }, LapReadFailure::invalid_data},
        {"short inventory digest", [](auto& d) { d.inventory_sha256.pop_back(); }, LapReadFailure::invalid_data},
        {"detail contract", [](auto& d) { d.contract = "divuved-history-detail-v1"; }, LapReadFailure::invalid_data},
        {"no lap but a selected lap", [](auto& d) { d.lap_id.reset(); }, LapReadFailure::invalid_data},
        {"payload one space longer", [](auto& d) { d.metadata_json += " "; }, LapReadFailure::content_changed},
        {"payload too deep",
         [](auto& d) {
             // 40 levels exceed the limit, and the renewed digest rules out content_changed as the
             // answer.
             d.metadata_json = std::string(40, '[') + std::string(40, ']');
             d.metadata_sha256 = core::sha256_hex(d.metadata_json);
         },
         LapReadFailure::too_large},
    };
    for (const Case& c : cases) {
        HistoricalMetadataEnvelope d = metadata_document(HistorySource::local);
        c.change(d);
        auto checked = validate_history_metadata_document(d);
        ASSERT_FALSE(checked) << c.what;
        EXPECT_EQ(checked.error(), c.failure) << c.what;
    }

    HistoricalMetadataEnvelope five_digits = metadata_document(HistorySource::cloud);
    // The revision in metadata_document has six digits after the second. With five it is refused
    // and not padded.
    five_digits.metadata_revision = "2026-01-02T03:04:05.12345Z";
    EXPECT_EQ(validate_history_metadata_document(five_digits).error(), LapReadFailure::invalid_data);
    HistoricalMetadataEnvelope no_owner = metadata_document(HistorySource::cloud);
    no_owner.owner_id.reset();
    EXPECT_EQ(validate_history_metadata_document(no_owner).error(), LapReadFailure::invalid_data);

    // The inventory page must be in the catalogue's strict lap-id order.
    const auto entry = [](std::uint8_t last) {
        DetailLapEntry e;
        e.lap_id.bytes[15] = last;
        e.lap_id.bytes[6] = 0x40;  // a version-4 id
        return e;
    };
    // Builds a local document without a selected lap around the given entries. The envelope's lap
    // id is cleared to match the null in the payload, and the digest is renewed so that the order
    // of ids is what gets tested.
    const auto page_of = [&](std::vector<DetailLapEntry> laps) {
        HistoricalMetadataEnvelope d = metadata_document(HistorySource::local);
        d.lap_id.reset();
        // Read before laps is moved from, so the total matches the entries.
        const auto count = laps.size();
        d.metadata_json = write_history_detail_payload_json(std::nullopt, LapInventoryPage{count, 0, true, std::move(laps)},
                                                            std::nullopt);
        d.metadata_sha256 = core::sha256_hex(d.metadata_json);
        return d;
    };
    EXPECT_TRUE(validate_history_metadata_document(page_of({entry(1), entry(2), entry(3)})));
    EXPECT_EQ(validate_history_metadata_document(page_of({entry(1), entry(3), entry(2)})).error(),
              LapReadFailure::invalid_data);
    // Equal ids fail too: the order is strict, which also rules out duplicates.
    EXPECT_EQ(validate_history_metadata_document(page_of({entry(2), entry(2)})).error(), LapReadFailure::invalid_data);

    // A catalogue page of an empty session without a selected lap is valid.
    HistoricalMetadataEnvelope empty = metadata_document(HistorySource::local);
    empty.lap_id.reset();
    empty.metadata_json = write_history_detail_payload_json(std::nullopt, LapInventoryPage{0, 0, true, {}}, std::nullopt);
    empty.metadata_sha256 = core::sha256_hex(empty.metadata_json);
    // The check hands back the payload it has read, so a caller need not parse the text again. The
    // null session and the null lap come back as empty optionals.
    auto payload = validate_history_metadata_document(empty);
    ASSERT_TRUE(payload);
    EXPECT_FALSE(payload->selected_lap);
    EXPECT_FALSE(payload->session);
}

}  // namespace
}  // namespace zv::telemetry
