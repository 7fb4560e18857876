/*
 * Runs a local HTTP or HTTPS server that records requests and answers them from scripted replies,
 * from responders, or from a small built-in presign service and object store. One handler serves
 * the registered methods: under the mutex it picks the answer and records the request, then waits
 * while replies are held, and sends only after unlocking. A presign reply leaves an entry in
 * `issued_`, which a later PUT or DELETE must match by signature, key and method. Tests and
 * handler threads share this state through one mutex and one condition variable, and the `_locked`
 * methods expect the caller to hold that mutex.
 */
#include "support/fake_backend.hpp"

#include "core/clock.hpp"
#include "core/json.hpp"
#include "support/temp_dir.hpp"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace zv::test {

namespace {

// The four-iterator form of std::equal also compares lengths, so "Host" does not match "Hostname".
// The casts matter because std::tolower is undefined for a negative char.
bool same_name(const std::string& a, const std::string& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](char x, char y) { return std::tolower(static_cast<unsigned char>(x)) ==
                                                  std::tolower(static_cast<unsigned char>(y)); });
}

// ---- the certificate authority ---------------------------------------------

struct KeyFree {
    // OpenSSL hands out plain C pointers with a release function for each type. These deleters let
    // a throw from check() halfway through the set-up free whatever was already made.
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
    void operator()(X509* cert) const { X509_free(cert); }
};
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

// Turns a failed OpenSSL call into an exception, which leaves the backend's constructor rather
// than letting a half-made certificate reach the server.
void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("fake backend certificate: ") + what);
}

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // The context names both certificates because values such as "hash" and "keyid" are computed
    // from them, not taken literally. The subject's public key therefore has to be set before this
    // is called.
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    check(extension != nullptr, "extension");
    // The certificate takes a copy, appended at the end by -1, so the extension made here is still
    // ours to free.
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
}

