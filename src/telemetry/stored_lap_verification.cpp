#include "telemetry/stored_lap_verification.hpp"

#include "core/log_fmt.hpp"
#include "core/gzip.hpp"
#include "core/hash.hpp"
#include "core/json.hpp"
#include "telemetry/bounded_history_reader.hpp"
#include "telemetry/track_coverage.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <iterator>
#include <limits>
#include <utility>

namespace zv::telemetry {

namespace {

using Column = ManifestLapColumn;

template <class T>
using ValueRead = std::expected<std::optional<T>, LapReadFailure>;

constexpr std::size_t kHashStepBytes = 65'536;
constexpr std::size_t kScanBufferBytes = 65'536;
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// ---- the sample scan ----------------------------------------------------

// The decoded text, pulled through the bounded history reader into a fixed buffer,
// one byte at a time for the JSON parser.
class DecodedText {
public:
    explicit DecodedText(BoundedHistoryReader& reader) : reader_(reader), buffer_(kScanBufferBytes) {}

    bool at_end() {
        if (pos_ < len_) return false;
        if (!ended_) fill();
        return pos_ >= len_;
    }
    char current() const { return static_cast<char>(buffer_[pos_]); }
    void advance() { ++pos_; }

    bool failed() const { return failed_; }
    // The parser skips a byte order mark silently; the stored text may not start with one.
    bool began_with_bom() const {
        return head_len_ == head_.size() && std::equal(head_.begin(), head_.end(), kByteOrderMark.begin(),
                                                       [](std::uint8_t b, char c) { return b == static_cast<std::uint8_t>(c); });
    }

private:
    void fill() {
        pos_ = 0;
        len_ = 0;
        auto n = reader_.read(buffer_);
        if (!n) {
            failed_ = true;
            ended_ = true;
            return;
        }
        if (*n == 0) {
            ended_ = true;
            return;
        }
        len_ = *n;
        while (head_len_ < head_.size() && head_len_ < len_) {
            head_[head_len_] = buffer_[head_len_];
            ++head_len_;
        }
    }

    BoundedHistoryReader& reader_;
    std::vector<std::uint8_t> buffer_;
    std::size_t pos_ = 0;
    std::size_t len_ = 0;
    bool ended_ = false;
    bool failed_ = false;
    std::array<std::uint8_t, 3> head_{};
    std::size_t head_len_ = 0;
};

// Single-pass iterator over the decoded text; the default one is the end.
class DecodedTextIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = char;

    DecodedTextIterator() = default;
    explicit DecodedTextIterator(DecodedText* text) : text_(text) {}

    char operator*() const { return text_->current(); }
    DecodedTextIterator& operator++() {
        text_->advance();
        return *this;
    }
    DecodedTextIterator operator++(int) {
        DecodedTextIterator old = *this;
        ++*this;
        return old;
    }
    friend bool operator==(const DecodedTextIterator& a, const DecodedTextIterator& b) {
        return a.ended() == b.ended();
    }

private:
    bool ended() const { return text_ == nullptr || text_->at_end(); }
    DecodedText* text_ = nullptr;
};

// Parser events of the sample array: counts the elements and reads the "v"
// of each; every other member only has to be well-formed JSON.
class SampleScan {
public:
    using number_integer_t = core::Json::number_integer_t;
    using number_unsigned_t = core::Json::number_unsigned_t;
    using number_float_t = core::Json::number_float_t;
    using string_t = core::Json::string_t;
    using binary_t = core::Json::binary_t;

    bool null() { return scalar(VersionValue::null); }
    bool boolean(bool /*v*/) { return scalar(VersionValue::other); }
    bool number_integer(number_integer_t v) {
        return scalar(v >= 0 && v <= 255 ? VersionValue::small_integer : VersionValue::other, v);
    }
    bool number_unsigned(number_unsigned_t v) {
        return scalar(v <= 255 ? VersionValue::small_integer : VersionValue::other, static_cast<std::int64_t>(v));
    }
    bool number_float(number_float_t /*v*/, const string_t& /*text*/) { return scalar(VersionValue::other); }
    bool string(string_t& /*v*/) { return scalar(VersionValue::other); }
    bool binary(binary_t& /*v*/) { return false; }

