/*
 * Orders car numbers and names for sorted lists by building a normalised form of both texts and
 * comparing those.
 */
#include "live/camera_numbers.hpp"

#include <algorithm>
#include <string>
#include <tuple>

#include "core/utf8.hpp"

namespace zv::live {

namespace {

// A text of zeros only becomes empty, so "0" and "00" sort ahead of every other number.
std::string_view without_leading_zeros(std::string_view digits) {
    const std::size_t first = digits.find_first_not_of('0');
    return first == std::string_view::npos ? std::string_view{} : digits.substr(first);
}

std::string upper_ascii(std::string_view bytes) {
    std::string text = core::to_utf8_lossy(bytes);
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

}  // namespace

// The original length only breaks ties. 9 precedes 10 because one digit is fewer than two,
// although "9" is the larger text.
bool car_number_less(std::string_view a, std::string_view b) {
    const std::string_view na = without_leading_zeros(a);
    const std::string_view nb = without_leading_zeros(b);
    // Without leading zeros a longer digit text is the larger number.
    return std::forward_as_tuple(na.size(), na, a.size()) < std::forward_as_tuple(nb.size(), nb, b.size());
}

bool name_less_ignoring_case(std::string_view a, std::string_view b) {
    const std::string ua = upper_ascii(a);
    const std::string ub = upper_ascii(b);
    return std::lexicographical_compare(ua.begin(), ua.end(), ub.begin(), ub.end(), [](char x, char y) {
        // Where char is signed, bytes above 127 would sort before ASCII without these casts.
        return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
    });
}

}  // namespace zv::live
