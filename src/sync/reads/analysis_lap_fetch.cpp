/*
 * Fetches one lap's analysis from the cloud, proves that it is the lap asked for and seals it. The
 * read has two stages, the HTTP exchange and then a blocking job that verifies and seals, and each
 * is raced against watchers of the account epoch, the cancel flag and the deadline. The reply
 * moves from the exchange into the job and from there into the result. One derived budget runs
 * through both stages, and raising its cancel flag is how a watcher reaches work already under
 * way. The owner scope is compared before the request is sent and again after sealing, so a lap is
 * not handed out once the account has moved.
 */
#include "sync/reads/analysis_lap_fetch.hpp"

#include "history/cache_retention.hpp"
#include "history/verified_lap_analysis.hpp"
#include "core/async_impl.hpp"
#include "core/hash.hpp"
#include "core/owner_scope.hpp"
#include "core/utf8.hpp"
#include "sync/account/auth.hpp"
#include "sync/backend/read_race.hpp"
#include "sync/backend/read_transport.hpp"
#include "telemetry/analysis_catalogue.hpp"
#include "core/try.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace zv::sync {

namespace {

using Failure = AnalysisLapFailure;
using ReplyOutcome = std::expected<CloudAnalysisLapReply, Failure>;
using LapOutcome = std::expected<VerifiedCloudLap, Failure>;

// A bare std::unexpected converts to an expected of whatever value type, so the same helper serves
// replies, laps, texts and void results.
std::unexpected<Failure> fetch_failure(Failure failure) { return std::unexpected(failure); }

// An empty result means the read may go on; a value is the failure to return. The sense is the
// reverse of check_read_budget's, which lets callers write the test and the return in one line.
std::optional<Failure> spent_budget(const telemetry::ReadBudget& budget) {
    auto checked = telemetry::check_read_budget(budget);
    if (checked) return std::nullopt;
    return telemetry::analysis_lap_failure_of(checked.error());
}

// The deadline has to be compared on the clock it was set on, so a clock carried by the budget
// goes before the steady clock.
core::MonotonicTime budget_now(const telemetry::ReadBudget& budget) {
    return budget.clock != nullptr ? budget.clock->monotonic_now() : std::chrono::steady_clock::now();
}

// The epoch counts as much as the ids: the same owner and workspace under a moved epoch are a
// different scope.
bool same_request_scope(const core::OwnerScope& now, const core::OwnerScope& pinned) {
    return now.account_epoch == pinned.account_epoch && now.owner_id == pinned.owner_id &&
           now.environment == pinned.environment && now.workspace_id == pinned.workspace_id;
}

// The three watchers every stage of the read races against: the account
// epoch (raises the flag), the cancel flag, and the deadline (raises the flag).
template <class T>
std::vector<RaceBranch<T>> lap_read_watchers(std::shared_ptr<SyncService> service, std::uint64_t epoch,
                                             telemetry::ReadBudget budget) {
    // Each watcher polls until its condition holds or the race is over. In the second case it
    // gives no answer, so a race that has been decided is not answered again. The branches hold
    // the service and the budget by value, because they may outlive the caller's own copies.
    std::vector<RaceBranch<T>> branches;
    branches.emplace_back([service, epoch, budget](RaceOver over) -> core::async::Task<std::optional<T>> {
        auto moved = [service, epoch] { return service->backend.account_epoch.load() != epoch; };
        if (!co_await poll_until(std::move(moved), std::move(over))) co_return std::nullopt;
        // The answer alone would end only the race. Raising the flag also tells the exchange or
        // the blocking job, which check the same budget, to stop working.
        budget.cancel.cancel();
        co_return T(std::unexpected(Failure::scope_changed));
    });
    // This watcher has no flag to raise, since the raised flag is what it waits for.
    branches.emplace_back([budget](RaceOver over) -> core::async::Task<std::optional<T>> {
        auto raised = [budget] { return budget.cancel.cancelled(); };
        if (!co_await poll_until(std::move(raised), std::move(over))) co_return std::nullopt;
        co_return T(std::unexpected(Failure::cancelled));
    });
    branches.emplace_back([budget](RaceOver over) -> core::async::Task<std::optional<T>> {
        // Reaching the deadline exactly already counts as having passed it.
        auto passed = [budget] { return budget_now(budget) >= budget.deadline; };
        if (!co_await poll_until(std::move(passed), std::move(over))) co_return std::nullopt;
        budget.cancel.cancel();
        co_return T(std::unexpected(Failure::deadline));
    });
    return branches;
}

// Runs the exchange branch of the race: compares the scope, copies the token, sends the request
// and reads the framed reply. It answers with a reply or a failure, or with nothing when another
// branch has decided the race during the send.
core::async::Task<std::optional<ReplyOutcome>> analysis_lap_exchange(std::shared_ptr<SyncService> service,
                                                                     AnalysisLapRequest request,
                                                                     std::optional<std::uint64_t> inventory_offset,
                                                                     telemetry::ReadBudget budget, RaceOver over) {
    const auto scope = co_await current_owner_scope(*service, request.scope.workspace_id);
    if (!same_request_scope(scope, request.scope)) co_return fetch_failure(Failure::scope_changed);
    std::string token;
    {
        // Both locks are held together while the epoch and the user are compared, so the token
        // copied below belongs to the account that was just checked. The block ends before the
        // request is built, so no lock is held during the network call.
        auto token_lock = co_await service->backend.access_token.read_async();
        auto user_lock = co_await service->user_id().read_async();
        // The epoch is read again because it may have moved while the scope and the two locks were
        // awaited.
        if (service->backend.account_epoch.load() != request.scope.account_epoch) {
            co_return fetch_failure(Failure::scope_changed);
        }
        std::optional<core::Uuid> signed_in;
        if (*user_lock) signed_in = core::parse_uuid(**user_lock);
        // A stored user id that is no UUID counts as no user. Since signed_in holds a value once
        // the first test is passed, a request without an owner cannot match either. Both cases are
        // a changed scope, while a matching user without a token is denied.
        if (!signed_in || signed_in != request.scope.owner_id) co_return fetch_failure(Failure::scope_changed);
        if (!*token_lock) co_return fetch_failure(Failure::denied);
        token = **token_lock;
    }
    if (!service->backend.configured()) co_return fetch_failure(Failure::source_unavailable);
    auto client = build_analysis_lap_client(*service);
    if (!client) co_return fetch_failure(client.error());
    auto url = analysis_lap_endpoint(service->backend.base_url);
    if (!url) co_return fetch_failure(url.error());

    HttpRequest http;
    http.method = "POST";
    http.url = std::move(*url);
    // The identity encoding asks for the body as it is, because the blob inside it is digested
    // piece by piece while it arrives.
    http.headers = {
        {"apikey", service->backend.api_key},
        {"Authorization", "Bearer " + token},
        {"Accept", std::string(kFramedLapType)},
        {"Accept-Encoding", "identity"},
        {std::string(kCornerSnapshotContractHeader), std::string(kCornerSnapshotContract)},
        {"Content-Type", "application/json"},
    };
    // The contract header and the body's inventoryOffset go together, both decided by whether an
    // offset is present. An offset of 0 is present and sends both.
    if (inventory_offset) {
        http.headers.emplace_back("x-divuved-historical-detail-contract", std::string(kHistoryDetailContract));
    }
    http.body = core::write_json(analysis_lap_request_body(request, inventory_offset));
    http.max_body_bytes = kMaxFramedLapBody;
    // The blob's digest (and for a large blob its decoding) is taken as it
    // arrives; the exchange's thread feeds it until the exchange is over.
    auto arriving = std::make_shared<ArrivingBlobDigest>(budget);
    // The callback holds its own share of the digest state, so the state stays alive for as long
    // as the client keeps the callback, even if this coroutine has ended.
    http.on_body_piece = [arriving](const HttpResponse& so_far) { arriving->take(so_far); };
    // Lets the client give up the transfer once another branch has answered.
    StopCheck stop = [over] { return over->load(); };
    auto response = co_await client->send(std::move(http), std::move(stop));
    // This test comes before the response is looked at: a send stopped by the race would otherwise
    // be reported as an unavailable source.
    if (over->load()) co_return std::nullopt;
    if (!response) co_return fetch_failure(Failure::source_unavailable);
    // Only 200 carries a framed lap. Another success status is a failure too: a 204 with an empty
    // body is classified as source_unavailable.
    if (response->status != 200) co_return fetch_failure(classify_analysis_lap_status(*response));
    co_return read_analysis_lap_reply(std::move(*response), request, budget, inventory_offset, arriving.get());
}

// The blocking job on the blocking pool: the blob verified and sealed,
// through the cache when there is one.
core::async::Task<std::optional<LapOutcome>> analysis_lap_job(core::async::Executor blocking,
                                                              AnalysisCacheHandle cache, CloudAnalysisLapReply reply,
                                                              AnalysisLapRequest request, telemetry::ReadBudget budget) {
    // The job owns the cache handle, the reply and the request and has its own budget copy, so it
    // needs nothing from this coroutine's frame while it runs on the pool. It is mutable because
    // the reply is moved out of it, which also means it can run only once.
    auto job = [cache = std::move(cache), reply = std::move(reply), request = std::move(request), budget]() mutable {
        return run_cloud_analysis_lap_job(cache, std::move(reply), request, budget);
    };
    // An exception from the pool or the job becomes an ordinary answer, so the race is decided by
    // a failure value and not by a throw.
    try {
        auto verified = co_await core::async::run_blocking(std::move(blocking), std::move(job));
        if (!verified) co_return LapOutcome(std::unexpected(verified.error()));
        // A lap that was verified but finished after the budget ran out is still a failure.
        if (auto spent = spent_budget(budget)) co_return LapOutcome(std::unexpected(*spent));
        co_return LapOutcome(std::move(*verified));
    } catch (...) {
        co_return LapOutcome(std::unexpected(Failure::source_unavailable));
    }
}

// The final checks of a reply and the lap's analysis sealed from its blob;
// the reply moves into the result only on success. `retained` is the cache's
// copy of exactly the downloaded content, already decoded: it stands for the
// download's decoding, and the lap is sealed from it.
LapOutcome seal_cloud_lap(CloudAnalysisLapReply& reply, const AnalysisLapRequest& request,
                          const telemetry::ReadBudget& budget,
                          std::optional<history::persistent_cache::RetainedLap> retained) {
    if (!reply.envelope_read) return fetch_failure(Failure::unsupported_version);
    ZV_TRY(generation_matches_request(reply.generation, request, reply.metadata));
    // Presence and size are settled before the bytes are hashed or decoded, so an oversized blob
    // costs no such work in this function.
    if (reply.blob.empty()) return fetch_failure(Failure::blob_missing);
    if (reply.blob.size() > kMaxLapBlobBytes) return fetch_failure(Failure::too_large);
    // The reader took the digest of these bytes; a reply put together elsewhere gets it here.
    if (reply.blob_sha256.empty()) reply.blob_sha256 = core::sha256_hex(reply.blob);
    // One decode serves the digests proved below and the sealing; the
    // download's bytes move into the sealed lap.
    // The decoding taken as the blob arrived is of these same bytes, with the
    // digest just proved.
    auto lap = retained ? std::expected<history::OwnDecodedLap, telemetry::LapReadFailure>(std::move(retained->lap))
               : reply.arrived_decoding
                   ? history::own_arrived_lap(std::move(reply.blob), *std::exchange(reply.arrived_decoding, std::nullopt),
                                              budget)
                   : history::decode_lap_for_sealing(std::move(reply.blob), budget, reply.blob_sha256);
    if (!lap) return fetch_failure(telemetry::analysis_lap_failure_of(lap.error()));
    // This is a reference into `lap`, which is moved into the sealing step further down. The
    // digests and the evidence are therefore copied into `verified` first, and `decoded` must not
    // be used after that move.
    const history::DecodedLapBlob& decoded = lap->decoded();
    // Ties the decoding to the downloaded bytes, whichever of the three sources it came from.
    if (decoded.compressed_sha256 != reply.blob_sha256) return fetch_failure(Failure::content_changed);
    // A lap's reply carries at least one sample.
    if (decoded.samples.empty()) return fetch_failure(Failure::invalid_data);
    VerifiedCloudLap verified{.reply = {}, .compressed_sha256 = reply.blob_sha256,
                              .decoded_sha256 = decoded.decoded_sha256,
                              .version_evidence = decoded.version_evidence, .analysis = {}};
    ZV_TRY(verify_blob_digests(reply, request, verified.compressed_sha256, verified.decoded_sha256));
    // A digest the asker already knows must match the proved one as well; without such a digest
    // this step is passed over.
    if (request.expected_compressed_sha256 && *request.expected_compressed_sha256 != verified.compressed_sha256) {
        return fetch_failure(Failure::content_changed);
    }
    if (reply.companion) {
        // The companion's entry for this lap is given the values proved from the bytes, replacing
        // what the reply said, so later checks against that entry compare with proved values. A
        // companion that does not list the requested lap is refused.
        auto own = std::find_if(reply.companion->laps.begin(), reply.companion->laps.end(),
                                [&request](const auto& entry) { return entry.lap_id == request.lap_id; });
        if (own == reply.companion->laps.end()) return fetch_failure(Failure::invalid_data);
        own->compressed_sha256 = verified.compressed_sha256;
        own->decoded_sha256 = verified.decoded_sha256;
        own->version_evidence = verified.version_evidence;
    }
    const history::VerifiedBlobDigests digests{.compressed_sha256 = verified.compressed_sha256,
                                                .decoded_sha256 = verified.decoded_sha256,
                                                .version_evidence = verified.version_evidence};
    auto sealed = history::build_verified_lap_analysis(std::move(*lap), digests, request.expected_compressed_sha256,
                                                        cloud_lap_identity(reply, request), budget);
    if (!sealed) return fetch_failure(telemetry::analysis_lap_failure_of(sealed.error()));
    verified.analysis = std::move(*sealed);
    if (reply.detail) {
        // The lap was verified under the request's own scope and budget.
        auto rechecked = recheck_historical_detail(*reply.detail, request.scope, budget, request, budget);
        if (!rechecked) return fetch_failure(telemetry::analysis_lap_failure_of(rechecked.error()));
    }
    // The last point at which a stop counts here; after it the reply is moved and the lap is
    // complete.
    if (auto spent = spent_budget(budget)) return fetch_failure(*spent);
    // Moving the reply last keeps it with the caller on every failure above. Its blob and arrival
    // decoding may be gone by then, so a reply that failed is still good for its metadata but not
    // for another sealing.
    verified.reply = std::move(reply);
    return verified;
}

// The cloud reply's side of a read through the analysis cache: its own
// failure codes are kept here, since the cache step speaks only the lap read's.
class ReplySealer final : public history::persistent_cache::CloudLapSealer {
public:
    // The request and the budget are kept by reference and must outlive the sealer; the reply is
    // owned.
    ReplySealer(CloudAnalysisLapReply reply, const AnalysisLapRequest& request, const telemetry::ReadBudget& budget)
        : request_(request), budget_(budget), pending_(std::move(reply)) {}

