/*
 * Answers four GET routes from a script, and separately runs and steers a child program. Each
 * handler copies the script under the mutex and works on the copy, so set() can change it between
 * requests and no answer mixes two scripts. apply_control_line() turns one line of text into one
 * change of a script. LmuWebServiceProcess learns the child's port from its first line of output,
 * then sends control lines and waits for the answer to each.
 */
#include "support/lmu_web_service.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <thread>
#include <utility>

#include "support/lmu_service_answers.hpp"

extern char** environ;

namespace zv::test {

using core::Json;

namespace {

// Longest wait for one line from the child, be it the first one with the port or the answer to a
// control line.
constexpr std::chrono::seconds kControlWait{10};

// Gives a number only if the whole text is one that fits T: "12" parses, while "12ms", an empty
// text and 70000 for a 16-bit port do not.
template <class T>
std::optional<T> number_of(std::string_view text) {
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<bool> switch_of(std::string_view text) {
    if (text == "on") return true;
    if (text == "off") return false;
    return std::nullopt;
}

}  // namespace

LmuWebService::LmuWebService(LmuServiceScript script, const FakeBackendOptions& bind)
    : script_(std::move(script)), server_(bind) {
    // The handlers hold `this`, so they may run only while the service exists at this address.
    server_.route_responder("GET", "/navigation/state", [this](const RecordedRequest&) { return state_answer(); });
    server_.route_responder("GET", "/navigation/GetLoadingScreen",
                            [this](const RecordedRequest&) { return loading_screen_answer(); });
    server_.route_responder("GET", "/rest/sessions", [this](const RecordedRequest&) {
                      const LmuServiceScript now = this->script();
                      // Sleeps on the copied delay after the mutex is released, so a slow answer
                      // does not block set() or the other routes' access to the script.
                      std::this_thread::sleep_for(now.delay);
                      Json body = Json::object();
                      // With no value scripted the key is left out altogether and the body is {}.
                      if (now.cut_rules) body["SESSSET_cut_rules"] = Json{{"currentValue", *now.cut_rules}};
                      return FakeReply(200, body.dump());
                  });
    server_.route_responder("GET", "/rest/garage/summary", [this](const RecordedRequest&) {
                      const LmuServiceScript now = this->script();
                      std::this_thread::sleep_for(now.delay);
                      switch (now.garage) {
                          case LmuServiceScript::Garage::menus: return FakeReply(404, "{}");
                          // A success status with nothing but white space as the body, so the
                          // status alone does not tell a reader that there is no content.
                          case LmuServiceScript::Garage::empty: return FakeReply(200, " \r\n");
                          case LmuServiceScript::Garage::car: break;
                      }
                      return FakeReply(200, R"({"vehicle":"selected"})");
                  });
}

void LmuWebService::set(LmuServiceScript script) {
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
}

LmuServiceScript LmuWebService::script() const {
    std::lock_guard lock(mutex_);
    return script_;
}

FakeReply LmuWebService::state_answer() {
    LmuServiceScript now;
    std::uint64_t read = 0;
    {
        std::lock_guard lock(mutex_);
        now = script_;
        // Counted under the same lock as the copy, so two simultaneous requests get different
        // numbers; the flicker and the unstable build below both rest on this.
        read = ++state_reads_;
    }
    std::this_thread::sleep_for(now.delay);
    Json body = navigation_state_answer(now.track);
    // While flickering, odd reads report loading and even reads do not, and the scripted `loading`
    // is ignored.
    body["loadingStatus"]["loading"] = now.flicker_loading ? read % 2 == 1 : now.loading;
    // An unstable build changes with each answer: "1.2" becomes "1.2.7" on read 7 and "1.2.8" on
    // the next.
    body["state"] = Json{{"appBuild", now.unstable_build ? now.app_build + "." + std::to_string(read) : now.app_build}};
    return FakeReply(200, body.dump());
}

FakeReply LmuWebService::loading_screen_answer() {
    const LmuServiceScript now = script();
    std::this_thread::sleep_for(now.delay);
    Json body;
    if (now.car) {
        body = test::loading_screen_answer(*now.car, now.track);
    } else {
        const live::lmu::RegistryCar nothing;
        // An empty car will do, as only the track part is kept; the answer then has no
        // "selectedCar" key.
        body = Json{{"trackInfo", test::loading_screen_answer(nothing, now.track)["trackInfo"]}};
    }
    // Spaces inside a JSON string make the body longer by that many bytes and leave it valid.
    if (now.padding > 0) body["padding"] = std::string(now.padding, ' ');
    return FakeReply(200, body.dump());
}

// Returns nothing on success and otherwise the reason for the refusal, in which case `script` is
// unchanged, as each value is checked before it is stored.
std::optional<std::string> apply_control_line(LmuServiceScript& script, std::string_view line,
                                              const live::lmu::LmuContentRegistry& registry) {
    // Splits at the first blank only, so "build 1.2 beta" sets "1.2 beta". Without a blank the
    // word is the whole line and the value is empty.
    const auto blank = line.find(' ');
    const std::string_view word = line.substr(0, blank);
    const std::string_view value = blank == std::string_view::npos ? std::string_view() : line.substr(blank + 1);
    if (word == "car" || word == "track") {
        const auto index = number_of<std::size_t>(value);
        const std::size_t count = word == "car" ? registry.cars().size() : registry.tracks().size();
        // Indices count from 0, so a registry of three cars takes 0 to 2.
        if (!index || *index >= count) return "no " + std::string(word) + " with that index";
        if (word == "car") {
            script.car = registry.cars()[*index];
        } else {
            script.track = registry.tracks()[*index];
        }
        return std::nullopt;
    }
    if (word == "no-car") {
        script.car.reset();
        return std::nullopt;
    }
    if (word == "loading" || word == "unstable" || word == "flicker") {
        const auto on = switch_of(value);
        if (!on) return "expected on or off";
        (word == "loading" ? script.loading : word == "unstable" ? script.unstable_build : script.flicker_loading) = *on;
        return std::nullopt;
    }
    // Without a value this does not match, and the line ends up as an unknown one.
    if (word == "build" && !value.empty()) {
        script.app_build = std::string(value);
        return std::nullopt;
    }
    if (word == "cut-rules") {
        if (value == "none") {
            script.cut_rules.reset();
            return std::nullopt;
        }
        auto parsed = core::parse_strict(value);
        // Text that parses but is not a number, such as true, is refused too.
        if (!parsed || !parsed->is_number()) return "expected a number or none";
        script.cut_rules = std::move(*parsed);
        return std::nullopt;
    }
    if (word == "garage") {
        if (value == "car") script.garage = LmuServiceScript::Garage::car;
        else if (value == "menus") script.garage = LmuServiceScript::Garage::menus;
        else if (value == "empty") script.garage = LmuServiceScript::Garage::empty;
        else return "expected car, menus or empty";
        return std::nullopt;
    }
    if (word == "delay" || word == "padding") {
        // Milliseconds for the delay, characters for the padding; the unsigned type rules out a
        // minus sign.
        const auto amount = number_of<std::size_t>(value);
        if (!amount) return "expected a whole number";
        if (word == "delay") {
            script.delay = std::chrono::milliseconds(*amount);
        } else {
            script.padding = *amount;
        }
        return std::nullopt;
    }
    return "unknown control line";
}

LmuWebServiceProcess::LmuWebServiceProcess(const std::string& program, const std::vector<std::string>& arguments)
    : program_([&] {
          std::vector<std::string> all{program};
          all.insert(all.end(), arguments.begin(), arguments.end());
          return all;
      }()) {
    // Each early return leaves port_ at its initial value; the constructor reports a failed start
    // in no other way.
    if (!program_.started()) return;
    // "listening 127.0.0.1:<port>"
    const auto line = program_.line(kControlWait);
    if (!line || !line->starts_with("listening ")) return;
    const auto colon = line->rfind(':');
    if (colon == std::string::npos) return;
    port_ = number_of<std::uint16_t>(std::string_view(*line).substr(colon + 1)).value_or(0);
}

LmuWebServiceProcess::~LmuWebServiceProcess() { kill(); }

bool LmuWebServiceProcess::control(std::string_view line) {
    if (!program_.started() || !program_.write_line(line)) return false;
    // Waiting here keeps lines and answers in step. An empty result compares unequal to "ok", so
    // silence and a refusal both give false.
    return program_.line(kControlWait) == "ok";
}

// As a crash would.
void LmuWebServiceProcess::kill() { program_.end(SIGKILL); }

}  // namespace zv::test
