#pragma once

// The speech model store: the one model file "whisper-tiny-multilingual-v1.ggml"
// directly in the voice folder, how it is checked (a real folder all the way
// up, the size, the SHA-256 of every byte, never a file reached through a
// link), fetched from the model hub or imported from a file the driver picks,
// and how a verified copy replaces the installed one in one rename. The model
// job slot is the small shared record through which the model commands start,
// follow and cancel a download or an import.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "core/clock.hpp"
#include "core/hash.hpp"
#include "voice/speech_model_settings.hpp"
#include "voice/voice_records.hpp"

namespace zv::voice {

// Pieces of at most this size are hashed, written and read.
inline constexpr std::size_t kModelPieceBytes = 1'048'576;

// A shared cancel flag: a job or a load polls it, a command sets it.
using CancelToken = std::shared_ptr<std::atomic<bool>>;
CancelToken make_cancel_token();
bool is_cancelled(const CancelToken& token);

// The result of every step of a model job.
enum class ModelJobOutcome : std::uint8_t {
    storage = 0,
    integrity = 1,
    cancelled = 2,
    timeout = 3,
    transfer = 4,
    folder_linked = 5,
    installed = 6,
};
// What the slot records for an outcome: none for installed.
std::optional<NativeVoiceError> error_of(ModelJobOutcome outcome);
ModelPhase phase_of(ModelJobOutcome outcome);

struct VerifiedModel {
    std::string model_id;
    core::Sha256Digest digest{};
    std::uint64_t size = 0;
};

// Checks a byte stream, piece by piece, against the model's size and digest.
// A piece over 1 MiB, or one that would pass the expected size, poisons it.
class ModelFileVerifier {
public:
    explicit ModelFileVerifier(SpeechModelSpec spec);

    bool update(std::span<const std::uint8_t> piece);
    // Absent when poisoned, short, or of another digest.
    std::optional<VerifiedModel> finish();

private:
    SpeechModelSpec spec_;
    std::unique_ptr<core::Sha256> hash_;
    std::uint64_t count_ = 0;
    bool poisoned_ = false;
};

// Splits `bytes` into pieces of at most 1 MiB for the verifier; false at the
// first piece it refuses, or when `cancel` is set before a piece.
bool feed_verifier(ModelFileVerifier& verifier, std::span<const std::uint8_t> bytes, const CancelToken& cancel = {});

// installed when the folder and each folder above it up to the root is a real
// directory; folder_linked when one of them is a symbolic link; storage when
// one cannot be read or is not a directory.
ModelJobOutcome check_model_folder(const std::filesystem::path& folder);

// The cheap presence test: a usable folder holding a regular file (not a
// link) of exactly the expected size. The digest is not computed.
bool model_installed(const std::filesystem::path& folder);

// Reads and verifies a model file whole: its bytes, or storage, integrity or cancelled.
std::expected<std::vector<std::uint8_t>, ModelJobOutcome> verify_voice_model(const std::filesystem::path& path,
                                                                              const CancelToken& cancel);

struct ModelJobState {
    std::uint64_t received_bytes = 0;
    std::optional<NativeVoiceError> error;
    ModelPhase phase = ModelPhase::absent;
    bool busy = false;
};

class ModelStoreAccess;

// The model job slot: made once with the voice command state.
class ModelJobSlot {
public:
    ModelJobState state() const;
    // Sets the cancel token of the current (or last) job.
    void cancel();

private:
    friend class ModelStoreAccess;

    mutable std::mutex mutex_;
    ModelJobState state_;
    CancelToken cancel_ = make_cancel_token();
};

// What a started job holds. Dropping it unfinished (the job was abandoned)
// cancels the job and records it as cancelled.
class ModelJobGuard {
public:
    ModelJobGuard(std::shared_ptr<ModelJobSlot> slot, CancelToken cancel);
    ModelJobGuard(ModelJobGuard&& other) noexcept;
    ModelJobGuard& operator=(ModelJobGuard&&) = delete;
    ModelJobGuard(const ModelJobGuard&) = delete;
    ~ModelJobGuard();

    const CancelToken& cancel_token() const { return cancel_; }
    bool finished() const { return finished_; }

private:
    friend class ModelStoreAccess;

    std::shared_ptr<ModelJobSlot> slot_;
    CancelToken cancel_;
    bool finished_ = false;
};

// What a model job needs of the voice host: whether it opened (else the code
// its opening failed with) and, when it did, whether native voice is enabled
// now (a model is never replaced under an enabled voice).
class VoiceEnabledProbe {
public:
    virtual ~VoiceEnabledProbe() = default;
    // "unavailable" when the host's published state cannot be read.
    virtual std::expected<bool, NativeVoiceError> native_voice_enabled() const = 0;
};
struct VoiceHostOutcome {
    std::expected<const VoiceEnabledProbe*, NativeVoiceError> host;
};

std::expected<ModelJobGuard, NativeVoiceError> begin_model_job(const std::shared_ptr<ModelJobSlot>& slot,
                                                               const VoiceHostOutcome& voice_host, ModelPhase phase);
void finish_model_job(ModelJobGuard& guard, ModelJobOutcome outcome);
void publish_received_bytes(ModelJobGuard& guard, std::uint64_t received);

// Flushes the temporary file `temp` (open as `temp_fd`) and renames it over
// the model file of `folder`; deletes it on every failure and on a cancel.
ModelJobOutcome install_voice_model_file(int temp_fd, const std::filesystem::path& temp,
                                         const std::filesystem::path& folder, const CancelToken& cancel);

// Fetches the model from the hub into `folder` and ends the job with the
// outcome. Blocking: the install command runs it on a thread of its own.
// Every network wait is bounded by a deadline 300 s after the start on
// `clock`, and the cancel token is watched every 50 ms.
void download_voice_model(const std::filesystem::path& folder, ModelJobGuard guard, core::Clock& clock);

// The shell's open-file dialog, with the one filter "Whisper model" ("bin", "ggml").
class ModelFilePicker {
public:
    virtual ~ModelFilePicker() = default;
    // The chosen path; none when the driver chose nothing.
    virtual std::optional<std::filesystem::path> pick_model_file() = 0;
};

// Imports a model file the driver picks: one dialog at a time (through
// `dialog_open`), a job only for an absolute path, and the bytes that were
// verified are the bytes that are installed. Blocking.
void import_voice_model(ModelFilePicker& picker, std::atomic<bool>& dialog_open, const std::filesystem::path& folder,
                        const std::shared_ptr<ModelJobSlot>& slot, const VoiceHostOutcome& voice_host);

}  // namespace zv::voice
