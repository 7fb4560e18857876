// A 40-lap session sent to the loopback fake backend over https, per lap:
//
// - sync_cycle: one whole sync cycle as the loop runs it (session record,
//   then each lap's presign, blob PUT, record POST and local mark, with the
//   service's 200 ms spacing after each lap);
// - upload_calls: the same session and lap uploads without the cycle around
//   them (no spacing, no marks): the engine's own cost per lap;
// - libcurl_floor: the same requests with the same bodies made by one reused
//   libcurl handle, the floor of the library underneath.
//
// And sync_loop_idle: the CPU time of the process while the sync loop runs
// signed in with nothing queued (ZV_IDLE_SECONDS, 65 s by default, so that
// the first cycle after 5 s and the next after 30 s fall inside it), with the
// requests it made meanwhile.
//
// Each lap's blob is 237 810 random bytes (the gzip of the sample-blob
// benchmark's lap). Run it from the release build: build/release/bench/sync_upload_bench.

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <fmt/format.h>

#include "core/json.hpp"
#include "core/operations.hpp"
#include "core/sync_state.hpp"
#include "platform/http_library.hpp"
#include "storage/account_scope.hpp"
#include "storage/uploads/lap_upload_rows.hpp"
#include "storage/local_database.hpp"
#include "storage/open.hpp"
#include "storage/uploads/session_upload_rows.hpp"
#include "support/fake_backend.hpp"
#include "sync_bench_support.hpp"
#include "support/temp_dir.hpp"
#include "sync/account/auth.hpp"
#include "sync/uploads/lap_upload.hpp"
#include "sync/uploads/lap_upload_record.hpp"
#include "sync/service.hpp"
#include "sync/uploads/session_upload.hpp"
#include "sync/cycle/sync_cycle.hpp"
#include "sync/cycle/sync_loop.hpp"

namespace {

using namespace zv;

// Drives the seeded rows, the check that a cycle uploaded everything and the per-lap division in
// per_lap, so changing it here keeps the three in step.
constexpr int kLaps = 40;
constexpr int kBlobBytes = 237'810;
// Owner of the seeded session, user of the active account scope and signed-in user of the service.
// Stand sets the three to this one value.
constexpr const char* kUser = "6f1c2a4e-93b7-4d21-8a55-0c3e9d7f1b26";
// Expires in 2100: used without asking the backend.
constexpr const char* kToken =
    "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiI2ZjFjMmE0ZS05M2I3LTRkMjEtOGE1NS0wYzNlOWQ3ZjFiMjYiLCJleHAiOjQxMDI0NDQ4MDB9."
    "c2lnbmF0dXJl";
// Goes both to the service and into the apikey header of the libcurl run, so the two send the same
// key.
constexpr const char* kKey = "sb_publishable_bench";
constexpr const char* kSession = "00000001-0000-4000-8000-000000000001";

// Pads the number to the twelve digits of a UUID's last group: lap_id(7) is
// 00000002-0000-4000-8000-000000000007. seed writes the rows and reads them back through this
// function, so the ids must stay predictable.
std::string lap_id(int n) { return fmt::format("00000002-0000-4000-8000-{:012d}", n); }

// Starts the task on the runtime's executor and blocks the calling thread on the future until it
// ends; an exception from the task is rethrown by get(). Call it from outside the runtime's own
// threads, since a worker waiting here would be lost to the task it waits for.
template <class T>
T run(core::async::Runtime& runtime, core::async::Task<T> task) {
    return asio::co_spawn(runtime.executor(), std::move(task), asio::use_future).get();
}

// The shared fixture: a backend, a seeded database and a signed-in service, with the session and
// laps also kept in memory for the runs that bypass the cycle. Members are destroyed in reverse
// order, so the service reference goes before the runtime, and the runtime before the folder and
// backend that were declared ahead of it.
struct Stand {
    test::FakeBackend backend;
    test::TempDir folder;
    core::async::Runtime runtime{core::async::Runtime::Options{.workers = 2, .blocking_threads = 2}};
    std::shared_ptr<sync::SyncService> service;
    storage::SessionUploadRecord session;
    std::vector<sync::LapUploadRecord> laps;

