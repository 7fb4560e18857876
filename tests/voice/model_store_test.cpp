// The speech model store on the tiny generated model: the verifier, the
// folder and file checks, the job slot, the import, and the download from a
// loopback model hub with the test certificate authority.

#include "voice/model_store.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/atomic_file.hpp"
#include "support/fake_backend.hpp"
#include "support/speech_model_stand_in/stand_in_model_hub.hpp"
#include "support/temp_dir.hpp"
#include "support/tiny_whisper_model.hpp"

namespace zv::voice {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Returns a reference to bytes that the tests share, so a test that alters them works on its own
// copy.
const std::vector<std::uint8_t>& model() { return test::tiny_whisper_model(); }

std::string model_text() { return std::string(model().begin(), model().end()); }

// A file that is missing or cannot be read gives an empty vector, so a comparison with model()
// fails in the test instead of throwing. The limit is 64 MiB.
std::vector<std::uint8_t> read_all(const fs::path& path) {
    auto text = core::read_file_limited(path, 64 << 20);
    return text ? std::vector<std::uint8_t>(text->begin(), text->end()) : std::vector<std::uint8_t>{};
}

// Looks for leftovers of an interrupted write, directly in the folder and not in subfolders.
bool has_temporary_file(const fs::path& folder) {
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().filename().string().starts_with(".tmp")) {
            return true;
        }
    }
    return false;
}

class Probe final : public VoiceEnabledProbe {
public:
    std::expected<bool, NativeVoiceError> native_voice_enabled() const override { return enabled; }
    // False lets a model job start, true blocks it, and an error stands for a probe that cannot
    // tell.
    std::expected<bool, NativeVoiceError> enabled = false;
};

TEST(ModelFileVerifier, AcceptsExactlyThePublishedBytes) {
    ModelFileVerifier whole(speech_model_spec());
    ASSERT_TRUE(feed_verifier(whole, model()));
    const auto verified = whole.finish();
    ASSERT_TRUE(verified);
    EXPECT_EQ(verified->model_id, kSpeechModelId);
    EXPECT_EQ(verified->size, model().size());

    ModelFileVerifier short_one(speech_model_spec());
    // A missing byte shows only at the end: each piece is accepted, and finish then finds the
    // total too small.
    ASSERT_TRUE(feed_verifier(short_one, std::span(model()).first(model().size() - 1)));
    EXPECT_FALSE(short_one.finish());

    // The first excess byte fails, and the verifier stays failed.
    ModelFileVerifier long_one(speech_model_spec());
    ASSERT_TRUE(feed_verifier(long_one, model()));
    const std::uint8_t extra = 0;
    EXPECT_FALSE(long_one.update(std::span(&extra, 1)));
    EXPECT_FALSE(long_one.finish());

    std::vector<std::uint8_t> altered = model();
    // One flipped bit keeps the size right, so the updates succeed and only the digest checked in
    // finish can tell.
    altered[1000] ^= 0x80;
    ModelFileVerifier other(speech_model_spec());
    ASSERT_TRUE(feed_verifier(other, altered));
    EXPECT_FALSE(other.finish());

    ModelFileVerifier oversized(speech_model_spec());
    // A piece over the size limit is refused even though its bytes are the right ones, and the ten
    // correct bytes after it are refused too, because a failure is final. The tiny model has to be
    // longer than one piece for first() to be valid here.
    EXPECT_FALSE(oversized.update(std::span(model()).first(kModelPieceBytes + 1)));
    EXPECT_FALSE(oversized.update(std::span(model()).first(10)));
}

