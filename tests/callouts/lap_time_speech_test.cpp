/*
 * Checks how lap times are put into words and when a finished lap is called. The first tests
 * compare plain text in English and Spanish. The rest run the lap time family through LapFixture:
 * lap makes a record, read presents it as a reading, and tick evaluates the triggers and returns
 * what was raised. A raised report shares its permit with later readings of the same record, which
 * can extend or close it, so the order of reads and ticks matters.
 */
#include "callouts/lap_time_speech.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "callouts/triggers.hpp"
#include "scheduler_fixture.hpp"

namespace zv::callouts {
namespace {

using testing::SchedulerFixture;

TEST(SpokenLapTime, MinutesSecondsAndThousandthsInBothLanguages) {
    struct Case {
        std::uint32_t ms;
        bool tenths;
        const char* english;
        const char* spanish;
    };
    // Tenths are rounded, halves up, before the minutes are split off: 125'050 gives 5.1, and
    // 59'960 becomes 60.0 s, so 1 minute 0 seconds. Zeros at the end of the thousandths are
    // dropped, those right after the point are spoken. The singular needs exactly one second with
    // no fraction.
    const Case cases[] = {
        {83'456, false, "1 minute 23 point four five six seconds", "1 minuto 23 coma cuatro cinco seis segundos"},
        {83'456, true, "1 minute 23 point five seconds", "1 minuto 23 coma cinco segundos"},
        {125'050, false, "2 minutes 5 point zero five seconds", "2 minutos 5 coma cero cinco segundos"},
        {125'050, true, "2 minutes 5 point one seconds", "2 minutos 5 coma uno segundos"},
        {61'000, false, "1 minute 1 second", "1 minuto 1 segundo"},
        {61'000, true, "1 minute 1 second", "1 minuto 1 segundo"},
        {61'400, true, "1 minute 1 point four seconds", "1 minuto 1 coma cuatro segundos"},
        {59'960, true, "1 minute 0 seconds", "1 minuto 0 segundos"},
        {45'000, false, "45 seconds", "45 segundos"},
        {0, false, "0 seconds", "0 segundos"},
        {1'000, false, "1 second", "1 segundo"},
        {1'500, false, "1 point five seconds", "1 coma cinco segundos"},
        {2'000, false, "2 seconds", "2 segundos"},
        {60'004, false, "1 minute 0 point zero zero four seconds", "1 minuto 0 coma cero cero cuatro segundos"},
        {60'004, true, "1 minute 0 seconds", "1 minuto 0 segundos"},
        {119'999, false, "1 minute 59 point nine nine nine seconds", "1 minuto 59 coma nueve nueve nueve segundos"},
        {120'000, false, "2 minutes 0 seconds", "2 minutos 0 segundos"},
        {4'294'967'295u, true, "71582 minutes 47 point three seconds", "71582 minutos 47 coma tres segundos"},
    };
    // The last row is the largest 32-bit value; adding 50 ms in 32 bits to round it would wrap to
    // almost zero.
    for (const Case& c : cases) {
        EXPECT_EQ(speak_lap_time(c.ms, c.tenths, CalloutLanguage::english), c.english) << c.ms;
        EXPECT_EQ(speak_lap_time(c.ms, c.tenths, CalloutLanguage::spanish), c.spanish) << c.ms;
    }
}

TEST(SpokenLapTime, CalloutTextsSpeakTimesAndPositionsAsWords) {
    const auto en = CalloutLanguage::english;
    const auto es = CalloutLanguage::spanish;
    EXPECT_EQ(speak_callout_text(LapTime{true, 0.4, 83'456}, en), "Lap time 1 minute 23 point four five six seconds.");
    EXPECT_EQ(speak_callout_text(LapTime{false, 0.0, 45'000}, es), "Vuelta de 45 segundos.");
    EXPECT_EQ(speak_callout_text(LapPersonalBest{false, 0.0, 83'456}, en), "Best lap 1 minute 23 point five seconds.");
    EXPECT_EQ(speak_callout_text(LapPersonalBest{false, 0.0, 83'456}, es), "Mejor vuelta 1 minuto 23 coma cinco segundos.");

    auto report = std::make_shared<LapTimeReportRecord>();
    report->lap.lap_time_ms = 61'000;
    report->kind = CalloutKind::LAP_PB;
    EXPECT_EQ(speak_callout_text(LapTimeReport{report}, en), "Best recorded lap. 1 minute 1 second.");
    EXPECT_EQ(speak_callout_text(LapTimeReport{report}, es), "Mejor vuelta registrada. 1 minuto 1 segundo.");
    report->kind = CalloutKind::LAP_TIME;
    EXPECT_EQ(speak_callout_text(LapTimeReport{report}, en), "Lap time 1 minute 1 second.");

    auto position = std::make_shared<PositionReading>();
    position->class_position = 4;
    EXPECT_EQ(speak_callout_text(PositionChange{nullptr, position, 1, 0, 0}, en), "Class position 4.");
    EXPECT_EQ(speak_callout_text(PositionChange{nullptr, position, 1, 0, 0}, es), "Posición 4 de clase.");
    // Everything else is said as it is shown.
    EXPECT_EQ(speak_callout_text(FlagBlack{}, en), render_callout_text(FlagBlack{}, en));
}

struct LapFixture : SchedulerFixture {
    // Held by pointer and handed to the context, so a test can change the list or the marker after
    // a call-out is raised and see the effect on its permit.
    std::shared_ptr<LapListRecord> lap_list = std::make_shared<LapListRecord>(LapListRecord{7, 3});
    std::shared_ptr<SessionMarker> marker = std::make_shared<SessionMarker>();

    LapFixture() {
        scheduler.triggers.families[static_cast<std::size_t>(TriggerFamilyId::lap_times)] = make_lap_time_family();
        context.session_type = 0;  // practice
        context.laps.lap_list = lap_list;
        context.laps.session_marker = marker;
    }
    std::shared_ptr<const CompletedLapRecord> lap(std::uint32_t number, std::uint32_t ms, bool best = false) {
        // Takes the session type of the moment, so a test must set context.session_type before
        // making a lap. Making one also moves the context's lap number, which must agree with the
        // record for the lap to count.
        auto r = std::make_shared<CompletedLapRecord>(CompletedLapRecord{7, 3, number, ms, best, context.session_type, true});
        context.laps.lap_number = number;
        return r;
    }
    void read(std::shared_ptr<const CompletedLapRecord> record, std::uint64_t age_ms = 20,
              std::uint64_t since_ms = 500, std::shared_ptr<LapSpeakingPermit> permit = nullptr) {
        // The same record keeps its permit; a fresh one would cut the raised report off from later
        // readings. The comparison must come before the assignment below, which replaces the old
        // reading.
        if (!permit) permit = context.laps.completed_lap && context.laps.completed_lap->record == record
                                  ? context.laps.completed_lap->permit
                                  : std::make_shared<LapSpeakingPermit>();
        context.laps.completed_lap = CompletedLapReading{std::move(record), std::move(permit), age_ms, since_ms};
    }
    std::vector<CalloutCandidate> tick() {
        return evaluate_callout_triggers(scheduler.triggers, now(), context, scheduler);
    }
};

TEST(LapTimeCallouts, ALapIsCalledOnceWithItsWindowAndPermit) {
    LapFixture f;
    const std::uint64_t t0 = f.now();
    f.read(f.lap(5, 83'456), 20, 500);
    std::vector<CalloutCandidate> out = f.tick();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].key, "LAP_TIME-g7c3-lap5");
    EXPECT_EQ(out[0].urgency, 3);
    const auto& report = *std::get<LapTimeReport>(out[0].payload).record;
    // The lap was completed 500 ms ago and its window is 12 s long, so 11.5 s remain.
    EXPECT_EQ(report.window_start_ms, t0 - 500);
    EXPECT_EQ(report.window_limit_ms, t0 + 11'500);
    EXPECT_EQ(report.permit->end_ms.load(), t0 + 180);  // read 20 ms ago, good for 200 ms
    EXPECT_TRUE(lap_time_permit_open(report, t0 + 179));
    EXPECT_FALSE(lap_time_permit_open(report, t0 + 180));

    // Read again 150 ms later: nothing new, the permit moves on.
    f.advance_ms(150);
    f.read(f.context.laps.completed_lap->record, 10, 650);
    EXPECT_TRUE(f.tick().empty());
    // Read at t0 + 150 with an age of 10 ms, so taken at t0 + 140 and good for 200 ms from there.
    EXPECT_EQ(report.permit->end_ms.load(), t0 + 340);
    // A session marker that is set, or a lap list of another session, closes it.
    f.marker->set = true;
    EXPECT_FALSE(lap_time_permit_open(report, t0 + 200));
    // Cleared again so that the next check rests on the lap list alone; t0 + 200 is well before
    // the permit's end at t0 + 340.
    f.marker->set = false;
    f.lap_list->session_counter = 4;
    EXPECT_FALSE(lap_time_permit_open(report, t0 + 200));
}

TEST(LapTimeCallouts, ReadingsThatDoNotCountAndLapsThatDoNotMoveOn) {
    LapFixture f;
    f.advance_ms(50'000);
    // An age of 200 ms is already too old, since a permit good for 200 ms from the reading would
    // end right now. The 12 s window below is over in the same way.
    f.read(f.lap(5, 83'456), 200);  // too old
    EXPECT_TRUE(f.tick().empty());
    f.read(f.lap(5, 83'456), 20, 12'000);  // completed too long ago
    EXPECT_TRUE(f.tick().empty());
    auto other_lap = f.lap(5, 83'456);
    f.context.laps.lap_number = 6;  // not the tick's lap
    f.read(other_lap);
    EXPECT_TRUE(f.tick().empty());

    // The refused readings have not used up lap 5: the first one that counts still gets its call.
    f.read(f.lap(5, 83'456));
    EXPECT_EQ(f.tick().size(), 1u);
    // A new record of the same lap, or of an earlier one, is not called again.
    f.read(f.lap(5, 83'456));
    EXPECT_TRUE(f.tick().empty());
    f.read(f.lap(4, 83'000));
    EXPECT_TRUE(f.tick().empty());
    f.read(f.lap(6, 84'000));
    EXPECT_EQ(f.tick().size(), 1u);
}

TEST(LapTimeCallouts, PersonalBestsAndTheSessionAdmission) {
    LapFixture f;
    f.advance_ms(50'000);
    f.read(f.lap(3, 83'000, true));
    std::vector<CalloutCandidate> out = f.tick();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].kind, kind_byte(CalloutKind::LAP_PB));

    // With personal bests muted, the best lap is called as a lap time.
    f.scheduler.settings.mute_mask = std::uint64_t{1} << *mute_bit(kind_byte(CalloutKind::LAP_PB));
    ASSERT_TRUE(f.scheduler.settings.muted(kind_byte(CalloutKind::LAP_PB)));
    f.read(f.lap(4, 82'000, true));
    out = f.tick();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].kind, kind_byte(CalloutKind::LAP_TIME));
    EXPECT_EQ(std::get<LapTimeReport>(out[0].payload).record->kind, CalloutKind::LAP_TIME);

    // In a race a lap that is no personal best says nothing; a best lap does.
    LapFixture race;
    race.context.session_type = 2;
    race.advance_ms(50'000);
    race.read(race.lap(3, 83'000));
    EXPECT_TRUE(race.tick().empty());
    race.read(race.lap(4, 82'000, true));
    out = race.tick();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].kind, kind_byte(CalloutKind::LAP_PB));
}

TEST(LapTimeCallouts, AReadingThatGoesBackClosesThePermit) {
    LapFixture f;
    const std::uint64_t t0 = f.now();
    f.read(f.lap(5, 83'456), 20);
    const auto out = f.tick();
    ASSERT_EQ(out.size(), 1u);
    const auto& report = *std::get<LapTimeReport>(out[0].payload).record;
    f.advance_ms(10);
    // The first reading was taken at t0 - 20; now, 10 ms later, an age of 150 ms means t0 - 140.
    f.read(f.context.laps.completed_lap->record, 150);  // taken before the last one
    f.tick();
    // By time alone the permit would run to t0 + 180, so at t0 + 11 it is the cleared active flag
    // that closes it.
    EXPECT_FALSE(report.permit->active.load());
    EXPECT_FALSE(lap_time_permit_open(report, t0 + 11));
}

}  // namespace
}  // namespace zv::callouts
