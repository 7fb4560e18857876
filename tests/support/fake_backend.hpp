#pragma once

// Test support: a stand-in for the hosted backend on 127.0.0.1, the one that
// every cloud suite talks to. It serves https with a certificate authority
// made at run time (or plain http when asked), answers scripted replies by
// method and path, records every request as it arrived, and keeps a small
// object store with the backend's presign function in front of it. Replies
// can be held until released, so that a test can change the account while a
// request is in flight. tools/fake_backend runs one by hand.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace zv::test {

class TempDir;

using FakeHeaders = std::vector<std::pair<std::string, std::string>>;

// How a reply breaks off instead of finishing.
enum class FakeDrop : std::uint8_t {
    none,
    before_reply,  // the connection closes before a byte of the reply
    mid_body,      // the head and half the body arrive, then the connection closes
};

struct FakeReply {
    FakeReply() = default;
    FakeReply(int status_code, std::string text, std::string type = "application/json", FakeHeaders extra_headers = {})
        : status(status_code), body(std::move(text)), content_type(std::move(type)), headers(std::move(extra_headers)) {}

    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    FakeHeaders headers;
    // Waited before the reply is written (bounded by the server's stop).
    std::chrono::milliseconds delay{0};
    FakeDrop drop = FakeDrop::none;
    // When set, the body is sent in pieces (chunked) instead of `body`: called
    // on the server's thread again and again, it gives the next piece once it
    // is ready (it may wait, bounded by its owner) and none after the last.
    // For replies that must stay open while the client does something else,
    // such as a stream of server-sent events that waits for an answer.
    std::function<std::optional<std::string>()> stream;
};

struct RecordedRequest {
    std::string method;
    std::string path;
    std::string query;  // as sent, without the "?"
    FakeHeaders headers;
    std::string body;  // the raw bytes

    // The first value of a header, compared without case; none when absent.
    std::optional<std::string> header(const std::string& name) const;
};

// A failure the object store answers in place of doing the request.
struct ObjectStoreFault {
    int status = 403;
    // Sent as "x-amz-error-code" when set.
    std::optional<std::string> error_code_header;
    // The XML error document; an object-store "<Error>" with the code when empty.
    std::string body;
};

struct FakeBackendOptions {
    bool https = true;
    // Where the server listens; the origin and certificate name 127.0.0.1.
    std::string address = "127.0.0.1";
    int port = 0;  // 0: any free port
    // Where the certificate authority's key and certificate are kept; one
    // found there is used again (so a developer's build can trust it once).
    // A fresh temporary folder when empty.
    std::filesystem::path ca_folder;
};

// Options for a stand-in that serves plain http.
inline FakeBackendOptions plain_http_options() {
    FakeBackendOptions options;
    options.https = false;
    return options;
}

class FakeBackend {
public:
    static constexpr std::chrono::seconds kBoundedWait{10};
    static constexpr const char* kPresignPath = "/functions/v1/desktop-r2-presign";
    static constexpr const char* kObjectStorePrefix = "/object-store/";
    // The presign function of car setup snapshot objects.
    static constexpr const char* kSetupSnapshotPresignPath = "/functions/v1/desktop-setup-snapshot-presign";

    explicit FakeBackend(FakeBackendOptions options = {});
    ~FakeBackend();
    FakeBackend(const FakeBackend&) = delete;
    FakeBackend& operator=(const FakeBackend&) = delete;

    // "https://127.0.0.1:<port>" (or http).
    std::string origin() const;
    int port() const { return port_; }
    // The PEM certificate of the authority that signed the server's
    // certificate; empty for plain http.
    const std::filesystem::path& ca_file() const { return ca_file_; }

