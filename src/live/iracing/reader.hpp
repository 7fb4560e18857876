#pragma once

// The iRacing shared-memory reader: opens the simulator's memory, validates
// its header, binds the known channels, picks the newest data row with a
// torn-read guard, releases a view whose tick has stopped, and copies the
// session-info text out when its counter changes. Everything is read from a
// private copy; the simulator's memory is never written. Used only by the
// live-observer thread.
//
// A poll that gives `LiveReadCode::frame` leaves the new tick in `tick()`: the
// copied row with its binding and header facts, which the frame decoder turns
// into a `LiveFrame`.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "live/iracing/channels.hpp"
#include "live/iracing/memory_layout.hpp"
#include "live/read_error.hpp"
#include "live/source.hpp"

namespace zv::live::iracing {

// The simulator's memory as the reader sees it: its length, taken when the
// header names a layout not yet checked against it, and copies out of it
// (another process writes it meanwhile).
class MemoryView {
public:
    virtual ~MemoryView() = default;
    virtual std::uint64_t length() const = 0;
    // Copies `out.size()` bytes (possibly none) from `offset`; the caller
    // keeps the range inside length(). False when the memory has shrunk below
    // the range since its length was taken: then nothing copied may be used.
    virtual bool copy_out(std::uint64_t offset, std::span<std::byte> out) const = 0;
    // Sleeps until the simulator signals a new row, at most `timeout`, when
    // the memory came with the simulator's data event.
    virtual DataWait wait_for_data(std::chrono::microseconds) { return DataWait::unavailable; }
};

struct ViewNotFound {};
struct ViewOpenFailed {
    std::int64_t code = 0;  // HRESULT form
};
using ViewOpenResult = std::variant<std::unique_ptr<MemoryView>, ViewNotFound, ViewOpenFailed>;
using ViewOpener = std::function<ViewOpenResult()>;

// The simulator's named memory, opened read-only and copied from, with its
// data event when the simulator has made one.
ViewOpenResult open_shared_view();

// The session-info text as last copied, with the counter value it was copied
// for: the whole region the header names, not yet decoded (the text ends at
// its first zero code unit, which depends on its encoding).
struct SessionInfoText {
    std::int32_t update = 0;
    std::shared_ptr<const std::string> text;
};

// One new tick: what the frame decoder needs.
struct IracingTick {
    std::int32_t tick = 0;
    std::optional<std::uint32_t> tick_rate;  // when the header gives one above 0
    std::uint64_t connections = 0;           // opens so far: the frame's context
    std::uint64_t now_us = 0;                // the frame's published stamp
    std::span<const std::byte> row;          // the reader's copy of the row
    const ChannelBinding* binding = nullptr;
    SessionInfoText session_info;
    bool session_info_changed = false;  // copied on this read: first of the connection, or a new counter
    bool replay_playing = false;
};

struct IracingPoll {
    LiveReadCode code = LiveReadCode::idle;  // 2, 3, 5, 6, 8, 9, 11 or 12
    std::optional<LiveReadError> error;      // codes 2, 3, 5 and 6

    bool operator==(const IracingPoll&) const = default;
};

class IracingReader {
public:
    explicit IracingReader(ViewOpener opener = open_shared_view);

    // One read: opens the memory when due, else reads the newest tick.
    IracingPoll poll(std::uint64_t now_us);
    // The tick of the last poll that gave a frame, valid until the next poll.
    const IracingTick& tick() const { return tick_; }
    // Releases the view; the next poll tries to open at once.
    void close();
    // The open view's wait for a new row (unavailable while none is open).
    DataWait wait_for_data(std::chrono::microseconds timeout) {
        return view_ ? view_->wait_for_data(timeout) : DataWait::unavailable;
    }

    std::uint64_t connections() const { return connections_; }

private:
    enum class Outcome { frame, no_new_tick, not_connected, frozen, fatal, error };
    struct Read {
        Outcome outcome;
        std::optional<LiveReadError> error{};
    };

    Read read_frame(std::uint64_t now_us);
    void reset_connection(std::unique_ptr<MemoryView> view);
    std::expected<const ChannelBinding*, LiveReadError> bind(const MemoryHeader& header, const RowList& rows,
                                                             std::uint64_t length, std::span<const std::byte> head);
    std::size_t head_extent() const;
    bool tick_frozen(std::uint64_t now_us, std::int32_t tick, bool gap, bool replay_playing);
    std::optional<std::int32_t> read_update_counter() const;
    std::expected<bool, LiveReadError> take_session_info(const MemoryHeader& header);

    ViewOpener opener_;
    std::unique_ptr<MemoryView> view_;  // present while connected
    std::optional<std::uint64_t> tick_stamp_us_;
    std::optional<std::uint64_t> last_read_us_;
    std::optional<std::uint64_t> lap_rise_us_;
    std::optional<SessionInfoText> session_info_;
    std::optional<ChannelBinding> binding_;
    std::optional<std::int32_t> last_delivered_tick_;
    std::optional<std::int32_t> last_seen_tick_;
    std::optional<std::int32_t> last_lap_;
    bool had_frame_ = false;
    std::optional<std::int32_t> frozen_tick_;
    std::uint64_t connections_ = 0;
    std::uint64_t retry_at_us_ = 0;
    // The layout last found inside the view, with the length it was checked
    // against and its rows: while the header names the same layout the view
    // is not measured again.
    struct CheckedLayout {
        MemoryHeader layout;  // the header without its status, tick rate and row ticks
        std::uint64_t length = 0;
        RowList rows;
    };
    std::optional<CheckedLayout> checked_;
    std::vector<std::byte> head_;  // the header's copy, with the watched headers when they follow it
    std::vector<std::byte> row_;
    std::vector<std::byte> watched_copy_;  // the watched headers' span, reused across reads
    IracingTick tick_;
};

}  // namespace zv::live::iracing
