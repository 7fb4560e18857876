/*
 * Checks the words spoken for programme call-outs, in English and Spanish. The first test calls
 * the value and lap formatters directly; the others build payloads with the target and start
 * helpers, or in place, and compare whole sentences through expect_texts or render_callout_text.
 * The sentences depend on the payload's codes for focus, value kind, comparison and form, so a
 * changed code or rounding rule shows up here as a changed text.
 */
#include "callouts/programme_texts.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "callouts/texts.hpp"
#include "text_cases.hpp"

namespace zv::callouts {
namespace {

// The payloads and formatters take plain bytes, so the enum values have to be converted at each
// use.
constexpr auto code = [](auto e) { return static_cast<std::uint8_t>(e); };
using Focus = ProgrammeFocus;
using Kind = ObjectiveValueKind;

TEST(ProgrammeTexts, ObjectiveValuesAndCleanLaps) {
    // 83.4567 s is one minute and 23.4567 s, rounded to the millisecond. The languages differ in
    // the decimal mark.
    EXPECT_EQ(format_objective_value(83.4567, code(Kind::lap_time), en), "1:23.457");
    EXPECT_EQ(format_objective_value(83.4567, code(Kind::lap_time), es), "1:23,457");
    // A negative time is held at zero rather than written with a sign.
    EXPECT_EQ(format_objective_value(-2.0, code(Kind::lap_time), en), "0:00.000");
    // 71582 minutes and 47.295 s are 4,294,967,295 ms, the largest 32-bit count: a time too long
    // for it stops there instead of wrapping round.
    EXPECT_EQ(format_objective_value(1e12, code(Kind::lap_time), en), "71582:47.295");
    // Laps and metres round ties to even, clean laps half away from zero.
    EXPECT_EQ(format_objective_value(2.5, code(Kind::laps), en), "2");
    EXPECT_EQ(format_objective_value(3.5, code(Kind::laps), en), "4");
    // A negative count is held at zero too.
    EXPECT_EQ(format_objective_value(-4.0, code(Kind::laps), en), "0");
    EXPECT_EQ(format_clean_laps(2.5, en), "3 clean laps");
    EXPECT_EQ(format_clean_laps(1.0, en), "1 clean lap");
    // Singular or plural is chosen after rounding: 0.6 becomes 1 and takes the singular. Zero
    // takes the plural.
    EXPECT_EQ(format_clean_laps(0.6, es), "1 vuelta limpia");
    EXPECT_EQ(format_clean_laps(0.0, es), "0 vueltas limpias");
    EXPECT_EQ(format_objective_value(12.5, code(Kind::metres), es), "12 metros");
    EXPECT_EQ(format_objective_value(2.456, code(Kind::litres_per_lap), en), "2.46 litres per lap");
    EXPECT_EQ(format_objective_value(2.456, code(Kind::litres_per_lap), es), "2,46 litros por vuelta");
    // Seconds per lap name no unit of time, only the lap.
    EXPECT_EQ(format_objective_value(0.15, code(Kind::seconds_per_lap), es), "0,15 por vuelta");
    EXPECT_EQ(format_objective_value(0.3, code(Kind::seconds), en), "0.30");
    // A value without a kind is written like seconds, with two decimals and no unit.
    EXPECT_EQ(format_objective_value(0.3, code(Kind::none), en), "0.30");
    EXPECT_EQ(programme_focus_name(11, es), "clasificación");
    EXPECT_EQ(programme_focus_name(code(Focus::no_incidents), en), "no incidents");
}

// Comparison 0 is worded as "under", 1 as "at least", and the default 2 puts no such word before
// the value. Form 0 is a single value, form 1 a range from value to upper, and form 2 has no
// target, so the value is not spoken.
ObjectiveTarget target(Focus focus, Kind kind, double value, std::uint8_t comparison = 2, std::uint8_t form = 0,
                       double upper = 0.0) {
    // Designated initializers have to follow the order of the struct's fields, which is not the
    // order of the parameters.
    return {.form = form, .upper = upper, .value = value, .comparison = comparison, .value_kind = code(kind),
            .focus = code(focus)};
}

// The attempt is spoken from the second on, so the default of 1 leaves it out of the sentence. The
// stint's focus and the objective's focus are separate fields, and the cases pass the same one for
// both.
ProgramStageStart start(Focus focus, ObjectiveTarget objective, std::uint8_t stint = 2, std::uint8_t attempt = 1) {
    return {.stint = stint, .attempt = attempt, .focus = code(focus), .target = objective};
}

TEST(ProgrammeTexts, StageStarts) {
    // The rows pair a payload with its English and Spanish text. A clean-laps stint drops the
    // focus name, since the count already says it. Without a target, the fast lap says that the
    // stint sets the base, while pace ends after its name. The label depends on the focus: a fast
    // lap has a "target", consistency a "spread". Spanish ranges need a leading "de" that English
    // has no word for.
    expect_texts({
        {start(Focus::laps, target(Focus::laps, Kind::laps, 5)), "Stint 2: 5 clean laps.", "Tanda 2: 5 vueltas limpias."},
        {start(Focus::long_run, target(Focus::long_run, Kind::laps, 1), 3, 2), "Stint 3, attempt 2: 1 clean lap.",
         "Tanda 3, intento 2: 1 vuelta limpia."},
        {start(Focus::fast_lap, target(Focus::fast_lap, Kind::lap_time, 83.4567)), "Stint 2, fast lap: target 1:23.457.",
         "Tanda 2, vuelta rápida: objetivo 1:23,457."},
        {start(Focus::fast_lap, target(Focus::fast_lap, Kind::none, 0, 2, 2)),
         "Stint 2, fast lap: this stint sets your base.", "Tanda 2, vuelta rápida: esta tanda fija tu base."},
        {start(Focus::pace, target(Focus::pace, Kind::none, 0, 2, 2)), "Stint 2, pace.", "Tanda 2, ritmo."},
        {start(Focus::consistency, target(Focus::consistency, Kind::seconds, 0.3, 0)),
         "Stint 2, consistency: spread under 0.30.", "Tanda 2, consistencia: dispersión bajo 0,30."},
        {start(Focus::fuel, target(Focus::fuel, Kind::litres_per_lap, 2.8, 0)), "Stint 2, fuel: under 2.80 litres per lap.",
         "Tanda 2, consumo: bajo 2,80 litros por vuelta."},
        {start(Focus::braking, target(Focus::braking, Kind::metres, 5, 1)), "Stint 2, braking: at least 5 metres.",
         "Tanda 2, frenada: al menos 5 metros."},
        {start(Focus::degradation, target(Focus::degradation, Kind::seconds_per_lap, 0.1)),
         "Stint 2, degradation: 0.10 per lap.", "Tanda 2, degradación: 0,10 por vuelta."},
        {start(Focus::pace, target(Focus::pace, Kind::lap_time, 83.0, 2, 1, 84.5)),
         "Stint 2, pace: 1:23.000 to 1:24.500.", "Tanda 2, ritmo: de 1:23,000 a 1:24,500."},
        // Laps counted under another focus are no clean-laps label.
        {start(Focus::no_incidents, target(Focus::no_incidents, Kind::laps, 4, 1)),
         "Stint 2, no incidents: at least 4.", "Tanda 2, sin incidentes: al menos 4."},
    });
}

TEST(ProgrammeTexts, StageStartFallsBackPastTwelveWords) {
    // The same range target: 12 words in English, 13 in Spanish.
    const ProgramStageStart range =
        start(Focus::no_incidents, target(Focus::no_incidents, Kind::litres_per_lap, 2, 2, 1, 3), 4, 3);
    // Numbers count as words: "Stint 4, attempt 3, no incidents" is six, and "2.00 to 3.00 litres
    // per lap" is six more, which just fits.
    EXPECT_EQ(render_callout_text(range, en), "Stint 4, attempt 3, no incidents: 2.00 to 3.00 litres per lap.");
    // The leading "de" of the Spanish range is the thirteenth word. The fallback drops the whole
    // target and keeps stint, attempt and focus, so no half of a range is spoken.
    EXPECT_EQ(render_callout_text(range, es), "Tanda 4, intento 3, sin incidentes.");
}

TEST(ProgrammeTexts, ObjectivesMetStintsAndRuns) {
    // A met objective stays bare both when detail_present is unset and when the value has no kind,
    // as in the pace row. With result 2 the sentence is about the whole programme, and verdict 0
    // or 1 decides between "every stint" and the count of perfect ones. A next objective in clean
    // laps is spoken with its count, but the braking one by name alone, without its 3 metres.
    // Advancing with no next objective adds nothing to the sentence. A broken run's reason picks
    // the word after "Run reset", with 0 for the pit.
    expect_texts({
        {ProgramObjectiveMet{}, "Objective met.", "Objetivo cumplido."},
        {ProgramObjectiveMet{.detail_present = true, .value = 6, .value_kind = code(Kind::laps), .focus = code(Focus::laps)},
         "Objective met: 6 clean laps.", "Objetivo cumplido: 6 vueltas limpias."},
        {ProgramObjectiveMet{.detail_present = true, .value = 82.1, .value_kind = code(Kind::lap_time),
                             .focus = code(Focus::fast_lap)},
         "Objective met: best lap 1:22.100.", "Objetivo cumplido: mejor vuelta 1:22,100."},
        {ProgramObjectiveMet{.detail_present = true, .value = 0.25, .value_kind = code(Kind::seconds),
                             .focus = code(Focus::consistency)},
         "Objective met: spread 0.25.", "Objetivo cumplido: dispersión 0,25."},
        {ProgramObjectiveMet{.detail_present = true, .value = 2.71, .value_kind = code(Kind::litres_per_lap),
                             .focus = code(Focus::fuel)},
         "Objective met: fuel 2.71 litres per lap.", "Objetivo cumplido: consumo 2,71 litros por vuelta."},
        {ProgramObjectiveMet{.detail_present = true, .value = 3, .value_kind = code(Kind::none), .focus = code(Focus::pace)},
         "Objective met.", "Objetivo cumplido."},
        {ProgramStageComplete{.result = 2, .verdict = 0}, "Programme complete, every stint perfect.",
         "Programa completado, todas las tandas perfectas."},
        {ProgramStageComplete{.result = 2, .verdict = 1, .perfect = 2, .total = 5},
         "Programme complete, 2 of 5 stints perfect.", "Programa completado, 2 de 5 tandas perfectas."},
        {ProgramStageComplete{.verdict = 0, .advancing = false}, "Stint complete, going again.", "Tanda completada, se repite."},
        {ProgramStageComplete{.verdict = 1, .advancing = true, .next = target(Focus::laps, Kind::laps, 8)},
         "Stint half done. Next: 8 clean laps.", "Tanda a medias. Siguiente: 8 vueltas limpias."},
        {ProgramStageComplete{.verdict = 7, .advancing = true, .next = target(Focus::braking, Kind::metres, 3)},
         "Objective missed. Next: braking.", "Objetivo no cumplido. Siguiente: frenada."},
        {ProgramStageComplete{.verdict = 0, .advancing = true}, "Stint complete.", "Tanda completada."},
        {ProgramRunBroken{.laps = 3, .required = 5, .reason = 1}, "Run reset: off track, 3 of 5.",
         "Tanda reiniciada: salida de pista, 3 de 5."},
        {ProgramRunBroken{.laps = 0, .required = 5, .reason = 2}, "Run reset: caution, 0 of 5.",
         "Tanda reiniciada: amarilla, 0 de 5."},
        {ProgramRunBroken{.laps = 1, .required = 5, .reason = 3}, "Run reset: incident, 1 of 5.",
         "Tanda reiniciada: incidente, 1 de 5."},
        {ProgramRunBroken{.laps = 1, .required = 5, .reason = 4}, "Run reset: contact, 1 of 5.",
         "Tanda reiniciada: contacto, 1 de 5."},
        {ProgramRunBroken{.laps = 1, .required = 5, .reason = 0}, "Run reset: pit, 1 of 5.", "Tanda reiniciada: boxes, 1 de 5."},
        // The singular follows the required count.
        {ProgramProgress{.done = 2, .required = 1}, "2 of 1 clean lap.", "2 de 1 vuelta limpia."},
        {ProgramProgress{.done = 3, .required = 8}, "3 of 8 clean laps.", "3 de 8 vueltas limpias."},
    });
}

}  // namespace
}  // namespace zv::callouts