// A certificate for `key`; self-signed when no issuer is given (the authority).
Cert make_certificate(EVP_PKEY* key, const char* common_name, X509* issuer_cert, EVP_PKEY* issuer_key) {
    const bool authority = issuer_cert == nullptr;
    Cert cert(X509_new());
    check(cert != nullptr, "allocation");
    // The version field counts from zero: 2 means X.509 version 3, the one that allows extensions.
    X509_set_version(cert.get(), 2);
    // Distinct serials, so a reused authority never signs two certificates alike.
    const auto serial = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    ASN1_INTEGER_set_int64(X509_get_serialNumber(cert.get()), serial);
    // Starting an hour in the past tolerates a clock that is set back a little between making the
    // certificate and checking it.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    // The authority may be kept on disk and reused by later runs, so it lasts ten years. A server
    // certificate is made afresh by each constructor, and 7 * 86400 = 604800 seconds is enough.
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), authority ? 10L * 365 * 86400 : 7L * 86400);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                               0);
    // A verifier links a certificate to its issuer by this name, so it must equal the issuer's
    // subject. The self-signed authority repeats its own name, which is why the subject is filled
    // in first.
    X509_set_issuer_name(cert.get(), authority ? name : X509_get_subject_name(issuer_cert));
    X509* issuer = authority ? cert.get() : issuer_cert;
    // Hashes the public key set above. The authority needs this identifier too, because server
    // certificates copy it through "keyid" below.
    add_extension(cert.get(), issuer, NID_subject_key_identifier, "hash");
    if (authority) {
        add_extension(cert.get(), issuer, NID_basic_constraints, "critical,CA:TRUE");
        // Without keyCertSign a verifier would refuse this certificate as the issuer of another.
        add_extension(cert.get(), issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_extension(cert.get(), issuer, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(cert.get(), issuer, NID_key_usage, "critical,digitalSignature");
        add_extension(cert.get(), issuer, NID_ext_key_usage, "serverAuth");
        // Clients check the host against these entries. origin() uses a literal address, which has
        // to be listed as an IP entry; a DNS entry would not match it.
        add_extension(cert.get(), issuer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
        add_extension(cert.get(), issuer, NID_authority_key_identifier, "keyid");
    }
    // Signing comes last because the signature covers the fields and extensions set above.
    // X509_sign returns the signature's size, or zero on failure.
    check(X509_sign(cert.get(), authority ? key : issuer_key, EVP_sha256()) > 0, "signing");
    return cert;
}

// The key signs server certificates; the certificate is the part a client is given to trust.
struct Authority {
    Key key;
    Cert cert;
};

// The authority kept in `folder`, made and stored there when absent.
Authority load_or_make_authority(const std::filesystem::path& folder, const std::filesystem::path& cert_file) {
    const auto key_file = folder / "fake-backend-ca.key";
    std::filesystem::create_directories(folder);
    // Both halves must be present. If just one is there, a new pair is made below and both files
    // are overwritten, since a key and a certificate from different pairs would not fit together.
    if (std::filesystem::exists(key_file) && std::filesystem::exists(cert_file)) {
        Bio key_in(BIO_new_file(key_file.c_str(), "r"));
        Bio cert_in(BIO_new_file(cert_file.c_str(), "r"));
        check(key_in && cert_in, "reading the kept authority");
        Authority kept{Key(PEM_read_bio_PrivateKey(key_in.get(), nullptr, nullptr, nullptr)),
                       Cert(PEM_read_bio_X509(cert_in.get(), nullptr, nullptr, nullptr))};
        // The PEM readers return null for content they cannot parse. That throws instead of
        // silently replacing an authority that clients may already trust.
        check(kept.key && kept.cert, "reading the kept authority");
        return kept;
    }
    Authority made;
    made.key = Key(EVP_EC_gen("P-256"));
    check(made.key != nullptr, "key");
    made.cert = make_certificate(made.key.get(), "Loopback test authority", nullptr, nullptr);
    Bio key_out(BIO_new_file(key_file.c_str(), "w"));
    Bio cert_out(BIO_new_file(cert_file.c_str(), "w"));
    check(key_out && cert_out, "writing the authority");
    // The null cipher stores the key unencrypted, so the load above needs no passphrase.
    check(PEM_write_bio_PrivateKey(key_out.get(), made.key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1 &&
              PEM_write_bio_X509(cert_out.get(), made.cert.get()) == 1,
          "writing the authority");
    std::filesystem::permissions(key_file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    return made;
}

// ---- small helpers -----------------------------------------------------------

std::optional<std::string> query_value(const std::string& query, const std::string& name) {
    // Returns the raw value of the first match, without decoding percent escapes. For
    // "expires=5&signature=7" and the name "signature", the first pass ends at 9 and sees
    // "expires=5"; the second starts at 10, sees "signature=7" and returns "7".
    std::size_t start = 0;
    while (start <= query.size()) {
        // Without a further '&', find gives npos and min turns it into the query's end. The next
        // start is then one past the size, which ends the loop, also for an empty query.
        const auto end = std::min(query.find('&', start), query.size());
        const std::string_view pair(query.data() + start, end - start);
        if (pair.starts_with(name + "=")) return std::string(pair.substr(name.size() + 1));
        start = end + 1;
    }
    return std::nullopt;
}

// Closes the socket of the connection a request came on, found by its two
// ports: how a reply "drops" before the server library writes anything.
void drop_connection(const httplib::Request& request) {
    // Descriptors 0 to 2 are the standard streams, so the search starts at 3. The match is shut
    // down but not closed: the descriptor still belongs to the server library, and closing it here
    // could let its number be reused under the library.
    for (int fd = 3; fd < 4096; ++fd) {
        sockaddr_in local{};
        sockaddr_in peer{};
        socklen_t local_size = sizeof local;
        socklen_t peer_size = sizeof peer;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0) continue;
        if (local.sin_family != AF_INET || ntohs(local.sin_port) != request.local_port) continue;
        // The local port alone is not enough, as the listening socket and other accepted
        // connections share it. A listening socket has no peer and drops out here; the peer's port
        // then singles out the connection.
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0) continue;
        if (ntohs(peer.sin_port) != request.remote_port) continue;
        ::shutdown(fd, SHUT_RDWR);
        return;
    }
}

std::string object_store_error(const std::string& code, const std::string& message) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>" + code + "</Code><Message>" + message +
           "</Message></Error>";
}

}  // namespace

