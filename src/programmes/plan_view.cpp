#include "programmes/plan_view.hpp"

#include "program/measure_read.hpp"
#include "program/plan_check.hpp"
#include "core/try.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <variant>

namespace zv::programmes {

namespace {

using core::Json;
using program::ObjectiveStatus;
using program::PlannedObjective;
using Fields = std::vector<const Json*>;

template <class T>
using Read = std::expected<T, std::string>;

// A record as an object of its keys or an array of its values in key order;
// the keys from `required` on may be left out. Absent values come back null.
Read<Fields> plan_record_fields(const Json& value, std::string_view record, std::span<const std::string_view> keys,
                                std::size_t required) {
    Fields fields(keys.size(), nullptr);
    if (value.is_array()) {
        if (value.size() < required || value.size() > keys.size()) {
            return std::unexpected(core::invalid_length(value.size(), "struct " + std::string(record) + " with " +
                                                                          std::to_string(keys.size()) + " elements")
                                       .message);
        }
        for (std::size_t i = 0; i < value.size(); ++i) fields[i] = &value[i];
        return fields;
    }
    if (!value.is_object()) return std::unexpected(core::invalid_type(value, "struct " + std::string(record)).message);
    for (const auto& [key, member] : value.items()) {
        const auto found = std::find(keys.begin(), keys.end(), key);
        if (found == keys.end()) return std::unexpected(core::unknown_field(key, keys).message);
        fields[static_cast<std::size_t>(found - keys.begin())] = &member;
    }
    for (std::size_t i = 0; i < required; ++i) {
        if (fields[i] == nullptr) return std::unexpected(core::missing_field(keys[i]).message);
    }
    return fields;
}

Read<std::string> plan_text(const Json& value) {
    auto text = core::read_string(value);
    if (!text) return std::unexpected(std::move(text.error().message));
    return std::string(*text);
}

template <class T, class Item>
Read<std::vector<T>> plan_list(const Json& value, Item read_item) {
    auto items = core::read_array(value);
    if (!items) return std::unexpected(std::move(items.error().message));
    std::vector<T> out;
    for (const auto& item : *items) {
        auto read = read_item(item);
        if (!read) return std::unexpected(std::move(read.error()));
        out.push_back(std::move(*read));
    }
    return out;
}

Read<program::PlannedNote> plan_note(const Json& value) {
    static constexpr std::array<std::string_view, 3> keys{"itemId", "label", "done"};
    auto fields = ZV_TRY(plan_record_fields(value, "PlannedNote", keys, 2));
    program::PlannedNote note;
    auto id = ZV_TRY(plan_text(*fields[0]));
    auto label = ZV_TRY(plan_text(*fields[1]));
    note.item_id = std::move(id);
    note.label = std::move(label);
    if (const Json* done = fields[2]) {
        auto flag = core::read_bool(*done);
        if (!flag) return std::unexpected(std::move(flag.error().message));
        note.done = *flag;
    }
    return note;
}

Read<PlannedObjective> plan_objective(const Json& value) {
    static constexpr std::array<std::string_view, 3> keys{"itemId", "label", "measure"};
    auto fields = ZV_TRY(plan_record_fields(value, "PlannedObjective", keys, 3));
    auto id = ZV_TRY(plan_text(*fields[0]));
    auto label = ZV_TRY(plan_text(*fields[1]));
    const Json& measure = *fields[2];
    if (!measure.is_object()) return std::unexpected(std::string("measure must be an object"));
    // Where the objective stands decides its role, not what the object says.
    Json item = measure;
    item["stint"] = 1;
    item["role"] = "primary";
    auto read = program::parse_measure_item(item);
    if (!read) return std::unexpected(std::move(read.error()));
    return PlannedObjective{std::move(id), std::move(label), std::move(read->measure)};
}

Read<program::PlannedStint> plan_stint(const Json& value) {
    static constexpr std::array<std::string_view, 6> keys{"index", "id", "label", "primary", "conditions", "notes"};
    auto fields = ZV_TRY(plan_record_fields(value, "PlannedStint", keys, 6));
    const auto& f = fields;
    program::PlannedStint stint;
    auto index = core::read<std::uint8_t>(*f[0]);
    if (!index) return std::unexpected(std::move(index.error().message));
    auto id = ZV_TRY(plan_text(*f[1]));
    auto label = ZV_TRY(plan_text(*f[2]));
    auto primary = ZV_TRY(plan_objective(*f[3]));
    auto conditions = ZV_TRY(plan_list<PlannedObjective>(*f[4], plan_objective));
    auto notes = ZV_TRY(plan_list<program::PlannedNote>(*f[5], plan_note));
    stint.index = *index;
    stint.id = std::move(id);
    stint.label = std::move(label);
    stint.primary = std::move(primary);
    stint.conditions = std::move(conditions);
    stint.notes = std::move(notes);
    return stint;
}

Read<program::PlanOrigin> plan_origin(const Json& value) {
    static constexpr std::array<std::string_view, 2> variants{"preset", "preparation"};
    static constexpr std::array<std::string_view, 2> preset_keys{"type", "presetId"};
    static constexpr std::array<std::string_view, 5> preparation_keys{"type", "preparationId", "raceEventId",
                                                                      "phaseId", "revision"};
    const Json* tag = nullptr;
    if (value.is_array() && !value.empty()) {
        tag = &value[0];
    } else if (value.is_object()) {
        const auto found = value.find("type");
        if (found == value.end()) return std::unexpected(core::missing_field("type").message);
        tag = &*found;
    } else {
        return std::unexpected(core::invalid_type(value, "internally tagged enum PlanOrigin").message);
    }
    auto kind = ZV_TRY(plan_text(*tag));
    const bool preset = kind == "preset";
    if (!preset && kind != "preparation") return std::unexpected(core::unknown_variant(kind, variants).message);
    const std::span<const std::string_view> keys =
        preset ? std::span<const std::string_view>(preset_keys) : std::span<const std::string_view>(preparation_keys);
    auto fields = ZV_TRY(plan_record_fields(value, preset ? "PresetOrigin" : "PreparationOrigin", keys, keys.size()));
    std::vector<std::string> texts;
    for (std::size_t i = 1; i < keys.size(); ++i) {
        auto text = ZV_TRY(plan_text(*fields[i]));
        texts.push_back(std::move(text));
    }
    if (preset) return program::PresetOrigin{std::move(texts[0])};
    return program::PreparationOrigin{std::move(texts[0]), std::move(texts[1]), std::move(texts[2]),
                                      std::move(texts[3])};
}

Read<program::PracticeType> plan_session_type(const Json& value) {
    static constexpr std::array<std::string_view, 11> names{"fp1", "fp2", "fp3", "fp4", "fp5", "fp6",
                                                            "fp7", "fp8", "fp9", "fp10", "quali"};
    auto text = ZV_TRY(plan_text(value));
    const auto type = program::parse_practice_type(text);
    if (!type) return std::unexpected(core::unknown_variant(text, names).message);
    return *type;
}

Read<program::OnMiss> plan_on_miss(const Json& value) {
    static constexpr std::array<std::string_view, 2> names{"retry", "advance"};
    auto text = core::read_unit_variant(value, "enum OnMiss");
    if (!text) return std::unexpected(std::move(text.error().message));
    if (*text == "retry") return program::OnMiss::retry;
    if (*text == "advance") return program::OnMiss::advance;
    return std::unexpected(core::unknown_variant(*text, names).message);
}

using program::MeasureComparator;
using program::MeasureUnit;
using program::ObjectiveKind;

ObjectiveStatus preview_status_of(const PlannedObjective& objective, program::StatusRole role, ObjectiveKind kind,
                                  std::optional<program::ObjectiveProgress> progress) {
    return ObjectiveStatus{.id = objective.item_id,
                           .role = role,
                           .kind = kind,
                           .label = objective.label,
                           .state = progress ? program::ObjectiveState::pending
                                             : program::ObjectiveState::unmeasurable,
                           .measure = std::move(progress)};
}

}  // namespace

std::expected<program::ProgramPlan, std::string> read_plan_argument(const Json& value) {
    static constexpr std::array<std::string_view, 6> keys{"origin", "title", "sessionType", "onMiss", "stints", "notes"};
    auto fields = ZV_TRY(plan_record_fields(value, "ProgramPlan", keys, 6));
    const auto& f = fields;
    program::ProgramPlan plan;
    auto origin = ZV_TRY(plan_origin(*f[0]));
    auto title = ZV_TRY(plan_text(*f[1]));
    auto session_type = ZV_TRY(plan_session_type(*f[2]));
    auto on_miss = ZV_TRY(plan_on_miss(*f[3]));
    auto stints = ZV_TRY(plan_list<program::PlannedStint>(*f[4], plan_stint));
    auto notes = ZV_TRY(plan_list<program::PlannedNote>(*f[5], plan_note));
    plan.origin = std::move(origin);
    plan.title = std::move(title);
    plan.session_type = session_type;
    plan.on_miss = on_miss;
    plan.stints = std::move(stints);
    plan.notes = std::move(notes);
    return plan;
}

ObjectiveStatus preview_objective_status(const PlannedObjective& objective, program::StatusRole role) {
    using program::ObjectiveProgress;
    using program::ProgressCount;
    const auto laps = [&](const program::LapsParams& p) {
        return preview_status_of(objective, role, ObjectiveKind::laps,
                                 ObjectiveProgress{.unit = MeasureUnit::laps,
                                                   .comparator = MeasureComparator::at_least,
                                                   .target = static_cast<double>(p.min_laps),
                                                   .count = ProgressCount{0, p.min_laps}});
    };
    return std::visit(
        [&](const auto& m) -> ObjectiveStatus {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, program::LapsV1> || std::is_same_v<M, program::LapsV2>) {
                return laps(m.params);
            } else if constexpr (std::is_same_v<M, program::ConsistencyV1>) {
                // A limit in milliseconds needs no lap to measure against; a percentage does.
                std::optional<ObjectiveProgress> progress;
                if (!m.params.max_sigma_pct) {
                    progress = ObjectiveProgress{.unit = MeasureUnit::seconds,
                                                 .comparator = MeasureComparator::at_most,
                                                 .target = m.params.max_sigma_ms.value_or(0.0) / 1000.0,
                                                 .count = ProgressCount{0, m.params.last_n}};
                }
                return preview_status_of(objective, role, ObjectiveKind::consistency, std::move(progress));
            } else if constexpr (std::is_same_v<M, program::ConsistencyV2>) {
                return preview_status_of(objective, role, ObjectiveKind::consistency, std::nullopt);
            } else if constexpr (std::is_same_v<M, program::BestLapV1>) {
                std::optional<ObjectiveProgress> progress;
                if (const auto* absolute = std::get_if<program::AbsoluteLap>(&m.mode)) {
                    progress = ObjectiveProgress{.unit = MeasureUnit::lap_time,
                                                 .comparator = MeasureComparator::at_most,
                                                 .target = absolute->absolute_ms / 1000.0};
                }
                return preview_status_of(objective, role, ObjectiveKind::best_lap, std::move(progress));
            } else if constexpr (std::is_same_v<M, program::BestLapV2>) {
                return preview_status_of(objective, role, ObjectiveKind::best_lap, std::nullopt);
            } else {
                return preview_status_of(objective, role, ObjectiveKind::qualifying, std::nullopt);
            }
        },
        objective.measure);
}

