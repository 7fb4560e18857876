/*
 * Decodes one array of display samples from plain or gzip bytes into a checked set with its
 * digests. The input passes a size check, becomes text, is cut into sample objects that are parsed
 * and checked one at a time, and is then hashed. A version state travels along with the samples,
 * so that they are held to one scale and the set can say how that scale was known. Inner steps
 * stop with a private reason, which is turned into the caller's failure at the end. The read
 * budget is checked between stages and inside the long loops.
 */
#include "history/display_samples.hpp"

#include "core/gzip.hpp"
#include "core/hash.hpp"
#include "core/try.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <new>
#include <string_view>
#include <utility>

namespace zv::history {

namespace {

using core::Json;
using telemetry::LapReadFailure;
using telemetry::ReadBudget;

// Why a display decode stopped; mapped to a lap read failure at the end.
enum class DisplayStop : std::uint8_t {
    invalid,
    read_budget,
    sample_limit,
    // Memory for the sample list ran out; the caller hears the same answer as for too many
    // samples.
    sample_allocation,
    unsupported_version,
    // Version 1 samples stand beside samples of the other scale, including those without a "v".
    ambiguous_scales,
    too_large,
};

using DisplayStopped = std::unexpected<DisplayStop>;

constexpr double kInt16Min = -32'768.0;
constexpr double kInt16Max = 32'767.0;

// A number without a fractional part, from `min` to `max`.
bool display_integral_in(const Json& value, double min, double max) {
    if (!value.is_number()) return false;
    // Compared as a double, so 12 and 12.0 both pass while 12.5 fails, its truncation being 12.
    // The bounds used in this code are whole numbers that a double holds exactly.
    const double number = value.get<double>();
    return std::isfinite(number) && std::trunc(number) == number && number >= min && number <= max;
}

// Absent or null, or as `display_integral_in`.
bool display_optional_in(const Json& sample, std::string_view key, double min, double max) {
    const auto it = sample.find(key);
    return it == sample.end() || it->is_null() || display_integral_in(*it, min, max);
}

// Unlike the optional check, this refuses a missing key, and null too, since null is not a number.
bool display_required_in(const Json& sample, std::string_view key, double min, double max) {
    const auto it = sample.find(key);
    return it != sample.end() && display_integral_in(*it, min, max);
}

// Absent, null, true or false. A 0 or 1 in place of a boolean is refused.
bool display_flag_ok(const Json& sample, std::string_view key) {
    const auto it = sample.find(key);
    return it == sample.end() || it->is_null() || it->is_boolean();
}

// Null, or an array of exactly four numbers, each as `display_integral_in`.
bool display_quad_ok(const Json& sample, std::string_view key, double min, double max) {
    const auto it = sample.find(key);
    if (it == sample.end() || it->is_null()) return true;
    // The size is tested first, and a null among the four entries refuses the sample although a
    // null in place of the whole array is fine.
    return it->is_array() && it->size() == 4 &&
           std::ranges::all_of(*it, [min, max](const Json& v) { return display_integral_in(v, min, max); });
}

// The range rules of one sample whose scale is known (version 1 or not).
bool display_sample_in_range(const Json& sample, bool version1) {
    // The upper bound for "b", "th" and "cl": a value of 5000 is in range at 10,000 but refuses a
    // version 1 sample.
    const double scale = version1 ? 1'000.0 : 10'000.0;
    // 90 degrees in the sample's own unit: 9,000,000 times 1e-5, or 90,000,000 times 1e-6. It
    // bounds "lt" directly and "ln" at twice the value, 180 degrees.
    const double wide = version1 ? 9'000'000.0 : 90'000'000.0;
    // Checked apart from the others because it may have a fraction. It must be present, finite and
    // not negative, and has no upper bound.
    const auto speed = sample.find("s");
    if (speed == sample.end() || !speed->is_number() || !std::isfinite(speed->get<double>()) ||
        speed->get<double>() < 0.0) {
        return false;
    }
    // These five keys must be present. The parser relies on that for "ts", which it reads without
    // looking for it again.
    if (!display_required_in(sample, "ts", 0.0, 4'294'967'295.0) || !display_required_in(sample, "d", 0.0, 10'000.0) ||
        !display_required_in(sample, "b", 0.0, scale) || !display_required_in(sample, "th", 0.0, scale) ||
        !display_required_in(sample, "g", -128.0, 127.0)) {
        return false;
    }
    static constexpr std::array<std::string_view, 13> kSigned16 = {"st", "la", "lo", "yr", "yw", "pi", "ro",
                                                                   "va", "vx", "vy", "vz", "sx", "sy"};
    for (const auto key : kSigned16) {
        if (!display_optional_in(sample, key, kInt16Min, kInt16Max)) return false;
    }
    // "tt" accepts -32768 to 65535, the signed and unsigned 16-bit ranges together. Keys not named
    // in this function are not checked and do not refuse the sample.
    return display_optional_in(sample, "r", 0.0, 65'535.0) && display_optional_in(sample, "fl", 0.0, 255.0) &&
           display_optional_in(sample, "fu", 0.0, 65'535.0) && display_optional_in(sample, "lt", -wide, wide) &&
           display_optional_in(sample, "ln", -2.0 * wide, 2.0 * wide) &&
           display_optional_in(sample, "cl", 0.0, scale) &&
           display_optional_in(sample, "x", -2'147'483'648.0, 2'147'483'647.0) &&
           display_optional_in(sample, "y", -2'147'483'648.0, 2'147'483'647.0) && display_flag_ok(sample, "ab") &&
           display_flag_ok(sample, "tc") && display_quad_ok(sample, "tt", kInt16Min, 65'535.0) &&
           display_quad_ok(sample, "tw", 0.0, 1'000.0);
}

// The text of the input: copied (plain) or inflated (gzip), in steps with a
// budget check before each.
std::expected<std::string, DisplayStop> display_text_of(std::span<const std::uint8_t> bytes, bool plain,
                                                        const ReadBudget& budget) {
    std::string text;
    if (plain) {
        // The caller has already held plain input to the text limit, so no size check is needed
        // here.
        text.reserve(bytes.size());
        for (std::size_t at = 0; at < bytes.size(); at += core::kInflateStep) {
            if (!telemetry::check_read_budget(budget)) return DisplayStopped(DisplayStop::read_budget);
            const auto step = bytes.subspan(at, std::min(core::kInflateStep, bytes.size() - at));
            text.append(reinterpret_cast<const char*>(step.data()), step.size());
        }
        return text;
    }
    // The limit is on the inflated text, so a small gzip input that grows past it stops during
    // inflation instead of filling memory.
    core::InflateReader reader(core::DeflateFormat::gzip, bytes, kMaxDisplayPlainBytes);
    text.reserve(std::min<std::size_t>(kMaxDisplayPlainBytes, 65'536));
    while (!reader.done()) {
        if (!telemetry::check_read_budget(budget)) return DisplayStopped(DisplayStop::read_budget);
        auto chunk = reader.next();
        if (!chunk) {
            // Only a corrupt stream counts as invalid; any other reader error is reported as too
            // large.
            return DisplayStopped(chunk.error().kind == core::GzipErrorKind::corrupt ? DisplayStop::invalid
                                                                                     : DisplayStop::too_large);
        }
        text.append(reinterpret_cast<const char*>(chunk->data()), chunk->size());
    }
    return text;
}


// The end of the object that starts at `at` (a '{'): brackets are counted
// outside strings. Whether it is well-formed is the strict reader's to say.
std::optional<std::size_t> display_object_end(std::string_view text, std::size_t at) {
    std::size_t depth = 0;
    for (std::size_t i = at; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            // Skips to the closing quote, so brackets inside a string are not counted. A backslash
            // also skips the character after it, so in {"a":"\"}"} the escaped quote does not end
            // the string and the first brace is passed over.
            for (++i; i < text.size() && text[i] != '"'; ++i) {
                if (text[i] == '\\') ++i;
            }
            // The string never closed. The index can be past the size here, when the text ends in
            // a backslash, hence the comparison with >=.
            if (i >= text.size()) return std::nullopt;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            // Cannot go below zero, as the scan starts on an opening brace. Kinds are not matched,
            // so "{]" ends here too and is left for the strict parser to refuse.
            if (--depth == 0) return i + 1;
        }
    }
    return std::nullopt;
}

// What the samples read so far say about versions. One instance serves one decode, and `version1`
// means something only once `any` is set.
struct DisplayVersionState {
    bool any = false;
    bool version1 = false;  // of the samples so far (all alike)
    bool some_implicit = false;
};

// The version rules of one sample: its scale, or why it is refused.
std::expected<bool, DisplayStop> display_sample_scale(const Json& sample, DisplayVersionState& state) {
    bool version1 = false;
    bool implicit = true;
    // A sample without "v" takes the scale of version 2 but is remembered as implicit. A "v" that
    // is present must be an integer, so null and 1.0 are both refused.
    if (const auto v = sample.find("v"); v != sample.end()) {
        if (!v->is_number_integer() || (v->get<std::int64_t>() != 1 && v->get<std::int64_t>() != 2)) {
            return DisplayStopped(DisplayStop::unsupported_version);
        }
        version1 = v->get<std::int64_t>() == 1;
        implicit = false;
    }
    // Compares scales, not the presence of "v": a sample without it may follow one with "v" 2, but
    // not one with "v" 1.
    if (state.any && state.version1 != version1) return DisplayStopped(DisplayStop::ambiguous_scales);
    state.any = true;
    state.version1 = version1;
    state.some_implicit = state.some_implicit || implicit;
    return version1;
}

// Walks the array by hand and hands each object to the strict parser alone, so the budget, the
// sample limit and the ranges are checked sample by sample rather than after the whole text is
// parsed. Any refusal drops all samples.
std::expected<std::vector<Json>, DisplayStop> parse_display_samples(std::string_view text, const ReadBudget& budget,
                                                                    DisplayVersionState& versions) {
    std::vector<Json> samples;
    std::size_t at = 0;
    const auto skip_space = [&] {
        while (at < text.size() && core::is_json_space(text[at])) ++at;
    };
    skip_space();
    if (at == text.size() || text[at] != '[') return DisplayStopped(DisplayStop::invalid);
    ++at;
    skip_space();
    // An empty array skips the loop and is refused at the end, once the text after it has been
    // looked at.
    bool closed = at < text.size() && text[at] == ']';
    if (closed) ++at;
    double previous_ts = 0.0;
    while (!closed) {
        // Reached after a comma as well, so a trailing comma as in "[{...},]" is refused here.
        if (at == text.size() || text[at] != '{') return DisplayStopped(DisplayStop::invalid);
        const auto end = display_object_end(text, at);
        if (!end) return DisplayStopped(DisplayStop::invalid);
        // Repeated keys, bad numbers and bad text are the strict reader's refusals.
        auto sample = core::parse_strict(text.substr(at, *end - at), {.max_bytes = kMaxDisplayPlainBytes});
        if (!sample || !sample->is_object()) return DisplayStopped(DisplayStop::invalid);
        at = *end;
        if (!telemetry::check_read_budget(budget)) return DisplayStopped(DisplayStop::read_budget);
        if (samples.size() >= kMaxDisplaySamples) return DisplayStopped(DisplayStop::sample_limit);
        // The scale has to be known before the ranges are checked, because some bounds depend on
        // it.
        auto version1 = display_sample_scale(*sample, versions);
        if (!version1) return DisplayStopped(version1.error());
        if (!display_sample_in_range(*sample, *version1)) return DisplayStopped(DisplayStop::invalid);
        const double ts = sample->at("ts").get<double>();
        // Equal times are accepted; only a step backwards is refused. The first sample has nothing
        // to be compared with.
        if (!samples.empty() && ts < previous_ts) return DisplayStopped(DisplayStop::invalid);
        previous_ts = ts;
        if (samples.size() == samples.capacity()) {
            try {
                // Grows ahead of the append so that a failed allocation of the list becomes a stop
                // reason. From empty it asks for 64, then 128, 256 and so on, capped at the sample
                // limit. The count is below that limit here, so there is always room for the next
                // sample.
                samples.reserve(std::min(kMaxDisplaySamples, 2 * std::max<std::size_t>(samples.size(), 32)));
            } catch (const std::bad_alloc&) {
                return DisplayStopped(DisplayStop::sample_allocation);
            }
        }
        samples.push_back(std::move(*sample));
        skip_space();
        if (at < text.size() && text[at] == ']') {
            ++at;
            closed = true;
        } else if (at < text.size() && text[at] == ',') {
            ++at;
            skip_space();
        } else {
            return DisplayStopped(DisplayStop::invalid);
        }
    }
    skip_space();
    // Only white space may follow the closing bracket.
    if (at != text.size()) return DisplayStopped(DisplayStop::invalid);
    if (samples.empty()) return DisplayStopped(DisplayStop::invalid);
    return samples;
}

// A decode that stopped, as what the caller hears: an ended budget wins.
LapReadFailure display_failure(DisplayStop stop, const ReadBudget& budget) {
    // Looked at first, so a read that was cancelled or ran out of time is not reported as bad
    // data.
    if (auto ended = telemetry::check_read_budget(budget); !ended) return ended.error();
    switch (stop) {
        case DisplayStop::unsupported_version:
        case DisplayStop::ambiguous_scales: return LapReadFailure::unsupported_version;
        case DisplayStop::sample_limit:
        case DisplayStop::sample_allocation:
        case DisplayStop::too_large: return LapReadFailure::too_large;
        case DisplayStop::read_budget:  // ended meanwhile: reported above
        case DisplayStop::invalid: break;
    }
    return LapReadFailure::invalid_data;
}

}  // namespace

std::expected<DisplaySampleSet, LapReadFailure> decode_display_samples(std::span<const std::uint8_t> bytes, bool plain,
                                                                       const ReadBudget& budget) {
    ZV_TRY(telemetry::check_read_budget(budget));
    if (bytes.empty()) return std::unexpected(display_failure(DisplayStop::invalid, budget));
    // The limit depends on the form of the input, and an input of exactly the limit passes. For
    // gzip this covers only the compressed bytes; the text has its own limit during inflation.
    if (bytes.size() > (plain ? kMaxDisplayPlainBytes : kMaxDisplayGzipBytes)) {
        return std::unexpected(display_failure(DisplayStop::too_large, budget));
    }
    auto text = display_text_of(bytes, plain, budget);
    if (!text) return std::unexpected(display_failure(text.error(), budget));
    ZV_TRY(telemetry::check_read_budget(budget));
    DisplayVersionState versions;
    auto samples = parse_display_samples(*text, budget, versions);
    if (!samples) return std::unexpected(display_failure(samples.error(), budget));
    ZV_TRY(telemetry::check_read_budget(budget));

    DisplaySampleSet set;
    // Taken from the text as decoded, before it is moved into the set below.
    auto decoded_sha256 =
        ZV_TRY(telemetry::sha256_hex_within_budget(std::span(reinterpret_cast<const std::uint8_t*>(text->data()),
            text->size()), budget));
    set.decoded_sha256 = std::move(decoded_sha256);
    if (!plain) {
        auto compressed_sha256 = ZV_TRY(telemetry::sha256_hex_within_budget(bytes, budget));
        set.compressed_sha256 = std::move(compressed_sha256);
    }
    ZV_TRY(telemetry::check_read_budget(budget));
    // The text and the samples are moved only now, after the last step that can fail on the budget
    // and after the hash has read the text.
    set.decoded_json = std::move(*text);
    set.samples = std::move(*samples);
    set.input_length = bytes.size();
    set.plain = plain;
    // Implicit is tested first: one sample without "v" among others with "v" 2 makes the whole set
    // implicit. At least one sample was read, so `version1` is settled by now.
    set.scale = versions.some_implicit ? SampleScaleEvidence::implicit
                : versions.version1   ? SampleScaleEvidence::explicit_version1
                                      : SampleScaleEvidence::explicit_version2;
    return set;
}

}  // namespace zv::history
