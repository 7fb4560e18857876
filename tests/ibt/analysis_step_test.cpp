// The bundle builder on hand-made parsed files (session kinds, starts and
// ends, ambiguous chronologies, lap details, race facts that do not parse),
// the kept-lap split and the session start entries, and the analysis step on
// a generated two-session recording.

#include "ibt/analysis_step.hpp"

#include "support/scratch_dir.hpp"
#include "support/ibt_writer.hpp"
#include "files/file_events.hpp"
#include "files/file_timestamps.hpp"
#include "files/lap_limits.hpp"
#include "files/processing_error.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

namespace zv::ibt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One fixed start for all tests, so expected instants can be written as offsets from it.
constexpr core::WallTime kFileStart{std::chrono::seconds{1'717'243'200}};

// A lap of `samples` samples 1/60 s apart, the last at `last_time`.
files::RecordedLap lap(std::int32_t session, std::int32_t number, std::uint32_t time_ms, double last_time = 10.0,
           std::size_t samples = 120) {
    // The lap time is independent of the samples: by default 120 samples cover just under 2 s,
    // from about 8.017 to 10.0, whatever `time_ms` says.
    files::RecordedLap out;
    out.session_number = session;
    out.lap_number = number;
    out.lap_time_ms = time_ms;
    out.coverage = 0.98F;
    out.valid = true;
    for (std::size_t i = 0; i < samples; ++i) {
        telemetry::LapSample s;
        // Counts back from the end, so the last sample gets exactly `last_time` with no rounding.
        // With zero samples the loop is skipped and the unsigned `samples - 1` is never computed.
        s.session_time = last_time - static_cast<double>(samples - 1 - i) / 60.0;
        s.speed = 40.0F;
        // Reaches at most (samples - 1) / samples, 119/120 by default, so it stays below 1.
        s.lap_dist_pct = static_cast<float>(i) / static_cast<float>(samples);
        out.samples.push_back(s);
    }
    return out;
}

telemetry::DivuveddLapChronology chronology(char digest, std::uint64_t start) {
    telemetry::DivuveddLapChronology c;
    // The digest character is repeated to the 64 characters of a hex SHA-256. Two chronologies can
    // thus differ by digest or by start, and the end follows the start.
    c.source_content_sha256 = std::string(64, digest);
    c.source_lap_start = start;
    c.source_lap_end = start + 120;
    return c;
}

// `types` lists a kind per session number, while `own_kind` is the one kind of the file as a
// whole. `starts` is left empty, so a test that needs start entries adds them.
IbtBundleInput input_of(std::vector<files::RecordedLap> laps, SessionTypes types = {}, std::string own_kind = "Practice") {
    IbtBundleInput input;
    input.parsed.laps = std::move(laps);
    input.parsed.session_types = std::move(types);
    input.parsed.session_facts.session_type = std::move(own_kind);
    input.parsed.session_facts.track_name = "testring";
    input.parsed.tick_rate = 60.0;
    input.file_start = kFileStart;
    // Comes back as the run id of the setup snapshot.
    input.source_key = "file-1";
    return input;
}

std::vector<std::string> kinds(const IbtSessionBundles& bundles) {
    std::vector<std::string> out;
    for (const IbtSessionGroup& g : bundles.groups) out.push_back(g.session.session_type);
    return out;
}

TEST(SessionBundles, OneBundlePerSessionNumberInOrderWithTheKindOfEach) {
    // Laps of sessions 0, 1 and 2 interleaved in file order; 2 is not listed.
    IbtSessionBundles bundles = build_ibt_session_bundles(
        input_of({lap(0, 1, 61'000), lap(1, 1, 62'000), lap(0, 2, 63'000), lap(2, 1, 64'000), lap(1, 2, 65'000)},
                 {{0, "Practice"}, {1, "Qualify"}}, "Race"));
    ASSERT_EQ(bundles.groups.size(), 3U);
    // Session 2 is missing from the list and becomes "Practice", not the file's own "Race": once a
    // file lists kinds, its own kind is no longer the fallback.
    EXPECT_EQ(kinds(bundles), (std::vector<std::string>{"Practice", "Qualify", "Practice"}));
    // The snapshot goes with the first bundle, not with a kind: the third is practice too and has
    // none, and the lone race further down has one.
    EXPECT_TRUE(bundles.groups[0].session.setup_snapshot.has_value());
    EXPECT_FALSE(bundles.groups[1].session.setup_snapshot.has_value());
    EXPECT_FALSE(bundles.groups[2].session.setup_snapshot.has_value());
    EXPECT_EQ(bundles.groups[0].session.setup_snapshot->source_run_id, "file-1");
    EXPECT_EQ(bundles.groups[0].session.setup_snapshot->captured_at, kFileStart);
    // Lap details follow the bundles, file order within each.
    std::vector<std::uint32_t> times;
    for (const files::DetectedLap& d : bundles.lap_details) times.push_back(d.lap_time_ms);
    // Session 0 gives 61 and 63 s, session 1 gives 62 and 65, session 2 gives 64, although the
    // file order was 61, 62, 63, 64, 65.
    EXPECT_EQ(times, (std::vector<std::uint32_t>{61'000, 63'000, 62'000, 65'000, 64'000}));
    ASSERT_EQ(bundles.groups[1].session.laps.size(), 2U);
    EXPECT_EQ(bundles.groups[1].session.laps[1].lap_time_ms, 65'000U);
    EXPECT_EQ(bundles.groups[1].session.laps[1].samples.size(), 120U);
    // The records come back without their samples, which the sessions hold.
    ASSERT_EQ(bundles.parsed.laps.size(), 5U);
    // The samples were moved into the sessions, so code that needs them after the build must read
    // them there.
    EXPECT_TRUE(bundles.parsed.laps[0].samples.empty());

    // A file that lists no kinds gives every session its own kind.
    const IbtSessionBundles unlisted = build_ibt_session_bundles(input_of({lap(3, 1, 61'000)}, {}, "Race"));
    EXPECT_EQ(kinds(unlisted), (std::vector<std::string>{"Race"}));
    EXPECT_TRUE(unlisted.groups[0].session.setup_snapshot.has_value());
}

TEST(SessionBundles, StartAndEndComeFromTheStartEntryOrTheFileStart) {
    // The fractions 0.0625 and 0.5 are exact in binary, so the expected milliseconds do not depend
    // on representation error.
    IbtBundleInput input = input_of({lap(0, 1, 61'000, 100.0), lap(0, 2, 61'000, 190.0625), lap(1, 1, 61'000, 70.5)});
    // Session 0 has an entry; session 1 has none.
    input.starts[0] = SessionStartEntry{kFileStart + 5s, 40.0};
    const IbtSessionBundles bundles = build_ibt_session_bundles(std::move(input));
    ASSERT_EQ(bundles.groups.size(), 2U);
    const telemetry::ProcessedSession& with = bundles.groups[0].session;
    EXPECT_EQ(with.started_at, kFileStart + 5s);
    // 190.0625 − 40 = 150.0625 s: the half millisecond rounds away from zero.
    EXPECT_EQ(with.ended_at, kFileStart + 5s + 150'063ms);
    const telemetry::ProcessedSession& without = bundles.groups[1].session;
    EXPECT_EQ(without.started_at, kFileStart);
    // Without an entry the session time is counted from zero at the file start, so the last sample
    // at 70.5 s ends the session 70.5 s later.
    EXPECT_EQ(without.ended_at, kFileStart + 70'500ms);
}

TEST(SessionBundles, NoEndWithoutAFiniteNonNegativeLastSampleTime) {
    struct Case {
        const char* what;
        std::vector<files::RecordedLap> laps;
        core::WallTime file_start = kFileStart;
    };
    files::RecordedLap empty = lap(0, 1, 61'000, 10.0, 0);
    files::RecordedLap nan = lap(0, 2, 61'000);
    // Only the last sample is spoiled; the end is taken from there, so the good samples before it
    // do not rescue the lap.
    nan.samples.back().session_time = std::numeric_limits<double>::quiet_NaN();
    files::RecordedLap inf = lap(0, 3, 61'000);
    inf.samples.back().session_time = std::numeric_limits<double>::infinity();
    // 1e12 s is 1e15 ms, which fits 64 bits, but 1e21 as nanoseconds, which does not. 1e17 s is
    // 1e20 ms and is already past 2^63, about 9.2e18. The last case is small in itself, but 10 s
    // more than a start 1 s before the clock's maximum overflows.
    const std::vector<Case> cases{
        {"no samples", {empty}},
        {"before the start entry", {lap(0, 1, 61'000, 30.0)}},
        {"not finite", {nan, inf}},
        {"beyond the clock's ticks", {lap(0, 1, 61'000, 1e12)}},
        {"beyond 2^63 ms", {lap(0, 1, 61'000, 1e17)}},
        {"past the clock's end", {lap(0, 1, 61'000, 10.0)}, core::WallTime::max() - 1s},
    };
    for (const Case& c : cases) {
        IbtBundleInput input = input_of(c.laps);
        input.file_start = c.file_start;
        input.starts[0] = SessionStartEntry{c.file_start, 40.0};
        // The one case that keeps the entry at 40.0 gets 30 - 40 = -10 s. The others count from
        // zero, so a negative span cannot be what removes their end.
        if (std::string_view(c.what) != "before the start entry") input.starts[0].session_time = 0.0;
        const IbtSessionBundles bundles = build_ibt_session_bundles(std::move(input));
        // A session without a usable end still gets its bundle; just the end is left empty.
        ASSERT_EQ(bundles.groups.size(), 1U) << c.what;
        EXPECT_FALSE(bundles.groups[0].session.ended_at.has_value()) << c.what;
    }
    // A NaN last time beside a good one leaves the good one.
    files::RecordedLap good = lap(0, 4, 61'000, 12.0);
    const IbtSessionBundles mixed = build_ibt_session_bundles(input_of({nan, good}));
    EXPECT_EQ(mixed.groups[0].session.ended_at, kFileStart + 12s);
}

TEST(SessionBundles, DisagreeingChronologiesOfOneKindMarkTheirKey) {
    // Takes the lap by value and hands it back, so a chronology can be attached inside the
    // initializer list below.
    auto with = [](files::RecordedLap l, telemetry::DivuveddLapChronology c) {
        l.chronology = std::move(c);
        return l;
    };
    // Sessions 0 and 2 are both practice, 1 is a race.
    const SessionTypes types{{0, "Practice"}, {1, "Race"}, {2, "Practice"}};
    const IbtSessionBundles bundles = build_ibt_session_bundles(input_of(
        {
            with(lap(0, 5, 83'412), chronology('a', 0)),
            with(lap(2, 5, 83'412), chronology('b', 0)),  // same key in the same kind, other digest
            with(lap(0, 6, 84'000), chronology('a', 200)),
            with(lap(2, 6, 84'000), chronology('a', 200)),  // identical: not ambiguous
            with(lap(1, 7, 85'000), chronology('a', 400)),
            with(lap(1, 7, 85'000), chronology('a', 401)),  // a race key
            with(lap(0, 7, 85'000), chronology('c', 600)),  // same number and time, other kind
            lap(0, 8, 86'000),
            lap(2, 8, 86'000),  // no chronology: no key
        },
        types));
    // Session numbers in order of first appearance: 0, 2, 1.
    ASSERT_EQ(bundles.groups.size(), 3U);
    // Guards the positions used below: session 2 appears in the input before session 1, so it is
    // the second group.
    ASSERT_EQ(bundles.groups[1].session_number, 2);
    using Keys = std::vector<telemetry::LegacyLapKey>;
    // A key is lap number and lap time. Lap 5 has digests 'a' and 'b' within practice, so both
    // practice groups carry it. Lap 6 agrees and is absent. Lap 7 is absent too, because the race
    // laps with the same key are not compared with practice.
    EXPECT_EQ(bundles.groups[0].session.legacy_check_keys, (Keys{{5, 83'412}}));
    EXPECT_EQ(bundles.groups[1].session.legacy_check_keys, (Keys{{5, 83'412}}));
    // The two race laps differ in their start alone, 400 against 401, which is enough. Both lie in
    // one group, and the key is listed once.
    EXPECT_EQ(bundles.groups[2].session.legacy_check_keys, (Keys{{7, 85'000}}));
    // Each lap keeps its own chronology.
    EXPECT_EQ(bundles.groups[1].session.laps[0].facts.chronology, chronology('b', 0));
}

TEST(SessionBundles, RaceFactsThatDoNotParseAreLeftOut) {
    IbtBundleInput input = input_of({lap(0, 1, 61'000), lap(1, 1, 62'000)});
    // JSON cut off after a key. The build must go on and keep the laps, and neither session may
    // carry the broken text.
    input.parsed.session_facts.race_facts = "{\"observations\":";
    const IbtSessionBundles bundles = build_ibt_session_bundles(std::move(input));
    ASSERT_EQ(bundles.groups.size(), 2U);
    for (const IbtSessionGroup& g : bundles.groups) {
        EXPECT_FALSE(g.session.race_facts_json.has_value());
        EXPECT_FALSE(g.session.laps.empty());
    }
}

TEST(KeptLapsSplit, KeepsValidLapsOffPitRoadInOrder) {
    std::vector<files::RecordedLap> laps;
    // Laps 0 to 5 start out valid and off pit road. Lap 0 and lap 5 stay so, which puts a kept lap
    // on both sides of the rejected ones and makes the order visible.
    for (int i = 0; i < 6; ++i) laps.push_back(lap(0, i, 60'000U + static_cast<std::uint32_t>(i), 10.0, 1));
    laps[1].valid = false;
    laps[2].started_on_pit_road = true;
    laps[3].ended_on_pit_road = true;
    laps[4].valid = false;
    // Two reasons at once must still put the lap into the second list a single time.
    laps[4].ended_on_pit_road = true;
    const KeptLaps split = partition_kept_laps(std::move(laps));
    const auto numbers = [](const std::vector<files::RecordedLap>& list) {
        std::vector<std::int32_t> out;
        for (const files::RecordedLap& l : list) out.push_back(l.lap_number);
        return out;
    };
    EXPECT_EQ(numbers(split.kept), (std::vector<std::int32_t>{0, 5}));
    EXPECT_EQ(numbers(split.others), (std::vector<std::int32_t>{1, 2, 3, 4}));
    // The split hands over whole laps, samples included.
    EXPECT_EQ(split.kept[1].samples.size(), 1U);
}

TEST(SessionStartEntries, EachNumberKeepsTheInstantAndSessionTimeOfItsLastEntry) {
    // Each entry is session time, session number and record index. Session 1 appears twice, and
    // its later entry at 460.0 replaces the one at 400.5.
    const std::vector<SubSessionStart> starts{{100.0, 0, 0}, {400.5, 1, 18'000}, {10.0, 2, 24'000}, {460.0, 1, 30'000}};
    const auto entries = session_start_entries(starts, 60.0, kFileStart);
    ASSERT_EQ(entries.size(), 3U);
    EXPECT_EQ(entries.at(0).at, kFileStart);
    EXPECT_EQ(entries.at(0).session_time, 100.0);
    // Placed by session time relative to the first entry: 460 - 100 = 360 s. The record index
    // would have given 30,000 / 60 = 500 s.
    EXPECT_EQ(entries.at(1).at, kFileStart + 360s);
    EXPECT_EQ(entries.at(1).session_time, 460.0);
    // Session time went back: placed by record index, anchored to its own time.
    EXPECT_EQ(entries.at(2).at, kFileStart + 400s);
    EXPECT_EQ(entries.at(2).session_time, 10.0);
    // The plain variant must give the same instants as the entries.
    EXPECT_EQ(session_starts(starts, 60.0, kFileStart).at(1), kFileStart + 360s);
}

TEST(SessionStartEntries, SessionTimeBeyondAnyRecordingIsPlacedByRecordIndex) {
    // Session times of a damaged file: a jump of 1e300 s would overflow the clock.
    const std::vector<SubSessionStart> starts{{0.0, 0, 0}, {1e300, 1, 600}, {-1e300, 2, 1'200}};
    const auto entries = session_start_entries(starts, 60.0, kFileStart);
    // 600 / 60 = 10 s. The huge jump forward and the huge jump back below both fall back to the
    // index, 1,200 / 60 = 20 s for the second.
    EXPECT_EQ(entries.at(1).at, kFileStart + 10s);
    EXPECT_EQ(entries.at(2).at, kFileStart + 20s);
}

class AnalysisStepTest : public test::ScratchDirTest {
protected:
    // Runs the coroutine on the runtime and blocks the test thread until it is done. The context
    // is a local that points at `clock_`; waiting here keeps both alive for the whole analysis. An
    // exception from the coroutine is rethrown by get().
    std::expected<IbtAnalysis, files::ProcessingError> analyse(const fs::path& path) {
        IbtAnalysisContext context{nullptr, runtime_.blocking_executor(), &clock_, files::WallClockZone::utc()};
        auto future = asio::co_spawn(runtime_.executor(), analyse_ibt_laps(context, IbtAnalysisRequest{path}),
                                     asio::use_future);
        return future.get();
    }

    core::FakeClock clock_;
    // Declared after the clock, so it is destroyed first and the clock outlives it.
    core::async::Runtime runtime_{core::async::Runtime::Options{2, 2}};
};

TEST_F(AnalysisStepTest, RecordingOfTwoSessionsGivesEndsFromEachSessionsOwnStart) {
    // Lists a kind for both session numbers, so the bundle kinds asserted below come from this
    // text.
    constexpr std::string_view kInfo =
        "---\nWeekendInfo:\n TrackName: testring\n TrackLength: 1.0 km\nDriverInfo:\n Drivers:\n - CarScreenName: "
        "Test GT\nSessionInfo:\n Sessions:\n - SessionNum: 0\n   SessionType: Practice\n - SessionNum: 1\n"
        "   SessionType: Race\n...\n";
    // Three laps of 60 s take practice from 100 to 280 on its session clock; four laps take the
    // race from 5 to 245.
    std::vector<test::LapRecord> records =
        test::driven_laps({.laps = 3, .lap_seconds = 60.0, .start_time = 100.0, .session_num = 0});
    // The race's clock starts again from a little after zero.
    const std::vector<test::LapRecord> race =
        test::driven_laps({.laps = 4, .lap_seconds = 60.0, .start_time = 5.0, .session_num = 1});
    // Appended after practice, so the session time falls from about 280 to 5 in mid-file while the
    // record index keeps rising.
    records.insert(records.end(), race.begin(), race.end());
    const fs::path path = dir_ / "two.ibt";
    ASSERT_TRUE(test::write_lap_recording(test::lap_recording_writer(std::string(kInfo)), path, records));

    auto analysis = analyse(path);
    ASSERT_TRUE(analysis) << error_message(analysis.error());
    ASSERT_EQ(analysis->groups.size(), 2U);
    EXPECT_EQ(analysis->session_numbers, (std::vector<std::int32_t>{0, 1}));
    const telemetry::ProcessedSession& practice = analysis->groups[0].session;
    const telemetry::ProcessedSession& racing = analysis->groups[1].session;
    EXPECT_EQ(practice.session_type, "Practice");
    EXPECT_EQ(racing.session_type, "Race");
    // Each end lies within its own session's driving time after its start.
    ASSERT_TRUE(practice.ended_at && racing.ended_at);
    const auto practice_span = *practice.ended_at - practice.started_at;
    const auto race_span = *racing.ended_at - racing.started_at;
    // Three laps allow at most 180 s. An end counted from session time zero would come to about
    // 280 s and break the upper limit.
    EXPECT_GT(practice_span, 100s);
    EXPECT_LE(practice_span, 180s);
    // Counted from the practice start the race would last about 245 - 100 = 145 s, under the lower
    // limit; counted from zero, about 245 s, over the upper one.
    EXPECT_GT(race_span, 160s);
    EXPECT_LE(race_span, 240s);
    // By session time the race would start 95 s before the file. This holds because its start is
    // placed by record index instead.
    EXPECT_GE(racing.started_at, *practice.ended_at);
    // Distinct laps: nothing for storage to disambiguate.
    EXPECT_TRUE(practice.legacy_check_keys.empty());
    EXPECT_TRUE(racing.legacy_check_keys.empty());
    // The details are the analysed laps, one per stored lap.
    EXPECT_EQ(analysis->detected_laps.size(), practice.laps.size() + racing.laps.size());
    // The count covers the laps that were kept, so it must match the stored laps and not
    // everything the parser detected.
    EXPECT_EQ(analysis->detected_laps.size(), analysis->valid_lap_count);
    for (const files::DetectedLap& d : analysis->detected_laps) EXPECT_TRUE(d.valid && !d.out_lap && !d.in_lap);
}

}  // namespace
}  // namespace zv::ibt