    // Called with the digest of the download to prove it against the reply and the request. The
    // exact failure is set aside in `failure`, and the cache step gets a general value from its
    // own enum in its place.
    std::expected<void, telemetry::LapReadFailure> check_download(std::string_view compressed_sha256) override {
        failure.reset();
        if (auto proved = verify_reply_blob_digest(pending_, request_, compressed_sha256); !proved) {
            failure = proved.error();
            return std::unexpected(telemetry::LapReadFailure::content_changed);
        }
        return {};
    }

    // Seals the pending reply and keeps the lap in `verified`. The returned pointer leads into
    // that member, so it holds only while the sealer lives and is not sealed again. Success
    // empties the pending reply, so a sealer can succeed only once.
    std::expected<const history::LapManifest*, telemetry::LapReadFailure> seal(
        std::optional<history::persistent_cache::RetainedLap> retained) override {
        // Cleared on each call, so `failure` speaks only of the latest step and an earlier failure
        // cannot hide a later success.
        failure.reset();
        auto sealed = seal_cloud_lap(pending_, request_, budget_, std::move(retained));
        if (!sealed) {
            failure = sealed.error();
            return std::unexpected(telemetry::LapReadFailure::invalid_data);
        }
        verified = std::move(*sealed);
        return &verified->analysis;
    }

