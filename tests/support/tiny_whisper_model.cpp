#include "support/tiny_whisper_model.hpp"

#include <array>
#include <cmath>
#include <numbers>
#include <cstring>
#include <string>

namespace zv::test {

namespace {

constexpr std::int32_t kVocab = 51'865;  // multilingual: 99 language tokens
constexpr std::int32_t kAudioCtx = 1'500;
constexpr std::int32_t kTextCtx = 448;
constexpr std::int32_t kMels = 80;
constexpr std::int32_t kFft = 201;

// The special tokens of a multilingual vocabulary of this size.
constexpr std::int32_t kEndOfText = 50'257;
constexpr std::int32_t kFirstTimestamp = 50'364;
constexpr std::int32_t kLastTimestamp = kFirstTimestamp + 1'500;  // 30.00 s: the whole window
// The decoder starts from three prompt tokens (start, language, task), so the
// token after position 2 is the first one sampled.
constexpr std::int32_t kFirstSampledPosition = 2;

class GgmlModelWriter {
public:
    void i32(std::int32_t v) { raw(&v, sizeof v); }
    void f32(float v) { raw(&v, sizeof v); }
    void text(std::string_view s) { raw(s.data(), s.size()); }
    void raw(const void* p, std::size_t n) {
        const auto* b = static_cast<const std::uint8_t*>(p);
        bytes.insert(bytes.end(), b, b + n);
    }
    // Matrices are half floats (the model's type), vectors single floats.
    void tensor(std::string_view name, std::initializer_list<std::int32_t> shape, const std::vector<float>& data) {
        const bool half = is_matrix(name);
        i32(static_cast<std::int32_t>(shape.size()));
        i32(static_cast<std::int32_t>(name.size()));
        i32(half ? 1 : 0);
        for (std::int32_t n : shape) {
            i32(n);
        }
        text(name);
        if (!half) {
            raw(data.data(), data.size() * sizeof(float));
            return;
        }
        for (float v : data) {
            const std::uint16_t h = to_half(v);
            raw(&h, sizeof h);
        }
    }
    static bool is_matrix(std::string_view name) {
        return name.ends_with(".weight") && !name.ends_with("ln.weight") && !name.ends_with("ln_post.weight");
    }
    // Exact for the few values the model holds (0 and small whole numbers).
    static std::uint16_t to_half(float v) {
        if (v == 0.0F) {
            return 0;
        }
        std::uint32_t bits = 0;
        std::memcpy(&bits, &v, sizeof bits);
        const std::uint32_t sign = (bits >> 16) & 0x8000U;
        const std::int32_t exponent = static_cast<std::int32_t>((bits >> 23) & 0xffU) - 127 + 15;
        const std::uint32_t mantissa = (bits >> 13) & 0x3ffU;
        return static_cast<std::uint16_t>(sign | (static_cast<std::uint32_t>(exponent) << 10) | mantissa);
    }
    void zeros(std::string_view name, std::initializer_list<std::int32_t> shape) {
        std::size_t count = 1;
        for (std::int32_t n : shape) {
            count *= static_cast<std::size_t>(n);
        }
        tensor(name, shape, std::vector<float>(count, 0.0F));
    }
    void ones(std::string_view name, std::int32_t n) { tensor(name, {n}, std::vector<float>(n, 1.0F)); }

