/*
 * Turns a page request into one backend exchange and passes the reply on after checking it against
 * what was asked. The request is read strictly, tested for ranges and packed into a binding, which
 * the work run by the gate uses both to write the body and to judge the reply. Judging goes in
 * stages: the envelope, the echoed operation, the track context, the form of the data, then the
 * rules of that form. The form is found by trial without looking at the operation and is compared
 * with it afterwards. A failed test refuses the whole page; no single record is dropped or
 * repaired.
 */
#include "commands/historical/historical_page.hpp"

#include "core/async_impl.hpp"
#include "core/try.hpp"
#include "engineer/engineer_reports_page.hpp"
#include "history/cross_session_lap.hpp"
#include "sync/historical/historical_exchange.hpp"
#include "telemetry/json_guards.hpp"
#include "telemetry/json_form.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <limits>
#include <set>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

namespace zv::commands {

// The rules of the page, apart from the other commands built with them.
namespace historical_page_rules {

using core::Json;
using core::JsonError;
using telemetry::HostFailureKind;
using PageFail = HostFailureKind;

constexpr std::string_view kInvalidHistoricalPage = "invalid_historical_page";
constexpr std::uint64_t kMaxPageOffset = 1'000'000;
// One millisecond short of an hour: 60 * 60 * 1000 - 1, or 59:59.999.
constexpr std::uint64_t kMaxLapTimeMs = 3'599'999;
// The largest integer up to which a double holds each whole number exactly, 9'007'199'254'740'991.
// Counts above it could change in a reader that keeps numbers as doubles.
constexpr std::uint64_t kMaxSafeInteger = (std::uint64_t{1} << 53) - 1;
// Counted in bytes, not characters, since it is compared with `size()`. A letter that takes two
// bytes in UTF-8 counts twice.
constexpr std::size_t kMaxPageText = 512;
// Both a ceiling and the step between pages: a page that announces more must hold exactly this
// many laps.
constexpr std::size_t kLapsPerPage = 20;

constexpr std::array<std::string_view, 7> kPageRequestFields = {"schemaVersion", "scope", "requestId", "sessionId",
                                                            "sim",           "operation", "expectedTrackContext"};
constexpr core::RecordShape kPageRequestShape{.name = "HistoricalPageRequest", .fields = kPageRequestFields};
// Used just to list the expected names in the error. What is accepted is decided by
// `parse_simulator_kind`, so a new simulator has to be added in both places.
constexpr std::array<std::string_view, 2> kPageSimulatorNames = {"iracing", "lmu"};

// ---- operations -------------------------------------------------------------

struct PageOperationKind {
    std::string_view kind;
    std::span<const std::string_view> keys;
};
constexpr std::array<std::string_view, 1> kOffsetKeys = {"offset"};
constexpr std::array<std::string_view, 1> kTodayKeys = {"today"};
constexpr std::array<std::string_view, 1> kRaceKeys = {"raceId"};
constexpr std::array<std::string_view, 2> kComparisonKeys = {"driverLapId", "referenceLapId"};
constexpr std::array<std::string_view, 5> kLapListKeys = {"offset", "carFilter", "carClassFilter", "lapTimeMin",
                                                          "lapTimeMax"};
// The order has no effect on the lookup, which goes by name; it sets the order of the names in the
// unknown-kind error.
constexpr std::array<PageOperationKind, 10> kPageOperationKinds = {{
    {"sharingContext", {}},
    {"aiSetupRevision", {}},
    {"engineerReports", kOffsetKeys},
    {"carsForTrack", {}},
    {"carClassesForTrack", {}},
    {"upcomingRaces", kTodayKeys},
    {"race", kRaceKeys},
    {"comparisonExists", kComparisonKeys},
    {"crossSessionLaps", kLapListKeys},
    {"publicLeaderboard", kLapListKeys},
}};

// The pointer goes into the constant table, so it stays valid for the whole run; null means an
// unknown kind.
const PageOperationKind* operation_kind(std::string_view kind) {
    const auto found = std::ranges::find(kPageOperationKinds, kind, &PageOperationKind::kind);
    return found == kPageOperationKinds.end() ? nullptr : &*found;
}

// `required` adds just the refusal of an empty text. A NUL byte passes here, so callers that must
// exclude it also call `no_nul`.
bool bounded_text(std::string_view text, bool required) {
    return text.size() <= kMaxPageText && (!required || !text.empty());
}
bool no_nul(std::string_view text) { return text.find('\0') == std::string_view::npos; }

// Two different failures leave here: a value that is not a string gives the reader's own error,
// and a string that is no strict UUID gives the invalid-page message.
std::expected<core::Uuid, JsonError> strict_uuid(const Json& value) {
    auto text = ZV_TRY(core::read<std::string_view>(value));
    const auto id = core::parse_rfc4122_uuid(text);
    if (!id) return std::unexpected(JsonError{.kind = core::JsonErrorKind::InvalidValue,
                                              .message = std::string(kInvalidHistoricalPage)});
    return *id;
}

std::expected<core::SimulatorKind, JsonError> read_page_sim(const Json& value) {
    auto text = ZV_TRY(core::read<std::string_view>(value));
    if (auto kind = core::parse_simulator_kind(text)) return *kind;
    return std::unexpected(core::unknown_variant(text, kPageSimulatorNames));
}

// An unset time passes. A set one must lie in 1 to 3'599'999, so 0 is refused and does not stand
// for "no time".
bool lap_time_within(const std::optional<std::uint64_t>& value) {
    return !value || (*value >= 1 && *value <= kMaxLapTimeMs);
}

// ---- reading replies ----------------------------------------------------------

// How a field of a reply record is read; the reply is normalised into
// objects with the record's keys in its order, so that it is written back as
// read whichever of the two accepted forms it came in.
enum class Kind : std::uint8_t { uuid, text, u32, u64, real, boolean, any, sim, words, records, texts, values };

struct RecordSpec;

// The tables below fill this by position, so the order of the members is part of their meaning. A
// `records` field must set `nested`, which is dereferenced without a test, and a `words` field
// must set `words`, because an empty list matches nothing.
struct FieldSpec {
    std::string_view key;
    Kind kind;
    bool nullable = false;
    bool omissible = false;  // may be missing; when present never null
    const RecordSpec* nested = nullptr;
    std::span<const std::string_view> words = {};
};

// The order of the fields matters twice: it is the key order in which the result is built, and in
// the array form it tells which element belongs to which key.
struct RecordSpec {
    std::span<const FieldSpec> fields;
};

// Declared ahead because `read_field` and `normalize` call each other for nested records. The
// depth of that recursion follows the specs and not the reply, and no spec contains itself.
std::optional<Json> normalize(const Json& value, const RecordSpec& spec);

// An empty optional means the value is refused, while an accepted null comes back as a JSON null
// inside the optional. Callers have to keep the two apart.
std::optional<Json> read_field(const Json& value, const FieldSpec& field) {
    // Null is settled before the kind is looked at, so even a field of kind `any` refuses it
    // unless it is marked nullable.
    if (value.is_null()) {
        if (field.nullable) return Json(nullptr);
        return std::nullopt;
    }
    switch (field.kind) {
        case Kind::uuid: {
            if (!value.is_string()) return std::nullopt;
            const auto id = core::parse_rfc4122_uuid(value.get_ref<const std::string&>());
            if (!id) return std::nullopt;
            // The id is written back from its parsed value, so that later comparisons as text see
            // one spelling whatever the reply used.
            return Json(id->to_string());
        }
        case Kind::text:
            if (!value.is_string()) return std::nullopt;
            return value;
        case Kind::u32:
        case Kind::u64: {
            // A number with a fraction part or exponent is a float to the parser and is refused,
            // so 1.0 does not pass for 1.
            if (!value.is_number_integer()) return std::nullopt;
            if (value.is_number_unsigned()) {
                const auto n = value.get<std::uint64_t>();
                if (field.kind == Kind::u32 && n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
                return Json(n);
            }
            // Reached by integers stored as signed. A negative one is refused; a signed 5 is
            // stored again as unsigned 5, so the rules can read counts as one type.
            const auto n = value.get<std::int64_t>();
            if (n < 0) return std::nullopt;
            if (field.kind == Kind::u32 && n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
            return Json(static_cast<std::uint64_t>(n));
        }
        // Whole numbers are accepted too and keep their stored type. Range and finiteness are left
        // to `real_within`.
        case Kind::real:
            if (!value.is_number()) return std::nullopt;
            return value;
        case Kind::boolean:
            if (!value.is_boolean()) return std::nullopt;
            return value;
        // Nothing about the value is tested here. The one field that uses this kind,
        // `sectorTimes`, gets its test in `embedded_json_rule`.
        case Kind::any: return value;
        case Kind::sim:
            if (!value.is_string() || !core::parse_simulator_kind(value.get_ref<const std::string&>())) {
                return std::nullopt;
            }
            return value;
        case Kind::words:
            if (!value.is_string() || std::ranges::find(field.words, value.get_ref<const std::string&>()) ==
                                          field.words.end()) {
                return std::nullopt;
            }
            return value;
        case Kind::records: {
            if (!value.is_array()) return std::nullopt;
            Json out = Json::array();
            for (const auto& element : value) {
                // One element that does not fit refuses the whole array, so positions and counts
                // tested later are those of the reply.
                auto read = normalize(element, *field.nested);
                if (!read) return std::nullopt;
                out.push_back(std::move(*read));
            }
            return out;
        }
        case Kind::texts: {
            if (!value.is_array()) return std::nullopt;
            for (const auto& element : value) {
                if (!element.is_string()) return std::nullopt;
            }
            return value;
        }
        // The elements are passed on unexamined, so whoever uses this kind has to read them
        // itself, as `read_cross_session_page` does.
        case Kind::values:
            if (!value.is_array()) return std::nullopt;
            return value;
    }
    return std::nullopt;
}

// Accepts a record as an object with named keys or as an array with one element per field, and
// gives the object form for both. The rules further down can therefore look fields up by key
// without knowing which form arrived.
std::optional<Json> normalize(const Json& value, const RecordSpec& spec) {
    Json out = Json::object();
    if (value.is_object()) {
        for (const auto& [key, member] : value.items()) {
            // An unknown key refuses the record. `recognise_data` depends on this strictness: it
            // tries the forms one after another, and a tolerant match could claim data that
            // belongs to a later form.
            if (std::ranges::find(spec.fields, key, &FieldSpec::key) == spec.fields.end()) return std::nullopt;
        }
        for (const auto& field : spec.fields) {
            const auto found = value.find(std::string(field.key));
            if (found == value.end()) {
                // The key stays missing in the result as well. Rules that use `at` would throw on
                // it, so they must not ask for an omissible field without testing for it.
                if (field.omissible) continue;
                return std::nullopt;
            }
            auto read = read_field(*found, field);
            if (!read) return std::nullopt;
            out[std::string(field.key)] = std::move(*read);
        }
        return out;
    }
    if (!value.is_array()) return std::nullopt;
    // In an array a field can be left out only from the end. The leaderboard lap has 25 fields and
    // the last is omissible, so `required` drops to 24 and arrays of 24 or 25 elements are
    // accepted. Nullable fields still need their place, filled with null.
    std::size_t required = spec.fields.size();
    while (required > 0 && spec.fields[required - 1].omissible) --required;
    if (value.size() < required || value.size() > spec.fields.size()) return std::nullopt;
    for (std::size_t i = 0; i < value.size(); ++i) {
        auto read = read_field(value[i], spec.fields[i]);
        if (!read) return std::nullopt;
        out[std::string(spec.fields[i].key)] = std::move(*read);
    }
    return out;
}

// The records of the page data.
constexpr std::array<std::string_view, 4> kTeamRoles = {"owner", "admin", "coach", "driver"};
constexpr std::array<std::string_view, 2> kShareStatuses = {"approved", "pending"};
constexpr std::array<std::string_view, 2> kVerificationStates = {"unverified", "verified"};

constexpr std::array<FieldSpec, 4> kTeamFields = {{{"id", Kind::text},
                                                   {"name", Kind::text},
                                                   {"accentColor", Kind::text, true},
                                                   {"currentUserRole", Kind::words, false, false, nullptr, kTeamRoles}}};
constexpr RecordSpec kTeamSpec{kTeamFields};
constexpr std::array<FieldSpec, 3> kSharedTeamFields = {
    {{"teamId", Kind::text}, {"teamName", Kind::text}, {"status", Kind::words, false, false, nullptr, kShareStatuses}}};
constexpr RecordSpec kSharedTeamSpec{kSharedTeamFields};
constexpr std::array<FieldSpec, 2> kSharingFields = {
    {{"teams", Kind::records, false, false, &kTeamSpec}, {"sharedTeams", Kind::records, false, false, &kSharedTeamSpec}}};
constexpr RecordSpec kSharingSpec{kSharingFields};

constexpr std::array<FieldSpec, 2> kAiRevisionFields = {{{"revision", Kind::text, true}, {"overflow", Kind::boolean}}};
constexpr RecordSpec kAiRevisionSpec{kAiRevisionFields};

// Positions matter for the array form: `lapId` is element 0 and `verificationState` element 24.
// The omissible field has to stay last; a mandatory field added behind it would make its place
// mandatory in an array too.
constexpr std::array<FieldSpec, 25> kLeaderboardLapFields = {
    {{"lapId", Kind::uuid},
     {"sessionId", Kind::uuid},
     {"userId", Kind::uuid},
     {"username", Kind::text},
     {"derivedLapTimeMs", Kind::u64, true},
     {"officialLapTimeMs", Kind::u64, true},
     {"trackName", Kind::text},
     {"trackConfig", Kind::text, true},
     {"carName", Kind::text},
     {"sim", Kind::sim},
     {"createdAt", Kind::text},
     {"rank", Kind::u64},
     {"hasTelemetry", Kind::boolean},
     {"carClass", Kind::text, true},
     {"sessionType", Kind::text, true},
     {"airTempC", Kind::real, true},
     {"trackTempC", Kind::real, true},
     {"skies", Kind::text, true},
     {"irating", Kind::u64, true},
     {"licenseString", Kind::text, true},
     {"fuelUsed", Kind::real, true},
     {"fuelAtStart", Kind::real, true},
     {"tireWearAvg", Kind::real, true},
     {"sectorTimes", Kind::any, true},
     {"verificationState", Kind::words, false, true, nullptr, kVerificationStates}}};
constexpr RecordSpec kLeaderboardLapSpec{kLeaderboardLapFields};

// The cross-session page's frame; its laps are read by the lap list reader.
constexpr std::array<FieldSpec, 3> kCrossPageFields = {
    {{"items", Kind::values}, {"hasMore", Kind::boolean}, {"nextOffset", Kind::u64, true}}};
constexpr RecordSpec kCrossPageSpec{kCrossPageFields};
// These are the same three keys as in the cross-session frame. The two pages differ by their laps
// alone, so a page without laps fits both.
constexpr std::array<FieldSpec, 3> kLeaderboardPageFields = {{{"items", Kind::records, false, false, &kLeaderboardLapSpec},
                                                              {"hasMore", Kind::boolean},
                                                              {"nextOffset", Kind::u64, true}}};
constexpr RecordSpec kLeaderboardPageSpec{kLeaderboardPageFields};

// `sim` is plain text in a race and is not held to the simulator kinds, unlike in a leaderboard
// lap.
constexpr std::array<FieldSpec, 7> kRaceFields = {{{"id", Kind::text},
                                                   {"name", Kind::text},
                                                   {"track", Kind::text},
                                                   {"car", Kind::text},
                                                   {"sim", Kind::text},
                                                   {"raceDate", Kind::text, true},
                                                   {"iracingTrackId", Kind::u64, true}}};
constexpr RecordSpec kRaceSpec{kRaceFields};

constexpr std::array<FieldSpec, 2> kTrackContextFields = {{{"trackName", Kind::text}, {"trackConfig", Kind::text, true}}};
constexpr RecordSpec kTrackContextSpec{kTrackContextFields};

// The forms that data can take, which are not one to one with the operations: a list of names
// answers both `carsForTrack` and `carClassesForTrack`, so the data alone cannot tell these two
// apart.
enum class DataVariant : std::uint8_t {
    sharing_context,
    ai_setup_revision,
    name_list,
    cross_session_laps,
    public_leaderboard,
    engineer_reports,
    upcoming_races,
    race,
    comparison_exists,
};

// `reports` is set together with the `engineer_reports` variant and with no other.
// `data_fits_operation` dereferences it on the strength of that.
struct PageData {
    DataVariant variant;
    Json value;
    std::optional<engineer::EngineerReportsPage> reports = {};  // the engineer_reports variant, as read
};

// A cross-session page: its frame, then its laps through the lap list reader,
// written back in their record form.
std::optional<Json> read_cross_session_page(const Json& value) {
    // The frame is read first, which guarantees that `items` exists and is an array before the lap
    // reader gets it. The records built from the laps then replace the raw items in place.
    auto page = normalize(value, kCrossPageSpec);
    if (!page) return std::nullopt;
    auto laps = history::read_cross_session_laps(page->at("items"));
    if (!laps) return std::nullopt;
    Json items = Json::array();
    for (const auto& lap : *laps) items.push_back(history::cross_session_lap_value(lap));
    (*page)["items"] = std::move(items);
    return page;
}

// The first form the data fits, in the fixed order of trial.
std::optional<PageData> recognise_data(const Json& value) {
    // The order decides where forms overlap. An empty array is too short for the first two specs
    // and then counts as a list of names, and an empty lap page is taken by the cross-session form
    // before the leaderboard is tried. `data_fits_operation` corrects both cases, so a change of
    // order here needs a change there.
    if (auto read = normalize(value, kSharingSpec)) return PageData{DataVariant::sharing_context, std::move(*read)};
    if (auto read = normalize(value, kAiRevisionSpec)) return PageData{DataVariant::ai_setup_revision, std::move(*read)};
    // `all_of` is true for no elements, so `[]` ends here whatever the operation was.
    if (value.is_array() && std::ranges::all_of(value, [](const Json& e) { return e.is_string(); })) {
        return PageData{DataVariant::name_list, value};
    }
    if (auto read = read_cross_session_page(value)) return PageData{DataVariant::cross_session_laps, std::move(*read)};
    if (auto read = normalize(value, kLeaderboardPageSpec)) {
        return PageData{DataVariant::public_leaderboard, std::move(*read)};
    }
    if (auto read = engineer::read_engineer_reports_page(value)) {
        // Braced initialisers are evaluated from left to right, so the JSON value is built from
        // `*read` before the next member moves it away.
        return PageData{DataVariant::engineer_reports, engineer::engineer_reports_page_value(*read), std::move(*read)};
    }
    if (value.is_array()) {
        Json races = Json::array();
        bool all = true;
        for (const auto& element : value) {
            auto race = normalize(element, kRaceSpec);
            // A misfit ends just this trial and not the recognition: the same array may still be
            // one race in its seven-element form, which is tried below.
            if (!race) {
                all = false;
                break;
            }
            races.push_back(std::move(*race));
        }
        if (all) return PageData{DataVariant::upcoming_races, std::move(races)};
    }
    // A null is the answer for a race that was not found. It must be caught here because
    // `normalize` refuses null.
    if (value.is_null()) return PageData{DataVariant::race, value};
    if (auto read = normalize(value, kRaceSpec)) return PageData{DataVariant::race, std::move(*read)};
    if (value.is_boolean()) return PageData{DataVariant::comparison_exists, value};
    return std::nullopt;
}

// ---- data rules ------------------------------------------------------------------

const std::string* text_of(const Json& record, std::string_view key) {
    const auto& member = record.at(std::string(key));
    return member.is_string() ? &member.get_ref<const std::string&>() : nullptr;
}
// Meant for fields already read as integers: null gives an empty optional, but a member of another
// type would make `get` throw.
std::optional<std::uint64_t> count_of(const Json& record, std::string_view key) {
    const auto& member = record.at(std::string(key));
    if (member.is_null()) return std::nullopt;
    return member.get<std::uint64_t>();
}
// A present real within [low, high] and finite; absent passes.
bool real_within(const Json& record, std::string_view key, double low, double high) {
    const auto& member = record.at(std::string(key));
    if (member.is_null()) return true;
    const double v = member.get<double>();
    return std::isfinite(v) && v >= low && v <= high;
}
// More lenient than `required_text_within`: absent, empty and NUL-bearing texts pass here, and the
// length alone is tested.
bool optional_text_within(const Json& record, std::string_view key) {
    const auto* text = text_of(record, key);
    return text == nullptr || text->size() <= kMaxPageText;
}
bool required_text_within(const Json& record, std::string_view key) {
    const auto* text = text_of(record, key);
    return text != nullptr && !text->empty() && text->size() <= kMaxPageText && no_nul(*text);
}
bool lap_time_field(const Json& record, std::string_view key) { return lap_time_within(count_of(record, key)); }

// The official time wins whenever it is present, even if the derived one differs: with 90'500
// official and 90'321 derived, filters and sorting use 90'500. Both are empty for a lap without a
// time.
std::optional<std::uint64_t> effective_time(const Json& lap) {
    if (auto official = count_of(lap, "officialLapTimeMs")) return official;
    return count_of(lap, "derivedLapTimeMs");
}

// Accepts null or an object within the JSON limits. An array is refused, although the field was
// read as `any`.
bool embedded_json_rule(const Json& record, std::string_view key) {
    const auto& member = record.at(std::string(key));
    return member.is_null() || (member.is_object() && telemetry::check_json_value_limits(member));
}

// An absent time passes. A present one must parse and must be written with a zero offset, so a
// time ending in +01:00 is refused even though it names a valid moment. `back()` is reached only
// after parsing has succeeded, so the text is not empty there.
bool is_utc_zero_date_time(const Json& record, std::string_view key) {
    const auto* text = text_of(record, key);
    if (text == nullptr) return true;
    if (text->size() > 128 || !core::parse_rfc3339(*text)) return false;
    const char last = text->back();
    return last == 'Z' || last == 'z' || text->ends_with("+00:00") || text->ends_with("-00:00");
}

// Checks the teams first, because the shared entries are then judged by comparison with them.
bool sharing_rules(const Json& data) {
    const auto& teams = data.at("teams");
    const auto& shared = data.at("sharedTeams");
    if (teams.size() > 100 || shared.size() > 100) return false;
    std::set<std::string> ids;
    for (const auto& team : teams) {
        if (!required_text_within(team, "id") || !required_text_within(team, "name")) return false;
        if (!ids.insert(*text_of(team, "id")).second) return false;
        if (const auto* colour = text_of(team, "accentColor")) {
            // Exactly `#` and six hexadecimal digits, seven characters in total. The cast to
            // unsigned char is needed because `isxdigit` is undefined for negative char values.
            if (colour->size() != 7 || (*colour)[0] != '#' ||
                !std::all_of(colour->begin() + 1, colour->end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) {
                return false;
            }
        }
    }
    std::set<std::string> shared_ids;
    for (const auto& entry : shared) {
        if (!shared_ids.insert(*text_of(entry, "teamId")).second || teams.empty()) return false;
        // A shared entry has to repeat both the id and the name of a listed team. The equality
        // also carries over the length and NUL limits already tested on the teams, which is why
        // the entry's own texts are not tested again.
        const bool known = std::ranges::any_of(teams, [&entry](const Json& team) {
            return team.at("id") == entry.at("teamId") && team.at("name") == entry.at("teamName");
        });
        if (!known) return false;
    }
    return true;
}

// The revision and the overflow flag exclude each other: with overflow the revision must be null,
// without it a decimal text is required. It stays text and is not converted, so its size is
// limited by length alone. "0" and "70" pass; "" and "07" do not.
bool ai_revision_rules(const Json& data) {
    const bool overflow = data.at("overflow").get<bool>();
    const auto* revision = text_of(data, "revision");
    if (overflow) return revision == nullptr;
    if (revision == nullptr || revision->empty() || revision->size() > kMaxPageText) return false;
    if (!std::ranges::all_of(*revision, [](char c) { return c >= '0' && c <= '9'; })) return false;
    return revision->size() == 1 || (*revision)[0] != '0';
}

bool name_list_rules(const Json& names) {
    if (names.size() > 500) return false;
    const std::string* previous = nullptr;
    for (const auto& name : names) {
        const auto& text = name.get_ref<const std::string&>();
        // Strictly ascending by byte value, which also rules out duplicates without a set. Upper
        // case sorts before lower case, so "B" then "a" passes and "a" then "B" refuses the list.
        if (text.size() > kMaxPageText || (previous != nullptr && !(*previous < text))) return false;
        // Points into `names` instead of copying, which holds because the list is not changed
        // during the loop.
        previous = &text;
    }
    return true;
}

// The rules for one race, shared by the single race and the list. A missing date passes here; the
// list adds its own demand for one.
bool race_rules(const Json& race) {
    const auto* id = text_of(race, "id");
    if (id == nullptr || id->empty() || !no_nul(*id)) return false;
    for (const auto* key : {"id", "name", "track", "car", "sim"}) {
        // Dereferenced without a test because these five fields are not nullable in the race spec,
        // so a normalised race has a string for each.
        if (text_of(race, key)->size() > kMaxPageText) return false;
    }
    if (const auto* date = text_of(race, "raceDate"); date != nullptr && !telemetry::is_calendar_date(*date)) return false;
    const auto track = count_of(race, "iracingTrackId");
    return !track || *track <= kMaxSafeInteger;
}

// The list needs the request's own `today`, since no race may lie before it.
bool upcoming_races_rules(const Json& races, const HistoricalPageOperation& operation) {
    if (!operation.today || !telemetry::is_calendar_date(*operation.today) || races.size() > 500) return false;
    std::optional<std::pair<std::string, std::string>> previous;
    std::set<std::string> ids;
    for (const auto& race : races) {
        if (!race_rules(race)) return false;
        const auto* date = text_of(race, "raceDate");
        // Dates are compared as text, which gives the order of time as long as the year comes
        // first and the widths are fixed. A race on `today` itself is accepted.
        if (date == nullptr || *date < *operation.today) return false;
        const auto& id = *text_of(race, "id");
        // The order test below cannot find a repeated id whose dates differ, so ids are collected
        // separately.
        if (!ids.insert(id).second) return false;
        // Sorted by date, then by id. Two races on the same day are therefore accepted in one
        // order only.
        std::pair<std::string, std::string> key{*date, id};
        if (previous && !(*previous < key)) return false;
        previous = std::move(key);
    }
    return true;
}

bool race_page_rules(const Json& race, const HistoricalPageOperation& operation) {
    if (!operation.race_id || !bounded_text(*operation.race_id, true) || !no_nul(*operation.race_id)) return false;
    // Null means there is no such race and is a valid answer; any other answer must carry the id
    // that was asked for.
    if (race.is_null()) return true;
    return race_rules(race) && *text_of(race, "id") == *operation.race_id;
}

// Paging shared by the two lap lists.
bool lap_page_frame(const Json& page, const HistoricalPageOperation& operation) {
    const auto& items = page.at("items");
    const bool more = page.at("hasMore").get<bool>();
    const auto next = count_of(page, "nextOffset");
    // With offset 40, a page that says `hasMore` needs 20 laps and a `nextOffset` of 60. A last
    // page may hold 0 to 20 laps and must have a null `nextOffset`. The sum cannot overflow,
    // because `is_valid_page_operation` has limited the offset to 1'000'000 by then.
    if (items.size() > kLapsPerPage || (more && items.size() != kLapsPerPage)) return false;
    if (more) return next && *next == operation.offset.value_or(0) + kLapsPerPage;
    return !next;
}

// The car, class and lap-time filters of the request.
bool lap_filters(const Json& lap, const HistoricalPageOperation& operation) {
    // Tests that the backend applied the filters, not whether a lap should be hidden: one lap
    // outside them refuses the page. Texts must match exactly, and an unset filter passes
    // everything.
    if (operation.car_filter) {
        const auto* car = text_of(lap, "carName");
        if (car == nullptr || *car != *operation.car_filter) return false;
    }
    if (operation.car_class_filter) {
        const auto* car_class = text_of(lap, "carClass");
        if (car_class == nullptr || *car_class != *operation.car_class_filter) return false;
    }
    const auto time = effective_time(lap);
    // Both bounds are inclusive. A lap without any time fails as soon as either bound is set,
    // since it cannot be shown to lie within.
    if (operation.lap_time_min && (!time || *time < *operation.lap_time_min)) return false;
    if (operation.lap_time_max && (!time || *time > *operation.lap_time_max)) return false;
    return true;
}

// Both dereferences go untested, so this is for members already read as ids. A null or an
// unreadable text must not reach it.
core::Uuid uuid_of(const Json& record, std::string_view key) { return *core::parse_uuid(*text_of(record, key)); }

// Holds the page to laps of other sessions, in one strict order and within the filters. The
// binding supplies the session to exclude.
bool cross_session_rules(const Json& page, const HistoricalPageBinding& binding) {
    if (!lap_page_frame(page, binding.operation)) return false;
    std::set<core::Uuid> seen;
    std::optional<std::tuple<std::uint64_t, core::Uuid>> previous;
    for (const auto& lap : page.at("items")) {
        const auto lap_id = uuid_of(lap, "lapId");
        const auto session = uuid_of(lap, "sessionId");
        // A lap of the session being viewed does not belong in a list across sessions. An id that
        // serves as both lap and session is refused as well.
        if (session == binding.session_id || session == lap_id) return false;
        if (!lap_time_field(lap, "derivedLapTimeMs") || !lap_time_field(lap, "officialLapTimeMs")) return false;
        if (!real_within(lap, "airTempC", -100, 200) || !real_within(lap, "trackTempC", -100, 200) ||
            !real_within(lap, "fuelUsed", 0, 10'000)) {
            return false;
        }
        // In this list these two fields must be null; a value in either refuses the page. The
        // leaderboard does allow `fuelAtStart`.
        if (!lap.at("fuelAtStart").is_null() || !lap.at("tireWearAvg").is_null()) return false;
        if (const auto rating = count_of(lap, "irating"); rating && *rating > kMaxSafeInteger) return false;
        for (const auto* key : {"carName", "carClass", "sessionType", "skies", "licenseString"}) {
            if (!optional_text_within(lap, key)) return false;
        }
        if (!is_utc_zero_date_time(lap, "createdAt") || !is_utc_zero_date_time(lap, "sessionDate")) return false;
        if (!embedded_json_rule(lap, "sectorTimes")) return false;
        // The strict order below would let the same lap through twice if its two entries had
        // different times, so ids are also collected.
        if (!seen.insert(lap_id).second) return false;
        // Sorted by effective time, then by lap id. A lap without a time gets the largest 64-bit
        // value and so sorts behind the timed ones: times 91'200, 91'350 and none are in order,
        // and a timed lap after the last of them is not.
        const std::tuple<std::uint64_t, core::Uuid> key{effective_time(lap).value_or(
                                                            std::numeric_limits<std::uint64_t>::max()),
                                                        lap_id};
        if (previous && !(*previous < key)) return false;
        previous = key;
        if (!lap_filters(lap, binding.operation)) return false;
    }
    return true;
}

// Stricter than the cross-session rules: each lap must name the bound simulator and track, have a
// time, and carry the rank that follows from its place on the page.
bool leaderboard_rules(const Json& page, const HistoricalPageBinding& binding) {
    if (!lap_page_frame(page, binding.operation)) return false;
    const auto& expected = binding.expected_track_context;
    std::set<core::Uuid> seen;
    std::set<std::pair<core::Uuid, std::string>> drivers;
    std::optional<std::tuple<std::uint64_t, core::WallTime, core::Uuid>> previous;
    std::uint64_t position = 0;
    for (const auto& lap : page.at("items")) {
        if (*text_of(lap, "sim") != core::simulator_kind_text(binding.sim)) return false;
        const auto* config = text_of(lap, "trackConfig");
        // Absent must meet absent: a null config does not match an expected empty text. Once the
        // middle test has passed, a non-null `config` implies an expected one, so the last
        // dereference is valid.
        if (*text_of(lap, "trackName") != expected.track_name ||
            (config == nullptr) != !expected.track_config || (config != nullptr && *config != *expected.track_config)) {
            return false;
        }
        for (const auto* key : {"username", "trackName", "carName"}) {
            if (!required_text_within(lap, key)) return false;
        }
        for (const auto* key : {"trackConfig", "carClass", "sessionType", "skies", "licenseString"}) {
            if (!optional_text_within(lap, key)) return false;
        }
        if (!lap_time_field(lap, "derivedLapTimeMs") || !lap_time_field(lap, "officialLapTimeMs")) return false;
        const auto time = effective_time(lap);
        // A lap without a time cannot be ranked, so here it refuses the page instead of sorting
        // last.
        if (!time || !telemetry::is_utc_timestamp(*text_of(lap, "createdAt"))) return false;
        const auto rank = lap.at("rank").get<std::uint64_t>();
        if (rank < 1 || rank > kMaxSafeInteger) return false;
        if (!real_within(lap, "airTempC", -100, 200) || !real_within(lap, "trackTempC", -100, 200) ||
            !real_within(lap, "fuelUsed", 0, 10'000) || !real_within(lap, "fuelAtStart", 0, 10'000)) {
            return false;
        }
        if (!lap.at("tireWearAvg").is_null()) return false;
        if (const auto rating = count_of(lap, "irating"); rating && *rating > kMaxSafeInteger) return false;
        if (!embedded_json_rule(lap, "sectorTimes")) return false;
        // Parsed because the sort key compares moments; two texts with different fraction lengths
        // could sort differently as text.
        const auto created = core::parse_rfc3339(*text_of(lap, "createdAt"));
        if (!created) return false;
        const auto lap_id = uuid_of(lap, "lapId");
        if (!seen.insert(lap_id).second) return false;
        // One entry per driver and car name. The same driver may appear again with another car.
        if (!drivers.insert({uuid_of(lap, "userId"), *text_of(lap, "carName")}).second) return false;
        // Equal times are ordered by the earlier `createdAt`, and equal moments by lap id, so two
        // different laps always have a definite order.
        const std::tuple<std::uint64_t, core::WallTime, core::Uuid> key{*time, *created, lap_id};
        if (previous && !(*previous < key)) return false;
        previous = key;
        // Ranks run on without gaps across pages: at offset 20 the third lap, `position` 2, must
        // have rank 20 + 2 + 1 = 23. Laps with equal times still get different ranks.
        if (rank != binding.operation.offset.value_or(0) + position + 1) return false;
        ++position;
        if (!lap_filters(lap, binding.operation)) return false;
    }
    return true;
}

// The data as the operation asks for it, after the two corrections of
// forms that read alike.
bool data_fits_operation(PageData& data, const HistoricalPageBinding& binding) {
    const auto& kind = binding.operation.kind;
    // `[]` was recognised as a list of names, but for this operation it means no races are coming
    // up. Without the new label the switch would refuse a valid empty answer.
    if (kind == "upcomingRaces" && data.variant == DataVariant::name_list && data.value.empty()) {
        data.variant = DataVariant::upcoming_races;
    }
    // A page without laps fits the cross-session form first. The label alone has to change, since
    // both frames have the same keys and the value is already in the right form.
    if (kind == "publicLeaderboard" && data.variant == DataVariant::cross_session_laps &&
        data.value.at("items").empty()) {
        data.variant = DataVariant::public_leaderboard;
    }
    // Each case tests the operation first, so well-formed data for another operation is refused,
    // and the rules run just on the form they were written for.
    switch (data.variant) {
        case DataVariant::sharing_context: return kind == "sharingContext" && sharing_rules(data.value);
        case DataVariant::ai_setup_revision: return kind == "aiSetupRevision" && ai_revision_rules(data.value);
        case DataVariant::name_list:
            return (kind == "carsForTrack" || kind == "carClassesForTrack") && name_list_rules(data.value);
        case DataVariant::cross_session_laps: return kind == "crossSessionLaps" && cross_session_rules(data.value, binding);
        case DataVariant::public_leaderboard: return kind == "publicLeaderboard" && leaderboard_rules(data.value, binding);
        case DataVariant::engineer_reports:
            return kind == "engineerReports" &&
                   engineer::engineer_reports_page_fits(*data.reports, binding.operation.offset.value_or(0),
                                                        binding.scope.owner_id, binding.session_id);
        case DataVariant::upcoming_races: return kind == "upcomingRaces" && upcoming_races_rules(data.value, binding.operation);
        case DataVariant::race: return kind == "race" && race_page_rules(data.value, binding.operation);
        // The boolean is the whole answer, so nothing is left to test beyond the operation.
        case DataVariant::comparison_exists: return kind == "comparisonExists";
    }
    return false;
}

// The expected track context is not sent. The backend names the track by itself, and
// `read_historical_page_reply` compares it with what the front end believed.
std::string page_body(const HistoricalPageBinding& binding) {
    // Keys in ascending byte order.
    return core::write_json(Json{{"operation", page_operation_value(binding.operation)},
                                 {"schemaVersion", 1},
                                 {"sessionId", binding.session_id.to_string()},
                                 {"sim", std::string(core::simulator_kind_text(binding.sim))}});
}

// Runs inside the gate's race once the live scope is confirmed. The binding is taken by value
// because this coroutine completes its scope and goes on using it after the exchange.
core::async::Task<HistoricalAnswer> page_work(HistoricalPageBinding binding, HistoricalWork work) {
    if (!is_valid_page_operation(binding.operation)) co_return std::unexpected(PageFail::invalid_data);
    // A scope without an owner id is valid elsewhere but not enough here: the reply has to name
    // the owner, and there would be nothing to compare it with.
    if (!core::is_valid_owner_scope(work.scope) || !work.scope.owner_id) co_return std::unexpected(PageFail::denied);
    // The binding was built before the scope was confirmed and holds an empty one until now. The
    // reply check needs the owner id from it, so this must come before the reply is read.
    binding.scope = work.scope;
    sync::HistoricalExchangeRequest exchange{
        .path = kHistoricalPagePath,
        .body = page_body(binding),
        .extra_headers = {{"X-Vodeviv-Page-Features", "verification-state"}},
        .max_bytes = kMaxHistoricalPageBytes,
        .max_depth = binding.operation.kind == "engineerReports" ? kEngineerReportsPageDepth : kHistoricalPageDepth,
        .recheck = [operation = binding.operation]() -> std::expected<void, PageFail> {
            // Works on its own copy of the operation, so the check does not depend on the lifetime
            // of `binding`.
            if (!is_valid_page_operation(operation)) return std::unexpected(PageFail::invalid_data);
            return {};
        }};
    auto body = co_await sync::fetch_historical_body(work.sync, work.scope, std::move(exchange), work.budget, work.over);
    // The result has two layers. An empty outer one means there is no result at all and is
    // answered as cancelled; an inner error is the failure of the exchange and is passed on as it
    // is.
    if (!body) co_return std::unexpected(PageFail::cancelled);
    if (!*body) co_return std::unexpected(body->error());
    ZV_CO_TRY(auto reply, read_historical_page_reply(**body, binding));
    // Comes after the reply has been read and can still refuse it: a reply that passed the checks
    // is returned only if this last step succeeds too.
    ZV_CO_TRY_VOID(sync::finish_historical_exchange(*work.sync, work.scope, work.budget));
    co_return std::move(reply);
}

}  // namespace historical_page_rules

// Reads in two passes, because the allowed keys depend on the kind: first `kind` alone, then the
// whole object against a shape built for that kind. For `race` that shape is `kind` and `raceId`.
// The same reader serves the front end's request and the operation echoed in the reply, which
// makes the two comparable.
std::expected<HistoricalPageOperation, core::JsonError> read_historical_page_operation(const core::Json& value) {
    using namespace historical_page_rules;
    // A value that is not an object gets the same error as an object without `kind`. The test also
    // has to precede `at`, which throws on a missing key.
    if (!value.is_object() || !value.contains("kind")) {
        return std::unexpected(JsonError{.kind = core::JsonErrorKind::MissingField,
                                         .message = "HistoricalPageOperation: missing field `kind`"});
    }
    const auto kind_text = ZV_TRY(core::read<std::string>(value.at("kind")));
    const PageOperationKind* kind = operation_kind(kind_text);
    if (kind == nullptr) {
        std::array<std::string_view, kPageOperationKinds.size()> names{};
        std::ranges::transform(kPageOperationKinds, names.begin(), &PageOperationKind::kind);
        return std::unexpected(core::unknown_variant(kind_text, names));
    }
    std::vector<std::string_view> fields{"kind"};
    fields.insert(fields.end(), kind->keys.begin(), kind->keys.end());
    const core::RecordShape shape{.name = "HistoricalPageOperation", .fields = fields, .allow_array = false};
    auto record = ZV_TRY(core::Record::read(value, shape));
    HistoricalPageOperation operation;
    operation.kind = kind_text;
    for (const auto key : kind->keys) {
        // Members whose key is not in the kind's list stay unset. The comparison with the echoed
        // operation relies on that, since both sides then leave the same members empty.
        if (key == "offset") operation.offset = ZV_TRY(record.get<std::uint64_t>(key));
        if (key == "today") operation.today = ZV_TRY(record.get<std::string>(key));
        if (key == "raceId") operation.race_id = ZV_TRY(record.get<std::string>(key));
        if (key == "driverLapId") operation.driver_lap_id = ZV_TRY(strict_uuid(*ZV_TRY(record.require(key))));
        if (key == "referenceLapId") operation.reference_lap_id = ZV_TRY(strict_uuid(*ZV_TRY(record.require(key))));
        // The filters and time bounds may be null, which leaves them unset and means no filter;
        // the other keys must have a value.
        if (key == "carFilter") operation.car_filter = ZV_TRY(record.get_nullable<std::string>(key));
        if (key == "carClassFilter") operation.car_class_filter = ZV_TRY(record.get_nullable<std::string>(key));
        if (key == "lapTimeMin") operation.lap_time_min = ZV_TRY(record.get_nullable<std::uint64_t>(key));
        if (key == "lapTimeMax") operation.lap_time_max = ZV_TRY(record.get_nullable<std::uint64_t>(key));
    }
    return operation;
}

// Checks structure and types, not meaning. Ranges are left to `is_valid_page_operation` and the
// version number to `read_historical_page`, so those failures are answered with a failure kind
// instead of a JSON error.
std::expected<HistoricalPageRequest, core::JsonError> read_historical_page_request(const core::Json& value) {
    using namespace historical_page_rules;
    auto record = ZV_TRY(core::Record::read(value, kPageRequestShape));
    HistoricalPageRequest request;
    request.schema_version = ZV_TRY(record.get<std::uint8_t>("schemaVersion"));
    request.scope = ZV_TRY(workspace::read_page_scope_input(*ZV_TRY(record.require("scope"))));
    // Both ids are kept as text here; the gate parses them strictly before the work can start.
    request.request_id = ZV_TRY(record.get<std::string>("requestId"));
    request.session_id = ZV_TRY(record.get<std::string>("sessionId"));
    request.sim = ZV_TRY(read_page_sim(*ZV_TRY(record.require("sim"))));
    request.operation = ZV_TRY(read_historical_page_operation(*ZV_TRY(record.require("operation"))));
    request.expected_track_context =
        ZV_TRY(workspace::read_track_context(*ZV_TRY(record.require("expectedTrackContext"))));
    return request;
}

// Looks at whichever members are set and does not ask whether they belong to the kind or whether
// one is missing; the reader has settled that. It is run before the command, again at the start of
// the work and as the recheck of the exchange.
bool is_valid_page_operation(const HistoricalPageOperation& operation) {
    using namespace historical_page_rules;
    if (operation.offset && *operation.offset > kMaxPageOffset) return false;
    if (operation.today && !telemetry::is_calendar_date(*operation.today)) return false;
    if (operation.race_id && (!bounded_text(*operation.race_id, true) || !no_nul(*operation.race_id))) return false;
    // A `core::Uuid` does not show whether it came through the strict parser, so the id is written
    // out and parsed strictly once more.
    const auto version_ok = [](const std::optional<core::Uuid>& id) {
        return !id || (core::parse_rfc4122_uuid(id->to_string()).has_value());
    };
    if (!version_ok(operation.driver_lap_id) || !version_ok(operation.reference_lap_id)) return false;
    for (const auto* filter : {&operation.car_filter, &operation.car_class_filter}) {
        if (*filter && (*filter)->size() > kMaxPageText) return false;
        // A NUL in a filter is refused for the leaderboard alone; the cross-session list accepts
        // it.
        if (*filter && operation.kind == "publicLeaderboard" && !no_nul(**filter)) return false;
    }
    if (!lap_time_within(operation.lap_time_min) || !lap_time_within(operation.lap_time_max)) return false;
    // Equal bounds are allowed and select exactly one time, for example 90'000 to 90'000.
    return !(operation.lap_time_min && operation.lap_time_max && *operation.lap_time_min > *operation.lap_time_max);
}

// The keys come from the kind's list and not from the members that are set, so an unset id is
// written as null instead of being left out. An unknown kind yields an object with `kind` alone.
core::Json page_operation_value(const HistoricalPageOperation& operation) {
    using namespace historical_page_rules;
    Json value{{"kind", operation.kind}};
    const PageOperationKind* kind = operation_kind(operation.kind);
    if (kind == nullptr) return value;
    for (const auto key : kind->keys) {
        const std::string name(key);
        if (key == "offset") value[name] = core::optional_json(operation.offset);
        if (key == "today") value[name] = core::optional_json(operation.today);
        if (key == "raceId") value[name] = core::optional_json(operation.race_id);
        if (key == "driverLapId") {
            value[name] = operation.driver_lap_id ? Json(operation.driver_lap_id->to_string()) : Json(nullptr);
        }
        if (key == "referenceLapId") {
            value[name] = operation.reference_lap_id ? Json(operation.reference_lap_id->to_string()) : Json(nullptr);
        }
        if (key == "carFilter") value[name] = core::optional_json(operation.car_filter);
        if (key == "carClassFilter") value[name] = core::optional_json(operation.car_class_filter);
        if (key == "lapTimeMin") value[name] = core::optional_json(operation.lap_time_min);
        if (key == "lapTimeMax") value[name] = core::optional_json(operation.lap_time_max);
    }
    return value;
}

// The binding must already hold the confirmed scope, because a missing owner id makes any reply
// invalid.
std::expected<core::Json, telemetry::HostFailureKind> read_historical_page_reply(std::string_view body,
                                                                const HistoricalPageBinding& binding) {
    using namespace historical_page_rules;
    const auto invalid = std::unexpected(PageFail::invalid_data);
    auto parsed = core::parse_strict(body);
    if (!parsed || !parsed->is_object()) return invalid;
    const Json& reply = *parsed;
    constexpr std::array<std::string_view, 8> kReplyKeys = {"schemaVersion", "contract", "ownerId",      "sessionId",
                                                            "sim",           "operation", "trackContext", "data"};
    // The matching count together with the presence of each name proves that the reply has these
    // eight keys and no others.
    if (reply.size() != kReplyKeys.size()) return invalid;
    for (const auto key : kReplyKeys) {
        if (!reply.contains(key)) return invalid;
    }
    const auto& version = reply.at("schemaVersion");
    // Only a non-negative whole number passes, so 1.0 and "1" are refused before the value is
    // compared.
    if (!version.is_number_unsigned() || version.get<std::uint64_t>() != 1) return invalid;
    if (reply.at("contract") != kHistoricalPageContract) return invalid;
    // Read through the field reader to get the ids in the spelling of `to_string`, which both
    // comparisons below use on the other side.
    const auto owner = read_field(reply.at("ownerId"), {"ownerId", Kind::uuid});
    const auto session = read_field(reply.at("sessionId"), {"sessionId", Kind::uuid});
    if (!owner || !session || !binding.scope.owner_id || *owner != binding.scope.owner_id->to_string() ||
        *session != binding.session_id.to_string()) {
        return invalid;
    }
    if (reply.at("sim") != core::simulator_kind_text(binding.sim)) return invalid;
    auto operation = read_historical_page_operation(reply.at("operation"));
    // The operation is compared as a whole, so a reply for another offset, filter or id is refused
    // even if its data would fit.
    if (!operation || *operation != binding.operation) return invalid;
    auto track = normalize(reply.at("trackContext"), kTrackContextSpec);
    if (!track) return invalid;
    const auto* track_name = text_of(*track, "trackName");
    const auto* track_config = text_of(*track, "trackConfig");
    if (!bounded_text(*track_name, true) || (track_config != nullptr && !bounded_text(*track_config, false))) {
        return invalid;
    }
    const auto& expected = binding.expected_track_context;
    // A well-formed track that differs from the expected one gets its own failure: the reply is
    // sound, but the front end's idea of the track no longer holds. The test comes before the
    // data, so this answer wins over faults in the data.
    if (*track_name != expected.track_name || (track_config == nullptr) != !expected.track_config ||
        (track_config != nullptr && *track_config != *expected.track_config)) {
        return std::unexpected(PageFail::content_changed);
    }
    auto data = recognise_data(reply.at("data"));
    if (!data || !data_fits_operation(*data, binding)) return invalid;
    // Built anew from the checked and normalised parts instead of returning the parsed reply, so
    // the front end gets the object form even where the backend sent arrays.
    return Json{{"schemaVersion", 1},
                {"contract", kHistoricalPageContract},
                {"ownerId", *owner},
                {"sessionId", *session},
                {"sim", reply.at("sim")},
                {"operation", page_operation_value(binding.operation)},
                {"trackContext", std::move(*track)},
                {"data", std::move(data->value)}};
}

core::async::Task<HistoricalAnswer> read_historical_page(HistoricalPageRequest request, std::string window_label,
                                                         HistoricalServices services) {
    using namespace historical_page_rules;
    const auto& track = request.expected_track_context;
    // Worked out here but reported through `checks`, so that a call from another window is refused
    // for the window first, whatever its content.
    const bool valid = request.schema_version == 1 && bounded_text(track.track_name, true) &&
                       (!track.track_config || bounded_text(*track.track_config, false)) &&
                       is_valid_page_operation(request.operation);
    // Copies what it needs before the command below moves members out of the request. A session id
    // that cannot be parsed becomes a default id for the moment; the work never sees it, because
    // the same text goes into `further_ids` and the gate refuses it there.
    HistoricalPageBinding binding{.scope = {},
                                  .session_id = core::parse_rfc4122_uuid(request.session_id).value_or(core::Uuid{}),
                                  .sim = request.sim,
                                  .operation = request.operation,
                                  .expected_track_context = request.expected_track_context};
    HistoricalCommand command{
        .window_label = std::move(window_label),
        .scope = std::move(request.scope),
        .request_id = std::move(request.request_id),
        .further_ids = {std::move(request.session_id)},
        .checks = [valid]() -> std::expected<void, PageFail> {
            if (!valid) return std::unexpected(PageFail::invalid_data);
            return {};
        },
        .work = [binding = std::move(binding)](HistoricalWork work) { return page_work(binding, std::move(work)); },
    };
    co_return co_await run_historical_command(std::move(services), std::move(command));
}

}  // namespace zv::commands
