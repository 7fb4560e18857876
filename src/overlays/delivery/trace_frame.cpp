/*
 * Writes trace frames as JSON text straight onto the end of the caller's string. For each frame a
 * writer object puts out the opening brace when it is built and the closing one when it is
 * destroyed; between the two, members go out in a fixed order through one shared key helper. The
 * public function walks both spans as a single sequence and puts commas only between frames.
 */
#include "overlays/delivery/trace_frame.hpp"

#include "core/json.hpp"

namespace zv::overlays {

namespace {

// The object's text is complete only once the writer has gone out of scope, so nothing else may
// append to the string while one lives. Copying is deleted because a copy's destructor would add a
// second "}".
class FrameWriter {
public:
    explicit FrameWriter(std::string& out) : out_(out) { out_.push_back('{'); }
    ~FrameWriter() { out_.push_back('}'); }
    FrameWriter(const FrameWriter&) = delete;
    FrameWriter& operator=(const FrameWriter&) = delete;

    void integer(std::string_view key, std::uint64_t value) {
        key_(key);
        out_ += std::to_string(value);
    }
    void text(std::string_view key, std::string_view value) {
        key_(key);
        core::append_json_string(out_, value);
    }
    void boolean(std::string_view key, bool value) {
        key_(key);
        out_ += value ? "true" : "false";
    }
    void times(std::string_view key, const std::vector<double>& lane) {
        key_(key);
        array(lane, [this](double v) { core::append_f64(out_, v); });
    }
    void floats(std::string_view key, const FloatLane& lane) {
        key_(key);
        array(lane, [this](const std::optional<float>& v) {
            if (v) {
                core::append_f32(out_, *v);
            } else {
                out_ += "null";
            }
        });
    }
    void bytes(std::string_view key, const ByteLane& lane) {
        key_(key);
        // std::to_string widens the byte to an integer, so a sample of 7 comes out as the digit 7
        // and not as a control character.
        array(lane, [this](const std::optional<std::uint8_t>& v) { out_ += v ? std::to_string(*v) : "null"; });
    }
    template <class Lane>
    void optional(std::string_view key, const std::optional<Lane>& lane) {
        if (!lane) return;
        // Decided at compile time, since the two lane types need different writers; a lane of a
        // third type would have to convert to FloatLane to compile.
        if constexpr (std::is_same_v<Lane, ByteLane>) {
            bytes(key, *lane);
        } else {
            floats(key, *lane);
        }
    }

private:
    void key_(std::string_view key) { core::append_json_key(out_, first_, key); }
    template <class Lane, class Write>
    void array(const Lane& lane, Write write) {
        out_.push_back('[');
        for (std::size_t i = 0; i < lane.size(); ++i) {
            if (i > 0) out_.push_back(',');
            write(lane[i]);
        }
        out_.push_back(']');
    }

    std::string& out_;
    bool first_ = true;
};

void write_frame(std::string& out, const OverlayTraceFrame& f) {
    FrameWriter w(out);
    w.integer("schemaVersion", f.schema_version);
    w.integer("deliveryRevision", f.delivery_revision);
    w.text("sim", core::simulator_kind_text(f.sim));
    w.integer("generation", f.generation);
    w.integer("contextRevision", f.context_revision);
    w.boolean("gapBefore", f.gap_before);
    w.times("t", f.t);
    w.floats("dist", f.dist);
    w.floats("thr", f.thr);
    w.floats("brk", f.brk);
    w.optional("clu", f.clu);
    w.optional("steer", f.steer);
    w.floats("speed", f.speed);
    w.optional("abs", f.abs);
    w.optional("delta", f.delta);
    w.optional("thrRaw", f.thr_raw);
    w.optional("thrFlt", f.thr_flt);
    w.optional("brkRaw", f.brk_raw);
    w.optional("brkFlt", f.brk_flt);
    w.optional("cluRaw", f.clu_raw);
    w.optional("cluFlt", f.clu_flt);
    w.optional("bpres", f.bpres);
    w.optional("ffb", f.ffb);
    w.optional("steerRatio", f.steer_ratio);
    w.optional("tc", f.tc);
    w.optional("lock", f.lock);
    w.optional("slip", f.slip);
    w.optional("sad", f.sad);
}

}  // namespace

void write_overlay_trace_frames(std::string& out, std::span<const OverlayTraceFrame> first,
                                std::span<const OverlayTraceFrame> second) {
    // Kept outside both loops so that the comma also falls between the runs: two frames and then
    // one give a,b,c. An empty run adds nothing, whichever side it is on.
    bool any = false;
    for (const auto run : {first, second}) {
        for (const OverlayTraceFrame& frame : run) {
            if (any) out.push_back(',');
            any = true;
            write_frame(out, frame);
        }
    }
}

}  // namespace zv::overlays