    bool start_object(std::size_t /*elements*/) { return open(true); }
    bool start_array(std::size_t /*elements*/) { return open(false); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(string_t& k) {
        if (depth_ == 2 && k == "v") {
            if (version_seen_) return false;
            version_seen_ = true;
            reading_version_ = true;
        }
        return true;
    }

    bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                     const core::Json::exception& /*ex*/) {
        return false;
    }

    // The array was closed with at least one element.
    bool complete() const { return closed_; }
    bool implicit() const { return implicit_; }

private:
    enum class VersionValue { null, small_integer, other };

    bool scalar(VersionValue kind, std::int64_t value = 0) {
        if (depth_ < 2) return false;  // the text, or an element, is not an object
        if (!reading_version_) return true;
        reading_version_ = false;
        if (kind == VersionValue::other) return false;
        version_ = kind == VersionValue::null ? std::nullopt : std::optional<std::int64_t>(value);
        return true;
    }

    bool open(bool object) {
        if (depth_ == 0 && object) return false;
        if (depth_ == 1) {
            if (!object) return false;
            version_seen_ = false;
            version_.reset();
        }
        if (reading_version_) return false;
        if (++depth_ > kMaxSampleNesting) return false;
        return true;
    }

    bool close() {
        --depth_;
        if (depth_ == 1) return element_done();
        if (depth_ == 0) {
            if (count_ == 0) return false;
            closed_ = true;
        }
        return true;
    }

    bool element_done() {
        if (count_ >= kMaxManifestSamples) return false;
        ++count_;
        if (version_) return *version_ == 2;
        implicit_ = true;
        return true;
    }

