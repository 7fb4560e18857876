/*
 * Turns the HTTP reply for one lap into a CloudAnalysisLapReply, refusing it unless headers,
 * metadata, generation head, companion and blob digest agree with each other and with the request.
 * read_analysis_lap_reply leads: it checks the headers first, then the body's size, then splits a
 * framed body into companion and blob, and matches the blob's digest last. ArrivingBlobDigest can
 * do the hashing during the download: take is called as the body grows, then digest_of once, then
 * take_arrived for bytes it kept. The decoded digest needs the blob decoded and is checked
 * separately by verify_blob_digests, and recheck_historical_detail tests a detail document again
 * under a later scope and budget.
 */
#include "sync/reads/analysis_lap_reply.hpp"

#include "core/base64url.hpp"
#include "core/hash.hpp"
#include "core/try.hpp"
#include "core/utf8.hpp"
#include "telemetry/analysis_catalogue.hpp"
#include "telemetry/historical_lap.hpp"
#include "telemetry/wire_uuid.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <system_error>
#include <utility>
#include <vector>

namespace zv::sync {

namespace {

using Failure = AnalysisLapFailure;

// One hour, inclusive, as the upper bound of both lap times in the metadata.
constexpr std::uint64_t kMaxLapTimeMs = 3'600'000;

// Every value of a header, in the order received.
std::vector<std::string_view> lap_header_values(const HeaderList& headers, std::string_view name) {
    // The views point into the caller's header list, which must outlive them.
    std::vector<std::string_view> values;
    for (const auto& [key, value] : headers) {
        if (key.size() == name.size() && core::ascii_lower(key) == core::ascii_lower(name)) values.push_back(value);
    }
    return values;
}

// Tabs and visible ASCII only.
bool is_lap_header_text(std::string_view text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return false;
    }
    return true;
}

// Exactly one value, equal to `expected`.
bool single_lap_header_is(const HeaderList& headers, std::string_view name, std::string_view expected) {
    // A missing or repeated header fails in the same way as a wrong value.
    const auto values = lap_header_values(headers, name);
    return values.size() == 1 && values[0] == expected;
}

// Gives functions with different expected types one way to return a failure.
std::unexpected<Failure> lap_failure(Failure failure) { return std::unexpected(failure); }

// The companion's length a framed body states in its first four bytes
// (big-endian); the caller guarantees they are there.
std::uint32_t stated_frame_length(std::string_view body) {
    std::uint32_t length = 0;
    // The bytes 00 00 01 02 give 258. The cast matters where char is signed: a byte from 0x80 up
    // would otherwise be sign-extended and set all the higher bits.
    for (std::size_t i = 0; i < 4; ++i) length = (length << 8U) | static_cast<unsigned char>(body[i]);
    return length;
}

Failure budget_failure(telemetry::LapReadFailure failure) { return telemetry::analysis_lap_failure_of(failure); }

constexpr std::array<std::string_view, 11> kLapMetadataFields{
    "schemaVersion",    "ownerId",           "sessionId", "lapId",           "sim",            "metadataRevision",
    "derivedLapTimeMs", "officialLapTimeMs", "simClean",  "analysisVersion", "companionSha256"};
// Ten of the eleven fields: companionSha256, the last, is the one read as optional.
constexpr core::RecordShape kLapMetadataShape{.name = "CloudLapMetadata", .fields = kLapMetadataFields,
                                              .min_elements = 10};

// The simulator stays text here so that decode_cloud_lap_metadata can judge an unknown name
// together with the other values.
struct RawLapMetadata {
    CloudLapMetadata metadata;
    std::string sim;
};

// Stores a field that was read; false for one that was not.
template <class T>
bool take_lap_field(std::expected<T, core::JsonError> read, T& out) {
    if (!read) return false;
    out = std::move(*read);
    return true;
}

// Checks shape and types; ranges, identity and revision are left to decode_cloud_lap_metadata.
std::optional<RawLapMetadata> parse_lap_metadata(const core::Json& json) {
    auto record = core::Record::read(json, kLapMetadataShape);
    if (!record) return std::nullopt;
    RawLapMetadata raw;
    auto& m = raw.metadata;
    const auto uuid_field = [&record](std::string_view name, core::Uuid& out) {
        auto value = record->require(name);
        return value && take_lap_field(read_cloud_uuid(**value), out);
    };
    // The chain stops at the first field that cannot be read, and the partly filled record is then
    // dropped.
    if (!take_lap_field(record->get<std::uint8_t>("schemaVersion"), m.schema_version) ||
        !uuid_field("ownerId", m.owner_id) || !uuid_field("sessionId", m.session_id) ||
        !uuid_field("lapId", m.lap_id) || !take_lap_field(record->get<std::string>("sim"), raw.sim) ||
        !take_lap_field(record->get<std::string>("metadataRevision"), m.metadata_revision) ||
        !take_lap_field(record->get_nullable<std::uint64_t>("derivedLapTimeMs"), m.derived_lap_time_ms) ||
        !take_lap_field(record->get_nullable<std::uint64_t>("officialLapTimeMs"), m.official_lap_time_ms) ||
        !take_lap_field(record->get_nullable<bool>("simClean"), m.sim_clean) ||
        !take_lap_field(record->get_nullable<std::uint64_t>("analysisVersion"), m.analysis_version) ||
        !take_lap_field(record->get_optional<std::string>("companionSha256"), m.companion_sha256)) {
        return std::nullopt;
    }
    return raw;
}

// An absent time passes. Of those present, 0 and 3,600,001 fail while 1 and 3,600,000 pass.
bool lap_time_in_range(const std::optional<std::uint64_t>& ms) { return !ms || (*ms >= 1 && *ms <= kMaxLapTimeMs); }

constexpr std::array<std::string_view, 3> kEnvelopeFields{"schemaVersion", "contract", "head"};
constexpr core::RecordShape kEnvelopeShape{.name = "Envelope", .fields = kEnvelopeFields};

constexpr std::array<std::string_view, 12> kGenerationFields{
    "schemaVersion",    "contract",      "codec",         "generationId",         "sessionId",
    "lapId",            "analysisVersion", "compressedSha256", "decodedSha256", "sourceMetadataSha256",
    "cornerSnapshotSha256", "state"};
constexpr core::RecordShape kGenerationShape{.name = "CompletedGeneration", .fields = kGenerationFields};

// The head's identifiers go through the stricter wire parser, not through read_cloud_uuid as the
// metadata's do.
std::optional<core::Uuid> wire_generation_field(const core::Record& record, std::string_view name) {
    auto text = record.get<std::string_view>(name);
    if (!text) return std::nullopt;
    auto parsed = parse_wire_generation_uuid(*text);
    if (!parsed) return std::nullopt;
    return *parsed;
}

// A head that reads and holds the constant texts and the four digests.
std::optional<CompletedGeneration> parse_completed_generation(const core::Json& json) {
    auto record = core::Record::read(json, kGenerationShape);
    if (!record) return std::nullopt;
    auto schema = record->get<std::uint8_t>("schemaVersion");
    auto contract = record->get<std::string_view>("contract");
    auto codec = record->get<std::string_view>("codec");
    auto state = record->get<std::string_view>("state");
    if (!schema || *schema != 1 || !contract || *contract != kCornerSnapshotContract || !codec ||
        *codec != "serde-json-compact-v1" || !state || *state != "completed") {
        return std::nullopt;
    }
    // The identifiers are only parsed here. Whether they name the requested lap is decided in
    // generation_matches_request.
    CompletedGeneration generation;
    auto generation_id = wire_generation_field(*record, "generationId");
    auto session_id = wire_generation_field(*record, "sessionId");
    auto lap_id = wire_generation_field(*record, "lapId");
    if (!generation_id || !session_id || !lap_id) return std::nullopt;
    generation.generation_id = *generation_id;
    generation.session_id = *session_id;
    generation.lap_id = *lap_id;
    // Version 0 is refused, so a head that parses has a version of at least 1 to compare with the
    // metadata.
    if (!take_lap_field(record->get<std::uint32_t>("analysisVersion"), generation.analysis_version) ||
        generation.analysis_version == 0) {
        return std::nullopt;
    }
    // Each field name is paired with the member it fills, so the loop holds all four to the same
    // rule of a lower-case hex SHA-256.
    const std::pair<std::string_view, std::string*> digests[] = {
        {"compressedSha256", &generation.compressed_sha256},
        {"decodedSha256", &generation.decoded_sha256},
        {"sourceMetadataSha256", &generation.source_metadata_sha256},
        {"cornerSnapshotSha256", &generation.corner_snapshot_sha256},
    };
    for (const auto& [name, out] : digests) {
        if (!take_lap_field(record->get<std::string>(name), *out) || !core::is_lower_hex_sha256(*out)) {
            return std::nullopt;
        }
    }
    return generation;
}

// Exact only up to the largest signed 64-bit value. decode_cloud_lap_metadata keeps its numbers
// far below that: lap times up to one hour and analysis versions under 2^32.
std::optional<std::int64_t> signed_of(const std::optional<std::uint64_t>& value) {
    if (!value) return std::nullopt;
    return static_cast<std::int64_t>(*value);
}

// The companion's own rules; its session, lap and simulator are the
// request's; its own lap entry agrees with the metadata; no entry carries
// the digests or the version evidence that only the blob can give.
bool companion_agrees(const HistoricalCompanionDto& companion, const CloudLapMetadata& metadata,
                      const AnalysisLapRequest& request) {
    if (!validate_historical_companion(companion) || companion.session_id != request.session_id ||
        companion.lap_id != request.lap_id || companion.sim != request.sim) {
        return false;
    }
    // Stays null when no entry names the lap; the final condition tests that before reading any
    // member.
    const telemetry::HistoricalLapDto* own = nullptr;
    for (const auto& lap : companion.laps) {
        if (lap.compressed_sha256 || lap.decoded_sha256 || lap.version_evidence) return false;
        if (lap.lap_id == companion.lap_id) own = &lap;
    }
    // Lap times are at most 3,600,000 ms here, so the conversion is exact.
    return own != nullptr && own->derived_lap_time_ms == signed_of(metadata.derived_lap_time_ms) &&
           own->official_lap_time_ms == signed_of(metadata.official_lap_time_ms) &&
           own->sim_clean == metadata.sim_clean && own->analysis_version == signed_of(metadata.analysis_version);
}

constexpr std::array<std::string_view, 2> kDetailFrameFields{"companion", "viewer"};
constexpr core::RecordShape kDetailFrameShape{.name = "DetailFrame", .fields = kDetailFrameFields};

// The companion JSON of a reply with history detail: the companion and the
// detail document, the document checked and opened, its inventory page the
// one asked for and its selected lap the companion's entry of the lap.
std::expected<std::pair<HistoricalCompanionDto, telemetry::HistoricalDetailEnvelope>, AnalysisLapFailure>
read_detail_frame(std::string_view text, const CloudLapMetadata& metadata, const AnalysisLapRequest& request,
                  std::uint64_t inventory_offset) {
    // The limits are tested on the raw text, so an oversized document is refused as too_large
    // before the parser builds anything from it.
    if (!telemetry::check_json_limits(text, kMaxLapCompanionBytes, 32)) return lap_failure(Failure::too_large);
    auto json = core::parse_strict(text);
    if (!json) return lap_failure(Failure::invalid_data);
    auto record = core::Record::read(*json, kDetailFrameShape);
    if (!record) return lap_failure(Failure::invalid_data);
    auto companion_json = record->require("companion");
    if (!companion_json) return lap_failure(Failure::invalid_data);
    // A backend that answers the detail contract but sends no document does
    // not serve this version of the detail read.
    const core::Json* viewer_json = record->find("viewer");
    if (viewer_json == nullptr) return lap_failure(Failure::unsupported_version);
    auto companion = deserialize_historical_companion(**companion_json);
    auto viewer = telemetry::read_historical_detail_envelope(*viewer_json);
    // A viewer that is present but unreadable is invalid data, unlike the missing one above.
    if (!companion || !viewer) return lap_failure(Failure::invalid_data);
    // This check opens the document itself but returns no payload, so it is opened again below for
    // its inventory page and selected lap.
    ZV_TRY(check_historical_detail(*viewer, metadata, request));
    auto payload = telemetry::open_historical_detail(*viewer);
    if (!payload) return lap_failure(telemetry::analysis_lap_failure_of(payload.error()));
    const auto& selected = payload->selected_lap;
    const auto own = std::find_if(companion->laps.begin(), companion->laps.end(),
                                  [&request](const auto& lap) { return lap.lap_id == request.lap_id; });
    // The test for a missing entry must come before the member comparisons, which dereference it.
    // The offset test refuses a wrong page: one starting at 0 does not answer a request for offset
    // 50.
    if (payload->lap_inventory.offset != inventory_offset || own == companion->laps.end() ||
        own->measurement_valid != selected.measurement_valid || own->is_out_lap != selected.is_out_lap ||
        own->is_in_lap != selected.is_in_lap || own->track_coverage_pct != selected.track_coverage_pct ||
        own->chronology != selected.chronology) {
        return lap_failure(Failure::invalid_data);
    }
    return std::pair{std::move(*companion), std::move(*viewer)};
}

}  // namespace

