/*
 * Puts a verified speech model into the voice folder, from a download or from a file the driver
 * picks, and keeps the state of the one job doing so. Either way begin_model_job claims the slot
 * and returns a guard, the bytes pass a ModelFileVerifier, and a temporary file in the folder is
 * renamed to the final name once size and digest match. Cancelling raises a shared flag that the
 * work polls between steps. The slot's mutex guards what other threads read, and a guard dropped
 * without an outcome records the job as cancelled.
 */
#include "voice/model_store.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "os/file.hpp"
#include "platform/http_library.hpp"

namespace zv::voice {

namespace fs = std::filesystem;

CancelToken make_cancel_token() { return std::make_shared<std::atomic<bool>>(false); }

// A null token counts as not cancelled. The acquire load pairs with the release store made when a
// job is cancelled.
bool is_cancelled(const CancelToken& token) { return token && token->load(std::memory_order_acquire); }

// Success has no error, so finishing with `installed` leaves the slot's error empty. The switch
// has no default case, which lets a compiler warn about an unmapped outcome.
std::optional<NativeVoiceError> error_of(ModelJobOutcome outcome) {
    switch (outcome) {
        case ModelJobOutcome::storage: return NativeVoiceError::model_storage;
        case ModelJobOutcome::integrity: return NativeVoiceError::model_integrity;
        case ModelJobOutcome::cancelled: return NativeVoiceError::cancelled;
        case ModelJobOutcome::timeout: return NativeVoiceError::download_timeout;
        case ModelJobOutcome::transfer: return NativeVoiceError::download_failed;
        case ModelJobOutcome::folder_linked: return NativeVoiceError::model_folder_linked;
        case ModelJobOutcome::installed: return std::nullopt;
    }
    return NativeVoiceError::model_storage;
}

// Failures share one phase; the slot's error, set from error_of in the same step, tells them
// apart.
ModelPhase phase_of(ModelJobOutcome outcome) {
    switch (outcome) {
        case ModelJobOutcome::installed: return ModelPhase::ready;
        case ModelJobOutcome::cancelled: return ModelPhase::cancelled;
        default: return ModelPhase::error;
    }
}

std::string speech_model_url(const ModelHubSettings& hub) {
    std::string url = "https://" + hub.host;
    // The https default port is left out, while 8443 would add ":8443" after the host. No slash is
    // put before repository_path, so the setting must bring its own.
    if (hub.port != 443) {
        url += ":" + std::to_string(hub.port);
    }
    url += hub.repository_path;
    url += "/resolve/";
    url += kSpeechModelRevision;
    url += "/";
    url += kSpeechModelSourceFile;
    return url;
}

// ---- the verifier -----------------------------------------------------------

ModelFileVerifier::ModelFileVerifier(SpeechModelSpec spec)
    : spec_(std::move(spec)), hash_(std::make_unique<core::Sha256>()) {}

// Takes pieces of at most kModelPieceBytes, which the caller must cut to size. One refused piece
// poisons the verifier for good: later updates and finish refuse as well.
bool ModelFileVerifier::update(std::span<const std::uint8_t> piece) {
    if (poisoned_) {
        return false;
    }
    // Decided before anything is hashed or counted. With 10 bytes expected and 8 counted, a piece
    // of 3 is refused and a piece of 2 completes the file.
    if (piece.size() > kModelPieceBytes || count_ + piece.size() > spec_.expected_size) {
        poisoned_ = true;
        hash_ = std::make_unique<core::Sha256>();
        return false;
    }
    hash_->update(piece);
    count_ += piece.size();
    return true;
}

std::optional<VerifiedModel> ModelFileVerifier::finish() {
    // A short file is caught by its count, without finishing the hash.
    if (poisoned_ || count_ != spec_.expected_size) {
        return std::nullopt;
    }
    const core::Sha256Digest digest = hash_->finish();
    if (digest != spec_.expected_digest) {
        return std::nullopt;
    }
    return VerifiedModel{.model_id = spec_.model_id, .digest = digest, .size = count_};
}

// Cuts the bytes into pieces the verifier accepts, so two and a half pieces' worth makes three
// updates. False means either cancelled or refused, which the caller can tell apart by asking the
// token. Empty input is accepted.
bool feed_verifier(ModelFileVerifier& verifier, std::span<const std::uint8_t> bytes, const CancelToken& cancel) {
    while (!bytes.empty()) {
        if (is_cancelled(cancel)) {
            return false;
        }
        const std::size_t n = std::min(bytes.size(), kModelPieceBytes);
        if (!verifier.update(bytes.first(n))) {
            return false;
        }
        bytes = bytes.subspan(n);
    }
    return true;
}

// ---- the folder and the file ------------------------------------------------

ModelJobOutcome check_model_folder(const fs::path& folder) {
    // A relative path would depend on the working directory, and the walk below could not follow
    // it up to the root.
    if (!folder.is_absolute()) {
        return ModelJobOutcome::storage;
    }
    fs::path step = folder.lexically_normal();
    // "/a/b/" ends in an empty file name, and its parent path "/a/b" is the same folder. The root
    // also has no file name but must stay as it is.
    if (!step.has_filename() && step.has_parent_path() && step != step.root_path()) {
        step = step.parent_path();  // a trailing separator
    }
    while (true) {
        // Looks at the entry itself so that a link shows as a link. For /a/b/c the walk checks
        // /a/b/c, /a/b, /a and then /, because a link at any level would lead the whole path
        // elsewhere.
        const auto status = os::link_status(step);
        if (!status) {
            return ModelJobOutcome::storage;
        }
        if (status->kind == os::FileKind::link) {
            return ModelJobOutcome::folder_linked;
        }
        if (status->kind != os::FileKind::folder) {
            return ModelJobOutcome::storage;
        }
        if (step == step.root_path() || !step.has_parent_path() || step.parent_path() == step) {
            // Here `installed` means only that the folder is usable, not that a model is in it.
            // Callers compare against it and pass other outcomes on.
            return ModelJobOutcome::installed;
        }
        step = step.parent_path();
    }
}

// A quick check by kind and size that doesn't read the contents, so it can't tell a damaged file
// of the right length from a good one.
bool model_installed(const fs::path& folder) {
    if (check_model_folder(folder) != ModelJobOutcome::installed) {
        return false;
    }
    const auto status = os::link_status(folder / kSpeechModelFileName);
    return status && status->kind == os::FileKind::regular && status->size == speech_model_spec().expected_size;
}

std::expected<std::vector<std::uint8_t>, ModelJobOutcome> verify_voice_model(const fs::path& path,
                                                                              const CancelToken& cancel) {
    // Returns the very bytes that were hashed, so the caller can store those and need not read a
    // file that may change after the check.
    if (is_cancelled(cancel)) {
        return std::unexpected(ModelJobOutcome::cancelled);
    }
    const SpeechModelSpec spec = speech_model_spec();
    const auto status = os::link_status(path);
    if (!status) {
        return std::unexpected(ModelJobOutcome::storage);
    }
    // Rejects a wrong kind or size before the file is opened or memory is reserved for it.
    if (status->kind != os::FileKind::regular || status->size != spec.expected_size) {
        return std::unexpected(ModelJobOutcome::integrity);
    }
    // The name may refer to something else since the status was read, so the open neither follows
    // a link nor blocks.
    auto file = os::open_read(path, os::ReadOpenOptions{.follow_links = false, .block = false});
    if (!file) {
        return std::unexpected(ModelJobOutcome::storage);
    }
    std::vector<std::uint8_t> bytes;
    // The whole model is held in memory, and reserving it once avoids repeated copying as the
    // vector grows.
    bytes.reserve(spec.expected_size);
    ModelFileVerifier verifier(spec);
    std::vector<std::uint8_t> piece(kModelPieceBytes);
    while (true) {
        if (is_cancelled(cancel)) {
            return std::unexpected(ModelJobOutcome::cancelled);
        }
        const auto read = os::read_some(file->get(), std::as_writable_bytes(std::span(piece)));
        if (!read) {
            return std::unexpected(ModelJobOutcome::storage);
        }
        // Zero bytes means the end of the file. Only here is the digest compared, and a file that
        // shrank during the read fails by its count.
        if (*read == 0) {
            if (!verifier.finish()) {
                return std::unexpected(ModelJobOutcome::integrity);
            }
            return bytes;
        }
        const std::span<const std::uint8_t> got(piece.data(), *read);
        // A read never exceeds the piece buffer, so a refusal here means that the file grew past
        // the expected size.
        if (!verifier.update(got)) {
            return std::unexpected(ModelJobOutcome::integrity);
        }
        bytes.insert(bytes.end(), got.begin(), got.end());
    }
}

// ---- the job slot -----------------------------------------------------------

class ModelStoreAccess {
public:
    static std::expected<ModelJobGuard, NativeVoiceError> begin(const std::shared_ptr<ModelJobSlot>& slot,
                                                                const VoiceHostOutcome& voice_host,
                                                                ModelPhase phase) {
        // Held from the busy test until busy is set, so two callers can't both claim the slot. The
        // host is asked under this lock too, so native_voice_enabled must not call back into the
        // slot.
        std::lock_guard lock(slot->mutex_);
        if (slot->state_.busy) {
            return std::unexpected(NativeVoiceError::busy);
        }
        if (!voice_host.host) {
            return std::unexpected(voice_host.host.error());
        }
        if (*voice_host.host == nullptr) {
            return std::unexpected(NativeVoiceError::unavailable);
        }
        const auto enabled = (*voice_host.host)->native_voice_enabled();
        if (!enabled) {
            return std::unexpected(NativeVoiceError::unavailable);
        }
        // The model may only be changed while native voice is off, and an enabled voice is
        // reported as busy.
        if (*enabled) {
            return std::unexpected(NativeVoiceError::busy);
        }
        slot->state_.busy = true;
        // Each job gets a new token, so a cancel aimed at an earlier job can't stop this one.
        slot->cancel_ = make_cancel_token();
        slot->state_.phase = phase;
        slot->state_.received_bytes = 0;
        slot->state_.error.reset();
        return ModelJobGuard(slot, slot->cancel_);
    }

