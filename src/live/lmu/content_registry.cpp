/*
 * Decides whether the car and track selected in the game are in a built-in list, and whether the
 * game's shared memory names the same two. load() reads rows only from a document whose digest
 * matches, then checks components, cars and tracks in that order. match_selection() compares the
 * game's two JSON answers with the rows and returns row positions, which shared_memory_agreement()
 * takes to compare file and track names. The free lookup functions share one registry built on
 * first use and refuse when it could not be built. Missing content is logged once per combination,
 * up to a limit.
 */
#include "live/lmu/content_registry.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <span>
#include <unordered_set>
#include <utility>

#include "core/hash.hpp"
#include "core/log_fmt.hpp"
#include "core/try.hpp"
#include "core/utf8.hpp"

namespace zv::live::lmu {

using core::Json;
using core::log::logger;

namespace {

constexpr std::size_t kMaxCarIdBytes = 120;
// The 4 bytes of ".VEH" count too, so a car's api id can have at most 27 bytes.
constexpr std::size_t kMaxFilenameBytes = 31;
constexpr std::size_t kMaxTrackKeyBytes = 128;
constexpr std::size_t kMaxClasses = 8;
constexpr std::size_t kMaxNativeNameBytes = 64;
constexpr std::string_view kVehicleSuffix = ".VEH";

constexpr std::array<std::string_view, 5> kTopFields{"version", "policy", "cars", "tracks", "components"};
constexpr std::array<std::string_view, 5> kComponentFields{"component", "version", "type", "signature", "sha256"};
constexpr std::array<std::string_view, 8> kCarFields{"carId",   "apiId",   "filename",           "component",
                                                     "version", "classes", "componentSignature", "metadataDigest"};
constexpr std::array<std::string_view, 6> kTrackFields{"trackId", "layoutId",           "apiId",
                                                       "version", "componentSignature", "nativeTrackNames"};

// The callers keep their shapes in static variables and pass string literals and the constant
// arrays above, whose storage lasts as long as those shapes.
core::RecordShape object_shape(std::string_view name, std::span<const std::string_view> fields) {
    core::RecordShape shape;
    shape.name = name;
    shape.fields = fields;
    shape.allow_array = false;
    return shape;
}

// Upper-case digits are refused because digests and signatures are later compared byte by byte,
// where "AB" and "ab" would differ.
bool is_lower_hex(std::string_view text, std::size_t digits) {
    return text.size() == digits && std::ranges::all_of(text, [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// The strict reader has already refused ill-formed text, so the control test
// sees whole characters.
bool is_valid_native_name(std::string_view name) {
    // The limit counts bytes, not characters: 64 letters of two bytes each in UTF-8 make 128 and
    // are refused.
    if (name.empty() || name.size() > kMaxNativeNameBytes) return false;
    return !core::has_control_character(name);
}

// Makes the digest the same whether the document was stored with CRLF or LF line ends. Only a CR
// directly before an LF is dropped, so "a\r\nb\rc" becomes "a\nb\rc" and the lone CR still counts
// in the digest.
std::string without_crlf(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        out.push_back(text[i]);
    }
    return out;
}

using ShapeResult = std::expected<void, RegistryRefusal>;

// Moves a field's value into `out`, whose type selects how the field is read. On failure `out`
// keeps what it had.
template <class T>
bool take(const core::Record& record, std::string_view field, T& out) {
    auto value = record.get<T>(field);
    if (!value) return false;
    out = std::move(*value);
    return true;
}

// One item that is not a text fails the whole list. `out` may then hold the items before it, so a
// caller must drop the row on false.
bool take_texts(const core::Record& record, std::string_view field, std::vector<std::string>& out) {
    auto items = record.get<std::span<const Json>>(field);
    if (!items) return false;
    out.clear();
    out.reserve(items->size());
    for (const Json& item : *items) {
        auto text = core::read_string(item);
        if (!text) return false;
        out.emplace_back(*text);
    }
    return true;
}

// Appends rows in document order and stops at the first one that does not read. The order matters
// later, because a selection match names its car and track by their positions in these vectors.
template <class Row, class Read>
bool take_rows(const core::Record& record, std::string_view field, std::vector<Row>& out, Read read_row) {
    auto items = record.get<std::span<const Json>>(field);
    if (!items) return false;
    out.reserve(items->size());
    for (const Json& item : *items) {
        Row row;
        if (!read_row(item, row)) return false;
        out.push_back(std::move(row));
    }
    return true;
}

bool read_component(const Json& value, RegistryComponent& row) {
    static const auto shape = object_shape("RegistryComponent", kComponentFields);
    auto record = core::Record::read(value, shape);
    if (!record) return false;
    // Read at full width and narrowed only after the range test below: 257 cast straight to one
    // byte would become 1 and pass as a valid type.
    std::uint64_t type = 0;
    if (!take(*record, "component", row.component) || !take(*record, "version", row.version) ||
        !take(*record, "type", type) || !take(*record, "signature", row.signature) ||
        !take(*record, "sha256", row.sha256)) {
        return false;
    }
    // Any other value fails the type check later; 0 keeps it out of range.
    row.type = type <= 2 ? static_cast<std::uint8_t>(type) : 0;
    return true;
}

// Only the presence and kind of the fields are settled here; their values are judged by
// check_car() once all rows are read. A false return may leave the row half filled, and
// take_rows() then discards it.
bool read_car(const Json& value, RegistryCar& row) {
    static const auto shape = object_shape("RegistryCar", kCarFields);
    auto record = core::Record::read(value, shape);
    return record && take(*record, "carId", row.car_id) && take(*record, "apiId", row.api_id) &&
           take(*record, "filename", row.filename) && take(*record, "component", row.component) &&
           take(*record, "version", row.version) && take_texts(*record, "classes", row.classes) &&
           take(*record, "componentSignature", row.component_signature) &&
           take(*record, "metadataDigest", row.metadata_digest);
}

bool read_track(const Json& value, RegistryTrack& row) {
    static const auto shape = object_shape("RegistryTrack", kTrackFields);
    auto record = core::Record::read(value, shape);
    return record && take(*record, "trackId", row.track_id) && take(*record, "layoutId", row.layout_id) &&
           take(*record, "apiId", row.api_id) && take(*record, "version", row.version) &&
           take(*record, "componentSignature", row.component_signature) &&
           take_texts(*record, "nativeTrackNames", row.native_track_names);
}

// Builds the one id a car may have: component "Abc", classes "GT3" and "Pro" and api id "12" give
// "Abc/GT3+Pro/12". check_car() has already limited the parts to safe tokens, which hold neither
// "/" nor "+", so two different cars cannot compose the same id.
std::string composed_car_id(const RegistryCar& car) {
    std::string id = car.component;
    id += '/';
    for (std::size_t i = 0; i < car.classes.size(); ++i) {
        if (i > 0) id += '+';
        id += car.classes[i];
    }
    id += '/';
    id += car.api_id;
    return id;
}

// All four values have to agree in a single component row; a name from one row and a signature
// from another do not count. Cars ask for type 2 and tracks for type 1.
bool has_component(const std::vector<RegistryComponent>& components, std::uint8_t type, std::string_view name,
                   std::string_view version, std::string_view signature) {
    return std::ranges::any_of(components, [&](const RegistryComponent& c) {
        return c.type == type && c.component == name && c.version == version && c.signature == signature;
    });
}

ShapeResult check_component(const RegistryComponent& c) {
    if (!is_safe_token(c.component) || !is_safe_token(c.version)) return std::unexpected(RegistryRefusal::ComponentName);
    if (c.type != 1 && c.type != 2) return std::unexpected(RegistryRefusal::ComponentType);
    if (!is_lower_hex(c.signature, 64) || !is_lower_hex(c.sha256, 64)) {
        return std::unexpected(RegistryRefusal::ComponentDigest);
    }
    return {};
}

// The first broken rule is the one reported, and later rules rely on earlier ones, as the id check
// does on the token check. The two sets hold views into the car rows, so the rows must not move or
// change while the sets are in use.
ShapeResult check_car(const RegistryCar& car, const std::vector<RegistryComponent>& components,
                      std::unordered_set<std::string_view>& car_ids, std::unordered_set<std::string_view>& filenames) {
    if (!is_safe_token(car.component) || !is_safe_token(car.version) || !is_safe_token(car.api_id)) {
        return std::unexpected(RegistryRefusal::CarName);
    }
    if (car.classes.empty() || car.classes.size() > kMaxClasses ||
        !std::ranges::all_of(car.classes, [](const std::string& c) { return is_safe_token(c); })) {
        return std::unexpected(RegistryRefusal::CarClasses);
    }
    // Classes must be in ascending byte order without repeats: "GT3", "GTE" passes, "GTE", "GT3"
    // does not. The order is part of the car id, and SelectedCar::is() compares the game's sorted
    // classes with this list position by position.
    auto sorted = car.classes;
    std::ranges::sort(sorted);
    if (std::ranges::adjacent_find(sorted) != sorted.end() || sorted != car.classes) {
        return std::unexpected(RegistryRefusal::CarClassOrder);
    }
    if (car.car_id != composed_car_id(car) || car.car_id.size() > kMaxCarIdBytes) {
        return std::unexpected(RegistryRefusal::CarId);
    }
    // The suffix is matched in upper case only, so api id "12" requires exactly "12.VEH".
    if (car.filename != car.api_id + std::string(kVehicleSuffix) || car.filename.size() > kMaxFilenameBytes) {
        return std::unexpected(RegistryRefusal::CarFilename);
    }
    if (!is_lower_hex(car.metadata_digest, 64)) return std::unexpected(RegistryRefusal::CarMetadataDigest);
    // insert() reports whether the value was new, which makes the test for a repeat and the
    // recording of this car one step.
    if (!car_ids.insert(car.car_id).second) return std::unexpected(RegistryRefusal::CarIdRepeated);
    if (!filenames.insert(car.filename).second) return std::unexpected(RegistryRefusal::CarFilenameRepeated);
    if (!has_component(components, 2, car.component, car.version, car.component_signature)) {
        return std::unexpected(RegistryRefusal::CarComponent);
    }
    return {};
}

ShapeResult check_track(const RegistryTrack& track, const std::vector<RegistryComponent>& components,
                        std::set<std::pair<std::string_view, std::string_view>>& layouts,
                        std::unordered_set<std::string_view>& api_ids) {
    if (!is_safe_token(track.track_id) || !is_safe_token(track.layout_id) || !is_safe_token(track.version)) {
        return std::unexpected(RegistryRefusal::TrackName);
    }
    if (!is_lower_hex(track.api_id, 40)) return std::unexpected(RegistryRefusal::TrackApiId);
    // The fixed parts take 10 and 8 bytes, which leaves 110 of the 128 for the two ids. The token
    // rule alone would let through two ids of 64 bytes, 146 bytes in all.
    const std::size_t key_bytes =
        std::string_view("lmu:track:").size() + track.track_id.size() + std::string_view("#layout=").size() +
        track.layout_id.size();
    if (key_bytes > kMaxTrackKeyBytes) return std::unexpected(RegistryRefusal::TrackKeyLength);
    // The pair has to be unique, not the track id alone: one track may appear with several
    // layouts, each in its own row with its own api id.
    if (!layouts.emplace(track.track_id, track.layout_id).second) {
        return std::unexpected(RegistryRefusal::TrackLayoutRepeated);
    }
    if (!api_ids.insert(track.api_id).second) return std::unexpected(RegistryRefusal::TrackApiIdRepeated);
    if (track.native_track_names.empty() ||
        !std::ranges::all_of(track.native_track_names, [](const std::string& n) { return is_valid_native_name(n); })) {
        return std::unexpected(RegistryRefusal::TrackNativeNames);
    }
    // A track's component carries the track id as its name, so the id, version and signature must
    // all be found in one component row of type 1.
    if (!has_component(components, 1, track.track_id, track.version, track.component_signature)) {
        return std::unexpected(RegistryRefusal::TrackComponent);
    }
    return {};
}

// The text at `key` of an object, when it is one.
std::optional<std::string_view> text_member(const Json& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    // get_ref gives the stored string itself, so the view points into the JSON value and is valid
    // only while that value lives unchanged.
    return std::string_view(it->get_ref<const std::string&>());
}

// Returns null for a missing key and for a value that is not an object, so lookups can be chained
// without a type check first. A key that is present with a JSON null gives a pointer, not nullptr.
const Json* member(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// The RFC 6901 pointer "/loadingStatus/<key>". Its tokens hold no "~" or "/",
// and an array has no member named by a non-numeric token, so walking the
// objects is the whole of the pointer's resolution here.
const Json* loading_status(const Json& navigation_state, std::string_view key) {
    const Json* status = member(navigation_state, "loadingStatus");
    return status == nullptr ? nullptr : member(*status, key);
}

// Splits at both kinds of slash and keeps empty segments: "a\b/c" gives three, "a//b" gives "a",
// "" and "b", and a trailing slash adds an empty one at the end.
std::vector<std::string_view> split_path(std::string_view path) {
    std::vector<std::string_view> segments;
    std::size_t start = 0;
    // Running one step past the last character closes the final segment, which has no separator
    // after it.
    for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/' || path[i] == '\\') {
            segments.push_back(path.substr(start, i - start));
            start = i + 1;
        }
    }
    return segments;
}

// What the selected car looks like to the game, read once for the scan over the cars.
struct SelectedCar {
    std::vector<std::string_view> installed;  // the segments after the first "Installed"
    bool has_installed = false;
    std::optional<std::string_view> id;
    std::optional<std::string_view> sig;
    std::vector<std::string_view> classes;  // the texts, sorted

    // Keeps views into `selected`, which must outlive this object. A path ending in
    // "Installed\Vehicles\Abc\1.0\12.VEH" leaves the four segments "Vehicles", "Abc", "1.0" and
    // "12.VEH".
    explicit SelectedCar(const Json& selected) {
        if (auto veh = text_member(selected, "vehFile")) {
            auto segments = split_path(*veh);
            auto first = std::ranges::find(segments, std::string_view("Installed"));
            if (first != segments.end()) {
                has_installed = true;
                installed.assign(std::next(first), segments.end());
            }
        }
        id = text_member(selected, "id");
        sig = text_member(selected, "sig");
        if (const Json* listed = member(selected, "classes"); listed != nullptr && listed->is_array()) {
            // Items that are not texts are skipped. A missing or empty list leaves no classes and
            // so matches no car, since load() refuses a car without any.
            for (const Json& item : *listed) {
                if (item.is_string()) classes.emplace_back(item.get_ref<const std::string&>());
            }
        }
        std::ranges::sort(classes);
    }

    // Exactly four segments are required, so a file in a deeper folder does not match. An absent
    // id or signature is an empty optional, which never equals a text.
    bool is(const RegistryCar& car) const {
        return has_installed && installed.size() == 4 && installed[0] == "Vehicles" && installed[1] == car.component &&
               installed[2] == car.version && installed[3] == car.filename && id == car.api_id &&
               sig == car.component_signature && std::ranges::equal(classes, car.classes);
    }
};

// A field that is absent or not a text compares unequal, so an incomplete answer matches no row.
bool is_selected_track(const Json& info, const RegistryTrack& track) {
    return text_member(info, "id") == track.api_id && text_member(info, "cmpName") == track.track_id &&
           text_member(info, "sceneDesc") == track.layout_id && text_member(info, "version") == track.version &&
           text_member(info, "sceneSig") == track.component_signature;
}

// The car is looked up first, so `which` is "car" even when the track is unknown as well. The
// names come from the game's answer, so those that break the token rule are replaced by a fixed
// word.
SelectionRefusal not_in_registry(std::string_view which, const Json& selected, const Json& info) {
    SelectionRefusal refusal;
    refusal.kind = SelectionRefusalKind::SelectionNotInRegistry;
    refusal.which = which;
    refusal.car = log_safe_token(text_member(selected, "id"));
    refusal.track = log_safe_token(text_member(info, "cmpName"));
    refusal.layout = log_safe_token(text_member(info, "sceneDesc"));
    return refusal;
}

SelectionRefusal refusal_of(SelectionRefusalKind kind) {
    SelectionRefusal refusal;
    refusal.kind = kind;
    return refusal;
}

}  // namespace

// The switch has no default label, so a compiler that warns about unhandled enumerators points
// here when one is added. The last return serves values outside the enumeration.
std::string_view registry_refusal_text(RegistryRefusal refusal) {
    switch (refusal) {
        case RegistryRefusal::Digest: return "digest";
        case RegistryRefusal::Shape: return "shape";
        case RegistryRefusal::Version: return "version";
        case RegistryRefusal::Policy: return "policy";
        case RegistryRefusal::NoCars: return "no_cars";
        case RegistryRefusal::NoTracks: return "no_tracks";
        case RegistryRefusal::ComponentName: return "component_name";
        case RegistryRefusal::ComponentType: return "component_type";
        case RegistryRefusal::ComponentDigest: return "component_digest";
        case RegistryRefusal::CarName: return "car_name";
        case RegistryRefusal::CarClasses: return "car_classes";
        case RegistryRefusal::CarClassOrder: return "car_class_order";
        case RegistryRefusal::CarId: return "car_id";
        case RegistryRefusal::CarFilename: return "car_filename";
        case RegistryRefusal::CarMetadataDigest: return "car_metadata_digest";
        case RegistryRefusal::CarIdRepeated: return "car_id_repeated";
        case RegistryRefusal::CarFilenameRepeated: return "car_filename_repeated";
        case RegistryRefusal::CarComponent: return "car_component";
        case RegistryRefusal::TrackName: return "track_name";
        case RegistryRefusal::TrackApiId: return "track_api_id";
        case RegistryRefusal::TrackKeyLength: return "track_key_length";
        case RegistryRefusal::TrackLayoutRepeated: return "track_layout_repeated";
        case RegistryRefusal::TrackApiIdRepeated: return "track_api_id_repeated";
        case RegistryRefusal::TrackNativeNames: return "track_native_names";
        case RegistryRefusal::TrackComponent: return "track_component";
    }
    return "unknown";
}

std::string_view selection_refusal_text(SelectionRefusalKind kind) {
    switch (kind) {
        case SelectionRefusalKind::ServiceAnswerUnusable: return "service_answer_unusable";
        case SelectionRefusalKind::SelectionNotLoaded: return "selection_not_loaded";
        case SelectionRefusalKind::SelectionNotInRegistry: return "selection_not_in_registry";
    }
    return "service_answer_unusable";
}

// The enumerators other than Agrees name what disagreed: TrackName means that the vehicle file was
// right and the track name was not.
std::string_view memory_agreement_text(MemoryAgreement agreement) {
    switch (agreement) {
        case MemoryAgreement::Agrees: return "";
        case MemoryAgreement::VehicleFile: return "vehicle_file";
        case MemoryAgreement::TrackName: return "track_name";
        case MemoryAgreement::VehicleFileAndTrackName: return "vehicle_file_and_track_name";
    }
    return "";
}

std::expected<LmuContentRegistry, RegistryRefusal> LmuContentRegistry::load(std::string_view document,
                                                                             std::string_view expected_digest) {
    const std::string text = without_crlf(document);
    LmuContentRegistry registry;
    registry.digest_ = core::sha256_hex(text);
    // Compared before parsing, so a changed document is refused as "digest" whatever its content
    // looks like.
    if (registry.digest_ != expected_digest) return std::unexpected(RegistryRefusal::Digest);

    auto parsed = core::parse_strict(text);
    if (!parsed) return std::unexpected(RegistryRefusal::Shape);
    static const auto top_shape = object_shape("LmuContentRegistry", kTopFields);
    auto top = core::Record::read(*parsed, top_shape);
    std::uint64_t version = 0;
    std::string policy;
    // The test of `top` has to come first, because the reads after it dereference it. Version and
    // policy are judged only after all fields have been read, so a document of another version
    // whose fields differ may be refused as "shape".
    if (!top || !take(*top, "version", version) || !take(*top, "policy", policy) ||
        !take_rows(*top, "cars", registry.cars_, read_car) ||
        !take_rows(*top, "tracks", registry.tracks_, read_track) ||
        !take_rows(*top, "components", registry.components_, read_component)) {
        return std::unexpected(RegistryRefusal::Shape);
    }

    if (version != 1) return std::unexpected(RegistryRefusal::Version);
    if (policy != kContentRegistryPolicy) return std::unexpected(RegistryRefusal::Policy);
    if (registry.cars_.empty()) return std::unexpected(RegistryRefusal::NoCars);
    if (registry.tracks_.empty()) return std::unexpected(RegistryRefusal::NoTracks);

    // Components are checked before the cars and tracks that refer to them, so a malformed
    // component is reported under its own reason.
    for (const auto& component : registry.components_) {
        ZV_TRY(check_component(component));
    }
    // These views point into rows that are complete by now. Adding to the cars or tracks while the
    // sets are in use could leave the views dangling.
    std::unordered_set<std::string_view> car_ids;
    std::unordered_set<std::string_view> filenames;
    for (const auto& car : registry.cars_) {
        ZV_TRY(check_car(car, registry.components_, car_ids, filenames));
    }
    std::set<std::pair<std::string_view, std::string_view>> layouts;
    std::unordered_set<std::string_view> api_ids;
    for (const auto& track : registry.tracks_) {
        ZV_TRY(check_track(track, registry.components_, layouts, api_ids));
    }
    return registry;
}

// The car is looked up apart from the track, so a listed car goes with any listed track. Track and
// layout have to stand in the same row: a layout listed only under another track does not count.
bool LmuContentRegistry::contains(std::string_view car_id, std::string_view track_id,
                                  std::string_view layout_id) const {
    return std::ranges::any_of(cars_, [&](const RegistryCar& c) { return c.car_id == car_id; }) &&
           std::ranges::any_of(tracks_, [&](const RegistryTrack& t) {
               return t.track_id == track_id && t.layout_id == layout_id;
           });
}

SelectionOutcome LmuContentRegistry::match_selection(const Json& loading_screen, const Json& navigation_state) const {
    const Json* selected = member(loading_screen, "selectedCar");
    const Json* info = member(loading_screen, "trackInfo");
    if (selected == nullptr || info == nullptr) return refusal_of(SelectionRefusalKind::ServiceAnswerUnusable);

    const SelectedCar game_car(*selected);
    // At most one car can match, because is() requires the filename and load() refuses repeated
    // filenames. The api id does the same for tracks below.
    auto car = std::ranges::find_if(cars_, [&](const RegistryCar& c) { return game_car.is(c); });
    if (car == cars_.end()) return not_in_registry("car", *selected, *info);
    auto track = std::ranges::find_if(tracks_, [&](const RegistryTrack& t) { return is_selected_track(*info, t); });
    if (track == tracks_.end()) return not_in_registry("track", *selected, *info);

    const Json* loaded_track = loading_status(navigation_state, "track");
    const Json* loading = loading_status(navigation_state, "loading");
    // Being listed is not enough: the game must have finished loading this very layout. A missing
    // or non-boolean "loading" counts as not loaded, and its type is tested before get<bool>()
    // reads it. An absent scene text or signature differs from the row and refuses too.
    if (loaded_track == nullptr || loading == nullptr || !loading->is_boolean() || loading->get<bool>() ||
        text_member(*loaded_track, "sceneDesc") != track->layout_id ||
        text_member(*loaded_track, "sig") != track->component_signature) {
        return refusal_of(SelectionRefusalKind::SelectionNotLoaded);
    }
    return SelectionMatch{static_cast<std::size_t>(car - cars_.begin()),
                          static_cast<std::size_t>(track - tracks_.begin())};
}

// Takes the positions that match_selection() returned. A position out of range or an absent text
// counts as disagreement, so missing data cannot pass as a match.
MemoryAgreement LmuContentRegistry::shared_memory_agreement(std::size_t car, std::size_t track,
                                                            std::optional<std::string_view> vehicle_file,
                                                            std::optional<std::string_view> track_name) const {
    bool vehicle_agrees = false;
    if (car < cars_.size() && vehicle_file) {
        const std::string_view filename = cars_[car].filename;
        // The file may be given with or without its suffix: for "12.VEH" both "12.VEH" and "12"
        // agree. Testing ends_with first keeps the subtraction from going below zero.
        vehicle_agrees = *vehicle_file == filename ||
                         (filename.ends_with(kVehicleSuffix) &&
                          *vehicle_file == filename.substr(0, filename.size() - kVehicleSuffix.size()));
    }
    bool track_agrees = false;
    if (track < tracks_.size() && track_name) {
        // A track may have several native names, and an exact match with one of them is enough.
        track_agrees = std::ranges::find(tracks_[track].native_track_names, *track_name) !=
                       tracks_[track].native_track_names.end();
    }
    if (vehicle_agrees && track_agrees) return MemoryAgreement::Agrees;
    if (vehicle_agrees) return MemoryAgreement::TrackName;
    if (track_agrees) return MemoryAgreement::VehicleFile;
    return MemoryAgreement::VehicleFileAndTrackName;
}

const LmuContentRegistry* content_registry() {
    // Built once; a refused document leaves the registry unavailable for the run.
    static const std::optional<LmuContentRegistry> registry = []() -> std::optional<LmuContentRegistry> {
        auto loaded = LmuContentRegistry::load(builtin_registry_document(), builtin_registry_digest());
        if (!loaded) return std::nullopt;
        return std::move(*loaded);
    }();
    // The static object is built under the language's guarantee for concurrent first calls, and
    // the pointer stays the same for later ones.
    return registry ? &*registry : nullptr;
}

bool registry_contains(std::string_view car_id, std::string_view track_id, std::string_view layout_id) {
    const LmuContentRegistry* registry = content_registry();
    return registry != nullptr && registry->contains(car_id, track_id, layout_id);
}

SelectionOutcome match_selection(const Json& loading_screen, const Json& navigation_state) {
    const LmuContentRegistry* registry = content_registry();
    // Without a registry nothing can be matched, so the refusal has the same kind as for an answer
    // that lacks its car or track.
    if (registry == nullptr) return refusal_of(SelectionRefusalKind::ServiceAnswerUnusable);
    return registry->match_selection(loading_screen, navigation_state);
}

// Accepts 1 to 64 ASCII letters, digits, "_", "." and "-", so "v1.2-b" passes. "." and ".." are
// refused because they mean folders in a path. Comparing ranges directly keeps the result
// independent of the locale. Letting in "/" or "+" would break the uniqueness of composed car ids.
bool is_safe_token(std::string_view text) {
    if (text.empty() || text.size() > 64 || text == "." || text == "..") return false;
    return std::ranges::all_of(text, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
               c == '-';
    });
}

// The result is either the caller's own text, which must then stay alive, or one of two literals.
std::string_view log_safe_token(std::optional<std::string_view> text) {
    if (!text) return "absent";
    return is_safe_token(*text) ? *text : std::string_view("unrecognised");
}

bool MissingContentReports::report(std::string_view car, std::string_view track, std::string_view layout,
                                   std::string_view registry_digest) {
    {
        // The lookup and the insertion happen under one lock, so two threads with the same triple
        // log it once. Once kLimit triples are stored, new ones are neither stored nor logged,
        // which bounds both the memory and the log.
        std::lock_guard lock(mutex_);
        auto triple = std::make_tuple(std::string(car), std::string(track), std::string(layout));
        if (seen_.contains(triple) || seen_.size() >= kLimit) return false;
        seen_.insert(std::move(triple));
    }
    // Logged after the lock is released, so a slow log write does not hold up other reporters.
    core::log::event(logger<"live::lmu::identity">(), core::log::Level::error,
                     "LMU content missing from the reviewed registry",
                     {{"car", car}, {"track", track}, {"layout", layout}, {"registry", registry_digest}});
    return true;
}

// One set of seen triples serves the whole process, so a repeated call from anywhere stays silent.
void report_missing_content(std::string_view car, std::string_view track, std::string_view layout) {
    static MissingContentReports reports;
    reports.report(car, track, layout, builtin_registry_digest());
}

}  // namespace zv::live::lmu