    std::size_t depth_ = 0;
    std::size_t count_ = 0;
    bool version_seen_ = false;
    bool reading_version_ = false;
    std::optional<std::int64_t> version_;
    bool implicit_ = false;
    bool closed_ = false;
};

// ---- the row's values -----------------------------------------------------

// A value-level failure of the requested lap ends the call; for another lap
// the value is left absent.
template <class T>
std::optional<LapReadFailure> settle(ValueRead<T> read, bool requested, std::optional<T>& field) {
    if (read) {
        field = std::move(*read);
        return std::nullopt;
    }
    if (requested) return read.error();
    return std::nullopt;
}

// A byte length column: never NULL, never negative, at most `cap`.
std::expected<void, LapReadFailure> within_length(const StoredLapRow& row, Column column, std::int64_t cap) {
    auto length = row.integer(column);
    if (!length || !*length || **length < 0) return std::unexpected(LapReadFailure::invalid_data);
    if (**length > cap) return std::unexpected(LapReadFailure::too_large);
    return {};
}

ValueRead<DivuveddLapChronology> read_chronology(const StoredLapRow& row) {
    if (auto fits = within_length(row, Column::chronology_bytes, kMaxManifestChronologyBytes); !fits) {
        return std::unexpected(fits.error());
    }
    auto text = row.text(Column::chronology_json);
    if (!text) return std::unexpected(LapReadFailure::invalid_data);
    if (!*text) return std::optional<DivuveddLapChronology>{};
    auto chronology = deserialize_divuvedd_lap_chronology(**text);
    if (!chronology) return std::unexpected(LapReadFailure::invalid_data);
    return std::optional<DivuveddLapChronology>(std::move(*chronology));
}

// The summary is read whole as plain JSON (a repeated key keeps its last
// value); only its "pitContext" is checked, by the pit context's own rules.
ValueRead<PitContext> read_pit_context(const StoredLapRow& row) {
    if (auto fits = within_length(row, Column::summary_bytes, kMaxManifestSummaryBytes); !fits) {
        return std::unexpected(fits.error());
    }
    auto text = row.text(Column::summary);
    if (!text) return std::unexpected(LapReadFailure::invalid_data);
    if (!*text) return std::optional<PitContext>{};
    if (std::string_view(**text).starts_with(kByteOrderMark)) return std::unexpected(LapReadFailure::invalid_data);
    core::Json summary;
    try {
        summary = core::Json::parse(**text, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/false);
    } catch (const std::exception&) {
        return std::unexpected(LapReadFailure::invalid_data);
    }
    if (summary.is_discarded()) return std::unexpected(LapReadFailure::invalid_data);
    if (!summary.is_object()) return std::optional<PitContext>{};
    auto found = summary.find("pitContext");
    if (found == summary.end()) return std::optional<PitContext>{};
    auto context = deserialize_pit_context(*found);
    if (!context) return std::unexpected(LapReadFailure::invalid_data);
    return std::move(*context);
}

ValueRead<std::int64_t> integer_field(const StoredLapRow& row, Column column) {
    auto value = row.integer(column);
    if (!value) return std::unexpected(LapReadFailure::invalid_data);
    return *value;
}

ValueRead<bool> flag_field(const StoredLapRow& row, Column column) {
    auto value = row.integer(column);
    if (!value) return std::unexpected(LapReadFailure::invalid_data);
    if (!*value) return std::optional<bool>{};
    return std::optional<bool>(**value != 0);
}

ValueRead<double> real_field(const StoredLapRow& row, Column column) {
    auto value = row.real(column);
    if (!value) return std::unexpected(LapReadFailure::invalid_data);
    return *value;
}

// SHA-256 of the stored bytes in 64 KiB steps, with the budget checked
// before every step.
std::expected<std::string, LapReadFailure> stored_blob_digest(std::span<const std::uint8_t> blob,
                                                               const ReadBudget& budget) {
    core::Sha256 sha;
    for (std::size_t offset = 0; offset < blob.size(); offset += kHashStepBytes) {
        if (auto in_time = check_read_budget(budget); !in_time) return std::unexpected(in_time.error());
        sha.update(blob.subspan(offset, std::min(kHashStepBytes, blob.size() - offset)));
    }
    const core::Sha256Digest digest = sha.finish();
    return core::to_hex(digest);
}

struct BlobFacts {
    std::string compressed_sha256;
    GoodBlob good;
};

// Outer failure: the budget ended, which ends the call for every lap.
// Inner failure: the kind of a blob that failed its checks.
std::expected<std::expected<BlobFacts, LapReadFailure>, LapReadFailure> read_blob(const StoredLapRow& row,
                                                                                     const ReadBudget& budget,
                                                                                     BlobVerdictCache& cache) {
    using Facts = std::expected<BlobFacts, LapReadFailure>;
    auto column = row.blob(Column::telemetry_blob);
    if (!column) return Facts(std::unexpected(LapReadFailure::invalid_data));
    if (!*column || (*column)->empty() || (*column)->size() > kMaxManifestBlobBytes) {
        return Facts(std::unexpected(LapReadFailure::too_large));
    }
    const std::vector<std::uint8_t>& blob = **column;

    auto digest = stored_blob_digest(blob, budget);
    if (!digest) return std::unexpected(digest.error());
    const BlobVerdictKey key{*digest, blob.size()};

    std::optional<BlobVerdict> verdict = cache.lookup(key);
    if (verdict) {
        if (auto in_time = check_read_budget(budget); !in_time) return std::unexpected(in_time.error());
    } else {
        auto scanned = scan_stored_blob(blob, budget);
        if (!scanned) return std::unexpected(scanned.error());
        cache.store(key, *scanned);
        verdict = std::move(*scanned);
    }
    if (const auto* failure = std::get_if<LapReadFailure>(&*verdict)) return Facts(std::unexpected(*failure));
    return Facts(BlobFacts{*digest, std::get<GoodBlob>(*verdict)});
}

HistoricalLapDto lap_id_only(const core::Uuid& lap_id) {
    HistoricalLapDto entry;
    entry.lap_id = lap_id;
    return entry;
}

}  // namespace

