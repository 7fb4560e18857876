/*
 * Turns the session-info text of a telemetry file into a setup snapshot: the raw "CarSetup:" block
 * and, for a car with a matching adapter contract, a canonical vector of normalized values.
 * build_setup_snapshot splits the text once, and the scalar lookups, the driver's car and the
 * setup block are all read from those lines. The lines are views, so the caller's text must
 * outlive the reading. The block becomes a flat parameter list, which map_to_contract measures
 * against the contract to decide between ExactEligible with a fingerprint and Partial. Failures
 * while reading the block travel back as SetupFailure values.
 */
#include "ibt/internal/setup_snapshot.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "core/hash.hpp"
#include "core/json.hpp"
#include "core/session_text.hpp"
#include "ibt/internal/setup_values.hpp"

namespace zv::ibt {

using core::trim;
using core::for_each_line;
using core::parse_i64;

namespace {

// A block over the byte or parameter limit, or with a key or value over the string limit, fails as
// a whole instead of being cut short.
constexpr std::size_t kMaxSetupBlockBytes = 131'072;
constexpr std::size_t kMaxSetupParameters = 512;
constexpr std::size_t kMaxSetupString = 512;
constexpr std::string_view kChannel = "ibt";

// ---- contracts ----------------------------------------------------------------

constexpr std::string_view kContractFields[] = {
    "algorithm",    "adapterId",   "adapterVersion",      "sim",        "carKey",
    "variantKey",   "valueSpace",  "exactValidatedChannels", "identityKeys", "contextKeys",
    "excludedReadoutKeys", "baseUnits",
};

// All or nothing: one element that is not a string drops the whole list, so a contract cannot lose
// a key unnoticed.
std::optional<std::vector<std::string>> text_list(const core::Json& value) {
    auto items = core::read_array(value);
    if (!items) return std::nullopt;
    std::vector<std::string> list;
    for (const core::Json& item : *items) {
        auto text = core::read_string(item);
        if (!text) return std::nullopt;
        list.emplace_back(*text);
    }
    return list;
}

std::optional<AdapterContract> read_contract(const core::Json& value) {
    auto record = core::Record::read(value, core::RecordShape{.name = "AdapterContract",
                                                              .fields = kContractFields,
                                                              .allow_array = true,
                                                              .ignore_unknown = true});
    if (!record) return std::nullopt;
    AdapterContract c;
    // Both helpers write to their target only after a successful read and return success as a
    // bool. That lets the long condition below chain them and stop at the first field that fails.
    const auto text = [&](std::string_view key, std::string& out) {
        auto v = record->get<std::string>(key);
        if (v) out = std::move(*v);
        return v.has_value();
    };
    const auto list = [&](std::string_view key, std::vector<std::string>& out) {
        auto raw = record->require(key);
        if (!raw) return false;
        auto items = text_list(**raw);
        if (items) out = std::move(*items);
        return items.has_value();
    };
    auto version = record->get<std::uint32_t>("adapterVersion");
    auto variant = record->get_optional<std::string>("variantKey");
    if (!text("algorithm", c.algorithm) || !text("adapterId", c.adapter_id) || !version || !variant ||
        !text("sim", c.sim) || !text("carKey", c.car_key) || !text("valueSpace", c.value_space) ||
        !list("exactValidatedChannels", c.exact_validated_channels) || !list("identityKeys", c.identity_keys) ||
        !list("contextKeys", c.context_keys) || !list("excludedReadoutKeys", c.excluded_readout_keys)) {
        return std::nullopt;
    }
    c.adapter_version = *version;
    c.variant_key = std::move(*variant);
    // Coverage divides by the identity keys; a contract without any cannot be used.
    if (c.identity_keys.empty()) return std::nullopt;
    auto units = record->require("baseUnits");
    if (!units || !(*units)->is_object()) return std::nullopt;
    // Units stay as pairs in the order they are read. A key without a unit is no error here; its
    // value is later normalized without conversion.
    for (const auto& [key, unit] : (*units)->items()) {
        auto text_unit = core::read_string(unit);
        if (!text_unit) return std::nullopt;
        c.base_units.emplace_back(key, std::string(*text_unit));
    }
    return c;
}

bool contains(const std::vector<std::string>& list, std::string_view value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// The view points into the contract's own string, so the contract must outlive it. None makes
// normalize_setup_value accept plain numbers and free text instead of demanding a unit.
std::optional<std::string_view> base_unit_of(const AdapterContract& c, std::string_view key) {
    for (const auto& [k, unit] : c.base_units) {
        if (k == key) return std::string_view(unit);
    }
    return std::nullopt;
}

// ---- the session-info text ------------------------------------------------------

// Lines split at line feeds, a carriage return before the feed dropped.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    for_each_line(text, [&](std::string_view line) {
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
    });
    return lines;
}