std::expected<program::ProgrammeObjectiveView, program::PlanDerivationError> preview_programme_view(
    const program::ProgramPlan& plan, std::span<const std::string> done_primaries) {
    if (auto checked = program::validate_plan(plan); !checked) {
        return std::unexpected(program::PlanDerivationError{program::PlanDerivationKind::invalid, checked.error()});
    }
    const std::set<std::string> done(done_primaries.begin(), done_primaries.end());
    program::ProgrammeEngineState engine{.plan = plan};
    std::optional<std::uint8_t> current;
    for (std::size_t i = 0; i < plan.stints.size(); ++i) {
        const auto& planned = plan.stints[i];
        program::EngineStint stint{.attempt = 1};
        stint.pending.push_back(preview_objective_status(planned.primary, program::StatusRole::primary));
        for (const auto& condition : planned.conditions) {
            stint.pending.push_back(preview_objective_status(condition, program::StatusRole::condition));
        }
        // Done before, with no run to say how well: carried over unrated.
        if (done.contains(planned.primary.item_id)) {
            stint.state = program::StageState::done;
            stint.restored = program::CarriedRating::unrated;
        } else if (!current) {
            current = static_cast<std::uint8_t>(i);
            stint.state = program::StageState::active;
        }
        engine.stints.push_back(std::move(stint));
    }
    engine.stage_index = current.value_or(0);
    return program::build_programme_objective_view(engine);
}

}  // namespace zv::programmes
