/*
 * Construction initialises the process's logging with a sink over a string stream, reads flush the
 * registered loggers before copying that stream, and destruction initialises logging again without
 * the sink.
 */
#pragma once

// Sends every log event of the process to a string for the life of the object.

#include "core/log_fmt.hpp"

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sstream>
#include <string>
#include <string_view>

namespace zv::app::testing {

class LogCapture {
public:
    // The filter must be one that parse_filter accepts, since its result is dereferenced at once.
    explicit LogCapture(std::string_view filter = "trace") {
        core::log::Options options;
        options.stderr_output = false;
        options.filter = *core::log::parse_filter(filter);
        options.extra_sinks.push_back(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_));
        core::log::init(std::move(options));
    }
    // This body runs before out_ is destroyed, so the switch happens while the stream the sink
    // refers to still exists. Logging is left with stderr off, not put back to its earlier
    // options.
    ~LogCapture() {
        core::log::Options quiet;
        quiet.stderr_output = false;
        core::log::init(std::move(quiet));
    }

    std::string text() {
        spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
        return out_.str();
    }
    // Searches everything captured since construction, as reading never clears the stream.
    bool contains(std::string_view needle) { return text().find(needle) != std::string::npos; }

private:
    std::ostringstream out_;
};

}  // namespace zv::app::testing
