#include "app/command_table.hpp"
#include "app/dashboard/commands.hpp"
#include "app/dashboard/documents.hpp"
#include "app/dashboard/service.hpp"
#include "app/dashboard/trust_protector.hpp"
#include "app/orderly_quit.hpp"
#include "dispatch_call.hpp"
#include "fake_shell.hpp"
#include "os/file.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <set>
#include <stdexcept>

namespace zv::app::dashboard {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kInstance = "0f8e2c4a-9b1d-4e6f-8a2b-3c4d5e6f7a8b";
constexpr std::string_view kInstallation = "install-7";

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The refusal of a result, or none when it succeeded (a test then fails instead of crashing).
template <class Result>
std::optional<typename Result::error_type> refusal(const Result& result) {
    if (result) return std::nullopt;
    return result.error();
}

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Stores the plaintext behind a marker, so tests can read it back and see
// that what is stored is the protector's output.
TrustProtector marking_protector() {
    return [](std::span<const std::uint8_t> plain) -> std::expected<std::vector<std::uint8_t>, std::string> {
        std::vector<std::uint8_t> out = bytes("sealed:");
        out.insert(out.end(), plain.begin(), plain.end());
        return out;
    };
}

std::string unmarked(const fs::path& trust_file) {
    const std::string stored = slurp(trust_file);
    EXPECT_TRUE(stored.starts_with("sealed:")) << stored;
    return stored.substr(7);
}

class DashboardFiles : public ::testing::Test {
protected:
    std::shared_ptr<DashboardTrustSettings> settings(TrustProtector protector = marking_protector()) const {
        return std::make_shared<DashboardTrustSettings>(DashboardTrustSettings{
            std::string(kInstallation), dir_ / "discovery.json", dir_ / "trust.bin", std::move(protector)});
    }

    std::shared_ptr<DashboardService> service(DashboardConfig config = {.revision = 3, .enabled = true},
                                              std::shared_ptr<const DashboardTrustSettings> trust = nullptr) const {
        if (!trust) trust = settings();
        return std::make_shared<DashboardService>(DashboardServiceSetup{
            .instance_id = std::string(kInstance),
            .port = 47110,
            .config_path = dir_ / "config.json",
            .capture_executable = "/opt/zarnel/zarnel_divuved",
            .available = true,
            .trust = std::move(trust),
            .config = config,
        });
    }

    bool only_files(std::initializer_list<std::string_view> names) const {
        std::set<std::string> seen;
        for (const auto& e : fs::directory_iterator(dir_.path())) seen.insert(e.path().filename().string());
        return seen == std::set<std::string>(names.begin(), names.end());
    }

