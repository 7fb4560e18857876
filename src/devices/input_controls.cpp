/*
 * Checks the text ids of controls and devices, turns a source's devices into a labelled list, and
 * keeps the table of which target receives which raw-input usage. A reader's records are built by
 * reader_registrations and undone by restore_raw_input_registrations, which needs the table as it
 * stood before the reader registered. ProcessRawInput locks for one call at a time, so the table
 * can change between two calls; restoring therefore checks it again before each write.
 */
#include "devices/input_routes.hpp"

#include "core/hash.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <ranges>

namespace zv::devices {

// ---- control and device ids -------------------------------------------------------

namespace {

// A plain unsigned decimal within [low, high]; a leading "+" is taken, and
// any number of leading zeros.
bool decimal_within(std::string_view text, std::uint32_t low, std::uint32_t high) {
    if (text.starts_with('+')) text.remove_prefix(1);
    // Refuses a lone "+" as well as an empty field, as in "key::e0".
    if (text.empty()) return false;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Stopping here keeps `value` within 32 bits before each multiplication, so text of any
        // length cannot overflow it. With high = 254, "+007" gives 7 and "2550" stops at 255.
        if (value > high) return false;
    }
    return value >= low;
}

// The parts point into `text` and must not outlive it. Empty parts are kept, so "key:30:" has
// three.
std::vector<std::string_view> split_colons(std::string_view text) {
    std::vector<std::string_view> parts;
    for (const auto part : std::views::split(text, ':')) parts.emplace_back(part.begin(), part.end());
    return parts;
}

}  // namespace

// Checks but does not normalize: "key:30:e0" and "key:030:e0" both pass, though they differ as
// strings.
bool is_valid_control_id(std::string_view text) {
    const auto parts = split_colons(text);
    if (parts.size() == 3 && parts[0] == "key") {
        return decimal_within(parts[1], 1, 254) && (parts[2] == "e0" || parts[2] == "e1" || parts[2] == "normal");
    }
    if (parts.size() == 5 && parts[0] == "hid") {
        return decimal_within(parts[1], 0, 255) && decimal_within(parts[2], 9, 9) &&
               decimal_within(parts[3], 1, 65535) && decimal_within(parts[4], 0, 65535);
    }
    return false;
}

// The prefix test has to come first: substr throws when the text is shorter than the prefix.
bool has_digest_suffix(std::string_view text, std::string_view prefix) {
    return text.starts_with(prefix) && core::is_lower_hex_sha256(text.substr(prefix.size()));
}

// The two limits act differently: more than 256 devices found is a failure, while entries past the
// 64th are silently left out.
std::expected<std::vector<InputDeviceEntry>, RouteFailure> list_input_devices(InputDeviceSource& source) {
    auto found = source.describe();
    if (!found) return std::unexpected(RouteFailure{std::move(found.error())});
    if (found->size() > kMaxSystemDevices) {
        return std::unexpected(RouteFailure{fmt::format("{} input devices, more than {}", found->size(), kMaxSystemDevices)});
    }
    std::vector<InputDeviceEntry> entries;
    for (const auto& device : *found) {
        // Counts entries made, not devices seen, so skipped devices take no place in the list.
        if (entries.size() == kMaxListedDevices) break;
        if (!has_digest_suffix(device.stable_id, "raw:")) continue;
        if (device.kind == InputDeviceClass::keyboard) {
            entries.push_back({device.stable_id, "Keyboard", device.kind});
        } else if (device.kind == InputDeviceClass::buttons) {
            // Vendor 0x12 and product 0xAB read "HID controller 0012:00AB".
            entries.push_back({device.stable_id, fmt::format("HID controller {:04X}:{:04X}", device.vendor, device.product),
                               device.kind});
        }
    }
    return entries;
}

// ---- raw-input registrations ------------------------------------------------------

namespace {

bool same_usage(const RawInputRegistration& a, const RawInputRegistration& b) {
    return a.usage_page == b.usage_page && a.usage == b.usage;
}

// The reader's record is still the only one for its usage, unchanged.
bool still_in_force(std::span<const RawInputRegistration> current, const RawInputRegistration& own) {
    const auto count = std::ranges::count_if(current, [&](const auto& record) { return same_usage(record, own); });
    // With no record the usage was given up; with several, none can be said to be in force.
    if (count != 1) return false;
    const auto it = std::ranges::find_if(current, [&](const auto& record) { return same_usage(record, own); });
    return it->flags == own.flags && it->target == own.target;
}

// A failed read and an oversized table both give nothing, and restoring then leaves the table as
// it is.
std::optional<std::vector<RawInputRegistration>> read_table(RawInputRegistrations& table) {
    auto current = table.registered();
    if (!current || current->size() > kMaxRawInputRegistrations) return std::nullopt;
    return std::move(*current);
}

}  // namespace