    // The reply until it is sealed (then it moves into `verified`).
    const CloudAnalysisLapReply& pending() const { return pending_; }

    // When set, this is the failure to report, and the error returned by the cache step only
    // stands for it.
    std::optional<Failure> failure;
    std::optional<VerifiedCloudLap> verified;

private:
    const AnalysisLapRequest& request_;
    const telemetry::ReadBudget& budget_;
    CloudAnalysisLapReply pending_;
};

}  // namespace

// Checks a request before anything is sent. A scope that is invalid or has no owner is reported as
// changed; each other defect is invalid data.
std::expected<void, AnalysisLapFailure> validate_analysis_lap_request(const AnalysisLapRequest& request) {
    if (!core::is_valid_owner_scope(request.scope) || !request.scope.owner_id) {
        return fetch_failure(Failure::scope_changed);
    }
    constexpr core::Uuid nil{};
    // Nil ids name nothing, and a lap id equal to its session id cannot name both. The simulator
    // must be set as well.
    if (request.session_id == nil || request.lap_id == nil || request.lap_id == request.session_id || !request.sim) {
        return fetch_failure(Failure::invalid_data);
    }
    if (request.expected_metadata_revision && !telemetry::is_printable_label(*request.expected_metadata_revision)) {
        return fetch_failure(Failure::invalid_data);
    }
    // Lower case matters because the digests are later compared as text: an upper-case digest of
    // the same bytes would not match the proved one.
    if (request.expected_compressed_sha256 && !core::is_lower_hex_sha256(*request.expected_compressed_sha256)) {
        return fetch_failure(Failure::invalid_data);
    }
    return {};
}