    test::TempDir dir_;
};

constexpr std::string_view kCurrentDiscovery =
    R"({"schemaVersion":1,"installationId":"install-7","instanceId":"0f8e2c4a-9b1d-4e6f-8a2b-3c4d5e6f7a8b","host":"127.0.0.1","port":47110,"enabled":true})";

TEST_F(DashboardFiles, DiscoveryIsWrittenCompactAndOnlyForACanonicalInstanceAndAPort) {
    const auto trust = settings();
    ASSERT_TRUE(write_dashboard_discovery(*trust, kInstance, 47110, true));
    EXPECT_EQ(slurp(trust->discovery_path), kCurrentDiscovery);
    EXPECT_TRUE(discovery_is_current(*trust, kInstance, 47110, true));

    struct Case {
        std::string_view instance;
        std::uint16_t port;
    };
    const Case refused[] = {
        {"0F8E2C4A-9B1D-4E6F-8A2B-3C4D5E6F7A8B", 47110},    // upper case
        {"{0f8e2c4a-9b1d-4e6f-8a2b-3c4d5e6f7a8b}", 47110},  // braced
        {"0f8e2c4a9b1d4e6f8a2b3c4d5e6f7a8b", 47110},        // without hyphens
        {"not-a-uuid", 47110},
        {"", 47110},
        {kInstance, 0},
    };
    for (const auto& c : refused) {
        const auto r = write_dashboard_discovery(*trust, c.instance, c.port, false);
        ASSERT_FALSE(r) << c.instance;
        EXPECT_EQ(r.error(), "invalidDiscovery") << c.instance;
        EXPECT_EQ(slurp(trust->discovery_path), kCurrentDiscovery) << "file touched for " << c.instance;
    }
    EXPECT_TRUE(only_files({"discovery.json"}));
}

TEST_F(DashboardFiles, DiscoveryIsCurrentOnlyWhenItSaysExactlyWhatWouldBeWritten) {
    const auto trust = settings();
    const std::string values = R"([1,"install-7","0f8e2c4a-9b1d-4e6f-8a2b-3c4d5e6f7a8b","127.0.0.1",47110,true])";
    const auto with = [](std::string_view from, std::string_view to) {
        std::string text(kCurrentDiscovery);
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    const auto padded = [](std::size_t size) {
        std::string text(kCurrentDiscovery);
        text.append(size - text.size(), ' ');
        return text;
    };
    struct Case {
        std::string name;
        std::string text;
        bool current;
    };
    const Case cases[] = {
        {"as written", std::string(kCurrentDiscovery), true},
        {"surrounding white space", " \t\r\n" + std::string(kCurrentDiscovery) + "\n", true},
        {"array of the six values", values, true},
        {"4,096 bytes", padded(4096), true},
        {"4,097 bytes", padded(4097), false},
        {"extra key", with(R"("enabled":true)", R"("enabled":true,"pid":1)"), false},
        {"repeated key", with(R"("enabled":true)", R"("enabled":true,"enabled":true)"), false},
        {"missing key", with(R"(,"enabled":true)", ""), false},
        {"trailing text", std::string(kCurrentDiscovery) + "x", false},
        {"truncated", std::string(kCurrentDiscovery.substr(0, 40)), false},
        {"not JSON", "port=47110", false},
        {"empty", "", false},
        {"array too short", R"([1,"install-7"])", false},
        {"other schema", with(R"("schemaVersion":1)", R"("schemaVersion":2)"), false},
        {"other installation", with("install-7", "install-8"), false},
        {"instance in upper case", with("0f8e2c4a", "0F8E2C4A"), false},
        {"other host", with("127.0.0.1", "localhost"), false},
        {"other port", with("47110", "47111"), false},
        {"port out of range", with("47110", "112646"), false},
        {"enabled differs", with(R"("enabled":true)", R"("enabled":false)"), false},
        {"enabled as text", with(R"("enabled":true)", R"("enabled":"true")"), false},
    };
    for (const auto& c : cases) {
        dir_.write("discovery.json", c.text);
        EXPECT_EQ(discovery_is_current(*trust, kInstance, 47110, true), c.current) << c.name;
    }

    // What is not a plain file of ours is never current, whatever it leads to.
    dir_.write("elsewhere.json", kCurrentDiscovery);
    fs::remove(trust->discovery_path);
    EXPECT_FALSE(discovery_is_current(*trust, kInstance, 47110, true)) << "missing";
    fs::create_symlink(dir_ / "elsewhere.json", trust->discovery_path);
    EXPECT_FALSE(discovery_is_current(*trust, kInstance, 47110, true)) << "symbolic link";
    fs::remove(trust->discovery_path);
    fs::create_directory(trust->discovery_path);
    EXPECT_FALSE(discovery_is_current(*trust, kInstance, 47110, true)) << "folder";
    fs::remove(trust->discovery_path);
    ASSERT_EQ(::mkfifo(trust->discovery_path.c_str(), 0600), 0);
    EXPECT_FALSE(discovery_is_current(*trust, kInstance, 47110, true)) << "pipe";
}

TEST_F(DashboardFiles, TrustHoldsTheProtectedCredentialAndRefusesBadOnes) {
    const std::string credential(64, 'c');
    const auto trust = settings();
    ASSERT_TRUE(write_dashboard_trust(*trust, credential));
    EXPECT_EQ(unmarked(trust->trust_path),
              R"({"schemaVersion":1,"installationId":"install-7","credential":")" + credential + R"("})");

    for (const std::string& bad : {std::string(63, 'c'), std::string(65, 'c'), std::string(63, 'c') + "A",
                                  std::string(63, 'c') + "g", std::string()}) {
        const auto r = write_dashboard_trust(*trust, bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error(), "invalidTrust");
    }
    EXPECT_EQ(unmarked(trust->trust_path),
              R"({"schemaVersion":1,"installationId":"install-7","credential":")" + credential + R"("})");

    // Revoking writes null.
    ASSERT_TRUE(write_dashboard_trust(*trust, std::nullopt));
    EXPECT_EQ(unmarked(trust->trust_path), R"({"schemaVersion":1,"installationId":"install-7","credential":null})");
}

TEST_F(DashboardFiles, TheProtectorsOutputIsBoundedAndItsFailureIsItsOwnText) {
    struct Case {
        std::expected<std::vector<std::uint8_t>, std::string> output;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {std::vector<std::uint8_t>(65536, 7), std::nullopt},
        {std::vector<std::uint8_t>(65537, 7), "invalidTrust"},
        {std::vector<std::uint8_t>{}, "invalidTrust"},
        {std::unexpected(std::string("Encryption key error: no machine id")), "Encryption key error: no machine id"},
    };
    for (const auto& c : cases) {
        fs::remove(dir_ / "trust.bin");
        const auto trust = settings([&c](std::span<const std::uint8_t>) { return c.output; });
        const auto r = write_dashboard_trust(*trust, std::nullopt);
        EXPECT_EQ(r.has_value(), !c.error);
        if (c.error) {
            EXPECT_EQ(refusal(r), *c.error);
            EXPECT_FALSE(fs::exists(trust->trust_path));
        } else {
            EXPECT_EQ(fs::file_size(trust->trust_path), 65536u);
        }
    }
}

TEST_F(DashboardFiles, MachineBoundTrustKeepsTheCredentialOutOfTheFileAndOpensOnlyOnThisMachine) {
    const storage::MachineIdSource here = [] { return std::expected<std::string, std::string>("machine-a\n"); };
    const storage::MachineIdSource other = [] { return std::expected<std::string, std::string>("machine-b"); };
    const std::string credential(64, 'e');
    const auto trust = settings(machine_bound_protector(here));
    ASSERT_TRUE(write_dashboard_trust(*trust, credential));

    const std::string stored = slurp(trust->trust_path);
    EXPECT_EQ(stored.find(credential.substr(0, 16)), std::string::npos);
    EXPECT_EQ(stored.find("install-7"), std::string::npos);
    const auto stored_bytes = bytes(stored);
    EXPECT_EQ(open_machine_bound(stored_bytes, here),
              R"({"schemaVersion":1,"installationId":"install-7","credential":")" + credential + R"("})");
    EXPECT_FALSE(open_machine_bound(stored_bytes, other));
    EXPECT_FALSE(open_machine_bound(std::span(stored_bytes).first(20), here));

    const storage::MachineIdSource none = [] { return std::expected<std::string, std::string>(std::unexpected("gone")); };
    const auto failing = write_dashboard_trust(*settings(machine_bound_protector(none)), credential);
    ASSERT_FALSE(failing);
    EXPECT_TRUE(failing.error().starts_with("Encryption key error:")) << failing.error();
}

TEST_F(DashboardFiles, ReplacementRetriesTheRenameAndLeavesTheTargetOnFailure) {
    const fs::path target = dir_.write("config.json", "old");
    int calls = 0;
    const auto busy_twice = [&calls](const fs::path& from, const fs::path& to) -> std::expected<void, std::error_code> {
        if (++calls < 3) return std::unexpected(std::make_error_code(std::errc::permission_denied));
        return os::rename_file(from, to);
    };
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(replace_file_atomically(target, bytes("new"), busy_twice));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 40ms);
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(slurp(target), "new");

    calls = -10;  // busy on every attempt
    const auto r = replace_file_atomically(target, bytes("newer"), busy_twice);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "trustUnavailable");
    EXPECT_EQ(calls, -7);
    EXPECT_EQ(slurp(target), "new");
    EXPECT_TRUE(only_files({"config.json"}));

