#pragma once

// The Le Mans Ultimate identity observer: a task on the shared runtime that,
// for the game process the live source reads, asks the game's local web
// service which car and track are selected and loaded, resolves them against
// the content registry and leaves the result in the source's identity slot; it
// also reads two session rules into the rules slot. It trusts only answers of
// the same game process: the process must still run with the same creation
// time and own the only IPv4 listener on the service's port.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/async.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "live/lmu/content_registry.hpp"
#include "live/lmu/identity.hpp"
#include "platform/http_get.hpp"

namespace zv::observation {

// The service's port: the environment variable when it holds a port number
// (how tests point the observer at a stand-in), else the game's own.
inline constexpr std::string_view kLmuServicePortVariable = "ZARNEL_LMU_SERVICE_PORT";
inline constexpr std::uint16_t kLmuServicePort = 6397;
std::uint16_t lmu_service_port();

inline constexpr std::chrono::milliseconds kObserverPeriod{400};
inline constexpr std::chrono::milliseconds kObservationBudget{900};
inline constexpr std::chrono::milliseconds kRulesBudget{300};
inline constexpr std::chrono::seconds kRulesPeriod{3};
inline constexpr std::chrono::milliseconds kConnectTimeout{200};
inline constexpr std::chrono::milliseconds kRequestTimeout{600};
inline constexpr std::size_t kNavigationBodyCap = 65'536;
inline constexpr std::size_t kRulesBodyCap = 262'144;
inline constexpr std::size_t kMaxListenerRows = 10'000;

enum class RefusalReason : std::uint8_t {
    producer_not_bound,
    process_lease_invalid,
    observe_timed_out,
    service_unreadable,
    unstable_between_reads,
    changed_without_new_epoch,
    service_answer_unusable,
    selection_not_in_registry,
    selection_not_loaded,
};

std::string_view refusal_reason_text(RefusalReason reason);

struct IdentityRefusal {
    RefusalReason reason = RefusalReason::service_unreadable;
    // The content registry's refusal, for the three reasons it gives; its
    // `which`, `car`, `track` and `layout` for selection_not_in_registry.
    live::lmu::SelectionRefusal selection;
};

using ObservationOutcome = std::variant<live::lmu::SelectionMatch, IdentityRefusal>;

// The game process of an accepted binding.
struct ProcessLease {
    std::uint32_t process_id = 0;
    std::uint64_t creation_time = 0;
};

// The process still runs with the lease's creation time and owns the only
// IPv4 listener on `port`, on 0.0.0.0 or 127.0.0.1.
bool process_lease_valid(const ProcessLease& lease, std::uint16_t port);

enum class FetchFailure : std::uint8_t { unreadable, timed_out };

// The game's local web service on 127.0.0.1.
class LocalService {
public:
    LocalService(platform::HttpGetClient client, std::uint16_t port);

    std::uint16_t port() const { return port_; }

    // A 2xx answer within the navigation cap that parses as JSON.
    std::expected<core::Json, FetchFailure> fetch_local_json(std::string_view path,
                                                             std::chrono::milliseconds limit) const;
    // The answer within the rules budget; its body absent when it could not be
    // read or exceeds the rules cap; none for a transport failure or time-out.
    std::optional<platform::HttpGetAnswer> fetch_rules_json(std::string_view path) const;

    // The three navigation requests, all within the observation budget from `start`.
    ObservationOutcome observe(const live::lmu::LmuContentRegistry& registry, core::MonotonicTime start,
                               const core::Clock& clock) const;

private:
    platform::HttpGetClient client_;
    std::uint16_t port_;
    std::string base_;
};

// The rules from the answers of "/rest/sessions" and "/rest/garage/summary".
live::lmu::LmuSessionRules derive_session_rules(const std::optional<platform::HttpGetAnswer>& sessions,
                                                const std::optional<platform::HttpGetAnswer>& garage);

// JSON equality where numbers are equal only with the same kind (unsigned,
// negative integer, float) and value, and objects regardless of key order.
bool same_json(const core::Json& a, const core::Json& b);

struct ObserverParts {
    live::lmu::BindingReceiver receiver;
    std::shared_ptr<live::lmu::LmuIdentitySlot> identity;
    std::shared_ptr<live::lmu::SessionRulesSlot> rules;
    LocalService service;
    const live::lmu::LmuContentRegistry* registry = nullptr;
    std::shared_ptr<core::Clock> clock;
    core::async::Executor blocking;
};

// Observes every 400 ms until the source drops its end of the binding channel.
core::async::Task<void> run_identity_observer(ObserverParts parts);

// Starts an observer for a new Le Mans Ultimate source and returns the
// source's link to it; none when the content registry did not load or no HTTP
// client can be built (the source then keeps an empty identity). `clock` is
// the one the source compares the slots' stamps with.
std::optional<live::lmu::IdentityLink> start_identity_observer(core::async::Runtime& runtime,
                                                               std::shared_ptr<core::Clock> clock);

}  // namespace zv::observation
