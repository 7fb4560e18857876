/*
 * Turns lap history pages into JSON documents, reads such documents back, and checks that what was
 * read fits together. On the way out, a session, a page of lap entries and an optional selected
 * lap become one payload text, which is size-checked, hashed with SHA-256 and placed as a string
 * inside an envelope. On the way in, the envelope is read first, then its header, limits and
 * digest are checked before the payload is parsed and its laps are compared with each other. The
 * digest covers exact bytes, so key order and number formatting in the writers are part of the
 * contract. The key tables, the writers and the readers describe the same records and have to
 * change together.
 */
#include "telemetry/historical_native.hpp"

#include "core/clock.hpp"
#include "core/hash.hpp"
#include "core/try.hpp"
#include "core/utf8.hpp"
#include "telemetry/historical_lap.hpp"
#include "telemetry/json_form.hpp"
#include "telemetry/wire_uuid.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <set>
#include <span>

namespace zv::telemetry {

namespace {

// Writes one member of a hand-written object.
class DetailWriter {
public:
    // Opens the object at once, so finish() has to be called exactly once after the last member.
    // The string is borrowed and has to outlive the writer.
    explicit DetailWriter(std::string& out) : out_(out) { out_.push_back('{'); }
    void finish() { out_.push_back('}'); }

    // An absent value still writes its key, followed by null, so a record has the same set of keys
    // whatever it holds.
    void text(std::string_view key, const std::optional<std::string>& value) {
        core::append_json_key(out_, first_, key);
        if (value) {
            core::append_json_string(out_, *value);
        } else {
            out_ += "null";
        }
    }
    template <class T>
    void integer(std::string_view key, const std::optional<T>& value) {
        core::append_json_key(out_, first_, key);
        if (!value) {
            out_ += "null";
            return;
        }
        // The longest 64-bit value, signed or unsigned, takes 20 characters, so to_chars has room
        // and its error code needs no check. The text isn't null-terminated, which is why append
        // gets the end pointer.
        char buffer[24];
        const auto end = std::to_chars(buffer, buffer + sizeof buffer, *value).ptr;
        out_.append(buffer, end);
    }
    // Absent and not finite are both null.
    void number(std::string_view key, const std::optional<double>& value) {
        core::append_json_key(out_, first_, key);
        if (value) {
            core::append_f64(out_, *value);
        } else {
            out_ += "null";
        }
    }
    void flag(std::string_view key, const std::optional<bool>& value) {
        core::append_json_key(out_, first_, key);
        // Three states are kept apart: true, false and not known. Dropping the outer test would
        // turn unknown into a claim about the lap.
        out_ += value ? (*value ? "true" : "false") : "null";
    }
    void uuid(std::string_view key, const core::Uuid& value) {
        core::append_json_key(out_, first_, key);
        core::append_json_string(out_, value.to_string());
    }
    // JSON text written by another writer, or stored as it is.
    void raw(std::string_view key, const std::optional<std::string>& json) {
        // The text goes in unescaped and unchecked, so the caller has to supply one complete JSON
        // value. An empty string here would leave a key with nothing after it and break the
        // document.
        core::append_json_key(out_, first_, key);
        out_ += json ? std::string_view(*json) : std::string_view("null");
    }
    // These two accessors let a caller write a member by hand, as the laps array needs, while
    // keeping the comma state of this writer.
    std::string& out() { return out_; }
    bool& first() { return first_; }

private:
    std::string& out_;
    // Comma state of this one object, handed by reference to append_json_key. A nested object
    // needs a writer of its own, or its first member would take over the state of its parent.
    bool first_ = true;
};

// Shared by the inventory entries and the selected lap, so both show these nine members under the
// same keys and in the same order. Follows kDetailLapEntryKeys.
void write_lap_entry_fields(DetailWriter& w, const DetailLapEntry& lap) {
    w.uuid("lapId", lap.lap_id);
    w.integer("lapNumber", lap.lap_number);
    w.integer("derivedLapTimeMs", lap.derived_lap_time_ms);
    w.integer("officialLapTimeMs", lap.official_lap_time_ms);
    w.flag("measurementValid", lap.measurement_valid);
    w.flag("simClean", lap.sim_clean);
    w.flag("isOutLap", lap.is_out_lap);
    w.flag("isInLap", lap.is_in_lap);
    w.text("createdAt", lap.created_at);
}

}  // namespace

// Reduces a full lap to the part an inventory entry carries. lap_page_holds compares this result
// with the listed entry. The initialisation is positional, so it depends on the member order of
// DetailLapEntry; swapping the two lap times or two of the flags would still compile.
DetailLapEntry selected_lap_entry(const DetailLap& lap) {
    return {lap.lap_id,    lap.lap_number, lap.derived_lap_time_ms, lap.official_lap_time_ms, lap.measurement_valid,
            lap.sim_clean, lap.is_out_lap, lap.is_in_lap,           lap.created_at};
}

void write_analysis_lap_json(std::string& out, const DetailLap& lap) {
    DetailWriter w(out);
    // The record starts with the nine keys of its inventory entry.
    write_lap_entry_fields(w, selected_lap_entry(lap));
    w.number("fuelUsed", lap.fuel_used);
    w.number("trackCoveragePct", lap.track_coverage_pct);
    w.integer("analysisVersion", lap.analysis_version);
    // The chronology is held as a typed value and is serialised first. The three members after it
    // are already JSON text and are spliced in as they are.
    w.raw("chronology", lap.chronology ? std::optional<std::string>(serialize_divuvedd_lap_chronology(*lap.chronology))
                                       : std::nullopt);
    w.raw("summary", lap.summary);
    w.raw("brakingZones", lap.braking_zones);
    w.raw("sectorTimes", lap.sector_times);
    w.finish();
}

// Writes the members in the order of kDetailSessionKeys. Moving one changes the bytes, and with
// them the digest of each payload that has a session.
void write_session_context_json(std::string& out, const DetailSession& s) {
    DetailWriter w(out);
    w.text("trackName", s.track_name);
    w.text("trackConfig", s.track_config);
    w.text("carName", s.car_name);
    w.text("startedAt", s.started_at);
    w.text("sessionType", s.session_type);
    w.integer("totalLaps", s.total_laps);
    w.text("raceEventId", s.race_event_id);
    w.text("practiceType", s.practice_type);
    w.flag("engineerEnabled", s.engineer_enabled);
    w.number("trackLengthKm", s.track_length_km);
    w.integer("trackId", s.track_id);
    w.number("trackWidthM", s.track_width_m);
    w.text("carClass", s.car_class);
    w.number("airTempC", s.air_temp_c);
    w.number("trackTempC", s.track_temp_c);
    w.text("skies", s.skies);
    w.integer("irating", s.irating);
    w.text("licenseString", s.license_string);
    w.finish();
}

std::string session_context_json_text(const DetailSession& session) {
    std::string out;
    out.reserve(128);
    write_session_context_json(out, session);
    return out;
}

// Writes the key and value without a leading comma or braces, so the caller has to be inside an
// open object and has to place the separator itself.
void serialize_lap_inventory_field(std::string& out, const LapInventoryPage& inventory) {
    core::append_json_string(out, "lapInventory");
    out.push_back(':');
    write_lap_inventory_json(out, inventory);
}

// This text is used in two places: inside the payload, and alone as the input of the inventory
// digest. Because both come from here, the same page gives the same bytes in each.
void write_lap_inventory_json(std::string& out, const LapInventoryPage& inventory) {
    DetailWriter page(out);
    // integer() deduces T from std::optional<T>, and deduction doesn't look through a conversion
    // from a plain number, so the counts are wrapped by hand. flag() is no template and takes the
    // bool directly.
    page.integer("totalCount", std::optional<std::uint64_t>(inventory.total_count));
    page.integer("offset", std::optional<std::uint64_t>(inventory.offset));
    page.flag("complete", inventory.complete);
    // The array is written by hand through the page's own comma state. Each entry writer appends
    // to the same string, so it has to finish before the next entry or the closing bracket.
    core::append_json_key(out, page.first(), "laps");
    out.push_back('[');
    for (std::size_t i = 0; i < inventory.laps.size(); ++i) {
        if (i > 0) out.push_back(',');
        DetailWriter entry(out);
        write_lap_entry_fields(entry, inventory.laps[i]);
        entry.finish();
    }
    out.push_back(']');
    page.finish();
}

// Builds the text that gets hashed and stored. All three members are present in a fixed order; a
// missing session or selected lap becomes null, and an inventory without laps still has its counts
// and an empty array.
std::string write_history_detail_payload_json(const std::optional<DetailSession>& session,
                                              const LapInventoryPage& inventory,
                                              const std::optional<DetailLap>& selected_lap) {
    std::string out;
    out.reserve(128);
    out += R"({"session":)";
    if (session) {
        write_session_context_json(out, *session);
    } else {
        out += "null";
    }
    out.push_back(',');
    serialize_lap_inventory_field(out, inventory);
    out += R"(,"selectedLap":)";
    if (selected_lap) {
        write_analysis_lap_json(out, *selected_lap);
    } else {
        out += "null";
    }
    out.push_back('}');
    return out;
}

// Scans the bytes once, without parsing, so that oversized or deeply nested text is turned away
// before a recursive reader sees it. It doesn't prove that the text is JSON. With max_depth 2,
// [[1]] passes and [[[1]]] fails at the third bracket. Working on bytes is fine for UTF-8, because
// no byte of a multi-byte character equals a quote, backslash or bracket.
std::expected<void, LapReadFailure> check_json_limits(std::string_view text, std::size_t max_bytes,
                                                      std::size_t max_depth) {
    if (text.size() > max_bytes) return std::unexpected(LapReadFailure::too_large);
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        // Brackets inside strings don't nest, so they must not count: {"a":"[[["} has depth 1.
        if (in_string) {
            // An escape covers just the next byte. In "a\\" the second backslash is consumed here,
            // so the quote after it ends the string; in "a\"" the inner quote is consumed and the
            // string goes on.
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // The depth is raised before the comparison, so a depth equal to max_depth is still
            // accepted.
            if (++depth > max_depth) return std::unexpected(LapReadFailure::too_large);
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return {};
}

// Serialises the page, applies the limits, hashes the text and wraps it in an envelope. The two
// ids are taken from the arguments and aren't compared with the page here; open_historical_detail
// makes that comparison for the lap.
std::expected<HistoricalDetailEnvelope, LapReadFailure> local_history_detail_document(
    const LocalLapsPage& page, const core::Uuid& session_id, const core::Uuid& lap_id, const ReadBudget& budget) {
    std::string payload = write_history_detail_payload_json(page.session, page.inventory, page.selected_lap);
    ZV_TRY(check_json_limits(payload, kMaxHistoryPayloadBytes, kMaxHistoryPayloadDepth));
    std::string digest = core::sha256_hex(payload);
    // Checked after the serialising and hashing, so a budget used up during that work ends in a
    // failure and not in a late document.
    ZV_TRY(check_read_budget(budget));
    HistoricalDetailEnvelope document;
    document.schema_version = 1;
    document.contract = std::string(kHistoryDetailContract);
    document.session_id = session_id;
    document.lap_id = lap_id;
    document.sim = page.sim;
    // The digest was computed before payload is moved from. Hashing after the move would cover an
    // unspecified string.
    document.metadata_sha256 = std::move(digest);
    document.metadata_json = std::move(payload);
    return document;
}

// Like the detail document, but the selected lap is optional and the inventory gets a digest of
// its own. A caller can hand that digest back in a later request to learn whether the lap list has
// changed.
std::expected<HistoricalMetadataEnvelope, LapReadFailure> local_history_metadata_document(
    const LocalLapsPage& page, const core::Uuid& session_id, const ReadBudget& budget) {
    std::string payload = write_history_detail_payload_json(page.session, page.inventory, page.selected_lap);
    ZV_TRY(check_json_limits(payload, kMaxHistoryPayloadBytes, kMaxHistoryPayloadDepth));
    std::string inventory;
    inventory.reserve(128);
    write_lap_inventory_json(inventory, page.inventory);
    HistoricalMetadataEnvelope document;
    document.contract = std::string(kHistoryMetadataContract);
    document.session_id = session_id;
    // Taken from the page and not from the caller, so the envelope has a lap id exactly when the
    // payload has a selected lap. validate_history_metadata_document refuses a document where the
    // two disagree.
    if (page.selected_lap) document.lap_id = page.selected_lap->lap_id;
    document.sim = page.sim;
    // A local document must carry neither an owner nor a revision, so both are left unset here;
    // is_document_header_valid depends on that.
    document.source = HistorySource::local;
    document.inventory_sha256 = core::sha256_hex(inventory);
    document.metadata_sha256 = core::sha256_hex(payload);
    document.metadata_json = std::move(payload);
    ZV_TRY(check_read_budget(budget));
    return document;
}

// Writes the members in the order of kMetadataEnvelopeKeys. The payload goes in as an escaped JSON
// string and not as a nested object, so a reader gets back the very bytes that were hashed.
void write_historical_metadata_envelope_json(std::string& out, const HistoricalMetadataEnvelope& document) {
    bool first = true;
    out.push_back('{');
    core::append_json_key(out, first, "schemaVersion");
    out += std::to_string(document.schema_version);
    core::append_json_key(out, first, "contract");
    core::append_json_string(out, document.contract);
    // Captures first by reference, so the commas stay right across the direct calls above and the
    // calls made through this helper.
    auto optional_text = [&out, &first](std::string_view key, const std::optional<std::string>& text) {
        core::append_json_key(out, first, key);
        if (text) {
            core::append_json_string(out, *text);
        } else {
            out += "null";
        }
    };
    auto id_text = [](const std::optional<core::Uuid>& id) -> std::optional<std::string> {
        if (!id) return std::nullopt;
        return id->to_string();
    };
    optional_text("ownerId", id_text(document.owner_id));
    optional_text("sessionId", document.session_id.to_string());
    optional_text("lapId", id_text(document.lap_id));
    // The conversion to std::string is spelled out because a string_view doesn't convert
    // implicitly to an optional string.
    optional_text("sim", std::string(core::simulator_kind_text(document.sim)));
    optional_text("source", std::string(history_source_text(document.source)));
    optional_text("metadataRevision", document.metadata_revision);
    optional_text("inventorySha256", document.inventory_sha256);
    optional_text("metadataSha256", document.metadata_sha256);
    optional_text("metadataJson", document.metadata_json);
    out.push_back('}');
}


// ---- reading -----------------------------------------------------------------

namespace {

// Same order as write_session_context_json. The array sizes are written out, so a missing name
// would compile and leave an empty key at the end; adjust the number together with the list.
constexpr std::array<std::string_view, 18> kDetailSessionKeys = {
    "trackName",     "trackConfig", "carName",      "startedAt",   "sessionType", "totalLaps",
    "raceEventId",   "practiceType", "engineerEnabled", "trackLengthKm", "trackId", "trackWidthM",
    "carClass",      "airTempC",    "trackTempC",   "skies",       "irating",     "licenseString"};
// The first nine names are those of kDetailLapEntryKeys, in the same order, matching the way
// write_analysis_lap_json starts.
constexpr std::array<std::string_view, 16> kDetailLapKeys = {
    "lapId",    "lapNumber", "derivedLapTimeMs", "officialLapTimeMs", "measurementValid", "simClean",
    "isOutLap", "isInLap",   "createdAt",        "fuelUsed",          "trackCoveragePct", "analysisVersion",
    "chronology", "summary", "brakingZones",     "sectorTimes"};
constexpr std::array<std::string_view, 9> kDetailLapEntryKeys = {
    "lapId", "lapNumber", "derivedLapTimeMs", "officialLapTimeMs", "measurementValid",
    "simClean", "isOutLap", "isInLap", "createdAt"};
constexpr std::array<std::string_view, 4> kDetailInventoryKeys = {"totalCount", "offset", "complete", "laps"};
constexpr std::array<std::string_view, 3> kDetailPayloadKeys = {"session", "lapInventory", "selectedLap"};
constexpr std::array<std::string_view, 11> kMetadataEnvelopeKeys = {
    "schemaVersion", "contract", "ownerId", "sessionId", "lapId", "sim", "source", "metadataRevision",
    "inventorySha256", "metadataSha256", "metadataJson"};
// The metadata envelope without source, metadataRevision and inventorySha256.
constexpr std::array<std::string_view, 8> kDetailEnvelopeKeys = {
    "schemaVersion", "contract", "ownerId", "sessionId", "lapId", "sim", "metadataSha256", "metadataJson"};

// Lets the text parsers, which report plain strings, feed readers that report JsonError.
core::JsonError wire_value_error(std::string message) {
    return core::JsonError{core::JsonErrorKind::InvalidValue, std::move(message), 0};
}

// Reads a required sub-record with its reader; null is refused unless the
// target is optional.
template <class T, class Reader>
void read_sub_record(FieldReader& f, std::string_view key, T& out, Reader&& reader) {
    // A null pointer means there is no value to read, and out then keeps what it had.
    const core::Json* v = f.present(key);
    if (v == nullptr) return;
    // Decided at compile time by whether the target has reset(). For an optional target, null
    // empties it and the reader isn't called. For other targets null goes to the reader, which has
    // to refuse it. This is how one payload reader can demand a selected lap for one payload type
    // and allow null for the other.
    if constexpr (requires { out.reset(); }) {
        if (v->is_null()) {
            out.reset();
            return;
        }
    }
    auto read = reader(*v);
    if (read) {
        out = std::move(*read);
    } else {
        f.fail(key, std::move(read.error()));
    }
}

// Reports a failure at once, so the two lap readers stop at a bad id and don't go on to the
// remaining fields.
std::expected<core::Uuid, core::JsonError> read_lap_id_field(FieldReader& f) {
    core::Uuid id;
    read_sub_record(f, "lapId", id, read_wire_uuid);
    if (f.error()) return std::unexpected(*f.error());
    return id;
}

// Any JSON value, kept as its compact text.
std::expected<std::string, core::JsonError> read_passed_on_value(const core::Json& value) {
    // Null doesn't arrive here from the lap reader, because its targets are optional and
    // read_sub_record handles null first. The text is written anew, so spacing may differ from the
    // source.
    return core::write_json(value);
}

// Common path of both payload readers: strict parse, check against the three expected keys, then
// each part with its own reader. It settles structure and types; whether the parts agree is left
// to the validation functions.
template <class Payload, class SelectedLap>
std::expected<Payload, core::JsonError> read_detail_payload_text(std::string_view text, std::string_view name) {
    auto value = ZV_TRY(core::parse_strict(text));
    auto record = ZV_TRY(core::Record::read(value, core::RecordShape{.name = name, .fields = kDetailPayloadKeys}));
    FieldReader f(record);
    Payload payload;
    read_sub_record(f, "session", payload.session, read_detail_session);
    read_sub_record(f, "lapInventory", payload.lap_inventory, read_detail_inventory);
    read_sub_record(f, "selectedLap", payload.selected_lap, read_detail_lap);
    if (f.error()) return std::unexpected(*f.error());
    return payload;
}

}  // namespace

// The parser's own failure detail is dropped in favour of one fixed message.
std::expected<core::SimulatorKind, std::string> read_wire_simulator(std::string_view text) {
    auto sim = core::parse_simulator_kind(text);
    if (!sim) return std::unexpected(std::string(kInvalidSimulator));
    return *sim;
}

// The match is exact and case-sensitive, so "Local" is refused. history_source_text is the reverse
// and has to keep the same spellings.
std::expected<HistorySource, std::string> read_wire_source(std::string_view text) {
    if (text == "local") return HistorySource::local;
    if (text == "cloud") return HistorySource::cloud;
    return std::unexpected(std::string(kInvalidSource));
}

std::string_view history_source_text(HistorySource source) {
    return source == HistorySource::cloud ? "cloud" : "local";
}

// Fails in two ways: the value isn't a string, or the string isn't an accepted id. Both come out
// as JsonError.
std::expected<core::Uuid, core::JsonError> read_wire_uuid(const core::Json& value) {
    auto text = ZV_TRY(core::read_string(value));
    auto id = parse_wire_uuid(text);
    if (!id) return std::unexpected(wire_value_error(std::move(id.error())));
    return *id;
}

// Handles null itself, so it also works when called without read_sub_record.
std::expected<std::optional<core::Uuid>, core::JsonError> read_optional_wire_uuid(const core::Json& value) {
    if (value.is_null()) return std::optional<core::Uuid>{};
    auto id = ZV_TRY(read_wire_uuid(value));
    return std::optional<core::Uuid>(id);
}

std::expected<core::SimulatorKind, core::JsonError> read_wire_simulator_field(const core::Json& value) {
    auto text = ZV_TRY(core::read_string(value));
    auto kind = read_wire_simulator(text);
    if (!kind) return std::unexpected(wire_value_error(std::move(kind.error())));
    return *kind;
}

std::expected<std::optional<DivuveddLapChronology>, core::JsonError> read_optional_chronology_field(
    const core::Json& value) {
    if (value.is_null()) return std::optional<DivuveddLapChronology>{};
    auto chronology = ZV_TRY(chronology_from_json(value));
    return std::optional<DivuveddLapChronology>(std::move(chronology));
}

// Checks keys and types, not ranges: a track length of 5000 km is read without complaint and
// refused later by is_valid_detail_session.
std::expected<DetailSession, core::JsonError> read_detail_session(const core::Json& value) {
    auto record = ZV_TRY(
        core::Record::read(value, core::RecordShape{.name = "DetailSession", .fields = kDetailSessionKeys}));
    FieldReader f(record);
    DetailSession s;
    f.nullable("trackName", s.track_name);
    f.nullable("trackConfig", s.track_config);
    f.nullable("carName", s.car_name);
    f.nullable("startedAt", s.started_at);
    f.nullable("sessionType", s.session_type);
    f.nullable("totalLaps", s.total_laps);
    f.nullable("raceEventId", s.race_event_id);
    f.nullable("practiceType", s.practice_type);
    f.nullable("engineerEnabled", s.engineer_enabled);
    f.nullable("trackLengthKm", s.track_length_km);
    f.nullable("trackId", s.track_id);
    f.nullable("trackWidthM", s.track_width_m);
    f.nullable("carClass", s.car_class);
    f.nullable("airTempC", s.air_temp_c);
    f.nullable("trackTempC", s.track_temp_c);
    f.nullable("skies", s.skies);
    f.nullable("irating", s.irating);
    f.nullable("licenseString", s.license_string);
    // Field failures gather in f, so this one test after the last field is what turns them into a
    // failed result. A field added below it could fail unnoticed.
    if (f.error()) return std::unexpected(*f.error());
    return s;
}

std::expected<DetailLap, core::JsonError> read_detail_lap(const core::Json& value) {
    auto record = ZV_TRY(core::Record::read(value, core::RecordShape{.name = "DetailLap", .fields = kDetailLapKeys}));
    FieldReader f(record);
    DetailLap lap;
    auto id = ZV_TRY(read_lap_id_field(f));
    lap.lap_id = id;
    f.nullable("lapNumber", lap.lap_number);
    f.nullable("derivedLapTimeMs", lap.derived_lap_time_ms);
    f.nullable("officialLapTimeMs", lap.official_lap_time_ms);
    f.nullable("measurementValid", lap.measurement_valid);
    f.nullable("simClean", lap.sim_clean);
    f.nullable("isOutLap", lap.is_out_lap);
    f.nullable("isInLap", lap.is_in_lap);
    f.nullable("createdAt", lap.created_at);
    f.nullable("fuelUsed", lap.fuel_used);
    f.nullable("trackCoveragePct", lap.track_coverage_pct);
    f.nullable("analysisVersion", lap.analysis_version);
    // The three values after this one are kept as text and passed on without a look at their
    // content. The chronology is decoded, because lap_page_holds checks it later.
    read_sub_record(f, "chronology", lap.chronology, read_optional_chronology_field);
    read_sub_record(f, "summary", lap.summary, read_passed_on_value);
    read_sub_record(f, "brakingZones", lap.braking_zones, read_passed_on_value);
    read_sub_record(f, "sectorTimes", lap.sector_times, read_passed_on_value);
    if (f.error()) return std::unexpected(*f.error());
    return lap;
}

std::expected<DetailLapEntry, core::JsonError> read_detail_lap_entry(const core::Json& value) {
    auto record = ZV_TRY(
        core::Record::read(value, core::RecordShape{.name = "DetailLapLite", .fields = kDetailLapEntryKeys}));
    FieldReader f(record);
    DetailLapEntry entry;
    auto id = ZV_TRY(read_lap_id_field(f));
    entry.lap_id = id;
    f.nullable("lapNumber", entry.lap_number);
    f.nullable("derivedLapTimeMs", entry.derived_lap_time_ms);
    f.nullable("officialLapTimeMs", entry.official_lap_time_ms);
    f.nullable("measurementValid", entry.measurement_valid);
    f.nullable("simClean", entry.sim_clean);
    f.nullable("isOutLap", entry.is_out_lap);
    f.nullable("isInLap", entry.is_in_lap);
    f.nullable("createdAt", entry.created_at);
    if (f.error()) return std::unexpected(*f.error());
    return entry;
}

// Reads the counts and the entries without comparing them. is_consistent_page does that later, so
// a page returned from here may still contradict itself.
std::expected<LapInventoryPage, core::JsonError> read_detail_inventory(const core::Json& value) {
    auto record = ZV_TRY(
        core::Record::read(value, core::RecordShape{.name = "DetailInventory", .fields = kDetailInventoryKeys}));
    FieldReader f(record);
    LapInventoryPage page;
    f.required("totalCount", page.total_count);
    f.required("offset", page.offset);
    f.required("complete", page.complete);
    // A view of the elements inside value, not a copy; it is used before this function returns.
    std::span<const core::Json> laps;
    f.required("laps", laps);
    if (f.error()) return std::unexpected(*f.error());
    // Caps the memory reserved up front, whatever length the input has. It doesn't cap the loop,
    // so a longer array is still read in full and then refused by is_consistent_page.
    page.laps.reserve(std::min(laps.size(), kMaxInventoryPageLaps + 1));
    for (const core::Json& item : laps) {
        auto entry = read_detail_lap_entry(item);
        if (!entry) {
            // The error of the first bad entry is filed under "laps", and the remaining entries
            // aren't read.
            f.fail("laps", std::move(entry.error()));
            return std::unexpected(*f.error());
        }
        page.laps.push_back(std::move(*entry));
    }
    return page;
}

std::expected<HistoricalDetailPayload, core::JsonError> read_historical_detail_payload(std::string_view text) {
    return read_detail_payload_text<HistoricalDetailPayload, DetailLap>(text, "HistoricalDetailPayload");
}

std::expected<HistoricalMetadataPayload, core::JsonError> read_historical_metadata_payload(std::string_view text) {
    return read_detail_payload_text<HistoricalMetadataPayload, std::optional<DetailLap>>(text,
                                                                                        "HistoricalMetadataPayload");
}

// Reads the fields and no more. The digest, the contract name and the ids are still unchecked, so
// the result has to go through open_historical_detail before its payload is used.
std::expected<HistoricalDetailEnvelope, core::JsonError> read_historical_detail_envelope(const core::Json& value) {
    auto record = ZV_TRY(core::Record::read(
        value,
        core::RecordShape{.name = "HistoricalDetailEnvelope", .fields = kDetailEnvelopeKeys, .allow_array = false}));
    FieldReader f(record);
    HistoricalDetailEnvelope e;
    f.required("schemaVersion", e.schema_version);
    f.required("contract", e.contract);
    // The owner may be null; sessionId and lapId go to a reader that refuses null, because a
    // detail document is about one particular lap.
    read_sub_record(f, "ownerId", e.owner_id, read_optional_wire_uuid);
    read_sub_record(f, "sessionId", e.session_id, read_wire_uuid);
    read_sub_record(f, "lapId", e.lap_id, read_wire_uuid);
    read_sub_record(f, "sim", e.sim, read_wire_simulator_field);
    f.required("metadataSha256", e.metadata_sha256);
    f.required("metadataJson", e.metadata_json);
    if (f.error()) return std::unexpected(*f.error());
    return e;
}

std::expected<HistoricalMetadataEnvelope, core::JsonError> read_historical_metadata_envelope(const core::Json& value) {
    auto record = ZV_TRY(core::Record::read(
        value, core::RecordShape{.name = "HistoricalMetadataEnvelope", .fields = kMetadataEnvelopeKeys}));
    FieldReader f(record);
    HistoricalMetadataEnvelope e;
    f.required("schemaVersion", e.schema_version);
    f.required("contract", e.contract);
    read_sub_record(f, "ownerId", e.owner_id, read_optional_wire_uuid);
    read_sub_record(f, "sessionId", e.session_id, read_wire_uuid);
    // Null here means a document without a selected lap, unlike in the detail envelope, where the
    // id is required.
    read_sub_record(f, "lapId", e.lap_id, read_optional_wire_uuid);
    read_sub_record(f, "sim", e.sim, read_wire_simulator_field);
    read_sub_record(f, "source", e.source, [](const core::Json& v) -> std::expected<HistorySource, core::JsonError> {
        auto text = ZV_TRY(core::read<std::string>(v));
        auto source = read_wire_source(text);
        if (!source) return std::unexpected(wire_value_error(std::move(source.error())));
        return *source;
    });
    f.nullable("metadataRevision", e.metadata_revision);
    f.required("inventorySha256", e.inventory_sha256);
    f.required("metadataSha256", e.metadata_sha256);
    f.required("metadataJson", e.metadata_json);
    if (f.error()) return std::unexpected(*f.error());
    return e;
}

// ---- checks ------------------------------------------------------------------

namespace {

// An unknown time passes, but zero doesn't: the lowest accepted time is 1 ms.
bool is_inventory_lap_time(const std::optional<std::int64_t>& ms) {
    return !ms || (*ms >= 1 && *ms <= kMaxInventoryLapTimeMs);
}

bool is_session_text(const std::optional<std::string>& text) {
    // The limit counts bytes, so text outside ASCII reaches it with fewer characters.
    if (!text) return true;
    return text->size() <= kMaxSessionTextBytes && !core::has_control_character(*text);
}

bool is_optional_timestamp(const std::optional<std::string>& text) {
    // The length is tested first, so overlong text is never handed to the timestamp parser.
    return !text || (text->size() <= kMaxLapCreatedAtBytes && core::parse_rfc3339(*text).has_value());
}

// Written so that NaN fails.
bool finite_within(const std::optional<double>& value, double low, double high) {
    // With finite bounds, both infinities fail as well, and the bounds themselves are accepted.
    return !value || (*value >= low && *value <= high);
}

// Checks that the counts, the offset, the number of entries and the complete flag tell one story.
// Taking a page limit of 100 as an example, a total of 250 at offset 200 needs exactly 50 entries,
// at offset 0 exactly 100, and complete has to be false in both cases.
bool is_consistent_page(const LapInventoryPage& page, std::uint64_t min_total) {
    // The test of offset against total has to come before the subtraction below, which is unsigned
    // and would wrap if the offset were larger.
    if (page.total_count < min_total || page.total_count > kMaxHistoryCount || page.offset > page.total_count) {
        return false;
    }
    if (page.laps.size() != std::min<std::uint64_t>(page.total_count - page.offset, kMaxInventoryPageLaps)) return false;
    // Complete means that this page alone holds the whole list. With three laps, offset 0 requires
    // true, while offset 1 lists the last two and requires false.
    return page.complete == (page.total_count <= kMaxInventoryPageLaps && page.offset == 0);
}

}  // namespace

// A default-constructed id counts as no id and is refused. The timestamp and both times may be
// absent.
bool is_valid_historical_lap_entry(const DetailLapEntry& entry) {
    return entry.lap_id != core::Uuid{} && is_optional_timestamp(entry.created_at) &&
           is_inventory_lap_time(entry.derived_lap_time_ms) && is_inventory_lap_time(entry.official_lap_time_ms);
}

// The order has to be strictly ascending, so a repeated id counts as out of order: 1, 3, 7 gives
// false and 1, 3, 3 gives true. Lists with no entry or one entry are in order.
bool lap_ids_out_of_order(std::span<const DetailLapEntry> laps) {
    for (std::size_t i = 1; i < laps.size(); ++i) {
        if (!(laps[i - 1].lap_id < laps[i].lap_id)) return true;
    }
    return false;
}

bool is_valid_detail_session(const DetailSession& s) {
    // Pointers are used so that the loop doesn't copy nine optional strings.
    for (const auto* text : {&s.track_name, &s.track_config, &s.car_name, &s.session_type, &s.race_event_id,
                             &s.practice_type, &s.car_class, &s.skies, &s.license_string}) {
        if (!is_session_text(*text)) return false;
    }
    if (!is_optional_timestamp(s.started_at)) return false;
    if (s.total_laps && *s.total_laps > kMaxHistoryCount) return false;
    for (const auto* id : {&s.track_id, &s.irating}) {
        // The bound is the largest signed 32-bit value. The first star follows the pointer, the
        // second reads the optional.
        if (*id && **id > std::int64_t{2'147'483'647}) return false;
    }
    return finite_within(s.track_length_km, 0.0, 1'000.0) && finite_within(s.track_width_m, 0.0, 1'000.0) &&
           finite_within(s.air_temp_c, -100.0, 200.0) && finite_within(s.track_temp_c, -100.0, 200.0);
}

namespace {

// Decides whether a selected lap, its inventory page and its session belong together. The lap must
// have the expected id, each part must pass its own checks, and the lap must agree with its entry
// in the list if it has one.
bool lap_page_holds(const std::optional<DetailSession>& session, const LapInventoryPage& inventory,
                    const DetailLap& lap, const core::Uuid& expected_lap_id) {
    const DetailLapEntry projection = selected_lap_entry(lap);
    if (lap.lap_id != expected_lap_id || !is_valid_historical_lap_entry(projection)) return false;
    // The minimum is 1 because the selected lap itself belongs to the counted laps.
    if (!is_consistent_page(inventory, 1)) return false;
    if (!finite_within(lap.fuel_used, 0.0, 10'000.0) || !finite_within(lap.track_coverage_pct, 0.0, 1.0)) return false;
    if (lap.chronology && !is_valid_chronology(*lap.chronology)) return false;
    if (lap.analysis_version && *lap.analysis_version < 1) return false;
    if (session && !is_valid_detail_session(*session)) return false;
    // Finds duplicates in any order, so this check doesn't need a sorted page. The metadata path
    // asks for sorting separately.
    std::set<core::Uuid> ids;
    const DetailLapEntry* listed = nullptr;
    for (const DetailLapEntry& entry : inventory.laps) {
        if (!is_valid_historical_lap_entry(entry) || !ids.insert(entry.lap_id).second) return false;
        if (entry.lap_id == lap.lap_id) listed = &entry;
    }
    // A lap that is listed has to match its entry in all the compared members; one differing lap
    // time is enough to refuse the page.
    if (listed != nullptr && *listed != projection) return false;
    // A lap missing from a complete inventory is a contradiction. Missing from a partial page is
    // acceptable, since it may stand on another page.
    return listed != nullptr || !inventory.complete;
}

}  // namespace

bool validate_historical_lap_page(const HistoricalDetailPayload& payload, const core::Uuid& expected_lap_id) {
    return lap_page_holds(payload.session, payload.lap_inventory, payload.selected_lap, expected_lap_id);
}

// The checks run from cheap to costly: header, size and depth, digest, then parsing and
// validation. A digest mismatch is reported as content_changed, so a caller can tell altered
// content from content that was never valid.
std::expected<HistoricalDetailPayload, LapReadFailure> open_historical_detail(const HistoricalDetailEnvelope& envelope) {
    if (envelope.schema_version != 1 || envelope.contract != kHistoryDetailContract ||
        envelope.session_id == core::Uuid{} || envelope.lap_id == core::Uuid{} ||
        envelope.session_id == envelope.lap_id || !core::is_lower_hex_sha256(envelope.metadata_sha256)) {
        return std::unexpected(LapReadFailure::invalid_data);
    }
    ZV_TRY(check_json_limits(envelope.metadata_json, kMaxHistoryPayloadBytes, kMaxHistoryPayloadDepth));
    // Any change of bytes counts, even added spaces that leave the JSON meaning the same.
    if (core::sha256_hex(envelope.metadata_json) != envelope.metadata_sha256) {
        return std::unexpected(LapReadFailure::content_changed);
    }
    auto payload = read_historical_detail_payload(envelope.metadata_json);
    if (!payload || !validate_historical_lap_page(*payload, envelope.lap_id)) {
        return std::unexpected(LapReadFailure::invalid_data);
    }
    // The parse result carries a different error type, so the payload is moved out into a new
    // expected.
    return std::move(*payload);
}

// ---- history metadata documents ---------------------------------------------

namespace {

// Local documents have no owner and no revision. Cloud documents need an owner, and with a lap
// they need a well-formed revision too. In both cases a session and a lap can't share one id.
bool is_document_header_valid(const HistoricalMetadataEnvelope& d) {
    if (d.schema_version != 1 || d.contract != kHistoryMetadataContract) return false;
    if (!core::is_lower_hex_sha256(d.inventory_sha256) || !core::is_lower_hex_sha256(d.metadata_sha256)) return false;
    if (d.session_id == core::Uuid{}) return false;
    if (d.lap_id && (*d.lap_id == core::Uuid{} || *d.lap_id == d.session_id)) return false;
    // A revision belongs to a selected lap, so one without a lap is refused for either source.
    if (!d.lap_id && d.metadata_revision) return false;
    if (d.source == HistorySource::local) return !d.owner_id && !d.metadata_revision;
    if (!d.owner_id || *d.owner_id == core::Uuid{}) return false;
    return !d.lap_id || (d.metadata_revision && is_metadata_revision_stamp(*d.metadata_revision));
}

}  // namespace

bool is_metadata_revision_stamp(std::string_view text) {
    // The length fixes the form to microseconds in UTC: 19 characters up to the seconds, a dot,
    // six digits and the Z make 27. A valid timestamp with milliseconds has 24 and is refused.
    return text.size() == 27 && text.back() == 'Z' && core::parse_rfc3339(text).has_value();
}

std::expected<HistoricalMetadataPayload, LapReadFailure> validate_history_metadata_document(
    const HistoricalMetadataEnvelope& document) {
    if (!is_document_header_valid(document)) return std::unexpected(LapReadFailure::invalid_data);
    ZV_TRY(check_json_limits(document.metadata_json, kMaxHistoryPayloadBytes, kMaxHistoryPayloadDepth));
    if (core::sha256_hex(document.metadata_json) != document.metadata_sha256) {
        return std::unexpected(LapReadFailure::content_changed);
    }
    auto payload = read_historical_metadata_payload(document.metadata_json);
    // The minimum total is 0 here, so a session without laps is valid as long as no lap is
    // selected. Ids have to ascend, which also rules out duplicates.
    if (!payload || !is_consistent_page(payload->lap_inventory, 0) || lap_ids_out_of_order(payload->lap_inventory.laps)) {
        return std::unexpected(LapReadFailure::invalid_data);
    }
    for (const DetailLapEntry& entry : payload->lap_inventory.laps) {
        if (!is_valid_historical_lap_entry(entry)) return std::unexpected(LapReadFailure::invalid_data);
    }
    // Both or neither must be present. The call below relies on this when it dereferences
    // document.lap_id after testing just the payload's lap.
    if (payload->selected_lap.has_value() != document.lap_id.has_value()) {
        return std::unexpected(LapReadFailure::invalid_data);
    }
    if (payload->selected_lap &&
        !lap_page_holds(payload->session, payload->lap_inventory, *payload->selected_lap, *document.lap_id)) {
        return std::unexpected(LapReadFailure::invalid_data);
    }
    return std::move(*payload);
}

// Compares the envelope with what was asked for, then validates the whole document. The comparison
// comes first because it is cheap, and a mismatch there is reported as content_changed without
// hashing or parsing the payload.
std::expected<void, LapReadFailure> metadata_envelope_matches_request(const HistoricalMetadataEnvelope& document,
                                                                      const HistoryMetadataRequest& request) {
    bool same = document.session_id == request.session_id && document.lap_id == request.lap_id &&
                document.sim == request.sim && document.source == request.source;
    // The owner is compared for cloud requests alone, since a valid local document has none.
    if (request.source == HistorySource::cloud) same = same && document.owner_id == request.scope.owner_id;
    // The two expectations are optional; one that isn't given places no demand on the document.
    if (request.expected_inventory_sha256) {
        same = same && *request.expected_inventory_sha256 == document.inventory_sha256;
    }
    if (request.expected_metadata_revision) {
        // Compares optionals, so a document without a revision doesn't match a request that
        // expects one.
        same = same && document.metadata_revision == request.expected_metadata_revision;
    }
    if (!same) return std::unexpected(LapReadFailure::content_changed);
    auto payload = ZV_TRY(validate_history_metadata_document(document));
    // The offset is stored inside the payload and not in the envelope, so it can't be compared
    // until the payload has been parsed.
    if (payload.lap_inventory.offset != request.inventory_offset) return std::unexpected(LapReadFailure::invalid_data);
    return {};
}

}  // namespace zv::telemetry
