/*
 * Turns a call-out payload into its sentence, in English or Spanish. render_callout_text picks a
 * branch by payload type; short fixed phrases are written in place, and those with numbers or
 * variants mostly go to a helper that builds the sentence. Decimals and lap times are formatted
 * for the language before they are placed in it. A payload whose record is missing, or a gap alert
 * with nothing left to report, gives an empty string, so an empty result means there is nothing to
 * say. No state is kept between calls.
 */
#include "callouts/texts.hpp"

#include <cmath>

#include <fmt/format.h>

#include "callouts/format.hpp"
#include "callouts/pit_texts.hpp"
#include "callouts/programme_texts.hpp"
#include "core/overloaded.hpp"

namespace zv::callouts {

namespace {

// A lap delta below half a thousandth reads as no delta.
constexpr double kLapDeltaEpsilon = 0.0005;
// Longest brake verdict, in words, that may still carry the best zone; beyond it
// brake_verdict_text falls back to the sentence without it.
constexpr std::size_t kBrakeVerdictMaxWords = 12;

std::string fixed(TextPair text, CalloutLanguage language) { return std::string(text.in(language)); }

// The side number decides the sentence; 0 and any number above 5 read as both sides clear, so a
// new side value must get its own case here before it is raised.
std::string spotter_text(std::uint8_t side, CalloutLanguage language) {
    switch (side) {
        case 1: return fixed({"Car on your left.", "Coche a tu izquierda."}, language);
        case 2: return fixed({"Car on your right.", "Coche a tu derecha."}, language);
        case 3: return fixed({"Cars on both sides.", "Coches a ambos lados."}, language);
        case 4: return fixed({"Two cars on your left.", "Dos coches a tu izquierda."}, language);
        case 5: return fixed({"Two cars on your right.", "Dos coches a tu derecha."}, language);
        default: return fixed({"Both sides clear.", "Ambos lados libres."}, language);
    }
}

// Codes 100 to 104 speak of how the car stands in the box, 105 of something the service cannot
// fix, and 1 and 2 of the service itself. A code not listed is reported as unavailable, never as a
// success.
std::string pit_service_status_text(std::uint16_t status, CalloutLanguage language) {
    switch (status) {
        case 1: return fixed({"Pit service in progress.", "Servicio de boxes en curso."}, language);
        case 2: return fixed({"Pit service complete.", "Servicio de boxes completado."}, language);
        case 100: return fixed({"Too far left.", "Demasiado a la izquierda."}, language);
        case 101: return fixed({"Too far right.", "Demasiado a la derecha."}, language);
        case 102: return fixed({"Too far forward.", "Demasiado adelante."}, language);
        case 103: return fixed({"Too far back.", "Demasiado atrás."}, language);
        case 104: return fixed({"Pit position angle incorrect.", "Ángulo en boxes incorrecto."}, language);
        case 105: return fixed({"Pit service cannot fix this.", "Boxes no puede reparar esto."}, language);
        default: return fixed({"Pit service state unavailable.", "Estado de boxes no disponible."}, language);
    }
}

// Repeats the position codes of pit_service_status_text in a wording that says the error is still
// there. The default stands for 104, the angle, so codes such as 1 or 105 would also be read as an
// angle and must not be passed here.
std::string pit_position_repeat_text(std::uint16_t status, CalloutLanguage language) {
    switch (status) {
        case 100: return fixed({"Still too far left.", "Sigues demasiado a la izquierda."}, language);
        case 101: return fixed({"Still too far right.", "Sigues demasiado a la derecha."}, language);
        case 102: return fixed({"Still too far forward.", "Sigues demasiado adelante."}, language);
        case 103: return fixed({"Still too far back.", "Sigues demasiado atrás."}, language);
        default: return fixed({"Pit angle still incorrect.", "Ángulo en boxes aún incorrecto."}, language);
    }
}

// The numbers follow the bit order in still_applies: 0 crossed, 1 ten to go, 2 five to go. There
// any number above 2 is gone, while here it reads as five to go, so both places must change
// together when a signal is added.
std::string flag_signal_text(std::uint8_t signal, CalloutLanguage language) {
    switch (signal) {
        case 0: return fixed({"Crossed flags.", "Banderas cruzadas."}, language);
        case 1: return fixed({"Ten-to-go signal.", "Señal de diez para el final."}, language);
        default: return fixed({"Five-to-go signal.", "Señal de cinco para el final."}, language);
    }
}

// full_course picks the pair of sentences and waving the one within it, so an update from
// yellow_applies that changes just one of the two still changes the words.
std::string flag_yellow_text(const FlagYellow& flag, CalloutLanguage language) {
    if (flag.full_course) {
        return flag.waving ? fixed({"Waving caution flag.", "Bandera de neutralización ondeante."}, language)
                           : fixed({"Full course caution.", "Neutralización de toda la pista."}, language);
    }
    return flag.waving ? fixed({"Waving yellow flag.", "Bandera amarilla ondeante."}, language)
                       : fixed({"Yellow flag. Caution.", "Bandera amarilla. Precaución."}, language);
}

// States 0 and 1 both ask for the limiter to be switched on, 1 saying that it had been on before;
// any other state asks for it to be switched off.
std::string pit_limiter_text(std::uint8_t state, CalloutLanguage language) {
    switch (state) {
        case 0: return fixed({"Limiter off. Switch it on.", "Limitador desactivado. Actívalo."}, language);
        case 1: return fixed({"Limiter switched off. Reactivate it.", "Limitador desactivado. Vuelve a activarlo."}, language);
        default: return fixed({"Limiter still on. Switch off.", "Limitador aún activado. Desactívalo."}, language);
    }
}

std::string opponent_pit_text(const OpponentPit& pit, CalloutLanguage language) {
    switch (pit.who) {
        case 0: return fixed({"Class leader headed for pit entry.", "El líder de clase se dirigió a boxes."}, language);
        case 1: {
            // Calling front() on an empty list is undefined, so a call without cars takes position
            // 0. With more cars listed, just the first one is named.
            const std::uint32_t position = pit.cars.empty() ? 0 : pit.cars.front().class_position;
            return is_english(language)
                       ? fmt::format("The car in class position {} headed for pit entry.", position)
                       : fmt::format("El coche en posición {} de clase tomó la entrada de boxes.", position);
        }
        default:
            return fixed({"Several class rivals headed for pit entry.", "Varios rivales de clase se dirigieron a boxes."},
                         language);
    }
}

std::string lap_time_text(std::uint32_t lap_ms, bool delta_present, double delta_s, CalloutLanguage language) {
    const std::string clock = format_lap_time_clock(lap_ms, language);
    // The sign goes into the word and the size into the number, so -0.234 reads 0.234 faster and
    // 0.234 reads slower. A delta of 0.0004 would round to nothing at three decimals and is left
    // out; a NaN fails the comparison and is left out too. The lap time alone remains in both
    // cases.
    if (delta_present && std::fabs(delta_s) >= kLapDeltaEpsilon) {
        const std::string delta = format_decimal_localized(std::fabs(delta_s), 3, language);
        if (delta_s < 0) {
            return is_english(language) ? fmt::format("Lap time {}, {} faster.", clock, delta)
                                        : fmt::format("Vuelta {}, {} más rápido.", clock, delta);
        }
        return is_english(language) ? fmt::format("Lap time {}, {} slower.", clock, delta)
                                    : fmt::format("Vuelta {}, {} más lento.", clock, delta);
    }
    return is_english(language) ? fmt::format("Lap time {}.", clock) : fmt::format("Vuelta {}.", clock);
}

std::string lap_personal_best_text(const LapPersonalBest& best, CalloutLanguage language) {
    const std::string clock = format_lap_time_clock(best.lap_time_ms, language);
    // Unlike a lap delta, a gain has one direction: as no absolute value is taken, a zero or
    // negative gain falls below the threshold, and the sentence keeps just the time.
    if (best.gain_present && best.gain_s >= kLapDeltaEpsilon) {
        const std::string gain = format_decimal_localized(best.gain_s, 3, language);
        return is_english(language) ? fmt::format("New best lap, {}, {} faster.", clock, gain)
                                    : fmt::format("Nueva mejor vuelta, {}, {} más rápido.", clock, gain);
    }
    return is_english(language) ? fmt::format("New best lap, {}.", clock) : fmt::format("Nueva mejor vuelta, {}.", clock);
}

std::string lap_time_report_text(const LapTimeReportRecord& report, CalloutLanguage language) {
    // Just the best-lap kind has its own wording. Other kinds reuse lap_time_text with the delta
    // marked absent, so the 0.0 passed there is not read.
    if (report.kind == CalloutKind::LAP_PB) {
        const std::string clock = format_lap_time_clock(report.lap.lap_time_ms, language);
        return is_english(language) ? fmt::format("Best recorded lap. {}.", clock)
                                    : fmt::format("Mejor vuelta registrada. {}.", clock);
    }
    return lap_time_text(report.lap.lap_time_ms, false, 0.0, language);
}

std::string minutes_remaining_text(std::uint8_t minutes, CalloutLanguage language) {
    // One has a sentence of its own because the plural would be wrong in both languages; in
    // Spanish the verb changes as well as the noun.
    if (minutes == 1) return fixed({"One minute remaining.", "Queda un minuto."}, language);
    const unsigned n = minutes;
    return is_english(language) ? fmt::format("{} minutes remaining.", n) : fmt::format("Quedan {} minutos.", n);
}

std::string laps_remaining_text(std::uint8_t laps, CalloutLanguage language) {
    // A refresh in still_applies stops at 2, so this singular form comes from a payload that was
    // raised with 1, not from one counted down.
    if (laps == 1) return fixed({"One lap to go.", "Queda una vuelta."}, language);
    const unsigned n = laps;
    return is_english(language) ? fmt::format("{} laps to go.", n) : fmt::format("Quedan {} vueltas.", n);
}

std::string fuel_laps_text(std::uint8_t whole_laps, CalloutLanguage language) {
    // Band 1 covers everything up to 1.0 laps, so the wording says one lap or less; the other
    // bands speak their upper edge, and 1.4 laps left is read as 2.
    if (whole_laps == 1) return fixed({"Fuel: one lap or less.", "Combustible: una vuelta o menos."}, language);
    const unsigned n = whole_laps;
    return is_english(language) ? fmt::format("Fuel: {} laps left.", n) : fmt::format("Combustible: quedan {} vueltas.", n);
}

std::string fuel_margin_text(double litres, CalloutLanguage language) {
    // Zero counts as spare. A margin of -1.3 is spoken as 1.3 litres short, the minus sign being
    // dropped because the sentence already says it.
    if (litres >= 0) {
        const std::string spare = format_decimal_localized(litres, 1, language);
        return is_english(language) ? fmt::format("Fuel okay, {} litres spare.", spare)
                                    : fmt::format("Combustible bien, sobran {} litros.", spare);
    }
    const std::string short_by = format_decimal_localized(std::fabs(litres), 1, language);
    return is_english(language) ? fmt::format("Fuel short by {} litres.", short_by)
                                : fmt::format("Faltan {} litros de combustible.", short_by);
}

std::string class_gaps_text(const GapAlertEvent& alert, CalloutLanguage language) {
    const ClassGapValues gaps = class_gap_reading(alert);
    // class_gap_reading has already dropped sides that are unwatched, absent or stale, so with
    // both gone there is no figure to speak and the text stays empty.
    if (!gaps.ahead_s && !gaps.behind_s) return {};
    const auto seconds = [language](double gap) { return format_decimal_localized(gap, 1, language); };
    const bool en = is_english(language);
    // A threshold alert says that the cars are close; the other wordings below do not. Here and in
    // the plain form at the end, both sides are tested first, then ahead, so that the last return
    // can take behind as present.
    if (alert.family == GapAlertFamily::threshold) {
        if (gaps.ahead_s && gaps.behind_s) {
            return en ? fmt::format("Close class gaps: ahead {} seconds; behind {} seconds.", seconds(*gaps.ahead_s),
                                    seconds(*gaps.behind_s))
                      : fmt::format("Coches de clase: delante {} segundos; detrás {} segundos.", seconds(*gaps.ahead_s),
                                    seconds(*gaps.behind_s));
        }
        if (gaps.ahead_s) {
            return en ? fmt::format("Close class car ahead: {} seconds.", seconds(*gaps.ahead_s))
                      : fmt::format("Coche de clase delante a {} segundos.", seconds(*gaps.ahead_s));
        }
        return en ? fmt::format("Close class car behind: {} seconds.", seconds(*gaps.behind_s))
                  : fmt::format("Coche de clase detrás a {} segundos.", seconds(*gaps.behind_s));
    }
    // A trend alert without its trend data goes on to the plain gap sentences below, since the
    // direction cannot be told.
    if (alert.family == GapAlertFamily::trend && alert.trend) {
        // A trend speaks of one neighbour only.
        if (gaps.ahead_s && gaps.behind_s) return {};
        const bool ahead = gaps.ahead_s.has_value();
        const bool growing = alert.trend->kind == GapTrendKind::growing;
        // Exactly one side is set by now: neither was ruled out at the top and both just above, so
        // whichever is picked holds a value.
        const std::string gap = seconds(ahead ? *gaps.ahead_s : *gaps.behind_s);
        return en ? fmt::format("Class gap {} {}: {} seconds.", ahead ? "ahead" : "behind",
                                growing ? "growing" : "shrinking", gap)
                  : fmt::format("Diferencia de clase {} {}: {} segundos.", ahead ? "delante" : "detrás",
                                growing ? "aumentando" : "disminuyendo", gap);
    }
    if (gaps.ahead_s && gaps.behind_s) {
        return en ? fmt::format("Class gaps: ahead {} seconds; behind {} seconds.", seconds(*gaps.ahead_s),
                                seconds(*gaps.behind_s))
                  : fmt::format("Diferencias de clase: delante {} segundos; detrás {} segundos.", seconds(*gaps.ahead_s),
                                seconds(*gaps.behind_s));
    }
    if (gaps.ahead_s) {
        return en ? fmt::format("Class gap ahead: {} seconds.", seconds(*gaps.ahead_s))
                  : fmt::format("Diferencia de clase delante: {} segundos.", seconds(*gaps.ahead_s));
    }
    return en ? fmt::format("Class gap behind: {} seconds.", seconds(*gaps.behind_s))
              : fmt::format("Diferencia de clase detrás: {} segundos.", seconds(*gaps.behind_s));
}

std::string brake_zone_label(const BrakeZoneVerdict& zone, CalloutLanguage language) {
    // A named zone is spoken by its name in either language; without one the zone number stands
    // in, worded in the chosen language.
    if (zone.name) return *zone.name;
    return is_english(language) ? fmt::format("Braking zone {}", zone.zone) : fmt::format("Zona de frenada {}", zone.zone);
}

std::string brake_verdict_text(const BrakeVerdict& verdict, CalloutLanguage language) {
    // The offset is rounded before the on-point test, so 0.4 m becomes 0 and reads on point, while
    // -7.6 m becomes 8 and the sign of the raw offset makes it early. Positive offsets are late.
    const double metres = std::round(std::fabs(verdict.zone.offset_m));
    std::string offset;
    if (metres < 1) {
        offset = fixed({"on point", "en el punto"}, language);
    } else {
        const std::string m = format_decimal_localized(metres, 0, language);
        if (verdict.zone.offset_m > 0) {
            offset = is_english(language) ? fmt::format("{} metres late", m) : fmt::format("{} metros tarde", m);
        } else {
            offset = is_english(language) ? fmt::format("{} metres early", m) : fmt::format("{} metros pronto", m);
        }
    }
    std::string base = fmt::format("{}, {}.", brake_zone_label(verdict.zone, language), offset);
    // The best zone is added if the longer sentence still fits. "Braking zone 3, 8 metres early.
    // Best, Braking zone 5." has 10 words and is kept; names that take it past 12 leave the base
    // alone. The limit counts the whole sentence, not just the addition.
    if (auto with_best = brake_verdict_with_best(verdict.best, language, base)) {
        if (count_words(*with_best) <= kBrakeVerdictMaxWords) return std::move(*with_best);
    }
    return base;
}

}  // namespace

// A side counts when its watch bit is set, a reading exists and it is not stale; the gap is then
// passed on unrounded. When one side fails a test, class_gaps_text turns from a two-sided sentence
// to a one-sided one.
ClassGapValues class_gap_reading(const GapAlertEvent& alert) {
    const auto side = [](const std::optional<ClassGapReading>& reading, bool watched) -> std::optional<double> {
        if (!watched || !reading || reading->stale) return std::nullopt;
        return reading->gap_s;
    };
    return {side(alert.snapshot.ahead, (alert.watched & kWatchAhead) != 0),
            side(alert.snapshot.behind, (alert.watched & kWatchBehind) != 0)};
}

std::optional<std::string> brake_verdict_with_best(const std::optional<BrakeZoneVerdict>& best,
                                                   CalloutLanguage language, std::string_view base) {
    // No best zone gives no sentence at all rather than the base, so the caller can tell the two
    // cases apart and return its own base.
    if (!best) return std::nullopt;
    const std::string label = brake_zone_label(*best, language);
    return is_english(language) ? fmt::format("{} Best, {}.", base, label) : fmt::format("{} Mejor, {}.", base, label);
}

std::string introduction_text(const IntroductionRecord& record, CalloutLanguage language) {
    const bool spanish = !is_english(language);
    switch (record.form) {
        case IntroductionForm::conditions: {
            if (!record.conditions) return {};
            std::string conditions = readout::briefing_text(*record.conditions, spanish);
            // The lead-in is put in front only when it is both marked as used and present; one
            // left unused stays out of the text even though the record holds it.
            if (record.lead_in_used && record.lead_in) return fmt::format("{}, {}", *record.lead_in, conditions);
            return conditions;
        }
        case IntroductionForm::setup_warning:
            // The session kind alone picks which settings the warning names: race with kind 1,
            // qualifying with any other. The setup name itself is not spoken.
            if (record.snapshot.session_kind == 1) {
                return fixed({"Setup name suggests race settings. Check the loaded setup.",
                              "El nombre sugiere reglajes de carrera. Comprueba el setup cargado."},
                             language);
            }
            return fixed({"Setup name suggests qualifying settings. Check the loaded setup.",
                          "El nombre sugiere reglajes de clasificación. Comprueba el setup cargado."},
                         language);
        case IntroductionForm::follow_up:
            if (!record.follow_up) return {};
            return readout::format_session_conditions_text(*record.follow_up, spanish);
    }
    return {};
}

std::string render_callout_text(const CalloutPayload& payload, CalloutLanguage language) {
    const auto fixed_text = [language](std::string_view english, std::string_view spanish) {
        return choose_language_text(english, spanish, language);
    };
    // Each branch must return a std::string, since std::visit needs one common type; that is why
    // missing records give std::string() and not a literal. There is no catch-all branch, so a new
    // payload type does not compile until it has its text here, unlike in still_applies.
    return std::visit(
        core::Overloaded{
            [&](const TelemetryReceived& p) {
                // The confirmation carries its own language, which wins over the one passed in, so
                // a language change in between does not alter it.
                return choose_language_text("Telemetry received.", "Telemetría recibida.", p.language);
            },
            [&](const Introduction& p) { return p.record ? introduction_text(*p.record, language) : std::string(); },
            [&](const Spotter& p) { return spotter_text(p.reading.side, language); },
            [&](const CornerName& p) { return p.place.name; },
            [&](const StartReady&) { return fixed_text("Start lights ready.", "Luces de salida listas."); },
            [&](const StartGo&) { return fixed_text("Race start. Go.", "Salida. Adelante."); },
            [&](const GreenHeld&) { return fixed_text("Green held. Be ready.", "Verde retenida. Prepárate."); },
            [&](const OneLapToGreen&) { return fixed_text("One lap to green.", "Una vuelta para verde."); },
            [&](const PersonalIncidents& p) {
                // Both the rise and the total are spoken, so two more on top of four reads +2,
                // total 6.
                return is_english(language) ? fmt::format("Incident count +{}, total {}.", p.increment, p.total)
                                            : fmt::format("Contador de incidentes +{}, total {}.", p.increment, p.total);
            },
            [&](const PitServiceRequest& p) { return pit_service_request_text(p, language); },
            [&](const PitExitRecap& p) { return pit_request_summary_text(p.requested, PitRecapMoment::exit, language); },
            [&](const PitEntryRecap& p) {
                return pit_request_summary_text(p.requested, PitRecapMoment::entry, language);
            },
            [&](const PitPositionRepeat& p) { return pit_position_repeat_text(p.status, language); },
            [&](const PitServiceStatus& p) { return pit_service_status_text(p.status, language); },
            [&](const FlagSignal& p) { return flag_signal_text(p.signal, language); },
            [&](const FlagDebris&) { return fixed_text("Debris flag. Caution.", "Bandera de restos. Precaución."); },
            [&](const FlagFurled&) { return fixed_text("Black flag warning.", "Aviso de bandera negra."); },
            [&](const FlagFurledCleared&) {
                return fixed_text("Black flag warning cleared.", "Aviso de bandera negra retirado.");
            },
            [&](const FlagBlack&) { return fixed_text("Black flag. Pit now.", "Bandera negra. Entra a boxes."); },
            [&](const FlagMeatball&) { return fixed_text("Damage. Pit for repairs.", "Daños. Entra a boxes."); },
            [&](const FlagDisqualified&) { return fixed_text("You are disqualified.", "Estás descalificado."); },
            [&](const FlagRed&) { return fixed_text("Red flag. Slow down.", "Bandera roja. Reduce."); },
            [&](const FlagYellow& p) { return flag_yellow_text(p, language); },
            [&](const FlagGreen& p) {
                // The local form speaks of the yellow being cleared, because green_applies lets it
                // hold without a green bit in the flags.
                return p.full_course ? fixed_text("Green flag after caution.", "Bandera verde tras neutralización.")
                                     : fixed_text("Local yellow cleared.", "Amarilla local retirada.");
            },
            [&](const FlagBlue&) {
                return fixed_text("Blue flag. Faster car behind.", "Bandera azul. Coche más rápido detrás.");
            },
            [&](const FlagWhite&) { return fixed_text("White flag. Last lap.", "Bandera blanca. Última vuelta."); },
            [&](const FlagCheckered&) { return fixed_text("Checkered flag.", "Bandera a cuadros."); },
            [&](const LastLap&) { return fixed_text("Last lap.", "Última vuelta."); },
            [&](const PitLimiter& p) { return pit_limiter_text(p.state, language); },
            [&](const PitSpeeding&) { return fixed_text("Above pit speed limit.", "Por encima del límite de boxes."); },
            [&](const MinutesRemaining& p) { return minutes_remaining_text(p.minutes, language); },
            [&](const LapsRemaining& p) { return laps_remaining_text(p.laps, language); },
            [&](const QualiLastChance&) {
                return fixed_text("This is your last flying lap.", "Es tu última vuelta lanzada.");
            },
            [&](const LapTimeReport& p) { return p.record ? lap_time_report_text(*p.record, language) : std::string(); },
            [&](const PositionChange& p) {
                // The position is read through the pointer, so a payload without a current reading
                // has to leave before that.
                if (!p.current) return std::string();
                const std::uint32_t position = p.current->class_position;
                return is_english(language) ? fmt::format("Class position {}.", position)
                                            : fmt::format("Posición {} de clase.", position);
            },
            [&](const LapTime& p) { return lap_time_text(p.lap_time_ms, p.delta_present, p.delta_s, language); },
            [&](const LapPersonalBest& p) { return lap_personal_best_text(p, language); },
            [&](const FuelLaps& p) { return fuel_laps_text(p.whole_laps, language); },
            [&](const OpponentPit& p) { return opponent_pit_text(p, language); },
            [&](const FuelCoversRace&) {
                // The sentence names no figure, although the payload has a snapshot, so a
                // different margin or lap count does not change what is said.
                return fixed_text("Estimated fuel covers the remaining race.",
                                  "El combustible estimado alcanza para lo que queda de carrera.");
            },
            [&](const FuelMargin& p) { return fuel_margin_text(p.litres, language); },
            [&](const PitWindowOpen&) { return fixed_text("Pit window open.", "Ventana de parada abierta."); },
            [&](const BoxThisLap&) { return fixed_text("Box this lap.", "Entra a boxes esta vuelta."); },
            [&](const ClassGaps& p) { return p.alert ? class_gaps_text(*p.alert, language) : std::string(); },
            [&](const TyresPitExit& p) { return p.record ? tyres_pit_exit_text(*p.record, language) : std::string(); },
            [&](const PaceDrop& p) {
                // The wording expects a positive loss: the number is not made absolute as in
                // fuel_margin_text, so a negative one would be passed on as negative.
                const std::string loss = format_decimal_localized(p.loss_s, 1, language);
                const unsigned laps = p.laps;
                return is_english(language) ? fmt::format("Pace down {} over {} laps.", loss, laps)
                                            : fmt::format("Ritmo {} más lento en {} vueltas.", loss, laps);
            },
            [&](const PaceConsistency& p) {
                return p.steadier ? fixed_text("Lap times getting steadier.", "Tiempos cada vez más constantes.")
                                  : fixed_text("Lap times getting scattered.", "Tiempos cada vez más dispersos.");
            },
            [&](const PaceDegradation& p) {
                // A slope of 0.04 per lap would vanish at the single decimal used for a pace loss,
                // so two are kept; accelerating changes the wording, not the number.
                const std::string slope = format_decimal_localized(p.slope_s_per_lap, 2, language);
                if (p.accelerating) {
                    return is_english(language) ? fmt::format("Fade is speeding up, {} per lap.", slope)
                                                : fmt::format("La caída se acelera, {} por vuelta.", slope);
                }
                return is_english(language) ? fmt::format("Pace fading {} per lap.", slope)
                                            : fmt::format("Ritmo cayendo {} por vuelta.", slope);
            },
            [&](const PaceOnTarget&) { return fixed_text("Back on target pace.", "De vuelta al ritmo objetivo."); },
            [&](const BrakeVerdict& p) { return brake_verdict_text(p, language); },
            [&](const ReferenceChanged&) { return fixed_text("Reference changed.", "Referencia cambiada."); },
            [&](const ProgramStageStart& p) { return program_stage_start_text(p, language); },
            [&](const ProgramObjectiveMet& p) { return program_objective_met_text(p, language); },
            [&](const ProgramStageComplete& p) { return program_stage_complete_text(p, language); },
            [&](const ProgramRunBroken& p) { return program_run_broken_text(p, language); },
            [&](const ProgramProgress& p) { return program_progress_text(p, language); },
        },
        payload);
}

}  // namespace zv::callouts
