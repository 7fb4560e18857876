/*
 * Turns the simulator's table of variable headers into a map by name, then binds the channels the
 * program reads to offsets in that map. `build_channel_map` screens each header for a usable name,
 * known type and data range within the buffer. `bind_channels` looks up the scalar, per-car and
 * session lists and keeps copies of the headers behind them. The layout key records the geometry a
 * binding was made for, so a caller can tell when the binding no longer fits.
 */
#include "live/iracing/channels.hpp"

#include <algorithm>
#include <limits>

namespace zv::live::iracing {

namespace {

// A name that fills its field has no terminator; `find` then gives `npos` and the minimum keeps
// the full field. The result points into the table and lives only as long as those bytes.
std::string_view name_of(std::span<const std::byte> header) {
    const auto* text = reinterpret_cast<const char*>(header.data() + kVarNameOffset);
    const std::string_view field(text, kVarNameBytes);
    return field.substr(0, std::min(field.find('\0'), field.size()));
}

bool usable_name(std::string_view name) {
    return !name.empty() && std::ranges::all_of(name, [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte >= 33 && byte <= 126;
    });
}

// The type is judged before the range, so a header with both wrong is reported as an unknown type.
ChannelKind kind_of(std::int32_t var_type, std::int32_t offset, std::int32_t count, std::uint64_t buf_len) {
    if (var_type < 0 || var_type > 5) return ChannelKind::unknown_type;
    const auto kind = static_cast<ChannelKind>(var_type);
    if (count <= 0 || offset < 0) return ChannelKind::unusable;
    // Both operands are below 2^31 and the element size at most 8, so the end
    // fits 64 bits without overflow.
    const std::uint64_t end = std::uint64_t(offset) + std::uint64_t(count) * element_size(kind);
    // Data may end exactly at the buffer's end. Two doubles at offset 96 end at 96 + 2 * 8 = 112,
    // which fits a buffer of 112 bytes but not one of 111.
    return end > buf_len ? ChannelKind::unusable : kind;
}

const ChannelEntry* find(const ChannelMap& map, std::string_view name) {
    const auto it = map.find(name);
    return it == map.end() ? nullptr : &it->second;
}

std::optional<ArraySlot> array_slot(const ChannelMap& map, std::string_view name, ChannelKind expected,
                                    bool (*count_fits)(std::uint64_t)) {
    const ChannelEntry* entry = find(map, name);
    if (entry == nullptr || entry->kind != expected || !count_fits(entry->count)) return std::nullopt;
    return ArraySlot{entry->kind, entry->offset, entry->count};
}

}  // namespace

std::uint64_t element_size(ChannelKind kind) {
    switch (kind) {
        case ChannelKind::int_value:
        case ChannelKind::bit_field:
        case ChannelKind::float_value: return 4;
        case ChannelKind::double_value: return 8;
        default: return 1;
    }
}

ChannelMap build_channel_map(std::span<const std::byte> table, std::uint64_t buf_len) {
    ChannelMap map;
    // The division drops a partial header at the end of the table, so each `subspan` below stays
    // within it.
    const std::uint64_t headers = table.size() / kVarHeaderBytes;
    for (std::uint64_t index = 0; index < headers; ++index) {
        const auto header = table.subspan(index * kVarHeaderBytes, kVarHeaderBytes);
        const std::string_view name = name_of(header);
        // The first header with a given name wins. Skipped headers still advance `index`, so the
        // stored index remains the position in the raw table that `bind_channels` needs.
        if (!usable_name(name) || map.contains(name)) continue;
        const std::int32_t var_type = load_i32(header, 0);
        const std::int32_t offset = load_i32(header, 4);
        const std::int32_t count = load_i32(header, 8);
        // Negative numbers are kept as their 64-bit pattern only for display;
        // the kind marks such an entry unusable, so it is never read.
        map.emplace(std::string(name),
                    ChannelEntry{index, static_cast<std::uint64_t>(static_cast<std::int64_t>(offset)),
                                 static_cast<std::uint64_t>(static_cast<std::int64_t>(count)),
                                 kind_of(var_type, offset, count, buf_len)});
    }
    return map;
}

// Only a `bound` slot has a meaningful offset; the failures carry 0, which is also a valid offset,
// so the status must be checked first. An array found under a scalar's name counts as the wrong
// type.
ChannelSlot lookup_scalar_channel(const ChannelMap& map, std::string_view name, ChannelKind expected) {
    const ChannelEntry* entry = find(map, name);
    if (entry == nullptr) return ChannelSlot{SlotStatus::absent, expected, 0};
    if (entry->kind == ChannelKind::unknown_type) return ChannelSlot{SlotStatus::wrong_type, entry->kind, 0};
    if (entry->kind == ChannelKind::unusable) return ChannelSlot{SlotStatus::unusable, entry->kind, 0};
    if (entry->kind != expected || entry->count != 1) return ChannelSlot{SlotStatus::wrong_type, entry->kind, 0};
    return ChannelSlot{SlotStatus::bound, entry->kind, entry->offset};
}

// Longer arrays are accepted and the slot keeps their real count, so that count may exceed
// `kCarSlots`.
std::optional<ArraySlot> lookup_array_channel(const ChannelMap& map, std::string_view name, ChannelKind expected) {
    return array_slot(map, name, expected, [](std::uint64_t count) { return count >= kCarSlots; });
}

std::optional<ArraySlot> lookup_session_channel(const ChannelMap& map, std::string_view name, ChannelKind expected) {
    return array_slot(map, name, expected, [](std::uint64_t count) { return count == 1; });
}

LayoutKey layout_key_of(const MemoryHeader& header, const RowList& rows) {
    return LayoutKey{header.var_header_offset, std::uint64_t(header.num_vars) * kVarHeaderBytes,
                     header.num_vars,          header.buf_len,
                     rows,                     header.session_info_update};
}

// Compares in place what `layout_key_of` would build, without copying the rows. A field added to
// one must be added to the other.
bool is_layout_key_of(const LayoutKey& key, const MemoryHeader& header, const RowList& rows) {
    return key.var_header_offset == header.var_header_offset &&
           key.var_table_bytes == std::uint64_t(header.num_vars) * kVarHeaderBytes && key.num_vars == header.num_vars &&
           key.buf_len == header.buf_len && key.rows == rows && key.session_info_update == header.session_info_update;
}

ChannelBinding bind_channels(const ChannelMap& map, std::span<const std::byte> table, LayoutKey key) {
    ChannelBinding binding;
    binding.key = std::move(key);
    std::vector<std::uint64_t> indices;
    // A name is watched even if its lookup failed, for instance on a wrong type, so a later
    // correction of that header can be noticed. An absent name has no header to watch.
    const auto watch = [&](std::string_view name) {
        if (const ChannelEntry* entry = find(map, name)) indices.push_back(entry->header_index);
    };
    for (std::size_t i = 0; i < kScalarChannels.size(); ++i) {
        binding.scalars[i] = lookup_scalar_channel(map, kScalarChannels[i].name, kScalarChannels[i].kind);
        watch(kScalarChannels[i].name);
    }
    for (std::size_t i = 0; i < kPerCarChannels.size(); ++i) {
        binding.per_car[i] = lookup_array_channel(map, kPerCarChannels[i].name, kPerCarChannels[i].kind);
        watch(kPerCarChannels[i].name);
    }
    for (std::size_t i = 0; i < kSessionChannels.size(); ++i) {
        binding.session[i] = lookup_session_channel(map, kSessionChannels[i].name, kSessionChannels[i].kind);
        watch(kSessionChannels[i].name);
    }
    // Every header a bound name came from is compared on each read, so a
    // simulator that rewrites one in place (new offset, new type) is noticed
    // although the header's geometry is the same.
    std::ranges::sort(indices);
    // `unique` removes only neighbouring duplicates, so it relies on the sort; so do `front` and
    // `back` below as lowest and highest index.
    const auto [first, last] = std::ranges::unique(indices);
    indices.erase(first, last);
    const std::uint64_t headers = table.size() / kVarHeaderBytes;
    for (const std::uint64_t index : indices) {
        // Keeps the copy within `table` should it be shorter than the one the map was built from.
        if (index >= headers) continue;
        WatchedHeader watched{index, {}};
        std::memcpy(watched.bytes.data(), table.data() + index * kVarHeaderBytes, kVarHeaderBytes);
        binding.watched.push_back(watched);
    }
    if (!binding.watched.empty()) {
        // The span runs from the first watched header through the last, including unwatched ones
        // between them. Indices 3 and 7 give five headers, 3 to 7.
        const auto from = table.begin() + static_cast<std::ptrdiff_t>(binding.watched.front().index * kVarHeaderBytes);
        const auto to = table.begin() + static_cast<std::ptrdiff_t>((binding.watched.back().index + 1) * kVarHeaderBytes);
        binding.watched_span.assign(from, to);
    }
    return binding;
}

}  // namespace zv::live::iracing
