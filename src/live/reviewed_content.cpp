/*
 * Passes the lookup straight to the lmu registry, keeping its header out of callers' includes.
 */
#include "live/reviewed_content.hpp"

#include "live/lmu/content_registry.hpp"

namespace zv::live {

// All three ids share one type, so swapped arguments still compile.
bool reviewed_content_contains(std::string_view car_id, std::string_view track_id, std::string_view layout_id) {
    return lmu::registry_contains(car_id, track_id, layout_id);
}

}  // namespace zv::live