    Stand() {
        // Both record POSTs get a fixed 201 with one row, whichever session or lap is sent;
        // libcurl_floor checks for that same status.
        backend.route("POST", std::string(sync::kSessionUploadPath),
                      test::FakeReply(201, R"([{"id":"cloud-session","source_identity":null}])"));
        backend.route("POST", std::string(sync::kLapUploadPath),
                      test::FakeReply(201, R"([{"id":"cloud-lap","source_identity":null}])"));
        auto connection = storage::open_database(folder.path() / storage::kDatabaseFileName,
                                                 storage::OpenAttempt::first());
        if (!connection) throw std::runtime_error("no database: " + connection.error().text());
        service = bench::stand_in_sync_service(backend, runtime, std::move(*connection), kKey);
        // Needs the service, because the rows are written through the service's own database lock,
        // and runs before the sign-in below.
        seed();
        *service->state->signed_in_flag().write() = true;
        {
            // Both guards last to the end of the block, so the token, the user and the two
            // counters change while the locks are held. The benchmarks take their sign-in pins
            // after this constructor, hence with the raised generation.
            auto token = service->backend.access_token.write();
            auto user = service->user_id().write();
            *token = kToken;
            *user = kUser;
            ++service->backend.sign_in_generation;
            ++service->backend.account_epoch;
        }
    }

    // Takes the database lock for the one batch and throws on failure, with the SQL in the
    // message. A caller must not already hold the lock.
    void exec(const std::string& sql) {
        auto db = service->db.lock();
        if (auto done = db->execute_batch(sql); !done) throw std::runtime_error(sql + ": " + done.error().text());
    }

