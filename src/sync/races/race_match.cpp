/*
 * Decides how closely a planned race and a driven session agree on sim, track, layout and car,
 * working only on its arguments and keeping no state. Free-text names are lowered, cut into words
 * and compared in steps from exact to loose, and the name matchers answer with a level where a
 * smaller number is a closer match and 5 is no match. Canonical ids take a separate path: they are
 * checked for form, paired only when both sides are lmu, and then compared as ids. The label
 * functions turn the numeric results into text.
 */
#include "sync/races/race_match.hpp"

#include "core/simulator_kind.hpp"
#include "core/utf8.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <iterator>

namespace zv::sync {

namespace {

// The pieces of the lower-cased text between characters that are not
// letters or digits; no empty pieces.
std::vector<std::string> lowered_words(std::string_view text) {
    std::vector<std::string> words;
    std::string current;
    for (const char32_t cp : core::code_points_of(text)) {
        if (core::is_unicode_alphanumeric(cp)) {
            core::append_utf8(current, core::unicode_lower(cp));
        } else if (!current.empty()) {
            words.push_back(std::move(current));
            // A moved-from string has no specified content, so it has to be cleared before the
            // next word is collected.
            current.clear();
        }
    }
    // A word that runs to the end of the text has no separator after it to push it.
    if (!current.empty()) words.push_back(std::move(current));
    return words;
}

bool contains_text(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}

std::string joined_words(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& word : words) out += word;
    return out;
}

// Two layout names say the same when their words run together alike, or are
// the same words in another order.
bool layout_words_equal(std::string_view a, std::string_view b) {
    // Through the tokens "GP" equals "Grand Prix" and "Full Course" equals "Full". Joining the
    // words also lets "North Loop" equal "Northloop", which the sorted comparison below would
    // miss.
    auto words_a = track_name_tokens(a);
    auto words_b = track_name_tokens(b);
    if (joined_words(words_a) == joined_words(words_b)) return true;
    std::sort(words_a.begin(), words_a.end());
    std::sort(words_b.begin(), words_b.end());
    return words_a == words_b;
}

// Expects lower-cased text: "e46" passes, "E46" does not. "gt3" fails on its second character and
// so stays an ordinary word of the car's name.
bool is_chassis_code(std::string_view text) {
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    return text.size() == 3 && (text[0] == 'e' || text[0] == 'f' || text[0] == 'g') && digit(text[1]) &&
           digit(text[2]);
}

// A marker also fits a more detailed form of itself, continued after a dot: "992" fits "992.2",
// but "992.1" does not fit "992.2" and "99" does not fit "992".
bool markers_compatible(std::string_view a, std::string_view b) {
    const auto extends = [](std::string_view longer, std::string_view shorter) {
        return longer.size() > shorter.size() && longer.starts_with(shorter) && longer[shorter.size()] == '.';
    };
    return a == b || extends(a, b) || extends(b, a);
}

// Accepts 1 to 256 bytes of printable ASCII without spaces or '#'.
bool canonical_id_ok(std::string_view id) {
    if (id.empty() || id.size() > 256) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte >= 0x21 && byte <= 0x7E && c != '#';
    });
}

}  // namespace

std::string_view race_match_reason_label(RaceMatchReason reason) {
    switch (reason) {
        case RaceMatchReason::sim: return "sim";
        case RaceMatchReason::track: return "track";
        case RaceMatchReason::layout: return "layout";
        case RaceMatchReason::car: return "car";
    }
    // Reached only by a value that none of the cases lists.
    return "car";
}

// The positions follow the levels of the name matchers: track_name_level gives 1 or 2,
// match_car_name gives 1 or 3. A number past the table, such as their 5, reads as "unverified".
std::string_view match_level_label(std::uint8_t level) {
    static constexpr std::array<std::string_view, 5> kLabels{"id", "name", "normalisedName", "tokens", "unverified"};
    return level < kLabels.size() ? kLabels[level] : "unverified";
}

// Positions 1 and 2 line up with the first number of a TrackMatch that found the track; larger
// numbers read as "notCompared".
std::string_view layout_label(std::uint8_t label) {
    static constexpr std::array<std::string_view, 3> kLabels{"id", "matched", "notCompared"};
    return label < kLabels.size() ? kLabels[label] : "notCompared";
}