    // The reply to `method` on `path` (no query), replacing earlier ones.
    // Unrouted requests get 404, except the presign function and the object
    // store, which answer by themselves unless routed.
    void route(const std::string& method, const std::string& path, FakeReply reply);
    // Replies given one per request in turn; the last one stays.
    void route_sequence(const std::string& method, const std::string& path, std::vector<FakeReply> replies);
    // A reply made from each request (for answers that echo what was sent).
    // It runs on the server's thread without the backend's lock, so it may
    // read the backend's record and objects.
    using Responder = std::function<FakeReply(const RecordedRequest&)>;
    void route_responder(const std::string& method, const std::string& path, Responder responder);

    // Replies wait from hold() until release() (or until the server stops);
    // a release frees the replies that arrived before it.
    void hold();
    void release();
    // Frees the replies that arrived before it and goes on holding: a release
    // followed by a hold would let a request that came between them through.
    void release_held();

    std::vector<RecordedRequest> requests() const;
    // The recorded requests to one method and path.
    std::vector<RecordedRequest> requests_to(const std::string& method, const std::string& path) const;
    // Empties the record (long runs that keep only what comes next).
    void forget_requests();
    // Waits (bounded) until at least `count` requests arrived.
    bool await_requests(std::size_t count) const;

    // ---- the presign function and the object store --------------------------
    // Lifetime of the URLs the presign function issues: its "expires_at" is
    // this far from now (negative: already past when issued). 15 minutes.
    void set_presign_lifetime(std::chrono::seconds lifetime);
    // Every URL issued so far counts as expired at the store from now on: a
    // request to one gets 403 with "RequestExpired", in the "x-amz-error-code"
    // header when `in_header`, else only in the XML body.
    void expire_issued_urls(bool in_header = true);
    // The next `count` object requests get `fault` instead of being carried out.
    void fail_object_requests(std::size_t count, ObjectStoreFault fault);
    // The account whose corner generation objects the presign function names
    // (a presign request that carries "cornerGeneration"): its key is
    // "production/users/<user>/laps/<lap>/generations/<generation>/<sha>.json.gz"
    // and its URL signs If-None-Match. A PUT with "If-None-Match: *" to a key
    // that holds an object answers 412.
    void set_generation_owner(std::string user_id);
    static std::string generation_object_key(const std::string& user_id, const std::string& lap_id,
                                             const std::string& generation_id, const std::string& compressed_sha256);
    // The key of a lap's object ("telemetry/<lap id>.gz").
    static std::string object_key_of(const std::string& lap_id);
    // The key of a setup snapshot's object ("users/<...>/setup-snapshots/<id>.json.gz").
    static std::string setup_snapshot_key_of(const std::string& snapshot_id);
    // A stored object's bytes; none when absent.
    std::optional<std::string> object(const std::string& key) const;
    std::map<std::string, std::string> objects() const;
    void put_object(const std::string& key, std::string bytes);

private:
    struct Issued {
        std::string key;
        std::string method;
        std::optional<std::uint64_t> content_length;
        std::chrono::system_clock::time_point expires;
        bool expired_by_switch = false;
        bool expiry_in_header = true;
        std::string signed_headers;  // query suffix naming the headers the URL signs beyond the host
    };
    struct Answer;

    Answer answer_locked(const RecordedRequest& seen);
    Answer presign_locked(const RecordedRequest& seen, bool setup_snapshot);
    Answer issue_locked(Issued issued, bool with_telemetry_url);
    Answer object_request_locked(const RecordedRequest& seen);

    std::unique_ptr<TempDir> scratch_;
    std::filesystem::path ca_file_;
    bool https_ = true;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::map<std::pair<std::string, std::string>, std::deque<FakeReply>> routes_;
    std::map<std::pair<std::string, std::string>, Responder> responders_;
    std::vector<RecordedRequest> requests_;
    bool held_ = false;
    std::uint64_t releases_ = 0;
    bool stopping_ = false;

    std::chrono::seconds presign_lifetime_{900};
    std::string generation_owner_;
    std::uint64_t next_signature_ = 1;
    std::map<std::string, Issued> issued_;  // by signature
    std::deque<ObjectStoreFault> object_faults_;
    std::map<std::string, std::string> objects_;
};

}  // namespace zv::test