TEST(ModelFolder, IsUsableOnlyAsARealFolderAllTheWayUp) {
    test::TempDir root;
    fs::create_directories(root / "a/b/local-voice");
    fs::create_directory_symlink(root / "a", root / "link");
    fs::create_directory_symlink(root / "a/b/local-voice", root / "a/voice-link");
    const fs::path file = root.write("plain", "x");
    // Both linked paths lead to a real folder and would pass a plain existence check. A link
    // counts whether it is the last component or one further up, and is reported apart from a
    // plain file or a missing path, which are storage errors.
    EXPECT_EQ(check_model_folder(root / "a/b/local-voice"), ModelJobOutcome::installed);
    EXPECT_EQ(check_model_folder(root / "link/b/local-voice"), ModelJobOutcome::folder_linked);
    EXPECT_EQ(check_model_folder(root / "a/voice-link"), ModelJobOutcome::folder_linked);
    EXPECT_EQ(check_model_folder(file), ModelJobOutcome::storage);
    EXPECT_EQ(check_model_folder(root / "missing"), ModelJobOutcome::storage);
}

TEST(ModelFile, InstalledIsTheSizeAloneAndVerificationReadsEveryByte) {
    test::TempDir folder;
    const fs::path installed = folder / std::string(kSpeechModelFileName);
    EXPECT_FALSE(model_installed(folder.path()));
    std::vector<std::uint8_t> altered = model();
    // Only the last bit of the last byte changes, so the size stays right and verification has to
    // read to the very end to notice.
    altered.back() ^= 0x01;
    ASSERT_TRUE(core::write_file_atomic(installed, altered));
    EXPECT_TRUE(model_installed(folder.path()));  // the digest is not computed here
    EXPECT_EQ(verify_voice_model(installed, make_cancel_token()).error(), ModelJobOutcome::integrity);

    ASSERT_TRUE(core::write_file_atomic(installed, model()));
    const auto bytes = verify_voice_model(installed, make_cancel_token());
    ASSERT_TRUE(bytes);
    // Verification hands back the very bytes it checked, so a caller can use them without reading
    // the file a second time.
    EXPECT_EQ(*bytes, model());
    const CancelToken cancelled = make_cancel_token();
    // The token is set before the call, so a valid file still ends as cancelled.
    cancelled->store(true);
    EXPECT_EQ(verify_voice_model(installed, cancelled).error(), ModelJobOutcome::cancelled);

    // A link to a valid model is never followed.
    test::TempDir elsewhere;
    // A rename works only within one file system, so both temporary folders have to be on the same
    // one.
    fs::rename(installed, elsewhere / "model.bin");
    fs::create_symlink(elsewhere / "model.bin", installed);
    EXPECT_FALSE(model_installed(folder.path()));
    EXPECT_EQ(verify_voice_model(installed, make_cancel_token()).error(), ModelJobOutcome::integrity);
    EXPECT_EQ(verify_voice_model(folder / "absent", make_cancel_token()).error(), ModelJobOutcome::storage);
}

TEST(ModelJobSlot, OneJobAtATimeAndNeverUnderAnEnabledVoice) {
    auto slot = std::make_shared<ModelJobSlot>();
    Probe probe;
    // The host outcome holds a pointer to the probe, so changing probe.enabled below changes what
    // the next call sees. The other form of the outcome carries the error of a host that never
    // opened.
    const VoiceHostOutcome host{&probe};
    probe.enabled = true;
    EXPECT_EQ(begin_model_job(slot, host, ModelPhase::downloading).error(), NativeVoiceError::busy);
    probe.enabled = std::unexpected(NativeVoiceError::unavailable);
    EXPECT_EQ(begin_model_job(slot, host, ModelPhase::downloading).error(), NativeVoiceError::unavailable);
    const VoiceHostOutcome never_opened{std::unexpected(NativeVoiceError::model_folder_linked)};
    EXPECT_EQ(begin_model_job(slot, never_opened, ModelPhase::downloading).error(),
              NativeVoiceError::model_folder_linked);
    // A refused start leaves no trace: after three refusals the slot is still in its first phase.
    EXPECT_EQ(slot->state().phase, ModelPhase::absent);

    probe.enabled = false;
    {
        // The guard is the claim on the slot. While it lives a second start is busy and must not
        // overwrite the running job's phase. Leaving this scope without finish_model_job gives the
        // slot back.
        auto guard = begin_model_job(slot, host, ModelPhase::importing);
        ASSERT_TRUE(guard);
        EXPECT_EQ(begin_model_job(slot, host, ModelPhase::downloading).error(), NativeVoiceError::busy);
        EXPECT_TRUE(slot->state().busy);
        EXPECT_EQ(slot->state().phase, ModelPhase::importing);
    }
    // The abandoned job counts as cancelled.
    const ModelJobState after = slot->state();
    EXPECT_FALSE(after.busy);
    EXPECT_EQ(after.phase, ModelPhase::cancelled);
    EXPECT_EQ(after.error, NativeVoiceError::cancelled);

    // A cancelled job does not block the slot, and a new one replaces its error. The timeout
    // outcome is then translated into download_timeout, with the phase going to error instead of
    // cancelled.
    auto next = begin_model_job(slot, host, ModelPhase::downloading);
    ASSERT_TRUE(next);
    finish_model_job(*next, ModelJobOutcome::timeout);
    EXPECT_EQ(slot->state().error, NativeVoiceError::download_timeout);
    EXPECT_EQ(slot->state().phase, ModelPhase::error);
}

