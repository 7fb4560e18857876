#pragma once

// Where a stored lap lies in the telemetry file it came from (content digest,
// segment, record range, time span), and the content digest with a private
// snapshot copy of a source file, from which the readers build chronologies.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/json.hpp"
#include "telemetry/io_error.hpp"

namespace zv::telemetry {

struct DivuveddLapChronology {
    std::uint8_t chronology_version = 1;
    std::string source_content_sha256;  // 64 lower-case hex digits
    std::uint32_t source_segment = 0;   // at most 999,999
    std::uint64_t source_lap_start = 0;  // first sample record
    std::uint64_t source_lap_end = 0;    // just after the last one
    std::uint64_t source_start_us = 0;   // from the segment's start time
    std::uint64_t source_end_us = 0;

    bool operator==(const DivuveddLapChronology&) const = default;
};

inline constexpr std::uint32_t kMaxSourceSegment = 999'999;
// Positions and times stay below 2^53 so that every JSON reader keeps them exact.
inline constexpr std::uint64_t kChronologyLimit = std::uint64_t{1} << 53;

// Start and end in seconds from the segment's start; none when either is
// negative, not finite or too large, or when the result breaks an invariant.
std::optional<DivuveddLapChronology> new_lap_chronology(std::string_view digest, std::uint32_t segment,
                                                         std::uint64_t lap_start, std::uint64_t lap_end,
                                                         double start_seconds, double end_seconds);
bool is_valid_chronology(const DivuveddLapChronology& chronology);

// Whether a run of captured chronologies covers the native samples without a
// gap: every adjacent pair carries a source digest on both sides and the
// earlier one ends at the microsecond the later one starts. A run of fewer
// than two is contiguous whatever it holds.
bool chronologies_are_contiguous(std::span<const DivuveddLapChronology> chronologies);

// One compact object, keys in record order.
std::string serialize_divuvedd_lap_chronology(const DivuveddLapChronology& chronology);
// The object with each of the seven keys exactly once, or the array of the
// seven values in order. Types and widths only; validity is the users' check.
std::expected<DivuveddLapChronology, core::JsonError> deserialize_divuvedd_lap_chronology(std::string_view text);
std::expected<DivuveddLapChronology, core::JsonError> chronology_from_json(const core::Json& value);

// A private byte-for-byte copy of a source file; removed when released.
class SourceSnapshot {
public:
    SourceSnapshot() = default;
    explicit SourceSnapshot(std::filesystem::path path) : path_(std::move(path)) {}
    SourceSnapshot(SourceSnapshot&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    SourceSnapshot& operator=(SourceSnapshot&& other) noexcept;
    SourceSnapshot(const SourceSnapshot&) = delete;
    SourceSnapshot& operator=(const SourceSnapshot&) = delete;
    ~SourceSnapshot();

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

struct SnapshottedSource {
    std::string digest;  // SHA-256 of the content, 64 lower-case hex digits
    SourceSnapshot snapshot;
};

// Texts of the snapshot's own failures.
inline constexpr std::string_view kSourceTooLarge = "CHRONOLOGY_SOURCE_TOO_LARGE";
inline constexpr std::string_view kSourceInvalid = "CHRONOLOGY_SOURCE_INVALID";
inline constexpr std::string_view kSourceChanged = "CHRONOLOGY_SOURCE_CHANGED";

// A private copy whose content digest is still being taken, on two threads of
// its own: one hashes the copy as it is written, the other reads the source
// once more after the copy is whole and compares it with the copy, so that a
// file that changes under the copy is refused. The copy can be read while they run; `digest` waits for
// them. Dropping it stops the threads and removes the copy.
class PendingSnapshot {
public:
    // Holds no copy; its digest is a failure. (Results of the blocking pool
    // start out default-made.)
    PendingSnapshot();
    PendingSnapshot(PendingSnapshot&&) noexcept;
    PendingSnapshot& operator=(PendingSnapshot&&) noexcept;
    PendingSnapshot(const PendingSnapshot&) = delete;
    PendingSnapshot& operator=(const PendingSnapshot&) = delete;
    ~PendingSnapshot();

    const std::filesystem::path& path() const { return snapshot_.path(); }
    // SHA-256 of the content, 64 lower-case hex digits, or why the snapshot
    // failed (CHRONOLOGY_SOURCE_CHANGED, a read error); the same answer on
    // every call. Call it from one thread at a time.
    std::expected<std::string, IoError> digest();
    // Waits as `digest` does and hands over the copy.
    std::expected<SnapshottedSource, IoError> finish() &&;

    // The copy's progress and the two digest threads.
    struct State;

private:
    PendingSnapshot(std::unique_ptr<State> state, SourceSnapshot snapshot);
    friend std::expected<PendingSnapshot, IoError> start_source_snapshot(const std::filesystem::path&, std::uint64_t,
                                                                         std::function<void()>);

    std::unique_ptr<State> state_;
    SourceSnapshot snapshot_;
};

// Copies the source in 64 KiB chunks and returns once the copy is whole, its
// digests still being taken. A file that another process holds open for
// writing is refused with a would-block error whose text says it is being
// used by another process; a directory, a link, anything but a regular file,
// or a file above the cap gives CHRONOLOGY_SOURCE_INVALID, a file that grows
// past the cap while copied CHRONOLOGY_SOURCE_TOO_LARGE. `after_chunk` runs
// after every chunk of the copy (on the calling thread) and of the second
// read of the source (on its own thread), so that a cooperative caller can
// let other work run. Memory: a 64 KiB buffer for the copy and two for the
// second read (the source's bytes and the copy's), 1 MiB for the digest and
// its state.
std::expected<PendingSnapshot, IoError> start_source_snapshot(const std::filesystem::path& source,
                                                              std::uint64_t cap_bytes,
                                                              std::function<void()> after_chunk = {});
// The same, waiting for the digests.
std::expected<SnapshottedSource, IoError> snapshot_source_file(const std::filesystem::path& source,
                                                               std::uint64_t cap_bytes,
                                                               const std::function<void()>& after_chunk = {});

// Private copies are named this prefix, the copying process's id, "-" and
// random characters, in the temp folder.
inline constexpr std::string_view kSourceCopyPrefix = "zv-source-";

// Removes the copies in `folder` that a run which ended without releasing
// them (a kill, a crash) left behind: only regular files of this user with
// the prefix, never through a link; a copy of a process that still runs stays.
// A copy named without a process id (an older build's) goes once it is a
// day old. The number removed.
std::uint32_t remove_stale_source_copies(const std::filesystem::path& folder, std::chrono::system_clock::time_point now);

}  // namespace zv::telemetry
