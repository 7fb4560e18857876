#pragma once

// Whether a race of the account's calendar and a recorded or live session
// describe the same car on the same track and layout. Races name these in
// free text and, when the backend knows them, by canonical ids; sessions use
// the simulator's own words. Pure rules, no input or output.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zv::sync {

// One `race_events` row as the race reads return it.
struct MatchingRaceRow {
    std::string id;
    std::string name;
    std::optional<std::string> race_date;
    std::optional<std::string> race_time;
    std::string track;  // null or absent reads as empty
    std::string car;
    std::optional<std::string> sim;
    std::optional<std::int64_t> iracing_track_id;
    std::optional<std::string> source_car_id;
    std::optional<std::string> source_track_id;
    std::optional<std::string> source_layout_id;

    friend bool operator==(const MatchingRaceRow&, const MatchingRaceRow&) = default;
};

// The simulator a race or session belongs to; `other` for a race whose text
// names none that the program knows.
enum class RaceSimKind : std::uint8_t { iracing, lmu, other };

// What the caller knows of the session being matched.
struct SessionRaceContext {
    std::optional<RaceSimKind> simulator;  // none: races of every simulator
    std::optional<std::uint32_t> iracing_track_id;
    std::string track_name;
    std::optional<std::string> layout_name;
    std::string car_name;
    std::optional<std::string> lmu_car_id;
    std::optional<std::string> lmu_track_id;
    std::optional<std::string> lmu_layout_id;
};

struct RaceCanonicalIds {
    std::string car;
    std::string track;
    std::string layout;

    friend bool operator==(const RaceCanonicalIds&, const RaceCanonicalIds&) = default;
};

// verdict: 1 layout matched, 2 layout not compared, 3 no match. level: 1 raw
// name, 2 normalised name; with verdict 3, 1 no name matched and 2 a name
// matched but its layout differed.
struct TrackMatch {
    std::uint8_t verdict = 3;
    std::uint8_t level = 1;

    friend bool operator==(const TrackMatch&, const TrackMatch&) = default;
};

enum class CarMarkerKind : std::uint8_t { chassis_code, model_year, other };

struct CarMarker {
    CarMarkerKind kind = CarMarkerKind::other;
    std::string text;

    friend bool operator==(const CarMarker&, const CarMarker&) = default;
};

struct CarSignature {
    std::vector<std::string> words;  // sorted, without duplicates
    std::vector<CarMarker> markers;  // in order of appearance
};

// Why a race was rejected, and the labels of an accepted match, as logged.
enum class RaceMatchReason : std::uint8_t { sim = 0, track = 1, layout = 2, car = 3 };
std::string_view race_match_reason_label(RaceMatchReason reason);
// 0 "id", 1 "name", 2 "normalisedName", 3 "tokens", 4 "unverified".
std::string_view match_level_label(std::uint8_t level);
// 0 "id", 1 "matched", 2 "notCompared".
std::string_view layout_label(std::uint8_t label);

// ---- track names --------------------------------------------------------------

// Lower-cased words; "gp" becomes "grand" "prix"; "course", "circuit",
// "the" and "layout" are dropped.
std::vector<std::string> track_name_tokens(std::string_view text);
// The words without the stop words, joined by blanks with one blank on each
// side, so that containment is whole-word; empty when no word remains.
std::string padded_name_key(std::string_view text);
// 1 raw containment of the session name in the race name, 2 containment of
// the padded keys either way, 5 none (also for a blank name).
std::uint8_t track_name_level(std::string_view race_name, std::string_view session_name);
// Every (head, tail) around a " - ", both trimmed and not empty.
std::vector<std::pair<std::string, std::string>> dash_splits(std::string_view text);
TrackMatch match_race_track(std::string_view race_track, std::string_view session_track,
                            std::optional<std::string_view> session_layout);

// "iracing" in the text, else "lmu" or "le mans"; none and anything else is other.
RaceSimKind sim_kind_of_text(const std::optional<std::string>& text);

// ---- car names ----------------------------------------------------------------

bool is_model_year(std::string_view text);
CarMarkerKind car_marker_kind(std::string_view text);
CarSignature car_name_signature(std::string_view name);
std::vector<std::string> markers_of_kind(const CarSignature& signature, CarMarkerKind kind);
// 1 same name, 3 compatible words and markers, 5 no match.
std::uint8_t match_car_name(std::string_view race_car, std::string_view session_car);

// ---- canonical ids ------------------------------------------------------------

// Each id 1 to 256 bytes of visible ASCII other than "#".
std::optional<RaceCanonicalIds> checked_canonical_ids(std::string_view car, std::string_view track,
                                                      std::string_view layout);
std::optional<RaceCanonicalIds> race_canonical_ids(const MatchingRaceRow& row);
// (session ids, race ids) when a Le Mans Ultimate race meets a Le Mans
// Ultimate session that carries ids, and both triples pass the check.
std::optional<std::pair<RaceCanonicalIds, RaceCanonicalIds>> paired_canonical_ids(const MatchingRaceRow& row,
                                                                                  RaceSimKind race_kind,
                                                                                  const SessionRaceContext& session);
enum class CanonicalTrackVerdict : std::uint8_t { same, track_differs, layout_differs };
CanonicalTrackVerdict compare_canonical_track_layout(const RaceCanonicalIds& session, const RaceCanonicalIds& race);
// A Le Mans Ultimate three-part id's first part; any other id unchanged.
std::string_view lmu_id_head(std::string_view sim, std::string_view id);
bool canonical_ids_match(std::string_view sim, std::string_view a, std::string_view b);

}  // namespace zv::sync