    EXPECT_EQ(refusal(replace_file_atomically("config.json", bytes("x"))), "trustUnavailable");
    EXPECT_EQ(refusal(replace_file_atomically(dir_ / "missing" / "config.json", bytes("x"))), "trustUnavailable");
}

TEST_F(DashboardFiles, ConfigRevisionsStayWithinExactJavaScriptNumbers) {
    struct Case {
        DashboardConfig config;
        bool valid;
    };
    const Case cases[] = {
        {{.revision = 1}, true},
        {{.revision = 9007199254740991u, .enabled = true}, true},
        {{.revision = 9007199254740992u}, false},
        {{.revision = 0}, false},
        {{.schema_version = 2, .revision = 1}, false},
    };
    for (const auto& c : cases) {
        const auto r = validate_dashboard_config(c.config);
        EXPECT_EQ(r.has_value(), c.valid) << c.config.revision;
        if (!c.valid) {
            EXPECT_EQ(refusal(r), "invalidConfig");
        }
    }
    EXPECT_EQ(dashboard_config_json({.revision = 9007199254740991u, .enabled = true}),
              R"({"schemaVersion":1,"revision":9007199254740991,"enabled":true})");
}

TEST_F(DashboardFiles, ConfigReaderRefusesWhatIsNotAValidConfigurationAndLeavesTheFile) {
    const fs::path path = dir_ / "config.json";
    const auto missing = read_dashboard_config(path);
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);

    struct Case {
        std::string name;
        std::string text;
        std::optional<DashboardConfig> config;  // none: refused
    };
    const Case cases[] = {
        {"valid", R"({"schemaVersion":1,"revision":4,"enabled":true})", DashboardConfig{.revision = 4, .enabled = true}},
        {"keys in any order", R"( {"enabled":false,"revision":9,"schemaVersion":1} )", DashboardConfig{.revision = 9}},
        {"truncated", R"({"schemaVersion":1,"revision":4,"ena)", std::nullopt},
        {"not JSON", "enabled=true", std::nullopt},
        {"array", "[1,4,true]", std::nullopt},
        {"missing key", R"({"schemaVersion":1,"revision":4})", std::nullopt},
        {"extra key", R"({"schemaVersion":1,"revision":4,"enabled":true,"x":0})", std::nullopt},
        {"revision 0", R"({"schemaVersion":1,"revision":0,"enabled":true})", std::nullopt},
        {"revision 2^53", R"({"schemaVersion":1,"revision":9007199254740992,"enabled":true})", std::nullopt},
        {"fractional revision", R"({"schemaVersion":1,"revision":4.0,"enabled":true})", std::nullopt},
        {"other schema", R"({"schemaVersion":2,"revision":4,"enabled":true})", std::nullopt},
        {"too large", R"({"schemaVersion":1,"revision":4,"enabled":true})" + std::string(4097, ' '), std::nullopt},
    };
    for (const auto& c : cases) {
        dir_.write("config.json", c.text);
        const auto r = read_dashboard_config(path);
        if (c.config) {
            ASSERT_TRUE(r) << c.name;
            EXPECT_EQ(*r, c.config) << c.name;
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error(), "invalidConfig") << c.name;
        }
        EXPECT_EQ(slurp(path), c.text) << c.name;
    }

    dir_.write("elsewhere.json", R"({"schemaVersion":1,"revision":4,"enabled":true})");
    fs::remove(path);
    fs::create_symlink(dir_ / "elsewhere.json", path);
    EXPECT_EQ(refusal(read_dashboard_config(path)), "invalidConfig") << "symbolic link";
    fs::remove(path);
    fs::create_directory(path);
    EXPECT_EQ(refusal(read_dashboard_config(path)), "invalidConfig") << "folder";
}

