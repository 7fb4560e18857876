/*
 * Registers the trace, samples and detail commands and adapts each invocation to its command body.
 * Trace and detail share one template, which decodes the request and then the options, while
 * samples takes a request alone. All three go through with_lap_read_services, which obtains the
 * services, runs the body and converts the reply. The command bodies themselves check the window
 * label passed to them.
 */
#include "commands/command_rows.hpp"

#include "core/try.hpp"
#include "history/history_read.hpp"
#include "history/lap_request.hpp"
#include "commands/history/lap_host.hpp"

#include <cstdint>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

namespace zv::commands::rows {

namespace {

constexpr CommandOwner kHistoryReadOwner = CommandOwner::analysis_reads;

// The detail command's options: absent or null read as none.
std::expected<std::optional<std::uint64_t>, Json> detail_options_arg(const Invocation& inv) {
    const auto it = inv.args.find("options");
    // Leaving early keeps "not given" apart from a given zero: no options yields an empty
    // optional, while an offset of 0 yields an optional holding 0.
    if (it == inv.args.end() || it->is_null()) return std::optional<std::uint64_t>{};
    auto offset = history::decode_history_detail_options(*it);
    // The error names the command and the argument, and carries the decoder's own message.
    if (!offset) return std::unexpected(invalid_argument(inv.command, "options", offset.error().message));
    return std::optional<std::uint64_t>(*offset);
}

// Has no branch for absent or null options, unlike detail_options_arg; record_arg and the decoder
// settle those.
std::expected<history::HistoryTraceWindow, Json> trace_options_arg(const Invocation& inv) {
    return record_arg(inv, "options", history::decode_history_trace_options);
}

// Takes the options type from the decoder's return type, so the two cannot drift apart:
// trace_options_arg gives HistoryTraceWindow, detail_options_arg gives
// std::optional<std::uint64_t>.
template <auto OptionsArg>
using HistoryOptionsOf = typename std::invoke_result_t<decltype(OptionsArg), const Invocation&>::value_type;

// The request, then the command's options.
template <auto OptionsArg>
std::expected<std::tuple<history::LapReadRequest, HistoryOptionsOf<OptionsArg>>, Json> request_and_options(
    const Invocation& call) {
    // The first failure returns at once, so when both arguments are bad the caller hears about the
    // request only.
    auto request = ZV_TRY(request_arg<history::decode_lap_read_request>(call));
    auto options = ZV_TRY(OptionsArg(call));
    return std::tuple(std::move(request), std::move(options));
}

// Runs `body(services)` with the call's lap read services.
template <class Body>
core::async::Task<Reply> with_lap_read_services(const CommandServices& services, Invocation& call, Body body) {
    // An error here becomes the reply without running `body`. `services` and `call` are
    // references, so the caller has to await this task while both are alive, as the handlers here
    // do.
    ZV_CO_TRY(auto reached, lap_read_services(services, call));
    auto reply = co_await body(std::move(reached));
    co_return to_reply(std::move(reply));
}

// A history command whose body takes its options after the request.
template <auto OptionsArg, auto Body>
void history_command_with_options(CommandServices& services, Invocation&& inv) {
    using Args = std::tuple<history::LapReadRequest, HistoryOptionsOf<OptionsArg>>;
    // The task keeps a reference to `services`, which must therefore outlive it; the decoded
    // arguments are handed to the task by value.
    spawn_command_task(std::move(inv), request_and_options<OptionsArg>,
                       [&services](Args args, Invocation& call) -> core::async::Task<Reply> {
                           // Borrowing `args` and `call` is sound only because this coroutine
                           // awaits the body before it returns. The body moves out of `args`, so
                           // it may run just once. Its `services` parameter hides the outer
                           // CommandServices of the same name.
                           auto body = [&call, &args](commands::LapReadServices services) {
                               return Body(call.window_label, std::move(std::get<0>(args)),
                                           std::move(std::get<1>(args)), std::move(services));
                           };
                           co_return co_await with_lap_read_services(services, call, std::move(body));
                       });
}

void get_divuved_history_trace(CommandServices& services, Invocation&& inv) {
    history_command_with_options<trace_options_arg, commands::get_divuved_history_trace_body>(services, std::move(inv));
}

void get_divuved_history_samples(CommandServices& services, Invocation&& inv) {
    // With no options to decode, this command skips the tuple and the template but follows the
    // same path: the request lives in the coroutine's frame and is moved into the body on its
    // single run.
    spawn_command_task(std::move(inv), request_arg<history::decode_lap_read_request>,
                       [&services](history::LapReadRequest request, Invocation& call) -> core::async::Task<Reply> {
                           auto body = [&call, &request](commands::LapReadServices services) {
                               return commands::get_divuved_history_samples_body(
                                   call.window_label, std::move(request), std::move(services));
                           };
                           co_return co_await with_lap_read_services(services, call, std::move(body));
                       });
}

void get_divuved_history_detail(CommandServices& services, Invocation&& inv) {
    history_command_with_options<detail_options_arg, commands::get_divuved_history_detail_body>(
        services, std::move(inv));
}

}  // namespace

// The `args` and `answer` texts are plain strings that nothing here checks against the decoders or
// the reply writers, so a change to either has to be made in both places. The detail row marks its
// options as optional, matching detail_options_arg.
std::vector<CommandRow> history_read_command_rows() {
    return {
        {"get_divuved_history_trace", kHistoryReadOwner, ExecutionClass::task, get_divuved_history_trace,
         {.summary = "One stored lap's speed, brake and throttle over a window of lap distance, thinned to a "
                     "number of points, with the evidence of how far the trace can be trusted.",
          .args = "request: LapReadRequest, options: HistoryTraceOptions {startFraction, endFraction, limit} or "
                  "[startFraction, endFraction, limit]",
          .answer = "HistoryTraceReply {descriptor, model, samples?, viewer?}; rejects with \"permissionDenied\", "
                    "\"busy\", \"invalidSelection\" or \"workspaceUnavailable\""}, kNeedsLapReads},
        {"get_divuved_history_samples", kHistoryReadOwner, ExecutionClass::task, get_divuved_history_samples,
         {.summary = "One stored lap's decoded sample document with its digests and sizes.",
          .args = "request: LapReadRequest",
          .answer = "HistorySamplesReply {descriptor, samples?}; rejects with \"permissionDenied\", \"busy\", "
                    "\"invalidSelection\" or \"workspaceUnavailable\""}, kNeedsLapReads},
        {"get_divuved_history_detail", kHistoryReadOwner, ExecutionClass::task, get_divuved_history_detail,
         {.summary = "One stored lap's descriptor, decoded sample document and viewer metadata in one reply.",
          .args = "request: LapReadRequest, options?: HistoryDetailOptions {inventoryOffset} or [inventoryOffset]",
          .answer = "HistoryDetailReply {descriptor, samples, viewer} (each of the two an object or null); rejects "
                    "with \"permissionDenied\", \"busy\", \"invalidSelection\" or \"workspaceUnavailable\""},
         kNeedsLapReads},
    };
}

}  // namespace zv::commands::rows