// A line of zero length counts as not indented. collect_setup_block therefore tests for blank
// lines separately, while find_driver_car ends its list at such a line.
bool starts_indented(std::string_view line) {
    return !line.empty() && (line.front() == ' ' || line.front() == '\t');
}

// Keeps the leading space by measuring where the trimmed view ends inside s: for "  a " the offset
// is 2 and the length 1, so three characters remain. This relies on trim returning a view into s.
std::string_view trim_end(std::string_view s) {
    const std::string_view t = trim(s);
    return s.substr(0, static_cast<std::size_t>(t.data() - s.data()) + t.size());
}

// The value of the first line whose trimmed text has exactly the key before
// its first colon; an empty value or one over 512 bytes is passed over.
std::optional<std::string> read_session_info_scalar(const std::vector<std::string_view>& lines,
                                                    std::string_view key) {
    for (std::string_view line : lines) {
        const std::string_view t = trim(line);
        // Only the first colon splits, so a value may hold colons itself. A list line such as "-
        // CarIdx: 3" has the key "- CarIdx" and does not answer to "CarIdx".
        const std::size_t colon = t.find(':');
        if (colon == std::string_view::npos || t.substr(0, colon) != key) continue;
        const std::string_view value = trim(t.substr(colon + 1));
        // Going on instead of giving up lets a later line with the same key supply the value.
        if (value.empty() || value.size() > kMaxSetupString) continue;
        return std::string(value);
    }
    return std::nullopt;
}

// Three outcomes: a missing key, or a value other than exactly "0" or "1", is unknown and not
// false.
std::optional<bool> read_session_info_flag(const std::vector<std::string_view>& lines, std::string_view key) {
    const auto value = read_session_info_scalar(lines, key);
    if (value == "0") return false;
    if (value == "1") return true;
    return std::nullopt;
}

struct DriverCar {
    std::optional<std::string> car_path;
    std::optional<std::int64_t> car_id;
};

// The car path and id of the driver's entry in the first "Drivers:" list.
DriverCar find_driver_car(const std::vector<std::string_view>& lines) {
    // The index is matched against the CarIdx value of an entry, not against its position in the
    // list. Without a readable index there is nothing to match, and both fields stay empty.
    const auto driver_idx_text = read_session_info_scalar(lines, "DriverCarIdx");
    const auto driver_idx = driver_idx_text ? parse_i64(*driver_idx_text) : std::nullopt;
    if (!driver_idx) return {};

    struct Entry {
        std::optional<std::int64_t> idx;
        DriverCar car;
    };
    std::optional<Entry> entry;
    auto it = std::find_if(lines.begin(), lines.end(), [](std::string_view l) { return trim(l) == "Drivers:"; });
    if (it == lines.end()) return {};
    for (++it; it != lines.end() && starts_indented(*it); ++it) {
        const std::string_view t = trim(*it);
        if (t.starts_with("- CarIdx:")) {
            // An entry is complete only when the next one starts, so the match is tested here,
            // before the finished entry is replaced. The last entry has no successor and is tested
            // after the loop. A CarIdx that does not parse leaves idx empty, which cannot equal
            // driver_idx, known to be set here.
            if (entry && entry->idx == driver_idx) return entry->car;
            entry = Entry{parse_i64(trim(t.substr(9))), {}};
        } else if (entry && t.starts_with("CarPath:")) {
            const std::string_view path = trim(t.substr(8));
            entry->car.car_path = path.empty() || path.size() > kMaxSetupString
                                      ? std::nullopt
                                      : std::optional<std::string>(std::string(path));
        } else if (entry && t.starts_with("CarID:")) {
            entry->car.car_id = parse_i64(trim(t.substr(6)));
        }
    }
    if (entry && entry->idx == driver_idx) return entry->car;
    return {};
}

struct SetupParameter {
    std::string section_path;
    std::string key;
    std::string value;
};

// A failure that ends the reading of the setup text.
struct SetupFailure {
    std::string code;
    // True for the failures of read_setup_tree, where a block within the size limit exists and its
    // text can be kept; false where there is no block or it is too large.
    bool keeps_content;
};