// ---- the service ----------------------------------------------------------------

TEST_F(DashboardFiles, StopRunsOnceSaysDisabledAndJoinsTheWorker) {
    auto svc = service();
    svc->serving->store(true);
    std::atomic<int> worker_ends{0};
    std::promise<void> release;
    auto released = release.get_future().share();
    svc->set_worker(std::thread([released, &worker_ends] {
        released.wait();
        worker_ends++;
    }));
    release.set_value();

    stop_dashboard_discovery(*svc);
    EXPECT_EQ(worker_ends, 1);  // joined before the stop returned
    EXPECT_FALSE(svc->serving->load());
    EXPECT_TRUE(svc->stopping.load());
    EXPECT_TRUE(discovery_is_current(*svc->trust, kInstance, 47110, false));
    EXPECT_FALSE(svc->state.discovery_stale);

    // The second stop does nothing: the file it would rewrite stays gone.
    fs::remove(svc->trust->discovery_path);
    stop_dashboard_discovery(*svc);
    EXPECT_FALSE(fs::exists(svc->trust->discovery_path));
}

TEST_F(DashboardFiles, AWorkerThatStopsItsOwnServiceDoesNotWaitForItself) {
    auto svc = service();
    auto go = std::make_shared<std::promise<void>>();
    auto ended = std::make_shared<std::atomic<bool>>(false);
    svc->set_worker(std::thread([raw = svc.get(), started = go->get_future().share(), ended] {
        started.wait();
        stop_dashboard_discovery(*raw);
        ended->store(true);
    }));
    go->set_value();
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!ended->load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(ended->load());
    EXPECT_TRUE(discovery_is_current(*svc->trust, kInstance, 47110, false));
}

