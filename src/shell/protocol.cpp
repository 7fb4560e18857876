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
    if (*window) request.window = std::move(**window);
    return request;
}

std::string answer_line(const Json& id, const Answer& answer) {
    Json line = Json::object();
    line["id"] = id;
    line[answer.ok ? "ok" : "err"] = answer.value;
    return core::write_json(line) + "\n";
}

std::string event_line(std::string_view event, const Json& payload) {
    Json line = Json::object();
    line["event"] = event;
    line["payload"] = payload;
    return core::write_json(line) + "\n";
}

}  // namespace zv::shell