struct SetupBlock {
    std::vector<std::string_view> lines;  // "CarSetup:" first, no blank lines at the end
    std::string text;
};

std::variant<SetupBlock, SetupFailure> collect_setup_block(const std::vector<std::string_view>& lines) {
    // The header must start in the first column, so an indented "CarSetup:" inside another section
    // does not match. Space after it is allowed.
    auto it = std::find_if(lines.begin(), lines.end(), [](std::string_view l) {
        return !starts_indented(l) && trim_end(l) == "CarSetup:";
    });
    if (it == lines.end()) return SetupFailure{"setup_missing", false};
    SetupBlock block;
    std::size_t bytes = 0;
    for (auto line = it; line != lines.end(); ++line) {
        // The block runs up to the next non-blank line without indentation. Blank lines do not end
        // it, and the header is exempt because it is unindented itself.
        if (line != it && !trim(*line).empty() && !starts_indented(*line)) break;
        block.lines.push_back(*line);
        bytes += line->size() + 1;
        // Tested on each line, so collecting stops as soon as the limit is passed. The sum also
        // counts blank lines at the end that are dropped afterwards, so it is never below the size
        // of the final text.
        if (bytes > kMaxSetupBlockBytes) return SetupFailure{"setup_too_large", false};
    }
    while (trim(block.lines.back()).empty()) block.lines.pop_back();
    // The header is not blank, so the trimming loop above stops there at the latest. The text is
    // rebuilt with plain line feeds, which makes the content the same whether the source lines
    // ended with a carriage return or not.
    for (std::string_view line : block.lines) {
        block.text.append(line);
        block.text.push_back('\n');
    }
    return block;
}

struct SetupTree {
    std::vector<SetupParameter> parameters;
    std::optional<std::int64_t> update_count;
};

std::size_t leading_spaces(std::string_view line) {
    std::size_t n = 0;
    while (n < line.size() && line[n] == ' ') ++n;
    return n;
}

// Flattens the block with a stack of open sections. With "Chassis:" at indent 1, "LeftFront:" at 2
// and "ColdPressure: 165 kPa" at 3, the result is the path "Chassis / LeftFront", the key
// "ColdPressure" and the value "165 kPa". A later line at indent 2 closes LeftFront but leaves
// Chassis open.
std::variant<SetupTree, SetupFailure> read_setup_tree(const SetupBlock& block) {
    struct Section {
        std::size_t indent;
        std::string label;
    };
    SetupTree tree;
    std::vector<Section> open;
    const auto& lines = block.lines;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        if (trim(lines[i]).empty()) continue;
        const std::size_t indent = leading_spaces(lines[i]);
        const std::string_view t = trim(lines[i]);
        const std::size_t colon = t.find(':');
        if (colon == std::string_view::npos || trim(t.substr(0, colon)).empty()) {
            return SetupFailure{"setup_malformed", true};
        }
        const std::string_view key = trim(t.substr(0, colon));
        const std::string_view value = trim(t.substr(colon + 1));
        if (key.size() > kMaxSetupString || value.size() > kMaxSetupString) {
            return SetupFailure{"setup_string_too_large", true};
        }
        while (!open.empty() && open.back().indent >= indent) open.pop_back();
        // A line without a value is a section only if the next non-blank line is indented deeper.
        // Otherwise it falls through and is handled as an entry with an empty value, so it cannot
        // become the parent of lines beside it.
        if (value.empty()) {
            std::size_t next = i + 1;
            while (next < lines.size() && trim(lines[next]).empty()) ++next;
            if (next < lines.size() && leading_spaces(lines[next]) > indent) {
                open.push_back(Section{indent, std::string(key)});
                continue;
            }
        }
        // Entries directly under the header belong to no section and are not parameters. Of these
        // only UpdateCount is kept, and it stays empty when it is not a number.
        if (open.empty()) {
            if (key == "UpdateCount") tree.update_count = parse_i64(value);
            continue;
        }
        // Labels are joined from the outermost inwards. map_to_contract splits the path at the
        // same " / ", so the two must change together.
        std::string path;
        for (const Section& s : open) {
            if (!path.empty()) path += " / ";
            path += s.label;
        }
        // Tested before the push: 512 parameters pass, and the next one fails the whole setup.
        if (tree.parameters.size() == kMaxSetupParameters) return SetupFailure{"setup_parameter_limit", true};
        tree.parameters.push_back(SetupParameter{std::move(path), std::string(key), std::string(value)});
    }
    // A block holding nothing but top-level entries such as UpdateCount counts as empty, so a
    // returned tree has at least one parameter.
    if (tree.parameters.empty()) return SetupFailure{"setup_empty", true};
    return tree;
}

