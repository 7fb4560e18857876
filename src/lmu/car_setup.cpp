/*
 * Turns the car setup text in a file's metadata into a setup snapshot, or into a failed snapshot
 * that carries a code for the reason. The capture function asks for the byte size first and
 * fetches the text only when it fits the limit. The text is then parsed as JSON and walked down to
 * its leaves, whose dotted paths are split into setup parameters and runtime controls. The
 * snapshot keeps the text itself beside the paths; leaf values are not stored apart from it.
 */
#include "lmu/internal/car_setup.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "files/setup_snapshot.hpp"

namespace zv::lmu {

namespace {

constexpr std::string_view kSim = "lmu";
constexpr std::string_view kSetupMissing = "setup_missing";
constexpr std::string_view kSetupTooLarge = "setup_too_large";
constexpr std::string_view kSetupMalformed = "setup_malformed";
constexpr std::string_view kSetupInvalidRoot = "setup_invalid_root";
constexpr std::string_view kSetupDepthLimit = "setup_depth_limit";
constexpr std::string_view kSetupStringTooLarge = "setup_string_too_large";
constexpr std::string_view kSetupParameterLimit = "setup_parameter_limit";

// In-car controls the driver changes while driving; matched inside the
// normalised path, so "Controls.BrakeBias" and "brake_bias" both count.
constexpr std::array<std::string_view, 14> kRuntimeControlNames = {
    "brake bias",  "brakebias",  "traction control", "tractioncontrol", "tc setting",
    "tcsetting",   "abs setting", "abssetting",      "engine map",      "enginemap",
    "fuel mix",    "fuelmix",    "display page",     "displaypage",
};

using Code = std::optional<std::string_view>;

// ASCII letters lower-cased, digits kept, every other character one space.
std::string normalised_path(std::string_view path) {
    // A change of case gives no space, so "BrakeBias" becomes "brakebias" while "brake_bias"
    // becomes "brake bias". That is why the name list needs both spellings.
    std::string out;
    out.reserve(path.size());
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        // The lead byte of the character has already given its one space, so a two-byte letter
        // yields one space and not two.
        if ((byte & 0xC0U) == 0x80U) continue;  // the rest of a multi-byte character
        if (byte >= 'A' && byte <= 'Z') {
            out.push_back(static_cast<char>(byte - 'A' + 'a'));
        } else if ((byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9')) {
            out.push_back(c);
        } else {
            out.push_back(' ');
        }
    }
    return out;
}

// A name may match anywhere in the path, so a matching parent key marks each leaf below it. The
// dot turns into a space too, so "Brake.Bias" also counts.
bool is_runtime_control(std::string_view path) {
    const std::string normalised = normalised_path(path);
    return std::any_of(kRuntimeControlNames.begin(), kRuntimeControlNames.end(),
                       [&](std::string_view name) { return normalised.find(name) != std::string::npos; });
}

// Leaf paths by kind; the two sizes together are the parameter count that the limit applies to.
struct SetupPaths {
    std::vector<std::string> base;
    std::vector<std::string> runtime;
};

std::string joined(const std::vector<std::string>& path) {
    std::string out;
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (i > 0) out.push_back('.');
        out += path[i];
    }
    return out;
}

// Records the path of every leaf below `value`; the first failure ends the walk.
Code walk_setup_value(const core::Json& value, std::vector<std::string>& path, std::size_t depth,
                      SetupPaths& paths) {
    // The root has depth 0, so a value at exactly the limit passes and its children fail. Checking
    // before anything else bounds the recursion, since the reader lets deep nesting through.
    if (depth > kMaxCarSetupDepth) return kSetupDepthLimit;
    if (value.is_object()) {
        std::vector<const std::pair<const std::string, core::Json>*> members;
        members.reserve(value.size());
        for (const auto& member : value.get_ref<const core::Json::object_t&>()) members.push_back(&member);
        // Visiting keys in sorted order makes the reported code independent of the container's
        // order when an object holds several failures.
        std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
        for (const auto* member : members) {
            // An empty key is refused under the same code as one that is too long.
            if (member->first.empty() || member->first.size() > kMaxCarSetupStringBytes) return kSetupStringTooLarge;
            path.push_back(member->first);
            const Code failed = walk_setup_value(member->second, path, depth + 1, paths);
            // Popped before the result is looked at, so the path is as it was on entry whether the
            // child failed or not.
            path.pop_back();
            if (failed) return failed;
        }
        return std::nullopt;
    }
    if (value.is_array()) {
        const auto& elements = value.get_ref<const core::Json::array_t&>();
        for (std::size_t i = 0; i < elements.size(); ++i) {
            // Elements are named by their index: the second entry of "gears" becomes "gears.1".
            path.push_back(std::to_string(i));
            const Code failed = walk_setup_value(elements[i], path, depth + 1, paths);
            path.pop_back();
            if (failed) return failed;
        }
        return std::nullopt;
    }
    if (value.is_string() && value.get_ref<const std::string&>().size() > kMaxCarSetupStringBytes) {
        return kSetupStringTooLarge;
    }
    // Strings, numbers, booleans and null all count as leaves. An empty object or array returns
    // above and adds no path.
    std::string leaf = joined(path);
    // Keys that each fit can still join to a path over the limit.
    if (leaf.size() > kMaxCarSetupStringBytes) return kSetupStringTooLarge;
    (is_runtime_control(leaf) ? paths.runtime : paths.base).push_back(std::move(leaf));
    // Checked after the push, so exactly the limit passes and one more fails.
    if (paths.base.size() + paths.runtime.size() > kMaxCarSetupParameters) return kSetupParameterLimit;
    return std::nullopt;
}

files::SetupSnapshot setup_failure(std::string_view code) {
    return files::failed_setup_snapshot(std::string(kSim), std::string(code));
}

// The first value of the first row, when the statement gives one that is not NULL.
std::optional<engine::Chunk> first_row(std::expected<engine::Result, std::string>& result, engine::ValueKind kind) {
    if (!result || result->column_count() < 1 || !result->check_kind(0, kind)) return std::nullopt;
    for (;;) {
        auto chunk = result->next_chunk();
        if (!chunk || !*chunk) return std::nullopt;
        // An empty chunk is not the end of the result; the next one may hold the row.
        if ((*chunk)->size() == 0) continue;
        if ((*chunk)->is_null(0, 0)) return std::nullopt;
        return std::move(**chunk);
    }
}

}  // namespace

