// The program's sync side on its own, signed in, for the end-to-end suites
// that kill it in the middle of a cycle. It opens zarnel.db the way the
// program does, builds the sync service as the start-up does (origin, key and
// certificate authority given here, as a build configures them), leaves what a
// completed first sign-in leaves, and runs the sync loop with the product's
// timings until its standard input ends:
//
//   zv_sync_driver --database FILE --origin URL --api-key KEY --ca-file PEM --token JWT --user-id ID
//
// Standard output: {"ready":true} once signed in, then one line per event
// ({"event":…,"payload":…}). Standard input: a line "sync" asks for a cycle now
// (as the trigger command does); the end of input stops the loop and exits.

#include "core/async.hpp"
#include "core/json.hpp"
#include "core/operations.hpp"
#include "core/sync_state.hpp"
#include "storage/local_database.hpp"
#include "storage/open.hpp"
#include "sync/service.hpp"
#include "sync/account/sign_in.hpp"
#include "sync/cycle/sync_loop.hpp"

#include <atomic>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

namespace {

using namespace zv;

std::mutex g_out_mutex;

void write_line(const core::Json& line) {
    std::lock_guard lock(g_out_mutex);
    std::cout << core::write_json(line) << std::endl;
}

int usage() {
    std::cerr << "usage: zv_sync_driver --database FILE --origin URL --api-key KEY --ca-file PEM --token JWT "
                 "--user-id ID\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::map<std::string, std::string> args;
    for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
    for (const char* required : {"--database", "--origin", "--api-key", "--ca-file", "--token", "--user-id"}) {
        if (!args.contains(required)) return usage();
    }

    core::async::Runtime runtime;
    auto connection = storage::open_database(args["--database"], storage::OpenAttempt::first());
    if (!connection) {
        std::cerr << "cannot open the database: " << connection.error().text() << "\n";
        return 1;
    }
    sync::HttpClientSettings http;
    http.ca_file = args["--ca-file"];
    auto service = std::make_shared<sync::SyncService>(sync::SyncServiceSetup{
        .base_url = args["--origin"],
        .api_key = args["--api-key"],
        .database = storage::LocalDatabase(std::move(*connection)),
        .state = std::make_shared<core::SyncState>(runtime.executor()),
        .blocking = runtime.blocking_executor(),
        .http = std::move(http),
    });

    // A first sign-in on this machine: the token and user id installed, the
    // account's scope active and the sessions recorded before it adopted.
    // The program's own machine key: the ledger it sealed must read back.
    asio::co_spawn(runtime.executor(), sync::apply_sign_in(*service, args["--token"], args["--user-id"]),
                   asio::use_future)
        .get();

    sync::SyncLoopInputs in;
    in.emit = [](std::string_view event, const core::Json& payload) {
        write_line(core::Json{{"event", std::string(event)}, {"payload", payload}});
    };
    in.service = service;
    in.manual_sync_requested = std::make_shared<std::atomic<bool>>(false);
    in.auto_sync_paused = std::make_shared<std::atomic<bool>>(false);
    in.processing_active = [] { return false; };
    in.operations = std::make_shared<core::OperationRegistry>();
    in.start_update_check = [] {};
    const core::async::CancelFlag stop = in.stop;
    const auto manual = in.manual_sync_requested;
    auto loop = asio::co_spawn(runtime.executor(), sync::run_sync_loop(std::move(in)), asio::use_future);
    write_line(core::Json{{"ready", true}});

    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "sync") {
            manual->store(true);
            service->state->wake_sync_loop();
        }
    }
    stop.cancel();
    service->state->control().cancel();
    service->state->wake_sync_loop();
    loop.wait();
    // Everything the service holds (connections, their TLS state) goes before the threads that used it.
    service.reset();
    runtime.shutdown();
    return 0;
}