// ---- the import -------------------------------------------------------------

class ChosenFile final : public ModelFilePicker {
public:
    // Stands in for the file dialog: it answers at once with a fixed path, or with nothing as if
    // the user had closed it, and counts how often it was shown.
    explicit ChosenFile(std::optional<fs::path> path) : path_(std::move(path)) {}
    std::optional<fs::path> pick_model_file() override {
        ++shown;
        return path_;
    }
    int shown = 0;

private:
    std::optional<fs::path> path_;
};

class ModelImport : public ::testing::Test {
protected:
    // The import has run to its end when the call returns, so the state read next is the final
    // one.
    ModelJobState import(const fs::path& chosen) {
        ChosenFile picker(chosen);
        import_voice_model(picker, dialog_open_, folder_.path(), slot_, VoiceHostOutcome{&probe_});
        return slot_->state();
    }

    test::TempDir folder_;
    // The chosen file lives apart from the model folder, so a temporary file found in folder_ can
    // only come from the import.
    test::TempDir picked_;
    Probe probe_;
    std::atomic<bool> dialog_open_{false};
    std::shared_ptr<ModelJobSlot> slot_ = std::make_shared<ModelJobSlot>();
};

TEST_F(ModelImport, InstallsTheVerifiedBytes) {
    const fs::path chosen = picked_ / "ggml-tiny.bin";
    ASSERT_TRUE(core::write_file_atomic(chosen, model()));
    const ModelJobState state = import(chosen);
    EXPECT_EQ(state.phase, ModelPhase::ready);
    EXPECT_EQ(state.error, std::nullopt);
    EXPECT_EQ(read_all(folder_ / std::string(kSpeechModelFileName)), model());
    EXPECT_FALSE(has_temporary_file(folder_.path()));
}

TEST_F(ModelImport, AnAlteredOrLinkedFileLeavesTheInstalledModelAsItWas) {
    const fs::path installed = folder_ / std::string(kSpeechModelFileName);
    ASSERT_TRUE(core::write_file_atomic(installed, model()));
    std::vector<std::uint8_t> altered = model();
    // The size is unchanged, so the import has to fail on the content and not on the length.
    altered[altered.size() / 3] ^= 0x10;
    const fs::path bad = picked_ / "bad.ggml";
    ASSERT_TRUE(core::write_file_atomic(bad, altered));
    EXPECT_EQ(import(bad).error, NativeVoiceError::model_integrity);

    const fs::path good = picked_ / "good.bin";
    ASSERT_TRUE(core::write_file_atomic(good, model()));
    fs::create_symlink(good, picked_ / "link.bin");
    // The link points to a file with the right bytes, so the refusal can only be due to the link.
    EXPECT_EQ(import(picked_ / "link.bin").error, NativeVoiceError::model_integrity);
    EXPECT_EQ(read_all(installed), model());
    EXPECT_FALSE(has_temporary_file(folder_.path()));
}

