#pragma once

// Another program of the test's, started with pipes on its standard input
// and output: the test writes it lines, reads its lines (bounded), and ends
// it.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::test {

class PipedProgram {
public:
    // `args[0]` is looked up on PATH when it names no folder; `environment`
    // ("NAME=value") is added to the test's own, replacing a variable of the
    // same name; `quiet` sends its standard error to /dev/null.
    explicit PipedProgram(std::vector<std::string> args, const std::vector<std::string>& environment = {},
                          bool quiet = false);
    ~PipedProgram();
    PipedProgram(const PipedProgram&) = delete;
    PipedProgram& operator=(const PipedProgram&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // The next line it writes, without its newline; none once it has ended or
    // when it writes none within `limit`.
    std::optional<std::string> line(std::chrono::milliseconds limit = std::chrono::seconds(10));
    bool write_line(std::string_view text);
    // Sends `signal`, collects it and closes its input.
    void end(int signal);

private:
    pid_t pid_ = -1;
    int to_child_ = -1;
    int from_child_ = -1;
    std::string pending_;
};

}  // namespace zv::test
