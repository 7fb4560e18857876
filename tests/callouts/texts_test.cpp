/*
 * Checks the exact English and Spanish sentences that render_callout_text gives for call-out
 * payloads. Most tests pass a table to expect_texts, which renders each row in both languages and
 * names the row's index on a mismatch. Payloads that read a shared record get it from small
 * builders such as lap_report, class_gaps and introduction, which fill the record first and then
 * hand it over. No state passes from one test to the next. Strings are compared whole, so
 * punctuation, accents and the decimal separator are part of what is checked.
 */
#include "callouts/texts.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "text_cases.hpp"

#include "callouts/format.hpp"

namespace zv::callouts {
namespace {

// The rows set no values, so each sentence depends on the payload's type and the language alone. A
// failure is labelled with the zero-based row, so a row inserted in the middle shifts the number
// of those after it.
TEST(CalloutTexts, FixedTexts) {
    expect_texts({
        {StartReady{}, "Start lights ready.", "Luces de salida listas."},
        {StartGo{}, "Race start. Go.", "Salida. Adelante."},
        {GreenHeld{}, "Green held. Be ready.", "Verde retenida. Prepárate."},
        {OneLapToGreen{}, "One lap to green.", "Una vuelta para verde."},
        {FlagDebris{}, "Debris flag. Caution.", "Bandera de restos. Precaución."},
        {FlagFurled{}, "Black flag warning.", "Aviso de bandera negra."},
        {FlagFurledCleared{}, "Black flag warning cleared.", "Aviso de bandera negra retirado."},
        {FlagBlack{}, "Black flag. Pit now.", "Bandera negra. Entra a boxes."},
        {FlagMeatball{}, "Damage. Pit for repairs.", "Daños. Entra a boxes."},
        {FlagDisqualified{}, "You are disqualified.", "Estás descalificado."},
        {FlagRed{}, "Red flag. Slow down.", "Bandera roja. Reduce."},
        {FlagBlue{}, "Blue flag. Faster car behind.", "Bandera azul. Coche más rápido detrás."},
        {FlagWhite{}, "White flag. Last lap.", "Bandera blanca. Última vuelta."},
        {FlagCheckered{}, "Checkered flag.", "Bandera a cuadros."},
        {LastLap{}, "Last lap.", "Última vuelta."},
        {PitSpeeding{}, "Above pit speed limit.", "Por encima del límite de boxes."},
        {QualiLastChance{}, "This is your last flying lap.", "Es tu última vuelta lanzada."},
        {FuelCoversRace{}, "Estimated fuel covers the remaining race.",
         "El combustible estimado alcanza para lo que queda de carrera."},
        {PitWindowOpen{}, "Pit window open.", "Ventana de parada abierta."},
        {BoxThisLap{}, "Box this lap.", "Entra a boxes esta vuelta."},
        {PaceOnTarget{}, "Back on target pace.", "De vuelta al ritmo objetivo."},
        {ReferenceChanged{}, "Reference changed.", "Referencia cambiada."},
    });
}

// The language stored in the payload wins over the one passed to the renderer. Each request is
// rendered with the opposite language on purpose: a matching pair would pass even if the stored
// language were ignored.
TEST(CalloutTexts, TelemetryConfirmationKeepsTheRequestsLanguage) {
    // The first member stays null because the sentence needs only the language beside it, so
    // rendering must work without that object.
    const CalloutPayload spanish_request = TelemetryReceived{nullptr, es};
    const CalloutPayload english_request = TelemetryReceived{nullptr, en};
    EXPECT_EQ(render_callout_text(spanish_request, en), "Telemetría recibida.");
    EXPECT_EQ(render_callout_text(english_request, es), "Telemetry received.");
}

// Covers codes that have their own sentence and codes outside that range, which must still give a
// usable text. Sides 0 and 6 both read as clear, statuses 0 and 106 both read as unavailable,
// signal 9 reads like 2, and who 200 reads like 2.
TEST(CalloutTexts, TextsChosenByAStateCode) {
    // The designated initialisers leave the other members at their defaults, so a row varies
    // nothing but the code under test.
    const auto spotter = [](std::uint8_t side) { return Spotter{SpotterReading{.side = side}}; };
    const auto status = [](std::uint16_t code) { return PitServiceStatus{.status = code}; };
    // The repeat rows stop at 104, the last code about how the car stands in its box; 105 is tried
    // only as a plain status.
    const auto repeat = [](std::uint16_t code) { return PitPositionRepeat{.status = code}; };
    // With who at 1 the sentence names a single car, and its position is read from the record in
    // cars. The index 7 differs from the position 4 in the table, so speaking the wrong member
    // would show up.
    const auto rival = [](std::uint32_t position) {
        return OpponentPit{.cars = {OpponentPitCar{.car_index = 7, .class_position = position}}, .who = 1};
    };
    // The yellow flag rows go through the four combinations of full_course and waving, because
    // each pair has a sentence of its own rather than one assembled from parts.
    expect_texts({
        {spotter(1), "Car on your left.", "Coche a tu izquierda."},
        {spotter(2), "Car on your right.", "Coche a tu derecha."},
        {spotter(3), "Cars on both sides.", "Coches a ambos lados."},
        {spotter(4), "Two cars on your left.", "Dos coches a tu izquierda."},
        {spotter(5), "Two cars on your right.", "Dos coches a tu derecha."},
        {spotter(0), "Both sides clear.", "Ambos lados libres."},
        {spotter(6), "Both sides clear.", "Ambos lados libres."},
        {status(1), "Pit service in progress.", "Servicio de boxes en curso."},
        {status(2), "Pit service complete.", "Servicio de boxes completado."},
        {status(100), "Too far left.", "Demasiado a la izquierda."},
        {status(101), "Too far right.", "Demasiado a la derecha."},
        {status(102), "Too far forward.", "Demasiado adelante."},
        {status(103), "Too far back.", "Demasiado atrás."},
        {status(104), "Pit position angle incorrect.", "Ángulo en boxes incorrecto."},
        {status(105), "Pit service cannot fix this.", "Boxes no puede reparar esto."},
        {status(0), "Pit service state unavailable.", "Estado de boxes no disponible."},
        {status(106), "Pit service state unavailable.", "Estado de boxes no disponible."},
        {repeat(100), "Still too far left.", "Sigues demasiado a la izquierda."},
        {repeat(101), "Still too far right.", "Sigues demasiado a la derecha."},
        {repeat(102), "Still too far forward.", "Sigues demasiado adelante."},
        {repeat(103), "Still too far back.", "Sigues demasiado atrás."},
        {repeat(104), "Pit angle still incorrect.", "Ángulo en boxes aún incorrecto."},
        {FlagSignal{.signal = 0}, "Crossed flags.", "Banderas cruzadas."},
        {FlagSignal{.signal = 1}, "Ten-to-go signal.", "Señal de diez para el final."},
        {FlagSignal{.signal = 2}, "Five-to-go signal.", "Señal de cinco para el final."},
        {FlagSignal{.signal = 9}, "Five-to-go signal.", "Señal de cinco para el final."},
        {FlagYellow{}, "Yellow flag. Caution.", "Bandera amarilla. Precaución."},
        {FlagYellow{.waving = true}, "Waving yellow flag.", "Bandera amarilla ondeante."},
        {FlagYellow{.full_course = true}, "Full course caution.", "Neutralización de toda la pista."},
        {FlagYellow{.full_course = true, .waving = true}, "Waving caution flag.", "Bandera de neutralización ondeante."},
        {FlagGreen{.full_course = true}, "Green flag after caution.", "Bandera verde tras neutralización."},
        {FlagGreen{.full_course = false}, "Local yellow cleared.", "Amarilla local retirada."},
        {PitLimiter{.state = 0}, "Limiter off. Switch it on.", "Limitador desactivado. Actívalo."},
        {PitLimiter{.state = 1}, "Limiter switched off. Reactivate it.", "Limitador desactivado. Vuelve a activarlo."},
        {PitLimiter{.state = 2}, "Limiter still on. Switch off.", "Limitador aún activado. Desactívalo."},
        {OpponentPit{.who = 0}, "Class leader headed for pit entry.", "El líder de clase se dirigió a boxes."},
        {rival(4), "The car in class position 4 headed for pit entry.",
         "El coche en posición 4 de clase tomó la entrada de boxes."},
        // Without the rival's record the position reads 0.
        {OpponentPit{.who = 1}, "The car in class position 0 headed for pit entry.",
         "El coche en posición 0 de clase tomó la entrada de boxes."},
        {OpponentPit{.who = 2}, "Several class rivals headed for pit entry.",
         "Varios rivales de clase se dirigieron a boxes."},
        {OpponentPit{.who = 200}, "Several class rivals headed for pit entry.",
         "Varios rivales de clase se dirigieron a boxes."},
    });
}

// Builds the record that a LapTimeReport points to. The kind chooses the opening words: for the
// same 83456 ms, LAP_PB gives "Best recorded lap" and LAP_TIME gives "Lap time".
std::shared_ptr<const LapTimeReportRecord> lap_report(std::uint32_t ms, CalloutKind kind) {
    // The record is filled through a non-const pointer and returned as a pointer to const, so code
    // holding the payload cannot change it through that pointer.
    auto record = std::make_shared<LapTimeReportRecord>();
    record->lap.lap_time_ms = ms;
    record->kind = kind;
    return record;
}

// Covers singular and plural forms, rounding, and comparisons that must be left out. A lap of
// 83456 ms is 1 minute, 23 seconds and 456 ms, spoken as 1:23.456 in English and 1:23,456 in
// Spanish. Seconds keep two digits and minutes are not padded, so 59999 ms reads 0:59.999. Only
// the count 1 takes the "One" wording; 0 minutes uses the plural.
TEST(CalloutTexts, TextsWithValues) {
    // The payload shares this record instead of holding the number itself, so the position has to
    // be set up ahead of the table.
    auto position = std::make_shared<PositionReading>();
    position->class_position = 3;
    // Exact ties round to the even digit: -3.25 is spoken as 3.2 and 0.125 as 0.12, while 2.46
    // becomes 2.5. The sign is judged before rounding, so -0.04 is "short by 0.0" but 0.0 is
    // "spare". A lap delta below zero means faster, whereas a gain above zero does. A delta of
    // 0.0004, which would read 0.000, a NaN delta and a negative gain each leave just the lap
    // time.
    expect_texts({
        {PersonalIncidents{.increment = 4, .total = 12}, "Incident count +4, total 12.",
         "Contador de incidentes +4, total 12."},
        {MinutesRemaining{1}, "One minute remaining.", "Queda un minuto."},
        {MinutesRemaining{0}, "0 minutes remaining.", "Quedan 0 minutos."},
        {MinutesRemaining{2}, "2 minutes remaining.", "Quedan 2 minutos."},
        {MinutesRemaining{255}, "255 minutes remaining.", "Quedan 255 minutos."},
        {LapsRemaining{1}, "One lap to go.", "Queda una vuelta."},
        {LapsRemaining{5}, "5 laps to go.", "Quedan 5 vueltas."},
        {FuelLaps{.laps_left = 0.7, .whole_laps = 1}, "Fuel: one lap or less.", "Combustible: una vuelta o menos."},
        {FuelLaps{.laps_left = 2.6, .whole_laps = 3}, "Fuel: 3 laps left.", "Combustible: quedan 3 vueltas."},
        {FuelMargin{2.46}, "Fuel okay, 2.5 litres spare.", "Combustible bien, sobran 2,5 litros."},
        {FuelMargin{0.0}, "Fuel okay, 0.0 litres spare.", "Combustible bien, sobran 0,0 litros."},
        {FuelMargin{-0.04}, "Fuel short by 0.0 litres.", "Faltan 0,0 litros de combustible."},
        {FuelMargin{-3.25}, "Fuel short by 3.2 litres.", "Faltan 3,2 litros de combustible."},
        {LapTime{.lap_time_ms = 83456}, "Lap time 1:23.456.", "Vuelta 1:23,456."},
        {LapTime{.delta_present = true, .delta_s = -0.0123, .lap_time_ms = 83456}, "Lap time 1:23.456, 0.012 faster.",
         "Vuelta 1:23,456, 0,012 más rápido."},
        {LapTime{.delta_present = true, .delta_s = 0.4567, .lap_time_ms = 83456}, "Lap time 1:23.456, 0.457 slower.",
         "Vuelta 1:23,456, 0,457 más lento."},
        {LapTime{.delta_present = true, .delta_s = 0.0004, .lap_time_ms = 83456}, "Lap time 1:23.456.",
         "Vuelta 1:23,456."},
        {LapTime{.delta_present = true, .delta_s = std::nan(""), .lap_time_ms = 59999}, "Lap time 0:59.999.",
         "Vuelta 0:59,999."},
        {LapPersonalBest{.gain_present = true, .gain_s = 0.25, .lap_time_ms = 600000},
         "New best lap, 10:00.000, 0.250 faster.", "Nueva mejor vuelta, 10:00,000, 0,250 más rápido."},
        {LapPersonalBest{.gain_present = true, .gain_s = -0.3, .lap_time_ms = 83456}, "New best lap, 1:23.456.",
         "Nueva mejor vuelta, 1:23,456."},
        {LapPersonalBest{.lap_time_ms = 83456}, "New best lap, 1:23.456.", "Nueva mejor vuelta, 1:23,456."},
        {LapTimeReport{lap_report(83456, CalloutKind::LAP_PB)}, "Best recorded lap. 1:23.456.",
         "Mejor vuelta registrada. 1:23,456."},
        {LapTimeReport{lap_report(83456, CalloutKind::LAP_TIME)}, "Lap time 1:23.456.", "Vuelta 1:23,456."},
        {PositionChange{.current = position}, "Class position 3.", "Posición 3 de clase."},
        {PaceDrop{.loss_s = 0.84, .laps = 3}, "Pace down 0.8 over 3 laps.", "Ritmo 0,8 más lento en 3 vueltas."},
        {PaceConsistency{.steadier = true}, "Lap times getting steadier.", "Tiempos cada vez más constantes."},
        {PaceConsistency{.steadier = false}, "Lap times getting scattered.", "Tiempos cada vez más dispersos."},
        {PaceDegradation{.slope_s_per_lap = 0.125}, "Pace fading 0.12 per lap.", "Ritmo cayendo 0,12 por vuelta."},
        {PaceDegradation{.slope_s_per_lap = 0.2, .accelerating = true}, "Fade is speeding up, 0.20 per lap.",
         "La caída se acelera, 0,20 por vuelta."},
        {CornerName{NamedPlace{.id = "t1", .name = "Eau Rouge"}}, "Eau Rouge", "Eau Rouge"},
    });
}

// These payloads take their text from a record behind a pointer. Built without one, they must
// render as an empty string in both languages instead of reading through null.
TEST(CalloutTexts, MissingSharedRecordsGiveTheEmptyText) {
    // Each element is wrapped in CalloutPayload because a braced list in a range-for needs a
    // single element type.
    for (const CalloutPayload& payload :
         {CalloutPayload{Introduction{}}, CalloutPayload{LapTimeReport{}}, CalloutPayload{PositionChange{}},
          CalloutPayload{ClassGaps{}}, CalloutPayload{TyresPitExit{}}}) {
        // The index in the failure message tells which payload type broke, since the loop has no
        // other label for it.
        EXPECT_EQ(render_callout_text(payload, en), "") << payload.index();
        EXPECT_EQ(render_callout_text(payload, es), "") << payload.index();
    }
}

// Makes the reading for one neighbour. Stale defaults to false because the table rows need usable
// gaps; only the case after the table passes true.
ClassGapReading gap(GapSide side, double seconds, bool stale = false) {
    return ClassGapReading{.side = side, .gap_s = seconds, .stale = stale};
}

CalloutPayload class_gaps(GapAlertFamily family, std::optional<double> ahead, std::optional<double> behind,
                          std::optional<GapTrendVerdict> trend = std::nullopt,
                          std::uint8_t watched = kWatchAhead | kWatchBehind) {
    auto alert = std::make_shared<GapAlertEvent>();
    alert->family = family;
    alert->watched = watched;
    alert->trend = trend;
    // This tests whether a distance was given, not its value, so a gap of 0.0 would still be
    // stored as a reading.
    if (ahead) alert->snapshot.ahead = gap(GapSide::ahead, *ahead);
    if (behind) alert->snapshot.behind = gap(GapSide::behind, *behind);
    return ClassGaps{alert, 1};
}

// The family sets the wording and the number of usable sides sets the form: one side gets a
// sentence naming it, two sides get the combined sentence, and none gives the empty text.
TEST(CalloutTexts, ClassGapsByFamily) {
    using F = GapAlertFamily;
    const GapTrendVerdict growing{.kind = GapTrendKind::growing, .rate_s_per_lap = 0.6};
    // The lap and rate figures appear in none of the expected sentences. The kind alone chooses
    // between growing and shrinking, and the spoken number is the gap.
    const GapTrendVerdict closing{.kind = GapTrendKind::closing, .laps_to_catch = 6.67, .rate_s_per_lap = -0.3};
    // Gaps are rounded to one decimal from the stored double, which need not equal the written
    // value. 4.35 is held slightly below itself and reads 4.3, while 0.05 is held slightly above
    // and reads 0.1. Changing these inputs can therefore move the last digit unexpectedly.
    expect_texts({
        {class_gaps(F::threshold, 0.94, std::nullopt), "Close class car ahead: 0.9 seconds.",
         "Coche de clase delante a 0,9 segundos."},
        {class_gaps(F::threshold, std::nullopt, 0.96), "Close class car behind: 1.0 seconds.",
         "Coche de clase detrás a 1,0 segundos."},
        {class_gaps(F::threshold, 0.9, 1.2), "Close class gaps: ahead 0.9 seconds; behind 1.2 seconds.",
         "Coches de clase: delante 0,9 segundos; detrás 1,2 segundos."},
        {class_gaps(F::trend, 2.0, std::nullopt, closing), "Class gap ahead shrinking: 2.0 seconds.",
         "Diferencia de clase delante disminuyendo: 2,0 segundos."},
        {class_gaps(F::trend, std::nullopt, 4.35, growing), "Class gap behind growing: 4.3 seconds.",
         "Diferencia de clase detrás aumentando: 4,3 segundos."},
        // A trend speaks of one neighbour only.
        {class_gaps(F::trend, 2.0, 3.0, growing), "", ""},
        // A trend alert without a trend reads as an update.
        {class_gaps(F::trend, 2.0, 3.0), "Class gaps: ahead 2.0 seconds; behind 3.0 seconds.",
         "Diferencias de clase: delante 2,0 segundos; detrás 3,0 segundos."},
        {class_gaps(F::update, 12.34, std::nullopt), "Class gap ahead: 12.3 seconds.",
         "Diferencia de clase delante: 12,3 segundos."},
        {class_gaps(F::update, std::nullopt, 0.05), "Class gap behind: 0.1 seconds.",
         "Diferencia de clase detrás: 0,1 segundos."},
        {class_gaps(F::update, std::nullopt, std::nullopt), "", ""},
        // Only the watched side counts: the trend watches the car behind.
        {class_gaps(F::trend, 2.0, 3.0, closing, kWatchBehind), "Class gap behind shrinking: 3.0 seconds.",
         "Diferencia de clase detrás disminuyendo: 3,0 segundos."},
    });

    // Built by hand because class_gaps offers no way to mark a reading stale. Both sides hold a
    // gap, but the stale 1.0 ahead is skipped, so the single-side sentence for 2.0 behind is
    // expected instead of the combined one.
    auto stale = std::make_shared<GapAlertEvent>();
    stale->family = GapAlertFamily::update;
    stale->snapshot.ahead = gap(GapSide::ahead, 1.0, true);
    stale->snapshot.behind = gap(GapSide::behind, 2.0);
    EXPECT_EQ(render_callout_text(ClassGaps{stale, 2}, en), "Class gap behind: 2.0 seconds.");
}

// A positive offset is late and a negative one early, spoken in whole metres. 0.49 rounds to
// nothing and reads "on point", -0.5 rounds away from zero to 1 metre early, and 12.6 becomes 13.
// The unit stays plural even for 1.
TEST(CalloutTexts, BrakeVerdicts) {
    // A zone without a name is spoken by its number; with a name, the number is not spoken at all,
    // as "La Source" shows.
    const auto zone = [](std::uint32_t number, double offset, std::optional<std::string> name = std::nullopt) {
        return BrakeZoneVerdict{.name = std::move(name), .zone = number, .offset_m = offset};
    };
    // Digits count as words in the length limit: five for the long name, three for "2 metres
    // late", one for "Best" and three for the second name make twelve. The Spanish row for zones 3
    // and 5 also reaches exactly twelve, so a longer stock phrase there would drop the best zone.
    expect_texts({
        {BrakeVerdict{zone(3, 2.0)}, "Braking zone 3, 2 metres late.", "Zona de frenada 3, 2 metros tarde."},
        {BrakeVerdict{zone(3, 0.49)}, "Braking zone 3, on point.", "Zona de frenada 3, en el punto."},
        {BrakeVerdict{zone(3, -0.5)}, "Braking zone 3, 1 metres early.", "Zona de frenada 3, 1 metros pronto."},
        {BrakeVerdict{zone(1, 12.6, "La Source")}, "La Source, 13 metres late.", "La Source, 13 metros tarde."},
        {BrakeVerdict{zone(3, 2.0), zone(5, 0.0)}, "Braking zone 3, 2 metres late. Best, Braking zone 5.",
         "Zona de frenada 3, 2 metros tarde. Mejor, Zona de frenada 5."},
        // Twelve words with the best zone still fit; thirteen leave the base text alone.
        {BrakeVerdict{zone(3, 2.0, "The long sweeping left hander"), zone(5, 0.0, "Turn five hairpin")},
         "The long sweeping left hander, 2 metres late. Best, Turn five hairpin.",
         "The long sweeping left hander, 2 metros tarde. Mejor, Turn five hairpin."},
        {BrakeVerdict{zone(3, 2.0, "The long sweeping left hander"), zone(5, 0.0, "Turn five tight hairpin")},
         "The long sweeping left hander, 2 metres late.", "The long sweeping left hander, 2 metros tarde."},
    });
    // Without a best zone the result is nullopt, not the base text, so a caller has to keep the
    // base text itself.
    EXPECT_EQ(brake_verdict_with_best(std::nullopt, en, "Braking zone 3, on point."), std::nullopt);
}

// Sets the form and nothing else, which serves both the warning with a default session kind and
// the records that have nothing to say.
std::shared_ptr<const IntroductionRecord> introduction(IntroductionForm form) {
    auto record = std::make_shared<IntroductionRecord>();
    record->form = form;
    return record;
}

// The form decides which part of the record is read: the conditions, the session kind in the
// snapshot, or the follow-up.
TEST(CalloutTexts, IntroductionByForm) {
    // Session type 0 is spoken as "Practice" and wetness 1 as "Dry track". The two temperatures
    // differ, so swapping them would fail.
    readout::SessionConditions conditions;
    conditions.session_type = 0;
    conditions.wetness = 1;
    conditions.track_temperature = 31;
    conditions.air_temperature = 25;
    // The form is left at its default here, and the expected text is the spoken conditions.
    auto first = std::make_shared<IntroductionRecord>();
    first->conditions = conditions;
    EXPECT_EQ(render_callout_text(Introduction{first}, en),
              "Practice. Dry track. Track 31 degrees Celsius. Air 25 degrees Celsius.");
    EXPECT_EQ(render_callout_text(Introduction{first}, es),
              "Práctica. Pista seca. Pista 31 grados Celsius. Aire 25 grados Celsius.");

    // Copies the record so that only the lead-in differs from the first case. The lead-in is
    // joined in front with a comma, and the rest of the sentence is unchanged.
    auto led_in = std::make_shared<IntroductionRecord>(*first);
    led_in->lead_in = std::make_shared<const std::string>("Welcome back");
    led_in->lead_in_used = true;
    EXPECT_EQ(render_callout_text(Introduction{led_in}, en),
              "Welcome back, Practice. Dry track. Track 31 degrees Celsius. Air 25 degrees Celsius.");
    // The copy still holds the lead-in text and only the flag is cleared, which shows that the
    // flag, not the presence of the text, decides whether it is spoken.
    auto unused = std::make_shared<IntroductionRecord>(*led_in);
    unused->lead_in_used = false;
    EXPECT_EQ(render_callout_text(Introduction{unused}, en), render_callout_text(Introduction{first}, en));

    // Session kind 1 makes the warning name race settings; the records below, with the default
    // kind, make it name qualifying settings.
    auto qualifying_warning = std::make_shared<IntroductionRecord>();
    qualifying_warning->form = IntroductionForm::setup_warning;
    qualifying_warning->snapshot.session_kind = 1;
    EXPECT_EQ(render_callout_text(Introduction{qualifying_warning}, en),
              "Setup name suggests race settings. Check the loaded setup.");
    EXPECT_EQ(render_callout_text(Introduction{qualifying_warning}, es),
              "El nombre sugiere reglajes de carrera. Comprueba el setup cargado.");
    EXPECT_EQ(render_callout_text(Introduction{introduction(IntroductionForm::setup_warning)}, en),
              "Setup name suggests qualifying settings. Check the loaded setup.");
    EXPECT_EQ(render_callout_text(Introduction{introduction(IntroductionForm::setup_warning)}, es),
              "El nombre sugiere reglajes de clasificación. Comprueba el setup cargado.");

    // Only the pit limit is filled in, so the sentence must leave out the air part rather than
    // speak a default value.
    auto follow_up = std::make_shared<IntroductionRecord>();
    follow_up->form = IntroductionForm::follow_up;
    readout::AirAndPitLimit pit_limit;
    pit_limit.pit_limit = 60;
    follow_up->follow_up = pit_limit;
    EXPECT_EQ(render_callout_text(Introduction{follow_up}, en), "Pit limit 60 kilometres per hour.");
    EXPECT_EQ(render_callout_text(Introduction{follow_up}, es), "Límite de boxes 60 kilómetros por hora.");

    // Nothing to introduce: the empty text.
    EXPECT_EQ(render_callout_text(Introduction{introduction(IntroductionForm::conditions)}, en), "");
    // The form asks for a follow-up but the record holds none, so there is nothing to speak.
    EXPECT_EQ(render_callout_text(Introduction{introduction(IntroductionForm::follow_up)}, es), "");
}

}  // namespace
}  // namespace zv::callouts