// What answer_locked decided: a finished reply, or a responder still to be run. Keeping the
// responder apart lets the handler call it after unlocking, so it may itself call the backend's
// public methods without deadlock.
struct FakeBackend::Answer {
    explicit Answer(FakeReply made, Responder maker = {}) : reply(std::move(made)), responder(std::move(maker)) {}

    FakeReply reply;
    // Makes the reply in place of `reply`, outside the lock.
    Responder responder;
};

// Returns the first header of that name, ignoring case. An absent header gives nullopt, which
// differs from one that is present but empty.
std::optional<std::string> RecordedRequest::header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (same_name(key, name)) return value;
    }
    return std::nullopt;
}

FakeBackend::FakeBackend(FakeBackendOptions options) : https_(options.https) {
    if (https_) {
        std::filesystem::path folder = options.ca_folder;
        // With no folder given, the authority lives in a temporary one, held by a member because
        // `ca_file_` points into it. A given folder lets several backends share one authority.
        if (folder.empty()) {
            scratch_ = std::make_unique<TempDir>();
            folder = scratch_->path();
        }
        ca_file_ = folder / "fake-backend-ca.pem";
        const Authority authority = load_or_make_authority(folder, ca_file_);
        // Only the authority is written to disk; the server's key is new for each backend.
        Key server_key(EVP_EC_gen("P-256"));
        check(server_key != nullptr, "key");
        const Cert server_cert =
            make_certificate(server_key.get(), "127.0.0.1", authority.cert.get(), authority.key.get());
        // The server takes its own references to both.
        auto server = std::make_unique<httplib::SSLServer>(server_cert.get(), server_key.get());
        if (!server->is_valid()) throw std::runtime_error("the fake backend's TLS set-up failed");
        server_ = std::move(server);
    } else {
        server_ = std::make_unique<httplib::Server>();
    }

    const auto answer = [this](const httplib::Request& request, httplib::Response& response) {
        RecordedRequest seen;
        seen.method = request.method;
        // The raw target is split, so the path keeps its percent escapes as sent. "/a?b=1" gives
        // the path "/a" and the query "b=1"; without '?' the whole target is the path.
        const auto mark = request.target.find('?');
        seen.path = request.target.substr(0, mark);
        if (mark != std::string::npos) seen.query = request.target.substr(mark + 1);
        for (const auto& [name, value] : request.headers) {
            // The server library adds the peer's address as a header of its own.
            if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") {
                continue;
            }
            seen.headers.emplace_back(name, value);
        }
        seen.body = request.body;

        // Choosing and recording under one lock keeps `requests_` in the same order in which
        // queued replies are used up.
        std::unique_lock lock(mutex_);
        // The answer is fixed on arrival, before any hold or delay. Changing a route later does
        // not alter a held reply, and a held PUT has already stored its object.
        Answer chosen = answer_locked(seen);
        // The responder runs without the lock, when `requests_` may have grown or been cleared, so
        // it gets a copy of its own.
        const RecordedRequest recorded = seen;
        requests_.push_back(std::move(seen));
        changed_.notify_all();
        // A release frees every reply that arrived before it, even when hold() follows at once.
        const std::uint64_t releases_seen = releases_;
        // If `releases_` is 3 on arrival, release_held() makes it 4 and this reply goes, while a
        // later arrival reads 4 and waits. The result is ignored: after kBoundedWait the reply
        // goes out even if still held.
        changed_.wait_for(lock, kBoundedWait,
                          [&] { return !held_ || releases_ != releases_seen || stopping_; });
        // The delay starts after the hold ends. Waiting on the condition variable instead of
        // sleeping lets the destructor cut it short.
        if (chosen.reply.delay.count() > 0) {
            changed_.wait_for(lock, chosen.reply.delay, [this] { return stopping_; });
        }
        // Responders and network writes can be slow, and holding the lock over them would stall
        // other requests and the test's own calls.
        lock.unlock();

        // The responder's reply replaces the empty one, including its drop and stream settings. A
        // delay set in it has no effect, since that step has passed.
        if (chosen.responder) chosen.reply = chosen.responder(recorded);
        const FakeReply& reply = chosen.reply;
        if (reply.drop == FakeDrop::before_reply) {
            drop_connection(request);
            // The connection is already shut down, so this status is not meant to reach the
            // client; it just completes the response for the server library.
            response.status = 500;
            return;
        }
        response.status = reply.status;
        for (const auto& [name, value] : reply.headers) response.set_header(name, value);
        if (reply.drop == FakeDrop::mid_body) {
            // The promised length is never reached: the client sees the head and half the body.
            const std::string body = reply.body.size() >= 2 ? reply.body : std::string("{}");
            // A 10-byte body promises 10 bytes, writes 5, and then returns false to abort. The
            // two-byte minimum ensures that at least one byte is sent. The body is captured by
            // value because the provider runs after this handler has returned.
            response.set_content_provider(body.size(), reply.content_type,
                                          [body](std::size_t, std::size_t, httplib::DataSink& sink) {
                                              sink.write(body.data(), body.size() / 2);
                                              return false;
                                          });
            return;
        }
        if (reply.stream) {
            // The stream function is copied into the provider, which outlives `reply`, and keeps
            // its progress in that copy. An empty optional ends the body normally. An empty piece
            // is skipped without a write, since a zero-length chunk marks the end of a chunked
            // body.
            response.set_chunked_content_provider(
                reply.content_type, [next = reply.stream](std::size_t, httplib::DataSink& sink) {
                    const std::optional<std::string> piece = next();
                    if (!piece) {
                        sink.done();
                        return true;
                    }
                    return piece->empty() || sink.write(piece->data(), piece->size());
                });
            return;
        }
        response.set_content(reply.body, reply.content_type.c_str());
    };
    // Without it small replies wait for delayed acknowledgements (about 40 ms
    // each on loopback), which would swamp every timing taken against it.
    server_->set_tcp_nodelay(true);
    // Every path of every method; the handlers run once the body has been read.
    const std::string any = ".*";
    server_->Get(any, answer).Post(any, answer).Put(any, answer).Patch(any, answer).Delete(any, answer);
    server_->Options(any, answer);
    // Port 0 lets the system pick a free port. A requested port is used as it is, and a failed
    // bind becomes -1, caught below.
    port_ = options.port == 0 ? server_->bind_to_any_port(options.address)
                              : (server_->bind_to_port(options.address, options.port) ? options.port : -1);
    if (port_ <= 0) throw std::runtime_error("the fake backend could not bind");
    // Binding happens before the thread starts, so `port_` is settled and origin() can be used
    // once the constructor returns.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    const auto deadline = std::chrono::steady_clock::now() + kBoundedWait;
    // Returning before the accept loop runs would let the first request, or a quick destructor,
    // race the start.
    while (!server_->is_running() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (!server_->is_running()) throw std::runtime_error("the fake backend did not start");
}

