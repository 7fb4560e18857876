/*
 * Compares the scenes before and after an action, lists what changed, and turns a listed change
 * into JSON. scene_action_changes pairs scenes by id and uses session_changes and widget_changes
 * on scenes found on both sides; widget settings are compared as JSON by collect_differences. The
 * helpers append to one list, so the order of the calls is the order a reader gets. A change
 * copies the ids, names and values it needs and does not depend on the scene lists afterwards.
 */
#include "overlays/proposals/proposal_changes.hpp"

#include <algorithm>
#include <cmath>

namespace zv::overlays {

namespace {
namespace change_list {

using core::Json;

constexpr double kTolerance = 1e-9;

// The negated form makes NaN count as different, since a comparison with NaN is false. 0.6 and
// 0.6000000001 are 1e-10 apart and count as the same; 0.6 and 0.61 do not.
bool differs(double a, double b) { return !(std::fabs(a - b) < kTolerance); }

bool same_value(const Json& a, const Json& b) {
    if (a.is_number() && b.is_number()) return !differs(a.get<double>(), b.get<double>());
    // Numbers inside arrays and objects are compared without the tolerance here. For objects,
    // collect_differences goes on to compare the members one by one, with it.
    return a.type() == b.type() && a == b;
}

// The pointer leads into the caller's vector and is valid only while that vector is unchanged.
// Null means no scene has this id.
const readout::Scene* find_scene(const std::vector<readout::Scene>& scenes, const std::string& id) {
    const auto it = std::ranges::find(scenes, id, &readout::Scene::id);
    return it == scenes.end() ? nullptr : &*it;
}

// Widgets are matched by kind, not by an id of their own; the first of the kind is used.
const readout::Widget* find_widget(const readout::Scene& scene, readout::WidgetKind kind) {
    const auto it = std::ranges::find(scene.widgets, kind, &readout::Widget::kind);
    return it == scene.widgets.end() ? nullptr : &*it;
}

bool holds(const readout::Scene& scene, readout::SceneSessionKind kind) {
    return std::ranges::find(scene.assigned_session_kinds, kind) != scene.assigned_session_kinds.end();
}

ProposalChange scene_change(ProposalChangeKind kind, const readout::Scene& scene) {
    ProposalChange change;
    change.kind = kind;
    change.scene_id = scene.id;
    change.name = scene.name;
    return change;
}

// A session kind that another scene of the simulator took over now: its
// receiver tells the move.
bool taken_over(const readout::Scene& scene, readout::SceneSessionKind kind, const std::vector<readout::Scene>& before,
                const std::vector<readout::Scene>& after) {
    return std::ranges::any_of(after, [&](const readout::Scene& other) {
        if (other.id == scene.id || other.sim != scene.sim || !holds(other, kind)) return false;
        const readout::Scene* earlier = find_scene(before, other.id);
        // A scene that is new, or did not hold the kind before, has taken it over. One that held
        // it all along has not, so the loss is then reported.
        return earlier == nullptr || !holds(*earlier, kind);
    });
}

// If Practice moves from scene A to scene B, B gets SessionAssigned with from_scene A, and the
// loss in A is skipped through taken_over, so the move is told once.
void session_changes(const readout::Scene& now, const readout::Scene& was, const std::vector<readout::Scene>& before,
                     const std::vector<readout::Scene>& after, std::vector<ProposalChange>& out) {
    for (readout::SceneSessionKind kind : now.assigned_session_kinds) {
        if (holds(was, kind)) continue;
        ProposalChange change = scene_change(ProposalChangeKind::SessionAssigned, now);
        change.session = kind;
        // Searches the earlier scenes, so from_scene is the name the previous holder had then,
        // even if it has been renamed or deleted since.
        for (const readout::Scene& other : before) {
            if (other.id != now.id && other.sim == now.sim && holds(other, kind)) {
                change.from_scene = other.name;
                break;
            }
        }
        out.push_back(std::move(change));
    }
    for (readout::SceneSessionKind kind : was.assigned_session_kinds) {
        if (holds(now, kind) || taken_over(now, kind, before, after)) continue;
        ProposalChange change = scene_change(ProposalChangeKind::SessionUnassigned, now);
        change.session = kind;
        out.push_back(std::move(change));
    }
}

bool rects_equal(const readout::NormalizedRect& a, const readout::NormalizedRect& b) {
    return !differs(a.x, b.x) && !differs(a.y, b.y) && !differs(a.width, b.width) && !differs(a.height, b.height);
}

void widget_changes(const readout::Scene& scene, const readout::Widget& now, const readout::Widget& was, std::vector<ProposalChange>& out) {
    auto change = [&](ProposalChangeKind kind) {
        ProposalChange c = scene_change(kind, scene);
        c.widget = now.kind;
        return c;
    };
    if (now.enabled != was.enabled) {
        out.push_back(change(now.enabled ? ProposalChangeKind::WidgetShown : ProposalChangeKind::WidgetHidden));
    }
    const bool settings_same = readout::widget_settings_equal(now.settings, was.settings);
    if (rects_equal(now.rect, was.rect) && !differs(now.opacity, was.opacity) && now.size == was.size && settings_same) {
        return;
    }
    // Position and size are tested apart and can both be reported. Going from x 0.10, width 0.30
    // to x 0.12, width 0.28 keeps the right edge at 0.40 but gives WidgetMoved and WidgetResized.
    if (differs(now.rect.x, was.rect.x) || differs(now.rect.y, was.rect.y)) out.push_back(change(ProposalChangeKind::WidgetMoved));
    if (differs(now.rect.width, was.rect.width) || differs(now.rect.height, was.rect.height)) {
        out.push_back(change(ProposalChangeKind::WidgetResized));
    }
    if (differs(now.opacity, was.opacity)) {
        ProposalChange c = change(ProposalChangeKind::WidgetOpacity);
        c.from = was.opacity;
        c.to = now.opacity;
        out.push_back(std::move(c));
    }
    if (now.size != was.size) {
        ProposalChange c = change(ProposalChangeKind::WidgetTextSize);
        c.from = std::string(readout::codec::enum_name(was.size));
        c.to = std::string(readout::codec::enum_name(now.size));
        out.push_back(std::move(c));
    }
    if (settings_same) return;
    // The empty prefix marks the top level, where the settings' own kind key is skipped. The
    // earlier settings go first, so that from is the old value and to the new one.
    for (SettingDifference& d :
         diff_setting_values("", readout::widget_settings_to_value(was.settings), readout::widget_settings_to_value(now.settings))) {
        ProposalChange c = change(ProposalChangeKind::WidgetSetting);
        c.path = std::move(d.path);
        c.from = std::move(d.from);
        c.to = std::move(d.to);
        out.push_back(std::move(c));
    }
}

void collect_differences(std::string_view prefix, const Json& a, const Json& b, bool top,
                         std::vector<SettingDifference>& out) {
    if (same_value(a, b)) return;
    // When either side is not an object, both values are reported whole, so an array with one
    // changed element appears as two full arrays.
    if (!(a.is_object() && b.is_object())) {
        out.push_back(SettingDifference{std::string(prefix), a, b});
        return;
    }
    std::vector<std::string> keys;
    for (const auto& [key, value] : a.items()) keys.push_back(key);
    for (const auto& [key, value] : b.items()) keys.push_back(key);
    // Keys of both sides are merged so that added and removed ones are seen. std::unique drops
    // only neighbouring duplicates, hence the sort, which also fixes the order of the entries.
    std::ranges::sort(keys);
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    // Used for a key that one side lacks, so a missing key and an explicit null count as equal.
    const Json null;
    for (const std::string& key : keys) {
        if (top && key == "kind") continue;
        const auto ia = a.find(key);
        const auto ib = b.find(key);
        // Comparing {"columns":{"gap":true}} with {"columns":{"gap":false}} gives one entry with
        // the path columns.gap, from true to false.
        const std::string path = prefix.empty() ? key : std::string(prefix) + "." + key;
        collect_differences(path, ia == a.end() ? null : *ia, ib == b.end() ? null : *ib, false, out);
    }
}

}  // namespace change_list
}  // namespace


// A non-empty prefix is put before the paths and also turns off the skipping of the kind key.
std::vector<SettingDifference> diff_setting_values(std::string_view prefix, const Json& a, const Json& b) {
    using namespace change_list;
    std::vector<SettingDifference> out;
    collect_differences(prefix, a, b, prefix.empty(), out);
    return out;
}

std::vector<ProposalChange> scene_action_changes(const std::vector<readout::Scene>& before, bool enabled_before,
                                                 const std::vector<readout::Scene>& after, bool enabled_after,
                                                 const readout::SceneAction& action) {
    using namespace change_list;
    std::vector<ProposalChange> out;
    if (enabled_before != enabled_after) {
        ProposalChange overlays;
        overlays.kind = enabled_after ? ProposalChangeKind::OverlaysOn : ProposalChangeKind::OverlaysOff;
        out.push_back(std::move(overlays));
    }
    // Deleted scenes need a pass of their own, as the loop below walks the scenes that exist
    // afterwards.
    for (const readout::Scene& was : before) {
        if (find_scene(after, was.id) == nullptr) out.push_back(scene_change(ProposalChangeKind::SceneDeleted, was));
    }
    const auto* recommended = std::get_if<readout::scene_action::ApplyRecommended>(&action);
    for (const readout::Scene& now : after) {
        const readout::Scene* was = find_scene(before, now.id);
        if (was == nullptr) {
            ProposalChange created = scene_change(ProposalChangeKind::SceneCreated, now);
            created.sim = now.sim;
            out.push_back(std::move(created));
            // There is nothing earlier to compare with, and was is dereferenced below, so a new
            // scene gets just this entry.
            continue;
        }
        if (now.name != was->name) {
            ProposalChange renamed = scene_change(ProposalChangeKind::SceneRenamed, now);
            renamed.from = was->name;
            renamed.to = now.name;
            out.push_back(std::move(renamed));
        }
        session_changes(now, *was, before, after, out);
        // For the scene that got the recommended layout, one LayoutReplaced takes the place of
        // entries per widget. If the layout came out the same there is no entry, and the widget
        // comparison is still skipped.
        if (recommended != nullptr && recommended->id == now.id) {
            if (!readout::widget_layout_equal(now.widgets, was->widgets) || now.widgets.size() != was->widgets.size()) {
                ProposalChange replaced = scene_change(ProposalChangeKind::LayoutReplaced, now);
                replaced.session = recommended->session;
                out.push_back(std::move(replaced));
            }
            continue;
        }
        for (const readout::Widget& widget : now.widgets) {
            if (const readout::Widget* earlier = find_widget(*was, widget.kind)) widget_changes(now, widget, *earlier, out);
        }
    }
    return out;
}

Json proposal_change_json(const ProposalChange& change) {
    using namespace change_list;
    Json out = Json::object();
    // The enum's value is the index, so proposal_change_names must follow the order of
    // ProposalChangeKind.
    out["change"] = std::string(proposal_change_names[static_cast<std::size_t>(change.kind)]);
    using K = ProposalChangeKind;
    if (change.kind == K::OverlaysOn || change.kind == K::OverlaysOff) return out;
    out["sceneId"] = change.scene_id;
    // A rename carries from and to in place of name, so it returns before name is written.
    if (change.kind == K::SceneRenamed) {
        out["from"] = change.from;
        out["to"] = change.to;
        return out;
    }
    out["name"] = change.name;
    switch (change.kind) {
        case K::SceneCreated:
            // scene_action_changes sets sim for this kind; the fallback covers a change built
            // without one.
            out["sim"] = std::string(core::simulator_kind_text(change.sim.value_or(SimulatorKind::iracing)));
            break;
        case K::SessionAssigned:
        case K::SessionUnassigned:
        case K::LayoutReplaced:
            out["session"] = std::string(readout::scene_session_kind_text(change.session.value_or(readout::SceneSessionKind::Practice)));
            if (change.kind == K::SessionAssigned) out["fromScene"] = core::optional_json(change.from_scene);
            break;
        case K::SceneDeleted: break;
        // Takes the widget kinds together, so a new change about a whole scene needs its own case
        // above, or it is written with a widget key. Moves and resizes name the widget but carry
        // no values.
        default:
            out["widget"] = std::string(readout::widget_kind_name(change.widget.value_or(readout::WidgetKind::EngineerCard)));
            if (change.kind == K::WidgetSetting) out["path"] = change.path;
            if (change.kind == K::WidgetOpacity || change.kind == K::WidgetTextSize || change.kind == K::WidgetSetting) {
                out["from"] = change.from;
                out["to"] = change.to;
            }
            break;
    }
    return out;
}

}  // namespace zv::overlays
