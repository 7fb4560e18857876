#pragma once

// Registry documents of reviewed Le Mans Ultimate content, made from an invented
// catalogue (no name in it is the game's): the full document the program ships
// and a small one that tests break one rule at a time.

#include <string>

#include "core/json.hpp"

namespace zv::test {

enum class RegistrySize {
    Shipped,  // 584 cars of 35 car packages, 39 layouts of 19 track packages
    Small,    // a few cars of two car packages, five layouts of two track packages
};

core::Json invented_registry(RegistrySize size);

// The document's text: two-space indent, LF line ends, a final LF.
std::string registry_text(const core::Json& document);

}  // namespace zv::test
