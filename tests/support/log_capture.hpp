#pragma once

// Sends every log event of the process, formatted as the outputs write it, to
// memory for the life of the object.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace zv::test {

class LogCapture {
public:
    // `filter` is a ZARNEL_LOG text ("trace", "warn,zarnel_divuved::calibration=debug").
    explicit LogCapture(std::string_view filter = "trace");
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Every line so far, each ending in a newline.
    std::string text() const;
    bool contains(std::string_view needle) const;
    // How many times `needle` was logged so far (occurrences that do not overlap).
    std::size_t count(std::string_view needle) const;
    // Waits (bounded) until a line containing `needle` was logged, for lines
    // that another thread writes.
    bool await(std::string_view needle) const;
    // Runs `action` once, on the logging thread, when a line containing
    // `needle` is logged: a hook at a precise point of the code under test.
    // The action must not log.
    void on_first_line(std::string needle, std::function<void()> action);

private:
    class Sink;
    std::shared_ptr<Sink> sink_;
};

}  // namespace zv::test