// The revision key is written even when no revision is expected, while inventoryOffset appears
// only when an offset was given. The offset is tested for presence, not for its value, so 0 is
// written.
core::Json analysis_lap_request_body(const AnalysisLapRequest& request, std::optional<std::uint64_t> inventory_offset) {
    core::Json body{{"sessionId", request.session_id.to_string()},
                    {"lapId", request.lap_id.to_string()},
                    {"expectedMetadataRevision", core::optional_json(request.expected_metadata_revision)}};
    if (inventory_offset) body["inventoryOffset"] = *inventory_offset;
    return body;
}

std::expected<std::string, AnalysisLapFailure> analysis_lap_endpoint(std::string_view base_url) {
    // The scheme is compared without case, as URLs do; the rest of the origin
    // gets the one check every guarded backend read shares.
    constexpr std::string_view scheme = "https://";
    if (base_url.size() < scheme.size() || core::ascii_lower(base_url.substr(0, scheme.size())) != scheme) {
        return fetch_failure(Failure::source_unavailable);
    }
    auto url = backend_endpoint_url(std::string(scheme).append(base_url.substr(scheme.size())), kAnalysisLapPath);
    if (!url) return fetch_failure(Failure::source_unavailable);
    return std::move(*url);
}

// Builds a client for this read from a copy of the backend client's settings, so the changes below
// do not touch other reads. Both clients share the blocking executor.
std::expected<HttpClient, AnalysisLapFailure> build_analysis_lap_client(const SyncService& service) {
    HttpClientSettings settings = service.backend.client.settings();
    // The request carries the bearer token, so a redirect is not followed to another address. Its
    // status then reaches the classifier, which reports it as an unavailable source unless the
    // body's code says otherwise.
    settings.follow_redirects = false;
    settings.direct = true;
    settings.max_body_bytes = kMaxFramedLapBody;
    return HttpClient(build_default_headers(), std::move(settings), service.backend.client.blocking_executor());
}

