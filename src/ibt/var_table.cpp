#include "ibt/var_table.hpp"

#include <cmath>
#include <cstring>
#include <limits>

#include "core/json.hpp"

namespace zv::ibt {

namespace {

template <class T>
T load(const std::byte* p) {
    T value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

constexpr std::int32_t code(IbtVarType t) {
    return static_cast<std::int32_t>(t);
}

std::int32_t truncate_to_i32(float v) {
    if (std::isnan(v)) return 0;
    if (v >= 2147483648.0F) return std::numeric_limits<std::int32_t>::max();
    if (v <= -2147483648.0F) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(v);
}

}  // namespace

void IbtVarTable::insert(IbtVar var) {
    std::string key = var.name;
    vars_.insert_or_assign(std::move(key), std::move(var));
}

const IbtVar* IbtVarTable::find(std::string_view name) const {
    const auto it = vars_.find(name);
    return it == vars_.end() ? nullptr : &it->second;
}

bool IbtVarTable::var_has_type(std::string_view name, IbtVarType type) const {
    const IbtVar* var = find(name);
    return var != nullptr && var->type == code(type) && var->count == 1 && var->offset >= 0;
}

const std::byte* IbtRow::value_at(const IbtVar& var, std::size_t width) const {
    const std::uint64_t offset = static_cast<std::uint32_t>(var.offset);
    if (offset + width > bytes_.size()) return nullptr;
    return bytes_.data() + offset;
}

std::optional<float> IbtRow::read_f32(const IbtVar* var) const {
    if (var == nullptr) return std::nullopt;
    if (var->type == code(IbtVarType::Int)) {
        if (const std::byte* p = value_at(*var, 4)) return static_cast<float>(load<std::int32_t>(p));
    } else if (var->type == code(IbtVarType::Float)) {
        if (const std::byte* p = value_at(*var, 4)) return load<float>(p);
    } else if (var->type == code(IbtVarType::Double)) {
        if (const std::byte* p = value_at(*var, 8)) return core::json_detail::to_f32(load<double>(p));
    }
    return std::nullopt;
}

std::optional<double> IbtRow::read_f64(const IbtVar* var) const {
    if (var == nullptr) return std::nullopt;
    if (var->type == code(IbtVarType::Float)) {
        if (const std::byte* p = value_at(*var, 4)) return static_cast<double>(load<float>(p));
    } else if (var->type == code(IbtVarType::Double)) {
        if (const std::byte* p = value_at(*var, 8)) return load<double>(p);
    }
    return std::nullopt;
}

std::optional<std::int32_t> IbtRow::read_i32(const IbtVar* var) const {
    if (var == nullptr) return std::nullopt;
    if (var->type == code(IbtVarType::Int) || var->type == code(IbtVarType::Bitfield)) {
        if (const std::byte* p = value_at(*var, 4)) return load<std::int32_t>(p);
    } else if (var->type == code(IbtVarType::Float)) {
        if (const std::byte* p = value_at(*var, 4)) return truncate_to_i32(load<float>(p));
    }
    return std::nullopt;
}

std::optional<bool> IbtRow::read_bool(const IbtVar* var) const {
    if (var == nullptr) return std::nullopt;
    if (var->type == code(IbtVarType::Bool)) {
        if (const std::byte* p = value_at(*var, 1)) return load<std::uint8_t>(p) != 0;
    } else if (var->type == code(IbtVarType::Int)) {
        if (const std::byte* p = value_at(*var, 4)) return load<std::int32_t>(p) != 0;
    }
    return std::nullopt;
}

}  // namespace zv::ibt
