#pragma once

// A release that the update check found is downloaded, its signature checked
// against the build's public key, its signed file name bound to the announced
// version, and the verified bytes staged in a sealed temporary file with their
// length and SHA-256, so that the restart installs exactly what was verified.

#include "commands/updates/release_manifest.hpp"
#include "core/async.hpp"
#include "core/event_emitter.hpp"
#include "core/fifo_mutex.hpp"
#include "core/hash.hpp"
#include "os/unique_fd.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zv::commands {

inline constexpr std::uint64_t kMaxStagedUpdateBytes = std::uint64_t{512} << 20;
inline constexpr std::string_view kStagedUpdatePrefix = "divuved-verified-update-";

// The verified bytes on disk: the file stays open while it is staged and is
// removed when the update is dropped before it was consumed.
class StagedUpdate {
public:
    StagedUpdate() = default;
    StagedUpdate(os::UniqueFd file, std::filesystem::path path, std::uint64_t length, core::Sha256Digest digest)
        : file_(std::move(file)), path_(std::move(path)), length_(length), digest_(digest) {}
    StagedUpdate(StagedUpdate&& other) noexcept;
    StagedUpdate& operator=(StagedUpdate&& other) noexcept;
    StagedUpdate(const StagedUpdate&) = delete;
    StagedUpdate& operator=(const StagedUpdate&) = delete;
    ~StagedUpdate() { discard(); }

    std::uint64_t identity = 0;
    OfferedRelease release{};

    const std::filesystem::path& path() const { return path_; }
    int fd() const { return file_.get(); }
    bool consumed() const { return consumed_; }
    std::uint64_t length() const { return length_; }
    const core::Sha256Digest& digest() const { return digest_; }

    // Reads the staged file back and proves it unchanged: its bytes, or the
    // failure's text.
    std::expected<std::vector<std::uint8_t>, std::string> read_verified() const;
    // Marks the file consumed, removes it and closes it.
    std::expected<void, std::string> consume();

private:
    void discard() noexcept;

    os::UniqueFd file_{};
    std::filesystem::path path_{};
    std::uint64_t length_ = 0;
    core::Sha256Digest digest_{};
    bool consumed_ = false;
};

// One per process: the staged slot, the permit that keeps restarts one at a
// time, and the restart that waits for processing to end.
struct UpdaterStaging {
    core::FifoMutex restart_permit;
    core::async::Mutex<std::optional<StagedUpdate>> slot;
    std::atomic<std::uint64_t> identity_counter{0};
    // The identity whose restart waits for processing; 0 for none.
    std::atomic<std::uint64_t> deferred_identity{0};
    // Moves on every change of the slot that a waiting restart must see.
    std::atomic<std::uint64_t> changes{0};
    // The version of the staged release, or none.
    core::async::Mutex<std::optional<std::string>> ready_version;

    void notify_change() { changes.fetch_add(1, std::memory_order_acq_rel); }
};

// Writes the verified bytes to a new file in `folder`, flushes it and records
// their length and digest. Fails with "Invalid update size", "Cannot stage
// verified update", "Cannot write staged update" or "Cannot seal staged
// update" and then leaves no file behind.
std::expected<StagedUpdate, std::string> stage_verified_update(std::span<const std::uint8_t> bytes,
                                                               const std::filesystem::path& folder);

// The signature's trusted comment must name exactly one installer file:
// "{product}_{version}_{architecture}-setup.exe".
std::expected<void, std::string> bind_signed_installer(std::string_view signature_base64,
                                                       std::string_view product_name, std::string_view version);

struct UpdateDownloadServices {
    std::shared_ptr<UpdaterStaging> staging;
    std::string product_name;
    std::string public_key;  // Base64 of the public-key file
    std::string ca_file;     // empty: the system's trust store
    std::filesystem::path staging_folder;
    core::async::Executor blocking;
    core::EventEmitter emit;
    // Milliseconds since 1970, for the progress events' pace.
    std::function<std::int64_t()> now_ms;
};

// Downloads, verifies and stages `release`; its outcome goes out as events.
core::async::Task<void> download_and_stage_update(UpdateDownloadServices services, OfferedRelease release);

}  // namespace zv::commands