// The order matters: `stopping_` first frees handlers waiting in a hold or delay, then the server
// stops, then the thread is joined. Otherwise the join could last as long as those waits. A stream
// function that blocks is not woken by the flag and has to end by itself.
FakeBackend::~FakeBackend() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

// Names the loopback address whatever address was bound, which matches the entries in the server
// certificate.
std::string FakeBackend::origin() const {
    return std::string(https_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void FakeBackend::route(const std::string& method, const std::string& path, FakeReply reply) {
    // A sequence of one: its last reply is never removed, so it answers each matching request.
    route_sequence(method, path, {std::move(reply)});
}

void FakeBackend::route_sequence(const std::string& method, const std::string& path, std::vector<FakeReply> replies) {
    // answer_locked takes the front of the queue unchecked, so a queue must never be empty.
    if (replies.empty()) throw std::invalid_argument("a route needs a reply");
    std::lock_guard lock(mutex_);
    // Responders are looked up first, so one left in place would hide the new replies. The
    // assignment below replaces what remained of an earlier sequence instead of adding to it.
    responders_.erase({method, path});
    routes_[{method, path}] = std::deque<FakeReply>(std::make_move_iterator(replies.begin()),
                                                    std::make_move_iterator(replies.end()));
}

// The latest registration wins: any scripted replies for the same method and path are dropped.
void FakeBackend::route_responder(const std::string& method, const std::string& path, Responder responder) {
    if (!responder) throw std::invalid_argument("a route needs a responder");
    std::lock_guard lock(mutex_);
    routes_.erase({method, path});
    responders_[{method, path}] = std::move(responder);
}

// Affects requests that reach the hold check from now on; a reply already past it is not called
// back.
void FakeBackend::hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
}

void FakeBackend::release() {
    {
        std::lock_guard lock(mutex_);
        held_ = false;
        // Clearing the flag alone would not do: if hold() follows before the waiting threads wake,
        // they would find `held_` true again. The changed count still lets them through.
        ++releases_;
    }
    changed_.notify_all();
}

// Frees the replies waiting now but leaves `held_` as it is, so later requests are still held.
// With nothing waiting it changes nothing that a test can see.
void FakeBackend::release_held() {
    {
        std::lock_guard lock(mutex_);
        ++releases_;
    }
    changed_.notify_all();
}

std::vector<RecordedRequest> FakeBackend::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

// The path is compared without its query, so a presigned URL is found by its object path alone.
std::vector<RecordedRequest> FakeBackend::requests_to(const std::string& method, const std::string& path) const {
    std::lock_guard lock(mutex_);
    std::vector<RecordedRequest> matching;
    for (const auto& seen : requests_) {
        if (seen.method == method && seen.path == path) matching.push_back(seen);
    }
    return matching;
}

// Also restarts the count that await_requests() uses; routes, objects and issued URLs stay.
void FakeBackend::forget_requests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
}

