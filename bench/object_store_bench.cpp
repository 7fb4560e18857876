// One lap's blob (237 810 bytes, the gzip of the sample-blob benchmark's lap)
// written through a presigned URL to the loopback fake backend over https:
// `presign_and_request` (presign POST, then PUT, on the backend client's pooled
// connections) beside the same two requests made by one reused libcurl handle,
// the floor of the library underneath.

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <future>
#include <random>
#include <stdexcept>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <sqlite3.h>

#include "core/json.hpp"
#include "core/sync_state.hpp"
#include "platform/http_library.hpp"
#include "storage/local_database.hpp"
#include "support/fake_backend.hpp"
#include "sync_bench_support.hpp"
#include "sync/uploads/object_store.hpp"
#include "sync/service.hpp"

namespace {

constexpr std::size_t kBlobBytes = 237'810;
constexpr const char* kLapId = "3d0c9a51-7e2b-4f18-9c64-5a1e8b2d7f30";
constexpr const char* kToken = "header.payload.signature";

// Compressed data looks random: so does the blob.
std::string blob() {
    std::mt19937 random(7);
    std::string bytes(kBlobBytes, '\0');
    for (char& byte : bytes) byte = static_cast<char>(random() & 0xFF);
    return bytes;
}

struct Stand {
    zv::test::FakeBackend backend;
    zv::core::async::Runtime runtime{zv::core::async::Runtime::Options{.workers = 2, .blocking_threads = 2}};
    std::shared_ptr<zv::sync::SyncService> service;
    std::string bytes = blob();

    Stand() {
        auto connection =
            zv::storage::Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        if (!connection) throw std::runtime_error("no in-memory database");
        service = zv::bench::stand_in_sync_service(backend, runtime, std::move(*connection), "sb_publishable_bench");
        *service->backend.access_token.write() = kToken;
        *service->user_id().write() = "6f1c2a4e-93b7-4d21-8a55-0c3e9d7f1b26";
    }
};

Stand& stand() {
    static Stand shared;
    return shared;
}

void presigned_put(benchmark::State& state) {
    auto& s = stand();
    for (auto _ : state) {
        state.PauseTiming();
        s.backend.forget_requests();
        state.ResumeTiming();
        auto done = asio::co_spawn(s.runtime.executor(),
                                   zv::sync::presign_and_request(*s.service, {}, zv::sync::ObjectOperation::put,
                                                                 kLapId, s.bytes, true),
                                   asio::use_future)
                        .get();
        if (!done) state.SkipWithError("the put failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBlobBytes));
}

std::size_t keep(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

void libcurl_floor(benchmark::State& state) {
    auto& s = stand();
    zv::platform::http_library_ready();
    CURL* handle = curl_easy_init();
    const std::string ca = s.backend.ca_file().string();
    const std::string presign_url = s.backend.origin() + "/functions/v1/desktop-r2-presign";
    const std::string presign_body = R"({"operation":"put","lap_id":")" + std::string(kLapId) +
                                     R"(","content_length":)" + std::to_string(kBlobBytes) + "}";
    curl_slist* presign_headers = nullptr;
    presign_headers = curl_slist_append(presign_headers, "apikey: sb_publishable_bench");
    presign_headers = curl_slist_append(presign_headers, "Authorization: Bearer header.payload.signature");
    presign_headers = curl_slist_append(presign_headers, "Content-Type: application/json");
    curl_slist* put_headers = curl_slist_append(nullptr, "Content-Type: application/gzip");
    for (auto _ : state) {
        state.PauseTiming();
        s.backend.forget_requests();
        state.ResumeTiming();
        std::string reply;
        curl_easy_reset(handle);
        curl_easy_setopt(handle, CURLOPT_CAINFO, ca.c_str());
        curl_easy_setopt(handle, CURLOPT_URL, presign_url.c_str());
        curl_easy_setopt(handle, CURLOPT_HTTPHEADER, presign_headers);
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, presign_body.c_str());
        curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &keep);
        curl_easy_setopt(handle, CURLOPT_WRITEDATA, &reply);
        if (curl_easy_perform(handle) != CURLE_OK) state.SkipWithError("presign failed");
        const auto grant = zv::core::parse_strict(reply);
        if (!grant) {
            state.SkipWithError("presign reply unreadable");
            break;
        }
        const std::string url = (*grant)["url"].get<std::string>();
        std::string put_reply;
        curl_easy_reset(handle);
        curl_easy_setopt(handle, CURLOPT_CAINFO, ca.c_str());
        curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
        curl_easy_setopt(handle, CURLOPT_HTTPHEADER, put_headers);
        curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, "PUT");
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(s.bytes.size()));
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, s.bytes.data());
        curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &keep);
        curl_easy_setopt(handle, CURLOPT_WRITEDATA, &put_reply);
        long status = 0;
        if (curl_easy_perform(handle) != CURLE_OK) state.SkipWithError("put failed");
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
        if (status != 200) state.SkipWithError("put refused");
    }
    curl_slist_free_all(presign_headers);
    curl_slist_free_all(put_headers);
    curl_easy_cleanup(handle);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBlobBytes));
}

BENCHMARK(presigned_put)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(libcurl_floor)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