    std::vector<std::uint8_t> bytes;
};

// Zero weights leave every block's output at zero, so the decoder's final
// state is the token embedding plus the positional one. A position carries a
// large one-hot direction; the layer norm keeps that direction, and the tied
// output projection scores highest the one token whose embedding points the
// same way. Five directions: the first timestamp, " radio", " check", the
// closing timestamp and the end of the text.
constexpr float kPositionScale = 1000.0F;
constexpr float kTokenScale = 20.0F;

void write_layer(GgmlModelWriter& w, const std::string& prefix, bool cross, std::int32_t width) {
    w.ones(prefix + "mlp_ln.weight", width);
    w.zeros(prefix + "mlp_ln.bias", {width});
    w.zeros(prefix + "mlp.0.weight", {width, 4 * width});
    w.zeros(prefix + "mlp.0.bias", {4 * width});
    w.zeros(prefix + "mlp.2.weight", {4 * width, width});
    w.zeros(prefix + "mlp.2.bias", {width});
    for (const char* attn_name : {"attn", "cross_attn"}) {
        const std::string attn = attn_name;
        if (attn == "cross_attn" && !cross) {
            continue;
        }
        w.ones(prefix + attn + "_ln.weight", width);
        w.zeros(prefix + attn + "_ln.bias", {width});
        w.zeros(prefix + attn + ".query.weight", {width, width});
        w.zeros(prefix + attn + ".query.bias", {width});
        w.zeros(prefix + attn + ".key.weight", {width, width});
        w.zeros(prefix + attn + ".value.weight", {width, width});
        w.zeros(prefix + attn + ".value.bias", {width});
        w.zeros(prefix + attn + ".out.weight", {width, width});
        w.zeros(prefix + attn + ".out.bias", {width});
    }
}

}  // namespace

std::vector<std::uint8_t> make_whisper_model(WhisperModelShape shape) {
    const std::int32_t width = shape.state;
    GgmlModelWriter w;
    w.i32(0x67676d6c);  // "ggml"
    // The last one is the type of the matrices: 1, half floats.
    for (std::int32_t v : {kVocab, kAudioCtx, width, shape.heads, shape.layers, kTextCtx, width, shape.heads,
                           shape.layers, kMels, 1}) {
        w.i32(v);
    }
    w.i32(kMels);
    w.i32(kFft);
    for (std::int32_t i = 0; i < kMels * kFft; ++i) {
        w.f32(0.0F);
    }
    // The library suppresses a blank first token by name, so " " must be there.
    const std::array<std::string_view, 3> words = {shape.first_word, shape.second_word, " "};
    w.i32(static_cast<std::int32_t>(words.size()));
    for (std::string_view word : words) {
        w.i32(static_cast<std::int32_t>(word.size()));
        w.text(word);
    }

    w.zeros("encoder.positional_embedding", {width, kAudioCtx});
    w.zeros("encoder.conv1.weight", {3, kMels, width});
    w.zeros("encoder.conv1.bias", {1, width});
    w.zeros("encoder.conv2.weight", {3, width, width});
    w.zeros("encoder.conv2.bias", {1, width});
    w.ones("encoder.ln_post.weight", width);
    w.zeros("encoder.ln_post.bias", {width});
    for (std::int32_t layer = 0; layer < shape.layers; ++layer) {
        write_layer(w, "encoder.blocks." + std::to_string(layer) + ".", false, width);
    }

    const std::array<std::int32_t, 5> sequence = {kFirstTimestamp, 0, 1, kLastTimestamp, kEndOfText};
    std::vector<float> positions(static_cast<std::size_t>(width) * kTextCtx, 0.0F);
    for (std::int32_t pos = 0; pos < kTextCtx; ++pos) {
        const std::int32_t step = pos - kFirstSampledPosition;
        const std::size_t direction = step >= 0 && step < 4 ? static_cast<std::size_t>(step) : 4;
        positions[static_cast<std::size_t>(pos) * width + direction] = kPositionScale;
    }
    w.tensor("decoder.positional_embedding", {width, kTextCtx}, positions);
    std::vector<float> tokens(static_cast<std::size_t>(width) * kVocab, 0.0F);
    for (std::size_t direction = 0; direction < sequence.size(); ++direction) {
        tokens[static_cast<std::size_t>(sequence[direction]) * width + direction] = kTokenScale;
    }
    w.tensor("decoder.token_embedding.weight", {width, kVocab}, tokens);
    w.ones("decoder.ln.weight", width);
    w.zeros("decoder.ln.bias", {width});
    for (std::int32_t layer = 0; layer < shape.layers; ++layer) {
        write_layer(w, "decoder.blocks." + std::to_string(layer) + ".", true, width);
    }
    return std::move(w.bytes);
}

const std::vector<std::uint8_t>& tiny_whisper_model() {
    static const std::vector<std::uint8_t> model = make_whisper_model({});
    return model;
}

std::vector<float> voiced_sound(std::size_t samples, float level) {
    std::vector<float> out(samples);
    for (std::size_t i = 0; i < samples; ++i) {
        const double t = static_cast<double>(i) / 16'000.0;
        double v = 0;
        for (int h = 1; h <= 12; ++h) {
            v += std::sin(2 * std::numbers::pi * 140.0 * h * t) / h;
        }
        out[i] = static_cast<float>(v * level / 2.0);
    }
    return out;
}

}  // namespace zv::test