    // Writes the session and its laps, sets the account scope, then reads the records back through
    // the storage layer, so that upload_calls and libcurl_floor start from rows read as the
    // storage code reads them.
    void seed() {
        exec(fmt::format("INSERT INTO sessions (id, track_name, car_name, session_type, started_at, created_at, "
                         "total_laps, owner_user_id, owner_environment) VALUES ('{}', 'testring', 'Test GT', "
                         "'Practice', '2026-01-10T10:00:00+00:00', '2026-01-10T10:00:00+00:00', {}, '{}', "
                         "'production');",
                         kSession, kLaps, kUser));
        for (int n = 1; n <= kLaps; ++n) {
            // The doubled braces are fmt's escape and store an empty JSON object as the summary.
            // Lap times differ by lap: lap 1 gets 90001 ms, lap 40 gets 90040 ms.
            exec(fmt::format("INSERT INTO laps (id, session_id, lap_number, lap_time_ms, is_valid, is_out_lap, "
                             "is_in_lap, telemetry_blob, summary, braking_zones, created_at) VALUES ('{}', '{}', {}, "
                             "{}, 1, 0, 0, randomblob({}), '{{}}', '[]', '2026-01-10T10:05:00+00:00');",
                             lap_id(n), kSession, n, 90'000 + n, kBlobBytes));
        }
        // Taken after the last exec, which locks the database itself, and held for the scope
        // change and all the reads below.
        auto db = service->db.lock();
        if (auto scoped = storage::set_active_account_scope(*db, storage::AccountScope{kUser, "production"});
            !scoped) {
            throw std::runtime_error("no scope");
        }
        auto record = storage::session_upload_record(*db, kSession);
        // Two checks: the outer one catches a failed read, the inner one a read that found no
        // session.
        if (!record || !*record) throw std::runtime_error("no session record");
        session = std::move(**record);
        for (int n = 1; n <= kLaps; ++n) {
            auto row = db->prepare(storage::kUploadLapQuery);
            // Here step() must report a row; value_or(false) makes a failed step count the same as
            // no row.
            if (!row || !row->bind(1, lap_id(n)) || !row->step().value_or(false)) throw std::runtime_error("no lap");
            auto lap = storage::lap_from_row(*row);
            if (!lap) throw std::runtime_error("lap does not read");
            laps.push_back(std::move(*lap));
        }
    }

    // Everything waits for upload again, and the cloud forgets the session.
    void requeue() {
        // Resets the rows' upload flags, and the next line what the service remembers of the
        // session. With the flags left at 1 from the previous iteration, the laps would no longer
        // be marked as waiting.
        exec("UPDATE laps SET is_synced = 0; UPDATE sessions SET is_synced = 0, cloud_accepted = 0;");
        sync::forget_accepted_session(*service, kSession);
        backend.forget_requests();
    }
};

// Built on the first call and shared by the benchmarks after it. They call it ahead of their timed
// loops, so making the database and the random blobs is not measured.
Stand& stand() {
    static Stand shared;
    return shared;
}

// Turns the timing into milliseconds per lap. The counter holds thousands of laps, kIsRate divides
// it by the elapsed seconds and kInvert flips the result: 3 iterations of 40 laps give 0.12, over
// 30 s that is 0.004, and inverted 250 ms per lap.
void per_lap(benchmark::State& state) {
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kLaps);
    state.counters["ms_per_lap"] = benchmark::Counter(static_cast<double>(state.iterations() * kLaps) / 1000.0,
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void sync_cycle(benchmark::State& state) {
    auto& s = stand();
    for (auto _ : state) {
        state.PauseTiming();
        s.requeue();
        state.ResumeTiming();
        auto outcome = run(s.runtime, sync::run_sync_cycle(*s.service, sync::pin_sign_in_generation(s.service->backend),
                                                            nullptr, [](std::string_view, const core::Json&) {}));
        // The count is checked too, because a cycle that returns an outcome may still have
        // uploaded fewer laps, which would make the per-lap figure too low.
        if (!outcome || outcome->laps_synced != kLaps) {
            state.SkipWithError("the cycle did not upload every lap");
            break;
        }
    }
    per_lap(state);
}

void upload_calls(benchmark::State& state) {
    auto& s = stand();
    // One set of pins serves all iterations, since nothing in the loop changes the sign-in.
    const auto pins = sync::pin_sign_in_generation(s.service->backend);
    for (auto _ : state) {
        state.PauseTiming();
        s.requeue();
        state.ResumeTiming();
        if (!run(s.runtime, sync::upload_session(*s.service, kToken, s.session, false))) {
            state.SkipWithError("session upload failed");
            break;
        }
        for (const auto& lap : s.laps) {
            if (!run(s.runtime, sync::upload_lap(*s.service, pins, kToken, lap))) {
                state.SkipWithError("lap upload failed");
                break;
            }
        }
    }
    per_lap(state);
}

// libcurl's write callback. A reply may arrive in several pieces, so it appends; returning
// anything but the full byte count would make libcurl abort the transfer.
std::size_t keep(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// Owns one easy handle and two header lists for the whole run. libcurl does not copy a header
// list, so the lists must live as long as requests use them; they are freed in the destructor.
struct Curl {
    CURL* handle = curl_easy_init();
    std::string ca;
    curl_slist* json_headers = nullptr;
    // The blob PUT goes to the URL granted by the presign reply and carries neither the key nor
    // the bearer token.
    curl_slist* blob_headers = curl_slist_append(nullptr, "Content-Type: application/gzip");

    explicit Curl(const std::string& ca_file) : ca(ca_file) {
        json_headers = curl_slist_append(json_headers, (std::string("apikey: ") + kKey).c_str());
        json_headers = curl_slist_append(json_headers, (std::string("Authorization: Bearer ") + kToken).c_str());
        json_headers = curl_slist_append(json_headers, "Content-Type: application/json");
    }
    ~Curl() {
        curl_slist_free_all(json_headers);
        curl_slist_free_all(blob_headers);
        curl_easy_cleanup(handle);
    }
    // The status, 0 on a transport failure; the reply's body in `reply`.
    long send(const char* method, const std::string& url, curl_slist* headers, const void* body, std::size_t size,
              std::string& reply) {
        reply.clear();
        // Clears the options of the previous request but keeps live connections, so the handle can
        // reuse them across the calls.
        curl_easy_reset(handle);
        curl_easy_setopt(handle, CURLOPT_CAINFO, ca.c_str());
        curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
        curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
        // CURLOPT_POSTFIELDS makes the request a POST with a body; this replaces the method word,
        // which is how the blob goes out as a PUT through the same path.
        curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, method);
        // The explicit size matters for the blob: without it libcurl would measure the body with
        // strlen and stop at the first zero byte. The body itself is not copied, so it must stay
        // valid until the perform returns.
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body);
        curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &keep);
        curl_easy_setopt(handle, CURLOPT_WRITEDATA, &reply);
        if (curl_easy_perform(handle) != CURLE_OK) return 0;
        long status = 0;
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
        return status;
    }
};

void libcurl_floor(benchmark::State& state) {
    auto& s = stand();
    // Comes before the Curl object, whose member initializer already calls curl_easy_init.
    platform::http_library_ready();
    Curl curl(s.backend.ca_file().string());
    const std::string origin = s.backend.origin();
    // The bodies the engine sends, made before the clock runs.
    const std::string session_body = sync::session_payload_text(sync::session_upload_payload(s.session, kUser, {}));
    std::vector<std::string> presign_bodies;
    std::vector<std::string> lap_bodies;
    for (const auto& lap : s.laps) {
        presign_bodies.push_back(R"({"operation":"put","lap_id":")" + lap.id + R"(","content_length":)" +
                                 std::to_string(lap.telemetry_blob.size()) + "}");
        // The object's address is worked out from the lap id instead of read from the presign
        // reply, which lets the body be built ahead of the timed loop.
        lap_bodies.push_back(sync::lap_upload_body(
            lap, kUser, origin + test::FakeBackend::kObjectStorePrefix + test::FakeBackend::object_key_of(lap.id)));
    }
    std::string reply;
    for (auto _ : state) {
        state.PauseTiming();
        s.requeue();
        state.ResumeTiming();
        bool ok = curl.send("POST", origin + std::string(sync::kSessionUploadPath), curl.json_headers,
                            session_body.data(), session_body.size(), reply) == 201;
        // Three requests a lap, one after another, so an iteration makes 1 + 3 * 40 = 121
        // requests. The first failure turns ok false, which skips the remaining sends and ends the
        // loop.
        for (std::size_t i = 0; ok && i < s.laps.size(); ++i) {
            ok = curl.send("POST", origin + test::FakeBackend::kPresignPath, curl.json_headers,
                           presign_bodies[i].data(), presign_bodies[i].size(), reply) == 200;
            // Parsed before the PUT, because send clears reply. The && chain below reads the url
            // only once the grant has parsed and contains one.
            const auto grant = core::parse_strict(reply);
            ok = ok && grant && grant->contains("url");
            ok = ok && curl.send("PUT", (*grant)["url"].get<std::string>(), curl.blob_headers,
                                 s.laps[i].telemetry_blob.data(), s.laps[i].telemetry_blob.size(), reply) == 200;
            ok = ok && curl.send("POST", origin + std::string(sync::kLapUploadPath), curl.json_headers,
                                 lap_bodies[i].data(), lap_bodies[i].size(), reply) == 201;
        }
        if (!ok) {
            state.SkipWithError("a request failed");
            break;
        }
    }
    per_lap(state);
}

// User plus system time of the whole process, all threads included, so the work of the runtime's
// threads is counted while the calling thread sleeps.
double cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void sync_loop_idle(benchmark::State& state) {
    auto& s = stand();
    double seconds = 65.0;
    // atof gives 0 for text that is not a number, so an unset, unreadable, zero or negative value
    // leaves the 65 s default.
    if (const char* text = std::getenv("ZV_IDLE_SECONDS"); text != nullptr && std::atof(text) > 0.0) {
        seconds = std::atof(text);
    }
    // Nothing waits: every row is uploaded already.
    s.exec("UPDATE laps SET is_synced = 1; UPDATE sessions SET is_synced = 1;");
    for (auto _ : state) {
        s.backend.forget_requests();
        sync::SyncLoopInputs in;
        in.emit = [](std::string_view, const core::Json&) {};
        in.service = s.service;
        in.manual_sync_requested = std::make_shared<std::atomic<bool>>(false);
        in.auto_sync_paused = std::make_shared<std::atomic<bool>>(false);
        in.processing_active = [] { return false; };
        in.operations = std::make_shared<core::OperationRegistry>();
        in.start_update_check = [] {};
        // Copied out before the inputs are moved into the loop, so that it can still be stopped
        // from here.
        const core::async::CancelFlag stop = in.stop;
        const double before = cpu_seconds();
        auto loop = asio::co_spawn(s.runtime.executor(), sync::run_sync_loop(std::move(in)), asio::use_future);
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        // Read before the stop, so the cost of shutting the loop down is left out; the request
        // count below is read after the loop has ended.
        const double used = cpu_seconds() - before;
        // Cancel first, then wake: a loop woken before the flag is set could go back to sleep. The
        // wait keeps the loop from running on into the next iteration or past the end of the
        // benchmark.
        stop.cancel();
        s.service->state->wake_sync_loop();
        loop.wait();
        // Scales the CPU time to one minute: 0.013 s used over 65 s gives 0.013 * 1000 * 60 / 65 =
        // 12 ms per minute.
        state.counters["cpu_ms_per_min"] = used * 1000.0 * 60.0 / seconds;
        state.counters["requests"] = static_cast<double>(s.backend.requests().size());
        state.counters["seconds"] = seconds;
    }
}

// Real time, because the calling thread mostly waits while the runtime's threads work, and its own
// CPU time would show next to nothing. The fixed counts bound the run: the 200 ms spacing alone
// adds about 8 s to a 40-lap cycle.
BENCHMARK(sync_cycle)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(upload_calls)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(libcurl_floor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(sync_loop_idle)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
