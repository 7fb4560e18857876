/*
 * Collects formatted log output in memory so that tests can search it, wait for it or react to it.
 * A capture replaces the logger's global configuration while it lives, and its destructor installs
 * a quiet one instead of restoring the earlier setup. The sink is shared with the logger, and its
 * mutex guards the text and the trigger against threads that are logging.
 */
#include "support/log_capture.hpp"

#include <chrono>
#include <mutex>
#include <thread>
#include <utility>

#include <spdlog/sinks/base_sink.h>

#include "core/log.hpp"

namespace zv::test {

class LogCapture::Sink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::string text() {
        std::lock_guard lock(mutex_);
        return text_;
    }
    void set_trigger(std::string needle, std::function<void()> action) {
        std::lock_guard lock(mutex_);
        needle_ = std::move(needle);
        action_ = std::move(action);
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t formatted;
        formatter_->format(msg, formatted);
        const std::string_view line(formatted.data(), formatted.size());
        text_.append(line);
        // Emptying action_ before the call makes it fire once. It runs on the logging thread with
        // the sink's mutex held, so it must not log to this sink or read the captured text.
        if (action_ && line.find(needle_) != std::string_view::npos) std::exchange(action_, {})();
    }
    void flush_() override {}

private:
    std::string text_;
    std::string needle_;
    std::function<void()> action_;
};

LogCapture::LogCapture(std::string_view filter) : sink_(std::make_shared<Sink>()) {
    core::log::Options options;
    options.stderr_output = false;
    // The filter must be one that parse_filter accepts, as its result is dereferenced unchecked.
    options.filter = *core::log::parse_filter(filter);
    options.extra_sinks.push_back(sink_);
    core::log::init(std::move(options));
}

LogCapture::~LogCapture() {
    core::log::Options quiet;
    quiet.stderr_output = false;
    core::log::init(std::move(quiet));
}

std::string LogCapture::text() const { return sink_->text(); }

bool LogCapture::contains(std::string_view needle) const { return text().find(needle) != std::string::npos; }

std::size_t LogCapture::count(std::string_view needle) const {
    const std::string all = text();
    std::size_t found = 0;
    // Matches do not overlap: "aa" occurs twice in "aaaa". The needle must not be empty, since the
    // search advances by its length.
    for (auto at = all.find(needle); at != std::string::npos; at = all.find(needle, at + needle.size())) ++found;
    return found;
}

void LogCapture::on_first_line(std::string needle, std::function<void()> action) {
    sink_->set_trigger(std::move(needle), std::move(action));
}

bool LogCapture::await(std::string_view needle) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (contains(needle)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

}  // namespace zv::test
