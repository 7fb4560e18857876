/*
 * Builds the spoken English and Spanish sentences for pit requests, the recap of requested service
 * and the tyre readings at pit exit. Tyre masks use one bit per tyre, from 1 for left front to 8
 * for right rear, and the readings follow the same tyre order. Texts of open length are held to
 * word and byte limits: a long compound name gives way to its index, and a recap item that does
 * not fit is left out. An empty string means there is nothing to say.
 */
#include "callouts/pit_texts.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "callouts/format.hpp"

namespace zv::callouts {

namespace {

// Tyre names in mask bit order.
constexpr std::array<TextPair, 4> kRequestTyreNames{{
    {"left front", "delantero izquierdo"},
    {"right front", "delantero derecho"},
    {"left rear", "trasero izquierdo"},
    {"right rear", "trasero derecho"},
}};
// Feminine forms, matching the pair sentences in tyres_pit_exit_text; the masculine ones above
// agree with "neumáticos". The index is the tyre number from lowest_tread_reading, so the order
// must match the report's.
constexpr std::array<TextPair, 4> kReadingTyreNames{{
    {"left front", "delantera izquierda"},
    {"right front", "delantera derecha"},
    {"left rear", "trasera izquierda"},
    {"right rear", "trasera derecha"},
}};

// Pairs on one axle or side and the full set have their own sentence: 3 is 1 + 2, both fronts, and
// 10 is 2 + 8, both rights. The rest are listed by name, so 6 gives "Tyres requested: right front,
// left rear."
std::string tyre_request_text(std::uint8_t mask, CalloutLanguage language) {
    switch (mask) {
        case 0: return choose_language_text("No tyre changes requested.", "Sin cambio de neumáticos solicitado.", language);
        case 3: return choose_language_text("Front tyres requested.", "Neumáticos delanteros solicitados.", language);
        case 12: return choose_language_text("Rear tyres requested.", "Neumáticos traseros solicitados.", language);
        case 5: return choose_language_text("Left tyres requested.", "Neumáticos izquierdos solicitados.", language);
        case 10: return choose_language_text("Right tyres requested.", "Neumáticos derechos solicitados.", language);
        case 15: return choose_language_text("Four tyres requested.", "Cuatro neumáticos solicitados.", language);
        default: break;
    }
    std::string names;
    for (std::size_t bit = 0; bit < kRequestTyreNames.size(); ++bit) {
        if ((mask & (1u << bit)) == 0) continue;
        if (!names.empty()) names += ", ";
        names += kRequestTyreNames[bit].in(language);
    }
    return is_english(language) ? fmt::format("Tyres requested: {}.", names) : fmt::format("Neumáticos {} solicitados.", names);
}

// Both limits apply to the whole sentence, not just the name, and accented letters take more than
// one byte in UTF-8.
constexpr std::size_t kCompoundMaxWords = 12;
constexpr std::size_t kCompoundMaxBytes = 70;

// The English frame takes 20 bytes and the Spanish one 22, leaving 50 and 48 for the name. A name
// of 49 bytes can therefore be spoken in English while Spanish falls back to the index.
std::string compound_request_text(const PitServiceRequest& request, CalloutLanguage language) {
    std::string named = is_english(language) ? fmt::format("Compound {} requested.", request.compound)
                                          : fmt::format("Compuesto {} solicitado.", request.compound);
    if (count_words(named) <= kCompoundMaxWords && named.size() <= kCompoundMaxBytes) return named;
    const unsigned index = request.value;
    return is_english(language) ? fmt::format("Pit compound index {} requested.", index)
                             : fmt::format("Índice de compuesto {} solicitado.", index);
}

// Keeps the phrase short because it shares the recap's word limit. Diagonal pairs and sets of
// three are given as a count, where tyre_request_text would name each tyre.
TextPair summary_tyres(std::uint8_t mask) {
    switch (mask) {
        case 0: return {"no tyres", "sin neumáticos"};
        case 1: return {"left front tyre", "neumático delantero izquierdo"};
        case 2: return {"right front tyre", "neumático delantero derecho"};
        case 3: return {"front tyres", "neumáticos delanteros"};
        case 4: return {"left rear tyre", "neumático trasero izquierdo"};
        case 5: return {"left tyres", "neumáticos izquierdos"};
        case 8: return {"right rear tyre", "neumático trasero derecho"};
        case 10: return {"right tyres", "neumáticos derechos"};
        case 12: return {"rear tyres", "neumáticos traseros"};
        case 15: return {"four tyres", "cuatro neumáticos"};
        case 6:
        case 9: return {"two tyres", "dos neumáticos"};
        default: return {"three tyres", "tres neumáticos"};  // 7, 11, 13, 14
    }
}

// Checked before the closing full stop is added, so a finished recap can reach 200 bytes.
constexpr std::size_t kSummaryMaxBytes = 199;
constexpr std::size_t kSummaryMaxWords = 12;

// Both languages side by side, so an item is said in both or in neither.
struct SummaryTexts {
    std::string english;
    std::string spanish;

