#pragma once

// The settings union of overlay widgets: exactly one variant per widget kind,
// in kind order, six of them without a record. It is read from JSON values
// (the scene store, upgrades, engineer proposals) and from the buffered
// members of a scene action, written as compact JSON text (into a growable
// buffer or into the byte-capped overlay frame) and as a JSON value whose
// object members are sorted by key.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/json.hpp"
#include "readout/scene/driving_settings.hpp"
#include "readout/scene/engineer_card_settings.hpp"
#include "readout/scene/frame_sink.hpp"
#include "readout/scene/pedals_settings.hpp"
#include "readout/scene/race_settings.hpp"
#include "readout/scene/session_settings.hpp"
#include "readout/scene/timing_settings.hpp"
#include "readout/scene/trailing_settings.hpp"
#include "readout/scene/widget_kind.hpp"

namespace zv::readout {

// The variant of a kind that has nothing to configure.
struct NoSettings {
    bool operator==(const NoSettings&) const = default;
};

// A record held in a block of its own, so that the union stays small; copies
// are deep and a moved-from box still holds a record.
template <class T>
class Boxed {
public:
    Boxed() : p_(std::make_unique<T>()) {}
    explicit Boxed(T value) : p_(std::make_unique<T>(std::move(value))) {}
    Boxed(const Boxed& other) : p_(std::make_unique<T>(*other.p_)) {}
    Boxed(Boxed&& other) : p_(std::make_unique<T>(std::move(*other.p_))) {}
    Boxed& operator=(const Boxed& other) {
        *p_ = *other.p_;
        return *this;
    }
    Boxed& operator=(Boxed&& other) {
        *p_ = std::move(*other.p_);
        return *this;
    }

    const T& get() const { return *p_; }
    T& get() { return *p_; }

    bool operator==(const Boxed& other) const { return *p_ == *other.p_; }

private:
    std::unique_ptr<T> p_;
};

// In WidgetKind order.
using WidgetSettingsData =
    std::variant<Boxed<EngineerCardSettings>, NoSettings, NoSettings, CornerDeltaSettings, NoSettings, NoSettings,
                 RelativeSettings, RelativeSettings, StandingsSettings, NoSettings, InputsSettings, DeltaBarSettings,
                 FuelSettings, TyresSettings, SessionInfoSettings, TrackMapSettings, BrakingCueSettings,
                 LiveCompareSettings, PaceSettings, NoSettings, SessionProgramSettings, Boxed<PedalsSettings>,
                 Boxed<TrailingSettings>, ReferenceLineSettings>;

static_assert(std::variant_size_v<WidgetSettingsData> == widget_kind_count);

namespace settings_detail {
template <class T>
struct Unboxed {
    using type = T;
};
template <class T>
struct Unboxed<Boxed<T>> {
    using type = T;
};
}  // namespace settings_detail

// The record type of a kind (NoSettings for the six without one).
template <WidgetKind K>
using SettingsRecord = typename settings_detail::Unboxed<
    std::variant_alternative_t<static_cast<std::size_t>(K), WidgetSettingsData>>::type;

class WidgetSettings {
public:
    template <WidgetKind K>
    static WidgetSettings of(SettingsRecord<K> record) {
        using Alt = std::variant_alternative_t<static_cast<std::size_t>(K), WidgetSettingsData>;
        return WidgetSettings(WidgetSettingsData(std::in_place_index<static_cast<std::size_t>(K)>, Alt(std::move(record))));
    }

    WidgetKind kind() const { return static_cast<WidgetKind>(data_.index()); }

    // The record when the settings are of kind K, else nullptr.
    template <WidgetKind K>
    const SettingsRecord<K>* get_if() const {
        return unbox(std::get_if<static_cast<std::size_t>(K)>(&data_));
    }
    template <WidgetKind K>
    SettingsRecord<K>* get_if() {
        return unbox(std::get_if<static_cast<std::size_t>(K)>(&data_));
    }

    const WidgetSettingsData& data() const { return data_; }

    // Same kind and every member equal; floats compare as numbers, so a NaN
    // is never equal.
    bool operator==(const WidgetSettings&) const = default;

private:
    explicit WidgetSettings(WidgetSettingsData data) : data_(std::move(data)) {}

    template <class T>
    static T* unbox(T* p) {
        return p;
    }
    template <class T>
    static const T* unbox(const T* p) {
        return p;
    }
    template <class T>
    static T* unbox(Boxed<T>* p) {
        return p == nullptr ? nullptr : &p->get();
    }
    template <class T>
    static const T* unbox(const Boxed<T>* p) {
        return p == nullptr ? nullptr : &p->get();
    }

    WidgetSettingsData data_;
};

// The built-in default of each kind.
WidgetSettings default_widget_settings(WidgetKind kind);

// From a JSON value: the object form with the tag "kind" anywhere among the
// members, or the array form with the tag first; the tag is a kind's name.
std::expected<WidgetSettings, core::JsonError> deserialize_widget_settings_value(const core::Json& value);
// From the buffered members of a scene action: as above, and the tag may also
// be the kind's number.
std::expected<WidgetSettings, core::JsonError> deserialize_widget_settings(const core::Json& content);

// Compact JSON text, "kind" first and the record's members in declared order.
void write_widget_settings(const WidgetSettings& settings, std::string& out);
// The same text into an overlay frame; fails, unchanged, when the frame
// refuses it.
std::expected<void, FrameWriteError> write_widget_settings(const WidgetSettings& settings, FrameBuffer& frame);
// The same members as a JSON value, every object's members sorted by key.
core::Json widget_settings_to_value(const WidgetSettings& settings);

bool widget_settings_equal(const WidgetSettings& a, const WidgetSettings& b);

// The settings check: 2 when every checked member holds a value the widget
// offers, 1 when only a list-shaped member breaks its rules (a manual zone
// list, a pedals or trailing order, a tyre colour scale that does not
// ascend), 0 otherwise. Reading never applies it.
std::uint8_t validate_widget_settings(const WidgetSettings& settings);

}  // namespace zv::readout
