#include "telemetry/chronology.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

#include "core/hash.hpp"
#include "core/try.hpp"
#include "os/file.hpp"
#include "os/held_files.hpp"
#include "os/thread.hpp"
#include "os/unique_fd.hpp"
#include "telemetry/json_form.hpp"

namespace zv::telemetry {

namespace fs = std::filesystem;

namespace {

// Whole microseconds of a non-negative time, halves away from zero; none when
// the time is negative, not finite or beyond what a JSON double keeps exact.
std::optional<std::uint64_t> to_microseconds(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0.0) return std::nullopt;  // -0.0 passes as zero
    const double us = seconds * 1'000'000.0;
    if (!(us <= 9'007'199'254'740'991.0)) return std::nullopt;
    return static_cast<std::uint64_t>(std::round(us));
}

constexpr std::string_view kChronologyFields[] = {
    "chronologyVersion", "sourceContentSha256", "sourceSegment", "sourceLapStart",
    "sourceLapEnd",      "sourceStartUs",       "sourceEndUs",
};

// ---- source snapshot ----------------------------------------------------------

constexpr std::size_t kChunkBytes = 65'536;
// The digest of the copy reads what is already written in larger steps.
constexpr std::size_t kDigestReadBytes = 1 << 20;

// Another process writing the file: the caller treats it as locked and retries.
IoError held_for_writing() {
    return IoError{std::make_error_code(std::errc::resource_unavailable_try_again),
                   "the file is being used by another process (it is open for writing)"};
}

std::expected<void, IoError> write_all(int fd, std::span<const std::uint8_t> bytes, const fs::path& path) {
    if (auto written = os::write_all(fd, std::as_bytes(bytes)); !written) {
        IoError error = io_error_from(written.error());
        error.message = "cannot write the snapshot " + path.string() + ": " + error.message;
        return std::unexpected(std::move(error));
    }
    return {};
}

std::unexpected<IoError> stopped() { return std::unexpected(io_error("snapshot digest abandoned")); }
std::unexpected<IoError> source_changed() { return std::unexpected(io_error(std::string(kSourceChanged))); }

// Fills `into` from the copy, whose bytes up to there are already written.
std::expected<void, IoError> read_copy(int fd, std::span<std::uint8_t> into, const fs::path& path) {
    while (!into.empty()) {
        auto n = os::read_some(fd, std::as_writable_bytes(into));
        if (!n) return std::unexpected(io_error_from(n.error()));
        if (*n == 0) return std::unexpected(io_error("the snapshot " + path.string() + " ended early"));
        into = into.subspan(*n);
    }
    return {};
}

}  // namespace

// What the digest of the copy gave. (Outside the unnamed namespace: the
// state below, whose name the header gives, holds it.)
struct SnapshotPass {
    std::uint64_t total = 0;
    core::Sha256Digest digest{};
};
using SnapshotPassOutcome = std::optional<std::expected<SnapshotPass, IoError>>;
// The length of the source read again, equal to the copy's byte for byte.
using SourceCheckOutcome = std::optional<std::expected<std::uint64_t, IoError>>;

// The two passes of a snapshot, each on a thread of its own. The first
// follows the copy: it hashes what the copying thread has written, read back
// from the copy, so the copy never waits for it. The second reads the source
// again once the copy is whole and compares it with the copy; a source that
// changed meanwhile differs in a byte or in length. Equal bytes make the
// copy's digest the source's, without a second SHA-256 pass.
struct PendingSnapshot::State {
    std::uint64_t cap = 0;
    std::function<void()> after_chunk;
    fs::path copy_path;
    os::UniqueFd source;

    std::mutex mutex;
    std::condition_variable progress;
    std::uint64_t copied = 0;  // bytes written to the copy so far
    bool copy_whole = false;
    bool copy_failed = false;
    std::atomic<bool> stop = false;

    SnapshotPassOutcome first;  // the digest of the copy
    SourceCheckOutcome second;  // the source read again against the copy
    std::thread first_thread;
    std::thread second_thread;
    std::optional<std::expected<std::string, IoError>> outcome;

    ~State() {
        stop = true;
        {
            const std::lock_guard lock(mutex);
            copy_failed = !copy_whole;
        }
        progress.notify_all();
        if (first_thread.joinable()) first_thread.join();
        if (second_thread.joinable()) second_thread.join();
    }