// The first check that fails decides the code. The size is checked here on the text itself, so the
// limit also holds for a caller that has not measured it.
files::SetupSnapshot lmu_car_setup_snapshot(std::optional<std::string_view> value, std::string_view car_name,
                                          const std::optional<std::string>& car_class) {
    if (!value || value->empty()) return setup_failure(kSetupMissing);
    if (value->size() > kMaxCarSetupBytes) return setup_failure(kSetupTooLarge);

    // Nesting is limited by the walk, not the reader, so that a text that is
    // deep and also malformed, or has no object at its root, is named for that.
    // The reader builds without recursion; the size bound keeps it small.
    core::JsonLimits limits;
    limits.max_bytes = kMaxCarSetupBytes;
    // Each level of nesting takes at least one byte, so a text within the size limit cannot reach
    // this depth.
    limits.max_depth = kMaxCarSetupBytes + 1;
    const auto root = core::parse_strict(*value, limits);
    if (!root) return setup_failure(kSetupMalformed);
    if (!root->is_object()) return setup_failure(kSetupInvalidRoot);

    SetupPaths paths;
    std::vector<std::string> path;
    if (const Code failed = walk_setup_value(*root, path, 0, paths)) return setup_failure(*failed);
    // The walk goes through array elements by number, but the stored lists are in text order,
    // where "gears.10" comes before "gears.2".
    std::sort(paths.base.begin(), paths.base.end());
    std::sort(paths.runtime.begin(), paths.runtime.end());

    files::SetupSnapshot snapshot;
    snapshot.sim = std::string(kSim);
    snapshot.car_key = std::string(car_name);
    snapshot.variant_key = car_class;
    snapshot.adapter_id = std::string(kLmuSetupAdapterId);
    snapshot.adapter_version = 1;
    snapshot.content = files::SetupContent{std::string(*value), value->size(), "lmu_car_setup_json"};
    // Even a setup that was read in full is marked partial, with the two fixed issues below.
    snapshot.state = files::SetupSnapshotState::Partial;
    // Both counts are taken before the lists are moved out.
    snapshot.parameter_count = paths.base.size() + paths.runtime.size();
    snapshot.runtime_control_count = paths.runtime.size();
    snapshot.base_parameter_paths = std::move(paths.base);
    snapshot.runtime_control_paths = std::move(paths.runtime);
    snapshot.issues = {files::setup_issue("adapter_not_exact_validated"),
                       files::setup_issue("stable_car_identity_unavailable")};
    return snapshot;
}

files::SetupSnapshot capture_lmu_car_setup(engine::Connection& connection, std::string_view car_name,
                                         const std::optional<std::string>& car_class) {
    constexpr std::string_view key = "CarSetup";
    // Encoding the text first makes this a count of bytes, not characters, which is the unit of
    // the limit.
    auto size_result = connection.query("SELECT octet_length(encode(value)) FROM metadata WHERE key = ? LIMIT 1", {key});
    const auto size_row = first_row(size_result, engine::ValueKind::real);
    if (!size_row) return setup_failure(kSetupMissing);
    const auto size = size_row->real(0, 0);
    // A size such as 12.5 or -1 cannot be a byte count and is treated as no setup. The comparison
    // with the limit needs a finite number.
    if (!size || !std::isfinite(*size) || *size < 0.0 || std::trunc(*size) != *size) {
        return setup_failure(kSetupMissing);
    }
    if (*size > static_cast<double>(kMaxCarSetupBytes)) return setup_failure(kSetupTooLarge);

    auto value_result = connection.query("SELECT value FROM metadata WHERE key = ? LIMIT 1", {key});
    const auto value_row = first_row(value_result, engine::ValueKind::text);
    if (!value_row) return setup_failure(kSetupMissing);
    return lmu_car_setup_snapshot(value_row->text(0, 0), car_name, car_class);
}

}  // namespace zv::lmu
