#pragma once

// Store texts of every older schema, written by our own code from what each
// schema held: the built-in scenes taken back step by step to what the
// store of that schema saved.

#include <sys/mount.h>

#include "core/json.hpp"
#include "readout/scene/scene_document.hpp"
#include "readout/scene/scene_validation.hpp"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <vector>
#include <string>
#include <string_view>

namespace zv::readout::scene_fixtures {

inline std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void put(const std::filesystem::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline std::vector<std::string> names_in(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A small file system (tmpfs) of `bytes` at the folder `at` for the life of
// the value, to fill up under a write; not mounted where that is not allowed.
class SmallDisk {
public:
    SmallDisk(std::filesystem::path at, std::size_t bytes) : at_(std::move(at)) {
        std::filesystem::create_directories(at_);
        const std::string options = "size=" + std::to_string(bytes);
        mounted_ = ::mount("zv-scene-store", at_.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~SmallDisk() {
        if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    bool mounted() const { return mounted_; }

private:
    std::filesystem::path at_;
    bool mounted_ = false;
};

inline core::Json document_tree(const SceneSettings& document) {
    return *core::parse_strict(serialize_scene_document(document));
}

inline std::string tree_text(const core::Json& tree) { return core::write_json(tree); }

// Removes every widget of the kind from every scene.
inline void drop_widgets(core::Json& tree, std::string_view kind) {
    for (auto& scene : tree["scenes"]) {
        auto& widgets = scene["widgets"];
        core::Json kept = core::Json::array();
        for (auto& w : widgets) {
            if (w["kind"] != kind) kept.push_back(w);
        }
        widgets = kept;
    }
}

inline void drop_settings_key(core::Json& tree, std::string_view key) {
    for (auto& scene : tree["scenes"]) {
        for (auto& w : scene["widgets"]) {
            if (w.contains("settings") && w["settings"].is_object()) w["settings"].erase(std::string(key));
        }
    }
}

// The built-in scenes as a store of schema `version` (1 to 18) saved them.
inline core::Json older_schema_tree(std::uint64_t version, const SceneSettings& from = builtin_scenes()) {
    core::Json tree = document_tree(from);
    tree["schemaVersion"] = version;
    // Engineer card members that later schemas introduced; all optional now.
    if (version <= 17) drop_settings_key(tree, "disabledPositionPurposes");
    if (version <= 16) drop_settings_key(tree, "pitLimiterReminders");
    if (version <= 15) drop_settings_key(tree, "setupNamePatterns");
    if (version <= 13) drop_settings_key(tree, "gapAlerts");
    if (version <= 9) {
        drop_settings_key(tree, "pitSpeedingToneEnabled");
        drop_settings_key(tree, "pitSpeedingToneVolume");
    }
    if (version <= 8) drop_settings_key(tree, "disabledCallouts");
    drop_widgets(tree, "referenceLine");
    if (version <= 6) {
        drop_widgets(tree, "pedals");
        drop_widgets(tree, "trailing");
    }
    for (auto& scene : tree["scenes"]) {
        if (version == 7) {
            for (auto& w : scene["widgets"]) {
                if (w["kind"] != "pedals") continue;
                // The bar width of schema 7 and before was kept as two parts.
                auto& s = w["settings"];
                const auto width = s["barWidth"].get<std::uint64_t>();
                s.erase("barWidth");
                s["barWidthUnfiltered"] = width - 4;
                s["barWidthFiltered"] = 4;
            }
        }
        if (version <= 5) {
            scene.erase("description");
            scene.erase("updatedAtMs");
        }
        if (version == 4) scene["text"] = core::Json{{"scalePct", 100}, {"font", "condensed"}, {"weight", "bold"}};
        if (version <= 3) scene.erase("text");
    }
    if (version <= 2) {
        drop_widgets(tree, "flags");
        drop_widgets(tree, "pedals");
        drop_widgets(tree, "trailing");
        for (auto& scene : tree["scenes"]) {
            if (version == 1) {
                core::Json ten = core::Json::array();
                for (auto& w : scene["widgets"]) {
                    if (ten.size() < 10) {
                        w.erase("settings");
                        ten.push_back(w);
                    }
                }
                scene["widgets"] = ten;
            } else {
                // Schema 2 had 20 widgets: the 24 less flags, pedals, trailing and the reference line.
                for (auto& w : scene["widgets"]) {
                    if (w["kind"] == "pace") w["settings"].erase("bandPct");
                }
            }
        }
    }
    return tree;
}

}  // namespace zv::readout::scene_fixtures