    void published(std::uint64_t total, bool whole) {
        {
            const std::lock_guard lock(mutex);
            copied = total;
            copy_whole = whole;
        }
        progress.notify_one();
    }

    // The bytes of the copy, as far as the copying thread has written them.
    std::expected<SnapshotPass, IoError> hash_copy() {
        auto in = os::open_read(copy_path);
        if (!in) return std::unexpected(io_error_from(in.error()));
        std::vector<std::uint8_t> buffer(kDigestReadBytes);
        core::Sha256 sha;
        SnapshotPass result;
        for (;;) {
            if (stop) return stopped();
            std::uint64_t available = 0;
            {
                std::unique_lock lock(mutex);
                progress.wait(lock, [&] { return copied > result.total || copy_whole || copy_failed; });
                if (copy_failed) return stopped();
                if (copy_whole && copied == result.total) break;
                available = copied - result.total;
            }
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(available, buffer.size()));
            ZV_TRY(read_copy(in->get(), std::span(buffer).first(want), copy_path));
            sha.update(std::span<const std::uint8_t>(buffer.data(), want));
            result.total += want;
        }
        result.digest = sha.finish();
        return result;
    }

    // The source from its start, once more, against the same range of the
    // copy, which is whole when this starts.
    std::expected<std::uint64_t, IoError> compare_source() {
        std::uint64_t copy_total = 0;
        {
            const std::lock_guard lock(mutex);
            copy_total = copied;
        }
        auto copy = os::open_read(copy_path);
        if (!copy) return std::unexpected(io_error_from(copy.error()));
        std::vector<std::uint8_t> buffer(kChunkBytes);
        std::vector<std::uint8_t> copied_bytes(kChunkBytes);
        std::uint64_t total = 0;
        for (;;) {
            if (stop) return stopped();
            auto n = os::read_some(source.get(), std::as_writable_bytes(std::span(buffer)));
            if (!n) return std::unexpected(io_error_from(n.error()));
            if (*n == 0) break;
            total += *n;
            // Longer than the copy: there is nothing to compare the rest with.
            if (total > cap || total > copy_total) return source_changed();
            ZV_TRY(read_copy(copy->get(), std::span(copied_bytes).first(*n), copy_path));
            if (std::memcmp(buffer.data(), copied_bytes.data(), *n) != 0) return source_changed();
            if (after_chunk) after_chunk();
        }
        return total;
    }
};

namespace {

// Runs one pass on a thread of its own; a pass that throws (out of memory)
// fails the digest instead of the process.
template <class Pass>
std::expected<void, IoError> start_digest_thread(std::thread& thread, std::string_view name,
                                                 std::optional<std::invoke_result_t<const Pass&>>& into, Pass pass) {
    try {
        thread = std::thread([name, &into, pass = std::move(pass)] {
            os::set_thread_name(name);
            try {
                into = pass();
            } catch (const std::exception& e) {
                into = std::unexpected(io_error(std::string("snapshot digest failed: ") + e.what()));
            }
        });
    } catch (const std::system_error& e) {
        return std::unexpected(IoError{e.code(), std::string("cannot start the snapshot digest: ") + e.what()});
    }
    return {};
}

}  // namespace

std::optional<DivuveddLapChronology> new_lap_chronology(std::string_view digest, std::uint32_t segment,
                                                         std::uint64_t lap_start, std::uint64_t lap_end,
                                                         double start_seconds, double end_seconds) {
    const auto start_us = to_microseconds(start_seconds);
    const auto end_us = to_microseconds(end_seconds);
    if (!start_us || !end_us) return std::nullopt;
    DivuveddLapChronology c{
        .chronology_version = 1,
        .source_content_sha256 = std::string(digest),
        .source_segment = segment,
        .source_lap_start = lap_start,
        .source_lap_end = lap_end,
        .source_start_us = *start_us,
        .source_end_us = *end_us,
    };
    if (!is_valid_chronology(c)) return std::nullopt;
    return c;
}

bool is_valid_chronology(const DivuveddLapChronology& c) {
    return c.chronology_version == 1 && c.source_segment <= kMaxSourceSegment &&
           core::is_lower_hex_sha256(c.source_content_sha256) && c.source_lap_start < c.source_lap_end &&
           c.source_lap_end < kChronologyLimit && c.source_start_us < c.source_end_us &&
           c.source_end_us < kChronologyLimit;
}

std::string serialize_divuvedd_lap_chronology(const DivuveddLapChronology& c) {
    std::string out;
    out.reserve(240);
    TextObject s(out);
    s.integer("chronologyVersion", c.chronology_version);
    s.text("sourceContentSha256", c.source_content_sha256);
    s.integer("sourceSegment", c.source_segment);
    s.integer("sourceLapStart", c.source_lap_start);
    s.integer("sourceLapEnd", c.source_lap_end);
    s.integer("sourceStartUs", c.source_start_us);
    s.integer("sourceEndUs", c.source_end_us);
    s.finish();
    return out;
}

std::expected<DivuveddLapChronology, core::JsonError> chronology_from_json(const core::Json& value) {
    auto record = ZV_TRY(core::Record::read(
        value, core::RecordShape{.name = "DivuveddLapChronology", .fields = kChronologyFields}));
    FieldReader f(record);
    DivuveddLapChronology c;
    f.required("chronologyVersion", c.chronology_version);
    f.required("sourceContentSha256", c.source_content_sha256);
    f.required("sourceSegment", c.source_segment);
    f.required("sourceLapStart", c.source_lap_start);
    f.required("sourceLapEnd", c.source_lap_end);
    f.required("sourceStartUs", c.source_start_us);
    f.required("sourceEndUs", c.source_end_us);
    if (f.error()) return std::unexpected(*f.error());
    return c;
}

std::expected<DivuveddLapChronology, core::JsonError> deserialize_divuvedd_lap_chronology(std::string_view text) {
    auto value = ZV_TRY(core::parse_strict(text));
    return chronology_from_json(value);
}

SourceSnapshot& SourceSnapshot::operator=(SourceSnapshot&& other) noexcept {
    if (this != &other) {
        SourceSnapshot old(std::move(*this));
        path_ = std::exchange(other.path_, {});
    }
    return *this;
}

SourceSnapshot::~SourceSnapshot() {
    if (path_.empty()) return;
    std::error_code ignored;
    fs::remove(path_, ignored);
}

PendingSnapshot::PendingSnapshot(std::unique_ptr<State> state, SourceSnapshot snapshot)
    : state_(std::move(state)), snapshot_(std::move(snapshot)) {}
PendingSnapshot::PendingSnapshot() = default;
PendingSnapshot::PendingSnapshot(PendingSnapshot&&) noexcept = default;
PendingSnapshot& PendingSnapshot::operator=(PendingSnapshot&&) noexcept = default;
// The threads are stopped and joined before the copy they read is removed.
PendingSnapshot::~PendingSnapshot() { state_.reset(); }

std::expected<std::string, IoError> PendingSnapshot::digest() {
    if (!state_) return std::unexpected(io_error("no snapshot was taken"));
    State& s = *state_;
    if (!s.outcome) {
        if (s.first_thread.joinable()) s.first_thread.join();
        if (s.second_thread.joinable()) s.second_thread.join();
        if (!*s.first) {
            s.outcome = std::unexpected(s.first->error());
        } else if (!*s.second) {
            s.outcome = std::unexpected(s.second->error());
        } else if ((*s.first)->total != **s.second) {
            s.outcome = source_changed();
        } else {
            s.outcome = core::to_hex((*s.first)->digest);
        }
        s.source = {};
    }
    return *s.outcome;
}

std::expected<SnapshottedSource, IoError> PendingSnapshot::finish() && {
    auto digest = ZV_TRY(this->digest());
    return SnapshottedSource{.digest = std::move(digest), .snapshot = std::move(snapshot_)};
}

std::expected<PendingSnapshot, IoError> start_source_snapshot(const fs::path& source, std::uint64_t cap_bytes,
                                                              std::function<void()> after_chunk) {
    // No following of links, and no blocking on a FIFO that has no writer.
    auto in = os::open_read(source, {.follow_links = false, .block = false});
    if (!in) {
        if (in.error() == std::errc::too_many_symbolic_link_levels) {
            return std::unexpected(io_error(std::string(kSourceInvalid)));
        }
        return std::unexpected(io_error_from(in.error()));
    }
    const auto info = os::file_status(in->get());
    if (!info) return std::unexpected(io_error_from(info.error()));
    if (info->kind != os::FileKind::regular || info->size > cap_bytes) {
        return std::unexpected(io_error(std::string(kSourceInvalid)));
    }
    if (auto blocking = os::set_blocking(in->get()); !blocking) return std::unexpected(io_error_from(blocking.error()));
    // A writer we cannot see (another user's process) still shows as a
    // difference between the copy and the second read.
    if (os::held_for_writing(in->get(), os::Writers::any_process)) return std::unexpected(held_for_writing());

    std::error_code ec;
    fs::path temp = fs::temp_directory_path(ec);
    if (ec) return std::unexpected(IoError{ec, ec.message()});
    auto out = os::create_temp_file(temp, std::string(kSourceCopyPrefix) + std::to_string(os::current_process_id()) + "-");
    if (!out) return std::unexpected(io_error_from(out.error()));
    const fs::path name = out->path;
    // Declared before the state, so that the threads have ended before the copy goes.
    SourceSnapshot snapshot(name);
    auto state = std::make_unique<PendingSnapshot::State>();
    state->cap = cap_bytes;
    state->after_chunk = std::move(after_chunk);
    state->copy_path = name;
    PendingSnapshot::State& s = *state;
    ZV_TRY(start_digest_thread(s.first_thread, "zv-copy-digest", s.first, [&s] { return s.hash_copy(); }));

    std::vector<std::uint8_t> buffer(kChunkBytes);
    std::uint64_t total = 0;
    for (;;) {
        auto n = os::read_some(in->get(), std::as_writable_bytes(std::span(buffer)));
        if (!n) return std::unexpected(io_error_from(n.error()));
        if (*n == 0) break;
        total += *n;
        if (total > cap_bytes) return std::unexpected(io_error(std::string(kSourceTooLarge)));
        ZV_TRY(write_all(out->fd.get(), std::span<const std::uint8_t>(buffer.data(), *n), name));
        s.published(total, false);
        if (s.after_chunk) s.after_chunk();
    }
    if (auto closed = out->fd.close(); !closed) return std::unexpected(io_error_from(closed.error()));
    if (auto rewound = os::seek(in->get(), 0); !rewound) return std::unexpected(io_error_from(rewound.error()));
    s.source = std::move(*in);
    s.published(total, true);
    ZV_TRY(start_digest_thread(s.second_thread, "zv-src-check", s.second, [&s] { return s.compare_source(); }));
    return PendingSnapshot(std::move(state), std::move(snapshot));
}

std::expected<SnapshottedSource, IoError> snapshot_source_file(const fs::path& source, std::uint64_t cap_bytes,
                                                               const std::function<void()>& after_chunk) {
    auto pending = ZV_TRY(start_source_snapshot(source, cap_bytes, after_chunk));
    return std::move(pending).finish();
}

std::uint32_t remove_stale_source_copies(const fs::path& folder, std::chrono::system_clock::time_point now) {
    constexpr auto kUnnamedOwnerAge = std::chrono::hours(24);
    auto copies = os::own_regular_files(folder, kSourceCopyPrefix);
    if (!copies) return 0;
    std::uint32_t removed = 0;
    for (const auto& copy : *copies) {
        const std::string name = copy.path.filename().string();
        const std::string_view rest = std::string_view(name).substr(kSourceCopyPrefix.size());
        const auto dash = rest.find('-');
        bool stale = false;
        if (dash == std::string_view::npos) {
            stale = now - copy.modified > kUnnamedOwnerAge;
        } else {
            int pid = 0;
            const auto [end, ec] = std::from_chars(rest.data(), rest.data() + dash, pid);
            // A name we cannot read is not ours to judge.
            stale = ec == std::errc{} && end == rest.data() + dash && !os::process_exists(pid);
        }
        if (stale && os::remove_file(copy.path)) ++removed;
    }
    return removed;
}

bool chronologies_are_contiguous(std::span<const DivuveddLapChronology> chronologies) {
    for (std::size_t i = 1; i < chronologies.size(); ++i) {
        const DivuveddLapChronology& earlier = chronologies[i - 1];
        const DivuveddLapChronology& later = chronologies[i];
        if (earlier.source_content_sha256.empty() || later.source_content_sha256.empty()) return false;
        if (earlier.source_end_us != later.source_start_us) return false;
    }
    return true;
}

}  // namespace zv::telemetry
