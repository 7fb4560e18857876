/*
 * Reads one row in a fixed order: sync state, the two JSON texts, the blob, the scalar columns,
 * and at last the rules of the whole entry. Failures travel on two paths. A bad value goes through
 * `settle` or an inner `expected`, where it ends the call for the requested lap and is merely
 * dropped for another; a removed lap or an ended budget ends the call for either. The blob verdict
 * cache is shared between calls, so a blob met again is hashed but not inflated a second time.
 */
#include "telemetry/stored_lap_verification.hpp"

#include "core/log_fmt.hpp"
#include "core/gzip.hpp"
#include "core/hash.hpp"
#include "core/json.hpp"
#include "core/try.hpp"
#include "telemetry/bounded_history_reader.hpp"
#include "telemetry/sample_text_scanner.hpp"
#include "telemetry/track_coverage.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <span>
#include <utility>
#include <vector>

namespace zv::telemetry {

namespace {

using Column = ManifestLapColumn;

// Three outcomes: a value, an absent value (the column was NULL), or a failure. Readers must keep
// the last two apart, since absence is accepted even for the requested lap.
template <class T>
using ValueRead = std::expected<std::optional<T>, LapReadFailure>;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// ---- the row's values -----------------------------------------------------

// A value-level failure of the requested lap ends the call; for another lap
// the value is left absent.
template <class T>
std::optional<LapReadFailure> settle(ValueRead<T> read, bool requested, std::optional<T>& field) {
    // A successful read overwrites the field even when it holds nothing. The returned optional is
    // inverted from the usual sense: empty means carry on, a value means end the call with it.
    if (read) {
        field = std::move(*read);
        return std::nullopt;
    }
    if (requested) return read.error();
    return std::nullopt;
}

// A byte length column: never NULL, never negative, at most `cap`.
std::expected<void, LapReadFailure> within_length(const StoredLapRow& row, Column column, std::int64_t cap) {
    // Three layers are tested in turn: unreadable column, NULL, negative number. The cap itself is
    // allowed, so with a cap of 65,536 that length passes and 65,537 is too large.
    auto length = row.integer(column);
    if (!length || !*length || **length < 0) return std::unexpected(LapReadFailure::invalid_data);
    if (**length > cap) return std::unexpected(LapReadFailure::too_large);
    return {};
}

// The length goes first because the query gives NULL text beyond the cap; without that check an
// oversized chronology would read as an absent one.
ValueRead<DivuveddLapChronology> read_chronology(const StoredLapRow& row) {
    ZV_TRY(within_length(row, Column::chronology_bytes, kMaxManifestChronologyBytes));
    auto text = row.text(Column::chronology_json);
    if (!text) return std::unexpected(LapReadFailure::invalid_data);
    if (!*text) return std::optional<DivuveddLapChronology>{};
    auto chronology = deserialize_divuvedd_lap_chronology(**text);
    if (!chronology) return std::unexpected(LapReadFailure::invalid_data);
    return std::optional<DivuveddLapChronology>(std::move(*chronology));
}

// Same order as the chronology: length, then text. A NULL summary within the cap means no pit
// context, not a failure.
ValueRead<PitContext> read_pit_context(const StoredLapRow& row) {
    ZV_TRY(within_length(row, Column::summary_bytes, kMaxManifestSummaryBytes));
    auto text = row.text(Column::summary);
    if (!text) return std::unexpected(LapReadFailure::invalid_data);
    if (!*text) return std::optional<PitContext>{};
    return pit_context_of_summary(**text);
}

ValueRead<std::int64_t> integer_field(const StoredLapRow& row, Column column) {
    auto value = row.integer(column);
    if (!value) return std::unexpected(LapReadFailure::invalid_data);
    return *value;
}

// Any nonzero number is true, so 2 reads as true here, while the sync state accepts nothing but 0,
// 1 and 2.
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
    // These failures are wrapped in `Facts`, the inner level, so that another lap can go on
    // without its blob. NULL counts as too large because the query returns NULL past the size cap;
    // an empty blob gets the same kind.
    auto column = row.blob(Column::telemetry_blob);
    if (!column) return Facts(std::unexpected(LapReadFailure::invalid_data));
    if (!*column || (*column)->empty() || (*column)->size() > kMaxManifestBlobBytes) {
        return Facts(std::unexpected(LapReadFailure::too_large));
    }
    const std::vector<std::uint8_t>& blob = **column;

    // The digest is taken on every call, as it is both the cache key and the value compared with
    // the requester's expected digest. `ZV_TRY` passes a failure out at the outer level.
    auto digest = ZV_TRY(sha256_hex_within_budget(blob, budget));
    const BlobVerdictKey key{digest, blob.size()};

    std::optional<BlobVerdict> verdict = cache.lookup(key);
    if (verdict) {
        // A cache hit skips the scan and with it the scan's closing budget check, so the budget is
        // checked here instead.
        ZV_TRY(check_read_budget(budget));
    } else {
        // A budget failure returns before `store`, which keeps a cancelled or timed-out scan from
        // being remembered as a verdict on the blob.
        auto scanned = ZV_TRY(scan_stored_blob(blob, budget));
        cache.store(key, scanned);
        verdict = std::move(scanned);
    }
    if (const auto* failure = std::get_if<LapReadFailure>(&*verdict)) return Facts(std::unexpected(*failure));
    return Facts(BlobFacts{digest, std::get<GoodBlob>(*verdict)});
}

HistoricalLapDto lap_id_only(const core::Uuid& lap_id) {
    HistoricalLapDto entry;
    entry.lap_id = lap_id;
    return entry;
}

}  // namespace

