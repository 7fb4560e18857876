/*
 * Downloads an offered release, proves it and keeps it as a file until a restart installs it. On
 * the blocking pool the bytes pass the signature check and then the installer-name check, and only
 * then are written to the staging folder. The resulting StagedUpdate owns that file and removes it
 * when dropped, unless it was consumed. Back in the coroutine it gets a fresh identity and
 * replaces the content of the shared slot, which the restart reads. Success and failure are both
 * logged and sent as events.
 */
#include "commands/updates/update_staging.hpp"

#include "commands/updates/updater_trail.hpp"
#include "core/async_impl.hpp"
#include "core/base64url.hpp"
#include "core/log_fmt.hpp"
#include "core/try.hpp"
#include "core/utf8.hpp"
#include "os/file.hpp"
#include "platform/updater.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace zv::commands {

namespace {

using core::log::logger;

const auto& staging_log() { return logger<"updater">(); }

constexpr std::string_view kInstallerSuffix = "-setup.exe";
constexpr std::int64_t kProgressPaceMs = 100;

// Letters and digits only, at least one. An underscore is refused, so `rc_x64` cannot pass as the
// tag of a plain release.
bool is_architecture_tag(std::string_view tag) {
    return !tag.empty() && std::all_of(tag.begin(), tag.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    });
}

// The download's shared record; the callback never blocks.
struct DownloadPace {
    std::atomic<std::uint64_t> received{0};
    std::atomic<std::uint64_t> content_length{0};
    std::atomic<std::int64_t> last_event_ms{0};
};

// Counts each chunk but sends an event only when 100 ms have passed since the last one or the
// download is complete. After an event at 1000, a chunk at 1060 is counted silently and one at
// 1100 reports the running total. Without a clock the time stays 0, so only completion is
// reported.
void report_download_progress(DownloadPace& pace, const UpdateDownloadServices& services, std::size_t chunk,
                              std::optional<std::uint64_t> declared) {
    if (declared) pace.content_length.store(*declared, std::memory_order_relaxed);
    const std::uint64_t total = pace.received.fetch_add(chunk, std::memory_order_relaxed) + chunk;
    const std::uint64_t length = pace.content_length.load(std::memory_order_relaxed);
    const std::int64_t now = services.now_ms ? services.now_ms() : 0;
    const std::int64_t last = pace.last_event_ms.load(std::memory_order_relaxed);
    // A clock that went backwards counts as no time passed.
    const bool complete = length != 0 && total >= length;
    const bool paced = now - last >= kProgressPaceMs;
    if (!complete && !paced) return;
    pace.last_event_ms.store(now, std::memory_order_relaxed);
    if (!services.emit) return;
    core::Json payload = core::Json::object();
    payload["downloaded"] = total;
    // A length of 0 stands for a size the server did not declare; the front end then gets null and
    // cannot compute a percentage.
    payload["contentLength"] = length == 0 ? core::Json(nullptr) : core::Json(length);
    services.emit("app:update-progress", payload);
}

// Returns the old counter value plus one. A failed exchange reloads `current`, so concurrent
// callers get different identities and the limit is tested again on each try.
std::expected<std::uint64_t, std::string> next_staging_identity(UpdaterStaging& staging) {
    std::uint64_t current = staging.identity_counter.load(std::memory_order_acquire);
    do {
        if (current == std::numeric_limits<std::uint64_t>::max()) {
            return std::unexpected(std::string("Updater staging identity exhausted"));
        }
    } while (!staging.identity_counter.compare_exchange_weak(current, current + 1, std::memory_order_acq_rel));
    return current + 1;
}

}  // namespace

// Emptying the other's path hands over the duty to remove the file; a copied path would let the
// moved-from object delete it.
StagedUpdate::StagedUpdate(StagedUpdate&& other) noexcept
    : identity(other.identity),
      release(std::move(other.release)),
      file_(std::move(other.file_)),
      path_(std::exchange(other.path_, {})),
      length_(other.length_),
      digest_(other.digest_),
      consumed_(other.consumed_) {}

StagedUpdate& StagedUpdate::operator=(StagedUpdate&& other) noexcept {
    if (this != &other) {
        // The update held so far is given up first, along with its file; otherwise overwriting the
        // path would leave that file on disk.
        discard();
        identity = other.identity;
        release = std::move(other.release);
        file_ = std::move(other.file_);
        path_ = std::exchange(other.path_, {});
        length_ = other.length_;
        digest_ = other.digest_;
        consumed_ = other.consumed_;
    }
    return *this;
}

