#pragma once

// A table of payloads with their English and Spanish texts, checked in both.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "callouts/texts.hpp"

namespace zv::callouts {

inline constexpr auto en = CalloutLanguage::english;
inline constexpr auto es = CalloutLanguage::spanish;

struct TextCase {
    CalloutPayload payload;
    std::string english;
    std::string spanish;
};

inline void expect_texts(const std::vector<TextCase>& cases) {
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(render_callout_text(cases[i].payload, en), cases[i].english) << "case " << i;
        EXPECT_EQ(render_callout_text(cases[i].payload, es), cases[i].spanish) << "case " << i;
    }
}

}  // namespace zv::callouts
