#pragma once

// Keeps live reading to one process of ours per user: a source wrapped in this
// guard is read only while this process holds the live reader lock, taken
// without waiting on the first read and tried again on each later one.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "live/source.hpp"
#include "platform/shared_memory.hpp"

namespace zv::live {

class SingleReaderGuard final : public LiveSource {
public:
    // `fallback_dir` holds the lock when the system has no runtime folder.
    SingleReaderGuard(std::unique_ptr<LiveSource> source, std::filesystem::path fallback_dir);

    SimulatorKind kind() const override { return source_->kind(); }
    // Owner busy (code 0) without reading while another process holds the lock.
    LiveReadResult read_next(std::uint64_t now_us) override;
    bool pending() const override { return source_->pending(); }
    // Only once the lock is held: a source read by another process is not ours to wait on.
    DataWait wait_for_data(std::chrono::microseconds timeout) override {
        return lock_ ? source_->wait_for_data(timeout) : DataWait::unavailable;
    }
    // Closes the source, then lets the lock go.
    void close() override;

private:
    std::unique_ptr<LiveSource> source_;
    std::filesystem::path fallback_dir_;
    std::optional<platform::LiveReaderLock> lock_;
    std::string last_failure_;
};

}  // namespace zv::live
