/*
 * Looks a JSON value up in the name table and casts the position found to the enum, so both must
 * keep one order; the two entry points differ only in the empty-object flag.
 */
#include "readout/scene/widget_kind.hpp"

#include "core/try.hpp"
#include "readout/scene/settings_codec.hpp"

namespace zv::readout {

namespace {

std::expected<WidgetKind, core::JsonError> read_kind(const core::Json& value, bool empty_object_too) {
    return static_cast<WidgetKind>(ZV_TRY(codec::read_enum_index(value, widget_kind_names, empty_object_too)));
}

}  // namespace

std::expected<WidgetKind, core::JsonError> deserialize_widget_kind_value(const core::Json& value) {
    return read_kind(value, false);
}

std::expected<WidgetKind, core::JsonError> deserialize_widget_kind(const core::Json& value) {
    return read_kind(value, true);
}

}  // namespace zv::readout
