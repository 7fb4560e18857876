// One analysis lap read from the loopback fake backend over https: an 8 MiB
// sample blob (100,000 samples with noisy channels, stored uncompressed inside
// its gzip member so that it reaches the blob limit), framed with the
// session's companion and the lap's history detail. `verified_read` is
// `fetch_cloud_analysis_lap` with every check of the reply contract, the
// blob's decoding and sample scan and both digests. Beside it the same bytes
// with the same request: `curl_command` runs the curl program for each
// download (output to /dev/null), `libcurl_floor` downloads them in this
// process on one reused libcurl handle, and `libcurl_fresh_handle` on a new
// handle per download.

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <zlib.h>

#include <chrono>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <sqlite3.h>

#include "core/hash.hpp"
#include "core/json.hpp"
#include "core/sync_state.hpp"
#include "storage/local_database.hpp"
#include "support/fake_backend.hpp"
#include "sync_bench_support.hpp"
#include "support/test_jwt.hpp"
#include "sync/reads/analysis_lap_fetch.hpp"
#include "sync/account/auth.hpp"
#include "sync/service.hpp"
#include "telemetry/compressed_sample.hpp"
#include "telemetry/historical_native.hpp"

namespace {

constexpr const char* kUser = "6f1c2a4e-93b7-4d21-8a55-0c3e9d7f1b26";
constexpr const char* kSession = "3a1e5c7d-2b4f-4a6e-8c0d-1f2e3d4c5b6a";
constexpr const char* kLap = "7c6b5a49-3827-4160-9f5e-4d3c2b1a0f9e";
constexpr const char* kWorkspace = "0b7f4f0e-5c1a-4b8e-9d3a-2f6e8c1d4a90";
constexpr const char* kToken = "header.payload.signature";
constexpr std::size_t kBlobLimit = 8'388'608;

// A gzip member of stored (level 0) blocks around `text`.
std::string stored_gzip(const std::string& text) {
    z_stream stream{};
    if (deflateInit2(&stream, 0, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("zlib");
    std::string out(deflateBound(&stream, text.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    if (deflate(&stream, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("zlib");
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// The largest sample blob of at most 100,000 samples that stays within 8 MiB.
std::string eight_mib_blob() {
    std::mt19937 random(11);
    std::string text = "[";
    std::string one;
    for (std::uint32_t i = 0; i < 100'000; ++i) {
        zv::telemetry::CompressedTelemetrySample sample;
        sample.ts = i * 16;
        sample.s = static_cast<float>(random() % 90'000) / 1000.0F;
        sample.d = static_cast<std::uint16_t>(random() % 10'001);  // lap fraction in ten-thousandths
        sample.b = static_cast<std::uint16_t>(random() % 1000);
        sample.th = static_cast<std::uint16_t>(random() % 1000);
        sample.r = static_cast<std::uint16_t>(random() % 9000);
        sample.st = static_cast<std::int16_t>(random());
        one.clear();
        zv::telemetry::serialize_compressed_telemetry_sample(sample, one);
        // Room for the comma, the closing bracket and the stored blocks' headers.
        if (text.size() + one.size() + 2 + (text.size() / 16'000 + 2) * 5 + 18 > kBlobLimit) break;
        if (i > 0) text += ',';
        text += one;
    }
    text += ']';
    return stored_gzip(text);
}

std::string framed_body(const std::string& blob, std::string& companion_sha256) {
    zv::sync::HistoricalCompanionDto companion;
    companion.session_id = *zv::core::parse_uuid(kSession);
    companion.lap_id = *zv::core::parse_uuid(kLap);
    companion.inventory_complete = true;
    companion.total_laps = 1;
    companion.corners_complete = true;
    zv::telemetry::HistoricalLapDto own;
    own.lap_id = companion.lap_id;
    own.derived_lap_time_ms = 91'234;
    own.sim_clean = true;
    own.analysis_version = 3;
    companion.laps.push_back(own);

    zv::telemetry::DetailLap selected;
    selected.lap_id = companion.lap_id;
    selected.derived_lap_time_ms = 91'234;
    selected.sim_clean = true;
    selected.analysis_version = 3;
    zv::telemetry::LocalLapsPage page;
    page.inventory.total_count = 1;
    page.inventory.complete = true;
    page.inventory.laps.push_back(zv::telemetry::selected_lap_entry(selected));
    page.selected_lap = selected;
    const zv::telemetry::ReadBudget budget{
        .cancel = {}, .deadline = std::chrono::steady_clock::now() + std::chrono::seconds{60}, .clock = nullptr};
    auto document = zv::telemetry::local_history_detail_document(page, companion.session_id, companion.lap_id, budget);
    if (!document) throw std::runtime_error("no detail document");
    const zv::core::Json viewer{{"schemaVersion", 1}, {"contract", document->contract}, {"ownerId", kUser},
                                {"sessionId", kSession}, {"lapId", kLap}, {"sim", "iracing"},
                                {"metadataSha256", document->metadata_sha256},
                                {"metadataJson", document->metadata_json}};
    const std::string frame = R"({"companion":)" + zv::sync::write_canonical_companion(companion) +
                              R"(,"viewer":)" + zv::core::write_json(viewer) + "}";
    companion_sha256 = zv::core::sha256_hex(frame);
    std::string body(4, '\0');
    for (int i = 0; i < 4; ++i) body[i] = static_cast<char>((frame.size() >> (8 * (3 - i))) & 0xFF);
    return body + frame + blob;
}

struct Stand {
    zv::test::FakeBackend backend;
    zv::core::async::Runtime runtime{zv::core::async::Runtime::Options{.workers = 2, .blocking_threads = 2}};
    std::shared_ptr<zv::sync::SyncService> service;
    std::string blob = eight_mib_blob();
    std::string body;
    zv::test::FakeHeaders headers;

    Stand() {
        auto connection = zv::storage::Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        if (!connection) throw std::runtime_error("no in-memory database");
        service = zv::bench::stand_in_sync_service(backend, runtime, std::move(*connection), "sb_publishable_bench");
        *service->backend.access_token.write() = kToken;
        *service->user_id().write() = kUser;

        std::string companion_sha256;
        body = framed_body(blob, companion_sha256);
        const std::string decoded = [this] {
            z_stream probe{};
            std::string text(20'971'520, '\0');
            inflateInit2(&probe, 31);
            probe.next_in = reinterpret_cast<Bytef*>(blob.data());
            probe.avail_in = static_cast<uInt>(blob.size());
            probe.next_out = reinterpret_cast<Bytef*>(text.data());
            probe.avail_out = static_cast<uInt>(text.size());
            inflate(&probe, Z_FINISH);
            text.resize(probe.total_out);
            inflateEnd(&probe);
            return text;
        }();
        const zv::core::Json metadata{{"schemaVersion", 1}, {"ownerId", kUser}, {"sessionId", kSession},
                                      {"lapId", kLap}, {"sim", "iracing"}, {"metadataRevision", "rev-1"},
                                      {"derivedLapTimeMs", 91'234}, {"officialLapTimeMs", nullptr},
                                      {"simClean", true}, {"analysisVersion", 3},
                                      {"companionSha256", companion_sha256}};
        const zv::core::Json generation{
            {"schemaVersion", 1},
            {"contract", "divuved-corner-snapshot-v1"},
            {"head",
             {{"schemaVersion", 1}, {"contract", "divuved-corner-snapshot-v1"}, {"codec", "serde-json-compact-v1"},
              {"generationId", "9e8d7c6b-5a49-4382-b716-05f4e3d2c1b0"}, {"sessionId", kSession}, {"lapId", kLap},
              {"analysisVersion", 3}, {"compressedSha256", zv::core::sha256_hex(blob)},
              {"decodedSha256", zv::core::sha256_hex(decoded)}, {"sourceMetadataSha256", std::string(64, 'a')},
              {"cornerSnapshotSha256", std::string(64, 'b')}, {"state", "completed"}}}};
        headers = {{"x-divuved-analysis-metadata", zv::test::base64url(zv::core::write_json(metadata))},
                   {"x-divuved-corner-snapshot-contract", "divuved-corner-snapshot-v1"},
                   {"x-divuved-analysis-generation", zv::test::base64url(zv::core::write_json(generation))},
                   {"x-divuved-corner-acceleration-policy", "explicit-g-v1"},
                   {"x-divuved-historical-detail-contract", "divuved-history-detail-v1"}};
        backend.route("POST", std::string(zv::sync::kAnalysisLapPath),
                      zv::test::FakeReply(200, body, "application/vnd.zarnel.analysis-lap", headers));
    }
};

Stand& stand() {
    static Stand shared;
    return shared;
}

void verified_read(benchmark::State& state) {
    auto& s = stand();
    const auto scope = asio::co_spawn(s.runtime.executor(),
                                      zv::sync::current_owner_scope(*s.service, *zv::core::parse_uuid(kWorkspace)),
                                      asio::use_future)
                           .get();
    const zv::sync::AnalysisLapRequest request{.scope = scope,
                                               .session_id = *zv::core::parse_uuid(kSession),
                                               .lap_id = *zv::core::parse_uuid(kLap),
                                               .sim = zv::core::SimulatorKind::iracing,
                                               .expected_metadata_revision = std::nullopt,
                                               .expected_compressed_sha256 = std::nullopt};
    for (auto _ : state) {
        state.PauseTiming();
        s.backend.forget_requests();
        const zv::telemetry::ReadBudget budget{
            .cancel = {}, .deadline = std::chrono::steady_clock::now() + std::chrono::seconds{60}, .clock = nullptr};
        state.ResumeTiming();
        auto read = asio::co_spawn(s.runtime.executor(),
                                   zv::sync::fetch_cloud_analysis_lap(s.service, request, 0, budget), asio::use_future)
                        .get();
        if (!read) {
            state.SkipWithError(std::string(zv::telemetry::analysis_lap_failure_text(read.error())).c_str());
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.body.size()));
}

std::size_t keep_body(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// The floors' request: the same headers and body as the verified read sends.
struct PlainDownload {
    std::string url;
    std::string ca;
    std::string request_body;
    curl_slist* headers = nullptr;

    explicit PlainDownload(const Stand& s)
        : url(s.backend.origin() + std::string(zv::sync::kAnalysisLapPath)),
          ca(s.backend.ca_file().string()),
          request_body(std::string(R"({"sessionId":")") + kSession + R"(","lapId":")" + kLap +
                       R"(","expectedMetadataRevision":null,"inventoryOffset":0})") {
        for (const char* line : {"apikey: sb_publishable_bench", "Authorization: Bearer header.payload.signature",
                                 "Accept: application/vnd.zarnel.analysis-lap", "Accept-Encoding: identity",
                                 "x-divuved-corner-snapshot-contract: divuved-corner-snapshot-v1",
                                 "x-divuved-historical-detail-contract: divuved-history-detail-v1",
                                 "Content-Type: application/json"}) {
            headers = curl_slist_append(headers, line);
        }
    }
    PlainDownload(const PlainDownload&) = delete;
    PlainDownload& operator=(const PlainDownload&) = delete;
    ~PlainDownload() { curl_slist_free_all(headers); }

    bool run(CURL* handle, std::string& reply) const {
        curl_easy_setopt(handle, CURLOPT_CAINFO, ca.c_str());
        curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
        curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request_body.c_str());
        curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &keep_body);
        curl_easy_setopt(handle, CURLOPT_WRITEDATA, &reply);
        return curl_easy_perform(handle) == CURLE_OK;
    }
};

// With `fresh_handle` a new easy handle per download, as a command-line
// download makes: a new connection, the authority file read and a full TLS
// handshake each time. Without, one handle whose connection and TLS session
// are kept.
void plain_downloads(benchmark::State& state, bool fresh_handle) {
    auto& s = stand();
    const PlainDownload download(s);
    CURL* kept = fresh_handle ? nullptr : curl_easy_init();
    std::string reply;
    reply.reserve(s.body.size());
    for (auto _ : state) {
        state.PauseTiming();
        s.backend.forget_requests();
        reply.clear();
        state.ResumeTiming();
        CURL* handle = fresh_handle ? curl_easy_init() : kept;
        if (!fresh_handle) curl_easy_reset(handle);
        const bool done = handle != nullptr && download.run(handle, reply);
        if (fresh_handle) curl_easy_cleanup(handle);
        if (!done || reply.size() != s.body.size()) {
            state.SkipWithError("download failed");
            break;
        }
    }
    curl_easy_cleanup(kept);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.body.size()));
}

// The curl program, as a user would download the reply by hand: its argument
// vector carries the floors' request.
void curl_command(benchmark::State& state) {
    auto& s = stand();
    const PlainDownload download(s);
    std::vector<std::string> arguments{"curl", "--silent", "--fail", "--cacert", download.ca, "--output", "/dev/null"};
    for (const curl_slist* line = download.headers; line != nullptr; line = line->next) {
        arguments.insert(arguments.end(), {"--header", line->data});
    }
    arguments.insert(arguments.end(), {"--data-raw", download.request_body, download.url});
    zv::bench::time_curl_program(state, std::move(arguments), s.backend);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.body.size()));
}

void libcurl_floor(benchmark::State& state) { plain_downloads(state, false); }
void libcurl_fresh_handle(benchmark::State& state) { plain_downloads(state, true); }

BENCHMARK(verified_read)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(curl_command)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(libcurl_floor)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(libcurl_fresh_handle)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
