/*
 * Derives a save's metadata from its export file name, reads the same metadata from a JSON record,
 * and compares two such records. The file name parser strips the folder, the fixed prefix and the
 * extension, splits the rest on dashes, and takes fields from both ends so that the track in the
 * middle may itself contain dashes. Failures come back as values, with no partly filled metadata.
 */
#include "telemetry/imported_save_upload.hpp"

#include "core/try.hpp"
#include "core/utf8.hpp"

#include <array>
#include <cstddef>
#include <vector>

namespace zv::telemetry {

namespace {

constexpr std::array<std::string_view, 6> kSaveMetadataFields = {"name", "track", "car", "garage61LapId",
                                                                  "lapTimeSeconds", "series"};
constexpr core::RecordShape kSaveMetadataShape{.name = "SaveMetadata", .fields = kSaveMetadataFields,
                                               .allow_array = false};

bool is_filename_text(std::string_view text) {
    return !text.empty() && text.size() <= 512 && text.find('\0') == std::string_view::npos;
}

// Always yields at least one part, since empty text gives one empty part. Adjacent separators give
// empty parts too, which the caller has to reject. A dash without a space on both sides stays
// inside its part.
std::vector<std::string_view> split_on_dashes(std::string_view text) {
    std::vector<std::string_view> parts;
    constexpr std::string_view separator = " - ";
    for (;;) {
        const auto at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + separator.size());
    }
}

// Digits only, between `min` and `max` of them.
std::optional<std::uint64_t> digit_group(std::string_view text, std::size_t min, std::size_t max) {
    // The length bound also keeps the sum from overflowing, as callers here allow at most three
    // digits.
    if (text.size() < min || text.size() > max) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

// "m.ss.mmm" as milliseconds; the seconds may pass 59.
std::optional<std::uint64_t> filename_lap_time_ms(std::string_view text) {
    const auto first = text.find('.');
    if (first == std::string_view::npos) return std::nullopt;
    const auto second = text.find('.', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    const auto minutes = digit_group(text.substr(0, first), 1, 2);
    // For "1.23.456" the groups are 1, 23 and 456, giving 60,000 + 23,000 + 456 = 83,456 ms. A
    // third dot would fall into the last group and fail there as a non-digit.
    const auto seconds = digit_group(text.substr(first + 1, second - first - 1), 2, 2);
    const auto millis = digit_group(text.substr(second + 1), 3, 3);
    if (!minutes || !seconds || !millis) return std::nullopt;
    return *minutes * 60'000 + *seconds * 1'000 + *millis;
}

}  // namespace

bool save_metadata_differs(const SaveMetadata& a, const SaveMetadata& b) {
    return !(a.lap_time_seconds == b.lap_time_seconds && a.name == b.name && a.track == b.track && a.car == b.car &&
             a.garage61_lap_id == b.garage61_lap_id && a.series == b.series);
}

std::expected<SaveMetadata, core::JsonError> read_save_metadata(const core::Json& value) {
    auto record = ZV_TRY(core::Record::read(value, kSaveMetadataShape));
    auto name = ZV_TRY(record.get<std::string>("name"));
    auto track = ZV_TRY(record.get<std::string>("track"));
    auto car = ZV_TRY(record.get<std::string>("car"));
    auto lap_id = ZV_TRY(record.get<std::string>("garage61LapId"));
    auto lap_time = ZV_TRY(record.get<double>("lapTimeSeconds"));
    // The key must be present even though its value may be null, whereas the five fields before it
    // reject null.
    auto series = ZV_TRY(record.get_nullable<std::string>("series"));
    return SaveMetadata{.name = std::move(name), .track = std::move(track), .car = std::move(car),
                        .garage61_lap_id = std::move(lap_id), .lap_time_seconds = lap_time,
                        .series = std::move(series)};
}

std::expected<SaveMetadata, HostFailureKind> parse_garage61_filename(std::string_view file_name) {
    const auto invalid = std::unexpected(HostFailureKind::invalid_data);
    if (file_name.empty() || file_name.size() > 4'096 || file_name.find('\0') != std::string_view::npos) {
        return invalid;
    }
    // Both separators count, so a Windows path and a POSIX path reduce to the same base name.
    const auto slash = file_name.find_last_of("/\\");
    const auto base = slash == std::string_view::npos ? file_name : file_name.substr(slash + 1);
    constexpr std::string_view prefix = "Garage 61 - ";
    constexpr std::string_view suffix = ".csv";
    // The size test must come first: it keeps the substr start from wrapping below zero and stops
    // prefix and suffix from overlapping. The prefix is matched exactly, the extension in any
    // ASCII case.
    if (base.size() < prefix.size() + suffix.size() || !base.starts_with(prefix) ||
        core::ascii_lower(base.substr(base.size() - suffix.size())) != suffix) {
        return invalid;
    }
    const auto parts = split_on_dashes(base.substr(prefix.size(), base.size() - prefix.size() - suffix.size()));
    // Five parts are driver, car, one track part, lap time and lap id. The driver must not be
    // empty but is otherwise dropped.
    if (parts.size() < 5 || parts.front().empty()) return invalid;
    const auto lap_time_ms = filename_lap_time_ms(parts[parts.size() - 2]);
    if (!lap_time_ms) return invalid;
    std::string track;
    // Joins everything between the car and the lap time, restoring the separators. With six parts,
    // indexes 2 and 3 form the track, as in "Spa - GP".
    for (std::size_t i = 2; i + 2 < parts.size(); ++i) {
        if (i > 2) track += " - ";
        track += parts[i];
    }
    SaveMetadata metadata{.name = {}, .track = std::move(track), .car = std::string(parts[1]),
                          .garage61_lap_id = std::string(parts.back()),
                          .lap_time_seconds = static_cast<double>(*lap_time_ms) / 1'000.0, .series = std::nullopt};
    // Built from the metadata's own track, because the local string has already been moved from.
    metadata.name = metadata.track + " - " + metadata.car;
    // Rejects empty parts left by the split. The name needs its own check because two fitting
    // texts can exceed 512 bytes once joined, for example 300 + 3 + 250 = 553.
    if (!is_filename_text(metadata.name) || !is_filename_text(metadata.track) || !is_filename_text(metadata.car) ||
        !is_filename_text(metadata.garage61_lap_id)) {
        return invalid;
    }
    return metadata;
}

}  // namespace zv::telemetry
