/*
 * Hands the arguments, program name first, and standard streams to run.
 */
#include "extractor.hpp"

#include <iostream>
#include <string_view>
#include <vector>

int main(int argc, char** argv) {
    const std::vector<std::string_view> args(argv, argv + argc);
    return zv::lap_extractor::run(args, std::cout, std::cerr);
}