TEST_F(ModelImport, NothingChosenOrARelativePathStartsNoJob) {
    ChosenFile nothing(std::nullopt);
    import_voice_model(nothing, dialog_open_, folder_.path(), slot_, VoiceHostOutcome{&probe_});
    // The phase is still absent after both calls, so neither took the slot. The dialog flag is
    // checked below because both early ways out have to clear it again, or no later import could
    // open a dialog.
    EXPECT_EQ(import("relative/model.bin").phase, ModelPhase::absent);
    EXPECT_FALSE(dialog_open_.load());
}

TEST_F(ModelImport, ASecondDialogWhileOneIsOpenDoesNothing) {
    dialog_open_ = true;  // another import's dialog is up
    ChosenFile picker(picked_ / "x.bin");
    import_voice_model(picker, dialog_open_, folder_.path(), slot_, VoiceHostOutcome{&probe_});
    EXPECT_EQ(picker.shown, 0);
    // A call that did not set the flag must not clear it, or a third import could open a dialog
    // beside the first.
    EXPECT_TRUE(dialog_open_.load());
}

// ---- the download -------------------------------------------------------------

class ModelDownload : public ::testing::Test {
protected:
    void SetUp() override { point_hub_at(hub_); }
    // The hub settings outlive the fixture, so they are reset here; otherwise a later test would
    // still point at a server that is gone.
    void TearDown() override { test::set_stand_in_model_hub({}); }

    void point_hub_at(const test::FakeBackend& server) {
        ModelHubSettings hub;
        hub.host = "127.0.0.1";
        hub.port = static_cast<std::uint16_t>(server.port());
        hub.repository_path = "/models/speech";
        // The hub and four content hosts are the five hosts the redirect test speaks of. Only one
        // content host is filled in, with a name nothing is expected to reach.
        hub.content_hosts = {"cdn-one.invalid", "", "", ""};
        // The downloader has to accept the certificate of the local server, so it is given that
        // server's own authority.
        hub.ca_file = server.ca_file().string();
        test::set_stand_in_model_hub(hub);
    }

    static std::string model_path() {
        return "/models/speech/resolve/" + std::string(kSpeechModelRevision) + "/ggml-tiny.bin";
    }

    // Takes the slot as a caller would and moves the guard into the download, which then owns the
    // job and settles its outcome before returning. The state read afterwards is therefore final.
    ModelJobState download(const fs::path& folder) {
        auto guard = begin_model_job(slot_, VoiceHostOutcome{&probe_}, ModelPhase::downloading);
        EXPECT_TRUE(guard);
        download_voice_model(folder, std::move(*guard), clock_);
        return slot_->state();
    }
    ModelJobState download() { return download(folder_.path()); }

    test::FakeBackend hub_;
    test::TempDir folder_;
    Probe probe_;
    // Time stands still unless a test advances it, so a slow machine cannot push a download past
    // its deadline.
    core::FakeClock clock_;
    std::shared_ptr<ModelJobSlot> slot_ = std::make_shared<ModelJobSlot>();
};

TEST_F(ModelDownload, InstallsTheModelAndCountsItsBytes) {
    hub_.route("GET", model_path(), test::FakeReply(200, model_text(), "application/octet-stream"));
    const ModelJobState state = download();
    EXPECT_EQ(state.phase, ModelPhase::ready);
    EXPECT_EQ(state.received_bytes, model().size());
    EXPECT_EQ(read_all(folder_ / std::string(kSpeechModelFileName)), model());
    EXPECT_FALSE(has_temporary_file(folder_.path()));
}