std::vector<RawInputRegistration> reader_registrations(std::uint64_t target) {
    std::vector<RawInputRegistration> records;
    for (const auto usage : {kKeyboardUsage, kJoystickUsage, kGamePadUsage}) {
        records.push_back({kDesktopUsagePage, usage, kRawInputBackground | kRawInputDeviceNotices, target});
    }
    return records;
}

// Works in two passes: the first plans one action per usage from a single reading of the table,
// the second applies each after a fresh check.
void restore_raw_input_registrations(RawInputRegistrations& table, std::span<const RawInputRegistration> own,
                                     std::span<const RawInputRegistration> previous) {
    const auto current = read_table(table);
    if (!current) return;
    std::vector<std::uint64_t> live_targets;
    for (const auto& record : previous) {
        if (record.target && table.target_exists(*record.target)) live_targets.push_back(*record.target);
    }
    // Sorted for the binary search below; several usages may name the same target, hence the
    // removal of duplicates.
    std::ranges::sort(live_targets);
    const auto [tail, end] = std::ranges::unique(live_targets);
    live_targets.erase(tail, end);

    struct Action {
        RawInputRegistration own;
        RawInputRegistration record;
    };
    std::vector<Action> actions;
    for (const auto& mine : own) {
        if (!still_in_force(*current, mine)) continue;
        std::vector<RawInputRegistration> before;
        std::ranges::copy_if(previous, std::back_inserter(before), [&](const auto& record) { return same_usage(record, mine); });
        // Several earlier records for one usage leave no single one to give back, so the reader's
        // record stays.
        if (before.size() > 1) continue;
        // Carries no target, because register_usage refuses a removal that names one.
        const RawInputRegistration removal{mine.usage_page, mine.usage, kRawInputRemove, std::nullopt};
        if (before.empty()) {
            actions.push_back({mine, removal});
        } else if (!before[0].target || std::ranges::binary_search(live_targets, *before[0].target)) {
            actions.push_back({mine, before[0]});
        } else {
            // The earlier target is gone. Registering it again would be refused and leave the
            // reader's record in place, so that record is removed instead.
            actions.push_back({mine, removal});
        }
    }
    for (const auto& action : actions) {
        // Read again: another part of the process may have registered the usage meanwhile.
        const auto now = read_table(table);
        if (!now || !still_in_force(*now, action.own)) continue;
        (void)table.register_usage(action.record);
    }
}

std::expected<std::vector<RawInputRegistration>, std::string> ProcessRawInput::registered() {
    std::lock_guard lock(mutex_);
    return records_;
}

bool ProcessRawInput::register_usage(const RawInputRegistration& record) {
    std::lock_guard lock(mutex_);
    if (record.flags & kRawInputRemove) {
        if (record.target) return false;
        // Goes by usage alone, whatever target the held record names; removing a usage nobody
        // holds also succeeds.
        std::erase_if(records_, [&](const auto& held) { return same_usage(held, record); });
        return true;
    }
    if (record.target && std::ranges::find(targets_, *record.target) == targets_.end()) return false;
    const auto it = std::ranges::find_if(records_, [&](const auto& held) { return same_usage(held, record); });
    // Replacing in place keeps at most one record per usage, which still_in_force relies on.
    if (it != records_.end()) {
        *it = record;
    } else {
        records_.push_back(record);
    }
    return true;
}

bool ProcessRawInput::target_exists(std::uint64_t target) {
    std::lock_guard lock(mutex_);
    return std::ranges::find(targets_, target) != targets_.end();
}

// Ids count up from 1 and are not handed out again, so an old id cannot come to mean a newer
// target.
std::uint64_t ProcessRawInput::open_target() {
    std::lock_guard lock(mutex_);
    targets_.push_back(next_target_);
    return next_target_++;
}

// Records that name the target stay in the table until they are replaced or removed.
void ProcessRawInput::close_target(std::uint64_t target) {
    std::lock_guard lock(mutex_);
    std::erase(targets_, target);
}

// A record without a target matches no `target` here.
bool ProcessRawInput::delivers(std::uint16_t usage, std::uint64_t target) {
    std::lock_guard lock(mutex_);
    return std::ranges::any_of(records_, [&](const auto& record) {
        return record.usage_page == kDesktopUsagePage && record.usage == usage && record.target == target;
    });
}

ProcessRawInput& process_raw_input() {
    static ProcessRawInput table;
    return table;
}

}  // namespace zv::devices
