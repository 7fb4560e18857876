#pragma once

// The recorded variables of an .ibt file and typed reads of one sample record.
// A read is absent when the variable is unknown, has a type the reader does
// not take, or lies (even partly) outside the record; the record's bytes are
// never read beyond their end. Only the first element of an array is read.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "ibt/internal/layout.hpp"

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

constexpr std::int32_t type_code(IbtVarType type) {
    return static_cast<std::int32_t>(type);
}

// A variable looked up once before a pass over many records: its type and
// offset copied out of the table, so that a read touches only the record.
struct IbtField {
    std::int32_t type = -1;    // -1: no such variable, which every read takes as absent
    std::uint32_t offset = 0;  // a negative offset in the file wraps, and then never fits a record

    static IbtField of(const IbtVar* var) {
        if (var == nullptr) return IbtField{};
        return IbtField{var->type, static_cast<std::uint32_t>(var->offset)};
    }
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

    // The same reads for a variable looked up once; null reads as absent.
    std::optional<float> read_f32(const IbtVar* var) const { return read_f32(IbtField::of(var)); }
    std::optional<double> read_f64(const IbtVar* var) const { return read_f64(IbtField::of(var)); }
    std::optional<std::int32_t> read_i32(const IbtVar* var) const { return read_i32(IbtField::of(var)); }
    std::optional<bool> read_bool(const IbtVar* var) const { return read_bool(IbtField::of(var)); }

    // The reads of the record pass, inline so that a record's many reads
    // cost a compare and a copy each.
    std::optional<float> read_f32(IbtField field) const {
        switch (field.type) {
            case type_code(IbtVarType::Int):
                if (const std::byte* p = value_at(field, 4)) return static_cast<float>(load<std::int32_t>(p));
                break;
            case type_code(IbtVarType::Float):
                if (const std::byte* p = value_at(field, 4)) return load<float>(p);
                break;
            case type_code(IbtVarType::Double):
                if (const std::byte* p = value_at(field, 8)) return narrow_to_f32(load<double>(p));
                break;
            default: break;
        }
        return std::nullopt;
    }
    std::optional<double> read_f64(IbtField field) const {
        switch (field.type) {
            case type_code(IbtVarType::Float):
                if (const std::byte* p = value_at(field, 4)) return static_cast<double>(load<float>(p));
                break;
            case type_code(IbtVarType::Double):
                if (const std::byte* p = value_at(field, 8)) return load<double>(p);
                break;
            default: break;
        }
        return std::nullopt;
    }
    std::optional<std::int32_t> read_i32(IbtField field) const {
        switch (field.type) {
            case type_code(IbtVarType::Int):
            case type_code(IbtVarType::Bitfield):
                if (const std::byte* p = value_at(field, 4)) return load<std::int32_t>(p);
                break;
            case type_code(IbtVarType::Float):
                if (const std::byte* p = value_at(field, 4)) return truncate_to_i32(load<float>(p));
                break;
            default: break;
        }
        return std::nullopt;
    }
    std::optional<bool> read_bool(IbtField field) const {
        switch (field.type) {
            case type_code(IbtVarType::Bool):
                if (const std::byte* p = value_at(field, 1)) return load<std::uint8_t>(p) != 0;
                break;
            case type_code(IbtVarType::Int):
                if (const std::byte* p = value_at(field, 4)) return load<std::int32_t>(p) != 0;
                break;
            default: break;
        }
        return std::nullopt;
    }

    const IbtVarTable& vars() const { return vars_; }

private:
    template <class T>
    static T load(const std::byte* p) {
        T value;
        std::memcpy(&value, p, sizeof value);
        return value;
    }
    static std::int32_t truncate_to_i32(float v);
    static float narrow_to_f32(double v);

    // The value's bytes when `width` bytes at the field's offset lie inside
    // the record.
    const std::byte* value_at(IbtField field, std::size_t width) const {
        if (std::uint64_t{field.offset} + width > bytes_.size()) return nullptr;
        return bytes_.data() + field.offset;
    }

    std::span<const std::byte> bytes_;
    const IbtVarTable& vars_;
};

}  // namespace zv::ibt