TEST_F(ModelDownload, ABodyOfAnotherSizeIsAnIntegrityFailure) {
    const std::string whole = model_text();
    struct Case {
        const char* what;
        test::FakeReply reply;
    };
    // Chunked bodies announce no length: the verifier finds the excess or the shortfall.
    const auto chunked = [](std::string body) {
        test::FakeReply reply(200, "", "application/octet-stream");
        // The remaining text sits behind a shared pointer because the reply is copied into the
        // route, and copies of the function have to go on from the same place. Once drained it
        // stays empty, so such a reply serves one download.
        auto left = std::make_shared<std::string>(std::move(body));
        reply.stream = [left]() -> std::optional<std::string> {
            if (left->empty()) {
                return std::nullopt;
            }
            // Hands out at most 300,000 bytes a call, so a body of 700,000 would go out as
            // 300,000, 300,000 and 100,000. The call after that returns nothing, which ends the
            // body.
            const std::size_t n = std::min<std::size_t>(left->size(), 300'000);
            std::string piece = left->substr(0, n);
            left->erase(0, n);
            return piece;
        };
        return reply;
    };
    std::vector<Case> cases;
    cases.push_back(
        {"an announced length one short", test::FakeReply(200, whole.substr(1), "application/octet-stream")});
    cases.push_back({"a body one byte long", chunked(whole + "x")});
    cases.push_back({"a body one byte short", chunked(whole.substr(1))});
    for (Case& c : cases) {
        // Routing the same path again replaces the previous reply, so each case sees only its own
        // body.
        hub_.route("GET", model_path(), c.reply);
        const ModelJobState state = download();
        EXPECT_EQ(state.error, NativeVoiceError::model_integrity) << c.what;
        EXPECT_FALSE(has_temporary_file(folder_.path())) << c.what;
        EXPECT_FALSE(fs::exists(folder_ / std::string(kSpeechModelFileName))) << c.what;
    }
}

TEST_F(ModelDownload, FollowsOnlyTheRedirectsTheRuleAllows) {
    // Serves the same valid model, so a download that did follow the redirect would succeed. That
    // it received no request shows the redirect was refused before connecting.
    test::FakeBackend other_port;
    const std::string same = "https://127.0.0.1:" + std::to_string(hub_.port());
    struct Case {
        const char* what;
        std::string location;
        std::optional<NativeVoiceError> error;
    };
    const std::vector<Case> cases = {
        {"to the hub itself", same + "/files/model", std::nullopt},
        {"to plain http", "http://127.0.0.1:" + std::to_string(hub_.port()) + "/files/model",
         NativeVoiceError::download_failed},
        {"to another port", "https://127.0.0.1:" + std::to_string(other_port.port()) + "/files/model",
         NativeVoiceError::download_failed},
        {"to a host outside the five", "https://localhost:" + std::to_string(hub_.port()) + "/files/model",
         NativeVoiceError::download_failed},
    };
    hub_.route("GET", "/files/model", test::FakeReply(200, model_text(), "application/octet-stream"));
    other_port.route("GET", "/files/model", test::FakeReply(200, model_text(), "application/octet-stream"));
    for (const Case& c : cases) {
        // The accepted case installs the model; removing it lets each case begin with an empty
        // folder.
        fs::remove(folder_ / std::string(kSpeechModelFileName));
        hub_.route("GET", model_path(), test::FakeReply(302, "", "text/plain", {{"Location", c.location}}));
        EXPECT_EQ(download().error, c.error) << c.what;
    }
    EXPECT_TRUE(other_port.requests().empty());

    // Seven redirects are followed (eight URLs in all); an eighth is not.
    for (const int redirects : {7, 8}) {
        hub_.route("GET", model_path(), test::FakeReply(302, "", "text/plain", {{"Location", same + "/hop/1"}}));
        // With seven redirects the model's path leads to /hop/1, hops 1 to 6 each lead on, and
        // /hop/7 serves the file. With eight, /hop/7 is routed anew to lead on to /hop/8, one step
        // more than is followed.
        for (int i = 1; i < redirects; ++i) {
            hub_.route("GET", "/hop/" + std::to_string(i),
                       test::FakeReply(302, "", "text/plain", {{"Location", same + "/hop/" + std::to_string(i + 1)}}));
        }
        hub_.route("GET", "/hop/" + std::to_string(redirects),
                   test::FakeReply(200, model_text(), "application/octet-stream"));
        EXPECT_EQ(download().error,
                  redirects == 7 ? std::nullopt : std::optional(NativeVoiceError::download_failed))
            << redirects;
    }
}

TEST_F(ModelDownload, AHubThatDoesNotAnswerTimesOutAtTheDeadline) {
    hub_.route("GET", model_path(), test::FakeReply(200, model_text(), "application/octet-stream"));
    // The server takes the request but keeps the answer back, so only the deadline can end the
    // download.
    hub_.hold();
    std::thread advance([&] {
        // The clock may move only once the request has arrived. Moved earlier, it could be read as
        // the start of the download, and the deadline would then lie ahead of it for good. The
        // thread is needed because download() blocks this one.
        ASSERT_TRUE(hub_.await_requests(1));
        clock_.advance(301s);
    });
    EXPECT_EQ(download().error, NativeVoiceError::download_timeout);
    advance.join();
    // The held reply is let go only once the result is in; before that it could complete the
    // download.
    hub_.release();
    EXPECT_FALSE(has_temporary_file(folder_.path()));
}

TEST_F(ModelDownload, ACancelInTheMiddleEndsCancelledAndLeavesNoTemporaryFile) {
    // Shared with the server's thread, which may ask for the next piece after the test body.
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool half_sent = false;
        bool finished = false;
        bool sent = false;
    };
    auto gate = std::make_shared<Gate>();
    test::FakeReply reply(200, "", "application/octet-stream");
    // The first call sends half of the model. The second waits until the test is over, since
    // ending the body there would make it a short file and an integrity failure instead of a
    // cancel.
    reply.stream = [gate, half = model_text().substr(0, model().size() / 2)]() -> std::optional<std::string> {
        std::unique_lock lock(gate->mutex);
        if (!gate->sent) {
            gate->sent = true;
            gate->half_sent = true;
            gate->changed.notify_all();
            return half;
        }
        // The limit of 30 s keeps the server's thread from hanging if the test never sets
        // finished.
        gate->changed.wait_for(lock, 30s, [&] { return gate->finished; });
        return std::nullopt;
    };
    hub_.route("GET", model_path(), reply);
    std::thread cancel([&] {
        {
            std::unique_lock lock(gate->mutex);
            // The lock is held only for this wait, so the polling below does not keep the server's
            // thread out of the gate.
            gate->changed.wait_for(lock, 30s, [&] { return gate->half_sent; });
        }
        // Bytes have arrived once the slot counts them.
        for (int i = 0; i < 3000 && slot_->state().received_bytes == 0; ++i) {
            std::this_thread::sleep_for(10ms);
        }
        slot_->cancel();
    });
    const ModelJobState state = download();
    cancel.join();
    {
        std::lock_guard lock(gate->mutex);
        // Set only after the download has returned, so the body stays stalled for the whole cancel
        // and the stream function can then finish.
        gate->finished = true;
        gate->changed.notify_all();
    }
    EXPECT_EQ(state.phase, ModelPhase::cancelled);
    EXPECT_EQ(state.error, NativeVoiceError::cancelled);
    EXPECT_GT(state.received_bytes, 0U);
    EXPECT_FALSE(has_temporary_file(folder_.path()));
    EXPECT_FALSE(fs::exists(folder_ / std::string(kSpeechModelFileName)));
}

TEST_F(ModelDownload, ALinkedFolderEndsTheJobBeforeAnyRequest) {
    test::TempDir root;
    // The link leads to a real and writable folder, so only the link itself can stop the job. The
    // empty request list shows that the folder is checked before the network is touched.
    fs::create_directory_symlink(folder_.path(), root / "voice");
    EXPECT_EQ(download(root / "voice").error, NativeVoiceError::model_folder_linked);
    EXPECT_TRUE(hub_.requests().empty());
}

}  // namespace
}  // namespace zv::voice