// Turns a refused reply into a failure. The error code in the body goes before the status in most
// cases: a 409 with "tombstoned" is tombstoned, while a bare 409 is metadata_changed. A body that
// is no JSON object, or whose error is not a text, leaves the status to decide.
AnalysisLapFailure classify_analysis_lap_status(const HttpResponse& response) {
    const long status = response.status;
    std::optional<std::string> code;
    if (auto json = core::parse_strict(response.body); json && json->is_object()) {
        if (auto found = json->find("error"); found != json->end() && found->is_string()) {
            code = found->get<std::string>();
        }
    }
    if (code) {
        // The order matters where a test also looks at the status. A 423 with "content_changed" is
        // archived, because the 423 test comes first, but a 423 with "blob_missing" is
        // blob_missing.
        if (*code == "blob_missing" || *code == "resource_missing") return Failure::blob_missing;
        if (*code == "tombstoned" || *code == "source_gone") return Failure::tombstoned;
        if (status == 423 || *code == "source_archived") return Failure::archived;
        if (*code == "generation_invalidated" || *code == "metadata_changed") return Failure::metadata_changed;
        if (*code == "content_changed") return Failure::content_changed;
        if (*code == "too_large" || status == 413) return Failure::too_large;
        if (*code == "bad_request" || status == 400) return Failure::invalid_data;
        if (*code == "unauthorized") return Failure::denied;
    }
    // Reached without a code or with one not known above. A status not listed, such as 404 or 500,
    // says nothing certain about the lap and counts as an unavailable source.
    switch (status) {
        case 400: return Failure::invalid_data;
        case 401:
        case 403: return Failure::denied;
        case 409: return Failure::metadata_changed;
        case 410: return Failure::tombstoned;
        case 413: return Failure::too_large;
        case 423: return Failure::archived;
        default: return Failure::source_unavailable;
    }
}

