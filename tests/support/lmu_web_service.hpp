#pragma once

// A stand-in of the game's local web service: the four paths the identity
// observer reads, answered from a script that a test (or the control lines of
// the `lmu_web_service` program) changes while it runs. Built on the loopback
// server of fake_backend and the answers of lmu_service_answers.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "live/lmu/content_registry.hpp"
#include "support/fake_backend.hpp"
#include "support/piped_program.hpp"

namespace zv::test {

struct LmuServiceScript {
    std::optional<live::lmu::RegistryCar> car;  // none: no car selected
    live::lmu::RegistryTrack track;
    bool loading = false;
    std::string app_build = "1.0.0";
    // Every state read reports another build, as a game restarting would.
    bool unstable_build = false;
    // State reads alternate between loading and loaded, as a track that
    // finishes loading between two reads does.
    bool flicker_loading = false;
    // "SESSSET_cut_rules"."currentValue"; none leaves the setting out.
    std::optional<core::Json> cut_rules = core::Json(1);
    enum class Garage { car, menus, empty } garage = Garage::car;
    // Each answer waits this long before it is sent.
    std::chrono::milliseconds delay{0};
    // Extra bytes in the loading screen's answer, to exceed a cap.
    std::size_t padding = 0;
};

class LmuWebService {
public:
    explicit LmuWebService(LmuServiceScript script, const FakeBackendOptions& bind = plain_http_options());

    std::uint16_t port() const { return static_cast<std::uint16_t>(server_.port()); }
    void set(LmuServiceScript script);
    LmuServiceScript script() const;

private:
    FakeReply state_answer();
    FakeReply loading_screen_answer();

    mutable std::mutex mutex_;
    LmuServiceScript script_;
    std::uint64_t state_reads_ = 0;
    FakeBackend server_;
};

// Applies one control line ("car 3", "track 0", "no-car", "loading on",
// "unstable on", "flicker on", "build 1.2", "cut-rules 0.5", "cut-rules none",
// "garage menus", "delay 700", "padding 70000") with cars and tracks taken
// by index from `registry`; an error text when the line is not understood.
std::optional<std::string> apply_control_line(LmuServiceScript& script, std::string_view line,
                                              const live::lmu::LmuContentRegistry& registry);

// The `lmu_web_service` program run as another process (a stand-in for the
// game's process), driven by control lines on its standard input.
class LmuWebServiceProcess {
public:
    // Starts `program` with `arguments` and waits for its "listening" line.
    LmuWebServiceProcess(const std::string& program, const std::vector<std::string>& arguments);
    ~LmuWebServiceProcess();
    LmuWebServiceProcess(const LmuWebServiceProcess&) = delete;
    LmuWebServiceProcess& operator=(const LmuWebServiceProcess&) = delete;

    bool started() const { return port_ != 0; }
    std::uint16_t port() const { return port_; }
    int pid() const { return program_.pid(); }
    // Sends a control line and waits for its answer; true when it was applied.
    bool control(std::string_view line);
    // Ends the process (SIGKILL, as a crash would) and collects it.
    void kill();

private:
    PipedProgram program_;
    std::uint16_t port_ = 0;
};

}  // namespace zv::test
