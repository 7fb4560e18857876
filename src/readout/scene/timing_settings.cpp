/*
 * Deletes retired keys from a widget's settings object by scanning a table of kind and key pairs;
 * the strict record reader would refuse such keys as unknown fields.
 */
#include "readout/scene/timing_settings.hpp"

#include <array>
#include <string_view>
#include <utility>

namespace zv::readout {

namespace {

struct RetiredKey {
    WidgetKind kind;
    std::string_view key;
};

constexpr std::array<RetiredKey, 5> retired_keys = {{
    {WidgetKind::SessionProgram, "autoAdvance"},
    {WidgetKind::Relative, "rowsEachSide"},
    {WidgetKind::ClassRelative, "rowsEachSide"},
    {WidgetKind::Standings, "windowAroundMe"},
    {WidgetKind::Standings, "maxRows"},
}};

}  // namespace

bool strip_retired_widget_keys(WidgetKind kind, core::Json& settings) {
    if (!settings.is_object()) return false;
    bool removed = false;
    // The scan goes on after a hit, since one kind can have several rows, as Standings does.
    for (const auto& row : retired_keys) {
        if (row.kind == kind && settings.erase(std::string(row.key)) > 0) removed = true;
    }
    return removed;
}

}  // namespace zv::readout