// The way without a cache: nothing retained is offered, so the lap is sealed from the reply's own
// decoding or bytes.
std::expected<VerifiedCloudLap, AnalysisLapFailure> verify_analysis_lap_blob(CloudAnalysisLapReply reply,
                                                                             const AnalysisLapRequest& request,
                                                                             const telemetry::ReadBudget& budget) {
    return seal_cloud_lap(reply, request, budget, std::nullopt);
}

// The ids and the scope come from the request, the revision, owner and simulator from the reply's
// metadata. The cache lookup and the sealing both use this function, so they agree on which lap is
// meant.
history::LapIdentityRecord cloud_lap_identity(const CloudAnalysisLapReply& reply, const AnalysisLapRequest& request) {
    return history::LapIdentityRecord{.scope = request.scope,
                                       .metadata_revision = reply.metadata.metadata_revision,
                                       .session_id = request.session_id,
                                       .lap_id = request.lap_id,
                                       .source = history::LapSource::cloud,
                                       .owner = {.verified_id = reply.metadata.owner_id},
                                       .sim = reply.metadata.sim};
}

// Runs the verification through the analysis cache. The cache step drives the sealer, which holds
// the reply and collects the finished lap or the exact failure.
std::expected<VerifiedCloudLap, AnalysisLapFailure> run_cloud_analysis_lap_job(const AnalysisCacheHandle& cache,
                                                                               CloudAnalysisLapReply reply,
                                                                               const AnalysisLapRequest& request,
                                                                               const telemetry::ReadBudget& budget) {
    // The reply belongs to the sealer from here on, so the lines below read it through pending().
    ReplySealer sealer(std::move(reply), request, budget);
    // Read by the cache step only before the lap is sealed, which takes the bytes.
    const std::span<const std::uint8_t> blob = sealer.pending().blob;
    auto read = history::persistent_cache::read_cloud_lap_with_retention(
        cache.get(), cloud_lap_identity(sealer.pending(), request), blob, request.expected_compressed_sha256, budget,
        sealer);
    // The sealer's failure is looked at first, because the error in `read` is then only the
    // general value given to the cache step. An error without one comes from the cache step itself
    // and is translated.
    if (sealer.failure) return fetch_failure(*sealer.failure);
    if (!read) return fetch_failure(telemetry::analysis_lap_failure_of(read.error()));
    // Success of the cache step is taken to mean that seal ran and filled `verified`; a change to
    // that step has to keep this.
    return std::move(*sealer.verified);
}