std::vector<std::string> track_name_tokens(std::string_view text) {
    std::vector<std::string> tokens;
    for (auto& word : lowered_words(text)) {
        // One short word becomes two tokens, so both spellings of a layout give the same list.
        if (word == "gp") {
            tokens.emplace_back("grand");
            tokens.emplace_back("prix");
        } else if (word != "course" && word != "circuit" && word != "the" && word != "layout") {
            tokens.push_back(std::move(word));
        }
    }
    return tokens;
}

// Every kept word has a space on both sides, so a plain substring search on two keys matches whole
// words only: " lago " is not found in " lagoon ". "Autodromo di Lago" gives " lago ", and a name
// made up only of stop words gives an empty key.
std::string padded_name_key(std::string_view text) {
    // The last literal is cut in two because a hex escape takes in every hex digit after it, and
    // the "d" of "dromo" is one. The words are in lower case because they are compared with
    // lowered words.
    static constexpr std::array<std::string_view, 13> kStopWords{
        "circuit", "circuito", "de",      "del",           "della",      "di",          "du",
        "des",     "the",      "raceway", "international", "autodromo", "aut\xC3\xB3" "dromo"};
    std::string key;
    for (const auto& word : lowered_words(text)) {
        if (std::find(kStopWords.begin(), kStopWords.end(), word) != kStopWords.end()) continue;
        key += ' ';
        key += word;
    }
    if (!key.empty()) key += ' ';
    return key;
}

std::uint8_t track_name_level(std::string_view race_name, std::string_view session_name) {
    const auto a = core::trim_white_space(race_name);
    const auto b = core::trim_white_space(session_name);
    if (a.empty() || b.empty()) return 5;
    // This step works in one direction: the race's name must contain the session's. Race "Lago
    // Park" with session "Lago" gives 1, while the reverse goes on to the keys and gives 2.
    if (contains_text(core::unicode_lower(a), core::unicode_lower(b))) return 1;
    const auto key_a = padded_name_key(race_name);
    const auto key_b = padded_name_key(session_name);
    // An empty key would be found in any other key, so both must hold a word before they are
    // compared.
    if (!key_a.empty() && !key_b.empty() && (contains_text(key_a, key_b) || contains_text(key_b, key_a))) return 2;
    return 5;
}

std::vector<std::pair<std::string, std::string>> dash_splits(std::string_view text) {
    static constexpr std::string_view kDash = " - ";
    std::vector<std::pair<std::string, std::string>> splits;
    // Each dash is tried as the border between track and layout, because either part may hold a
    // dash itself: "A - B - C" gives ("A", "B - C") and then ("A - B", "C"). Splits with a blank
    // side are dropped.
    for (auto at = text.find(kDash); at != std::string_view::npos; at = text.find(kDash, at + 1)) {
        const auto head = core::trim_white_space(text.substr(0, at));
        const auto tail = core::trim_white_space(text.substr(at + kDash.size()));
        if (!head.empty() && !tail.empty()) splits.emplace_back(head, tail);
    }
    return splits;
}

// The first number of the result is 1 when track and layout agree, 2 when the track agrees and no
// layout was compared, and 3 for no match. The second is the name level for a match; after a 3 it
// is 1 when no track name matched and 2 when a track matched but its layout did not.
TrackMatch match_race_track(std::string_view race_track, std::string_view session_track,
                            std::optional<std::string_view> session_layout) {
    std::string track(session_track);
    std::optional<std::string> layout;
    // A layout given separately wins, and the track name is then used whole. A blank one counts as
    // absent, and the track name is split at its first usable dash instead.
    if (session_layout && !core::trim_white_space(*session_layout).empty()) {
        layout = std::string(core::trim_white_space(*session_layout));
    } else if (auto own = dash_splits(session_track); !own.empty()) {
        track = std::move(own.front().first);
        layout = std::move(own.front().second);
    }

    const auto race_splits = dash_splits(race_track);
    // A race without a dash names no layout, so a match here gives 2 even when the session has
    // one.
    if (race_splits.empty()) {
        const auto level = track_name_level(race_track, track);
        return level == 5 ? TrackMatch{3, 1} : TrackMatch{2, level};
    }
    std::uint8_t remembered = 1;
    for (const auto& [head, tail] : race_splits) {
        const auto level = track_name_level(head, track);
        if (level == 5) continue;
        if (!layout) return TrackMatch{2, level};
        if (layout_words_equal(tail, *layout)) return TrackMatch{1, level};
        // The track fits but this layout does not; a later split may still match both, so the
        // search goes on. Race "Lago - Short" against track "Lago" with layout "Long" ends as {3,
        // 2}.
        remembered = 2;
    }
    return TrackMatch{3, remembered};
}