// Counts the requests recorded since the last forget_requests(), including held ones, because
// recording comes before the hold. Returns false when the bounded wait runs out.
bool FakeBackend::await_requests(std::size_t count) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kBoundedWait, [&] { return requests_.size() >= count; });
}

// The order sets precedence: responder, scripted route, presign paths, object store, then 404. A
// test can therefore override the built-in presign and store behaviour for one exact path.
FakeBackend::Answer FakeBackend::answer_locked(const RecordedRequest& seen) {
    if (const auto responder = responders_.find({seen.method, seen.path}); responder != responders_.end()) {
        return Answer{FakeReply{}, responder->second};
    }
    const auto route = routes_.find({seen.method, seen.path});
    if (route != routes_.end()) {
        auto& queue = route->second;
        FakeReply reply = queue.front();
        // The last reply stays: a sequence of 503 and 200 answers 503, 200, 200 and so on.
        if (queue.size() > 1) queue.pop_front();
        return Answer{std::move(reply)};
    }
    if (seen.method == "POST" && seen.path == kPresignPath) return presign_locked(seen, false);
    if (seen.method == "POST" && seen.path == kSetupSnapshotPresignPath) return presign_locked(seen, true);
    if (seen.path.starts_with(kObjectStorePrefix)) return object_request_locked(seen);
    return Answer{FakeReply{404, "no route", "text/plain"}};
}

// ---- the presign function and the object store --------------------------------

std::string FakeBackend::object_key_of(const std::string& lap_id) { return "telemetry/" + lap_id + ".gz"; }

std::string FakeBackend::setup_snapshot_key_of(const std::string& snapshot_id) {
    return "users/fake-user/setup-snapshots/" + snapshot_id + ".json.gz";
}

// Used for presign requests that come later; the key of a URL already issued does not change.
void FakeBackend::set_generation_owner(std::string user_id) {
    std::lock_guard lock(mutex_);
    generation_owner_ = std::move(user_id);
}

// For user "u1", lap "l1", generation "g1" and digest "d1" the key is
// "production/users/u1/laps/l1/generations/g1/d1.json.gz". With the digest in the name, content
// with another digest gets another key.
std::string FakeBackend::generation_object_key(const std::string& user_id, const std::string& lap_id,
                                               const std::string& generation_id,
                                               const std::string& compressed_sha256) {
    return "production/users/" + user_id + "/laps/" + lap_id + "/generations/" + generation_id + "/" +
           compressed_sha256 + ".json.gz";
}

// Applies to URLs issued afterwards, since the expiry is fixed at issue. A lifetime of zero gives
// URLs that have expired by the time they are used.
void FakeBackend::set_presign_lifetime(std::chrono::seconds lifetime) {
    std::lock_guard lock(mutex_);
    presign_lifetime_ = lifetime;
}