// The parameters are taken by value because the coroutine suspends several times and must not
// depend on the caller's objects in between.
core::async::Task<std::expected<VerifiedCloudLap, AnalysisLapFailure>> fetch_cloud_analysis_lap(
    std::shared_ptr<SyncService> service, AnalysisLapRequest request, std::optional<std::uint64_t> inventory_offset,
    telemetry::ReadBudget budget, AnalysisCacheHandle cache) {
    ZV_CO_TRY_VOID(validate_analysis_lap_request(request));
    if (auto spent = spent_budget(budget)) co_return std::unexpected(*spent);
    // The bound is counted from now and covers both stages together: time spent on the exchange is
    // no longer there for the job.
    const auto derived =
        telemetry::derive_read_budget(budget, budget_now(budget) + std::chrono::duration_cast<core::MonotonicTime::duration>(
                                                                      kAnalysisLapReadBound));
    const std::uint64_t epoch = request.scope.account_epoch;

    // The exchange gets copies of the service pointer, the request and the budget, so a branch
    // that loses the race can wind down without reaching into this frame.
    auto exchange_branches = lap_read_watchers<ReplyOutcome>(service, epoch, derived);
    exchange_branches.emplace_back([service, request, inventory_offset, derived](RaceOver over) {
        return analysis_lap_exchange(service, request, inventory_offset, derived, std::move(over));
    });
    auto reply = co_await first_answer(std::move(exchange_branches));
    if (!reply) co_return std::unexpected(reply.error());
    // An answer may win the race just as the budget ends; it is then dropped before the costly job
    // starts.
    if (auto spent = spent_budget(derived)) co_return std::unexpected(*spent);

    // The job needs its own set of watchers, since the first set ended with the first race.
    auto job_branches = lap_read_watchers<LapOutcome>(service, epoch, derived);
    // The one job branch runs once: it hands its reply on instead of copying 8 MiB.
    job_branches.emplace_back([blocking = service->backend.client.blocking_executor(), cache = std::move(cache),
                               reply = std::move(*reply), request, derived](RaceOver) mutable {
        // The job is not given the race's flag. It stops through the budget, whose cancel flag the
        // epoch and deadline watchers raise.
        return analysis_lap_job(blocking, std::move(cache), std::move(reply), request, derived);
    });
    ZV_CO_TRY(auto verified, co_await first_answer(std::move(job_branches)));

    // The account may have moved while the lap was being sealed, so the scope is asked for once
    // more, with the deadline limiting the wait.
    auto scope = co_await current_owner_scope_within(service, request.scope.workspace_id, derived.deadline);
    // The budget is tested before the missing scope, so a cancellation during the wait is reported
    // as such and not as the deadline.
    if (auto spent = spent_budget(derived)) co_return std::unexpected(*spent);
    if (!scope) co_return std::unexpected(Failure::deadline);
    if (!same_request_scope(*scope, request.scope)) co_return std::unexpected(Failure::scope_changed);
    co_return std::move(verified);
}

}  // namespace zv::sync