// The summary is read whole as plain JSON (a repeated key keeps its last
// value); only its "pitContext" is checked, by the pit context's own rules.
std::expected<std::optional<PitContext>, LapReadFailure> pit_context_of_summary(std::string_view summary_text) {
    // Tested before parsing, so the refusal does not depend on how the parser treats the mark.
    if (summary_text.starts_with(kByteOrderMark)) return std::unexpected(LapReadFailure::invalid_data);
    core::Json summary;
    // With exceptions off, a syntax error comes back as a discarded value. The catch covers what
    // can still throw, such as a failed allocation.
    try {
        summary = core::Json::parse(summary_text, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/false);
    } catch (const std::exception&) {
        return std::unexpected(LapReadFailure::invalid_data);
    }
    if (summary.is_discarded()) return std::unexpected(LapReadFailure::invalid_data);
    // Valid JSON of another kind, such as `[1]` or `3`, counts as a summary without a pit context.
    if (!summary.is_object()) return std::optional<PitContext>{};
    auto found = summary.find("pitContext");
    if (found == summary.end()) return std::optional<PitContext>{};
    auto context = deserialize_pit_context(*found);
    if (!context) return std::unexpected(LapReadFailure::invalid_data);
    return std::move(*context);
}

std::expected<BlobVerdict, LapReadFailure> scan_stored_blob(std::span<const std::uint8_t> blob,
                                                             const ReadBudget& budget) {
    // The bounded history reader bounds the decoded size; the decoder gets no cap of its own.
    core::InflateReader decoder(core::DeflateFormat::gzip, blob, std::numeric_limits<std::size_t>::max());
    BoundedHistoryReader reader(decoder, budget);
    // The text is scanned in the decoder's own buffer as it is inflated, and
    // stops at the first refusal.
    SampleTextScanner scan;
    // Becomes true on one path alone: the reader reached the end and the scanner accepted the
    // complete text. A reader failure or a refused chunk leaves it false.
    bool scanned = false;
    while (true) {
        auto chunk = reader.next();
        if (!chunk) break;
        // An empty chunk marks the end of the decoded text; only then can the scanner tell whether
        // the text is complete.
        if (chunk->empty()) {
            scanned = scan.finish();
            break;
        }
        if (!scan.feed(*chunk)) break;
    }
    // Must come before the verdict: a read cut short by the budget also leaves `scanned` false and
    // would otherwise be judged, and cached, as bad data.
    ZV_TRY(check_read_budget(budget));
    if (!scanned) return BlobVerdict(reader.limit_reached() ? LapReadFailure::too_large : LapReadFailure::invalid_data);
    return BlobVerdict(GoodBlob{reader.finish_hex(), scan.implicit_version() ? VersionEvidence::implicit_v2_default_uncertain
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
    // NULL, an unreadable column and numbers other than 0 and 1 all end here, before the JSON
    // texts and the blob are read.
    if (!synced || !*synced || (**synced != 0 && **synced != 1)) {
        if (requested) return std::unexpected(LapReadFailure::invalid_data);
        return lap_id_only(lap_id);
    }

    HistoricalLapDto entry = lap_id_only(lap_id);
    if (auto end = settle(read_chronology(row), requested, entry.chronology)) return std::unexpected(*end);
    if (auto end = settle(read_pit_context(row), requested, entry.pit_context)) return std::unexpected(*end);

    // `ZV_TRY` removes the outer level only. What stays in `blob` is the inner result, which the
    // branches below treat by whether the lap is requested.
    auto blob = ZV_TRY(read_blob(row, budget, cache));
    if (blob) {
        entry.compressed_sha256 = std::move(blob->compressed_sha256);
        entry.decoded_sha256 = std::move(blob->good.decoded_sha256);
        entry.version_evidence = blob->good.evidence;
    } else if (requested) {
        return std::unexpected(blob.error());
    }

    // Placed ahead of the scalar columns, so changed content is reported rather than a bad scalar
    // in the same row.
    if (lap_id == request.requested_lap_id && request.expected_compressed_sha256 &&
        entry.compressed_sha256 != request.expected_compressed_sha256) {
        return std::unexpected(LapReadFailure::content_changed);
    }

    // A braced list is evaluated left to right, and all the calls run before the loop looks at
    // them. The failure returned is therefore the first in this order.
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
    // A stored 85 becomes 0.85 and 0.85 stays as it is; 150 also stays, for the validation below
    // to judge. Converting later would validate the raw percentage.
    if (entry.track_coverage_pct) entry.track_coverage_pct = track_coverage_fraction(*entry.track_coverage_pct);

    if (validate_historical_lap_dto(entry)) return entry;
    if (requested) return std::unexpected(LapReadFailure::invalid_data);
    // Another lap sheds what breaks the rule: first its pit context, then its
    // chronology, then everything but its id.
    entry.pit_context.reset();
    if (validate_historical_lap_dto(entry)) return entry;
    entry.chronology.reset();
    if (validate_historical_lap_dto(entry)) return entry;
    // Reached when the fault lies outside the pit context and the chronology; digests and scalar
    // values go too.
    return lap_id_only(lap_id);
}

}  // namespace zv::telemetry