// Clearing the path makes a second call harmless. A consumed update is skipped because consume()
// has already dealt with the file.
void StagedUpdate::discard() noexcept {
    file_.reset();
    if (!consumed_ && !path_.empty()) (void)os::remove_file(path_);
    path_.clear();
}

// Reads through the handle kept open since staging and returns the bytes only if length and digest
// match those recorded then. The caller installs these returned bytes, so what was checked is what
// runs.
std::expected<std::vector<std::uint8_t>, std::string> StagedUpdate::read_verified() const {
    if (consumed_) return std::unexpected(std::string("Staged update already consumed"));
    auto status = os::file_status(file_.get());
    if (!status) return std::unexpected(std::string("Cannot inspect staged update"));
    if (status->size != length_) return std::unexpected(std::string("Staged update length changed"));
    if (!os::seek(file_.get(), 0)) return std::unexpected(std::string("Cannot read staged update"));
    // One byte more than expected, so that growth after the status check shows. For a length of 10
    // the buffer holds 11, and a file that now fills it gives 11, not 10, and is refused.
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(length_) + 1);
    std::size_t have = 0;
    while (have < bytes.size()) {
        auto got = os::read_some(file_.get(), std::as_writable_bytes(std::span(bytes).subspan(have)));
        if (!got) return std::unexpected(std::string("Cannot read staged update"));
        // A read may return less than asked for, so the loop goes on until the buffer is full or a
        // read of 0 marks the end.
        if (*got == 0) break;
        have += *got;
    }
    bytes.resize(have);
    if (have != length_ || core::sha256(std::span<const std::uint8_t>(bytes)) != digest_) {
        return std::unexpected(std::string("Staged update integrity changed"));
    }
    return bytes;
}

std::expected<void, std::string> StagedUpdate::consume() {
    if (consumed_) return std::unexpected(std::string("Staged update already consumed"));
    // Set before the removal, so even when that fails the update counts as used: read_verified and
    // another consume() refuse it.
    consumed_ = true;
    const auto removed = os::remove_file(path_);
    file_.reset();
    if (!removed) return std::unexpected(std::string("Cannot remove staged update"));
    return {};
}

std::expected<StagedUpdate, std::string> stage_verified_update(std::span<const std::uint8_t> bytes,
                                                               const std::filesystem::path& folder) {
    // Both limits are tested before a file is created, so a refused size leaves nothing behind.
    if (bytes.empty() || bytes.size() > kMaxStagedUpdateBytes) return std::unexpected(std::string("Invalid update size"));
    auto temp = os::create_temp_file(folder, kStagedUpdatePrefix);
    if (!temp) return std::unexpected(std::string("Cannot stage verified update"));
    // Takes ownership before the first write. The digest comes from the bytes in memory, so a
    // later read is compared with what was verified, not with what reached the disk.
    StagedUpdate staged(std::move(temp->fd), std::move(temp->path), bytes.size(), core::sha256(bytes));
    // From here a failure drops `staged`, which removes the file.
    if (!os::write_all(staged.fd(), std::as_bytes(bytes))) return std::unexpected(std::string("Cannot write staged update"));
    if (!os::sync(staged.fd())) return std::unexpected(std::string("Cannot seal staged update"));
    return staged;
}