    // The first outcome wins: later calls, the guard's destructor included, change nothing. A
    // guard without a slot is only marked finished.
    static void finish(ModelJobGuard& guard, ModelJobOutcome outcome) {
        if (guard.finished_ || !guard.slot_) {
            guard.finished_ = true;
            return;
        }
        {
            // Busy, error and phase change under one lock, so a reader never sees an idle slot
            // that still shows a running phase.
            std::lock_guard lock(guard.slot_->mutex_);
            guard.slot_->state_.busy = false;
            guard.slot_->state_.error = error_of(outcome);
            guard.slot_->state_.phase = phase_of(outcome);
        }
        guard.finished_ = true;
    }

    static void progress(ModelJobGuard& guard, std::uint64_t received) {
        if (!guard.slot_) {
            return;
        }
        std::lock_guard lock(guard.slot_->mutex_);
        guard.slot_->state_.received_bytes = received;
    }

    static void cancel(ModelJobSlot& slot) {
        // The lock is needed because begin replaces the token pointer. The state isn't touched
        // here, so the job still reads as busy until its own finish.
        std::lock_guard lock(slot.mutex_);
        slot.cancel_->store(true, std::memory_order_release);
    }

    static ModelJobState state(const ModelJobSlot& slot) {
        // Hands out a copy, which stays consistent but may be out of date once the lock is
        // released.
        std::lock_guard lock(slot.mutex_);
        return slot.state_;
    }
};

ModelJobState ModelJobSlot::state() const { return ModelStoreAccess::state(*this); }

void ModelJobSlot::cancel() { ModelStoreAccess::cancel(*this); }

ModelJobGuard::ModelJobGuard(std::shared_ptr<ModelJobSlot> slot, CancelToken cancel)
    : slot_(std::move(slot)), cancel_(std::move(cancel)) {}

ModelJobGuard::ModelJobGuard(ModelJobGuard&& other) noexcept
    : slot_(std::move(other.slot_)), cancel_(std::move(other.cancel_)), finished_(other.finished_) {
    // Keeps the moved-from guard's destructor from ending the job that now belongs to the new
    // guard.
    other.finished_ = true;
}

// Covers the paths that end without an outcome, such as a download thread that could not be
// started. Without it the slot would stay busy and refuse later jobs.
ModelJobGuard::~ModelJobGuard() {
    if (finished_ || !slot_) {
        return;
    }
    cancel_->store(true, std::memory_order_release);
    ModelStoreAccess::finish(*this, ModelJobOutcome::cancelled);
}

std::expected<ModelJobGuard, NativeVoiceError> begin_model_job(const std::shared_ptr<ModelJobSlot>& slot,
                                                               const VoiceHostOutcome& voice_host, ModelPhase phase) {
    if (!slot) {
        return std::unexpected(NativeVoiceError::unavailable);
    }
    return ModelStoreAccess::begin(slot, voice_host, phase);
}

void finish_model_job(ModelJobGuard& guard, ModelJobOutcome outcome) { ModelStoreAccess::finish(guard, outcome); }

void publish_received_bytes(ModelJobGuard& guard, std::uint64_t received) {
    ModelStoreAccess::progress(guard, received);
}

// ---- installing -------------------------------------------------------------

namespace {

// A temporary file of the voice folder, deleted unless it was renamed away.
class TempModelFile {
public:
    // Made in the voice folder itself, so that the final rename stays within one file system.
    static std::optional<TempModelFile> create(const fs::path& folder) {
        auto made = os::create_temp_file(folder, ".tmp");
        if (!made) {
            return std::nullopt;
        }
        return TempModelFile(std::move(*made));
    }
    TempModelFile(TempModelFile&&) = default;
    TempModelFile& operator=(TempModelFile&&) = default;
    ~TempModelFile() { discard(); }

