#include "overlays/delivery/scene_window_host.hpp"

#include "core/json.hpp"

namespace zv::overlays {

std::string scene_trace_script(std::string_view batches_json) {
    // The array travels as a JSON string literal, parsed by the page.
    std::string script = "{const b=JSON.parse(";
    script += core::Json(std::string(batches_json)).dump();
    script += ");globalThis.__divuvedOverlayTrace=b[b.length-1];for(const x of b)globalThis.dispatchEvent("
              "new CustomEvent('divuved-overlay-trace',{detail:x}));}";
    return script;
}

std::string page_language(const std::optional<std::string>& language) { return language ? *language : "en"; }

}  // namespace zv::overlays
