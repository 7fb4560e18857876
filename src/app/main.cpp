#include "app/entry.hpp"

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    const int code = zv::app::run_process(std::move(args));
    std::fflush(nullptr);
    // Background threads (runtime workers, a send still under way) are left
    // as they are: the exit code is final and nothing below main must wait.
    std::_Exit(code);
}