TEST_F(DashboardFiles, StopMarksAFailedDiscoveryWriteStaleAndSkipsItUnderAPoisonedLock) {
    auto bad = std::make_shared<DashboardService>(DashboardServiceSetup{
        .instance_id = "NOT-CANONICAL", .port = 1, .config_path = {}, .capture_executable = {},
        .available = false, .trust = settings(), .config = {}});
    stop_dashboard_discovery(*bad);
    EXPECT_TRUE(bad->state.discovery_stale);

    auto poisoned = service();
    poisoned->serving->store(true);
    try {
        auto guard = poisoned->state_lock.lock();
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(poisoned->state_lock.poisoned());
    bool worker_ran = false;
    poisoned->set_worker(std::thread([&worker_ran] { worker_ran = true; }));
    stop_dashboard_discovery(*poisoned);
    EXPECT_TRUE(worker_ran);
    EXPECT_FALSE(poisoned->serving->load());
    EXPECT_FALSE(fs::exists(poisoned->trust->discovery_path));

    // Neither command reads or changes a poisoned state.
    EXPECT_EQ(refusal(pair_dashboard(*poisoned)), "unavailable");
    EXPECT_EQ(refusal(get_dashboard_config(*poisoned)), "unavailable");
    EXPECT_FALSE(fs::exists(poisoned->trust->trust_path));
}

TEST_F(DashboardFiles, TheLastHolderStopsTheServiceAndTheQuitFindsOnlyARegisteredOne) {
    testing::FakeShell app;
    EXPECT_FALSE(stop_registered_dashboard(app.services));
    EXPECT_EQ(refusal(dashboard_state(app.services)), "unavailable");

    auto registered = service();
    registered->serving->store(true);
    ASSERT_TRUE(register_dashboard_service(app.services, registered));
    EXPECT_FALSE(register_dashboard_service(app.services, service()));
    ASSERT_EQ(dashboard_state(app.services).value(), registered);
    run_shutdown_sequence(app, app.services);
    EXPECT_TRUE(registered->stopping.load());
    EXPECT_FALSE(registered->serving->load());
    EXPECT_TRUE(discovery_is_current(*settings(), kInstance, 47110, false));
    EXPECT_TRUE(stop_registered_dashboard(app.services));

    fs::remove(dir_ / "discovery.json");
    { auto dropped = service(); }
    EXPECT_TRUE(discovery_is_current(*settings(), kInstance, 47110, false));
}

// ---- pairing and the configuration ----------------------------------------------------

TEST(DashboardCredential, IsTwoVersion4UuidsInHex) {
    for (int i = 0; i < 50; ++i) {
        const std::string c = new_dashboard_credential();
        ASSERT_EQ(c.size(), 64u);
        EXPECT_EQ(c.find_first_not_of("0123456789abcdef"), std::string::npos) << c;
        EXPECT_EQ(c[12], '4') << c;
        EXPECT_EQ(c[44], '4') << c;
        EXPECT_NE(std::string_view("89ab").find(c[16]), std::string_view::npos) << c;
        EXPECT_NE(std::string_view("89ab").find(c[48]), std::string_view::npos) << c;
    }
}

TEST_F(DashboardFiles, EachPairingReplacesTheCredentialInTheTrustFileFirst) {
    auto svc = service();
    const auto first = pair_dashboard(*svc);
    ASSERT_TRUE(first) << first.error();
    const auto clients_of_first = svc->state.connected_clients;
    clients_of_first->store(2);
    const auto second = pair_dashboard(*svc);
    ASSERT_TRUE(second) << second.error();

    const std::string credential = (*second)["credential"].get<std::string>();
    EXPECT_NE((*first)["credential"], credential);
    EXPECT_EQ(core::write_json(*second),
              R"({"schemaVersion":2,"host":"127.0.0.1","port":47110,"credential":")" + credential +
                  R"(","instanceId":"0f8e2c4a-9b1d-4e6f-8a2b-3c4d5e6f7a8b","installationId":"install-7","discoveryPath":")" +
                  (dir_ / "discovery.json").string() + R"(","divuvedExecutable":"/opt/zarnel/zarnel_divuved"})");
    EXPECT_EQ(unmarked(svc->trust->trust_path),
              R"({"schemaVersion":1,"installationId":"install-7","credential":")" + credential + R"("})");
    EXPECT_EQ(svc->state.credential, credential);
    EXPECT_EQ(svc->state.pairing_counter, 2u);
    EXPECT_EQ(svc->state.credential_generation, 2u);
    EXPECT_EQ(svc->state.connected_clients->load(), 0u);
    EXPECT_EQ(clients_of_first->load(), 2u);
}