// Maps the parameters onto a matched contract and finishes the snapshot.
void map_to_contract(files::SetupSnapshot& s, const AdapterContract& contract, const std::vector<SetupParameter>& params) {
    // The ordered containers make the vector and the issue lists follow the keys and not the order
    // of the file. The sets also report a repeated key just once.
    std::map<std::string, std::string> values;
    std::set<std::string> duplicates;
    std::set<std::string> unexpected;
    std::size_t mapped = 0;
    for (const SetupParameter& p : params) {
        // The path must have exactly two levels. "Chassis / LeftFront" passes and yields the group
        // "LeftFront"; a path of one or three levels raises an issue, which rules out the exact
        // state. The outer label is dropped, so the same group under two outer sections leads to
        // the same key.
        const std::size_t cut = p.section_path.find(" / ");
        if (cut == std::string::npos || p.section_path.find(" / ", cut + 3) != std::string::npos) {
            s.issues.push_back(files::setup_issue("unmapped_identity_key"));
            continue;
        }
        const auto key = canonical_setup_key(std::string_view(p.section_path).substr(cut + 3), p.key);
        if (!key) {
            s.issues.push_back(files::setup_issue("unmapped_identity_key"));
            continue;
        }
        // This test must come before the identity test: readout and context keys are skipped
        // without an issue, and would otherwise be reported as unexpected.
        if (contains(contract.excluded_readout_keys, *key) || contains(contract.context_keys, *key)) continue;
        if (!contains(contract.identity_keys, *key)) {
            unexpected.insert(*key);
            continue;
        }
        // A malformed value is not stored. Unless another parameter supplies the same key, the key
        // is also reported as missing below and lowers the coverage.
        auto value = normalize_setup_value(p.value, base_unit_of(contract, *key));
        if (!value) {
            s.issues.push_back(files::setup_issue_for_key("malformed_value", *key));
            continue;
        }
        // The last value of a repeated key wins, but only its first appearance counts in mapped,
        // so coverage cannot rise above 1.
        const auto [slot, inserted] = values.insert_or_assign(*key, std::move(*value));
        if (inserted) {
            ++mapped;
        } else {
            duplicates.insert(*key);
        }
    }

    for (const std::string& key : contract.identity_keys) {
        if (!values.contains(key)) s.missing_identity_keys.push_back(key);
    }
    s.duplicate_identity_keys.assign(duplicates.begin(), duplicates.end());
    s.unexpected_identity_keys.assign(unexpected.begin(), unexpected.end());
    // With 38 of 40 identity keys mapped this gives 0.95. Equal counts divide to exactly 1.0, so
    // the comparison below needs no tolerance.
    s.mapping_coverage = static_cast<double>(mapped) / static_cast<double>(contract.identity_keys.size());
    for (const auto& key : s.missing_identity_keys) s.issues.push_back(files::setup_issue_for_key("missing_identity_key", key));
    for (const auto& key : s.duplicate_identity_keys) {
        s.issues.push_back(files::setup_issue_for_key("duplicate_identity_key", key));
    }
    for (const auto& key : s.unexpected_identity_keys) {
        s.issues.push_back(files::setup_issue_for_key("unexpected_identity_key", key));
    }

    files::CanonicalSetupVector vector{contract.algorithm, contract.sim,         contract.car_key,
                                contract.variant_key, contract.value_space, {}};
    for (auto& [key, value] : values) vector.values.emplace_back(key, files::SetupValue(value));
    s.adapter_id = contract.adapter_id;
    s.adapter_version = contract.adapter_version;
    s.variant_key = contract.variant_key;

    // All conditions must hold at once, and a single issue is enough to fall back to Partial. Any
    // new check that adds an issue therefore has to run before this point.
    const bool exact = contract.algorithm == "zn-setup-values-v1" && contract.value_space == "garage-inputs-v1" &&
                       contains(contract.exact_validated_channels, kChannel) && s.mapping_coverage == 1.0 &&
                       s.issues.empty() && !trim(contract.car_key).empty() && !vector.values.empty();
    if (exact) {
        // Only an exact match gets a fingerprint. A partial snapshot still keeps its vector,
        // stored below for both states.
        s.fingerprint_sha256 = core::sha256_hex(files::serialize_canonical_setup_vector(vector));
        s.state = files::SetupSnapshotState::ExactEligible;
    } else {
        s.state = files::SetupSnapshotState::Partial;
    }
    s.canonical_vector = std::move(vector);
}

}  // namespace

