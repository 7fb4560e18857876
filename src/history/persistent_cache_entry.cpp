/*
 * Turns an entry's header into JSON text and back, and derives the entry's file name from its
 * identity and payload hash. The identity is written by hand in a fixed key order because the same
 * text goes into both the header and the hash behind the name. Changing a key, the order or the
 * form of a value therefore changes the names, and entries already stored would no longer match
 * theirs. Parsing goes from strict JSON through the record readers to checks across fields, and
 * hands out a header only when all of them pass.
 */
#include "history/persistent_cache_entry.hpp"

#include "core/hash.hpp"
#include "core/json.hpp"
#include "core/utf8.hpp"

#include <array>
#include <utility>

namespace zv::history::persistent_cache {

namespace {

// Texts are written only when they are valid UTF-8: the writer would replace
// a bad byte, and an entry's name must come from the exact text.
bool append_cache_text(std::string& out, std::string_view text) {
    if (!core::is_valid_utf8(text)) return false;
    core::append_json_string(out, text);
    return true;
}

// The text is added without escaping, since a UUID's text consists of hexadecimal digits and
// hyphens.
void append_uuid_text(std::string& out, const core::Uuid& id) {
    out += '"';
    out += id.to_string();
    out += '"';
}

// A canonical identifier: lower-case hyphenated text of a UUID that is not nil.
std::optional<core::Uuid> read_canonical_uuid(const core::Json& value) {
    const auto* text = value.get_ptr<const std::string*>();
    if (text == nullptr) return std::nullopt;
    auto id = core::parse_uuid(*text);
    // Comparing with the text written back leaves one accepted spelling for each UUID. An
    // upper-case form is refused even if the parser takes it, so the text read is the same text
    // that is hashed for the file name.
    if (!id || *id == core::Uuid{} || id->to_string() != *text) return std::nullopt;
    return id;
}

// The outer optional tells whether the value was well formed, the inner one whether there is an
// id. A missing key and a JSON null both give a present outer and an empty inner value; a
// malformed id empties the outer one.
std::optional<std::optional<core::Uuid>> read_nullable_uuid(const core::Json* value) {
    if (value == nullptr || value->is_null()) return std::optional<core::Uuid>{};
    auto id = read_canonical_uuid(*value);
    if (!id) return std::nullopt;
    return std::optional<core::Uuid>(*id);
}

// Uses the same two levels as read_nullable_uuid. An empty string stays a value of its own and is
// not turned into null.
std::optional<std::optional<std::string>> read_nullable_text(const core::Json* value) {
    if (value == nullptr || value->is_null()) return std::optional<std::string>{};
    const auto* text = value->get_ptr<const std::string*>();
    if (text == nullptr) return std::nullopt;
    return std::optional<std::string>(*text);
}

constexpr std::array<std::string_view, 2> kOwnerVerifiedFields{"kind", "owner_id"};
// These keys must stay in step with the ones serialize_identity writes; a field added on one side
// needs the other side too.
constexpr std::array<std::string_view, 9> kIdentityFields{
    "scopeOwner", "environment", "workspace", "source", "owner", "session", "lap", "sim", "metadataRevision"};
constexpr std::array<std::string_view, 7> kHeaderFields{"schemaVersion",   "identity",        "compressedSha256",
                                                        "decodedSha256",   "compressedBytes", "versionEvidence",
                                                        "unitsContract"};

std::optional<std::optional<core::Uuid>> read_lap_owner(const core::Json& value) {
    auto record = core::Record::read(value, {.name = "Owner", .fields = kOwnerVerifiedFields, .allow_array = false});
    if (!record) return std::nullopt;
    auto kind = record->get<std::string_view>("kind");
    if (!kind) return std::nullopt;
    const core::Json* owner_id = record->find("owner_id");
    if (*kind == "legacyUnknown") {
        // An unknown owner must not come with an id, and a verified owner must have one, so the
        // two kinds cannot be mixed up.
        if (owner_id != nullptr) return std::nullopt;
        return std::optional<core::Uuid>{};
    }
    if (*kind != "verified" || owner_id == nullptr) return std::nullopt;
    auto id = read_canonical_uuid(*owner_id);
    if (!id) return std::nullopt;
    return std::optional<core::Uuid>(*id);
}

std::optional<Identity> read_identity(const core::Json& value) {
    auto record = core::Record::read(value, {.name = "Identity", .fields = kIdentityFields, .allow_array = false});
    if (!record) return std::nullopt;
    Identity identity;
    auto scope_owner = read_nullable_uuid(record->find("scopeOwner"));
    auto environment = record->get<std::string>("environment");
    auto source = record->get<std::string_view>("source");
    auto sim = record->get<std::string_view>("sim");
    auto revision = read_nullable_text(record->find("metadataRevision"));
    // This tests the outer level of the nullable fields, so a null scopeOwner or metadataRevision
    // passes while one of the wrong type does not.
    if (!scope_owner || !environment || !source || !sim || !revision) return std::nullopt;
    identity.scope_owner = *scope_owner;
    identity.environment = std::move(*environment);
    if (*source == "cloud") {
        identity.source = Source::cloud;
    } else if (*source == "local") {
        identity.source = Source::local;
    } else {
        return std::nullopt;
    }
    const auto parsed_sim = core::parse_simulator_kind(*sim);
    if (!parsed_sim) return std::nullopt;
    identity.sim = *parsed_sim;
    identity.metadata_revision = std::move(*revision);
    // The three required ids share one loop that pairs each key with its destination. A failure
    // part way leaves some of them filled, which does no harm because the local identity is then
    // dropped.
    const std::array<std::pair<std::string_view, core::Uuid*>, 3> ids{
        {{"workspace", &identity.workspace}, {"session", &identity.session}, {"lap", &identity.lap}}};
    for (const auto& [key, slot] : ids) {
        const core::Json* found = record->find(key);
        if (found == nullptr) return std::nullopt;
        auto id = read_canonical_uuid(*found);
        if (!id) return std::nullopt;
        *slot = *id;
    }
    const core::Json* owner = record->find("owner");
    if (owner == nullptr) return std::nullopt;
    auto lap_owner = read_lap_owner(*owner);
    if (!lap_owner) return std::nullopt;
    identity.owner = *lap_owner;
    return identity;
}

}  // namespace

std::string_view cache_fault_text(CacheFault fault) {
    switch (fault) {
        case CacheFault::scope_changed: return "scopeChanged";
        case CacheFault::unavailable: return "unavailable";
        case CacheFault::invalid_entry: return "invalidEntry";
        case CacheFault::unsupported_entry: return "unsupportedEntry";
        case CacheFault::misplaced_entry: return "misplacedEntry";
        case CacheFault::over_limit: return "overLimit";
        case CacheFault::cancelled: return "cancelled";
        case CacheFault::deadline: return "deadline";
        case CacheFault::io_failure: return "ioFailure";
    }
    // Reached only for a value outside the enumerators. The switch has no default label, so
    // compilers can warn when a new fault lacks a text.
    return "ioFailure";
}

// On false, `out` may already hold part of the object, so the caller must discard it, as both
// callers here do.
bool serialize_identity(std::string& out, const Identity& identity) {
    out += "{\"scopeOwner\":";
    if (identity.scope_owner) {
        append_uuid_text(out, *identity.scope_owner);
    } else {
        out += "null";
    }
    out += ",\"environment\":";
    if (!append_cache_text(out, identity.environment)) return false;
    out += ",\"workspace\":";
    append_uuid_text(out, identity.workspace);
    // Any source other than cloud is written as local, so a new Source value needs its own branch
    // here and in read_identity.
    out += identity.source == Source::cloud ? ",\"source\":\"cloud\"" : ",\"source\":\"local\"";
    if (identity.owner) {
        out += ",\"owner\":{\"kind\":\"verified\",\"owner_id\":";
        append_uuid_text(out, *identity.owner);
        out += '}';
    } else {
        // An absent owner is written as a kind of its own and not as null, because read_lap_owner
        // expects an object in both cases.
        out += ",\"owner\":{\"kind\":\"legacyUnknown\"}";
    }
    out += ",\"session\":";
    append_uuid_text(out, identity.session);
    out += ",\"lap\":";
    append_uuid_text(out, identity.lap);
    out += ",\"sim\":\"";
    // The text goes between the quotes without escaping, so simulator_kind_text must return
    // nothing that JSON would need escaped.
    out += core::simulator_kind_text(identity.sim);
    out += "\",\"metadataRevision\":";
    if (identity.metadata_revision) {
        if (!append_cache_text(out, *identity.metadata_revision)) return false;
    } else {
        out += "null";
    }
    out += '}';
    return true;
}

// The texts are tested for UTF-8 only. The schema number, the form of the hashes, the payload size
// and the units are checked when parse_cache_header reads the text back.
std::expected<std::string, CacheFault> serialize_cache_header(const Header& header) {
    std::string out = "{\"schemaVersion\":";
    out += std::to_string(header.schema_version);
    out += ",\"identity\":";
    if (!serialize_identity(out, header.identity)) return std::unexpected(CacheFault::invalid_entry);
    out += ",\"compressedSha256\":";
    if (!append_cache_text(out, header.compressed_sha256)) return std::unexpected(CacheFault::invalid_entry);
    out += ",\"decodedSha256\":";
    if (!append_cache_text(out, header.decoded_sha256)) return std::unexpected(CacheFault::invalid_entry);
    out += ",\"compressedBytes\":";
    out += std::to_string(header.compressed_bytes);
    out += ",\"versionEvidence\":\"";
    out += telemetry::version_evidence_text(header.version_evidence);
    out += "\",\"unitsContract\":";
    if (header.units_contract) {
        if (!append_cache_text(out, *header.units_contract)) return std::unexpected(CacheFault::invalid_entry);
    } else {
        out += "null";
    }
    out += '}';
    return out;
}

std::expected<Header, CacheFault> parse_cache_header(std::string_view text) {
    constexpr auto invalid = CacheFault::invalid_entry;
    // The text written above nests three objects deep, header, identity and owner, which stays
    // within the depth limit.
    auto json = core::parse_strict(text, {.max_bytes = kMaxHeaderBytes, .max_depth = 4});
    if (!json) return std::unexpected(invalid);
    auto record = core::Record::read(*json, {.name = "Header", .fields = kHeaderFields, .allow_array = false});
    if (!record) return std::unexpected(invalid);
    Header header;
    auto schema = record->get<std::uint8_t>("schemaVersion");
    auto compressed = record->get<std::string>("compressedSha256");
    auto decoded = record->get<std::string>("decodedSha256");
    auto bytes = record->get<std::uint64_t>("compressedBytes");
    auto units = read_nullable_text(record->find("unitsContract"));
    const core::Json* identity_json = record->find("identity");
    const core::Json* evidence_json = record->find("versionEvidence");
    if (!schema || !compressed || !decoded || !bytes || !units || identity_json == nullptr ||
        evidence_json == nullptr) {
        return std::unexpected(invalid);
    }
    auto identity = read_identity(*identity_json);
    auto evidence = telemetry::read_version_evidence(*evidence_json);
    if (!identity || !evidence) return std::unexpected(invalid);
    // The schema number is judged after the fields have been read, so an entry of another schema
    // gives unsupported_entry only if its fields still have this shape; otherwise it is
    // invalid_entry.
    if (*schema != 1) return std::unexpected(CacheFault::unsupported_entry);
    if (!core::is_lower_hex_sha256(*compressed) || !core::is_lower_hex_sha256(*decoded)) return std::unexpected(invalid);
    // The readers depend on this cap when they add up the file size and reserve memory for the
    // payload.
    if (*bytes > kMaxPayloadBytes) return std::unexpected(invalid);
    const auto expected_units = expected_units_contract(*evidence);
    // Presence is compared first and the value second, so neither optional is read while empty.
    // With explicit_v2, a null unitsContract fails the first test and a different text fails the
    // second; with other evidence, any text fails the first.
    if (expected_units.has_value() != units->has_value() || (expected_units && **units != *expected_units)) {
        return std::unexpected(invalid);
    }
    header.schema_version = *schema;
    header.identity = std::move(*identity);
    header.compressed_sha256 = std::move(*compressed);
    header.decoded_sha256 = std::move(*decoded);
    header.compressed_bytes = *bytes;
    header.version_evidence = *evidence;
    header.units_contract = std::move(*units);
    return header;
}

std::optional<std::string_view> expected_units_contract(telemetry::VersionEvidence evidence) {
    if (evidence == telemetry::VersionEvidence::explicit_v2) return kUnitsContract;
    return std::nullopt;
}

std::expected<std::string, CacheFault> cache_entry_file_name(const Identity& identity,
                                                             std::string_view compressed_sha256) {
    // The hashed text is a JSON array of the form [1,{identity},"hash"]. Since the payload hash is
    // part of it, the same identity with another payload gets another name. The 1 is fixed here
    // and is not taken from a header's schema_version.
    std::string text = "[1,";
    if (!serialize_identity(text, identity)) return std::unexpected(CacheFault::invalid_entry);
    text += ',';
    if (!append_cache_text(text, compressed_sha256)) return std::unexpected(CacheFault::invalid_entry);
    text += ']';
    return core::sha256_hex(text) + ".lap";
}

bool is_entry_file_name(std::string_view name) {
    // The 64 hash digits and the four characters of the extension make 68. The length is tested
    // first, so the substring covers exactly the part before the extension.
    return name.size() == 68 && name.ends_with(".lap") && core::is_lower_hex_sha256(name.substr(0, 64));
}

bool is_temp_file_name(std::string_view name) {
    // Five characters of prefix, 36 of UUID text and five of suffix make 46, which places the UUID
    // at offset 5.
    if (name.size() != 46 || !name.starts_with(".tmp-") || !name.ends_with(".part")) return false;
    const std::string_view middle = name.substr(5, 36);
    const auto id = core::parse_uuid(middle);
    // The text must be the UUID's canonical form, as new_temp_file_name writes it. A name that
    // merely looks similar counts as foreign and is not deleted as a leftover.
    return id && *id != core::Uuid{} && id->to_string() == middle;
}

// The form must keep matching is_temp_file_name; otherwise a leftover file would make
// take_cache_inventory and clear_analysis_cache fail with unavailable.
std::string new_temp_file_name() { return ".tmp-" + core::new_uuid_v4().to_string() + ".part"; }

bool identity_differs(const Identity& a, const Identity& b) { return !(a == b); }

}  // namespace zv::history::persistent_cache
