#include "live/iracing/reader.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/log_fmt.hpp"
#include "live/counters.hpp"
#include "platform/shared_memory.hpp"

namespace zv::live::iracing {

using core::log::logger;

namespace {

constexpr std::uint64_t kRetryAfterUs = 1'000'000;
constexpr std::uint64_t kGapUs = 5'000'000;
constexpr std::uint64_t kLapRiseGraceUs = 3'000'000;
constexpr std::uint64_t kFrozenAfterS = 30;
constexpr std::uint64_t kFrozenInReplayAfterS = 600;
constexpr int kRowAttempts = 3;
// Watched variable headers starting at most this far past the header are
// copied with it: a few bytes more in the copy cost less than a copy more.
constexpr std::uint64_t kHeadGapBytes = 4096;
// Detail bytes of an incoherent read.
constexpr std::int64_t kIncoherentSessionInfo = 1;
constexpr std::int64_t kIncoherentRow = 3;

std::uint64_t elapsed(std::uint64_t now, std::uint64_t since) { return now > since ? now - since : 0; }

std::optional<std::int32_t> read_i32(const MemoryView& view, std::uint64_t offset) {
    std::array<std::byte, 4> bytes{};
    if (!view.copy_out(offset, bytes)) return std::nullopt;
    return load_i32(bytes, 0);
}

// A view that no longer holds what it held when opened: released and reopened
// at its new size, like a view too small for the header.
LiveReadError view_shrunk() { return LiveReadError::malformed("view_too_small", "view"); }

// What of the header names the layout: all but the status, the tick rate and
// the rows' ticks, which change without moving anything.
MemoryHeader layout_of(MemoryHeader header) {
    header.status = 0;
    header.tick_rate = 0;
    for (RowEntry& row : header.rows) row.tick_count = 0;
    return header;
}

// The simulator's named memory, copied out with system calls rather than
// through a mapping: a writer that shrinks the object while we copy makes the
// copy come back short, where a mapping would fault. Each copy is a system
// call, so neither the compiler nor the processor moves the reads of the tick
// around the row copy they guard.
class SharedMemoryView final : public MemoryView {
public:
    SharedMemoryView(platform::SharedObjectReader object, std::optional<platform::NamedSemaphore> data_event)
        : object_(std::move(object)), data_event_(std::move(data_event)) {}
    // Measured whenever the header names a new layout: the writer may have
    // resized the object since it was opened, and a view kept at its old size
    // would never fit a layout written for the new one. A failed measure
    // reads as nothing there.
    std::uint64_t length() const override { return object_.current_size().value_or(0); }
    bool copy_out(std::uint64_t offset, std::span<std::byte> out) const override {
        return out.empty() || object_.read(offset, out).has_value();
    }
    // A wait that fails is answered as no event at all, so the caller falls
    // back to pacing itself rather than spinning on the failure.
    DataWait wait_for_data(std::chrono::microseconds timeout) override {
        if (!data_event_) return DataWait::unavailable;
        const auto waited = data_event_->wait_for(timeout);
        if (!waited) return DataWait::unavailable;
        return *waited == platform::NamedSemaphore::Wait::signalled ? DataWait::signalled : DataWait::timed_out;
    }

private:
    platform::SharedObjectReader object_;
    std::optional<platform::NamedSemaphore> data_event_;
};

}  // namespace

ViewOpenResult open_shared_view() {
    auto memory = platform::SharedObjectReader::open(platform::kIracingMemoryName);
    if (memory) {
        // Without the event (a simulator that does not make one) the reader paces itself.
        auto event = platform::NamedSemaphore::open(platform::kIracingDataEventName);
        return std::make_unique<SharedMemoryView>(std::move(*memory),
                                                  event ? std::optional(std::move(*event)) : std::nullopt);
    }
    if (memory.error().not_found) return ViewNotFound{};
    return ViewOpenFailed{hresult_from_error_code(memory.error().os_error)};
}

IracingReader::IracingReader(ViewOpener opener) : opener_(std::move(opener)) {}

IracingPoll IracingReader::poll(std::uint64_t now_us) {
    if (!view_) {
        if (now_us < retry_at_us_) return {LiveReadCode::idle, std::nullopt};
        auto opened = opener_();
        if (std::holds_alternative<ViewNotFound>(opened)) {
            retry_at_us_ = saturating_add(now_us, kRetryAfterUs);
            return {LiveReadCode::idle, std::nullopt};
        }
        if (const auto* failed = std::get_if<ViewOpenFailed>(&opened)) {
            retry_at_us_ = saturating_add(now_us, kRetryAfterUs);
            return {LiveReadCode::open_failed, LiveReadError::of(LiveReadErrorKind::open_failed, failed->code)};
        }
        connections_ = saturating_add(connections_, 1);
        reset_connection(std::move(std::get<std::unique_ptr<MemoryView>>(opened)));
    }
    const Read read = read_frame(now_us);
    switch (read.outcome) {
        case Outcome::frame: frozen_tick_.reset(); return {LiveReadCode::frame, std::nullopt};
        case Outcome::no_new_tick: return {LiveReadCode::no_new_tick, std::nullopt};
        case Outcome::frozen:
        case Outcome::not_connected: {
            const bool had_frame = had_frame_;
            close();
            retry_at_us_ = saturating_add(now_us, kRetryAfterUs);
            return {had_frame ? LiveReadCode::waiting_for_simulator : LiveReadCode::idle, std::nullopt};
        }
        case Outcome::fatal:
            close();
            retry_at_us_ = saturating_add(now_us, kRetryAfterUs);
            return {read_code_of(*read.error), read.error};
        case Outcome::error: break;
    }
    return {read_code_of(*read.error), read.error};
}

void IracingReader::close() {
    view_.reset();
    binding_.reset();
    checked_.reset();
    session_info_.reset();
    tick_stamp_us_.reset();
    retry_at_us_ = 0;
}

void IracingReader::reset_connection(std::unique_ptr<MemoryView> view) {
    close();
    view_ = std::move(view);
    last_read_us_.reset();
    lap_rise_us_.reset();
    last_lap_.reset();
    had_frame_ = false;
    // A tick released as frozen is not delivered again after the reopen.
    last_delivered_tick_ = frozen_tick_;
    last_seen_tick_ = frozen_tick_;
}

std::optional<std::int32_t> IracingReader::read_update_counter() const {
    return read_i32(*view_, kUpdateCounterOffset);
}

IracingReader::Read IracingReader::read_frame(std::uint64_t now_us) {
    const bool gap = last_read_us_ && elapsed(now_us, *last_read_us_) > kGapUs;
    last_read_us_ = now_us;

    // A fatal error releases the view; the others keep it for the next read.
    const auto failed = [](LiveReadError error) {
        const bool fatal = error == view_shrunk();
        return Read{fatal ? Outcome::fatal : Outcome::error, std::move(error)};
    };
    // Within a layout already checked, the header comes in one copy with the
    // watched headers after it, and the view is not measured: writers do not
    // shrink it in place, and should one do so, a copy past its new end comes
    // back short and the read starts over as on a new layout, measured.
    bool head_copied = false;
    if (checked_) {
        head_.resize(head_extent());
        head_copied = view_->copy_out(0, head_);
    }
    std::optional<std::uint64_t> measured;
    if (!head_copied) {
        checked_.reset();
        measured = view_->length();
        if (*measured < kHeaderBytes) return {Outcome::fatal, LiveReadError::malformed("view_too_small", "view")};
        head_.resize(kHeaderBytes);
        if (!view_->copy_out(0, head_)) return failed(view_shrunk());
    }
    const MemoryHeader header = decode_header(std::span<const std::byte>(head_).first<kHeaderBytes>());
    if (header.version != kLayoutVersion) {
        return {Outcome::fatal, LiveReadError::of(LiveReadErrorKind::unsupported_version, header.version)};
    }
    if ((header.status & kStatusConnected) == 0) return {Outcome::not_connected};
    if (!checked_ || checked_->layout != layout_of(header)) {
        const std::uint64_t length = measured ? *measured : view_->length();
        auto rows = check_layout(header, length);
        if (!rows) {
            checked_.reset();
            return {Outcome::error, rows.error()};
        }
        checked_ = CheckedLayout{layout_of(header), length, std::move(*rows)};
    }
    const RowList* rows = &checked_->rows;
    // The counter at 12 came with the header's copy: it is where the guard
    // around the row and the session info starts, without a copy of its own.
    const std::int32_t update_at_start = header.session_info_update;

    auto binding = bind(header, *rows, checked_->length, head_);
    if (!binding) return failed(binding.error());

    // The newest row, copied until its tick reads the same after the copy as
    // before it: the simulator rewrites a row while it is being copied.
    std::optional<std::int32_t> tick;
    std::int32_t update_after_row = 0;
    for (int attempt = 0; attempt < kRowAttempts && !tick; ++attempt) {
        // The row table: the header's at first, in one copy of its own for a
        // row rewritten meanwhile (the rows are listed in index order, from 0).
        std::array<std::byte, kRowEntryBytes * kMaxRows> table{};
        const std::span<const std::byte> ticks =
            attempt == 0 ? std::span<const std::byte>(head_).subspan(kRowTableOffset, table.size()) : table;
        if (attempt > 0 &&
            !view_->copy_out(kRowTableOffset, std::span(table).first(kRowEntryBytes * rows->size()))) {
            return failed(view_shrunk());
        }
        const RowPlace* newest = nullptr;
        std::int32_t newest_tick = 0;
        for (const RowPlace& row : *rows) {
            const std::int32_t row_tick = load_i32(ticks, kRowEntryBytes * row.index);
            if (newest == nullptr || row_tick > newest_tick) {
                newest = &row;
                newest_tick = row_tick;
            }
        }
        row_.resize(newest->length);
        if (!view_->copy_out(newest->offset, row_)) return failed(view_shrunk());
        // The row's tick again and the session-info counter, in one copy of
        // the header's bytes from the counter (at 12) to the row's entry.
        std::array<std::byte, kRowTableOffset + kRowEntryBytes * kMaxRows - kUpdateCounterOffset> after{};
        const std::size_t tick_at = kRowTableOffset + kRowEntryBytes * newest->index - kUpdateCounterOffset;
        if (!view_->copy_out(kUpdateCounterOffset, std::span(after).first(tick_at + 4))) return failed(view_shrunk());
        update_after_row = load_i32(after, 0);
        if (load_i32(after, tick_at) == newest_tick) tick = newest_tick;
    }
    if (!tick) return {Outcome::error, LiveReadError::of(LiveReadErrorKind::incoherent, kIncoherentRow)};

    const ChannelBinding& bound = **binding;
    const auto replay_byte = read_channel<std::uint8_t>(row_, bound.scalar(scalar_index("IsReplayPlaying")));
    const bool replay_playing = replay_byte && *replay_byte == 1;
    if (tick_frozen(now_us, *tick, gap, replay_playing)) {
        const std::uint64_t frozen_for_ms = tick_stamp_us_ ? elapsed(now_us, *tick_stamp_us_) / 1000 : 0;
        core::log::event(logger<"live::iracing::source">(), core::log::Level::warn,
                         "iRacing reports a connected simulator whose tick has stopped; releasing the view",
                         {{"tick", *tick}, {"frozen_for_ms", frozen_for_ms}});
        frozen_tick_ = *tick;
        return {Outcome::frozen};
    }
    if (last_delivered_tick_ == *tick) return {Outcome::no_new_tick};

    auto changed = take_session_info(header);
    if (!changed) return failed(changed.error());
    // Unless the text was copied just now, nothing was read since the row, and
    // the counter copied with its tick closes the guard.
    const std::optional<std::int32_t> update_at_end = *changed ? read_update_counter() : update_after_row;
    if (!update_at_end) return failed(view_shrunk());
    if (*update_at_end != update_at_start) {
        return {Outcome::error, LiveReadError::of(LiveReadErrorKind::incoherent, kIncoherentSessionInfo)};
    }

    // The player's lap: an index, so -1 (none) and other negatives are not a lap.
    if (const auto lap = read_channel_u32(row_, bound.scalar(scalar_index("Lap")))) {
        const auto value = static_cast<std::int32_t>(*lap);
        if (value >= 0) {
            if (last_lap_ && *last_lap_ < value) lap_rise_us_ = now_us;
            last_lap_ = value;
        }
    }
    last_delivered_tick_ = *tick;
    had_frame_ = true;
    tick_ = IracingTick{
        .tick = *tick,
        .tick_rate = header.tick_rate > 0 ? std::optional<std::uint32_t>(header.tick_rate) : std::nullopt,
        .connections = connections_,
        .now_us = now_us,
        .row = row_,
        .binding = &bound,
        .session_info = *session_info_,
        .session_info_changed = *changed,
        .replay_playing = replay_playing,
    };
    return {Outcome::frame};
}

std::size_t IracingReader::head_extent() const {
    if (!binding_ || binding_->watched.empty()) return kHeaderBytes;
    const std::uint64_t table = std::uint64_t(checked_->layout.var_header_offset);
    const std::uint64_t start = table + binding_->watched.front().index * kVarHeaderBytes;
    const std::uint64_t end = table + (binding_->watched.back().index + 1) * kVarHeaderBytes;
    if (start < kHeaderBytes || start > kHeaderBytes + kHeadGapBytes || end > checked_->length) return kHeaderBytes;
    return static_cast<std::size_t>(end);
}

std::expected<const ChannelBinding*, LiveReadError> IracingReader::bind(const MemoryHeader& header,
                                                                        const RowList& rows, std::uint64_t length,
                                                                        std::span<const std::byte> head) {
    // check_layout has put the table inside the view.
    const std::uint64_t table_offset = std::uint64_t(header.var_header_offset);
    const std::uint64_t table_bytes = std::uint64_t(header.num_vars) * kVarHeaderBytes;
    if (binding_ && is_layout_key_of(binding_->key, header, rows)) {
        const std::vector<WatchedHeader>& watched = binding_->watched;
        if (watched.empty()) return &*binding_;
        // The watched headers, sorted by index, copied in one piece from the
        // first to the last: each copy is a system call, and one per header
        // would cost more than the rest of the read.
        const std::uint64_t first = watched.front().index;
        const std::uint64_t span = (watched.back().index - first + 1) * kVarHeaderBytes;
        const std::uint64_t offset = table_offset + first * kVarHeaderBytes;
        if (offset + span > length) return std::unexpected(LiveReadError::malformed("out_of_bounds", "var_headers"));
        // Copied with the header when it follows it, else on its own.
        const std::byte* copied = nullptr;
        if (offset + span <= head.size()) {
            copied = head.data() + offset;
        } else {
            watched_copy_.resize(span);
            if (!view_->copy_out(offset, watched_copy_)) return std::unexpected(view_shrunk());
            copied = watched_copy_.data();
        }
        // One compare of the whole span first: most reads find it as bound.
        // memcmp: the array's own == goes byte by byte for std::byte.
        const std::vector<std::byte>& bound = binding_->watched_span;
        if (bound.size() == span && std::memcmp(copied, bound.data(), span) == 0) return &*binding_;
        // Else only the watched headers count: another one in between may change freely.
        const bool unchanged = std::ranges::all_of(watched, [&](const WatchedHeader& header) {
            const std::byte* now = copied + (header.index - first) * kVarHeaderBytes;
            return std::memcmp(now, header.bytes.data(), kVarHeaderBytes) == 0;
        });
        if (unchanged) return &*binding_;
    }
    if (table_offset + table_bytes > length)
        return std::unexpected(LiveReadError::malformed("out_of_bounds", "var_headers"));
    std::vector<std::byte> table(table_bytes);
    if (!view_->copy_out(table_offset, table)) return std::unexpected(view_shrunk());
    const ChannelMap map = build_channel_map(table, std::uint64_t(header.buf_len));
    binding_ = bind_channels(map, table, layout_key_of(header, rows));
    return &*binding_;
}

bool IracingReader::tick_frozen(std::uint64_t now_us, std::int32_t tick, bool gap, bool replay_playing) {
    if (!last_seen_tick_ || gap || tick != *last_seen_tick_ || !tick_stamp_us_) {
        last_seen_tick_ = tick;
        tick_stamp_us_ = now_us;
        return false;
    }
    const std::uint64_t seconds = elapsed(now_us, *tick_stamp_us_) / 1'000'000;
    // Around a new lap, as through a replay, a resting tick is given much
    // longer before the view is released.
    const bool just_after_lap_rise = lap_rise_us_ && elapsed(*tick_stamp_us_, *lap_rise_us_) <= kLapRiseGraceUs;
    const std::uint64_t limit = replay_playing || just_after_lap_rise ? kFrozenInReplayAfterS : kFrozenAfterS;
    return seconds >= limit;
}

std::expected<bool, LiveReadError> IracingReader::take_session_info(const MemoryHeader& header) {
    if (session_info_ && session_info_->update == header.session_info_update) return false;
    const std::optional<std::int32_t> before = read_update_counter();
    // check_layout has put the text inside the view.
    std::string text(static_cast<std::size_t>(header.session_info_len), '\0');
    if (!before || !view_->copy_out(std::uint64_t(header.session_info_offset),
                                    std::as_writable_bytes(std::span<char>(text.data(), text.size())))) {
        return std::unexpected(view_shrunk());
    }
    const std::optional<std::int32_t> after = read_update_counter();
    if (!after) return std::unexpected(view_shrunk());
    if (*before != header.session_info_update || *after != header.session_info_update) {
        return std::unexpected(LiveReadError::of(LiveReadErrorKind::incoherent, kIncoherentSessionInfo));
    }
    // Kept whole: UTF-16 text holds zero bytes in every ASCII character, so
    // only the decoder, which knows the encoding, can find where it ends.
    session_info_ = SessionInfoText{header.session_info_update, std::make_shared<const std::string>(std::move(text))};
    return true;
}

}  // namespace zv::live::iracing
