/*
 * Judges a request by planning its actions in order against a working copy of the current document
 * and applying every one that passes, so a later action sees what the earlier ones did. Planners
 * turn edits and placements into whole setWidget actions or give back one issue; the loop in
 * overlay_proposal_check does the applying and gathers changes, scene ids and issues. Overlap and
 * minimum size wait until all actions are applied, because a later action may clear them.
 * Preconditions on car location, note, action count, revision and display come first and end the
 * check with a single issue.
 */
#include "overlays/proposals/proposal_check.hpp"

#include "overlays/proposals/proposal_catalog.hpp"
#include "readout/scene/scene_repository.hpp"
#include "readout/scene/scene_validation.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace zv::overlays {

namespace {
namespace proposal_checks {

using core::Json;
using Code = ProposalIssueCode;

ProposalIssue issue(Code code) {
    ProposalIssue out;
    out.code = code;
    return out;
}

ProposalIssue issue(Code code, std::size_t action, std::optional<std::string> scene_id = {},
                    std::optional<readout::WidgetKind> widget = {}, std::optional<std::string> detail = {}) {
    ProposalIssue out = issue(code);
    out.action = action;
    out.scene_id = std::move(scene_id);
    out.widget = widget;
    out.detail = std::move(detail);
    return out;
}

// Counts every byte that does not have the bit form 10xxxxxx. "é" is 0xC3 0xA9 in UTF-8: the first
// byte counts, the second does not, which gives 1. Malformed text is counted the same way, not
// refused.
std::size_t scalar_count(std::string_view text) {
    // Continuation bytes are not characters of their own.
    return static_cast<std::size_t>(std::ranges::count_if(text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The pointer leads into the given vector, so it holds only until scenes are added, removed or
// moved. Planners look it up anew for every action. Null when no scene has the id.
readout::Scene* scene_in(std::vector<readout::Scene>& scenes, std::string_view id) {
    const auto it = std::ranges::find(scenes, id, &readout::Scene::id);
    return it == scenes.end() ? nullptr : &*it;
}

// A widget is found by its kind alone, so the kind serves as its key within a scene; with two of a
// kind the first would be used.
readout::Widget* widget_in(readout::Scene& scene, readout::WidgetKind kind) {
    const auto it = std::ranges::find(scene.widgets, kind, &readout::Widget::kind);
    return it == scene.widgets.end() ? nullptr : &*it;
}

// For these kinds the settings decide the width and height: plan_place refuses a size for them and
// takes only the position from a given rect.
bool settings_sized(readout::WidgetKind kind) {
    return kind == readout::WidgetKind::Pedals || kind == readout::WidgetKind::Trailing || kind == readout::WidgetKind::ReferenceLine;
}

// The limits are inclusive. The lower ones also keep the 80 pixel allowance in plan_place
// positive: the smallest display still leaves 240 by 120.
bool display_usable(DisplaySize d) { return d.width >= 320 && d.width <= 32768 && d.height >= 200 && d.height <= 32768; }

// What a planner needs for one action. It holds references, so it must not outlive the check's
// locals; planners read the working copy through it and leave the applying to the loop. The target
// is null when the request names no display.
struct Step {
    readout::SceneSettings& working;
    const SceneRequest& request;
    const ProposalContext& context;
    const PlacementDisplay* target;
    std::size_t index;
};

DisplaySize display_of(const Step& step, const readout::Scene& scene) {
    return scene_display_size(scene, step.target, step.context.displays);
}

// x and y kept, the size the one the settings give, inside the display.
readout::NormalizedRect sized_rect(double x, double y, PixelSize px, DisplaySize d) {
    const double w = static_cast<double>(d.width);
    const double h = static_cast<double>(d.height);
    // Pixels become fractions of the display, capped at its full size: 480 px on a 1920 px wide
    // display give 0.25, and 2400 px give 1 instead of 1.25.
    return normalized_rect_from_fractions(x, y, std::min(px.width, w) / w, std::min(px.height, h) / h);
}

// One setting path written into the settings' JSON form.
std::optional<ProposalIssue> write_setting(Json& value, std::string_view path, const Json& given, const Step& step,
                                           const readout::Scene& scene, readout::WidgetKind kind) {
    const std::string detail(path);
    auto fail = [&](Code code) { return issue(code, step.index, scene.id, kind, detail); };
    // A kind that is not offered is treated as having no settings, so its paths end as unknown
    // ones.
    const auto setting = widget_kind_offered(kind) ? find_catalog_setting(kind, path) : std::nullopt;
    if (!setting) return fail(Code::UnknownSetting);
    // A setting tied to one simulator is refused in a scene of another, even if its value would be
    // valid.
    if (setting->sim && *setting->sim != scene.sim) return fail(Code::NotApplicable);
    // The catalog's matched value is what gets written below, not the value as the request gave
    // it.
    const auto matched = catalog_value_match(*setting, given);
    if (!matched) return fail(Code::InvalidValue);
    // Trailing settings may come without their pedals part. It is filled in from the kind's
    // defaults first, because the walk at the end only follows keys that already exist and would
    // refuse a path into the missing part.
    if (kind == readout::WidgetKind::Trailing && !value.contains("pedals")) {
        const auto* trailing = readout::default_widget_settings(kind).get_if<readout::WidgetKind::Trailing>();
        std::string text;
        readout::codec::write_value(text, trailing->pedals);
        if (auto pedals = core::parse_strict(text)) value["pedals"] = std::move(*pedals);
    }
    // An offset has meaning only beside the source "reference"; with another source, or no target
    // object, it is refused and not stored unused.
    if (path == "target.offsetPct") {
        Json& target = value["target"];
        if (!target.is_object() || target.value("source", Json()) != Json("reference")) return fail(Code::NotApplicable);
        target["offsetPct"] = *matched;
        return std::nullopt;
    }
    // The whole target object is replaced so that its members fit the source. Switching to
    // "reference" keeps a numeric offset already there and otherwise starts at 0; switching to
    // "none" drops the offset.
    if (path == "target.source") {
        const Json current = value.contains("target") && value["target"].is_object() ? value["target"].value("offsetPct", Json()) : Json();
        if (*matched == Json("reference")) {
            value["target"] = Json{{"source", "reference"}, {"offsetPct", current.is_number() ? current : Json(0)}};
        } else {
            value["target"] = Json{{"source", "none"}};
        }
        return std::nullopt;
    }
    // Follows the dotted path one key at a time: for "a.b" it steps into "a", cuts the rest down
    // to "b", steps into that and stops because no dot is left. Every key must already be there,
    // so a path can replace a value but not add one.
    Json* at = &value;
    std::string_view rest = path;
    while (true) {
        const auto dot = rest.find('.');
        const std::string key(rest.substr(0, dot));
        if (!at->is_object() || !at->contains(key)) return fail(Code::UnknownSetting);
        at = &(*at)[key];
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    *at = *matched;
    return std::nullopt;
}

// Lays the requested fields over a copy of the current widget and returns the whole copy as a
// setWidget. Fields the edit leaves unset therefore keep their present values, including those set
// by earlier actions of the same request.
std::expected<readout::SceneAction, ProposalIssue> plan_edit(const EditWidget& edit, Step& step) {
    readout::Scene* scene = scene_in(step.working.scenes, edit.scene_id);
    readout::Widget* current = scene != nullptr ? widget_in(*scene, edit.kind) : nullptr;
    // An unknown scene and a scene without this widget both end here, since a null scene gives a
    // null widget.
    if (current == nullptr) return std::unexpected(issue(Code::NotFound, step.index, edit.scene_id));
    const bool no_settings = !edit.settings || edit.settings->empty();
    // A kind no longer offered may still be switched off, provided the edit does nothing else. An
    // unset enabled does not equal false, so leaving it out does not count as switching off.
    const bool only_off = edit.enabled == false && !edit.opacity && !edit.text_size;
    if (!(only_off && no_settings) && !widget_kind_offered(edit.kind)) {
        return std::unexpected(issue(Code::NotOffered, step.index, std::nullopt, edit.kind));
    }
    if (!edit.enabled && !edit.opacity && !edit.text_size && no_settings) {
        return std::unexpected(issue(Code::Empty, step.index, edit.scene_id, edit.kind));
    }
    readout::Widget widget = *current;
    if (edit.enabled) widget.enabled = *edit.enabled;
    if (edit.opacity) {
        const double o = *edit.opacity;
        // The small margin lets 0.6 and 1 through after rounding: 0.5999999995 passes and is
        // stored as it is, 0.59 is refused. The finite test is needed because NaN would slip past
        // both comparisons.
        if (!std::isfinite(o) || o < 0.599999999 || o > 1.000000001) {
            return std::unexpected(issue(Code::InvalidOpacity, step.index, edit.scene_id, edit.kind, "0.6..1"));
        }
        widget.opacity = o;
    }
    if (edit.text_size) {
        // These two kinds take no text size, so the field is refused instead of being ignored.
        if (edit.kind == readout::WidgetKind::Pedals || edit.kind == readout::WidgetKind::Trailing) {
            return std::unexpected(issue(Code::NotApplicable, step.index, edit.scene_id, edit.kind, "textSize"));
        }
        widget.size = *edit.text_size;
    }
    if (!no_settings) {
        // The source first: the offset depends on it.
        std::vector<std::string> paths;
        // The source is held back here and put in front after the sort. Sorting the others makes
        // the order of writing, and so the path named in a refusal, independent of the order in
        // the request.
        for (const auto& [path, value] : edit.settings->items()) {
            if (path != "target.source") paths.push_back(path);
        }
        std::ranges::sort(paths);
        // Example: the target's source is "none" and the edit gives source "reference" and offset
        // 5. The source is written first with offset 0, then the offset becomes 5. The other way
        // round the offset would be refused as not applicable.
        if (edit.settings->contains("target.source")) paths.insert(paths.begin(), "target.source");
        for (const std::string& path : paths) {
            // Every path makes a full round trip: settings to JSON, one value written, JSON read
            // back and validated. The settings must therefore be valid after each single path, not
            // just at the end, and a refusal can name the path that caused it.
            Json value = readout::widget_settings_to_value(widget.settings);
            if (auto refused = write_setting(value, path, (*edit.settings)[path], step, *scene, edit.kind)) {
                return std::unexpected(std::move(*refused));
            }
            auto read = readout::deserialize_widget_settings_value(value);
            // The result must still be settings of the same kind, and only a return of exactly 2
            // from the validation is accepted.
            if (!read || read->kind() != edit.kind || readout::validate_widget_settings(*read) != 2) {
                return std::unexpected(issue(Code::InvalidValue, step.index, edit.scene_id, edit.kind, path));
            }
            widget.settings = std::move(*read);
        }
    }
    // The rect is worked out again only if the settings really differ. An edit of opacity alone,
    // or one that writes the values already there, leaves position and size exactly as they were.
    if (!readout::widget_settings_equal(widget.settings, current->settings)) {
        if (const auto px = settings_sized_widget_size(widget, *scene, step.target, step.context.displays)) {
            widget.rect = sized_rect(widget.rect.x, widget.rect.y, *px, display_of(step, *scene));
        }
    }
    return readout::SceneAction(readout::scene_action::SetWidget{scene->id, std::move(widget)});
}

// Rects a placement has to avoid: the other widgets that are enabled at this point in the request.
// The widget's own kind is left out so that its old place does not block the new one. Moving a
// neighbour away in an earlier action frees its space, in a later one it does not.
std::vector<readout::NormalizedRect> obstacles_of(const readout::Scene& scene, readout::WidgetKind kind) {
    std::vector<readout::NormalizedRect> rects;
    for (const readout::Widget& other : scene.widgets) {
        if (other.kind != kind && other.enabled) rects.push_back(other.rect);
    }
    return rects;
}

// Puts a widget at a rect or an anchor and turns it on. Both branches want exactly one of the two;
// they differ in where the size comes from. Everything but the rect and the enabled flag is
// carried over from the current widget.
std::expected<readout::SceneAction, ProposalIssue> plan_place(const PlaceWidget& place, Step& step) {
    readout::Scene* scene = scene_in(step.working.scenes, place.scene_id);
    readout::Widget* current = scene != nullptr ? widget_in(*scene, place.kind) : nullptr;
    if (current == nullptr) return std::unexpected(issue(Code::NotFound, step.index, place.scene_id));
    // A kind that is not offered can be moved while it is shown, but cannot be brought back by
    // placing it.
    if (!widget_kind_offered(place.kind) && !current->enabled) {
        return std::unexpected(issue(Code::NotOffered, step.index, std::nullopt, place.kind));
    }
    auto fail = [&](Code code, std::optional<std::string> detail = {}) {
        return std::unexpected(issue(code, step.index, place.scene_id, place.kind, std::move(detail)));
    };
    const DisplaySize d = display_of(step, *scene);
    readout::Widget widget = *current;
    const auto obstacles = obstacles_of(*scene, place.kind);
    if (!settings_sized(place.kind)) {
        // Refuses a rect together with an anchor or size, and a request with neither rect nor
        // anchor. A size alone falls under the second case, since it only modifies an anchor.
        if ((place.rect && (place.anchor || place.size)) || (!place.rect && !place.anchor)) {
            return fail(Code::Invalid, "give either anchor (with an optional size) or rect");
        }
        if (place.rect) {
            if (!is_valid_normalized_rect(*place.rect)) return fail(Code::InvalidGeometry);
            widget.rect = snap_rect_to_display(*place.rect, d);
        } else {
            // The anchor path derives the new size from the current rect, so that rect has to be
            // valid too, not only the display.
            if (!display_usable(d) || !is_valid_normalized_rect(current->rect)) return fail(Code::InvalidGeometry);
            const auto px = anchored_widget_size(current->rect, place.size, d);
            if (!px) return fail(Code::InvalidGeometry);
            const auto placed = place_at_anchor(*place.anchor, *px, d, obstacles);
            if (!placed) return fail(Code::NoRoom);
            widget.rect = *placed;
        }
    } else {
        // Measured from the widget as it stands in the working copy, so a settings edit earlier in
        // the same request already counts towards the size. The result may be empty, which is
        // refused further down, after the clearer messages about the request's form.
        const auto px = settings_sized_widget_size(*current, *scene, step.target, step.context.displays);
        if (place.size) return fail(Code::Invalid, "this widget's size is its settings: give no size");
        if ((place.rect && place.anchor) || (!place.rect && !place.anchor)) {
            return fail(Code::Invalid, "give either anchor or rect");
        }
        if (!px) return fail(Code::InvalidGeometry);
        if (place.rect) {
            if (!is_valid_normalized_rect(*place.rect)) return fail(Code::InvalidGeometry);
            // Only x and y of the given rect are used; its width and height must be valid but give
            // way to the size from the settings.
            widget.rect = sized_rect(place.rect->x, place.rect->y, *px, d);
        } else {
            if (!std::isfinite(px->width) || !std::isfinite(px->height) || px->width <= 0 || px->height <= 0 ||
                !display_usable(d)) {
                return fail(Code::InvalidGeometry);
            }
            // Caps the size at 80 pixels less than the display in both directions before looking
            // for room. On 1920x1080 the limit is 1840x1000, so a 2000x300 widget is tried as
            // 1840x300.
            const PixelSize size{std::min(px->width, d.width - 80.0), std::min(px->height, d.height - 80.0)};
            const auto placed = place_at_anchor(*place.anchor, size, d, obstacles);
            if (!placed) return fail(Code::NoRoom);
            widget.rect = *placed;
        }
    }
    // Placing implies showing: a hidden widget becomes visible, which is why the rect is also
    // remembered for the final geometry check.
    widget.enabled = true;
    return readout::SceneAction(readout::scene_action::SetWidget{scene->id, std::move(widget)});
}

// Lets the store's own actions through unchanged, apart from the kinds refused here. Widget
// changes have to come as placeWidget or editWidget, because only those go through the planners
// above. Other faults are left to the store, which reports them when the action is applied.
std::expected<readout::SceneAction, ProposalIssue> plan_scene_action(const readout::SceneAction& action, Step& step) {
    namespace sa = readout::scene_action;
    auto refuse = [&](const std::string& id, std::string_view detail, std::optional<readout::WidgetKind> widget = {}) {
        return std::unexpected(issue(Code::Invalid, step.index, id, widget, std::string(detail)));
    };
    if (const auto* set = std::get_if<sa::SetWidget>(&action)) {
        return refuse(set->id, "setWidget is not offered: use placeWidget or editWidget", set->widget.kind);
    }
    if (const auto* clear = std::get_if<sa::ClearWidgets>(&action)) {
        return refuse(clear->id, "clearWidgets is not offered: use editWidget to turn widgets off");
    }
    if (const auto* description = std::get_if<sa::SetDescription>(&action)) {
        return refuse(description->id, "setDescription is not offered: the driver writes it in the editor");
    }
    if (const auto* text = std::get_if<sa::SetText>(&action)) {
        return refuse(text->id, "setText is not offered: the driver sets the text in the editor");
    }
    // Create and Duplicate bring the new scene's id with them. It is compared with the working
    // copy, so a second create with the same id in one request is refused as well.
    const std::string* taken = nullptr;
    if (const auto* create = std::get_if<sa::Create>(&action)) taken = &create->id;
    if (const auto* duplicate = std::get_if<sa::Duplicate>(&action)) taken = &duplicate->new_id;
    if (taken != nullptr && scene_in(step.working.scenes, *taken) != nullptr) {
        return std::unexpected(issue(Code::DuplicateId, step.index, *taken));
    }
    return action;
}

// Translates the store's refusals into issue codes. Statuses not listed become Unavailable,
// including Applied, so it is to be called only after a failure.
Code store_code(readout::SceneActionStatus status) {
    switch (status) {
        case readout::SceneActionStatus::Invalid: return Code::Invalid;
        case readout::SceneActionStatus::InvalidGeometry: return Code::InvalidGeometry;
        case readout::SceneActionStatus::RevisionConflict: return Code::Conflict;
        case readout::SceneActionStatus::NotFound: return Code::NotFound;
        case readout::SceneActionStatus::LastScene: return Code::LastScene;
        case readout::SceneActionStatus::SceneLimit: return Code::SceneLimit;
        case readout::SceneActionStatus::ConfirmationRequired: return Code::ConfirmationRequired;
        default: return Code::Unavailable;
    }
}

std::optional<std::string> named_id(const readout::SceneAction& action) {
    const std::string* id = readout::scene_action_target(action);
    return id == nullptr ? std::nullopt : std::optional<std::string>(*id);
}

// Names a placed widget by scene id and kind, not by pointer, because later actions may move, hide
// or delete it before the final check looks it up again.
struct Remembered {
    std::string scene_id;
    readout::WidgetKind kind;
};

// A setWidget that shows a widget where it was not shown before.
std::optional<Remembered> newly_placed(const readout::SceneAction& action, const std::vector<readout::Scene>& before) {
    const auto* set = std::get_if<readout::scene_action::SetWidget>(&action);
    if (set == nullptr || !set->widget.enabled) return std::nullopt;
    const auto scene = std::ranges::find(before, set->id, &readout::Scene::id);
    const readout::Widget* was = nullptr;
    if (scene != before.end()) {
        const auto it = std::ranges::find(scene->widgets, set->widget.kind, &readout::Widget::kind);
        if (it != scene->widgets.end()) was = &*it;
    }
    const auto& r = set->widget.rect;
    // Exact comparison is enough here: an edit that leaves the rect alone carries over the very
    // same numbers. Such an edit is not remembered, so changing the opacity of a widget that
    // already overlaps another is not refused for the overlap.
    if (was != nullptr && was->enabled && was->rect.x == r.x && was->rect.y == r.y && was->rect.width == r.width &&
        was->rect.height == r.height) {
        return std::nullopt;
    }
    return Remembered{set->id, set->widget.kind};
}

// Rounded for the message only; the size test itself gets the unrounded rect.
std::string pixels(double v) { return std::to_string(std::llround(v)); }

// Checks the remembered widgets in the finished working copy. If A is placed over B and a later
// action moves B away, nothing is reported. Overlaps between widgets that were not newly placed
// pass unmentioned, while two newly placed ones that overlap are reported from both sides.
ProposalIssues final_geometry(readout::SceneSettings& working, const std::vector<Remembered>& remembered, const Step& step) {
    ProposalIssues issues;
    for (const Remembered& r : remembered) {
        readout::Scene* scene = scene_in(working.scenes, r.scene_id);
        readout::Widget* widget = scene != nullptr ? widget_in(*scene, r.kind) : nullptr;
        // A widget placed earlier may since have been hidden, or its scene deleted; then there is
        // nothing left to measure.
        if (widget == nullptr || !widget->enabled) continue;
        const DisplaySize d = display_of(step, *scene);
        if (widget_too_small(r.kind, widget->rect, d)) {
            ProposalIssue small = issue(Code::BelowMinimumSize);
            small.scene_id = r.scene_id;
            small.widget = r.kind;
            // Example: a rect of 0.03 by 0.02 on 1920x1080 is 57.6 by 21.6 pixels and reads "58x22
            // px on 1920x1080, minimum 80x32".
            small.detail = pixels(widget->rect.width * d.width) + "x" + pixels(widget->rect.height * d.height) +
                           " px on " + std::to_string(d.width) + "x" + std::to_string(d.height) + ", minimum 80x32";
            issues.push_back(std::move(small));
        }
        for (const readout::Widget& other : scene->widgets) {
            if (other.kind == r.kind || !other.enabled || !rects_overlap(widget->rect, other.rect)) continue;
            ProposalIssue overlap = issue(Code::Overlaps);
            overlap.scene_id = r.scene_id;
            overlap.widget = r.kind;
            overlap.with = other.kind;
            issues.push_back(std::move(overlap));
        }
    }
    return issues;
}

}  // namespace proposal_checks
}  // namespace

std::optional<ProposalIssue> check_proposal_note(const std::optional<std::string>& note) {
    if (!note || proposal_checks::scalar_count(*note) <= kMaxProposalNoteChars) return std::nullopt;
    return proposal_checks::issue(ProposalIssueCode::NoteTooLong);
}

// The enum value is the index, so the name array must keep the order of the enumerators.
std::string_view car_location_name(CarLocation location) { return car_location_names[static_cast<std::size_t>(location)]; }

std::optional<ProposalIssue> car_location_issue(CarLocation location) {
    // Depends on the order of the enum: what stands after PitStall is refused, including Unknown,
    // the context's default. All of these share the code onTrack; the detail tells them apart, for
    // instance "liveOff".
    if (location <= CarLocation::PitStall) return std::nullopt;
    ProposalIssue out = proposal_checks::issue(ProposalIssueCode::OnTrack);
    out.detail = std::string(car_location_name(location));
    return out;
}

// Looks only at the scenes handed in. An edit or placement in a scene that the request itself
// creates finds no match here; the check's loop asks again against the working copy.
bool proposal_targets_lmu_scene(const SceneRequest& request, const std::vector<readout::Scene>& scenes) {
    auto lmu_scene = [&](const std::string& id) {
        const auto it = std::ranges::find(scenes, id, &readout::Scene::id);
        return it != scenes.end() && it->sim == SimulatorKind::lmu;
    };
    return std::ranges::any_of(request.actions, [&](const ProposalAction& action) {
        if (const auto* place = std::get_if<PlaceWidget>(&action)) return lmu_scene(place->scene_id);
        if (const auto* edit = std::get_if<EditWidget>(&action)) return lmu_scene(edit->scene_id);
        return readout::action_touches_lmu_scene(std::get<readout::SceneAction>(action), scenes);
    });
}

// The result is not a plain yes or no: 2 means an unknown scene, so callers have to compare with 1
// to learn that the layouts differ.
std::uint8_t recommended_layout_differs(const std::vector<readout::Scene>& scenes, std::string_view scene_id,
                                        readout::SceneSessionKind session) {
    const auto it = std::ranges::find(scenes, scene_id, &readout::Scene::id);
    if (it == scenes.end()) return 2;
    const auto recommended = readout::default_scene_widgets(it->sim, session);
    // The number of widgets is compared as well as the layout, so a scene counts as equal only if
    // both agree.
    return readout::widget_layout_equal(it->widgets, recommended) && it->widgets.size() == recommended.size() ? 0 : 1;
}

// Unset fields are left out instead of written as null. The code's name is found by enum value, so
// names and enumerators must stay in the same order.
Json proposal_issue_json(const ProposalIssue& issue) {
    Json out = Json::object();
    out["code"] = std::string(proposal_issue_code_names[static_cast<std::size_t>(issue.code)]);
    if (issue.action) out["action"] = *issue.action;
    if (issue.scene_id) out["sceneId"] = *issue.scene_id;
    if (issue.widget) out["widget"] = std::string(readout::widget_kind_name(*issue.widget));
    if (issue.with) out["with"] = std::string(readout::widget_kind_name(*issue.with));
    if (issue.detail) out["detail"] = *issue.detail;
    return out;
}

Json proposal_issues_json(const ProposalIssues& issues) {
    Json out = Json::array();
    for (const ProposalIssue& issue : issues) out.push_back(proposal_issue_json(issue));
    return out;
}

std::expected<ProposalPlan, ProposalIssues> overlay_proposal_check(const SceneRequest& request,
                                                                   const ProposalContext& context) {
    using namespace proposal_checks;
    const readout::SceneSettings& document = context.document;
    auto alone = [](ProposalIssue single) { return std::unexpected(ProposalIssues{std::move(single)}); };
    // Each of these preconditions ends the check with its own single issue, so a request that
    // fails several reports only the first. The actions are not looked at until all have passed.
    if (auto on_track = car_location_issue(context.car_location)) return alone(std::move(*on_track));
    if (auto note = check_proposal_note(request.note)) return alone(std::move(*note));
    if (request.actions.empty()) return alone(issue(Code::Empty));
    if (request.actions.size() > kMaxProposalActions) return alone(issue(Code::TooManyActions));
    // The request must be based on the revision that is current now; otherwise its actions could
    // be judged against scenes its maker has not seen. The detail gives the current revision.
    if (request.base_revision != document.revision) {
        ProposalIssue conflict = issue(Code::Conflict);
        conflict.detail = "current revision " + std::to_string(document.revision);
        return alone(std::move(conflict));
    }
    const PlacementDisplay* target = nullptr;
    if (request.target_display_id) {
        const auto it = std::ranges::find(context.displays, *request.target_display_id, &PlacementDisplay::id);
        if (it == context.displays.end()) return alone(issue(Code::UnknownDisplay));
        // Points into the context's displays, which the caller keeps alive for the length of the
        // check.
        target = &*it;
    }

    readout::SceneSettings working = document;
    ProposalPlan plan;
    ProposalIssues issues;
    std::vector<Remembered> remembered;
    // A refused action is skipped and the loop goes on, so one answer can hold issues of several
    // actions. Later actions are then judged without it: if a create is refused, a placement in
    // that scene is reported as not found too.
    for (std::size_t index = 0; index < request.actions.size(); ++index) {
        Step step{working, request, context, target, index};
        const ProposalAction& given = request.actions[index];
        std::expected<readout::SceneAction, ProposalIssue> planned =
            std::holds_alternative<EditWidget>(given)    ? plan_edit(std::get<EditWidget>(given), step)
            : std::holds_alternative<PlaceWidget>(given) ? plan_place(std::get<PlaceWidget>(given), step)
                                                         : plan_scene_action(std::get<readout::SceneAction>(given), step);
        if (!planned) {
            issues.push_back(std::move(planned.error()));
            continue;
        }
        const readout::SceneAction& action = *planned;
        // Asked before applying, while a scene about to be deleted is still in the working copy.
        if (!context.lmu_supported && readout::action_touches_lmu_scene(action, working.scenes)) {
            issues.push_back(issue(Code::LmuUnsupported, index, named_id(action)));
            continue;
        }
        // Kept because applying changes the working copy, and the tests for destruction, new
        // placement and visible changes below need the state before it.
        readout::SceneSettings before = working;
        // Actions go in one at a time so that the status belongs to exactly this index. The copy's
        // own revision is passed as the expected one, since it moves on with every action; the
        // request's base revision was already compared above.
        const readout::SceneActionStatus status = readout::apply_scene_actions(working, working.revision, std::span(&action, 1));
        if (status != readout::SceneActionStatus::Applied) {
            issues.push_back(issue(store_code(status), index, named_id(action)));
            continue;
        }
        if (std::holds_alternative<readout::scene_action::Delete>(action)) plan.destructive = true;
        if (const auto* recommended = std::get_if<readout::scene_action::ApplyRecommended>(&action)) {
            // Compared with the scenes from before: applying a recommendation over a layout that
            // already matches it loses nothing. The answer 2, for an unknown scene, does not count
            // as destructive either.
            if (recommended_layout_differs(before.scenes, recommended->id, recommended->session) == 1) plan.destructive = true;
        }
        if (auto placed = newly_placed(action, before.scenes)) remembered.push_back(std::move(*placed));
        // Ids are listed once, in the order in which the actions first name them.
        if (auto id = named_id(action); id && std::ranges::find(plan.scene_ids, *id) == plan.scene_ids.end()) {
            plan.scene_ids.push_back(std::move(*id));
        }
        // A duplicate concerns a second scene, the new one, whose id is added separately.
        if (const auto* duplicate = std::get_if<readout::scene_action::Duplicate>(&action);
            duplicate != nullptr && std::ranges::find(plan.scene_ids, duplicate->new_id) == plan.scene_ids.end()) {
            plan.scene_ids.push_back(duplicate->new_id);
        }
        auto changes = scene_action_changes(before.scenes, before.enabled, working.scenes, working.enabled, action);
        std::ranges::move(changes, std::back_inserter(plan.changes));
        plan.actions.push_back(action);
    }
    // The geometry is judged only when every action was applied; with some skipped, overlaps could
    // be reported that the full request would not leave behind.
    if (!issues.empty()) return std::unexpected(std::move(issues));
    // The index 0 is not used: the final geometry needs the step only to find the display, and its
    // issues name no action.
    const Step last{working, request, context, target, 0};
    if (auto geometry = final_geometry(working, remembered, last); !geometry.empty()) {
        return std::unexpected(std::move(geometry));
    }
    // Actions may all apply and still leave everything as it was, such as setting an opacity to
    // its present value. Such a proposal is refused as empty.
    if (plan.changes.empty()) {
        ProposalIssue nothing = issue(Code::Empty);
        nothing.detail = "nothing would change";
        return alone(std::move(nothing));
    }
    // The working copy already counts one revision per action; the preview is one on from the current.
    working.revision = document.revision + 1;
    // A last look at the document as a whole, with its final revision set: from revision 7 the
    // preview carries 8, however many actions were applied. A failure here gives Invalid without
    // naming an action.
    if (readout::validate_scene_document(working) != readout::SceneValidationStatus::Valid) return alone(issue(Code::Invalid));
    plan.preview = std::move(working);
    return plan;
}

}  // namespace zv::overlays
