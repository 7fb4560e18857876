/*
 * Checks the English and Spanish wording of the pit-service callouts: single request changes,
 * request summaries spoken at pit entry and exit, and tyre readings after a stop. Table cases hand
 * a payload and its two expected texts to expect_texts. Where a limit on words or bytes decides
 * the outcome, the tests call the text functions directly with one language. An empty expected
 * text means that the payload has nothing to say.
 */
#include "callouts/pit_texts.hpp"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "callouts/format.hpp"
#include "callouts/texts.hpp"
#include "text_cases.hpp"

namespace zv::callouts {
namespace {

// Bits 0 to 3 of the mask stand for left front, right front, left rear and right rear, so 6 = 2 +
// 4 is right front plus left rear.
PitServiceRequest tyres(std::uint8_t mask) { return {.change = PitRequestChange::tyres, .value = mask}; }

TEST(PitServiceTexts, OneRequestChange) {
    // Masks covering an axle, a side, all four tyres or none have wording of their own: 3 = 1 + 2
    // is the front, 5 = 1 + 4 the left. Other masks, including the diagonals 6 and 9, list their
    // tyres in bit order. A compound name goes into both languages untranslated; when the sentence
    // would be too long, value is spoken as the index instead.
    expect_texts({
        {tyres(0), "No tyre changes requested.", "Sin cambio de neumáticos solicitado."},
        {tyres(3), "Front tyres requested.", "Neumáticos delanteros solicitados."},
        {tyres(12), "Rear tyres requested.", "Neumáticos traseros solicitados."},
        {tyres(5), "Left tyres requested.", "Neumáticos izquierdos solicitados."},
        {tyres(10), "Right tyres requested.", "Neumáticos derechos solicitados."},
        {tyres(15), "Four tyres requested.", "Cuatro neumáticos solicitados."},
        {tyres(6), "Tyres requested: right front, left rear.", "Neumáticos delantero derecho, trasero izquierdo solicitados."},
        {tyres(9), "Tyres requested: left front, right rear.", "Neumáticos delantero izquierdo, trasero derecho solicitados."},
        {tyres(1), "Tyres requested: left front.", "Neumáticos delantero izquierdo solicitados."},
        {tyres(14), "Tyres requested: right front, left rear, right rear.",
         "Neumáticos delantero derecho, trasero izquierdo, trasero derecho solicitados."},
        // Bits above the four tyres name nothing.
        {tyres(0x13), "Front tyres requested.", "Neumáticos delanteros solicitados."},
        {tyres(0xf0), "No tyre changes requested.", "Sin cambio de neumáticos solicitado."},
        {PitServiceRequest{.change = PitRequestChange::windshield, .value = 1}, "Windshield cleaning requested.",
         "Limpieza de parabrisas solicitada."},
        {PitServiceRequest{.change = PitRequestChange::windshield, .value = 0}, "Windshield cleaning not requested.",
         "Sin limpieza de parabrisas solicitada."},
        {PitServiceRequest{.change = PitRequestChange::fast_repair, .value = 1}, "Fast repair requested.",
         "Reparación rápida solicitada."},
        {PitServiceRequest{.change = PitRequestChange::fast_repair, .value = 0}, "Fast repair not requested.",
         "Sin reparación rápida solicitada."},
        {PitServiceRequest{.change = PitRequestChange::compound, .value = 2, .compound = "Soft"},
         "Compound Soft requested.", "Compuesto Soft solicitado."},
        // Over 70 bytes: the index form.
        {PitServiceRequest{.change = PitRequestChange::compound, .value = 7, .compound = std::string(60, 'x')},
         "Pit compound index 7 requested.", "Índice de compuesto 7 solicitado."},
        // Over 12 words: the index form.
        {PitServiceRequest{.change = PitRequestChange::compound, .value = 3, .compound = "a b c d e f g h i j k"},
         "Pit compound index 3 requested.", "Índice de compuesto 3 solicitado."},
    });
    // Exactly 12 words and 70 bytes still fit.
    const std::string ten_words = "a b c d e f g h i " + std::string(32, 'j');
    // The name has nine single letters and a run of 32, ten words in 18 + 32 = 50 bytes. "Compound
    // " adds 9 bytes and " requested." 11, giving 70 bytes and 12 words, so one more of either
    // would switch to the index form.
    const PitServiceRequest at_limit{.change = PitRequestChange::compound, .value = 1, .compound = ten_words};
    const std::string text = pit_service_request_text(at_limit, en);
    EXPECT_EQ(count_words(text), 12u);
    EXPECT_EQ(text.size(), 70u);
    EXPECT_EQ(text, "Compound " + ten_words + " requested.");
}

TEST(PitServiceTexts, RequestSummaries) {
    const PitRequestSummary full{.fuel_litres = 12.5,
                                 .flags = kRequestFuel | 0x0f | kRequestWindshield | kRequestFastRepair};
    // A summary counts tyres instead of naming them, except when there is just one: flags 9 = 1 +
    // 8 gives "two tyres", flags 1 gives "left front tyre". Fuel that is flagged without an amount
    // becomes "fuel requested", and no fuel flag gives "no fuel". Litres keep one decimal and a
    // point in both languages. Entry and exit differ in their opening words.
    expect_texts({
        {PitEntryRecap{.requested = full},
         "Requested: fuel 12.5 litres; four tyres; windshield; fast repair.",
         "Solicitado: combustible 12.5 litros; cuatro neumáticos; parabrisas; reparación rápida."},
        {PitEntryRecap{}, "Requested: no fuel; no tyres.", "Solicitado: sin combustible; sin neumáticos."},
        {PitExitRecap{.requested = {.flags = kRequestFuel | 9}}, "Before service, requested: fuel requested; two tyres.",
         "Antes del servicio, solicitado: combustible solicitado; dos neumáticos."},
        {PitExitRecap{.requested = {.compound = "Medium", .flags = 7}},
         "Before service, requested: no fuel; three tyres; compound Medium.",
         "Antes del servicio, solicitado: sin combustible; tres neumáticos; compuesto Medium."},
        {PitEntryRecap{.requested = {.flags = 1}}, "Requested: no fuel; left front tyre.",
         "Solicitado: sin combustible; neumático delantero izquierdo."},
    });

    // The compound would take the English text past 12 words: it is left out
    // in both languages, while the items before it stay.
    const PitRequestSummary long_compound{.fuel_litres = 40.0, .compound = "extra long wet weather race spec", .flags = 0x1f};
    // The text without the compound has 6 words; "compound" and its six-word name would add 7,
    // making 13.
    EXPECT_EQ(pit_request_summary_text(long_compound, PitRecapMoment::entry, en),
              "Requested: fuel 40.0 litres; four tyres.");
    EXPECT_EQ(pit_request_summary_text(long_compound, PitRecapMoment::entry, es),
              "Solicitado: combustible 40.0 litros; cuatro neumáticos.");
    // A later item that fits is still tried after one left out.
    const PitRequestSummary skipped{.compound = std::string(190, 'c'), .flags = kRequestFastRepair};
    // This compound is a single word, so the word limit would let it through; its 190 bytes are
    // what rule it out.
    EXPECT_EQ(pit_request_summary_text(skipped, PitRecapMoment::entry, en), "Requested: no fuel; no tyres; fast repair.");
}

// Builds the shared, read-only record that a TyresPitExit payload points to. Percentages run left
// front, right front, left rear, right rear; the tread array holds three readings per tyre in the
// same order.
std::shared_ptr<const TyresPitExitRecord> tyre_record(TyreReadingMode mode, std::array<std::uint8_t, 4> percent,
                                                      std::array<float, 12> tread) {
    auto record = std::make_shared<TyresPitExitRecord>();
    record->mode = static_cast<std::uint8_t>(mode);
    record->report.percent = percent;
    record->report.tread = tread;
    return record;
}

TEST(PitServiceTexts, TyreReadingsAtPitExit) {
    // Reading i belongs to tyre i / 3, and i % 3 == 1 is its middle zone: index 4 is the right
    // front's middle, index 10 the right rear's. A value of 1 is a whole tread.
    constexpr std::array<float, 12> whole{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    // Replaces the given readings in a copy of the whole tread, so every case starts from the same
    // baseline.
    const auto with = [&](std::initializer_list<std::pair<std::size_t, float>> readings) {
        std::array<float, 12> tread = whole;
        for (const auto& [i, v] : readings) tread[i] = v;
        return tread;
    };
    using M = TyreReadingMode;
    // Ordered comparisons with a NaN are false, so a search for the minimum could go wrong if it
    // started from one; a case below puts NaN on both sides of the lowest reading.
    const float nan = std::nanf("");
    // The pair modes read only the percentages, the lowest mode names the tyre with the smallest
    // tread reading. The zone is added when the middle alone is lowest; 0.7 at index 6 against 0.9
    // at index 7 names just the left rear. A tie within one tyre still names that tyre, a tie
    // across two gives no text. With all four percentages at 100 the text is empty too, even
    // though one reading is 0.5.
    expect_texts({
        {TyresPitExit{tyre_record(M::front_pair, {92, 88, 95, 94}, whole)},
         "Pit readings: left front 92 percent; right front 88 percent.",
         "En boxes: delantera izquierda 92 por ciento; delantera derecha 88 por ciento."},
        {TyresPitExit{tyre_record(M::rear_pair, {92, 88, 95, 94}, whole)},
         "Pit readings: left rear 95 percent; right rear 94 percent.",
         "En boxes: trasera izquierda 95 por ciento; trasera derecha 94 por ciento."},
        {TyresPitExit{tyre_record(M::lowest, {100, 100, 100, 100}, with({{0, 0.5f}}))}, "", ""},
        {TyresPitExit{tyre_record(M::lowest, {90, 91, 92, 93}, with({{4, 0.8f}}))},
         "Lowest pit reading: right front, middle.", "Menor lectura en boxes: delantera derecha, zona central."},
        {TyresPitExit{tyre_record(M::lowest, {90, 91, 92, 93}, with({{6, 0.7f}, {7, 0.9f}}))},
         "Lowest pit reading: left rear.", "Menor lectura en boxes: trasera izquierda."},
        // Shared by the left front outer and the right rear middle reading.
        {TyresPitExit{tyre_record(M::lowest, {90, 91, 92, 93}, with({{0, 0.7f}, {10, 0.7f}}))}, "", ""},
        // Shared by two readings of one tyre, the middle among them.
        {TyresPitExit{tyre_record(M::lowest, {90, 91, 92, 93}, with({{9, 0.6f}, {10, 0.6f}}))},
         "Lowest pit reading: right rear.", "Menor lectura en boxes: trasera derecha."},
        // Above a whole tread never counts, not a number is skipped.
        {TyresPitExit{tyre_record(M::lowest, {90, 91, 92, 93},
                                  {1.5f, 1.5f, 1.5f, nan, 0.95f, nan, 1.5f, 1.5f, 1.5f, 1.5f, 1.5f, 1.5f})},
         "Lowest pit reading: right front, middle.", "Menor lectura en boxes: delantera derecha, zona central."},
        {TyresPitExit{tyre_record(M::lowest, {90, 91, 92, 93}, {1.5f, 1.5f, 1.5f, 1.5f, 1.5f, 1.5f, 1.5f, 1.5f, 1.5f,
                                                                 1.5f, 1.5f, 1.5f})},
         "", ""},
    });
}

}  // namespace
}  // namespace zv::callouts
