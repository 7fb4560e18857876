/*
 * Reads a historical companion from JSON, takes its digest and checks one that came with a cloud
 * read against what that read asked for. Reading settles only the types and widths of the values;
 * the consistency rules are applied when the digest is taken, which is the last large step of the
 * cloud check. A companion that has only been read may therefore still break its own rules, while
 * one inside a VerifiedCompanion built here has met them. The functions share no state, and
 * failures travel up as values, with the field's key put in front of most read errors.
 */
#include "sync/reads/analysis_lap.hpp"

#include "core/hash.hpp"
#include "core/try.hpp"
#include "telemetry/wire_uuid.hpp"

#include <array>
#include <set>
#include <utility>

namespace zv::sync {

namespace {

// The order is part of the format: a companion may also come as an array of the ten values, and
// then the position decides which key a value belongs to.
constexpr std::array<std::string_view, 10> kCompanionKeys = {
    "schemaVersion", "sessionId",      "lapId", "sim",  "inventoryComplete",
    "totalLaps",     "cornersComplete", "droppedCorners", "laps", "corners"};

// Only the message changes; the error's kind stays. A lap element that fails with "bad value" is
// reported as "laps: bad value", which tells the reader which field to look at.
core::JsonError companion_field_error(std::string_view key, core::JsonError error) {
    error.message = std::string(key) + ": " + error.message;
    return error;
}

template <class T>
std::expected<T, core::JsonError> companion_field(const core::Record& record, std::string_view key) {
    auto value = record.get<T>(key);
    if (!value) return std::unexpected(companion_field_error(key, std::move(value.error())));
    return std::move(*value);
}

// The field must be a text first and a wire UUID second. The parser's own error text is kept as
// the message of an InvalidValue error, so both kinds of failure name the key.
std::expected<core::Uuid, core::JsonError> companion_uuid(const core::Record& record, std::string_view key) {
    auto text = ZV_TRY(companion_field<std::string_view>(record, key));
    auto id = telemetry::parse_wire_uuid(text);
    if (!id) {
        return std::unexpected(
            companion_field_error(key, core::JsonError{core::JsonErrorKind::InvalidValue, id.error(), 0}));
    }
    return *id;
}

// Reads every element of a required array with the element reader.
template <class T, class Reader>
std::expected<std::vector<T>, core::JsonError> companion_list(const core::Record& record, std::string_view key,
                                                              Reader&& read_element) {
    // The items are a view of the record's array and are not copied. The first element that fails
    // ends the list, so a partly read list is not returned.
    auto items = ZV_TRY(companion_field<std::span<const core::Json>>(record, key));
    std::vector<T> out;
    out.reserve(items.size());
    for (const core::Json& item : items) {
        auto element = read_element(item);
        if (!element) return std::unexpected(companion_field_error(key, std::move(element.error())));
        out.push_back(std::move(*element));
    }
    return out;
}

// The pointer leads into the companion's own list, so it is valid only while that list lives and
// is not changed. When a lap id is repeated the first entry counts; null means the companion does
// not list its own lap.
const telemetry::HistoricalLapDto* own_lap_entry(const HistoricalCompanionDto& companion) {
    for (const auto& lap : companion.laps) {
        if (lap.lap_id == companion.lap_id) return &lap;
    }
    return nullptr;
}

}  // namespace

std::expected<core::SimulatorKind, core::JsonError> deserialize_companion_sim(const core::Json& value) {
    auto text = ZV_TRY(core::read_string(value));
    auto sim = core::parse_simulator_kind(text);
    if (!sim) return std::unexpected(core::JsonError{core::JsonErrorKind::InvalidValue, "unsupported simulator", 0});
    return *sim;
}

std::expected<HistoricalCompanionDto, core::JsonError> deserialize_historical_companion(const core::Json& value) {
    auto record =
        ZV_TRY(core::Record::read(value, core::RecordShape{.name = "HistoricalCompanionDto",
            .fields = kCompanionKeys}));
    HistoricalCompanionDto c;
    // The width is part of the check: a version of 256 does not fit the byte and fails here, while
    // whether a version that fits is acceptable is left to validation.
    auto schema = ZV_TRY(companion_field<std::uint8_t>(record, "schemaVersion"));
    c.schema_version = schema;
    auto session = ZV_TRY(companion_uuid(record, "sessionId"));
    c.session_id = session;
    auto lap = ZV_TRY(companion_uuid(record, "lapId"));
    c.lap_id = lap;
    // The raw value goes to the shared simulator reader, so an unsupported simulator is reported
    // without the key in front, unlike the fields around it.
    auto sim_value = ZV_TRY(record.require("sim"));
    auto sim = ZV_TRY(deserialize_companion_sim(*sim_value));
    c.sim = sim;
    auto inventory_complete = ZV_TRY(companion_field<bool>(record, "inventoryComplete"));
    c.inventory_complete = inventory_complete;
    auto total = ZV_TRY(companion_field<std::uint64_t>(record, "totalLaps"));
    c.total_laps = total;
    auto corners_complete = ZV_TRY(companion_field<bool>(record, "cornersComplete"));
    c.corners_complete = corners_complete;
    // This is the one key that may be missing, and the member then keeps its default. A key that
    // is present must hold a count like the others.
    if (record.find("droppedCorners") != nullptr) {
        auto dropped = ZV_TRY(companion_field<std::uint64_t>(record, "droppedCorners"));
        c.dropped_corners = dropped;
    }
    auto laps =
        ZV_TRY(companion_list<telemetry::HistoricalLapDto>(record, "laps", telemetry::deserialize_historical_lap));
    c.laps = std::move(laps);
    auto corners =
        ZV_TRY(companion_list<telemetry::HistoricalCornerDto>(record, "corners",
            telemetry::deserialize_historical_corner));
    c.corners = std::move(corners);
    return c;
}

std::expected<HistoricalCompanionDto, core::JsonError> deserialize_historical_companion(std::string_view text) {
    auto value = ZV_TRY(core::parse_strict(text));
    return deserialize_historical_companion(value);
}

std::expected<std::string, telemetry::LapReadFailure> companion_sha256(const HistoricalCompanionDto& companion) {
    // Validation comes before writing, so a digest exists only for a companion that keeps the
    // rules. Which rule was broken is not passed on.
    if (!validate_historical_companion(companion)) return std::unexpected(telemetry::LapReadFailure::invalid_data);
    return core::sha256_hex(write_canonical_companion(companion));
}

std::string_view cloud_companion_failure_text(CloudCompanionFailure failure) {
    switch (failure) {
        case CloudCompanionFailure::scope_changed: return "scopeChanged";
        // A mismatch has no text of its own: someone who sees only the text cannot tell it from
        // other invalid data.
        case CloudCompanionFailure::request_mismatch: return "invalidData";
        case CloudCompanionFailure::cancelled:
        case CloudCompanionFailure::deadline:
        case CloudCompanionFailure::invalid_data:
            // The cast is sound because these three values have the same bytes in LapReadFailure
            // (1, 2 and 4). The two values above, 10 and 11, belong to this enum alone and must
            // not reach it. A new shared value needs the same byte in both enums.
            return telemetry::lap_read_failure_text(static_cast<telemetry::LapReadFailure>(failure));
    }
    return "invalidData";
}

std::expected<VerifiedCompanion, CloudCompanionFailure> verify_cloud_companion(
    const CloudCompanionExpectation& expected, const core::OwnerScope& current,
    const HistoricalCompanionDto& companion, const telemetry::ReadBudget& budget) {
    // Folds the budget's result into this check's failures: a cancellation keeps its own value,
    // and whatever else the budget reports counts as the deadline.
    const auto budget_failure = [&budget]() -> std::optional<CloudCompanionFailure> {
        auto in_time = telemetry::check_read_budget(budget);
        if (in_time) return std::nullopt;
        return in_time.error() == telemetry::LapReadFailure::cancelled ? CloudCompanionFailure::cancelled
                                                                       : CloudCompanionFailure::deadline;
    };
    if (auto ended = budget_failure()) return std::unexpected(*ended);
    // Equality alone is not enough, since two scopes can be equal and both invalid.
    if (current != expected.scope || !core::is_valid_owner_scope(current)) {
        return std::unexpected(CloudCompanionFailure::scope_changed);
    }
    if (companion.session_id != expected.session_id || companion.lap_id != expected.lap_id ||
        companion.sim != expected.sim) {
        return std::unexpected(CloudCompanionFailure::request_mismatch);
    }
    // Matching ids do not show that the companion describes the same stored bytes. Its entry for
    // the lap does, through both digests and the version evidence; a companion that does not list
    // its own lap is a mismatch too.
    const telemetry::HistoricalLapDto* own = own_lap_entry(companion);
    if (own == nullptr || own->compressed_sha256 != expected.compressed_sha256 ||
        own->decoded_sha256 != expected.decoded_sha256 || own->version_evidence != expected.version_evidence) {
        return std::unexpected(CloudCompanionFailure::request_mismatch);
    }
    auto digest = companion_sha256(companion);
    if (!digest) return std::unexpected(CloudCompanionFailure::invalid_data);
    // Validating, writing and hashing take time, so the budget is looked at again and a result
    // that comes too late is dropped.
    if (auto ended = budget_failure()) return std::unexpected(*ended);
    return VerifiedCompanion{companion, std::move(*digest)};
}

std::expected<std::optional<VerifiedCompanion>, std::string> check_cloud_companion(
    const std::optional<HistoricalCompanionDto>& companion, const CloudCompanionExpectation& expected,
    const core::OwnerScope& current, const telemetry::ReadBudget& budget) {
    // A missing companion is a success with an empty value, so a caller must test the optional
    // before relying on a verified companion.
    if (!companion) return std::optional<VerifiedCompanion>{};
    auto verified = verify_cloud_companion(expected, current, *companion, budget);
    if (!verified) return std::unexpected(std::string(cloud_companion_failure_text(verified.error())));
    return std::optional<VerifiedCompanion>(std::move(*verified));
}

}  // namespace zv::sync