// Marks the URLs issued so far, not later ones. `in_header` chooses whether the refusal repeats
// its code in a header or carries it in the XML body alone.
void FakeBackend::expire_issued_urls(bool in_header) {
    std::lock_guard lock(mutex_);
    for (auto& [signature, issued] : issued_) {
        issued.expired_by_switch = true;
        issued.expiry_in_header = in_header;
    }
}

// Adds to faults already queued. Each one is used up by the next request to reach the built-in
// store, whatever its method; presign calls and requests answered by a scripted route or responder
// use none.
void FakeBackend::fail_object_requests(std::size_t count, ObjectStoreFault fault) {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < count; ++i) object_faults_.push_back(fault);
}

std::optional<std::string> FakeBackend::object(const std::string& key) const {
    std::lock_guard lock(mutex_);
    const auto found = objects_.find(key);
    if (found == objects_.end()) return std::nullopt;
    return found->second;
}

std::map<std::string, std::string> FakeBackend::objects() const {
    std::lock_guard lock(mutex_);
    return objects_;
}

// Stores directly, with no signature or length check, and replaces any object under that key.
void FakeBackend::put_object(const std::string& key, std::string bytes) {
    std::lock_guard lock(mutex_);
    objects_[key] = std::move(bytes);
}

// Both presign functions: the id member names the object; a put also names
// its length (and, for a setup snapshot, its session), a delete neither.
FakeBackend::Answer FakeBackend::presign_locked(const RecordedRequest& seen, bool setup_snapshot) {
    const Answer refused{FakeReply{400, R"({"error":"invalid_request"})"}};
    auto parsed = core::parse_strict(seen.body);
    if (!parsed || !parsed->is_object()) return refused;
    const auto& request = *parsed;
    const auto operation = request.find("operation");
    const auto id = request.find(setup_snapshot ? "snapshot_id" : "lap_id");
    const auto session_id = request.find("session_id");
    const auto length = request.find("content_length");
    if (operation == request.end() || !operation->is_string() || id == request.end() || !id->is_string() ||
        id->get<std::string>().empty()) {
        return refused;
    }
    const bool session_named = session_id != request.end() && session_id->is_string();
    const std::string op = operation->get<std::string>();
    Issued issued;
    issued.key = setup_snapshot ? setup_snapshot_key_of(id->get<std::string>()) : object_key_of(id->get<std::string>());
    // Looked at for laps only; in a setup snapshot request the member is ignored. It replaces the
    // plain lap key with one that names the generation, and is accepted for a put alone.
    if (const auto generation = request.find("cornerGeneration"); !setup_snapshot && generation != request.end()) {
        const auto text_of = [&](const char* name) {
            // A missing or non-text member yields an empty string, and so an empty part of the
            // key, not a refusal.
            const auto it = generation->is_object() ? generation->find(name) : generation->end();
            return it != generation->end() && it->is_string() ? it->get<std::string>() : std::string();
        };
        if (op != "put") return refused;
        issued.key = generation_object_key(generation_owner_, id->get<std::string>(), text_of("generationId"),
                                           text_of("compressedSha256"));
        // The escaped value reads "host;if-none-match" and is appended to the URL. It tells the
        // client that If-None-Match belongs to the signed headers.
        issued.signed_headers = "&X-Amz-SignedHeaders=host%3Bif-none-match";
    }
    if (op == "put") {
        // The length must be a non-negative whole number in the JSON: -1, 1.5 or "12" is refused.
        // It is kept with the grant and compared with the body when the PUT arrives.
        if (length == request.end() || !length->is_number_unsigned() || (setup_snapshot && !session_named)) {
            return refused;
        }
        issued.method = "PUT";
        issued.content_length = length->get<std::uint64_t>();
    } else if (op == "delete") {
        // A delete that names a length is refused. A session is refused for snapshots only; for a
        // lap it is ignored.
        if (length != request.end() || (setup_snapshot && session_id != request.end())) return refused;
        issued.method = "DELETE";
    } else {
        return refused;
    }
    return issue_locked(std::move(issued), !setup_snapshot);
}