std::expected<void, AnalysisLapFailure> check_historical_detail(const telemetry::HistoricalDetailEnvelope& envelope,
                                                                const CloudLapMetadata& metadata,
                                                                const AnalysisLapRequest& request) {
    // The owner has to be the same in three places: the document, the request's scope and the
    // reply's metadata. A document or a scope without an owner is refused.
    if (!envelope.owner_id || !request.scope.owner_id || *envelope.owner_id != *request.scope.owner_id ||
        *envelope.owner_id != metadata.owner_id || envelope.session_id != request.session_id ||
        envelope.lap_id != request.lap_id || envelope.sim != request.sim) {
        return lap_failure(Failure::invalid_data);
    }
    auto payload = telemetry::open_historical_detail(envelope);
    if (!payload) return lap_failure(telemetry::analysis_lap_failure_of(payload.error()));
    const auto& selected = payload->selected_lap;
    // The document's selected lap must repeat the metadata's values. The comparisons are between
    // optionals, so an absent value matches only an absent one and is never taken for zero.
    if (selected.derived_lap_time_ms != signed_of(metadata.derived_lap_time_ms) ||
        selected.official_lap_time_ms != signed_of(metadata.official_lap_time_ms) ||
        selected.sim_clean != metadata.sim_clean ||
        (selected.analysis_version ? std::optional<std::uint64_t>(*selected.analysis_version) : std::nullopt) !=
            metadata.analysis_version) {
        return lap_failure(Failure::invalid_data);
    }
    return {};
}