// Looks for the name anywhere in the text, whatever its case. "iracing" is tested first and wins
// when the text names both; an absent text is `other`.
RaceSimKind sim_kind_of_text(const std::optional<std::string>& text) {
    if (!text) return RaceSimKind::other;
    const auto lowered = core::unicode_lower(core::trim_white_space(*text));
    if (contains_text(lowered, "iracing")) return RaceSimKind::iracing;
    if (contains_text(lowered, "lmu") || contains_text(lowered, "le mans")) return RaceSimKind::lmu;
    return RaceSimKind::other;
}

bool is_model_year(std::string_view text) {
    return text.size() == 4 && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
           (text.starts_with("19") || text.starts_with("20"));
}

CarMarkerKind car_marker_kind(std::string_view text) {
    if (is_chassis_code(text)) return CarMarkerKind::chassis_code;
    if (is_model_year(text)) return CarMarkerKind::model_year;
    return CarMarkerKind::other;
}

// Splits a car name into sorted, unique words and markers: bracket contents, model years and
// chassis codes. "Alpha GT3 (992) 2022" gives the words "alpha" and "gt3", an `other` marker "992"
// and a `model_year` marker "2022".
CarSignature car_name_signature(std::string_view name) {
    CarSignature signature;
    const std::string lowered = core::unicode_lower(name);
    std::string main_text;
    std::string bracket;
    std::size_t depth = 0;
    // The brackets are ASCII, so a byte walk never splits a character.
    for (const char c : lowered) {
        if (c == '(') {
            bracket.clear();
            ++depth;
        } else if (c == ')' && depth > 0) {
            const auto content = core::trim_white_space(bracket);
            if (!content.empty()) signature.markers.push_back({car_marker_kind(content), std::string(content)});
            bracket.clear();
            // The space keeps the text before and after a bracket from running together into one
            // word.
            main_text += ' ';
            --depth;
        } else if (depth > 0) {
            bracket += c;
        } else {
            main_text += c;
        }
    }
    main_text += ' ';
    // After a closed bracket this is empty. The text of a bracket left open is put back here, so
    // its words count like the rest of the name.
    main_text += bracket;

    for (auto& word : lowered_words(main_text)) {
        if (word == "legacy" || word == "the") continue;
        if (is_model_year(word)) {
            signature.markers.push_back({CarMarkerKind::model_year, std::move(word)});
        } else if (is_chassis_code(word)) {
            signature.markers.push_back({CarMarkerKind::chassis_code, std::move(word)});
        } else {
            signature.words.push_back(std::move(word));
        }
    }
    // match_car_name runs std::includes over these words, which requires both ranges to be sorted.
    std::sort(signature.words.begin(), signature.words.end());
    signature.words.erase(std::unique(signature.words.begin(), signature.words.end()), signature.words.end());
    return signature;
}

std::vector<std::string> markers_of_kind(const CarSignature& signature, CarMarkerKind kind) {
    std::vector<std::string> texts;
    for (const auto& marker : signature.markers) {
        if (marker.kind == kind) texts.push_back(marker.text);
    }
    return texts;
}

// Gives 1 for names equal apart from case and outer white space, 3 when words and markers agree,
// and 5 otherwise.
std::uint8_t match_car_name(std::string_view race_car, std::string_view session_car) {
    const auto a = core::trim_white_space(race_car);
    const auto b = core::trim_white_space(session_car);
    if (a.empty() || b.empty()) return 5;
    if (core::unicode_lower(a) == core::unicode_lower(b)) return 1;

    const auto sig_a = car_name_signature(a);
    const auto sig_b = car_name_signature(b);
    if (sig_a.words.empty() || sig_b.words.empty()) return 5;
    const bool a_smaller = sig_a.words.size() <= sig_b.words.size();
    const auto& smaller = a_smaller ? sig_a.words : sig_b.words;
    const auto& larger = a_smaller ? sig_b.words : sig_a.words;
    // The shorter word list must lie wholly within the longer one, so one name may carry extra
    // words but neither may contradict the other.
    if (!std::includes(larger.begin(), larger.end(), smaller.begin(), smaller.end())) return 5;
    // One shared word is too little when the other name has more: "GT3" alone does not match
    // "Alpha GT3".
    if (smaller.size() == 1 && smaller != larger) return 5;

    for (const auto kind : {CarMarkerKind::chassis_code, CarMarkerKind::model_year, CarMarkerKind::other}) {
        const auto markers_a = markers_of_kind(sig_a, kind);
        const auto markers_b = markers_of_kind(sig_b, kind);
        // A kind of marker that only one name carries says nothing against the match. When both
        // carry it, one compatible pair is enough: 2019 against 2022 gives 5, while "992" against
        // "992.2" passes.
        if (markers_a.empty() || markers_b.empty()) continue;
        const bool paired = std::any_of(markers_a.begin(), markers_a.end(), [&markers_b](const std::string& m) {
            return std::any_of(markers_b.begin(), markers_b.end(),
                               [&m](const std::string& n) { return markers_compatible(m, n); });
        });
        if (!paired) return 5;
    }
    return 3;
}

