/*
 * Turns the front end's native voice calls into JSON answers: a reader decodes the invocation into
 * an argument struct, and a body takes that struct, finds the host and builds the reply. The query
 * bodies copy published state or read the message book. The others end in submit_voice_request,
 * which compares context generations once more and offers one request to the host's channel. That
 * generation ties a call to the binding its caller saw, so a body that checks it early does so to
 * refuse a stale call before causing side effects. The table near the end joins each command name
 * to its reader and body.
 */
#include "voice/voice_commands.hpp"

#include "core/try.hpp"
#include "readout/voice_native_host.hpp"

#include "voice/model_commands.hpp"
#include "voice/preference_files.hpp"
#include "voice/voice_host.hpp"
#include "voice/voice_json.hpp"

#include <array>
#include <chrono>
#include <set>
#include <utility>
#include <variant>

namespace zv::voice {

// One unity unit holds several command files: the helpers keep to a namespace of their own.
namespace {
namespace gate {

using core::Json;
using ipc::ExecutionClass;
using ipc::Invocation;
using ipc::Reply;

Reply rejected(NativeVoiceError error) { return std::unexpected(voice_error_value(error)); }

// Success carries no data and becomes JSON null. For a command that submits a request, null means
// the request was queued, not that the host has carried it out.
Reply answered(std::expected<void, NativeVoiceError> outcome) {
    if (!outcome) return rejected(outcome.error());
    return Json(nullptr);
}

// A record written by the voice's own writers, as the front end receives it.
Reply record_reply(const std::string& text) { return Json::parse(text); }

// exact: a current generation equal to the expected one.
std::expected<void, NativeVoiceError> exact_context(const VoiceHost& host, std::uint64_t expected) {
    // The left side is an optional, and an empty one differs from every number, 0 included. A
    // missing binding is therefore reported here as context_changed, not as context_unavailable.
    if (current_context_generation(host) != expected) return std::unexpected(NativeVoiceError::context_changed);
    return {};
}

// optional: both absent, or both present and equal.
std::expected<void, NativeVoiceError> optional_context(const VoiceHost& host, std::optional<std::uint64_t> expected) {
    // Compares two optionals: none against none passes and 7 against 7 passes, while none against
    // 7 fails whichever side is empty.
    if (current_context_generation(host) != expected) return std::unexpected(NativeVoiceError::context_changed);
    return {};
}

// Picks the actions that submit_voice_request also holds to kRequestGenerationBound. An action
// type not named here skips that limit, so a new one has to be added if it needs the bound.
bool needs_request_bound(const VoiceHostAction& action) {
    return std::holds_alternative<ConfigureRequest>(action) || std::holds_alternative<PushToTalkRequest>(action) ||
           std::holds_alternative<DetectBindingRequest>(action);
}

// ---- arguments ----

struct NoArgs {};
struct Expected {
    std::uint64_t generation = 0;
};
// Keeps an absent generation apart from a generation of 0, because the two are compared
// differently with the current binding.
struct MaybeExpected {
    std::optional<std::uint64_t> generation;
};
struct ConfigureArgs {
    VoiceConfiguration configuration;
    std::uint64_t generation = 0;
};
struct PttArgs {
    bool down = false;
    std::uint64_t generation = 0;
};
struct MessagesArgs {
    std::vector<std::string> ids;
    std::uint64_t generation = 0;
};
struct ListenMessageArgs {
    std::string id;
    std::uint64_t generation = 0;
};

constexpr std::string_view kExpectedKey = "expectedContextGeneration";

std::expected<NoArgs, Json> read_no_args(const Invocation&) { return NoArgs{}; }

std::expected<Expected, Json> read_expected(const Invocation& inv) {
    return Expected{ZV_TRY(ipc::json_arg<std::uint64_t>(inv, kExpectedKey))};
}

std::expected<MaybeExpected, Json> read_maybe_expected(const Invocation& inv) {
    return MaybeExpected{ZV_TRY(ipc::json_arg<std::optional<std::uint64_t>>(inv, kExpectedKey))};
}

std::expected<ConfigureArgs, Json> read_configure(const Invocation& inv) {
    // The configuration is read before the generation, so when both are malformed the caller hears
    // about the configuration.
    auto configuration = ZV_TRY(ipc::record_arg(inv, "configuration", read_voice_configuration));
    const auto expected = ZV_TRY(read_expected(inv));
    return ConfigureArgs{std::move(configuration), expected.generation};
}

std::expected<PttArgs, Json> read_ptt(const Invocation& inv) {
    const auto down = ZV_TRY(ipc::json_arg<bool>(inv, "down"));
    const auto expected = ZV_TRY(read_expected(inv));
    return PttArgs{down, expected.generation};
}

std::expected<MessagesArgs, Json> read_messages(const Invocation& inv) {
    auto ids = ZV_TRY(ipc::json_arg<std::vector<std::string>>(inv, "messageIds"));
    const auto expected = ZV_TRY(read_expected(inv));
    return MessagesArgs{std::move(ids), expected.generation};
}

std::expected<ListenMessageArgs, Json> read_listen_message(const Invocation& inv) {
    auto id = ZV_TRY(ipc::json_arg<std::string>(inv, "messageId"));
    const auto expected = ZV_TRY(read_expected(inv));
    return ListenMessageArgs{std::move(id), expected.generation};
}

// ---- bodies ----

Reply get_state(VoiceCommandState& state, NoArgs&) {
    auto host = voice_host_of(state);
    if (!host) return rejected(host.error());
    // Marked before the read, even when the read fails: the host tells from it
    // whether the front end is watching.
    (*host)->blocks().state_poll_clock->mark((*host)->clock()->monotonic_now());
    // The snapshot can come back empty, which is answered as unavailable rather than as a default
    // state.
    const auto status = (*host)->snapshot_voice_state();
    if (!status) return rejected(NativeVoiceError::unavailable);
    std::string text;
    // A failed write is answered with the writer's own message as a JSON string, unlike the
    // refusals above, which carry a NativeVoiceError.
    if (auto written = write_native_voice_state(*status, text); !written) {
        return std::unexpected(Json(written.error().message));
    }
    return record_reply(text);
}

Reply get_delivery_state(VoiceCommandState& state, NoArgs&) {
    auto host = voice_host_of(state);
    if (!host) return rejected(host.error());
    // Unlike get_state, this leaves the poll clock alone, so asking for the delivery state does
    // not count as watching the voice state.
    const auto delivery = (*host)->snapshot_delivery_state();
    if (!delivery) return rejected(NativeVoiceError::unavailable);
    std::string text;
    write_native_voice_delivery_state(*delivery, text);
    return record_reply(text);
}

// A message found by the lookup, checked against what was asked for: none
// when the book has no such message.
std::expected<SharedVoiceMessage, NativeVoiceError> checked_message(const VoiceHost& host, std::uint64_t generation,
                                                                    const std::string& id) {
    // Dereferences live_host without a check, so callers run exact_context first: it fails when
    // there is no live host. A lookup error and a null message are both handed back unchanged, and
    // the caller must tell them apart.
    auto message = host.blocks().live_host->lookup_voice_message(generation, id);
    if (!message || !*message) return message;
    // The entry must carry the very id and generation asked for. A mismatch means the book and the
    // caller speak of different bindings, so it is refused rather than returned.
    if ((*message)->message_id != id || (*message)->binding_generation != generation) {
        return std::unexpected(NativeVoiceError::context_changed);
    }
    return message;
}

// Validates the whole request before touching the book, then collects the time left for each id.
// Ids that are unknown, expired or out of range are left out, so the answer can be shorter than
// the request and has to be matched by id, not by position.
Reply get_messages(VoiceCommandState& state, MessagesArgs& args) {
    auto host = voice_host_of(state);
    if (!host) return rejected(host.error());
    // Read once, so that the remaining times in one answer are all measured from the same instant.
    const auto now = (*host)->clock()->monotonic_now();
    if ((*host)->blocks().stop_flag->load()) return rejected(NativeVoiceError::unavailable);
    // Generation 0 is refused along with anything above 2^53 - 1. An empty id list passes and
    // yields an empty answer if the context holds.
    if (args.ids.size() > kMaxMessageIds || args.generation == 0 || args.generation > kMaxMessagesGeneration) {
        return rejected(NativeVoiceError::invalid_configuration);
    }
    // Holds views into args.ids, so that vector must not change while the set is in use.
    std::set<std::string_view> seen;
    for (const auto& id : args.ids) {
        // insert reports false for an id already seen, so a single duplicate rejects the whole
        // call instead of being answered twice.
        if (!readout::is_canonical_callout_id(id) || !seen.insert(id).second) return rejected(NativeVoiceError::invalid_configuration);
    }
    if (auto context = exact_context(**host, args.generation); !context) return rejected(context.error());

    NativeVoiceMessages listed{.context_generation = args.generation, .messages = {}};
    for (const auto& id : args.ids) {
        auto message = checked_message(**host, args.generation, id);
        if (!message) {
            // A message past its time is no failure of the call: it is skipped and the rest are
            // still answered. Other lookup errors end the call.
            if (message.error() == NativeVoiceError::deadline) continue;
            return rejected(message.error());
        }
        if (!*message) continue;
        // A creation time later than the instant read at the start does not fit the view this
        // answer is built on, so the call is refused and nothing partial is returned.
        if ((*message)->created_at > now) return rejected(NativeVoiceError::context_changed);
        // The cast drops fractions of a millisecond: 1.9 ms left becomes 1 and is listed, while
        // 0.9 ms becomes 0 and is left out by the next check.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>((*message)->deadline - now).count();
        // Keeps 1 to 120000 inclusive. Because negative values fail here, the conversion to an
        // unsigned number below cannot wrap.
        if (left >= 1 && left <= kMaxRemainingMs) {
            listed.messages.push_back({id, static_cast<std::uint64_t>(left)});
        }
    }
    // The binding may have moved on while the book was read.
    if (auto context = exact_context(**host, args.generation); !context) return rejected(context.error());
    std::string text;
    write_native_voice_messages(listed, text);
    return record_reply(text);
}

Reply configure(VoiceCommandState& state, ConfigureArgs& args) {
    // A model is never swapped under a voice being configured.
    if (state.model_jobs->state().busy) return rejected(NativeVoiceError::busy);
    auto host = voice_host_of(state);
    if (!host) return rejected(host.error());
    // The binding is validated before the generation is compared, so a call with both wrong is
    // refused as invalid_configuration.
    if (validate_voice_binding(args.configuration) != kNoVoiceError) {
        return rejected(NativeVoiceError::invalid_configuration);
    }
    if (auto context = exact_context(**host, args.generation); !context) return rejected(context.error());
    // Placed after the checks, so a refused configuration leaves a running capture alone. From
    // here on the capture is told to stop, even if the channel then turns the request away.
    stop_voice_listening(**host);
    return answered(
        submit_voice_request(**host, ConfigureRequest{std::move(args.configuration)}, true, args.generation, false));
}

// The commands that may run without a voice context: an optional check,
// listening stopped, then the request.
template <class Action>
Reply without_context(VoiceCommandState& state, MaybeExpected& args) {
    auto host = voice_host_of(state);
    if (!host) return rejected(host.error());
    if (auto context = optional_context(**host, args.generation); !context) return rejected(context.error());
    stop_voice_listening(**host);
    // Passing true for allow_without_context waives only the need for a binding, not the match. If
    // the caller sent no generation while the binding is at 7, the call still ends in
    // context_changed.
    return answered(submit_voice_request(**host, Action{}, args.generation.has_value(), args.generation.value_or(0),
                                         true));
}

// Neither checks the generation early nor stops listening: there is no side effect to protect
// here, and submit_voice_request makes the comparison itself.
Reply set_ptt(VoiceCommandState& state, PttArgs& args) {
    auto host = voice_host_of(state);
    if (!host) return rejected(host.error());
    return answered(submit_voice_request(**host, PushToTalkRequest{args.down}, true, args.generation, false));
}

// The requests that need the context: `Exact` checks it before the request,
// `StopsListening` stops a capture first.
template <class Action, bool Exact, bool StopsListening>
Reply in_context(VoiceCommandState& state, Expected& args) {
    auto host = voice_host_of(state);
    if (!host) return rejected(host.error());
    // With Exact off, a stale generation is still refused inside submit_voice_request. The early
    // check matters when StopsListening is on, because without it a stale call would stop the
    // current capture before being refused.
    if constexpr (Exact) {
        if (auto context = exact_context(**host, args.generation); !context) return rejected(context.error());
    }
    if constexpr (StopsListening) stop_voice_listening(**host);
    return answered(submit_voice_request(**host, Action{}, true, args.generation, false));
}

Reply listen_message(VoiceCommandState& state, ListenMessageArgs& args) {
    auto host = voice_host_of(state);
    if (!host) return rejected(host.error());
    // The checks run from cheapest to dearest: the form of the id, the context, then the book.
    // exact_context also has to precede checked_message, which relies on a live host being there.
    if (!readout::is_canonical_callout_id(args.id)) return rejected(NativeVoiceError::invalid_configuration);
    if (auto context = exact_context(**host, args.generation); !context) return rejected(context.error());
    auto message = checked_message(**host, args.generation, args.id);
    if (!message) return rejected(message.error());
    // An id the book does not know is an error here, whereas get_messages simply omits it.
    if (!*message) return rejected(NativeVoiceError::context_unavailable);
    // A deadline equal to the current time already counts as passed.
    if ((*message)->deadline <= (*host)->clock()->monotonic_now()) return rejected(NativeVoiceError::deadline);
    // The id is moved only now, after its last use in the lookup above.
    return answered(submit_voice_request(**host, ListenMessageRequest{std::move(args.id)}, true, args.generation,
                                         false));
}

// ---- entries ----

// None of them waits: each runs to completion where the shell delivers it.
template <class Args, auto Read, auto Body>
void voice_in_place(VoiceServices& services, Invocation&& inv) {
    // Reader and body are template arguments, so each row gets a plain function of its own. The
    // VoiceCall made by the first lambda brings the state and the decoded arguments to the second.
    ipc::answer_in_place(
        std::move(inv), [&services](const Invocation& call) { return decode_voice_call<Args>(services, call, Read); },
        [](VoiceCall<Args>& call, Invocation&) { return Body(*call.state, call.args); });
}

constexpr auto kVoiceOwner = ipc::CommandOwner::native_deck;
constexpr std::string_view kNullAnswer = "null; rejects with a NativeVoiceError code string";
constexpr std::string_view kExpectedArg = "expectedContextGeneration: u64";
constexpr std::string_view kMaybeExpectedArg = "expectedContextGeneration?: u64";

using Row = ipc::CommandRowOf<VoiceServices>;

// The Args type in each row must be what its reader returns and its body takes, or the row does
// not compile. The size is written out, so it has to grow with each added row.
const std::array<Row, 11> kVoiceRows = {{
    {"get_native_voice_state", kVoiceOwner, ExecutionClass::in_place, voice_in_place<NoArgs, read_no_args, get_state>,
     {.summary = "The native voice's published state; marks that the front end is watching.",
      .answer = "NativeVoiceState; rejects with a NativeVoiceError code string"}},
    {"get_native_voice_delivery_state", kVoiceOwner, ExecutionClass::in_place,
     voice_in_place<NoArgs, read_no_args, get_delivery_state>,
     {.summary = "The bookkeeping of proactive voice messages.",
      .answer = "NativeVoiceDeliveryState; rejects with a NativeVoiceError code string"}},
    {"get_native_voice_messages", kVoiceOwner, ExecutionClass::in_place, voice_in_place<MessagesArgs, read_messages, get_messages>,
     {.summary = "The time left of up to 64 proactive voice messages of the current voice binding.",
      .args = "messageIds: string[], expectedContextGeneration: u64",
      .answer = "NativeVoiceMessages; rejects with a NativeVoiceError code string"}},
    {"configure_native_voice", kVoiceOwner, ExecutionClass::in_place, voice_in_place<ConfigureArgs, read_configure, configure>,
     {.summary = "Applies a push-to-talk voice configuration on the voice host.",
      .args = "configuration: VoiceConfiguration, expectedContextGeneration: u64",
      .answer = kNullAnswer}},
    {"disable_native_voice", kVoiceOwner, ExecutionClass::in_place,
     voice_in_place<MaybeExpected, read_maybe_expected, without_context<DisableRequest>>,
     {.summary = "Switches the native voice off.", .args = kMaybeExpectedArg, .answer = kNullAnswer}},
    {"set_native_voice_ptt", kVoiceOwner, ExecutionClass::in_place, voice_in_place<PttArgs, read_ptt, set_ptt>,
     {.summary = "Presses or releases the on-screen push-to-talk.",
      .args = "down: bool, expectedContextGeneration: u64",
      .answer = kNullAnswer}},
    {"detect_native_voice_binding", kVoiceOwner, ExecutionClass::in_place,
     voice_in_place<Expected, read_expected, in_context<DetectBindingRequest, true, true>>,
     {.summary = "Listens for the next control pressed, to offer it as the push-to-talk control.",
      .args = kExpectedArg,
      .answer = kNullAnswer}},
    {"cancel_native_voice", kVoiceOwner, ExecutionClass::in_place,
     voice_in_place<MaybeExpected, read_maybe_expected, without_context<CancelRequest>>,
     {.summary = "Cancels what the native voice is doing.", .args = kMaybeExpectedArg, .answer = kNullAnswer}},
    {"interrupt_native_voice", kVoiceOwner, ExecutionClass::in_place,
     voice_in_place<Expected, read_expected, in_context<InterruptRequest, true, false>>,
     {.summary = "Stops what the native voice is saying.", .args = kExpectedArg, .answer = kNullAnswer}},
    {"listen_native_voice_reply", kVoiceOwner, ExecutionClass::in_place,
     voice_in_place<Expected, read_expected, in_context<ListenReplyRequest, false, false>>,
     {.summary = "Speaks the engineer's last reply again.", .args = kExpectedArg, .answer = kNullAnswer}},
    {"listen_native_voice_message", kVoiceOwner, ExecutionClass::in_place,
     voice_in_place<ListenMessageArgs, read_listen_message, listen_message>,
     {.summary = "Speaks one proactive voice message of the current voice binding.",
      .args = "messageId: string, expectedContextGeneration: u64",
      .answer = kNullAnswer}},
}};

}  // namespace gate
}  // namespace

// Without a live host the answer is none, the same as for a live host without a binding, so
// callers need no separate null check.
std::optional<std::uint64_t> current_context_generation(const VoiceHost& host) {
    const auto& live = host.blocks().live_host;
    if (!live) return std::nullopt;
    return voice_binding_generation(*live);
}

std::expected<void, NativeVoiceError> submit_voice_request(VoiceHost& host, VoiceHostAction action, bool has_expected,
                                                           std::uint64_t expected, bool allow_without_context) {
    if (host.blocks().stop_flag->load()) return std::unexpected(NativeVoiceError::unavailable);
    const auto current = current_context_generation(host);
    const std::optional<std::uint64_t> wanted = has_expected ? std::optional(expected) : std::nullopt;
    // Without has_expected, only the absence of a binding matches. Expected 7 against current 8
    // fails, and so does nothing expected against 7, even when allow_without_context is set.
    if (wanted != current) return std::unexpected(NativeVoiceError::context_changed);
    if (!allow_without_context) {
        // Reached with no binding only if the caller expected none either, since the comparison
        // above has already refused every mismatch.
        if (!current) return std::unexpected(NativeVoiceError::context_unavailable);
        if (gate::needs_request_bound(action) && *current >= kRequestGenerationBound) {
            return std::unexpected(NativeVoiceError::context_unavailable);
        }
    }
    // The request takes along the generation it was accepted under, because the binding can change
    // between this check and the moment the host handles the request.
    const SeenContext seen{current.has_value(), current.value_or(0)};
    if (host.offer(VoiceHostRequest{std::move(action), seen}) != SendOutcome::sent) {
        return std::unexpected(NativeVoiceError::busy);
    }
    return {};
}

// Returns an empty list while there is no host, no readable status or no binding, so callers need
// not treat these cases as errors.
std::vector<PushToTalkControl> current_push_to_talk_control(const VoiceServices& services) {
    const auto state = services.host.get();
    if (!state || !state->host) return {};
    const auto status = state->host->blocks().voice_status->copy();
    if (!status || !status->binding) return {};
    // The outer braces make the vector and the inner ones its single control.
    return {{status->binding->device_stable_id, status->binding->control_id}};
}

std::span<const ipc::CommandRowOf<VoiceServices>> native_voice_command_rows() {
    // Built on the first call and kept for the life of the programme. The returned span points
    // into this vector, so a local or rebuilt one would leave callers with dangling rows.
    static const std::vector<gate::Row> rows = [] {
        std::vector<gate::Row> all(gate::kVoiceRows.begin(), gate::kVoiceRows.end());
        for (const auto& row : native_voice_model_command_rows()) all.push_back(row);
        return all;
    }();
    return rows;
}

}  // namespace zv::voice
