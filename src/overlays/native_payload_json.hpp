#pragma once

// The value shapes the native evidence payloads of a frame share (a live
// value with its provenance, a source's freshness, the read coherence, a gap)
// and the member writer they are written with: members in a fixed order,
// non-finite numbers as null, each writer taking its key from the caller so
// one writer serves every member of its shape.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/json.hpp"
#include "live/frame.hpp"
#include "live/frame_json.hpp"
#include "live/publisher.hpp"
#include "overlays/frame_sink.hpp"
#include "overlays/runtime_scoring.hpp"
#include "overlays/runtime_timing.hpp"
#include "overlays/runtime_track_gaps.hpp"
#include "overlays/runtime_track_relative.hpp"

namespace zv::overlays {

// A live value with its provenance, typed for its JSON form; a stale value
// keeps what it was when fresh.
template <class T>
struct ObservedValue {
    live::ChannelStatus status = live::ChannelStatus::absent;
    T value{};
    bool stale_was_derived = false;
    live::ChannelIssue reason = live::ChannelIssue::not_published;

    static ObservedValue measured(T v) { return {live::ChannelStatus::measured, v, false, {}}; }
    static ObservedValue derived(T v) { return {live::ChannelStatus::derived, v, false, {}}; }
    static ObservedValue absent(live::ChannelIssue r) { return {live::ChannelStatus::absent, T{}, false, r}; }
    bool operator==(const ObservedValue&) const = default;
};

// A reason byte of the runtime's records as a live value's absence; bytes
// past the known reasons read as not published.
live::ChannelIssue absence_reason_of(std::uint8_t reason);

// What is left of a session by one measure: an amount, no limit, or not
// known (written "unknown" or "unavailable", as each payload names it).
template <class T>
struct RemainingAmount {
    enum class Form : std::uint8_t { bounded = 0, unlimited = 1, unknown = 2 };
    Form form = Form::unknown;
    T value{};

    bool operator==(const RemainingAmount&) const = default;
};

// A gap or interval as the rows show it.
struct GapValue {
    enum class Kind : std::uint8_t { unavailable = 0, seconds = 1, laps = 2, estimated = 3 };
    Kind kind = Kind::unavailable;
    double seconds = 0.0;
    std::uint32_t laps = 0;
    GapTrend trend = GapTrend::unknown;

    bool operator==(const GapValue&) const = default;
};

GapValue gap_value_of(const RowInterval& interval);
GapValue gap_value_of(const GapRecord& record);

// Members of one JSON object appended to `out`; the braces are the caller's.
class PayloadWriter {
public:
    explicit PayloadWriter(std::string& out) : out_(out) {}

    std::string& out() { return out_; }
    void key(std::string_view key) { core::append_json_key(out_, first_, key); }

    void null(std::string_view k) {
        key(k);
        out_ += "null";
    }
    void text(std::string_view k, std::string_view v) {
        key(k);
        core::append_json_string(out_, v);
    }
    void optional_text(std::string_view k, const std::optional<std::string>& v);  // null when absent
    void boolean(std::string_view k, bool v) {
        key(k);
        out_ += v ? "true" : "false";
    }
    void flag(std::string_view k, bool v) {  // written only when true
        if (v) boolean(k, true);
    }
    void f64(std::string_view k, double v) {
        key(k);
        core::append_f64(out_, v);
    }
    void f32(std::string_view k, float v) {
        key(k);
        core::append_f32(out_, v);
    }
    template <class I>
        requires std::is_integral_v<I>
    void integer(std::string_view k, I v) {
        key(k);
        out_ += std::to_string(v);
    }
    template <class I>
    void optional_integer(std::string_view k, const std::optional<I>& v) {  // null when absent
        key(k);
        out_ += v ? std::to_string(*v) : "null";
    }
    template <class T, class WriteValue>
    void observed(std::string_view k, const ObservedValue<T>& v, WriteValue write_value);
    void observed(std::string_view k, const ObservedValue<double>& v);
    void observed(std::string_view k, const ObservedValue<float>& v);
    void observed(std::string_view k, const ObservedValue<bool>& v);
    void observed(std::string_view k, const ObservedValue<std::uint32_t>& v);
    void observed(std::string_view k, const ObservedValue<std::int64_t>& v);
    // Unavailable unless the lease is tracked.
    void freshness(std::string_view k, const live::FreshnessLease& v);
    void coherence(std::string_view k, live::GuardState v);
    void qualification(std::string_view k, live::AdapterQualification v);
    void channel(std::string_view k, const live::LiveChannelValue& v);  // a 32-bit number
    void channel_flag(std::string_view k, const live::LiveChannelValue& v);  // a bool
    void gap(std::string_view k, const GapValue& v);

    template <class T>
    void remaining(std::string_view k, const RemainingAmount<T>& r, std::string_view unknown_text) {
        object(k, [&](PayloadWriter& o) {
            using Form = typename RemainingAmount<T>::Form;
            o.text("availability", r.form == Form::bounded     ? std::string_view("bounded")
                                   : r.form == Form::unlimited ? std::string_view("unlimited")
                                                               : unknown_text);
            if (r.form != Form::bounded) return;
            if constexpr (std::is_floating_point_v<T>) {
                o.f64("value", r.value);
            } else {
                o.integer("value", r.value);
            }
        });
    }

    // A nested object or array: `write` fills it through a writer of its own.
    template <class Write>
    void object(std::string_view k, Write write) {
        key(k);
        out_ += '{';
        PayloadWriter inner(out_);
        write(inner);
        out_ += '}';
    }
    template <class Range, class Write>
    void array(std::string_view k, const Range& items, Write write) {
        key(k);
        out_ += '[';
        bool first = true;
        for (const auto& item : items) {
            if (!first) out_ += ',';
            first = false;
            out_ += '{';
            PayloadWriter inner(out_);
            write(inner, item);
            out_ += '}';
        }
        out_ += ']';
    }

private:
    std::string& out_;
    bool first_ = true;
};

template <class T, class WriteValue>
void PayloadWriter::observed(std::string_view k, const ObservedValue<T>& v, WriteValue write_value) {
    static constexpr std::string_view statuses[] = {"measured", "derived", "stale", "absent"};
    object(k, [&](PayloadWriter& w) {
        w.text("status", statuses[static_cast<std::size_t>(v.status)]);
        if (v.status == live::ChannelStatus::absent) {
            w.text("reason", live::channel_issue_text(v.reason));
            return;
        }
        w.key("value");
        write_value(w.out(), v.value);
        if (v.status == live::ChannelStatus::stale) w.text("origin", v.stale_was_derived ? "derived" : "measured");
    });
}

// One payload written whole through the frame's byte cap: over the cap,
// nothing of it is appended.
template <class Payload>
std::expected<void, FrameWriteError> write_payload_capped(const Payload& payload, FrameBuffer& frame,
                                                          void (*write)(const Payload&, std::string&)) {
    std::string text;
    write(payload, text);
    return frame_capped_write(frame, text);
}

}  // namespace zv::overlays