// One unreadable contract discards the whole list, and the caller cannot tell that from a document
// without contracts: build_setup_snapshot then reports "unsupported_car" for any car it looks up.
std::vector<AdapterContract> read_adapter_contracts(std::string_view document) {
    auto value = core::parse_strict(document);
    if (!value || !value->is_object()) return {};
    const auto it = value->find("contracts");
    if (it == value->end()) return {};
    auto items = core::read_array(*it);
    if (!items) return {};
    std::vector<AdapterContract> contracts;
    for (const core::Json& item : *items) {
        auto contract = read_contract(item);
        if (!contract) return {};
        contracts.push_back(std::move(*contract));
    }
    return contracts;
}

files::SetupSnapshot build_setup_snapshot(std::string_view session_info, bool spans_several_sessions) {
    const std::vector<std::string_view> lines = split_lines(session_info);

    files::SetupSnapshot s;
    s.sim = "iracing";
    s.setup_name = read_session_info_scalar(lines, "DriverSetupName");
    s.setup_is_modified = read_session_info_flag(lines, "DriverSetupIsModified");
    s.setup_load_type = read_session_info_scalar(lines, "DriverSetupLoadTypeName");
    s.setup_passed_tech = read_session_info_flag(lines, "DriverSetupPassedTech");
    // Two or more session entries in the text, or the caller's flag alone, set the mark. It is
    // information for the reader of the snapshot and changes neither state nor issues here.
    const auto session_lines = std::count_if(lines.begin(), lines.end(), [](std::string_view l) {
        return trim(l).starts_with("- SessionNum:");
    });
    s.potentially_mixed = spans_several_sessions || session_lines >= 2;
    const DriverCar car = find_driver_car(lines);
    s.car_id = car.car_id;

    // A setup text that cannot be read: the failed snapshot, with the
    // diagnostics gathered so far.
    const auto failed = [&](const SetupFailure& failure, std::optional<files::SetupContent> content) {
        // Reads s by reference, so it may only be called once the fields above are filled. The
        // update and parameter counts are not carried over.
        files::SetupSnapshot f = files::failed_setup_snapshot("iracing", failure.code);
        f.car_key = car.car_path;
        f.setup_name = s.setup_name;
        f.setup_is_modified = s.setup_is_modified;
        f.setup_load_type = s.setup_load_type;
        f.setup_passed_tech = s.setup_passed_tech;
        f.car_id = s.car_id;
        f.potentially_mixed = s.potentially_mixed;
        if (failure.keeps_content) f.content = std::move(content);
        return f;
    };

    auto collected = collect_setup_block(lines);
    if (const auto* failure = std::get_if<SetupFailure>(&collected)) return failed(*failure, std::nullopt);
    SetupBlock& block = std::get<SetupBlock>(collected);
    // Built before the tree is read, so that a setup failing there can still keep its text.
    files::SetupContent content{block.text, block.text.size(), "iracing_car_setup_yaml"};

    auto tree = read_setup_tree(block);
    if (const auto* failure = std::get_if<SetupFailure>(&tree)) return failed(*failure, std::move(content));
    const SetupTree& setup = std::get<SetupTree>(tree);
    s.content = std::move(content);
    s.update_count = setup.update_count;
    s.parameter_count = setup.parameters.size();
    // From here on the text and counts are kept even if the car is unknown or unsupported. Only
    // map_to_contract can raise the state to ExactEligible.
    s.state = files::SetupSnapshotState::Partial;

    if (!car.car_path) {
        s.issues.push_back(files::setup_issue("car_identity_missing"));
        return s;
    }
    s.car_key = car.car_path;
    const std::vector<AdapterContract> contracts = read_adapter_contracts(setup_contract_document());
    // The first contract whose car key equals the car path exactly, letter case included, is used.
    const auto contract = std::find_if(contracts.begin(), contracts.end(), [&](const AdapterContract& c) {
        return c.sim == "iracing" && c.car_key == *car.car_path;
    });
    if (contract == contracts.end()) {
        s.issues.push_back(files::setup_issue("unsupported_car"));
        return s;
    }
    map_to_contract(s, *contract, setup.parameters);
    return s;
}

}  // namespace zv::ibt