std::expected<void, telemetry::LapReadFailure> recheck_historical_detail(
    const telemetry::HistoricalDetailEnvelope& envelope, const core::OwnerScope& verified_scope,
    const telemetry::ReadBudget& verified_budget, const AnalysisLapRequest& request,
    const telemetry::ReadBudget& budget) {
    // Two budgets count: the one of the present request and the one the document was verified
    // under. If either is spent the recheck fails before anything is compared.
    if (auto spent = telemetry::check_read_budget(budget); !spent) return spent;
    if (auto spent = telemetry::check_read_budget(verified_budget); !spent) return spent;
    const auto& scope = request.scope;
    // A difference in epoch, owner, environment or workspace means the account scope moved on,
    // which is reported apart from a document that does not fit the request.
    if (verified_scope.account_epoch != scope.account_epoch || verified_scope.owner_id != scope.owner_id ||
        verified_scope.environment != scope.environment || verified_scope.workspace_id != scope.workspace_id ||
        !core::is_valid_owner_scope(scope)) {
        return std::unexpected(telemetry::LapReadFailure::scope_changed);
    }
    // The optionals are compared whole, so by this test a document without an owner fits a
    // verified scope without one, whereas check_historical_detail demands an owner.
    if (envelope.owner_id != verified_scope.owner_id || envelope.session_id != request.session_id ||
        envelope.lap_id != request.lap_id || envelope.sim != request.sim ||
        (verified_scope.owner_id && envelope.owner_id != scope.owner_id)) {
        return std::unexpected(telemetry::LapReadFailure::invalid_data);
    }
    // The opened payload is thrown away; opening it is the check. As that takes time, the budget
    // is asked once more afterwards.
    ZV_TRY(telemetry::open_historical_detail(envelope));
    return telemetry::check_read_budget(budget);
}

