#include "telemetry/chronology.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <fstream>
#include <span>
#include <vector>

#include "core/hash.hpp"
#include "telemetry/json_form.hpp"

namespace zv::telemetry {

namespace fs = std::filesystem;

namespace {

bool is_lower_hex_digest(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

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

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Closes now and reports a failure of the close itself.
    int close() {
        const int result = ::close(fd_);
        fd_ = -1;
        return result;
    }

private:
    int fd_;
};

// Another process writing the file: the caller treats it as locked and retries.
IoError held_for_writing() {
    return IoError{std::make_error_code(std::errc::resource_unavailable_try_again),
                   "the file is being used by another process (it is open for writing)"};
}

bool fdinfo_opened_for_writing(const fs::path& fdinfo) {
    std::ifstream in(fdinfo);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.starts_with("flags:")) continue;
        std::string_view octal(line);
        octal.remove_prefix(6);
        while (!octal.empty() && (octal.front() == ' ' || octal.front() == '\t')) octal.remove_prefix(1);
        unsigned flags = 0;
        if (std::from_chars(octal.data(), octal.data() + octal.size(), flags, 8).ec != std::errc{}) return false;
        return (flags & O_ACCMODE) != O_RDONLY;
    }
    return false;
}

// Every process's open files, for when a lease cannot tell (the file is not
// ours, or its file system has no leases). Processes we may not look into are
// passed over; the two-pass digest still catches a file that changes.
bool some_process_writes(const struct stat& source) {
    std::error_code ec;
    for (fs::directory_iterator proc("/proc", ec), end; !ec && proc != end; proc.increment(ec)) {
        const std::string pid = proc->path().filename().string();
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code fd_ec;
        for (fs::directory_iterator fd(proc->path() / "fd", fd_ec), fd_end; !fd_ec && fd != fd_end;
             fd.increment(fd_ec)) {
            struct stat target {};
            if (::stat(fd->path().c_str(), &target) != 0) continue;
            if (target.st_dev != source.st_dev || target.st_ino != source.st_ino) continue;
            if (fdinfo_opened_for_writing(proc->path() / "fdinfo" / fd->path().filename())) return true;
        }
    }
    return false;
}

// A read lease is granted only while nobody has the file open for writing; it
// is given back at once so that a writer opening the file later is not held up.
bool open_for_writing(int fd, const struct stat& source) {
    // A writer opening the file while the lease is held makes the kernel
    // signal us, by default with SIGIO, which would end the process; route
    // that to a signal whose default is to be ignored.
    if (::fcntl(fd, F_SETSIG, SIGURG) == 0 && ::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
        ::fcntl(fd, F_SETLEASE, F_UNLCK);
        return false;
    }
    if (errno == EAGAIN) return true;
    return some_process_writes(source);
}

// Reads up to `buffer.size()` bytes; 0 at the end of the file.
std::expected<std::size_t, IoError> read_some(int fd, std::span<std::uint8_t> buffer) {
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return std::unexpected(io_error_from_errno(errno));
    }
}

std::expected<void, IoError> write_all(int fd, std::span<const std::uint8_t> bytes, const fs::path& path) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            IoError error = io_error_from_errno(errno);
            error.message = "cannot write the snapshot " + path.string() + ": " + error.message;
            return std::unexpected(std::move(error));
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

struct PassResult {
    std::uint64_t total = 0;
    core::Sha256Digest digest{};
};

// One pass over the source from its current position. `copy_to` receives every
// chunk on the first pass; the pass fails with `over_cap` once the running
// total exceeds the cap.
std::expected<PassResult, IoError> hash_pass(int fd, std::uint64_t cap, std::string_view over_cap,
                                             std::vector<std::uint8_t>& buffer, const Fd* copy_to,
                                             const fs::path& snapshot_path,
                                             const std::function<void()>& after_chunk) {
    core::Sha256 sha;
    PassResult result;
    for (;;) {
        auto n = read_some(fd, buffer);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) break;
        result.total += *n;
        if (result.total > cap) return std::unexpected(io_error(std::string(over_cap)));
        const std::span<const std::uint8_t> chunk(buffer.data(), *n);
        if (copy_to != nullptr) {
            if (auto written = write_all(copy_to->get(), chunk, snapshot_path); !written) {
                return std::unexpected(written.error());
            }
        }
        sha.update(chunk);
        if (after_chunk) after_chunk();
    }
    result.digest = sha.finish();
    return result;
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
           is_lower_hex_digest(c.source_content_sha256) && c.source_lap_start < c.source_lap_end &&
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
    auto record = core::Record::read(
        value, core::RecordShape{.name = "DivuveddLapChronology", .fields = kChronologyFields});
    if (!record) return std::unexpected(record.error());
    FieldReader f(*record);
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
    auto value = core::parse_strict(text);
    if (!value) return std::unexpected(value.error());
    return chronology_from_json(*value);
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

std::expected<SnapshottedSource, IoError> snapshot_source_file(const fs::path& source, std::uint64_t cap_bytes,
                                                               const std::function<void()>& after_chunk) {
    // No following of links, and no blocking on a FIFO that has no writer.
    Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (in.get() < 0) {
        if (errno == ELOOP) return std::unexpected(io_error(std::string(kSourceInvalid)));
        return std::unexpected(io_error_from_errno(errno));
    }
    struct stat info {};
    if (::fstat(in.get(), &info) != 0) return std::unexpected(io_error_from_errno(errno));
    if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) > cap_bytes) {
        return std::unexpected(io_error(std::string(kSourceInvalid)));
    }
    if (::fcntl(in.get(), F_SETFL, 0) != 0) return std::unexpected(io_error_from_errno(errno));
    if (open_for_writing(in.get(), info)) return std::unexpected(held_for_writing());

    std::error_code ec;
    fs::path temp = fs::temp_directory_path(ec);
    if (ec) return std::unexpected(IoError{ec, ec.message()});
    std::string name = (temp / "zv-source-XXXXXX").string();
    Fd out(::mkostemp(name.data(), O_CLOEXEC));
    if (out.get() < 0) return std::unexpected(io_error_from_errno(errno));
    SnapshottedSource result{.digest = {}, .snapshot = SourceSnapshot(fs::path(name))};

    std::vector<std::uint8_t> buffer(kChunkBytes);
    auto first = hash_pass(in.get(), cap_bytes, kSourceTooLarge, buffer, &out, name, after_chunk);
    if (!first) return std::unexpected(first.error());
    if (::lseek(in.get(), 0, SEEK_SET) != 0) return std::unexpected(io_error_from_errno(errno));
    auto second = hash_pass(in.get(), cap_bytes, kSourceChanged, buffer, nullptr, name, after_chunk);
    if (!second) return std::unexpected(second.error());
    if (first->total != second->total || first->digest != second->digest) {
        return std::unexpected(io_error(std::string(kSourceChanged)));
    }
    if (out.close() != 0) return std::unexpected(io_error_from_errno(errno));
    result.digest = core::to_hex(first->digest);
    return result;
}

}  // namespace zv::telemetry