TEST_F(DashboardFiles, PairingRefusalsLeaveTheTrustFileAndTheStateAsTheyWere) {
    auto disabled = service({.revision = 5, .enabled = false});
    EXPECT_EQ(refusal(pair_dashboard(*disabled)), "disabled");
    EXPECT_FALSE(fs::exists(disabled->trust->trust_path));

    // The trust file cannot be written: the earlier pairing stays in force.
    auto svc = service();
    ASSERT_TRUE(pair_dashboard(*svc));
    const auto before = svc->state.credential;
    const std::string stored = slurp(svc->trust->trust_path);
    fs::remove(svc->trust->trust_path);
    fs::create_directory(svc->trust->trust_path);
    fs::create_directory(svc->trust->trust_path / "keep");  // a non-empty folder cannot be renamed over
    EXPECT_EQ(refusal(pair_dashboard(*svc)), "trustUnavailable");
    EXPECT_EQ(svc->state.credential, before);
    EXPECT_EQ(svc->state.pairing_counter, 1u);

    // A discovery path that cannot be told as text: refused before the pairing in force is touched.
    auto odd = settings();
    odd->discovery_path = dir_ / "disc\xff.json";
    odd->trust_path = dir_ / "trust-2.bin";
    auto unnamed = service({.revision = 1, .enabled = true}, odd);
    unnamed->state.credential = std::string(64, 'a');
    EXPECT_EQ(refusal(pair_dashboard(*unnamed)), "invalidLocalPath");
    EXPECT_EQ(unnamed->state.credential, std::string(64, 'a'));
    EXPECT_EQ(unnamed->state.pairing_counter, 0u);
    EXPECT_FALSE(fs::exists(odd->trust_path));
}

// ---- the IPC entries -----------------------------------------------------------------

class DashboardCommands : public DashboardFiles {
protected:
    shell::Answer call(std::string command, std::string label, const char* args = "{}") {
        return testing::dispatch_and_wait(app_, std::move(command), std::move(label), args);
    }

    testing::FakeShell app_;
};

TEST_F(DashboardCommands, OtherWindowsAreForbiddenAndTheMainWindowFindsNoService) {
    const char* commands[] = {"pair_dashboard",   "get_dashboard_config", "get_dashboard_status",
                              "open_dashboard",   "revoke_dashboard",     "set_dashboard_enabled"};
    const char* enable = R"({"request":{"enabled":true,"revision":1}})";
    for (const char* command : commands) {
        const char* args = std::string_view(command) == "set_dashboard_enabled" ? enable : "{}";
        for (const char* label : {"divuved-overlay-editor", "Main", "main ", ""}) {
            const auto a = call(command, label, args);
            EXPECT_FALSE(a.ok);
            EXPECT_EQ(a.value, "forbidden") << command << " from " << label;
        }
        const auto a = call(command, "main", args);
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.value, "unavailable") << command;
    }

    // The switch's request is decoded before any refusal.
    for (const char* bad : {R"({"request":{"enabled":true}})", R"({"request":{"enabled":true,"revision":1,"x":2}})",
                            R"({"request":{"enabled":true,"revision":-1}})", "{}"}) {
        const auto a = call("set_dashboard_enabled", "divuved-overlay-editor", bad);
        EXPECT_FALSE(a.ok);
        EXPECT_TRUE(a.value.get<std::string>().starts_with("invalid argument `request`")) << a.value;
    }
}

TEST_F(DashboardCommands, ARegisteredServiceAnswersPairingAndItsConfiguration) {
    app_.services.dashboard.place(service({.revision = 8, .enabled = true}));
    const auto config = call("get_dashboard_config", "main");
    ASSERT_TRUE(config.ok) << config.value;
    EXPECT_EQ(core::write_json(config.value), R"({"schemaVersion":1,"revision":8,"enabled":true})");

    const auto pairing = call("pair_dashboard", "main");
    ASSERT_TRUE(pairing.ok) << pairing.value;
    EXPECT_EQ(pairing.value["credential"].get<std::string>().size(), 64u);
    EXPECT_EQ(call("pair_dashboard", "divuved-overlay-editor").value, "forbidden");
}

}  // namespace
}  // namespace zv::app::dashboard