std::expected<core::Uuid, core::JsonError> read_cloud_uuid(const core::Json& value) {
    auto text = ZV_TRY(core::read_string(value));
    auto parsed = core::parse_uuid(text);
    if (!parsed) return std::unexpected(core::invalid_value(value, "a UUID"));
    return *parsed;
}

// Stricter than core::parse_uuid: the text must be canonical and the version and variant bits must
// be valid.
std::expected<core::Uuid, std::string> parse_wire_generation_uuid(std::string_view text) {
    auto parsed = core::parse_uuid(text);
    if (!parsed || !telemetry::is_canonical_uuid_text(text)) return std::unexpected(std::string(telemetry::kInvalidUuid));
    // The version is the high half of byte 6 and the variant the top two bits of byte 8. A byte 6
    // of 0x47 gives version 4; a byte 8 of 0xA1 gives binary 10 and passes, while 0xC1 gives 11
    // and fails. The all-zero UUID has version 0 and is refused.
    const auto version = parsed->bytes[6] >> 4;
    const auto variant = parsed->bytes[8] >> 6;
    if (version < 1 || version > 8 || variant != 0b10) return std::unexpected(std::string(telemetry::kInvalidUuid));
    return *parsed;
}

std::expected<CloudLapMetadata, AnalysisLapFailure> decode_cloud_lap_metadata(std::string_view header,
                                                                              const AnalysisLapRequest& request) {
    // The encoded length is bounded before decoding and the decoded length before parsing, so
    // neither step works on unbounded input.
    if (header.size() > kMaxMetadataHeaderChars) return lap_failure(Failure::too_large);
    auto decoded = core::decode_base64url(header);
    if (!decoded || decoded->size() > kMaxMetadataJsonBytes) return lap_failure(Failure::invalid_data);
    auto json = core::parse_strict(*decoded, core::JsonLimits{.max_bytes = kMaxMetadataJsonBytes});
    if (!json) return lap_failure(Failure::invalid_data);
    auto raw = parse_lap_metadata(*json);
    if (!raw) return lap_failure(Failure::invalid_data);
    auto& m = raw->metadata;
    const auto sim = core::parse_simulator_kind(raw->sim);
    // Wrong identity, bad format and values out of range are all invalid_data. The analysis
    // version must fit in 32 bits because the generation head it is compared with holds a 32-bit
    // number.
    if (m.schema_version != 1 || !request.scope.owner_id || *request.scope.owner_id != m.owner_id ||
        m.session_id != request.session_id || m.lap_id != request.lap_id ||
        !telemetry::is_printable_label(m.metadata_revision) ||
        (m.companion_sha256 && !core::is_lower_hex_sha256(*m.companion_sha256)) ||
        (m.analysis_version && *m.analysis_version >= (std::uint64_t{1} << 32)) ||
        !lap_time_in_range(m.derived_lap_time_ms) || !lap_time_in_range(m.official_lap_time_ms) || !sim) {
        return lap_failure(Failure::invalid_data);
    }
    m.sim = *sim;
    // These values are well formed but not the ones asked for, hence metadata_changed and not
    // invalid_data. A request without an expected revision accepts any revision.
    if (m.sim != request.sim ||
        (request.expected_metadata_revision && *request.expected_metadata_revision != m.metadata_revision)) {
        return lap_failure(Failure::metadata_changed);
    }
    // The move is written out because m is a reference into raw; a plain return would copy the
    // record.
    return std::move(m);
}