// Ties the signed file name to the announced release, which a matching signature alone does not
// do. For product App and version 1.2.3, the field `file:App_1.2.3_x64-setup.exe` passes, while a
// signed App_1.2.2 installer offered as 1.2.3 is refused.
std::expected<void, std::string> bind_signed_installer(std::string_view signature_base64,
                                                       std::string_view product_name, std::string_view version) {
    auto text = core::decode_base64(signature_base64);
    if (!text || !core::is_valid_utf8(*text)) return std::unexpected(std::string("The update signature is not readable"));
    std::string_view rest = *text;
    // Skips two lines to reach the third. If the text ends sooner, `rest` becomes empty and the
    // prefix test below fails.
    for (int skip = 0; skip < 2; ++skip) {
        const std::size_t end = rest.find('\n');
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    }
    std::string_view line = rest.substr(0, rest.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    constexpr std::string_view kTrusted = "trusted comment: ";
    if (!line.starts_with(kTrusted)) {
        return std::unexpected(std::string("The update signature carries no trusted comment"));
    }
    line.remove_prefix(kTrusted.size());
    std::optional<std::string_view> file;
    // Counted rather than taking the first or last, so a comment with two file fields is refused
    // as ambiguous.
    std::size_t files = 0;
    while (true) {
        const std::size_t tab = line.find('\t');
        const std::string_view field = line.substr(0, tab);
        if (field.starts_with("file:")) {
            ++files;
            file = field.substr(5);
        }
        if (tab == std::string_view::npos) break;
        line.remove_prefix(tab + 1);
    }
    if (files != 1) return std::unexpected(std::string("The update signature does not name exactly one installer file"));
    const std::string prefix = std::string(product_name) + "_" + std::string(version) + "_";
    const std::string_view name = *file;
    // The strict length test comes first: it leaves room for a tag and keeps the subtraction below
    // from wrapping. In the example the name has 23 characters, prefix and suffix 10 each, which
    // leaves `x64`.
    if (name.size() > prefix.size() + kInstallerSuffix.size() && name.starts_with(prefix) &&
        name.ends_with(kInstallerSuffix) &&
        is_architecture_tag(name.substr(prefix.size(), name.size() - prefix.size() - kInstallerSuffix.size()))) {
        return {};
    }
    return std::unexpected("The signed installer is " + std::string(name) + ", not the " + std::string(product_name) +
                           " " + std::string(version) + " release the update announced");
}

// Failures of every step end in one place, with one event. The release is passed on by value
// because the work outlives the call that started it.
core::async::Task<void> download_and_stage_update(UpdateDownloadServices services, OfferedRelease release) {
    const std::string version = release.version;
    auto pace = std::make_shared<DownloadPace>();
    auto fetch = [services, release, pace]() -> std::expected<StagedUpdate, std::string> {
        const platform::ReleaseDownloadProgress progress = [&services, &pace](std::size_t chunk,
                                                                              std::optional<std::uint64_t> length) {
            report_download_progress(*pace, services, chunk, length);
        };
        platform::ReleaseDownloadSettings settings;
        settings.ca_file = services.ca_file;
        // The order is the rule here: nothing is written to the staging folder before signature
        // and name have both passed.
        auto bytes = ZV_TRY(platform::download_release(release.url, settings, progress));
        ZV_TRY(platform::verify_release_signature(bytes, release.signature, services.public_key));
        ZV_TRY(bind_signed_installer(release.signature, services.product_name, release.version));
        return stage_verified_update(bytes, services.staging_folder);
    };
    std::expected<StagedUpdate, std::string> staged = std::unexpected(std::string("Cannot stage update"));
    try {
        staged = co_await core::async::run_blocking(services.blocking, std::move(fetch));
    } catch (...) {
        staged = std::unexpected(std::string("Cannot stage update"));
    }
    std::expected<std::uint64_t, std::string> identity = std::unexpected(std::string("Updater staging unavailable"));
    if (staged && services.staging) identity = next_staging_identity(*services.staging);
    // Covers a staged file without an identity too; it is dropped on return, which removes the
    // file again.
    if (!staged || !identity) {
        const std::string error = staged ? identity.error() : staged.error();
        staging_log()->warn("Failed to download update: {}", error);
        updater_breadcrumb(UpdaterTrailLevel::warning, "update_download_failed: " + error);
        updater_crash_message(UpdaterTrailLevel::warning, "Vodeviv update download failed: " + error);
        if (services.emit) services.emit("app:update-download-failed", core::Json{{"error", error}});
        co_return;
    }
    // Set before the update enters the slot, because the restart code recognises an update by this
    // number alone.
    staged->identity = *identity;
    staged->release = std::move(release);
    {
        auto slot = services.staging->slot.lock();
        // The older staging's file goes with it.
        *slot = std::move(*staged);
    }
    // Comes after the slot was replaced, so a deferred restart that notices the change already
    // finds the new identity and gives up the old one.
    services.staging->notify_change();
    staging_log()->info("Update downloaded and ready to install on restart");
    updater_breadcrumb(UpdaterTrailLevel::info, "update_downloaded: v" + version);
    *services.staging->ready_version.lock() = version;
    if (services.emit) services.emit("app:update-ready", core::Json{{"version", version}});
}

}  // namespace zv::commands
