/*
 * Builds the list of widget settings in code and uses it both to check proposed values and to
 * describe the choices as JSON. Lookups and the description both go through catalog_settings, so a
 * setting added to one of its tables shows up in both. A value is checked by finding the setting
 * by kind and path, then matching the value against it. There is no shared mutable state: the
 * tables are built anew on each call, and their texts are views of string literals, so a returned
 * setting stays usable.
 */
#include "overlays/proposals/proposal_catalog.hpp"

#include "overlays/proposals/proposal_request.hpp"

#include <algorithm>
#include <cmath>

namespace zv::overlays {

namespace {
namespace catalogue {

using core::Json;
using core::SimulatorKind;

// path and about are stored as views, not copies, so they must outlive the setting; the callers
// below pass literals. The sim is recorded but not compared with anything here, which leaves that
// check to whoever uses the setting.
CatalogSetting toggle(std::string_view path, std::string_view about, std::optional<SimulatorKind> sim = {}) {
    return CatalogSetting{.path = path, .about = about, .type = CatalogSettingType::Toggle, .options = {}, .sim = sim};
}

// Options keep the order given, which is also the order they are described in. This helper sets no
// simulator limit.
CatalogSetting choice(std::string_view path, std::string_view about, std::vector<Json> options) {
    return CatalogSetting{.path = path, .about = about, .type = CatalogSettingType::Choice,
                          .options = std::move(options), .sim = {}};
}

std::vector<CatalogSetting> relative_settings() {
    return {toggle("columns.position", "position column"),
            toggle("columns.classStripe", "class colour stripe"),
            toggle("columns.number", "car number column"),
            toggle("columns.name", "driver name column"),
            toggle("columns.irating", "iRating column (iRacing only)", SimulatorKind::iracing),
            toggle("columns.lastLap", "last lap column"),
            toggle("columns.gap", "gap column"),
            toggle("columns.pitBadge", "pit badge")};
}

std::vector<CatalogSetting> standings_settings() {
    return {choice("otherClasses", "rows of other classes", {"hide", "podium", "all"}),
            toggle("columns.last", "last lap column"), toggle("columns.best", "best lap column"),
            toggle("columns.pit", "pit status column"), toggle("columns.stops", "pit stops column")};
}

std::vector<CatalogSetting> pace_settings() {
    return {choice("windowN", "laps in the pace average", {3, 5, 8}),
            choice("target.source", "pace target: none or the reference lap", {"none", "reference"}),
            choice("target.offsetPct", "percent slower than the reference (target.source reference only)",
                   {0, 0.3, 0.5, 1}),
            toggle("showSigma", "consistency (sigma)"),
            choice("stripLaps", "laps in the history strip", {5, 10, 15}),
            choice("bandPct", "half-width of the on-pace band, percent", {0.25, 0.5, 1}),
            choice("alerts.dropThresholdS", "pace drop alert, seconds", {0.2, 0.4, 0.8}),
            choice("alerts.dropLaps", "laps before a pace drop alert", {2, 3}),
            choice("alerts.degSlopeSPerLap", "degradation alert, seconds per lap", {0.05, 0.08, 0.15})};
}

// Dependencies such as needing pedals.attached are stated only in the about texts. The lookup and
// match functions below do not enforce them, so the wording is what tells a reader of the
// description.
std::vector<CatalogSetting> trailing_settings() {
    constexpr auto lmu = SimulatorKind::lmu;
    return {
        toggle("invertedTrailing", "newest sample at the right edge, the trace running left (off: from the left)"),
        toggle("lines.tcActivation.show",
               "dots on the throttle line while traction control cuts (Le Mans Ultimate only)", lmu),
        toggle("lines.absActivation.show", "dots on the brake line while ABS cuts"),
        toggle("lines.throttle.show", "throttle line"),
        toggle("lines.brake.show", "brake line"),
        toggle("lines.clutch.show", "clutch line"),
        toggle("lines.ffb.show", "force feedback line"),
        toggle("lines.steering.show", "steering line (left at the bottom)"),
        toggle("lines.speed.show", "speed line, against the stint's top speed"),
        toggle("lines.wheelLock.show", "dots while a wheel locks under braking (Le Mans Ultimate only)", lmu),
        toggle("lines.wheelSlip.show", "dots while a wheel spins under throttle (Le Mans Ultimate only)", lmu),
        toggle("lines.slipAngleDifference.show",
               "front minus rear slip angle: above the middle understeer, below oversteer (Le Mans Ultimate only)",
               lmu),
        toggle("pedals.attached", "a pedals module right after the trace, at the trace's height"),
        choice("pedals.settings.orientation",
               "attached pedals: vertical bars side by side, or horizontal bars stacked (needs pedals.attached)",
               {"vertical", "horizontal"}),
        toggle("pedals.settings.showReadings", "attached pedals: the percentage over each bar"),
        toggle("pedals.settings.bars.throttle.show", "attached pedals: throttle bar"),
        toggle("pedals.settings.bars.brake.show", "attached pedals: brake bar"),
        toggle("pedals.settings.bars.brake.showPressure",
               "attached pedals: brake bar shows total brake pressure against its peak"),
        toggle("pedals.settings.bars.clutch.show", "attached pedals: clutch bar"),
        toggle("pedals.settings.bars.ffb.show", "attached pedals: force feedback meter (amber while it clips)"),
    };
}

// A kind added to offered_widget_kinds needs a case here, or its description goes out with an
// empty text.
std::string_view widget_about(readout::WidgetKind kind) {
    switch (kind) {
        case readout::WidgetKind::Standings: return "race standings by position, with class handling";
        case readout::WidgetKind::Relative: return "cars on track just ahead and behind";
        case readout::WidgetKind::Flags: return "flag board (yellow, blue, black...); no settings";
        case readout::WidgetKind::Pace: return "rolling pace, consistency and degradation";
        case readout::WidgetKind::SessionProgram:
            return "the race-preparation programme: the stint being driven and its objectives; hidden with no "
                   "programme";
        case readout::WidgetKind::Trailing:
            return "a scrolling trace of the inputs (pedals, force feedback, steering, speed, ABS/TC and wheel slip "
                   "dots); sized by its own settings, so it takes no textSize";
        default: return {};
    }
}

Json string_list(std::span<const std::string_view> names) {
    // Starts as an explicit array, so an empty list gives [] and not null.
    Json out = Json::array();
    for (std::string_view name : names) out.push_back(std::string(name));
    return out;
}

}  // namespace catalogue
}  // namespace


bool widget_kind_offered(readout::WidgetKind kind) { return std::ranges::find(offered_widget_kinds, kind) != offered_widget_kinds.end(); }

std::vector<CatalogSetting> catalog_settings(readout::WidgetKind kind) {
    using namespace catalogue;
    switch (kind) {
        case readout::WidgetKind::Relative: return relative_settings();
        case readout::WidgetKind::Standings: return standings_settings();
        case readout::WidgetKind::Pace: return pace_settings();
        case readout::WidgetKind::SessionProgram:
            return {toggle("compact", "compact card: the value row only, no lap segments or chart")};
        case readout::WidgetKind::Trailing: return trailing_settings();
        // Flags ends up here just like a kind that is not offered, so an empty result does not
        // tell the two apart; widget_kind_offered does.
        default: return {};
    }
}

std::optional<CatalogSetting> find_catalog_setting(readout::WidgetKind kind, std::string_view path) {
    using namespace catalogue;
    // The loop keeps the temporary vector alive until it ends, and the vector belongs to this
    // call, so the entry can be moved out. Paths must match whole: for the relative, columns.gap
    // is found and columns alone is not.
    for (CatalogSetting& setting : catalog_settings(kind)) {
        if (setting.path == path) return std::move(setting);
    }
    return std::nullopt;
}

bool catalog_value_allowed(const CatalogSetting& setting, const Json& value) {
    return catalog_value_match(setting, value).has_value();
}

std::optional<Json> catalog_value_match(const CatalogSetting& setting, const Json& value) {
    // Toggles have no options, so they must be settled before the loop, which would refuse both
    // true and false. A number is no substitute: 1 is not true.
    if (setting.type == CatalogSettingType::Toggle) return value.is_boolean() ? std::optional<Json>(value) : std::nullopt;
    for (const Json& option : setting.options) {
        // Numbers go through double because a parsed 3 and a 3 from the tables may have different
        // JSON number types. With options 0.2, 0.4 and 0.8, a value of 0.4000000000001 is about
        // 1e-13 off and gives 0.4, while 0.41 is 0.01 off and gives none.
        const bool same = option.is_number() && value.is_number()
                              ? std::fabs(option.get<double>() - value.get<double>()) < 1e-9
                              : option.type() == value.type() && option == value;
        if (same) return option;
    }
    return std::nullopt;
}

Json describe_catalog() {
    using namespace catalogue;
    Json widgets = Json::array();
    for (readout::WidgetKind kind : offered_widget_kinds) {
        Json settings = Json::array();
        for (const CatalogSetting& setting : catalog_settings(kind)) {
            Json entry = Json::object();
            entry["path"] = std::string(setting.path);
            entry["type"] = setting.type == CatalogSettingType::Toggle ? "toggle" : "choice";
            // Written for toggles too, as an empty array.
            entry["options"] = Json(setting.options);
            // The key is left out for a setting without a simulator limit.
            if (setting.sim) entry["sim"] = std::string(core::simulator_kind_text(*setting.sim));
            entry["about"] = std::string(setting.about);
            settings.push_back(std::move(entry));
        }
        // A brace list of pairs that start with strings becomes a JSON object, not an array. The
        // settings can be moved in because the next kind starts a fresh array.
        widgets.push_back(Json{{"kind", std::string(readout::widget_kind_name(kind))},
                               {"about", std::string(widget_about(kind))},
                               {"settings", std::move(settings)}});
    }
    // One list serves both textSizes and relativeSizes, so a size added here is offered for both.
    const std::array<std::string_view, 3> sizes{"s", "m", "l"};
    Json out = Json::object();
    out["version"] = 1;
    out["widgets"] = std::move(widgets);
    // Two bounds, lowest then highest, and not a list of choices: 0.6 and 1.0.
    out["opacity"] = Json::array({kMinProposalOpacity, kMaxProposalOpacity});
    out["textSizes"] = string_list(sizes);
    out["anchors"] = string_list(placement_anchor_names);
    out["relativeSizes"] = string_list(sizes);
    return out;
}

}  // namespace zv::overlays
