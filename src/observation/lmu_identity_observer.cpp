/*
 * Publishes, for the game process that was last bound, which car and track its local web service
 * reports and two session rules, each through a shared slot. run_identity_observer loops: it takes
 * the newest binding, lets start_epoch clear the old results and check the process, then runs
 * observe_cycle and sleeps. observe_cycle asks LocalService for the selection and, when a rules
 * read is due, continues into read_rules. HTTP requests and process checks run on the blocking
 * executor, and each job is awaited before the next step, so ObserverState needs no lock. A stamp
 * is published after the process lease has been checked again behind the answers.
 */
#include "observation/lmu_identity_observer.hpp"

#include <asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <span>
#include <tuple>
#include <utility>

#include "core/async_impl.hpp"
#include "core/log_fmt.hpp"
#include "platform/process_facts.hpp"
#include "platform/tcp_listeners.hpp"

namespace zv::observation {

using core::Json;
using core::log::logger;
using live::lmu::LmuSessionRules;
using live::lmu::ProducerBinding;
using live::lmu::SelectionMatch;

namespace {

constexpr std::string_view kStatePath = "/navigation/state";
constexpr std::string_view kLoadingScreenPath = "/navigation/GetLoadingScreen";
constexpr std::string_view kSessionsPath = "/rest/sessions";
constexpr std::string_view kGaragePath = "/rest/garage/summary";

// The value at an RFC 6901 pointer, or null when there is none.
const Json* at_pointer(const Json& value, const char* pointer) {
    // Parsing the pointer or walking it can throw, for instance on a token that is no valid array
    // index, and the catch turns that into "no value".
    try {
        const Json::json_pointer ptr(pointer);
        if (!value.contains(ptr)) return nullptr;
        return &value.at(ptr);
    } catch (const Json::exception&) {
        return nullptr;
    }
}

// A value missing on both sides counts as the same, and one missing on a single side as a
// difference.
bool same_at(const Json& a, const Json& b, const char* pointer) {
    const Json* left = at_pointer(a, pointer);
    const Json* right = at_pointer(b, pointer);
    if (left == nullptr || right == nullptr) return left == right;
    return same_json(*left, *right);
}

IdentityRefusal refusal(RefusalReason reason) { return IdentityRefusal{reason, {}}; }

// ServiceAnswerUnusable leaves the switch by break and shares the final return with a value
// outside the enumeration.
RefusalReason selection_reason(live::lmu::SelectionRefusalKind kind) {
    switch (kind) {
        case live::lmu::SelectionRefusalKind::SelectionNotLoaded: return RefusalReason::selection_not_loaded;
        case live::lmu::SelectionRefusalKind::SelectionNotInRegistry: return RefusalReason::selection_not_in_registry;
        case live::lmu::SelectionRefusalKind::ServiceAnswerUnusable: break;
    }
    return RefusalReason::service_answer_unusable;
}

// The kind is read before the selection is moved into the refusal, which keeps its car, track and
// layout texts for the log.
IdentityRefusal from_selection(live::lmu::SelectionRefusal selection) {
    const RefusalReason reason = selection_reason(selection.kind);
    return IdentityRefusal{reason, std::move(selection)};
}

// True for empty text as well, so an empty garage body counts as blank.
bool only_blanks(std::string_view text) {
    return std::ranges::all_of(text, [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
}

// Gives 1 for a positive whole number, 0 for zero and 2 when the answer does not settle it. For
// example 3 and 2.0 give 1, 0 gives 0, while -1, 0.5, a string or a missing key give 2.
std::uint8_t limits_policed(const std::optional<platform::HttpGetAnswer>& sessions) {
    if (!sessions || !sessions->body) return 2;
    const auto parsed = core::parse_strict(*sessions->body, core::JsonLimits{.max_bytes = kRulesBodyCap});
    if (!parsed) return 2;
    const Json* value = at_pointer(*parsed, "/SESSSET_cut_rules/currentValue");
    if (value == nullptr || !value->is_number()) return 2;
    if (value->is_number_unsigned()) return value->get<std::uint64_t>() > 0 ? 1 : 0;
    // The unsigned test has to come first, because is_number_integer also holds for unsigned
    // numbers; what reaches this line is a signed value.
    if (value->is_number_integer()) return 2;  // negative
    const double number = value->get<double>();
    if (number < 0.0 || std::trunc(number) != number) return 2;
    return number > 0.0 ? 1 : 0;
}

// Same coding as limits_policed: 1 yes, 0 no, 2 undetermined. The 404 is tested before the body,
// since it means yes whether or not a body came with it.
std::uint8_t game_in_menus(const std::optional<platform::HttpGetAnswer>& garage) {
    if (!garage) return 2;
    if (garage->status == 404) return 1;
    if (!garage->body) return 2;  // another refused status, or a body that could not be read whole
    return only_blanks(*garage->body) ? 1 : 0;
}

// What the task owns between cycles.
struct ObserverState {
    struct Current {
        ProducerBinding binding;
        ProcessLease lease;
    };
    // Empty while the latest binding was not accepted; the loop then observes nothing until
    // another binding arrives.
    std::optional<Current> current;
    // The first match of the epoch, which later matches are compared with.
    std::optional<SelectionMatch> epoch_selection;
    // Set when the selection changes within an epoch. A return to the first selection does not
    // clear it; start_epoch does.
    bool poisoned = false;
    // The binding whose refusal was logged last. It outlives start_epoch, so repeated refusals of
    // one binding give a single warning.
    std::optional<ProducerBinding> last_refusal;
    // Kept to log the rules when they change and not on each read.
    LmuSessionRules last_rules;
    // When the last rules read finished; empty makes the next read due at once.
    std::optional<core::MonotonicTime> last_rules_read;
};

// Missing content is reported ahead of the repeat check, so that report is made on each such
// refusal, while the warning below is written once until another binding is refused. A second
// refusal of the same binding for a different reason is therefore not logged.
void report_identity_refusal(ObserverState& state, const ProducerBinding& binding, const IdentityRefusal& outcome) {
    if (outcome.reason == RefusalReason::selection_not_in_registry) {
        live::lmu::report_missing_content(outcome.selection.car, outcome.selection.track, outcome.selection.layout);
    }
    if (state.last_refusal == binding) return;
    state.last_refusal = binding;
    constexpr std::string_view message = "LMU identity could not be established for the request";
    const auto& log = logger<"observation::lmu_identity_observer">();
    if (outcome.reason == RefusalReason::selection_not_in_registry) {
        core::log::event(log, core::log::Level::warn, message,
                         {{"reason", refusal_reason_text(outcome.reason)},
                          {"which", outcome.selection.which},
                          {"car", outcome.selection.car},
                          {"track", outcome.selection.track},
                          {"layout", outcome.selection.layout}});
    } else {
        core::log::event(log, core::log::Level::warn, message, {{"reason", refusal_reason_text(outcome.reason)}});
    }
}

// Starts an epoch for a binding that differs from the current one and accepts
// it when it names a running game process that holds the service's listener.
void start_epoch(ObserverState& state, ObserverParts& parts, const ProducerBinding& binding) {
    // Both slots are emptied before the process is checked, so that a reader cannot find the
    // previous binding's stamps while the check runs.
    parts.identity->replace(std::nullopt);
    parts.rules->replace(std::nullopt);
    state.epoch_selection.reset();
    state.poisoned = false;
    state.last_rules_read.reset();
    state.last_rules = LmuSessionRules{};
    const ProcessLease lease{binding.process_id, binding.process_creation_time};
    // Opening the process and the lease check are one step here: both read the
    // process's facts, and a process that cannot be read fails the lease.
    if (binding.build_marker == live::lmu::kAuthenticatedBuild && binding.process_id != 0 &&
        process_lease_valid(lease, parts.service.port())) {
        state.current = ObserverState::Current{binding, lease};
        return;
    }
    // Without a current binding the loop skips observe_cycle, so the emptied slots stay empty.
    state.current.reset();
    report_identity_refusal(state, binding, refusal(RefusalReason::producer_not_bound));
}

struct ObservationStep {
    ObservationOutcome outcome;
    bool lease_valid = false;  // after the observation
};

// The lease is checked on both sides of the requests, because the process could end and another
// could take the port while they run. The second result travels beside the outcome, and
// observe_cycle publishes an identity only when both are good.
ObservationStep observe_step(const ObserverParts& parts, const ProcessLease& lease, core::MonotonicTime start) {
    const std::uint16_t port = parts.service.port();
    if (!process_lease_valid(lease, port)) return {refusal(RefusalReason::process_lease_invalid), false};
    ObservationOutcome outcome = parts.service.observe(*parts.registry, start, *parts.clock);
    return {std::move(outcome), process_lease_valid(lease, port)};
}

void log_rules(const LmuSessionRules& rules) {
    core::log::event(logger<"observation::lmu_identity_observer">(), core::log::Level::info,
                     "LMU session rules read from the local service",
                     {{"limits_policed", static_cast<int>(rules.limits_policed)},
                      {"game_in_menus", static_cast<int>(rules.game_in_menus)}});
}

// Needs state.current to be set. The two requests run side by side, so a slow service costs about
// one rules budget of 300 ms and not two. The stamp carries the time before the requests, so it
// does not make the answers look newer than they are.
core::async::Task<void> read_rules(ObserverState& state, ObserverParts& parts) {
    const ObserverState::Current current = *state.current;
    const core::MonotonicTime start = parts.clock->monotonic_now();
    using namespace asio::experimental::awaitable_operators;
    const LocalService& service = parts.service;
    auto sessions_job = [&service] { return service.fetch_rules_json(kSessionsPath); };
    auto garage_job = [&service] { return service.fetch_rules_json(kGaragePath); };
    auto [sessions, garage] = co_await (core::async::run_blocking(parts.blocking, sessions_job) &&
                                        core::async::run_blocking(parts.blocking, garage_job));
    LmuSessionRules rules = derive_session_rules(sessions, garage);
    const std::uint16_t port = service.port();
    auto lease_job = [lease = current.lease, port] { return process_lease_valid(lease, port); };
    // The answers count only if the same process still holds the port after they came; otherwise
    // both rules fall back to their defaults, which empties the slot below.
    if (!co_await core::async::run_blocking(parts.blocking, lease_job)) rules = LmuSessionRules{};
    if (rules != state.last_rules) {
        log_rules(rules);
        state.last_rules = rules;
    }
    if (rules != LmuSessionRules{}) {
        parts.rules->replace(live::lmu::SessionRulesStamp{current.binding, rules, start});
    } else {
        parts.rules->replace(std::nullopt);
    }
    // Taken at the end and also after a failed read, so a service that does not answer is asked
    // again after the rules period and not in each cycle.
    state.last_rules_read = parts.clock->monotonic_now();
}

// Needs state.current to be set. Runs one observation, compares it with the epoch's first match,
// then replaces or empties the identity slot, so a failed cycle withdraws the identity that an
// earlier one published.
core::async::Task<void> observe_cycle(ObserverState& state, ObserverParts& parts) {
    const ObserverState::Current current = *state.current;
    const core::MonotonicTime start = parts.clock->monotonic_now();
    auto job = [&parts, lease = current.lease, start] { return observe_step(parts, lease, start); };
    ObservationStep step = co_await core::async::run_blocking(parts.blocking, job);

    if (const auto* match = std::get_if<SelectionMatch>(&step.outcome)) {
        if (!state.epoch_selection) {
            state.epoch_selection = *match;
        } else if (state.epoch_selection->car != match->car || state.epoch_selection->track != match->track) {
            // A new car or track is expected to come with a new binding. If the epoch began with
            // car A and a later cycle matches car B under the same binding, neither is published
            // until the next epoch.
            state.poisoned = true;
            report_identity_refusal(state, current.binding, refusal(RefusalReason::changed_without_new_epoch));
        }
    } else {
        report_identity_refusal(state, current.binding, std::get<IdentityRefusal>(step.outcome));
    }

    const auto* match = std::get_if<SelectionMatch>(&step.outcome);
    if (match != nullptr && step.lease_valid && !state.poisoned) {
        parts.identity->replace(live::lmu::LmuIdentityStamp{current.binding, match->car, match->track, start});
    } else {
        parts.identity->replace(std::nullopt);
    }

    // The empty check must stand before the subtraction, which reads the optional. With a period
    // of 3 s, a read that ended 2.9 s ago is left alone and one that ended 3 s ago is repeated.
    const bool rules_due =
        !state.last_rules_read || parts.clock->monotonic_now() - *state.last_rules_read >= kRulesPeriod;
    if (rules_due && step.lease_valid) co_await read_rules(state, parts);
}

}  // namespace

// The whole text has to be a decimal number from 1 to 65535. "6400" is taken, while "6400x", "
// 6400", "0", "70000" and an empty text give the default port.
std::uint16_t lmu_service_port() {
    const char* text = std::getenv(std::string(kLmuServicePortVariable).c_str());
    if (text == nullptr) return kLmuServicePort;
    const std::string_view value(text);
    unsigned port = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
    if (ec != std::errc{} || end != value.data() + value.size() || port == 0 || port > 65'535) {
        return kLmuServicePort;
    }
    return static_cast<std::uint16_t>(port);
}

// Without a default label a compiler can warn when a new reason is left out; the final return
// serves values outside the enumeration.
std::string_view refusal_reason_text(RefusalReason reason) {
    switch (reason) {
        case RefusalReason::producer_not_bound: return "producer_not_bound";
        case RefusalReason::process_lease_invalid: return "process_lease_invalid";
        case RefusalReason::observe_timed_out: return "observe_timed_out";
        case RefusalReason::service_unreadable: return "service_unreadable";
        case RefusalReason::unstable_between_reads: return "unstable_between_reads";
        case RefusalReason::changed_without_new_epoch: return "changed_without_new_epoch";
        case RefusalReason::service_answer_unusable: return "service_answer_unusable";
        case RefusalReason::selection_not_in_registry: return "selection_not_in_registry";
        case RefusalReason::selection_not_loaded: return "selection_not_loaded";
    }
    return "service_unreadable";
}

// The creation time tells the game apart from a later process that was given the same id. Facts
// that cannot be read make the lease invalid.
bool process_lease_valid(const ProcessLease& lease, std::uint16_t port) {
    const auto facts = platform::process_facts(lease.process_id);
    if (!facts || !facts->running || facts->creation_time != lease.creation_time) return false;
    // The game is the likely owner: looking at it first spares a scan of every process.
    const std::uint32_t game = lease.process_id;
    const auto listeners = platform::ipv4_tcp_listeners(port, kMaxListenerRows, std::span(&game, 1));
    // Exactly one row is required: a second listener on the port, even on another address, fails
    // the lease because it would be unclear who answers.
    if (!listeners || listeners->size() != 1) return false;
    const platform::TcpListener& row = listeners->front();
    constexpr std::array<std::uint8_t, 4> any{0, 0, 0, 0};
    constexpr std::array<std::uint8_t, 4> loopback{127, 0, 0, 1};
    return row.owner_pid == lease.process_id && (row.address == any || row.address == loopback);
}

// The base ends with the port, so the paths appended to it must begin with a slash.
LocalService::LocalService(platform::HttpGetClient client, std::uint16_t port)
    : client_(client), port_(port), base_("http://127.0.0.1:" + std::to_string(port)) {}

// Keeps a time-out apart from the other failures, because observe gives it a different reason when
// its own deadline caused it. A missing body and invalid JSON are both unreadable.
std::expected<Json, FetchFailure> LocalService::fetch_local_json(std::string_view path,
                                                                 std::chrono::milliseconds limit) const {
    const auto answer = client_.get(base_ + std::string(path), limit, kNavigationBodyCap);
    if (!answer) {
        return std::unexpected(answer.error() == platform::HttpGetFailure::timed_out ? FetchFailure::timed_out
                                                                                     : FetchFailure::unreadable);
    }
    if (!answer->body) return std::unexpected(FetchFailure::unreadable);
    auto parsed = core::parse_strict(*answer->body, core::JsonLimits{.max_bytes = kNavigationBodyCap});
    if (!parsed) return std::unexpected(FetchFailure::unreadable);
    return std::move(*parsed);
}

// A refused status is passed on with the answer and not turned into a failure, as game_in_menus
// needs to see a 404.
std::optional<platform::HttpGetAnswer> LocalService::fetch_rules_json(std::string_view path) const {
    auto answer = client_.get(base_ + std::string(path), kRulesBudget, kRulesBodyCap);
    if (!answer) return std::nullopt;
    return std::move(*answer);
}

// Reads the state, the loading screen and the state again. The loading screen is accepted only if
// the state around it held still, since the three answers are not one snapshot.
ObservationOutcome LocalService::observe(const live::lmu::LmuContentRegistry& registry, core::MonotonicTime start,
                                         const core::Clock& clock) const {
    const core::MonotonicTime deadline = start + kObservationBudget;
    // Set by the lambda, which returns a null value on failure, so it must be tested after each
    // fetch before the value is used.
    std::optional<RefusalReason> failed;
    const auto fetch = [&](std::string_view path) -> Json {
        // Rounded up, so that a remainder of 0.4 ms asks for 1 ms and not for 0.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock.monotonic_now());
        auto value = fetch_local_json(path, left);
        if (value) return std::move(*value);
        // A time-out counts against the observation only when the observation's
        // deadline, not the client's own time-out, was what cut the request.
        const bool deadline_cut = value.error() == FetchFailure::timed_out && left <= client_.request_timeout();
        // With a client time-out of 600 ms, a time-out with 900 ms left is the service's failure,
        // and one with 250 ms left is the observation's.
        failed = deadline_cut ? RefusalReason::observe_timed_out : RefusalReason::service_unreadable;
        return Json();
    };
    const Json first_state = fetch(kStatePath);
    if (failed) return refusal(*failed);
    const Json loading_screen = fetch(kLoadingScreenPath);
    if (failed) return refusal(*failed);
    const Json second_state = fetch(kStatePath);
    if (failed) return refusal(*failed);
    // The last request may end slightly past the deadline, because its limit was rounded up.
    if (clock.monotonic_now() > deadline) return refusal(RefusalReason::observe_timed_out);

    // Other fields of the state may change between the reads; a change that matters to the
    // selection shows when both states are matched below.
    if (!same_at(first_state, second_state, "/state/appBuild") || !same_at(first_state, second_state, "/loadingStatus")) {
        return refusal(RefusalReason::unstable_between_reads);
    }
    live::lmu::SelectionOutcome first = registry.match_selection(loading_screen, first_state);
    if (auto* refused = std::get_if<live::lmu::SelectionRefusal>(&first)) return from_selection(std::move(*refused));
    live::lmu::SelectionOutcome second = registry.match_selection(loading_screen, second_state);
    if (auto* refused = std::get_if<live::lmu::SelectionRefusal>(&second)) return from_selection(std::move(*refused));
    const auto& a = std::get<SelectionMatch>(first);
    const auto& b = std::get<SelectionMatch>(second);
    if (a.car != b.car || a.track != b.track) return refusal(RefusalReason::unstable_between_reads);
    return a;
}

LmuSessionRules derive_session_rules(const std::optional<platform::HttpGetAnswer>& sessions,
                                     const std::optional<platform::HttpGetAnswer>& garage) {
    return LmuSessionRules{limits_policed(sessions), game_in_menus(garage)};
}

// The types are compared first because the library's own comparison treats 1 and 1.0 as equal. For
// objects, equal sizes and each key of one found in the other prove the same set of keys.
bool same_json(const Json& a, const Json& b) {
    if (a.type() != b.type()) return false;
    if (a.is_object()) {
        if (a.size() != b.size()) return false;
        for (const auto& [key, value] : a.items()) {
            const auto other = b.find(key);
            if (other == b.end() || !same_json(value, *other)) return false;
        }
        return true;
    }
    // Arrays must agree in length and order.
    if (a.is_array()) {
        return std::ranges::equal(a, b, [](const Json& x, const Json& y) { return same_json(x, y); });
    }
    return a == b;
}

// The state lives in this coroutine's frame, and the jobs refer to it; that holds because each job
// is awaited before the loop goes on.
core::async::Task<void> run_identity_observer(ObserverParts parts) {
    ObserverState state;
    while (true) {
        // Drains the channel and keeps the newest binding, so bindings that were replaced while a
        // cycle ran are not observed.
        std::optional<ProducerBinding> received;
        while (auto binding = parts.receiver.take()) received = std::move(binding);
        // The source has gone: nobody reads the slots any more.
        if (parts.receiver.closed()) co_return;
        // A repeat of the current binding starts no epoch, so it neither empties the slots nor
        // lifts a poisoned state. After a rejected binding there is no current one, and the same
        // binding sent again is tried again.
        if (received && (!state.current || state.current->binding != *received)) {
            auto job = [&state, &parts, &received] { start_epoch(state, parts, *received); };
            co_await core::async::run_blocking(parts.blocking, job);
        }
        if (state.current) co_await observe_cycle(state, parts);
        // The pause follows the work, so a cycle that took 300 ms begins its successor about 700
        // ms after its own start.
        co_await core::async::sleep_for(kObserverPeriod);
    }
}

// Both preconditions are tested before the channel and the task are made, so a failed start leaves
// no task running.
std::optional<live::lmu::IdentityLink> start_identity_observer(core::async::Runtime& runtime,
                                                               std::shared_ptr<core::Clock> clock) {
    const live::lmu::LmuContentRegistry* registry = live::lmu::content_registry();
    if (registry == nullptr) return std::nullopt;
    auto client = platform::HttpGetClient::create(kConnectTimeout, kRequestTimeout);
    if (!client) return std::nullopt;
    auto [sender, receiver] = live::lmu::binding_channel();
    auto identity = std::make_shared<live::lmu::LmuIdentitySlot>();
    auto rules = std::make_shared<live::lmu::SessionRulesSlot>();
    // The slots are copied here and moved into the link below, so the task and the source share
    // the same two objects.
    ObserverParts parts{std::move(receiver), identity, rules, LocalService(*client, lmu_service_port()), registry,
                        std::move(clock), runtime.blocking_executor()};
    core::async::spawn(runtime.executor(), "lmu_identity_observer", run_identity_observer(std::move(parts)));
    return live::lmu::IdentityLink{
        std::move(sender), std::move(identity), std::move(rules),
        std::make_shared<core::async::Mutex<std::optional<ProducerBinding>>>()};
}

}  // namespace zv::observation
