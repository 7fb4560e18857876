#pragma once

// A scene with every widget kind placed once, on a grid of six by four, with
// each kind's default settings, and the game window it is laid out over.
// Header only: the overlays tests and the overlay frame benches share it.

#include <vector>

#include "readout/scene/scene_document.hpp"
#include "overlays/delivery/sim_window_observer.hpp"
#include "readout/scene/widget_settings.hpp"

namespace zv::test_support {

inline std::vector<readout::Widget> every_kind_widgets() {
    std::vector<readout::Widget> widgets;
    for (std::size_t i = 0; i < readout::widget_kind_count; ++i) {
        readout::Widget w;
        w.kind = static_cast<readout::WidgetKind>(i);
        w.enabled = true;
        w.rect = {static_cast<double>(i % 6) / 6.0, static_cast<double>(i / 6) / 4.0, 1.0 / 6.0, 0.25};
        w.settings = readout::default_widget_settings(w.kind);
        widgets.push_back(std::move(w));
    }
    return widgets;
}

// A full-HD iRacing window in front.
inline overlays::SimWindowObservation full_hd_game_window() {
    overlays::SimWindowObservation o;
    o.monitorName = "Xvfb-0";
    o.width = 1920;
    o.height = 1080;
    o.sim = core::SimulatorKind::iracing;
    return o;
}

}  // namespace zv::test_support