std::expected<std::optional<CompletedGeneration>, AnalysisLapFailure> read_generation_envelope(
    const HeaderList& headers, const AnalysisLapRequest& request, const CloudLapMetadata& metadata) {
    // A missing contract or generation header means the backend does not serve this contract and
    // gives unsupported_version. A header that is there but repeated or malformed is invalid_data,
    // and one over its size limit is too_large.
    if (!single_lap_header_is(headers, kCornerSnapshotContractHeader, kCornerSnapshotContract)) {
        return lap_failure(Failure::unsupported_version);
    }
    const auto values = lap_header_values(headers, "x-divuved-analysis-generation");
    if (values.empty()) return lap_failure(Failure::unsupported_version);
    if (values.size() > 1 || !is_lap_header_text(values[0])) return lap_failure(Failure::invalid_data);
    if (values[0].size() > kMaxGenerationHeaderChars) return lap_failure(Failure::too_large);
    auto decoded = core::decode_base64url(values[0]);
    if (!decoded) return lap_failure(Failure::invalid_data);
    if (decoded->size() > kMaxGenerationJsonBytes) return lap_failure(Failure::too_large);
    auto json = core::parse_strict(*decoded, core::JsonLimits{.max_bytes = kMaxGenerationJsonBytes});
    if (!json) return lap_failure(Failure::invalid_data);
    auto envelope = core::Record::read(*json, kEnvelopeShape);
    if (!envelope) return lap_failure(Failure::invalid_data);
    auto schema = envelope->get<std::uint8_t>("schemaVersion");
    auto contract = envelope->get<std::string_view>("contract");
    auto head = envelope->require("head");
    if (!schema || *schema != 1 || !contract || *contract != kCornerSnapshotContract || !head) {
        return lap_failure(Failure::invalid_data);
    }
    std::optional<CompletedGeneration> generation;
    // A null head is a legal answer and leaves the generation empty. generation_matches_request
    // then accepts it only if the metadata names no analysis version either.
    if (!(*head)->is_null()) {
        generation = parse_completed_generation(**head);
        if (!generation) return lap_failure(Failure::invalid_data);
    }
    ZV_TRY(generation_matches_request(generation, request, metadata));
    return generation;
}

std::expected<void, AnalysisLapFailure> generation_matches_request(const std::optional<CompletedGeneration>& generation,
                                                                   const AnalysisLapRequest& request,
                                                                   const CloudLapMetadata& metadata) {
    // Head and metadata must agree that there is no analysis: a version in the metadata without a
    // generation is a contradiction.
    if (!generation) {
        if (metadata.analysis_version) return lap_failure(Failure::invalid_data);
        return {};
    }
    // The metadata's identifiers are compared again because verify_reply_blob_digest also comes
    // through here with a reply that is already built. An absent metadata version is unequal to
    // any number, so a head of version 3 fails against none just as against 2.
    if (generation->session_id != request.session_id || generation->lap_id != request.lap_id ||
        metadata.session_id != request.session_id || metadata.lap_id != request.lap_id ||
        generation->generation_id == core::Uuid{} || metadata.analysis_version != generation->analysis_version) {
        return lap_failure(Failure::invalid_data);
    }
    return {};
}

