#include "live/single_reader_guard.hpp"

#include "core/log_fmt.hpp"

namespace zv::live {

using core::log::logger;

SingleReaderGuard::SingleReaderGuard(std::unique_ptr<LiveSource> source, std::filesystem::path fallback_dir)
    : source_(std::move(source)), fallback_dir_(std::move(fallback_dir)) {}

LiveReadResult SingleReaderGuard::read_next(std::uint64_t now_us) {
    if (!lock_) {
        auto taken = platform::LiveReaderLock::try_take(fallback_dir_);
        if (!taken) {
            // A lock that cannot even be made reads as busy too, but unlike
            // another reader it is worth a line (once per reason).
            if (!taken.error().held_elsewhere && taken.error().text != last_failure_) {
                last_failure_ = taken.error().text;
                logger<"live::runtime">()->warn("The live reader lock cannot be taken: {}", last_failure_);
            }
            return LiveReadResult{LiveReadCode::owner_busy, std::nullopt, std::nullopt};
        }
        lock_.emplace(std::move(*taken));
        last_failure_.clear();
    }
    return source_->read_next(now_us);
}

void SingleReaderGuard::close() {
    source_->close();
    lock_.reset();
}

}  // namespace zv::live