// All three ids or none: one malformed id gives nullopt, so callers never hold a partial set.
std::optional<RaceCanonicalIds> checked_canonical_ids(std::string_view car, std::string_view track,
                                                      std::string_view layout) {
    if (!canonical_id_ok(car) || !canonical_id_ok(track) || !canonical_id_ok(layout)) return std::nullopt;
    return RaceCanonicalIds{std::string(car), std::string(track), std::string(layout)};
}

std::optional<RaceCanonicalIds> race_canonical_ids(const MatchingRaceRow& row) {
    if (!row.source_car_id || !row.source_track_id || !row.source_layout_id) return std::nullopt;
    return checked_canonical_ids(*row.source_car_id, *row.source_track_id, *row.source_layout_id);
}

// The session's ids come first and the race's second; both have the same type, so the compiler
// will not catch a swap. nullopt means that the ids cannot be compared, not that they differ.
std::optional<std::pair<RaceCanonicalIds, RaceCanonicalIds>> paired_canonical_ids(const MatchingRaceRow& row,
                                                                                  RaceSimKind race_kind,
                                                                                  const SessionRaceContext& session) {
    if (race_kind != RaceSimKind::lmu || session.simulator != RaceSimKind::lmu) return std::nullopt;
    if (!session.lmu_car_id || !session.lmu_track_id || !session.lmu_layout_id) return std::nullopt;
    auto session_ids = checked_canonical_ids(*session.lmu_car_id, *session.lmu_track_id, *session.lmu_layout_id);
    auto race_ids = race_canonical_ids(row);
    if (!session_ids || !race_ids) return std::nullopt;
    return std::pair{std::move(*session_ids), std::move(*race_ids)};
}

CanonicalTrackVerdict compare_canonical_track_layout(const RaceCanonicalIds& session, const RaceCanonicalIds& race) {
    if (session.track != race.track) return CanonicalTrackVerdict::track_differs;
    // The tracks are equal by now, so one track id serves for both layouts.
    return core::same_track_layout("lmu", session.track, session.layout, race.layout)
               ? CanonicalTrackVerdict::same
               : CanonicalTrackVerdict::layout_differs;
}

// Shortens an lmu id of exactly three filled parts to its first: "a/b/c" gives "a", while "a/b",
// "a//c", "a/b/c/d" and ids with '#' come back whole. The result is a view into `id` and must not
// outlive its text.
std::string_view lmu_id_head(std::string_view sim, std::string_view id) {
    if (core::parse_simulator_kind(sim) != core::SimulatorKind::lmu) return id;
    if (id.find('#') != std::string_view::npos) return id;
    const auto first = id.find('/');
    if (first == std::string_view::npos) return id;
    const auto second = id.find('/', first + 1);
    if (second == std::string_view::npos || id.find('/', second + 1) != std::string_view::npos) return id;
    // For "a/b/c" the slashes are at 1 and 3 and the size is 5, so 1 > 0, 3 > 2 and 4 < 5 show
    // that no part is empty.
    const bool parts_filled = first > 0 && second > first + 1 && second + 1 < id.size();
    return parts_filled ? id.substr(0, first) : id;
}

bool canonical_ids_match(std::string_view sim, std::string_view a, std::string_view b) {
    if (a == b) return true;
    const auto head_a = lmu_id_head(sim, a);
    const auto head_b = lmu_id_head(sim, b);
    // A head that differs from its id shows that the id was shortened, and both must have been:
    // "a/b/c" matches "a/x/y", but a plain "a" does not match "a/b/c". For other sims only equal
    // ids match.
    return head_a != a && head_b != b && head_a == head_b;
}

}  // namespace zv::sync
