// libFuzzer target for the reader of the panel texts an engineer answer
// stores, which the AI model wrote. Whatever the text, the reader answers
// without crashing; an accepted panel came from a JSON object or array whose
// tag names its form, and a refusal says why.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "core/json.hpp"
#include "engineer/panel_spec.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using zv::fuzz::require;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto panel = zv::engineer::read_panel_spec(text);
    if (!panel) {
        require(!panel.error().message.empty());
        return 0;
    }
    const auto parsed = zv::core::parse_strict(text);
    require(parsed.has_value() && (parsed->is_object() || parsed->is_array()));
    const auto& tag = parsed->is_object() ? (*parsed)["panel"] : (*parsed)[0];
    constexpr std::string_view kForms[] = {"selection", "telemetry", "presentational"};
    require(tag.is_string() && tag.get<std::string_view>() == kForms[panel->index()]);
    if (const auto* telemetry = std::get_if<zv::engineer::TelemetryPanel>(&*panel)) {
        const auto& selectors = parsed->is_object() ? (*parsed)["selectors"] : (*parsed)[3];
        require(selectors.size() == telemetry->selectors.size());
    }
    return 0;
}