    int fd() const { return file_.fd.get(); }
    const fs::path& path() const { return file_.path; }
    bool write(std::span<const std::uint8_t> bytes) const {
        return os::write_all(file_.fd.get(), std::as_bytes(bytes)).has_value();
    }
    // The file left the temporary name (installed, or already deleted).
    void release() { file_.path.clear(); }
    // An empty path marks a file that is no longer this object's to delete, which makes a second
    // call do nothing.
    void discard() {
        if (!file_.path.empty()) {
            (void)os::remove_file(file_.path);
            file_.path.clear();
        }
    }

private:
    explicit TempModelFile(os::TempFile file) : file_(std::move(file)) {}
    os::TempFile file_;
};

}  // namespace

ModelJobOutcome install_voice_model_file(int temp_fd, const fs::path& temp, const fs::path& folder,
                                         const CancelToken& cancel) {
    const auto discard = [&] { (void)os::remove_file(temp); };
    // The last point at which a cancel counts: past this check the install runs to its end. This
    // function takes over the temporary file, so its early returns delete it.
    if (is_cancelled(cancel)) {
        discard();
        return ModelJobOutcome::cancelled;
    }
    // Checked again because a download may have taken minutes, during which the folder can have
    // changed.
    if (const ModelJobOutcome usable = check_model_folder(folder); usable != ModelJobOutcome::installed) {
        discard();
        return usable;
    }
    // The contents must reach the disk before the rename; otherwise a crash could leave the final
    // name pointing at incomplete data.
    if (!os::sync(temp_fd)) {
        discard();
        return ModelJobOutcome::storage;
    }
    // Until this step a model installed earlier remains untouched under its final name.
    if (!os::rename_file(temp, folder / kSpeechModelFileName)) {
        discard();
        return ModelJobOutcome::storage;
    }
    // Syncing the folder makes the rename itself durable. A failure is ignored because the file is
    // already in place.
    if (auto dir = os::open_folder(folder)) {
        (void)os::sync(dir->get());
    }
    return ModelJobOutcome::installed;
}

namespace {

ModelJobOutcome install_temp(TempModelFile& temp, const fs::path& folder, const CancelToken& cancel) {
    const ModelJobOutcome outcome = install_voice_model_file(temp.fd(), temp.path(), folder, cancel);
    // Done after a failure as well, so that the destructor doesn't delete a name that is already
    // gone.
    temp.release();  // renamed, or deleted by the install
    return outcome;
}

// ---- the download -----------------------------------------------------------

constexpr long kConnectTimeoutMs = 15'000;
// Limits a single request, whereas kDownloadDeadline below spans the whole download with its
// redirects.
constexpr long kRequestTimeoutMs = 300'000;
constexpr auto kDownloadDeadline = std::chrono::seconds(300);
// Also bounds how long an idle transfer takes to notice a cancel or the deadline.
constexpr int kCancelWatchMs = 50;
constexpr int kMostUrlsVisited = 7;

bool same_host(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // tolower is undefined for negative values, which a plain char may hold, hence the
               // casts.
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// The redirect rule, decided before a redirect is followed.
bool may_follow(const std::string& target, const ModelHubSettings& hub, int visited) {
    // The caller counts the first URL as 1, so the values 1 to 7 pass: seven redirects can be
    // followed and an eighth is refused.
    if (visited > kMostUrlsVisited) {
        return false;
    }
    CURLU* url = curl_url();
    if (url == nullptr) {
        return false;
    }
    bool allowed = false;
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    // A URL that doesn't parse or lacks a part leaves `allowed` false. CURLU_DEFAULT_PORT makes
    // libcurl report 443 for an https URL without a port, so the text comparison below still
    // works.
    if (curl_url_set(url, CURLUPART_URL, target.c_str(), 0) == CURLUE_OK &&
        curl_url_get(url, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(url, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(url, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
        const bool https = std::string_view(scheme) == "https";
        const bool right_port = std::string_view(port) == std::to_string(hub.port);
        // Empty host settings are skipped, so they can't match anything.
        bool known_host = !hub.host.empty() && same_host(host, hub.host);
        for (const std::string& cdn : hub.content_hosts) {
            known_host = known_host || (!cdn.empty() && same_host(host, cdn));
        }
        allowed = https && right_port && known_host;
    }
    // curl_free accepts null, so parts that were never fetched need no test.
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
    curl_url_cleanup(url);
    return allowed;
}

// What the write function and fetch_model share across all requests of one download. The pointers
// borrow fetch_model's locals. Between redirects only the two body flags are reset, and a
// redirect's body is discarded, so the verifier and byte count are still untouched when the
// model's body arrives.
struct Transfer {
    CURL* easy = nullptr;
    const fs::path* folder = nullptr;
    ModelJobGuard* guard = nullptr;
    ModelFileVerifier* verifier = nullptr;
    std::uint64_t expected_size = 0;
    std::optional<TempModelFile> temp;
    std::uint64_t received = 0;
    bool body_started = false;
    bool discard_body = false;
    std::optional<ModelJobOutcome> refusal;  // why the write function ended the transfer
};

// Before the first byte of a body: is it the model's body, and of the right
// announced length? The temporary file is made only for one that may be.
bool start_body(Transfer& t) {
    t.body_started = true;
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) {
        // The body of a redirect or an error page is swallowed instead of refused, so the transfer
        // ends normally and fetch_model can judge the status.
        t.discard_body = true;
        return true;
    }
    // Stays at -1 when the server announces no length. The verifier's count then decides alone.
    curl_off_t length = -1;
    curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length >= 0 && static_cast<std::uint64_t>(length) != t.expected_size) {
        t.refusal = ModelJobOutcome::integrity;
        return false;
    }
    t.temp = TempModelFile::create(*t.folder);
    if (!t.temp) {
        t.refusal = ModelJobOutcome::storage;
        return false;
    }
    return true;
}

// Returning less than it was given makes libcurl abort the transfer, so the real reason is left in
// `refusal` for run_request to report.
std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t total = size * count;
    if (!t.body_started && !start_body(t)) {
        return 0;
    }
    if (t.discard_body) {
        return total;
    }
    std::span<const std::uint8_t> chunk(reinterpret_cast<const std::uint8_t*>(data), total);
    while (!chunk.empty()) {
        const std::size_t n = std::min(chunk.size(), kModelPieceBytes);
        // The verifier comes first, so bytes beyond the expected size are never written to the
        // file.
        if (!t.verifier->update(chunk.first(n))) {
            t.refusal = ModelJobOutcome::integrity;
            return 0;
        }
        if (!t.temp->write(chunk.first(n))) {
            t.refusal = ModelJobOutcome::storage;
            return 0;
        }
        t.received += n;
        chunk = chunk.subspan(n);
    }
    // Published once for each delivery instead of once for each piece, as it takes the slot's
    // lock.
    publish_received_bytes(*t.guard, t.received);
    return total;
}

struct CurlEasy {
    CURL* handle = curl_easy_init();
    ~CurlEasy() {
        if (handle != nullptr) {
            curl_easy_cleanup(handle);
        }
    }
};
// Lives for one request only, while the easy handle outlives it and is removed from it before this
// cleanup.
struct CurlMulti {
    CURLM* handle = curl_multi_init();
    ~CurlMulti() {
        if (handle != nullptr) {
            curl_multi_cleanup(handle);
        }
    }
};


// One request, watched every 50 ms for the cancel token and the deadline.
std::expected<void, ModelJobOutcome> run_request(Transfer& t, const CancelToken& cancel, core::Clock& clock,
                                                 core::MonotonicTime deadline) {
    // The multi interface returns control between steps, which a blocking curl_easy_perform would
    // not, so the loop can watch the token and the clock.
    CurlMulti multi;
    if (multi.handle == nullptr || curl_multi_add_handle(multi.handle, t.easy) != CURLM_OK) {
        return std::unexpected(ModelJobOutcome::transfer);
    }
    std::optional<CURLcode> result;
    std::optional<ModelJobOutcome> stop;
    while (!result && !stop) {
        int running = 0;
        if (curl_multi_perform(multi.handle, &running) != CURLM_OK) {
            stop = ModelJobOutcome::transfer;
            break;
        }
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi.handle, &queued)) {
            if (message->msg == CURLMSG_DONE) {
                result = message->data.result;
            }
        }
        // A finished transfer is judged by its result even if a cancel came in the same round. The
        // install checks the token again before the rename.
        if (result) {
            break;
        }
        if (is_cancelled(cancel)) {
            stop = ModelJobOutcome::cancelled;
        } else if (clock.monotonic_now() >= deadline) {
            stop = ModelJobOutcome::timeout;
        } else if (curl_multi_poll(multi.handle, nullptr, 0, kCancelWatchMs, nullptr) != CURLM_OK) {
            stop = ModelJobOutcome::transfer;
        }
    }
    curl_multi_remove_handle(multi.handle, t.easy);
    if (stop) {
        return std::unexpected(*stop);
    }
    if (*result != CURLE_OK) {
        // The write function's reason is more exact than libcurl's write error. Timeouts raised by
        // libcurl itself, such as the connect limit, end as `transfer`; only the deadline above
        // gives `timeout`.
        return std::unexpected(t.refusal.value_or(ModelJobOutcome::transfer));
    }
    return {};
}

ModelJobOutcome fetch_model(const fs::path& folder, ModelJobGuard& guard, core::Clock& clock) {
    // An unusable folder ends the job before any network traffic.
    if (const ModelJobOutcome usable = check_model_folder(folder); usable != ModelJobOutcome::installed) {
        return usable;
    }
    const ModelHubSettings hub = model_hub_settings();
    if (hub.host.empty() || !platform::http_library_ready()) {
        return ModelJobOutcome::transfer;
    }
    CurlEasy easy;
    if (easy.handle == nullptr) {
        return ModelJobOutcome::transfer;
    }
    const CancelToken& cancel = guard.cancel_token();
    // Set once before the loop, so following redirects doesn't extend the time allowed.
    const core::MonotonicTime deadline = clock.monotonic_now() + kDownloadDeadline;
    const SpeechModelSpec spec = speech_model_spec();
    ModelFileVerifier verifier(spec);
    Transfer t;
    t.easy = easy.handle;
    t.folder = &folder;
    t.guard = &guard;
    t.verifier = &verifier;
    t.expected_size = spec.expected_size;

    std::string url = speech_model_url(hub);
    int visited = 1;
    while (true) {
        // Clears the options of the previous request but keeps the handle's open connections, so
        // everything below must be set again for each URL.
        curl_easy_reset(easy.handle);
        curl_easy_setopt(easy.handle, CURLOPT_URL, url.c_str());
        // libcurl must not follow redirects itself, or the target would be contacted before
        // may_follow has judged it.
        curl_easy_setopt(easy.handle, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(easy.handle, CURLOPT_PROTOCOLS_STR, "https");
        // Keeps libcurl from using signals for its timeouts, which is needed because this runs
        // outside the main thread.
        curl_easy_setopt(easy.handle, CURLOPT_NOSIGNAL, 1L);
        // The asterisk matches every host, so proxies named in the environment are not used
        // either.
        curl_easy_setopt(easy.handle, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(easy.handle, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
        curl_easy_setopt(easy.handle, CURLOPT_TIMEOUT_MS, kRequestTimeoutMs);
        curl_easy_setopt(easy.handle, CURLOPT_WRITEFUNCTION, &write_body);
        curl_easy_setopt(easy.handle, CURLOPT_WRITEDATA, &t);
        if (!hub.ca_file.empty()) {
            curl_easy_setopt(easy.handle, CURLOPT_CAINFO, hub.ca_file.c_str());
        }
        t.body_started = false;
        t.discard_body = false;
        if (auto done = run_request(t, cancel, clock, deadline); !done) {
            return done.error();
        }
        long status = 0;
        curl_easy_getinfo(easy.handle, CURLINFO_RESPONSE_CODE, &status);
        if (status >= 300 && status <= 399) {
            char* location = nullptr;
            // libcurl gives the absolute target it would have followed. The text belongs to the
            // handle, so it is copied into `url` before the next reset.
            curl_easy_getinfo(easy.handle, CURLINFO_REDIRECT_URL, &location);
            if (location != nullptr && may_follow(location, hub, visited)) {
                url = location;
                ++visited;
                continue;
            }
        }
        // A redirect that was refused or named no target also arrives here and fails the download.
        if (status < 200 || status > 299) {
            return ModelJobOutcome::transfer;
        }
        break;
    }
    // libcurl doesn't call the write function for an empty body, so its checks are made here. A
    // false result always comes with a refusal set, and on success the temporary file exists for
    // the install below.
    if (!t.body_started && !start_body(t)) {
        return *t.refusal;
    }
    // Catches a body that ended early as well as one with the right length and the wrong digest.
    if (!verifier.finish()) {
        return ModelJobOutcome::integrity;
    }
    return install_temp(*t.temp, folder, cancel);
}

}  // namespace

void download_voice_model(const fs::path& folder, ModelJobGuard guard, core::Clock& clock) {
    // The guard is still held here, so the slot stays busy until the outcome is recorded on the
    // next line.
    const ModelJobOutcome outcome = fetch_model(folder, guard, clock);
    finish_model_job(guard, outcome);
}

// ---- the import -------------------------------------------------------------

namespace {

ModelJobOutcome import_into(const fs::path& chosen, const fs::path& folder, const CancelToken& cancel) {
    if (is_cancelled(cancel)) {
        return ModelJobOutcome::cancelled;
    }
    if (const ModelJobOutcome usable = check_model_folder(folder); usable != ModelJobOutcome::installed) {
        return usable;
    }
    // The picked file is verified completely before anything is written to the voice folder.
    auto bytes = verify_voice_model(chosen, cancel);
    if (!bytes) {
        return bytes.error();
    }
    auto temp = TempModelFile::create(folder);
    if (!temp) {
        return ModelJobOutcome::storage;
    }
    // On a failed write the partial file is deleted by its destructor.
    if (!temp->write(*bytes)) {
        return ModelJobOutcome::storage;
    }
    return install_temp(*temp, folder, cancel);
}

}  // namespace

void import_voice_model(ModelFilePicker& picker, std::atomic<bool>& dialog_open, const fs::path& folder,
                        const std::shared_ptr<ModelJobSlot>& slot, const VoiceHostOutcome& voice_host) {
    // The exchange tests and sets in one step, so of two simultaneous calls only one opens a
    // dialog and the other returns without a word.
    if (dialog_open.exchange(true)) {
        return;
    }
    // The dialog is shown before the job begins, so a driver who takes long to choose doesn't keep
    // the slot busy.
    std::optional<fs::path> chosen = picker.pick_model_file();
    dialog_open.store(false);
    if (!chosen || !chosen->is_absolute()) {
        return;
    }
    auto guard = begin_model_job(slot, voice_host, ModelPhase::importing);
    // A refusal here leaves the slot's state as it was: the command has already been answered, and
    // no outcome is recorded.
    if (!guard) {
        return;
    }
    finish_model_job(*guard, import_into(*chosen, folder, guard->cancel_token()));
}

}  // namespace zv::voice
