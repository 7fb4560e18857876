#include "ibt/internal/var_table.hpp"

#include <cmath>
#include <cstring>
#include <limits>

#include "core/json.hpp"

namespace zv::ibt {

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
    return var != nullptr && var->type == type_code(type) && var->count == 1 && var->offset >= 0;
}

std::int32_t IbtRow::truncate_to_i32(float v) {
    if (std::isnan(v)) return 0;
    if (v >= 2147483648.0F) return std::numeric_limits<std::int32_t>::max();
    if (v <= -2147483648.0F) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(v);
}

float IbtRow::narrow_to_f32(double v) {
    return core::json_detail::to_f32(v);
}

}  // namespace zv::ibt
