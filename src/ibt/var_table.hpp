#pragma once

// The recorded variables of an .ibt file and typed reads of one sample record.
// A read is absent when the variable is unknown, has a type the reader does
// not take, or lies (even partly) outside the record; the record's bytes are
// never read beyond their end. Only the first element of an array is read.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "ibt/layout.hpp"

namespace zv::ibt {

struct IbtVar {
    std::string name;
    std::string description;
    std::string unit;  // kept, never applied: values are taken as the file gives them
    std::int32_t type = 0;
    std::int32_t offset = 0;
    std::int32_t count = 0;
};

class IbtVarTable {
public:
    // A later variable of the same name replaces the earlier one.
    void insert(IbtVar var);
    const IbtVar* find(std::string_view name) const;
    std::size_t size() const { return vars_.size(); }
    // The name exists with exactly this type, a count of 1 and an offset of 0 or more.
    bool var_has_type(std::string_view name, IbtVarType type) const;

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    std::unordered_map<std::string, IbtVar, Hash, std::equal_to<>> vars_;
};

class IbtRow {
public:
    IbtRow(std::span<const std::byte> bytes, const IbtVarTable& vars) : bytes_(bytes), vars_(vars) {}

    // int, float, double: int converted, double rounded to float.
    std::optional<float> read_var_f32(std::string_view name) const { return read_f32(vars_.find(name)); }
    // float, double: float widened.
    std::optional<double> read_var_f64(std::string_view name) const { return read_f64(vars_.find(name)); }
    // int, bitfield as stored; float truncated toward zero, saturating, NaN 0.
    std::optional<std::int32_t> read_var_i32(std::string_view name) const { return read_i32(vars_.find(name)); }
    // bool byte or int value non-zero.
    std::optional<bool> read_var_bool(std::string_view name) const { return read_bool(vars_.find(name)); }

    // The same reads for a variable looked up once before a pass over many
    // records; null reads as absent.
    std::optional<float> read_f32(const IbtVar* var) const;
    std::optional<double> read_f64(const IbtVar* var) const;
    std::optional<std::int32_t> read_i32(const IbtVar* var) const;
    std::optional<bool> read_bool(const IbtVar* var) const;

    const IbtVarTable& vars() const { return vars_; }

private:
    // The value's bytes when `width` bytes at the variable's offset lie inside
    // the record; offsets are unsigned, so a negative one is always outside.
    const std::byte* value_at(const IbtVar& var, std::size_t width) const;

    std::span<const std::byte> bytes_;
    const IbtVarTable& vars_;
};

}  // namespace zv::ibt
