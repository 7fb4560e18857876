#pragma once

// "Is less than" orders for lists sorted for display or lookup; both suit a
// stable sort.

#include <string_view>

namespace zv::live {

// Car-number texts of the roster (one to three decimal digits): the smaller
// number first, and of equal numbers the shorter text, so 7 < 07 < 007 < 8.
// Leading zeros are stripped before comparing, so longer digit texts cannot
// overflow; texts of equal number and length are equal.
bool car_number_less(std::string_view a, std::string_view b);

// Byte texts compared after lossy UTF-8 decoding with ASCII a-z upper-cased,
// byte by byte as unsigned; a prefix sorts first. Other letters keep their
// bytes, so "é" and "É" differ.
bool name_less_ignoring_case(std::string_view a, std::string_view b);

}  // namespace zv::live
