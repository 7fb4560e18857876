#include "shell/protocol.hpp"

namespace zv::shell {

namespace {

RequestError invalid(Json id, std::string_view detail) {
    return RequestError{std::move(id), "invalid request: " + std::string(detail)};
}

}  // namespace

std::expected<Request, RequestError> parse_request(std::string_view line) {
    core::JsonLimits limits;
    limits.max_bytes = kMaxRequestLine;
    auto parsed = core::parse_strict(line, limits);
    if (!parsed) return std::unexpected(invalid(nullptr, parsed.error().message));
    if (!parsed->is_object()) return std::unexpected(invalid(nullptr, "expected an object"));

    // Read the id first so that every later complaint can carry it.
    Json id = nullptr;
    if (auto it = parsed->find("id"); it != parsed->end()) {
        // The id comes back as written only when it has an exact form here: a
        // fraction or an integer past 64 bits would come back rounded, and the
        // client could not match its answer.
        if (!it->is_number_integer() && !it->is_string()) {
            return std::unexpected(invalid(nullptr, "`id` must be a string or an integer within 64 bits"));
        }
        id = *it;
    } else {
        return std::unexpected(invalid(nullptr, "missing field `id`"));
    }

    static constexpr std::string_view kFields[] = {"id", "cmd", "args", "window"};
    auto record = core::Record::read(*parsed, core::RecordShape{"request", kFields, 2, false});
    if (!record) return std::unexpected(invalid(id, record.error().message));

    Request request;
    request.id = std::move(id);
    auto command = record->get<std::string>("cmd");
    if (!command) return std::unexpected(invalid(request.id, "`cmd`: " + command.error().message));
    request.command = std::move(*command);
    if (const Json* args = record->find("args")) {
        if (!args->is_object()) {
            return std::unexpected(invalid(request.id, "`args`: " + core::invalid_type(*args, "an object").message));
        }
        request.args = *args;
    }
    auto window = record->get_optional<std::string>("window");
    if (!window) return std::unexpected(invalid(request.id, "`window`: " + window.error().message));
    if (*window) {
        request.window = std::move(**window);
        request.window_named = true;
    }
    return request;
}

namespace {

// `{"<first>":<a>,"<second>":<b>}` and the line break, written straight from
// the values: a reply can be a large tree, and building the line object
// around it would copy all of it first.
std::string two_member_line(std::string_view first, const Json& a, std::string_view second, const Json& b) {
    std::string out;
    bool none_yet = true;
    out += '{';
    core::append_json_key(out, none_yet, first);
    core::append_json(out, a);
    core::append_json_key(out, none_yet, second);
    core::append_json(out, b);
    out += "}\n";
    return out;
}

}  // namespace

std::string answer_line(const Json& id, const Answer& answer) {
    return two_member_line("id", id, answer.ok ? "ok" : "err", answer.value);
}

std::string event_line(std::string_view event, const Json& payload) {
    return two_member_line("event", Json(event), "payload", payload);
}

}  // namespace zv::shell
