#pragma once

// JSON values as the front end and the stored documents of this module expect
// them: 32-bit floats in their own shortest decimal form, and objects with
// their keys in byte order.

#include "core/json.hpp"

namespace zv::files {

// The double whose shortest text is the float's own, so 0.95F reads 0.95
// rather than 0.949999988079071; not-finite values stay as they are.
core::Json f32_number(float value);

// The value with the keys of every object, at every depth, in byte order.
core::Json sorted_keys(const core::Json& value);

}  // namespace zv::files
