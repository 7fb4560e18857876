#include "app/command_doc.hpp"

namespace zv::app {

namespace {

std::string_view trim(std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    return text;
}

// Splits at commas outside braces and brackets, so that a shape's own members stay together.
std::vector<std::string_view> split_list(std::string_view text) {
    std::vector<std::string_view> items;
    int depth = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '{' || c == '[') ++depth;
        if (c == '}' || c == ']') --depth;
        if (c == ',' && depth == 0) {
            items.push_back(trim(text.substr(start, i - start)));
            start = i + 1;
        }
    }
    if (auto last = trim(text.substr(start)); !last.empty()) items.push_back(last);
    return items;
}

}  // namespace

std::expected<std::vector<CommandArgument>, std::string> command_arguments(const CommandDoc& doc) {
    std::vector<CommandArgument> args;
    for (std::string_view item : split_list(doc.args)) {
        const auto colon = item.find(':');
        std::string_view name = trim(item.substr(0, colon));
        const std::string_view type = colon == std::string_view::npos ? std::string_view() : trim(item.substr(colon + 1));
        CommandArgument arg;
        if (name.ends_with('?')) {
            arg.required = false;
            name.remove_suffix(1);
        }
        if (name.empty() || type.empty()) return std::unexpected("not \"name: type\": \"" + std::string(item) + "\"");
        arg.name = std::string(name);
        arg.type = std::string(type);
        args.push_back(std::move(arg));
    }
    return args;
}

std::vector<std::string_view> command_events(const CommandDoc& doc) { return split_list(doc.events); }

}  // namespace zv::app