std::expected<BlobVerdict, LapReadFailure> scan_stored_blob(std::span<const std::uint8_t> blob,
                                                             const ReadBudget& budget) {
    // The bounded history reader bounds the decoded size; the decoder gets no cap of its own.
    core::InflateReader decoder(core::DeflateFormat::gzip, blob, std::numeric_limits<std::size_t>::max());
    BoundedHistoryReader reader(decoder, budget);
    DecodedText text(reader);
    SampleScan scan;
    bool parsed = false;
    try {
        parsed = core::Json::sax_parse(DecodedTextIterator(&text), DecodedTextIterator(), &scan,
                                       core::Json::input_format_t::json, /*strict=*/true, /*ignore_comments=*/false);
    } catch (const std::exception&) {
        parsed = false;
    }
    const bool scanned = parsed && scan.complete() && !text.failed() && !text.began_with_bom();
    if (auto in_time = check_read_budget(budget); !in_time) return std::unexpected(in_time.error());
    if (!scanned) return BlobVerdict(reader.limit_reached() ? LapReadFailure::too_large : LapReadFailure::invalid_data);
    return BlobVerdict(GoodBlob{reader.finish_hex(), scan.implicit() ? VersionEvidence::implicit_v2_default_uncertain
                                                                     : VersionEvidence::explicit_v2});
}

std::expected<HistoricalLapDto, LapReadFailure> read_local_manifest_lap(const StoredLapRow& row,
                                                                         const core::Uuid& lap_id, bool requested,
                                                                         const LocalManifestRequest& request,
                                                                         const ReadBudget& budget,
                                                                         BlobVerdictCache& cache) {
    // A lap removed in the cloud ends the read whichever lap it is; an
    // unreadable sync state gives another lap nothing beyond its id.
    auto synced = row.integer(Column::is_synced);
    if (synced && *synced && **synced == 2) return std::unexpected(LapReadFailure::tombstoned);
    if (!synced || !*synced || (**synced != 0 && **synced != 1)) {
        if (requested) return std::unexpected(LapReadFailure::invalid_data);
        return lap_id_only(lap_id);
    }

    HistoricalLapDto entry = lap_id_only(lap_id);
    if (auto end = settle(read_chronology(row), requested, entry.chronology)) return std::unexpected(*end);
    if (auto end = settle(read_pit_context(row), requested, entry.pit_context)) return std::unexpected(*end);

    auto blob = read_blob(row, budget, cache);
    if (!blob) return std::unexpected(blob.error());
    if (*blob) {
        entry.compressed_sha256 = std::move((*blob)->compressed_sha256);
        entry.decoded_sha256 = std::move((*blob)->good.decoded_sha256);
        entry.version_evidence = (*blob)->good.evidence;
    } else if (requested) {
        return std::unexpected(blob->error());
    }

    if (lap_id == request.requested_lap_id && request.expected_compressed_sha256 &&
        entry.compressed_sha256 != request.expected_compressed_sha256) {
        return std::unexpected(LapReadFailure::content_changed);
    }

    const std::optional<LapReadFailure> ends[] = {
        settle(integer_field(row, Column::lap_time_ms), requested, entry.derived_lap_time_ms),
        settle(integer_field(row, Column::official_lap_time_ms), requested, entry.official_lap_time_ms),
        settle(flag_field(row, Column::sim_clean), requested, entry.sim_clean),
        settle(flag_field(row, Column::is_valid), requested, entry.measurement_valid),
        settle(real_field(row, Column::track_coverage_pct), requested, entry.track_coverage_pct),
        settle(flag_field(row, Column::is_out_lap), requested, entry.is_out_lap),
        settle(flag_field(row, Column::is_in_lap), requested, entry.is_in_lap),
        settle(integer_field(row, Column::analysis_version), requested, entry.analysis_version),
    };
    for (const auto& end : ends) {
        if (end) return std::unexpected(*end);
    }
    if (entry.track_coverage_pct) entry.track_coverage_pct = track_coverage_fraction(*entry.track_coverage_pct);

    if (validate_historical_lap_dto(entry)) return entry;
    if (requested) return std::unexpected(LapReadFailure::invalid_data);
    // Another lap sheds what breaks the rule: first its pit context, then its
    // chronology, then everything but its id.
    entry.pit_context.reset();
    if (validate_historical_lap_dto(entry)) return entry;
    entry.chronology.reset();
    if (validate_historical_lap_dto(entry)) return entry;
    return lap_id_only(lap_id);
}

}  // namespace zv::telemetry