std::expected<void, AnalysisLapFailure> verify_reply_blob_digest(const CloudAnalysisLapReply& reply,
                                                                 const AnalysisLapRequest& request,
                                                                 std::string_view blob_sha256) {
    // An empty generation is ambiguous by itself. The flag tells a head that was read and found
    // null from an envelope that was not read at all.
    if (!reply.envelope_read) return lap_failure(Failure::unsupported_version);
    ZV_TRY(generation_matches_request(reply.generation, request, reply.metadata));
    // Without a generation there is no stated digest, and the blob is not compared with anything
    // here.
    if (reply.generation && reply.generation->compressed_sha256 != blob_sha256) {
        return lap_failure(Failure::content_changed);
    }
    return {};
}

std::expected<void, AnalysisLapFailure> verify_blob_digests(const CloudAnalysisLapReply& reply,
                                                            const AnalysisLapRequest& request,
                                                            std::string_view compressed_sha256,
                                                            std::string_view decoded_sha256) {
    // The compressed digest goes first, with the envelope and generation checks it brings, so the
    // decoded digest is compared only for a reply that passed those.
    if (auto compressed = verify_reply_blob_digest(reply, request, compressed_sha256); !compressed) return compressed;
    if (reply.generation && reply.generation->decoded_sha256 != decoded_sha256) {
        return lap_failure(Failure::content_changed);
    }
    return {};
}

std::expected<LapFrame, AnalysisLapFailure> split_analysis_lap_frame(std::string_view body,
                                                                     const CloudLapMetadata& metadata,
                                                                     const AnalysisLapRequest& request,
                                                                     std::optional<std::uint64_t> inventory_offset) {
    // At least four bytes must be there before stated_frame_length may read them, and the
    // subtraction below relies on it too.
    if (body.size() <= 3) return lap_failure(Failure::invalid_data);
    const std::uint32_t length = stated_frame_length(body);
    // A stated length of zero is reported with the same code as one above the limit.
    if (length == 0 || length > kMaxLapCompanionBytes) return lap_failure(Failure::too_large);
    // Written as a subtraction so that the stated length is not added to anything. In a body of
    // 104 bytes a stated 100 fits and leaves an empty blob; 101 is refused.
    if (body.size() - 4 < length) return lap_failure(Failure::invalid_data);
    const auto companion_text = body.substr(4, length);
    // The digest is checked on the raw companion text before any of it is parsed, so a text other
    // than the one the metadata names never reaches the JSON reader.
    if (!metadata.companion_sha256 || core::sha256_hex(companion_text) != *metadata.companion_sha256) {
        return lap_failure(Failure::content_changed);
    }
    // The blob is a view into the body and not a copy, so the frame must not outlive the response.
    LapFrame frame{{}, std::nullopt, body.substr(4 + length)};
    if (inventory_offset) {
        auto detailed = ZV_TRY(read_detail_frame(companion_text, metadata, request, *inventory_offset));
        frame.companion = std::move(detailed.first);
        frame.detail = std::move(detailed.second);
    } else {
        auto companion = deserialize_historical_companion(companion_text);
        if (!companion) return lap_failure(Failure::invalid_data);
        frame.companion = std::move(*companion);
    }
    if (!companion_agrees(frame.companion, metadata, request)) return lap_failure(Failure::invalid_data);
    // Asked after the companion has been accepted, so blob_missing is reported for a frame whose
    // companion did agree with the request.
    if (frame.blob.empty()) return lap_failure(Failure::blob_missing);
    if (frame.blob.size() > kMaxLapBlobBytes) return lap_failure(Failure::too_large);
    return frame;
}

namespace {

// The bytes of a text as one block copy (an element-wise copy from chars is
// several times slower for a blob of megabytes).
std::vector<std::uint8_t> byte_copy(std::string_view text) {
    const auto* first = reinterpret_cast<const std::uint8_t*>(text.data());
    return {first, first + text.size()};
}

}  // namespace

// From a megabyte on a blob is kept and decoded on helper threads: below it
// their start and join cost more than the work they would take over.
constexpr std::size_t kKeptFrom = 1'048'576;

