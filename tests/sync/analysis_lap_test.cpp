// The historical companion of an analysis lap: its reader, its rules, the
// canonical form behind its digest, and the check of a cloud companion
// against the read that asked for it.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "core/clock.hpp"
#include "core/hash.hpp"
#include "sync/reads/analysis_lap.hpp"

namespace zv::sync {
namespace {

using namespace std::chrono_literals;

// The two ids and two digests below are shared by the builders and by the fixture's expectation,
// so an unchanged filled companion matches the expectation. The digests are real SHA-256 values of
// two different words, which lets a case swap one for the other and still hold a well-formed
// digest.
const core::Uuid kCompanionSession = *core::parse_uuid("11111111-2222-4333-8444-555555555555");
const core::Uuid kCompanionLap = *core::parse_uuid("0f8fad5b-d9cb-469f-a165-70867728950e");
const std::string kCompressed = core::sha256_hex(std::string_view("compressed"));
const std::string kDecoded = core::sha256_hex(std::string_view("decoded"));

// Derives an id from the companion's own lap id by writing n into two bytes. The low byte of n
// goes to byte 15 and the next bits go to byte 8 under 0x80, which keeps the UUID variant bits as
// long as n stays below 0x4000. For n = 99, byte 8 becomes 0x80 and byte 15 becomes 0x63. Distinct
// small n give distinct ids, which the duplicate rule needs for a list of 100 laps.
core::Uuid numbered_lap(std::uint64_t n) {
    core::Uuid id = kCompanionLap;
    id.bytes[8] = static_cast<std::uint8_t>(0x80 | (n >> 8));
    id.bytes[15] = static_cast<std::uint8_t>(n & 0xff);
    return id;
}

// The row id carries n, so corners built with different numbers pass the duplicate check. The end
// fraction lies above the start fraction, as the corner rule requires. The measurements not set
// here stay empty and show up as null in the canonical text.
telemetry::HistoricalCornerDto corner(int n) {
    telemetry::HistoricalCornerDto c;
    c.row_id = "corner-" + std::to_string(n);
    c.corner_index = n;
    c.corner_type = "medium";
    c.start_fraction = 0.1;
    c.end_fraction = 0.2;
    c.apex_speed_kmh = 95.5;
    return c;
}

// A companion of `total` laps (the page holds the companion's own lap and
// the first others) and `corners` corners, as the cloud filled it in.
HistoricalCompanionDto companion(std::uint64_t total = 3, int corners = 2) {
    HistoricalCompanionDto c;
    c.session_id = kCompanionSession;
    c.lap_id = kCompanionLap;
    c.sim = core::SimulatorKind::lmu;
    c.total_laps = total;
    // The flag must agree with the page size: 100 laps fit on one page and count as complete, 101
    // do not. Cases that want a contradiction override it afterwards.
    c.inventory_complete = total <= 100;
    c.corners_complete = true;
    // The list stops at 100 entries while total_laps keeps the full count, so companion(101) lists
    // 100 laps and reports 101.
    const std::uint64_t listed = std::min<std::uint64_t>(total, 100);
    for (std::uint64_t i = 0; i < listed; ++i) {
        telemetry::HistoricalLapDto lap;
        // The own lap sits at index 0. Tests that change laps[0] rely on this to reach the entry
        // that the read asked for.
        lap.lap_id = i == 0 ? kCompanionLap : numbered_lap(i);
        lap.derived_lap_time_ms = 90'000 + static_cast<std::int64_t>(i);
        lap.track_coverage_pct = 1.0;
        c.laps.push_back(lap);
    }
    // Corners are not capped here, unlike laps, so that a table of 65 can be built and refused.
    for (int i = 0; i < corners; ++i) c.corners.push_back(corner(i));
    return c;
}

// The same companion once the read has decoded the lap's blob.
HistoricalCompanionDto filled_companion() {
    HistoricalCompanionDto c = companion();
    // The own lap's entry alone receives the blob's evidence, and these three values are the ones
    // expectation() asks for. The other laps keep theirs null, which the rules accept.
    c.laps[0].compressed_sha256 = kCompressed;
    c.laps[0].decoded_sha256 = kDecoded;
    c.laps[0].version_evidence = telemetry::VersionEvidence::explicit_v2;
    return c;
}

// Most rows start from a companion that passes and then break one rule, so a wrong verdict points
// at that rule. The limits are tested on both sides, such as 64 against 65 corners and 1,000,000
// against 1,000,001 dropped.
TEST(HistoricalCompanion, RulesHoldTheInventoryCornerTableAndRecords) {
    ASSERT_TRUE(validate_historical_companion(companion()));
    struct Case {
        const char* what;
        std::function<HistoricalCompanionDto()> make;
        bool valid;
    };
    const Case cases[] = {
        {"100 laps, complete", [] { return companion(100); }, true},
        {"101 laps, 100 listed, incomplete", [] { return companion(101); }, true},
        {"250 laps marked complete",
         [] {
             auto c = companion(250);
             c.inventory_complete = true;
             return c;
         },
         false},
        {"100 laps marked incomplete",
         [] {
             auto c = companion(100);
             c.inventory_complete = false;
             return c;
         },
         false},
        {"a lap entry short",
         [] {
             auto c = companion(101);
             // Leaves 99 entries for a total of 101, where a full page of 100 is due.
             c.laps.pop_back();
             return c;
         },
         false},
        {"total above 1,000,000",
         [] {
             auto c = companion(1'000'001);
             c.inventory_complete = false;
             return c;
         },
         false},
        {"incomplete corners, none dropped, 64 listed",
         [] {
             auto c = companion(3, 64);
             // An incomplete table needs a reason: either it is full at 64 corners or it reports
             // how many were dropped. With 64 listed and a dropped count of 0 this passes, while
             // 63 in the next case does not.
             c.corners_complete = false;
             return c;
         },
         true},
        {"incomplete corners, none dropped, 63 listed",
         [] {
             auto c = companion(3, 63);
             c.corners_complete = false;
             return c;
         },
         false},
        {"incomplete corners, some dropped",
         [] {
             auto c = companion(3, 2);
             c.corners_complete = false;
             c.dropped_corners = 1'000'000;
             return c;
         },
         true},
        {"dropped above 1,000,000",
         [] {
             auto c = companion(3, 2);
             c.corners_complete = false;
             c.dropped_corners = 1'000'001;
             return c;
         },
         false},
        {"complete corners with one dropped",
         [] {
             auto c = companion();
             c.dropped_corners = 1;
             return c;
         },
         false},
        {"65 corners", [] { return companion(3, 65); }, false},
        {"own lap not listed",
         [] {
             auto c = companion();
             // Number 7 is not used by the other two entries, so the list has no duplicate and
             // fails just because the companion's own lap is missing from it.
             c.laps[0].lap_id = numbered_lap(7);
             return c;
         },
         false},
        {"two laps with one id",
         [] {
             auto c = companion();
             // Uses the second and third entries so that the own lap stays listed once and the
             // duplicate is the sole broken rule.
             c.laps[2].lap_id = c.laps[1].lap_id;
             return c;
         },
         false},
        {"two corners with one row id",
         [] {
             auto c = companion();
             c.corners[1].row_id = c.corners[0].row_id;
             return c;
         },
         false},
        {"a lap that breaks its rule",
         [] {
             auto c = companion();
             // A time of 0 is refused, whereas an unset official time is fine, as the other
             // companions here show.
             c.laps[1].official_lap_time_ms = 0;
             return c;
         },
         false},
        {"a corner that breaks its rule",
         [] {
             auto c = companion();
             // Both fractions become 0.1, so the corner has no length.
             c.corners[1].end_fraction = c.corners[1].start_fraction;
             return c;
         },
         false},
        {"schema 2",
         [] {
             auto c = companion();
             c.schema_version = 2;
             return c;
         },
         false},
        {"nil session",
         [] {
             auto c = companion();
             c.session_id = {};
             return c;
         },
         false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(validate_historical_companion(c.make()), c.valid) << c.what;
        // The digest must exist exactly when the rules hold, so a companion that fails them cannot
        // get one. make() runs again to give this check its own fresh value.
        EXPECT_EQ(companion_sha256(c.make()).has_value(), c.valid) << c.what;
    }
    EXPECT_EQ(companion_sha256(companion(3, 65)).error(), telemetry::LapReadFailure::invalid_data);
}

// Pins the exact text that gets hashed: key order, no spaces, null for unset fields, 1.0 with its
// decimal, and no droppedCorners key when the count is 0. Changing any of these changes every
// digest, so this literal should not be adjusted just to make the test pass.
TEST(HistoricalCompanion, CanonicalFormIsByteExact) {
    HistoricalCompanionDto c = companion(1, 1);
    const std::string text = write_canonical_companion(c);
    EXPECT_EQ(text,
              R"({"schemaVersion":1,"sessionId":"11111111-2222-4333-8444-555555555555",)"
              R"("lapId":"0f8fad5b-d9cb-469f-a165-70867728950e","sim":"lmu","inventoryComplete":true,"totalLaps":1,)"
              R"("cornersComplete":true,"laps":[{"lapId":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
              R"("compressedSha256":null,"decodedSha256":null,"versionEvidence":null,"derivedLapTimeMs":90000,)"
              R"("officialLapTimeMs":null,"simClean":null,"measurementValid":null,"trackCoveragePct":1.0,)"
              R"("isOutLap":null,"isInLap":null,"analysisVersion":null,"chronology":null,"pitContext":null}],)"
              R"("corners":[{"rowId":"corner-0","cornerIndex":0,"cornerType":"medium","startFraction":0.1,)"
              R"("endFraction":0.2,"entrySpeedKmh":null,"apexSpeedKmh":95.5,"exitSpeedKmh":null,)"
              R"("maxLateralG":null,"steeringCorrections":null,"brakingZoneIndex":null}]})");
    EXPECT_EQ(*companion_sha256(c), core::sha256_hex(text));

    c.corners_complete = false;
    c.dropped_corners = 4;
    // A count other than 0 adds the key, and its place is fixed between cornersComplete and laps.
    EXPECT_NE(write_canonical_companion(c).find(R"("cornersComplete":false,"droppedCorners":4,"laps")"),
              std::string::npos);
}

TEST(HistoricalCompanion, ReaderTakesEveryAcceptedShapeToOneDigest) {
    const HistoricalCompanionDto c = filled_companion();
    const std::string canonical = write_canonical_companion(c);
    const std::string digest = *companion_sha256(c);

    core::Json object = *core::parse_strict(canonical);
    core::Json with_zero = object;
    with_zero["droppedCorners"] = 0;  // written, but as 0: the same companion
    core::Json reordered = core::Json::object();
    for (auto it = object.rbegin(); it != object.rend(); ++it) reordered[it.key()] = it.value();
    core::Json array = core::Json::array();
    // The array shape has no key names, so each value is known by its position. The canonical text
    // leaves out a dropped count of 0, so the loop inserts that 0 right after cornersComplete,
    // turning nine values into ten.
    for (auto& [key, value] : object.items()) {
        array.push_back(value);
        if (key == "cornersComplete") array.push_back(0);
    }
    for (const core::Json& shape : {object, with_zero, reordered, array}) {
        auto read = deserialize_historical_companion(shape);
        ASSERT_TRUE(read) << read.error().message << " " << core::write_json(shape);
        EXPECT_EQ(*read, c);
        // Equal digests across the shapes show that the digest depends on the content read and not
        // on how the input was laid out.
        EXPECT_EQ(*companion_sha256(*read), digest);
    }
    auto from_text = deserialize_historical_companion(std::string_view(canonical));
    ASSERT_TRUE(from_text);
    EXPECT_EQ(*from_text, c);
}

TEST(HistoricalCompanion, ReaderRefusesBadShapes) {
    const core::Json object = *core::parse_strict(write_canonical_companion(companion()));
    // Reports any refusal without its reason. The simulator case below reads the error itself
    // because its message is pinned.
    const auto refused = [](const core::Json& value) { return !deserialize_historical_companion(value); };

    core::Json sim = object;
    sim["sim"] = "iRacing";
    auto sim_read = deserialize_historical_companion(sim);
    ASSERT_FALSE(sim_read);
    EXPECT_EQ(sim_read.error().message, "unsupported simulator");

    core::Json extra = object;
    extra["notes"] = "x";
    EXPECT_TRUE(refused(extra));
    core::Json missing = object;
    missing.erase("corners");
    EXPECT_TRUE(refused(missing));
    core::Json lap_extra = object;
    // Unknown keys are refused inside nested lap objects too, not just at the top level.
    lap_extra["laps"][0]["weather"] = "dry";
    EXPECT_TRUE(refused(lap_extra));
    core::Json upper_id = object;
    // The same id in capitals is refused, so one id has one accepted spelling.
    upper_id["lapId"] = "0F8FAD5B-D9CB-469F-A165-70867728950E";
    EXPECT_TRUE(refused(upper_id));
    core::Json schema = object;
    schema["schemaVersion"] = 256;
    EXPECT_TRUE(refused(schema));
    core::Json short_array = core::Json::array();
    for (auto& [key, value] : object.items()) short_array.push_back(value);  // nine values: no droppedCorners
    EXPECT_TRUE(refused(short_array));

    const std::string text = write_canonical_companion(companion());
    // Cuts the closing brace and appends a second sim key with the same value. This has to be done
    // on text, since a parsed object holds one value per key. Even a harmless repeat is refused.
    const std::string doubled = text.substr(0, text.size() - 1) + R"(,"sim":"lmu"})";
    EXPECT_FALSE(deserialize_historical_companion(std::string_view(doubled)));
    EXPECT_FALSE(deserialize_historical_companion(std::string_view(text.substr(0, text.size() / 2))));
}

struct CloudCompanionCheck : ::testing::Test {
    core::FakeClock clock;
    core::OwnerScope scope{"production:" + std::string(64, 'a'), *core::parse_uuid("22222222-3333-4444-8555-666666666666"),
                           7, *core::parse_uuid("33333333-4444-4555-8666-777777777777")};

    CloudCompanionExpectation expectation() const {
        return {scope, kCompanionSession, kCompanionLap, core::SimulatorKind::lmu, kCompressed, kDecoded,
                telemetry::VersionEvidence::explicit_v2};
    }
    // The deadline is measured on the fixture's fake clock, so the result does not depend on how
    // long the test runs. With 0s left the deadline equals the current time, which already counts
    // as ended. The budget points to that clock and must not outlive the fixture.
    telemetry::ReadBudget budget(std::chrono::nanoseconds left = 5s) const {
        telemetry::ReadBudget b;
        b.deadline = clock.monotonic_now() + left;
        b.clock = &clock;
        return b;
    }
    // Flattens the result to one string so that the order of failures can be compared directly.
    std::string failure_text(const core::OwnerScope& current, const HistoricalCompanionDto& c,
                             const telemetry::ReadBudget& b) const {
        auto checked = check_cloud_companion(c, expectation(), current, b);
        return checked ? std::string("ok") : checked.error();
    }
};

TEST_F(CloudCompanionCheck, MatchingCompanionComesBackWithItsDigest) {
    auto verified = verify_cloud_companion(expectation(), scope, filled_companion(), budget());
    ASSERT_TRUE(verified);
    EXPECT_EQ(verified->companion, filled_companion());
    EXPECT_EQ(verified->digest, *companion_sha256(filled_companion()));

    auto checked = check_cloud_companion(filled_companion(), expectation(), scope, budget());
    // The result has two layers: the outer one says the check did not fail, the inner one says
    // there was a companion to verify.
    ASSERT_TRUE(checked && *checked);
    EXPECT_EQ((*checked)->digest, verified->digest);

    // Without a companion there is nothing to check, whatever the budget.
    telemetry::ReadBudget ended = budget();
    ended.cancel.cancel();
    auto none = check_cloud_companion(std::nullopt, expectation(), scope, ended);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
}

TEST_F(CloudCompanionCheck, FailuresComeInTheirOrder) {
    core::OwnerScope moved = scope;
    moved.account_epoch += 1;
    // This companion is wrong as well as the scope, so each expectation below shows which failure
    // wins: cancelled, then deadline, then the scope, with the content last.
    HistoricalCompanionDto other_lap = filled_companion();
    other_lap.session_id = numbered_lap(9);

    telemetry::ReadBudget cancelled = budget();
    cancelled.cancel.cancel();
    EXPECT_EQ(failure_text(moved, other_lap, cancelled), "cancelled");
    EXPECT_EQ(failure_text(moved, other_lap, budget(0s)), "deadline");
    // A moved scope is reported as such even when the companion differs too.
    EXPECT_EQ(failure_text(moved, other_lap, budget()), "scopeChanged");
    EXPECT_EQ(verify_cloud_companion(expectation(), moved, other_lap, budget()).error(),
              CloudCompanionFailure::scope_changed);

    core::OwnerScope signed_out = scope;
    signed_out.owner_id.reset();
    EXPECT_EQ(failure_text(signed_out, filled_companion(), budget()), "scopeChanged");
    core::OwnerScope nil_workspace = scope;
    nil_workspace.workspace_id = {};
    CloudCompanionExpectation invalid_expected = expectation();
    // Both sides hold the same nil workspace, so they do not differ. The failure shows that a
    // scope must be usable in itself, not just equal to the expected one.
    invalid_expected.scope = nil_workspace;
    EXPECT_EQ(verify_cloud_companion(invalid_expected, nil_workspace, filled_companion(), budget()).error(),
              CloudCompanionFailure::scope_changed);

    struct Case {
        const char* what;
        std::function<void(HistoricalCompanionDto&)> change;
        CloudCompanionFailure failure;
    };
    // A missing own lap also breaks the companion's own rules, yet it must come back as
    // request_mismatch, so the comparison with the request goes before the rules. The last row
    // still matches the request but claims 4 laps while listing 3 as complete, and so reaches
    // invalid_data.
    const Case cases[] = {
        {"another session", [](auto& c) { c.session_id = numbered_lap(9); }, CloudCompanionFailure::request_mismatch},
        {"another simulator", [](auto& c) { c.sim = core::SimulatorKind::iracing; },
         CloudCompanionFailure::request_mismatch},
        {"digests left null", [](auto& c) { c.laps[0].decoded_sha256.reset(); },
         CloudCompanionFailure::request_mismatch},
        {"another blob", [](auto& c) { c.laps[0].compressed_sha256 = kDecoded; },
         CloudCompanionFailure::request_mismatch},
        {"other version evidence",
         [](auto& c) { c.laps[0].version_evidence = telemetry::VersionEvidence::implicit_v2_default_uncertain; },
         CloudCompanionFailure::request_mismatch},
        {"own lap not listed", [](auto& c) { c.laps[0].lap_id = numbered_lap(8); },
         CloudCompanionFailure::request_mismatch},
        {"breaks its own rules", [](auto& c) { c.total_laps = 4; }, CloudCompanionFailure::invalid_data},
    };
    for (const Case& c : cases) {
        HistoricalCompanionDto changed = filled_companion();
        c.change(changed);
        auto verified = verify_cloud_companion(expectation(), scope, changed, budget());
        ASSERT_FALSE(verified) << c.what;
        EXPECT_EQ(verified.error(), c.failure) << c.what;
        // verify_cloud_companion tells the two content failures apart, while check_cloud_companion
        // reports both as the same text.
        EXPECT_EQ(failure_text(scope, changed, budget()), "invalidData") << c.what;
    }
}

}  // namespace
}  // namespace zv::sync
