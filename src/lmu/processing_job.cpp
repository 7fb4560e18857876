#include "lmu/processing_job.hpp"
#include "core/async_impl.hpp"
#include "core/try.hpp"

#include <chrono>
#include <cstddef>
#include <exception>
#include <span>
#include <system_error>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "core/atomic_file.hpp"
#include "core/hash.hpp"
#include "core/log_fmt.hpp"
#include "files/session_store.hpp"
#include "files/transient_failure.hpp"
#include "lmu/analysis_step.hpp"
#include "lmu/assembly_step.hpp"
#include "os/file.hpp"
#include "storage/recordings/file_registry.hpp"
#include "storage/time_text.hpp"
#include "telemetry/chronology.hpp"

namespace zv::lmu {
namespace {

namespace fs = std::filesystem;

using Loaded = std::expected<LmuParsedFile, LmuParseError>;
using Outcome = std::expected<LmuProcessResult, LmuParseError>;

using core::log::logger;

const core::Clock& clock_of(const LmuProcessingContext& context) {
    return context.clock != nullptr ? *context.clock : storage::system_clock();
}

core::WallTime modified_at(const os::FileStatus& info) {
    return core::WallTime{std::chrono::duration_cast<core::WallTime::duration>(info.modified.time_since_epoch())};
}

// The companions the database engine may leave beside the private copy: its
// write-ahead log and the folder it spills large sorts into.
class CopyCompanions {
public:
    explicit CopyCompanions(const fs::path& copy) : wal_(fs::path(copy) += ".wal"), spill_(fs::path(copy) += ".tmp") {}
    CopyCompanions(const CopyCompanions&) = delete;
    CopyCompanions& operator=(const CopyCompanions&) = delete;
    ~CopyCompanions() {
        std::error_code ignored;
        fs::remove(wal_, ignored);
        fs::remove_all(spill_, ignored);
    }
    const fs::path& wal() const { return wal_; }

private:
    fs::path wal_;
    fs::path spill_;
};

// The admission failure of a snapshot that could not be taken.
LmuParseError snapshot_failure(const fs::path& path, const telemetry::IoError& error) {
    if (is_transient_file_error(error.message)) return FileLocked{path.string() + ": " + error.message};
    return InvalidData{std::string(telemetry::kSourceInvalid)};
}

// Writes the private copy's companion log, replacing any left there.
std::expected<void, std::string> write_bytes(const fs::path& path, std::string_view bytes) {
    if (auto removed = os::remove_file(path); !removed && removed.error() != std::errc::no_such_file_or_directory) {
        return std::unexpected(removed.error().message());
    }
    // Owner-only, as the private copy it sits beside.
    auto fd = os::create_new_file(path, core::kPrivateFileMode);
    if (!fd) return std::unexpected(fd.error().message());
    if (auto written = os::write_all(fd->get(), std::as_bytes(std::span(bytes))); !written) {
        return std::unexpected(written.error().message());
    }
    if (auto closed = fd->close(); !closed) return std::unexpected(closed.error().message());
    return {};
}

// Admission, private copy and read; runs on the blocking pool. The copy and
// its companions are gone when this returns.
Loaded admit_and_read(const fs::path& path, const files::WallClockZone& zone, const core::Clock& clock) {
    const auto info = os::file_status(path);
    if (!info) return std::unexpected(FileNotFound{path.string() + ": " + info.error().message()});
    const auto size = info->size;
    if (size > kMaxLmuFileBytes) {
        return std::unexpected(
            InvalidData{fmt::format("File too large: {} bytes (max: {} bytes)", size, kMaxLmuFileBytes)});
    }

    fs::path wal_path = path;
    wal_path += ".wal";
    std::optional<std::string> wal_bytes;
    if (const auto wal_info = os::file_status(wal_path)) {
        // A log touched within the last 300 s (or in the future) may still be
        // growing; a copy of it could tear a transaction in two.
        const auto age = clock.wall_now() - modified_at(*wal_info);
        if (std::chrono::floor<std::chrono::seconds>(age) < std::chrono::seconds{kWalQuietSeconds}) {
            return std::unexpected(
                WalActive{fmt::format("{} has a write-ahead log still being written", path.string())});
        }
        const auto wal_size = wal_info->size;
        if (wal_size > kMaxLmuFileBytes) {
            return std::unexpected(InvalidData{fmt::format("WAL too large: {} bytes", wal_size)});
        }
        auto bytes = core::read_file_limited(wal_path, kMaxLmuFileBytes);
        if (!bytes) return std::unexpected(FileLocked{std::move(bytes.error().message)});
        wal_bytes = std::move(*bytes);
    }

    // The copy lives in the temporary folder under a name of its own: the
    // engine refuses names that are not UTF-8 and spills beside the file it
    // opens, and the game's folder is never written.
    auto snapshotted = telemetry::start_source_snapshot(path, kMaxLmuFileBytes);
    if (!snapshotted) return std::unexpected(snapshot_failure(path, snapshotted.error()));
    telemetry::PendingSnapshot& snapshot = *snapshotted;
    // The digests are taken beside the read; the read asks for them once the
    // channels are in.
    std::optional<std::expected<std::string, LmuParseError>> digest;
    auto content_digest = [&]() -> std::expected<std::string, LmuParseError> {
        if (!digest) {
            auto taken = snapshot.digest();
            if (!taken) {
                digest = std::unexpected(snapshot_failure(path, taken.error()));
            } else {
                digest = wal_bytes ? core::sha256_hex(*taken + *wal_bytes) : std::move(*taken);
            }
        }
        return *digest;
    };
    const CopyCompanions companions(snapshot.path());
    if (wal_bytes) {
        if (auto written = write_bytes(companions.wal(), *wal_bytes); !written) {
            ZV_TRY(content_digest());
            return std::unexpected(FileLocked{"WAL snapshot: " + written.error()});
        }
    }
    const LmuSource source{snapshot.path(), content_digest};
    const LmuReadContext read_context{zone, clock};
    auto read = open_lmu_file(path, source, read_context);
    // A source that changed under the copy is refused before anything the
    // read found, as when the digests were taken before it.
    ZV_TRY(content_digest());
    return read;
}

LmuParseError from_storage_error(const storage::ProcessedSessionError& error) {
    if (auto big = files::lap_too_large(error)) return std::move(*big);
    return InvalidData{"Failed to persist LMU session atomically: " + error.text()};
}

LmuParseError from_preparation_error(const files::PreparationError& error) {
    if (const auto* failed = std::get_if<files::PreparationTaskFailed>(&error)) {
        return InvalidData{"preparation task failed: " + failed->description};
    }
    return from_storage_error(std::get<storage::ProcessedSessionError>(error));
}

constexpr files::SessionStoreSetup kLmuStore{"lmu_store_session_batch", "lmu_persist_derived_intelligence", "LMU",
                                             files::StintReports::timed_stints};

}  // namespace

bool is_transient_file_error(std::string_view text) { return files::has_transient_marker(text); }

core::async::Task<Loaded> load_lmu_file(LmuProcessingContext context, fs::path path) {
    core::log::event(logger<"lmu::processing">(), core::log::Level::info, fmt::format("Processing LMU file: {}", path.string()));
    const core::Clock& clock = clock_of(context);
    std::optional<Loaded> loaded;
    auto read_job = [path, zone = context.file_name_zone, &clock]() { return admit_and_read(path, zone, clock); };
    try {
        // Named first: g++ 12 destroys a temporary of a co_await expression twice.
        loaded = co_await core::async::run_blocking(context.blocking, std::move(read_job));
    } catch (...) {
        co_return Loaded(std::unexpect, InvalidData{"LMU parse task failed: " + core::async::describe_exception(
                                                                                     std::current_exception())});
    }
    if (!*loaded) co_return std::move(*loaded);
    if (auto selected = select_lmu_laps((*loaded)->laps, (*loaded)->track_length_m); !selected) {
        co_return Loaded(std::unexpect, std::move(selected.error()));
    }
    co_return std::move(*loaded);
}

core::async::Task<Outcome> run_lmu_processing_job(LmuProcessingContext context, LmuParsedFile parsed,
                                                  std::optional<std::string> file_id, files::LapNoticeSender* laps) {
    const core::Clock& clock = clock_of(context);
    auto selected = select_lmu_laps(parsed.laps, parsed.track_length_m);
    if (!selected) co_return Outcome(std::unexpect, std::move(selected.error()));

    // Analysis: what an earlier run stored decides which laps are kept.
    auto earlier = co_await find_earlier_run(context.database, parsed, file_id);
    if (!earlier) co_return Outcome(std::unexpect, std::move(earlier.error()));
    auto kept = keep_storable_laps(parsed.laps, std::move(*selected), earlier->stored_laps);
    if (!kept) co_return Outcome(std::unexpect, std::move(kept.error()));
    LmuLapAnalysis analysis = analyse_lmu_laps(parsed.laps, *kept, parsed.header.track_length_km);

    // Assembly.
    LmuProcessResult result;
    result.track_name = parsed.header.track_name;
    result.car_name = parsed.header.car_name;
    LmuSessionAssembly assembled =
        assemble_lmu_session(std::move(parsed), *kept, std::move(analysis), file_id, earlier->file_session);
    result.laps_processed = static_cast<std::uint32_t>(assembled.lap_details.size());
    result.lap_details = std::move(assembled.lap_details);

    // Store: the session, then its derived rows, each under a lock of its own.
    std::vector<telemetry::ProcessedSession> sessions;
    sessions.push_back(std::move(assembled.session));
    auto prepared = co_await files::prepare_sessions(context.blocking, std::move(sessions));
    if (!prepared) co_return Outcome(std::unexpect, from_preparation_error(prepared.error()));
    const files::DerivedRows derived{assembled.session_corners, assembled.stints, assembled.stint_summaries};
    auto stored = co_await files::store_session(context.database, std::move(prepared->front()), derived, clock,
                                                kLmuStore, logger<"lmu::processing">());
    if (!stored) co_return Outcome(std::unexpect, from_storage_error(stored.error()));
    result.session_id = std::move(*stored);

    for (const LapDetail& detail : result.lap_details) {
        files::send_lap_notice(laps, detail.lap_number, detail.lap_time_ms, detail.is_valid);
    }
    core::log::event(logger<"lmu::processing">(), core::log::Level::info,
                     fmt::format("LMU file processed: {} laps stored for {} at {}", result.laps_processed,
                                 result.car_name, result.track_name));
    co_return result;
}

core::async::Task<Outcome> process_lmu_source_file(LmuProcessingContext context, fs::path path,
                                                   files::LapNoticeSender* laps) {
    auto loaded = co_await load_lmu_file(context, path);
    if (!loaded) co_return Outcome(std::unexpect, std::move(loaded.error()));
    std::string file_id;
    {
        auto lock = co_await context.database.lock_async();
        auto row = storage::get_lmu_file_by_path(*lock, path.string());
        if (!row) {
            co_return Outcome(std::unexpect, InvalidData{"Failed to resolve LMU source file: " + row.error().text()});
        }
        if (!*row) {
            co_return Outcome(std::unexpect, InvalidData{"LMU source file must be registered before processing"});
        }
        file_id = (*row)->id;
    }
    co_return co_await run_lmu_processing_job(std::move(context), std::move(*loaded), std::move(file_id), laps);
}

}  // namespace zv::lmu