// Without a budget of its own there is no cancel flag, and the deadline is the latest time the
// clock type can express.
ArrivingBlobDigest::ArrivingBlobDigest()
    : budget_{.cancel = {}, .deadline = core::MonotonicTime::max(), .clock = nullptr} {}

ArrivingBlobDigest::ArrivingBlobDigest(telemetry::ReadBudget budget) : budget_(std::move(budget)) {}

ArrivingBlobDigest::~ArrivingBlobDigest() = default;

// Needs start_ to be set. Whenever it returns early kept_ stays null, and take then hashes the
// pieces itself.
void ArrivingBlobDigest::start_keeping(const HttpResponse& so_far) {
    const auto stated = find_header(so_far.headers, "Content-Length");
    std::size_t length = 0;
    if (!stated || stated->empty()) return;
    const auto [end, ec] = std::from_chars(stated->data(), stated->data() + stated->size(), length);
    // The whole header value must be a number, so "12x" is not used. Refusing a length below the
    // blob's start keeps the unsigned subtraction from wrapping: 2,000,104 with a start of 104
    // gives a blob of 2,000,000 bytes, while 100 would give a huge one.
    if (ec != std::errc{} || end != stated->data() + stated->size() || length < *start_) return;
    const std::size_t size = length - *start_;
    if (size < kKeptFrom || size > kMaxLapBlobBytes) return;
    kept_ = std::make_unique<history::ArrivingLapBlob>(size, budget_);
}

// Called again and again with the same growing response. Positions are kept as offsets and the
// view is taken anew on each call, so the body may move in memory as it grows. Once off_ is set
// the work is over, digest_of gives nothing and the reader hashes the blob itself.
void ArrivingBlobDigest::take(const HttpResponse& so_far) {
    if (off_) return;
    const std::string_view body = so_far.body;
    if (body.size() < seen_) {
        off_ = true;  // not the body this one has seen
        kept_.reset();
        return;
    }
    seen_ = body.size();
    if (!start_) {
        // The head is whole before the body's first piece.
        const auto types = lap_header_values(so_far.headers, "Content-Type");
        if (types.size() != 1 || (types[0] != kFramedLapType && types[0] != kPlainLapType)) {
            off_ = true;
            return;
        }
        if (types[0] == kPlainLapType) {
            start_ = 0;
        } else {
            // Too short to state the companion's length yet. start_ stays unset, so the next call
            // tries again.
            if (body.size() < 4) return;
            start_ = std::size_t{4} + stated_frame_length(body);
        }
        // Hashing begins at the blob, so the length prefix and the companion stay out of the
        // digest.
        hashed_to_ = *start_;
        start_keeping(so_far);
    }
    // Takes only the bytes not seen before. With a start of 104, a body of 90 bytes adds nothing,
    // one of 150 adds 46 and one of 200 adds the next 50.
    if (body.size() > hashed_to_) {
        const std::string_view piece = body.substr(hashed_to_);
        if (kept_) {
            if (!kept_->append(std::span(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()))) {
                off_ = true;  // more than the stated length, or no helper to spare: the reader hashes the blob
                kept_.reset();
                return;
            }
        } else {
            sha_.update(piece);
        }
        hashed_to_ = body.size();
    }
}

std::optional<std::string> ArrivingBlobDigest::digest_of(std::string_view body, std::string_view blob) {
    // The digest holds only if every byte of the body was taken and the blob is exactly its tail
    // from start_. The pointers are compared, so blob must be a view into this same body; a copy
    // with equal bytes does not qualify.
    if (off_ || !start_ || hashed_to_ != body.size() || blob.data() < body.data() ||
        static_cast<std::size_t>(blob.data() - body.data()) != *start_ || *start_ + blob.size() != body.size()) {
        return std::nullopt;
    }
    // Finishing uses up the hash or the kept blob, so the answer is given once and a second call
    // returns nothing.
    off_ = true;
    if (!kept_) return core::to_hex(sha_.finish());
    arrived_ = kept_->finish();
    kept_.reset();
    // A failed finish or a size that differs is no error for the reply: with no digest returned,
    // the reader copies and hashes the blob itself.
    if (!arrived_ || arrived_->blob.size() != blob.size()) {
        arrived_.reset();
        return std::nullopt;
    }
    return arrived_->compressed_sha256;
}

// Hands the kept blob over once and leaves nothing behind. It is filled only by a digest_of that
// succeeded with a kept blob.
std::optional<history::ArrivedLapBlob> ArrivingBlobDigest::take_arrived() { return std::exchange(arrived_, std::nullopt); }

