/*
 * Turns the raw bytes of a save or follow-up answer into a typed reply, and writes a typed reply
 * back out as JSON. The bytes pass a size and depth limit, a strict parse, a reader that fills the
 * fields, and last a comparison with the upload they should answer. Text that cannot be read ends
 * as invalid_data, while an identity, file or payload that differs from the upload ends as
 * content_changed. The timestamp functions serve those checks by accepting a text that prints back
 * to the same characters. Nothing is kept between calls, so the caller passes the upload each
 * time.
 */
#include "sync/reads/imported_save_reply.hpp"

#include "core/hash.hpp"
#include "sync/backend/json_rows.hpp"

#include "workspace/imported_save_records.hpp"
#include "core/uuid.hpp"
#include "telemetry/historical_native.hpp"
#include "core/try.hpp"

#include <array>
#include <cmath>
#include <cstdio>
#include <utility>

namespace zv::sync {

namespace {

using telemetry::ImportedSaveUpload;
using telemetry::SaveMetadata;
using ReplyFailure = HostFailureKind;

// The names must match, letter for letter, those read_save_reply asks for and save_reply_json
// writes. The array size is kept by hand: a list longer than the size does not compile, but a
// shorter one does and leaves empty names at the end.
constexpr std::array<std::string_view, 11> kSaveReplyFields = {
    "schemaVersion", "contract", "state",    "ownerId",  "operationId", "lapId",
    "requestSha256", "deadline", "uploadAuthorizationExpiresAt", "metadata", "receipt"};
constexpr core::RecordShape kSaveReplyShape{.name = "SaveReply", .fields = kSaveReplyFields, .allow_array = false};

// A key added here also has to be read in parse_save_receipt and written in save_receipt_json, or
// the receipt loses it on the way through.
constexpr std::array<std::string_view, 16> kReceiptFields = {
    "lapId",     "ownerId",       "name",          "track",          "car",           "garage61LapId",
    "storedLapTime", "sampleCount", "sizeBytes",   "createdAt",      "lapRevision",   "decodedSha256",
    "compressedSha256", "decodedBytes", "compressedBytes", "lapTimeEvidence"};
constexpr core::RecordShape kReceiptShape{.name = "SaveReceipt", .fields = kReceiptFields, .allow_array = false};

constexpr std::array<std::string_view, 8> kAbsenceFields = {"schemaVersion", "contract", "state",    "ownerId",
                                                             "operationId",   "lapId",    "fencedAt", "absenceVerifiedAt"};
constexpr core::RecordShape kAbsenceShape{.name = "AbsenceReply", .fields = kAbsenceFields, .allow_array = false};

// Used for a first look at a reply whose kind is not yet known. It names one key and sets
// ignore_unknown, because the other keys belong to one of the two full shapes, which are applied
// once the contract is known.
constexpr std::array<std::string_view, 1> kContractFields = {"contract"};
constexpr core::RecordShape kContractShape{.name = "Contract", .fields = kContractFields, .allow_array = false,
                                           .ignore_unknown = true};

// 420,000 ms is seven minutes. check_save_reply wants exactly this distance between the deadline
// and the end of the upload authorization, so a deadline at 12:00:00 goes with an expiry at
// 12:07:00.
constexpr std::int64_t kUploadAuthorizationWindowMs = 420'000;

// Fixed-width decimal digits at `at`.
std::optional<int> canonical_digits(std::string_view text, std::size_t at, std::size_t count) {
    // The bound also protects the caller: once two digits were read at index 17, the text has at
    // least 19 characters, and parse_utc_rfc3339 can look at its separators by index.
    if (at + count > text.size()) return std::nullopt;
    int value = 0;
    // Signs and spaces are refused, so "+7" is not a seven. For "07" the value goes 0, then 0 * 10
    // + 7 = 7. The callers ask for at most four digits, which an int holds easily.
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

template <class T>
std::expected<T, core::JsonError> reply_field(const core::Record& record, std::string_view name) {
    return record.get<T>(name);
}

// The first error of a row of field reads, or none.
template <class... R>
std::optional<core::JsonError> first_reply_error(const R&... reads) {
    // The fold visits the reads from left to right and skips the rest once an error is held, so
    // the argument order decides which error is reported. Callers dereference their reads only
    // after this returned none, because the value of a failed std::expected must not be touched.
    std::optional<core::JsonError> error;
    ((error || reads ? void() : void(error = reads.error())), ...);
    return error;
}

// An unknown word is an error and not a default, so a new state has to be added here, in the enum
// and in save_reply_state_text together.
std::expected<SaveReplyState, core::JsonError> read_save_state(const core::Json& value) {
    auto text = ZV_TRY(core::read_string(value));
    if (text == "reserved") return SaveReplyState::reserved;
    if (text == "completed") return SaveReplyState::completed;
    if (text == "rejected") return SaveReplyState::rejected;
    if (text == "expired") return SaveReplyState::expired;
    return std::unexpected(core::invalid_value(value, "a save state"));
}

// The absence words are a set of their own: "completed" is refused here, just as "fenced" is
// refused by read_save_state.
std::expected<AbsenceReplyState, core::JsonError> read_absence_state(const core::Json& value) {
    auto text = ZV_TRY(core::read_string(value));
    if (text == "unrecorded") return AbsenceReplyState::unrecorded;
    if (text == "fenced") return AbsenceReplyState::fenced;
    if (text == "absent") return AbsenceReplyState::absent;
    return std::unexpected(core::invalid_value(value, "an absence state"));
}

// Checks form and types only. Whether the values fit the upload, and whether the state allows a
// receipt or an expiry, is left to check_save_reply.
std::expected<SaveReply, core::JsonError> read_save_reply(const core::Json& value) {
    auto record = ZV_TRY(core::Record::read(value, kSaveReplyShape));
    auto version = reply_field<std::uint8_t>(record, "schemaVersion");
    auto contract = reply_field<std::string>(record, "contract");
    auto state_value = ZV_TRY(record.require("state"));
    auto state = read_save_state(*state_value);
    auto owner = reply_field<std::string>(record, "ownerId");
    auto operation = reply_field<std::string>(record, "operationId");
    auto lap = reply_field<std::string>(record, "lapId");
    auto request_sha = reply_field<std::string>(record, "requestSha256");
    auto deadline = reply_field<std::string>(record, "deadline");
    auto expires = record.get_nullable<std::string>("uploadAuthorizationExpiresAt");
    // The plain fields are proved together before the nested metadata and receipt are read. The
    // moves out of these reads further down rely on this test.
    if (auto error = first_reply_error(version, contract, state, owner, operation, lap, request_sha, deadline, expires)) {
        return std::unexpected(*error);
    }
    auto metadata_value = ZV_TRY(record.require("metadata"));
    auto metadata = ZV_TRY(telemetry::read_save_metadata(*metadata_value));
    auto receipt_value = ZV_TRY(record.require("receipt"));
    // A null receipt arrives as an empty optional and is no error here, since a save that is not
    // completed has none.
    auto receipt = ZV_TRY(parse_save_receipt(*receipt_value));
    return SaveReply{.schema_version = *version, .contract = std::move(*contract), .state = *state,
                     .owner_id = std::move(*owner), .operation_id = std::move(*operation), .lap_id = std::move(*lap),
                     .request_sha256 = std::move(*request_sha), .deadline = std::move(*deadline),
                     .upload_authorization_expires_at = std::move(*expires), .metadata = std::move(metadata),
                     .receipt = std::move(receipt)};
}

// Both timestamps may be null at this point. Which of them must be set depends on the state, and
// absence_timestamps_hold decides that later.
std::expected<AbsenceReply, core::JsonError> read_absence_reply(const core::Json& value) {
    auto record = ZV_TRY(core::Record::read(value, kAbsenceShape));
    auto version = reply_field<std::uint8_t>(record, "schemaVersion");
    auto contract = reply_field<std::string>(record, "contract");
    auto state_value = ZV_TRY(record.require("state"));
    auto state = read_absence_state(*state_value);
    auto owner = reply_field<std::string>(record, "ownerId");
    auto operation = reply_field<std::string>(record, "operationId");
    auto lap = reply_field<std::string>(record, "lapId");
    auto fenced = record.get_nullable<std::string>("fencedAt");
    auto verified = record.get_nullable<std::string>("absenceVerifiedAt");
    if (auto error = first_reply_error(version, contract, state, owner, operation, lap, fenced, verified)) {
        return std::unexpected(*error);
    }
    return AbsenceReply{.schema_version = *version, .contract = std::move(*contract), .state = *state,
                        .owner_id = std::move(*owner), .operation_id = std::move(*operation),
                        .lap_id = std::move(*lap), .fenced_at = std::move(*fenced),
                        .absence_verified_at = std::move(*verified)};
}

bool is_reply_digest_text(std::string_view text) {
    return core::is_lower_hex_sha256(text);
}

// Schema version, owner, operation and the lap id the backend derives from it.
bool reply_belongs_to(std::uint8_t schema_version, std::string_view owner_id, std::string_view operation_id,
                      std::string_view lap_id, const ImportedSaveUpload& upload) {
    if (schema_version != 1) return false;
    // Owner and operation are compared as parsed ids, so the spelling of the hex digits is left to
    // the parser. The lap id is compared as text and has to be "lap-" followed by exactly what
    // to_string gives for the upload's operation.
    const auto owner = core::parse_rfc4122_uuid(owner_id);
    const auto operation = core::parse_rfc4122_uuid(operation_id);
    return owner == upload.owner_id && operation == upload.operation_id &&
           lap_id == "lap-" + upload.operation_id.to_string();
}

// Despite the name, a missing text fails. Callers that need a field to be absent test the optional
// themselves.
bool optional_canonical(const std::optional<std::string>& text) {
    return text && parse_canonical_timestamp(*text).has_value();
}

// Expects a reply that already passed reply_belongs_to. The receipt is then tied to the reply by
// text, to the file by `expected`, and to the payload by its sizes and digests.
bool receipt_matches(const SaveReply& reply, const SaveReceipt& receipt, const SaveMetadata& expected,
                     const ImportedSaveUpload& upload) {
    // A completed save has no upload left to authorize, so an expiry beside a receipt is a
    // contradiction.
    if (reply.upload_authorization_expires_at) return false;
    if (receipt.owner_id != reply.owner_id || receipt.lap_id != reply.lap_id) return false;
    if (receipt.name != expected.name || receipt.track != expected.track || receipt.car != expected.car ||
        receipt.garage61_lap_id != expected.garage61_lap_id) {
        return false;
    }
    // The times are compared as float, so a value that went through single precision on its way
    // still matches: 0.1 that comes back as 0.10000000149 rounds to the same float. The finite and
    // sign tests come first, which keeps NaN and negative times out of the comparison.
    if (!std::isfinite(receipt.stored_lap_time) || receipt.stored_lap_time < 0.0 ||
        static_cast<float>(receipt.stored_lap_time) != static_cast<float>(expected.lap_time_seconds)) {
        return false;
    }
    // Two sizes describe the payload as sent, size_bytes and compressed_bytes, and both must equal
    // its length. The decoded size and digest describe the content after unpacking. The two
    // timestamps are tested for form only, as the upload has nothing to compare them with.
    return receipt.sample_count == upload.sample_count && receipt.size_bytes == upload.payload.size() &&
           receipt.decoded_bytes == upload.decoded_size && receipt.compressed_bytes == receipt.size_bytes &&
           receipt.decoded_sha256 == upload.decoded_sha256 && receipt.compressed_sha256 == upload.compressed_sha256 &&
           parse_canonical_timestamp(receipt.created_at) && parse_canonical_timestamp(receipt.lap_revision) &&
           receipt.lap_time_evidence == "filenameMillisecondsConvertedToSeconds";
}

std::expected<core::Json, ReplyFailure> bounded_reply_json(std::string_view bytes) {
    // The limits are applied to the raw text before a JSON tree is built, so an oversized or
    // deeply nested answer is turned away without the cost of parsing it.
    if (!telemetry::check_json_limits(bytes, kMaxImportedSaveReplyBytes, kMaxImportedSaveReplyDepth)) {
        return std::unexpected(ReplyFailure::too_large);
    }
    auto json = core::parse_strict(bytes);
    if (!json) return std::unexpected(ReplyFailure::invalid_data);
    return std::move(*json);
}

std::expected<SaveReply, ReplyFailure> check_save_reply(const core::Json& json, const ImportedSaveUpload& upload) {
    auto reply = read_save_reply(json);
    if (!reply) return std::unexpected(ReplyFailure::invalid_data);
    // The expected metadata comes from the name of the uploaded file and not from the reply, which
    // gives the comparison below an independent side.
    auto expected = ZV_TRY(telemetry::parse_garage61_filename(upload.file_name));
    // These are the checks shared by the four states. The deadline is proved canonical here, and
    // the code further down dereferences its parsed form because of that.
    if (reply->schema_version != 1 || reply->contract != kSaveReplyContract ||
        !reply_belongs_to(reply->schema_version, reply->owner_id, reply->operation_id, reply->lap_id, upload) ||
        !is_reply_digest_text(reply->request_sha256) || !parse_canonical_timestamp(reply->deadline) ||
        telemetry::save_metadata_differs(reply->metadata, expected)) {
        return std::unexpected(ReplyFailure::content_changed);
    }
    // A completed save is judged by its receipt and returns here, before the expiry rules. A
    // missing receipt is malformed data, while a receipt about something else is changed content.
    if (reply->state == SaveReplyState::completed) {
        if (!reply->receipt) return std::unexpected(ReplyFailure::invalid_data);
        if (!receipt_matches(*reply, *reply->receipt, expected, upload)) {
            return std::unexpected(ReplyFailure::content_changed);
        }
        return std::move(*reply);
    }
    // Reserved, rejected and expired replies share one rule: an expiry in canonical form and no
    // receipt.
    if (!optional_canonical(reply->upload_authorization_expires_at) || reply->receipt) {
        return std::unexpected(ReplyFailure::invalid_data);
    }
    // Both parses were already proved to succeed, the deadline in the shared checks and the expiry
    // just above, so the results are dereferenced without another test.
    const auto deadline = parse_canonical_timestamp(reply->deadline);
    const auto expires = parse_canonical_timestamp(*reply->upload_authorization_expires_at);
    // The comparison is in whole milliseconds, so digits below a millisecond are dropped from each
    // side before the subtraction. 420,001 is refused just like 419,999.
    if (utc_instant_millis(*expires) - utc_instant_millis(*deadline) != kUploadAuthorizationWindowMs) {
        return std::unexpected(ReplyFailure::invalid_data);
    }
    return std::move(*reply);
}

// Ties the state to the timestamps it may carry: unrecorded has neither, fenced has the first,
// absent has both.
bool absence_timestamps_hold(const AbsenceReply& reply) {
    switch (reply.state) {
        case AbsenceReplyState::unrecorded: return !reply.fenced_at && !reply.absence_verified_at;
        case AbsenceReplyState::fenced: return optional_canonical(reply.fenced_at) && !reply.absence_verified_at;
        case AbsenceReplyState::absent: {
            // This has to run before the next line, which dereferences both parsed instants. Equal
            // instants are accepted there; a verification earlier than the fence is not.
            if (!optional_canonical(reply.fenced_at) || !optional_canonical(reply.absence_verified_at)) return false;
            return *parse_canonical_timestamp(*reply.absence_verified_at) >= *parse_canonical_timestamp(*reply.fenced_at);
        }
    }
    // Reached for a state value outside the enumerators, which is refused.
    return false;
}

}  // namespace

std::int64_t utc_instant_millis(const UtcInstant& instant) {
    // One day, one second and half a second give (1 * 86,400 + 1) * 1,000 + 500 = 86,401,500. The
    // product is computed in 64 bits because days is 64 bits wide.
    return (instant.days * 86'400 + instant.second_of_day) * 1'000 + instant.nanos / 1'000'000;
}

std::optional<UtcInstant> parse_utc_rfc3339(std::string_view text) {
    // The fields sit at fixed positions, so each number is read by index and the separators
    // between them are checked afterwards.
    const auto year = canonical_digits(text, 0, 4);
    const auto month = canonical_digits(text, 5, 2);
    const auto day = canonical_digits(text, 8, 2);
    const auto hour = canonical_digits(text, 11, 2);
    const auto minute = canonical_digits(text, 14, 2);
    const auto second = canonical_digits(text, 17, 2);
    // The digit tests stand first on purpose: they prove the text reaches index 18, and the short
    // circuit keeps a shorter text from being indexed.
    if (!year || !month || !day || !hour || !minute || !second || text[4] != '-' || text[7] != '-' ||
        (text[10] != 'T' && text[10] != 't') || text[13] != ':' || text[16] != ':') {
        return std::nullopt;
    }
    const std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                                           std::chrono::day(static_cast<unsigned>(*day))};
    // The calendar type accepts any numbers when built, so ok() is what refuses the 30th of
    // February or month 13. A second of 60 is refused too, so a leap second has no instant here.
    if (*year < 1 || !date.ok() || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
    std::size_t at = 19;
    std::int64_t nanos = 0;
    if (at < text.size() && text[at] == '.') {
        ++at;
        const std::size_t first = at;
        for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
            const auto place = at - first;
            // The first nine digits build the nanoseconds. Later digits may be zeros, which change
            // nothing, but another digit there would be lost and is refused.
            if (place < 9) {
                nanos = nanos * 10 + (text[at] - '0');
            } else if (text[at] != '0') {
                return std::nullopt;  // finer than a nanosecond
            }
        }
        // A point with no digit after it is not a fraction.
        if (at == first) return std::nullopt;
        // Scales a short fraction up to nanoseconds: ".5" gives 5 and one digit, so eight
        // multiplications make it 500,000,000.
        for (auto place = at - first; place < 9; ++place) nanos *= 10;
    }
    // What is left must be one zero offset and nothing more, which also refuses trailing
    // characters.
    const auto offset = text.substr(at);
    if (offset != "Z" && offset != "z" && offset != "+00:00" && offset != "-00:00") return std::nullopt;
    return UtcInstant{.days = std::chrono::sys_days(date).time_since_epoch().count(),
                      .second_of_day = *hour * 3'600 + *minute * 60 + *second,
                      .nanos = static_cast<std::int32_t>(nanos)};
}

std::string canonical_timestamp_text(const UtcInstant& instant) {
    const std::chrono::year_month_day date{std::chrono::sys_days(std::chrono::days(instant.days))};
    char text[64];
    // Second 3,725 of a day prints as 01:02:05: 3,725 / 3,600 is 1, 3,725 / 60 % 60 is 2 and 3,725
    // % 60 is 5. The zero padding keeps the fixed positions that the parser reads by.
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%06dZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), instant.second_of_day / 3'600,
                  instant.second_of_day / 60 % 60, instant.second_of_day % 60, instant.nanos / 1'000);
    return text;
}

bool is_canonical_utc_timestamp(std::string_view text) {
    return text.size() == 27 && text[19] == '.' && text[26] == 'Z' &&
           text.substr(20, 6).find_first_not_of("0123456789") == std::string_view::npos;
}

std::optional<UtcInstant> parse_canonical_timestamp(std::string_view text) {
    if (!is_canonical_utc_timestamp(text)) return std::nullopt;
    auto instant = parse_utc_rfc3339(text);
    // Printing the instant again catches what the cheap test lets through. A lower-case "t"
    // between date and time parses, but prints as "T" and so is refused. One instant therefore has
    // one accepted spelling.
    if (!instant || canonical_timestamp_text(*instant) != text) return std::nullopt;
    return instant;
}

std::expected<std::optional<SaveReceipt>, core::JsonError> parse_save_receipt(const core::Json& value) {
    // Null is a successful read of no receipt, which callers must tell apart from an error: the
    // outer expected holds a value and the inner optional is empty.
    if (value.is_null()) return std::optional<SaveReceipt>{};
    auto record = ZV_TRY(core::Record::read(value, kReceiptShape));
    auto lap = reply_field<std::string>(record, "lapId");
    auto owner = reply_field<std::string>(record, "ownerId");
    auto name = reply_field<std::string>(record, "name");
    auto track = reply_field<std::string>(record, "track");
    auto car = reply_field<std::string>(record, "car");
    auto site_lap = reply_field<std::string>(record, "garage61LapId");
    auto lap_time = reply_field<double>(record, "storedLapTime");
    auto samples = reply_field<std::uint64_t>(record, "sampleCount");
    auto size = reply_field<std::uint64_t>(record, "sizeBytes");
    auto created = reply_field<std::string>(record, "createdAt");
    auto revision = reply_field<std::string>(record, "lapRevision");
    auto decoded_sha = reply_field<std::string>(record, "decodedSha256");
    auto compressed_sha = reply_field<std::string>(record, "compressedSha256");
    auto decoded = reply_field<std::uint64_t>(record, "decodedBytes");
    auto compressed = reply_field<std::uint64_t>(record, "compressedBytes");
    auto evidence = reply_field<std::string>(record, "lapTimeEvidence");
    // The values below are moved out without further tests, so a field added to the receipt must
    // join this argument list as well.
    if (auto error = first_reply_error(lap, owner, name, track, car, site_lap, lap_time, samples, size, created, revision,
                                 decoded_sha, compressed_sha, decoded, compressed, evidence)) {
        return std::unexpected(*error);
    }
    return SaveReceipt{.lap_id = std::move(*lap), .owner_id = std::move(*owner), .name = std::move(*name),
                       .track = std::move(*track), .car = std::move(*car), .garage61_lap_id = std::move(*site_lap),
                       .stored_lap_time = *lap_time, .sample_count = *samples, .size_bytes = *size,
                       .created_at = std::move(*created), .lap_revision = std::move(*revision),
                       .decoded_sha256 = std::move(*decoded_sha), .compressed_sha256 = std::move(*compressed_sha),
                       .decoded_bytes = *decoded, .compressed_bytes = *compressed,
                       .lap_time_evidence = std::move(*evidence)};
}

std::expected<SaveReply, HostFailureKind> parse_save_reply(std::string_view bytes, const ImportedSaveUpload& upload) {
    auto json = ZV_TRY(bounded_reply_json(bytes));
    return check_save_reply(json, upload);
}

std::expected<FollowupReply, HostFailureKind> parse_followup_reply(std::string_view bytes,
                                                                   const ImportedSaveUpload& upload) {
    auto json = ZV_TRY(bounded_reply_json(bytes));
    // Reads the contract alone, so the matching strict reader can be chosen. The same parsed tree
    // is then read again in full, and the bytes are parsed once.
    auto head = core::Record::read(json, kContractShape);
    if (!head) return std::unexpected(ReplyFailure::invalid_data);
    auto contract = head->get<std::string>("contract");
    if (!contract) return std::unexpected(ReplyFailure::invalid_data);
    if (*contract == kSaveReplyContract) {
        auto reply = ZV_TRY(check_save_reply(json, upload));
        return FollowupReply(std::move(reply));
    }
    // A contract that is neither of the two is unreadable data, since there is no reader to pass
    // it to.
    if (*contract != kAbsenceReplyContract) return std::unexpected(ReplyFailure::invalid_data);
    auto absence = read_absence_reply(json);
    if (!absence) return std::unexpected(ReplyFailure::invalid_data);
    // Identity is tested before the timestamps, so a reply about another operation ends as
    // content_changed even when its timestamps are wrong too.
    if (!reply_belongs_to(absence->schema_version, absence->owner_id, absence->operation_id, absence->lap_id, upload)) {
        return std::unexpected(ReplyFailure::content_changed);
    }
    if (!absence_timestamps_hold(*absence)) return std::unexpected(ReplyFailure::invalid_data);
    return FollowupReply(std::move(*absence));
}

namespace {

// The inverse of read_save_state; the words must stay the same in both, or a reply written here
// could not be read back.
constexpr std::string_view save_reply_state_text(SaveReplyState state) {
    switch (state) {
        case SaveReplyState::reserved: return "reserved";
        case SaveReplyState::completed: return "completed";
        case SaveReplyState::rejected: return "rejected";
        case SaveReplyState::expired: return "expired";
    }
    return "reserved";
}

constexpr std::string_view absence_reply_state_text(AbsenceReplyState state) {
    switch (state) {
        case AbsenceReplyState::unrecorded: return "unrecorded";
        case AbsenceReplyState::fenced: return "fenced";
        case AbsenceReplyState::absent: return "absent";
    }
    return "unrecorded";
}


core::Json save_receipt_json(const SaveReceipt& receipt) {
    core::Json json = core::Json::object();
    json["lapId"] = receipt.lap_id;
    json["ownerId"] = receipt.owner_id;
    json["name"] = receipt.name;
    json["track"] = receipt.track;
    json["car"] = receipt.car;
    json["garage61LapId"] = receipt.garage61_lap_id;
    // JSON has no NaN or infinity, so the lap time goes through finite_or_null instead of being
    // written directly.
    json["storedLapTime"] = finite_or_null(receipt.stored_lap_time);
    json["sampleCount"] = receipt.sample_count;
    json["sizeBytes"] = receipt.size_bytes;
    json["createdAt"] = receipt.created_at;
    json["lapRevision"] = receipt.lap_revision;
    json["decodedSha256"] = receipt.decoded_sha256;
    json["compressedSha256"] = receipt.compressed_sha256;
    json["decodedBytes"] = receipt.decoded_bytes;
    json["compressedBytes"] = receipt.compressed_bytes;
    json["lapTimeEvidence"] = receipt.lap_time_evidence;
    return json;
}

core::Json absence_reply_json(const AbsenceReply& reply) {
    core::Json json = core::Json::object();
    json["schemaVersion"] = reply.schema_version;
    json["contract"] = reply.contract;
    json["state"] = std::string(absence_reply_state_text(reply.state));
    json["ownerId"] = reply.owner_id;
    json["operationId"] = reply.operation_id;
    json["lapId"] = reply.lap_id;
    // The key is written even when the timestamp is not set, so the reply keeps its eight keys in
    // each state.
    json["fencedAt"] = core::optional_json(reply.fenced_at);
    json["absenceVerifiedAt"] = core::optional_json(reply.absence_verified_at);
    return json;
}

}  // namespace

core::Json save_reply_json(const SaveReply& reply) {
    core::Json json = core::Json::object();
    json["schemaVersion"] = reply.schema_version;
    json["contract"] = reply.contract;
    json["state"] = std::string(save_reply_state_text(reply.state));
    json["ownerId"] = reply.owner_id;
    json["operationId"] = reply.operation_id;
    json["lapId"] = reply.lap_id;
    json["requestSha256"] = reply.request_sha256;
    json["deadline"] = reply.deadline;
    json["uploadAuthorizationExpiresAt"] = core::optional_json(reply.upload_authorization_expires_at);
    json["metadata"] = workspace::save_metadata_json(reply.metadata);
    // A reply without a receipt still has the key, holding null, which is the form
    // parse_save_receipt accepts.
    json["receipt"] = reply.receipt ? save_receipt_json(*reply.receipt) : core::Json(nullptr);
    return json;
}

std::string serialize_followup_reply(const FollowupReply& reply) {
    if (const auto* save = std::get_if<SaveReply>(&reply)) return core::write_json(save_reply_json(*save));
    // With two alternatives, what is not a save reply is an absence reply. A third alternative in
    // the variant would make this std::get throw until it gets a branch of its own.
    return core::write_json(absence_reply_json(std::get<AbsenceReply>(reply)));
}

}  // namespace zv::sync