FakeBackend::Answer FakeBackend::issue_locked(Issued issued, bool with_telemetry_url) {
    issued.expires = std::chrono::system_clock::now() + presign_lifetime_;
    // The signature is just a running number that serves as the key into `issued_`. The store
    // trusts that record and does not read the expiry back from the URL.
    const std::string signature = std::to_string(next_signature_++);
    const auto expires_unix =
        std::chrono::duration_cast<std::chrono::seconds>(issued.expires.time_since_epoch()).count();

    core::Json reply = core::Json::object();
    reply["url"] = origin() + kObjectStorePrefix + issued.key + "?expires=" + std::to_string(expires_unix) +
                   "&signature=" + signature + issued.signed_headers;
    reply["method"] = issued.method;
    // Cut to whole seconds, so the client is told a time up to one second before the real expiry,
    // not after it.
    reply["expires_at"] = core::format_rfc3339_utc_seconds(
        std::chrono::time_point_cast<std::chrono::seconds>(issued.expires));
    // The same address without a query; it is enough for a GET, which the store answers unsigned.
    if (with_telemetry_url) reply["telemetry_url"] = origin() + kObjectStorePrefix + issued.key;
    reply["object_key"] = issued.key;
    // Moved into the map last, because the lines above still read its key and method.
    issued_.emplace(signature, std::move(issued));
    return Answer{FakeReply{200, core::write_json(reply)}};
}

FakeBackend::Answer FakeBackend::object_request_locked(const RecordedRequest& seen) {
    const std::string key = seen.path.substr(std::string_view(kObjectStorePrefix).size());
    const auto xml_reply = [](int status, const std::string& code, const std::string& message, bool code_in_header) {
        FakeReply reply{status, object_store_error(code, message), "application/xml"};
        if (code_in_header) reply.headers.emplace_back("x-amz-error-code", code);
        return Answer{std::move(reply)};
    };
    // Faults come before all other checks, so even a plain read or a badly signed request receives
    // one.
    if (!object_faults_.empty()) {
        ObjectStoreFault fault = std::move(object_faults_.front());
        object_faults_.pop_front();
        FakeReply reply{fault.status, fault.body, "application/xml"};
        if (fault.error_code_header) {
            reply.headers.emplace_back("x-amz-error-code", *fault.error_code_header);
            // A fault given only as a header code still gets an XML body naming the same code, so
            // both places agree.
            if (reply.body.empty()) reply.body = object_store_error(*fault.error_code_header, "Injected fault");
        }
        return Answer{std::move(reply)};
    }
    // A plain read needs no signature: the cloud-read suites fetch objects so.
    if (seen.method == "GET") {
        const auto found = objects_.find(key);
        if (found == objects_.end()) return xml_reply(404, "NoSuchKey", "The specified key does not exist.", true);
        return Answer{FakeReply{200, found->second, "application/gzip"}};
    }
    const auto signature = query_value(seen.query, "signature");
    const auto issued = signature ? issued_.find(*signature) : issued_.end();
    // An unknown signature, another object's key and another method give the same refusal. The
    // entry is not removed after use, so a client may retry with the same URL until it expires.
    if (issued == issued_.end() || issued->second.key != key || issued->second.method != seen.method) {
        return xml_reply(403, "SignatureDoesNotMatch", "The request signature does not match.", true);
    }
    const Issued& grant = issued->second;
    if (grant.expired_by_switch || std::chrono::system_clock::now() >= grant.expires) {
        return xml_reply(403, "RequestExpired", "Request has expired", grant.expiry_in_header);
    }
    if (seen.method == "PUT") {
        // If-None-Match with "*" asks for a write only if nothing is stored yet, hence 412 for an
        // existing key. Without that header a PUT overwrites.
        if (seen.header("If-None-Match") == "*" && objects_.contains(key)) {
            return Answer{FakeReply{412, "", "text/plain"}};
        }
        // With 120 bytes signed, a body of 119 is refused and nothing is stored.
        if (grant.content_length != seen.body.size()) {
            return xml_reply(403, "SignatureDoesNotMatch", "The signed length differs from the body.", true);
        }
        objects_[key] = seen.body;
        return Answer{FakeReply{200, "", "text/plain"}};
    }
    // DELETE
    if (objects_.erase(key) == 0) return xml_reply(404, "NoSuchKey", "The specified key does not exist.", true);
    return Answer{FakeReply{204, "", "text/plain"}};
}

}  // namespace zv::test