// The response is taken by value and the header and blob views point into it, so it must stay
// whole until the blob is copied. The header checks come first and refuse a wrong reply before its
// body is hashed.
std::expected<CloudAnalysisLapReply, AnalysisLapFailure> read_analysis_lap_reply(
    HttpResponse response, const AnalysisLapRequest& request, const telemetry::ReadBudget& budget,
    std::optional<std::uint64_t> inventory_offset, ArrivingBlobDigest* arriving) {
    if (auto spent = telemetry::check_read_budget(budget); !spent) return lap_failure(budget_failure(spent.error()));
    const auto& headers = response.headers;
    const auto types = lap_header_values(headers, "Content-Type");
    const bool one_type = types.size() == 1 && is_lap_header_text(types[0]);
    const bool framed = one_type && types[0] == kFramedLapType;
    // With history detail asked for, the contract header must match and the body must be framed,
    // since the detail travels in the companion part. Otherwise a plain body will do as well.
    if (inventory_offset) {
        if (!single_lap_header_is(headers, "x-divuved-historical-detail-contract", kHistoryDetailContract)) {
            return lap_failure(Failure::unsupported_version);
        }
        if (!framed) return lap_failure(Failure::invalid_data);
    } else if (!framed && !(one_type && types[0] == kPlainLapType)) {
        return lap_failure(Failure::invalid_data);
    }
    // The blob is digested and stored exactly as the body's bytes stand, so no content encoding is
    // accepted other than a single "identity".
    const auto encodings = lap_header_values(headers, "Content-Encoding");
    if (!encodings.empty() && !(encodings.size() == 1 && encodings[0] == "identity")) {
        return lap_failure(Failure::invalid_data);
    }
    if (framed && !single_lap_header_is(headers, "x-divuved-corner-acceleration-policy", kAccelerationPolicy)) {
        return lap_failure(Failure::unsupported_version);
    }
    const auto metadata_values = lap_header_values(headers, "x-divuved-analysis-metadata");
    if (metadata_values.size() != 1 || !is_lap_header_text(metadata_values[0])) {
        return lap_failure(Failure::invalid_data);
    }
    auto metadata = ZV_TRY(decode_cloud_lap_metadata(metadata_values[0], request));
    // A framed body and a companion digest go together: either one without the other is refused.
    if (metadata.companion_sha256.has_value() != framed) return lap_failure(Failure::invalid_data);
    auto generation = ZV_TRY(read_generation_envelope(headers, request, metadata));

    const std::size_t limit = framed ? kMaxFramedLapBody : kMaxPlainLapBody;
    // Size is asked before the transfer error, so a reply marked with both is reported as too
    // large.
    if (response.body_too_large || response.body.size() > limit) return lap_failure(Failure::too_large);
    if (response.body_error) return lap_failure(Failure::source_unavailable);
    if (auto spent = telemetry::check_read_budget(budget); !spent) return lap_failure(budget_failure(spent.error()));
    if (response.body.empty()) return lap_failure(Failure::blob_missing);

    // Metadata and generation are moved into the reply here; from this point on they must be read
    // through it.
    CloudAnalysisLapReply reply{.metadata = std::move(metadata), .envelope_read = true,
                                .generation = std::move(generation), .companion = std::nullopt, .detail = std::nullopt,
                                .blob = {}, .blob_sha256 = {}, .arrived_decoding = std::nullopt};
    std::string_view blob = response.body;
    if (framed) {
        auto frame = ZV_TRY(split_analysis_lap_frame(response.body, reply.metadata, request, inventory_offset));
        reply.companion = std::move(frame.companion);
        reply.detail = std::move(frame.detail);
        blob = frame.blob;
    }
    // There are three outcomes: digest and kept bytes, a digest alone when the blob was hashed but
    // not kept, or neither. In the second case the bytes are copied but not hashed again; in the
    // third they are both copied and hashed.
    auto digest = arriving != nullptr ? arriving->digest_of(response.body, blob) : std::nullopt;
    if (auto kept = digest ? arriving->take_arrived() : std::nullopt) {
        // The same bytes, kept as they arrived.
        reply.blob = std::move(kept->blob);
        reply.arrived_decoding = std::move(kept->decoded);
    } else {
        // Copied once, into the bytes the lap is later sealed with.
        reply.blob = byte_copy(blob);
    }
    reply.blob_sha256 = digest ? std::move(*digest) : core::sha256_hex(reply.blob);
    // Whichever way the digest was made, it must match the one in the generation head before the
    // reply is given out.
    ZV_TRY(verify_reply_blob_digest(reply, request, reply.blob_sha256));
    if (auto spent = telemetry::check_read_budget(budget); !spent) return lap_failure(budget_failure(spent.error()));
    return reply;
}

}  // namespace zv::sync