    static void join(std::string& text, std::string_view item) {
        // The opening words end in ": ", which marks the first item; later items get a semicolon.
        if (!text.ends_with(": ")) text += "; ";
        text += item;
    }

    // Tries the item on copies and commits both or neither. Counting words between spaces, a recap
    // before service with a fuel amount, four tyres, fast repair and a one-word compound has 12
    // words in English but 13 in Spanish, so the compound is dropped from both. A shorter item
    // appended afterwards may still fit.
    void append(std::string_view item_english, std::string_view item_spanish) {
        std::string next_english = english;
        std::string next_spanish = spanish;
        join(next_english, item_english);
        join(next_spanish, item_spanish);
        const auto fits = [](const std::string& t) {
            return t.size() <= kSummaryMaxBytes && count_words(t) <= kSummaryMaxWords;
        };
        if (!fits(next_english) || !fits(next_spanish)) return;
        english = std::move(next_english);
        spanish = std::move(next_spanish);
    }
};

}  // namespace

std::string pit_service_request_text(const PitServiceRequest& request, CalloutLanguage language) {
    switch (request.change) {
        // The mask limits the value to the four tyre bits, the range tyre_request_text handles.
        case PitRequestChange::tyres: return tyre_request_text(request.value & kRequestTyreMask, language);
        case PitRequestChange::windshield:
            return request.value != 0
                       ? choose_language_text("Windshield cleaning requested.", "Limpieza de parabrisas solicitada.", language)
                       : choose_language_text("Windshield cleaning not requested.",
                                              "Sin limpieza de parabrisas solicitada.", language);
        case PitRequestChange::fast_repair:
            return request.value != 0
                       ? choose_language_text("Fast repair requested.", "Reparación rápida solicitada.", language)
                       : choose_language_text("Fast repair not requested.", "Sin reparación rápida solicitada.", language);
        case PitRequestChange::compound: return compound_request_text(request, language);
    }
    // Reached for a change value outside the four kinds, which gives an empty text.
    return {};
}

std::string pit_request_summary_text(const PitRequestSummary& summary, PitRecapMoment moment,
                                     CalloutLanguage language) {
    SummaryTexts texts;
    if (moment == PitRecapMoment::entry) {
        texts = {"Requested: ", "Solicitado: "};
    } else {
        texts = {"Before service, requested: ", "Antes del servicio, solicitado: "};
    }
    // Items are appended in order of priority, since the later ones are dropped when room runs
    // out. Fuel has three cases: not requested, requested with an amount, and requested with the
    // amount unknown.
    if ((summary.flags & kRequestFuel) == 0) {
        texts.append("no fuel", "sin combustible");
    } else if (summary.fuel_litres) {
        // The amount keeps its decimal point in Spanish too.
        const std::string litres = format_decimal_localized(*summary.fuel_litres, 1, CalloutLanguage::english);
        texts.append(fmt::format("fuel {} litres", litres), fmt::format("combustible {} litros", litres));
    } else {
        texts.append("fuel requested", "combustible solicitado");
    }
    // Tyres are mentioned even when none are requested, while windshield, fast repair and compound
    // appear just when set.
    const TextPair tyres = summary_tyres(summary.flags & kRequestTyreMask);
    texts.append(tyres.english, tyres.spanish);
    if ((summary.flags & kRequestWindshield) != 0) texts.append("windshield", "parabrisas");
    if ((summary.flags & kRequestFastRepair) != 0) texts.append("fast repair", "reparación rápida");
    if (summary.compound) {
        texts.append(fmt::format("compound {}", *summary.compound), fmt::format("compuesto {}", *summary.compound));
    }
    std::string& text = is_english(language) ? texts.english : texts.spanish;
    text += '.';
    // text refers to a member of texts, so a plain return would copy the string.
    return std::move(text);
}

// The two pair modes read out percentages, with indexes 0 and 1 for the fronts and 2 and 3 for the
// rears. Any other mode names the tyre with the lowest tread, or returns an empty text when no
// single tyre stands out.
std::string tyres_pit_exit_text(const TyresPitExitRecord& record, CalloutLanguage language) {
    const auto& pct = record.report.percent;
    if (record.mode == static_cast<std::uint8_t>(TyreReadingMode::front_pair)) {
        return is_english(language)
                   ? fmt::format("Pit readings: left front {} percent; right front {} percent.", unsigned{pct[0]},
                                 unsigned{pct[1]})
                   : fmt::format("En boxes: delantera izquierda {} por ciento; delantera derecha {} por ciento.",
                                 unsigned{pct[0]}, unsigned{pct[1]});
    }
    if (record.mode == static_cast<std::uint8_t>(TyreReadingMode::rear_pair)) {
        return is_english(language)
                   ? fmt::format("Pit readings: left rear {} percent; right rear {} percent.", unsigned{pct[2]},
                                 unsigned{pct[3]})
                   : fmt::format("En boxes: trasera izquierda {} por ciento; trasera derecha {} por ciento.",
                                 unsigned{pct[2]}, unsigned{pct[3]});
    }
    const std::optional<LowestTread> lowest = lowest_tread_reading(record.report);
    if (!lowest) return {};
    const std::string_view name = kReadingTyreNames[lowest->tyre].in(language);
    if (lowest->middle) {
        return is_english(language) ? fmt::format("Lowest pit reading: {}, middle.", name)
                                 : fmt::format("Menor lectura en boxes: {}, zona central.", name);
    }
    return is_english(language) ? fmt::format("Lowest pit reading: {}.", name)
                             : fmt::format("Menor lectura en boxes: {}.", name);
}

// Finds the one tyre holding the lowest tread reading. There are three readings per tyre, so index
// 7 is tyre 7 / 3 = 2, the left rear, and 7 % 3 = 1 makes it the middle one. Gives none when every
// percentage is 100, when no reading is 1.0 or less, or when two tyres share the lowest.
std::optional<LowestTread> lowest_tread_reading(const PitTyreReport& report) {
    if (std::ranges::all_of(report.percent, [](std::uint8_t p) { return p == 100; })) return std::nullopt;
    // Readings above a whole tread never count, and one that is not a number is skipped.
    float lowest = 1.0f;
    for (const float reading : report.tread) {
        if (!std::isnan(reading) && reading < lowest) lowest = reading;
    }
    std::optional<std::size_t> tyre;
    std::size_t at_lowest = 0;
    bool only_middle = false;
    for (std::size_t i = 0; i < report.tread.size(); ++i) {
        // Exact comparison works because lowest was copied from a reading or is the 1.0 start
        // value. A NaN differs from everything and is skipped here too.
        if (report.tread[i] != lowest) continue;
        // With the lowest at indexes 2 and 3, tyres 0 and 1 tie and neither is named. A tie within
        // one tyre, such as 6 and 7, still names it.
        if (tyre && *tyre != i / 3) return std::nullopt;  // shared by two tyres
        tyre = i / 3;
        ++at_lowest;
        // Reflects just the latest match, so it counts only together with at_lowest == 1. For a
        // tie at 6 and 7 it ends true, yet the tyre is named without "middle".
        only_middle = i % 3 == 1;
    }
    if (!tyre) return std::nullopt;
    return LowestTread{*tyre, at_lowest == 1 && only_middle};
}

}  // namespace zv::callouts
