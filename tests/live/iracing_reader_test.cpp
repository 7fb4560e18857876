// The iRacing shared-memory reader over images the player's writer lays out,
// held in a buffer whose copies a test can interleave with writes.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "live/iracing/reader.hpp"
#include "support/ibt_writer.hpp"
#include "support/iracing_player/live_image.hpp"
#include "support/log_capture.hpp"

namespace zv::live::iracing {
namespace {

// Checks how the reader opens a view, validates the header, picks the newest row and copies it,
// with plain memory standing in for the simulator's shared object. Memory holds the bytes,
// BufferView serves them to the reader through the opener, and LiveImage writes rows and header
// fields into the same buffer, so an edit is seen by a view that is already open. Time is passed
// to poll as microseconds, which lets retries, pauses and limits be checked to the microsecond
// without waiting. The ReaderTest cases publish or damage the image, poll, and compare the code,
// the error and the number of opens. The last tests leave the reader out and check channel binding
// and the layout key directly.
constexpr std::uint64_t kSecond = 1'000'000;
constexpr std::string_view kSessionInfo = "---\nWeekendInfo:\n TrackName: testring\n...\n";

// The simulator's memory as a buffer; `before_copy` runs before every copy
// out of it, as a writer would between the reader's reads. Copies from
// `shrunk_to` on fail, as they do once the writer has shrunk the object.
struct Memory {
    std::vector<std::byte> bytes;
    // Gets the range about to be copied, so a test can aim a write at one region by comparing the
    // offset.
    std::function<void(std::uint64_t offset, std::uint64_t length)> before_copy;
    // A copy that ends exactly at this limit still succeeds; one that ends a byte beyond it fails
    // whole. The view's length stays as it was, so the reader learns of the shrink from the failed
    // copy alone.
    std::optional<std::uint64_t> shrunk_to;
    // Changes only what length() answers. Copies are not held to it, so it models the measured
    // size apart from the readable one.
    std::optional<std::uint64_t> length;  // the length the view gives, when not the buffer's
    // Tells a kept view from a reopened one: it moves only when the reader calls the opener.
    int opens = 0;
};

// Refers to the Memory instead of copying it, so resizes, hooks and limits set after the open act
// on the open view too. The Memory must outlive it.
class BufferView final : public MemoryView {
public:
    explicit BufferView(Memory& memory) : memory_(memory) {}
    std::uint64_t length() const override { return memory_.length.value_or(memory_.bytes.size()); }
    bool copy_out(std::uint64_t offset, std::span<std::byte> out) const override {
        // The hook comes before the limit check and the copy, so whatever it writes is already in
        // the bytes that this copy returns.
        if (memory_.before_copy) memory_.before_copy(offset, out.size());
        if (memory_.shrunk_to && offset + out.size() > *memory_.shrunk_to) return false;
        // An empty span may carry a null pointer, which memcpy must not be given even for zero
        // bytes.
        if (!out.empty()) std::memcpy(out.data(), memory_.bytes.data() + offset, out.size());
        return true;
    }

private:
    Memory& memory_;
};

// The returned opener keeps a reference, so the Memory must outlive the reader that owns the
// opener. Each call counts, then hands over a fresh view with the reader as its owner.
ViewOpener opener_of(Memory& memory) {
    return [&memory]() -> ViewOpenResult {
        ++memory.opens;
        return std::make_unique<BufferView>(memory);
    };
}

test::IbtChannel channel(std::string name, test::IbtType type, std::int32_t count = 1) {
    return test::IbtChannel{.name = std::move(name), .type = type, .count = count};
}

// A recording of the channels the tests read: Speed rises by 1 a row, Lap
// follows the row's `laps` entry.
test::IbtPieces recording(const std::vector<test::IbtChannel>& extra = {}) {
    test::IbtWriter writer;
    writer.add_channel(channel("Speed", test::IbtType::Float));
    writer.add_channel(channel("Lap", test::IbtType::Int));
    writer.add_channel(channel("IsReplayPlaying", test::IbtType::Bool));
    // Extra channels follow the three fixed ones, so the first extra is header 3. Tests that patch
    // headers by index rely on this order.
    for (const auto& c : extra) writer.add_channel(c);
    writer.set_session_info(std::string(kSessionInfo));
    // Eight rows are made, so publish takes row numbers 0 to 7. Row n carries Speed 10 + n, which
    // lets a test tell from the speed which row was read: row 5 gives 15.
    const auto file = writer.bytes(8, [](std::size_t row, test::IbtRow& values) {
        values.set("Speed", 10.0 + static_cast<double>(row));
        values.set("Lap", 1.0);
    });
    return *test::split_ibt(file);
}

// Goes through the tick's own binding, as a decoder would, and reinterprets the four raw bytes as
// a float. The result is dereferenced unchecked, so Speed must be bound in this tick.
float speed_of(const IracingTick& tick) {
    return std::bit_cast<float>(*read_channel_u32(tick.row, tick.binding->scalar(scalar_index("Speed"))));
}

// A live image of the recording with three rows in a buffer, its reader, and
// writes of rows and header fields.
class ReaderTest : public ::testing::Test {
protected:
    explicit ReaderTest(test::IbtPieces pieces = recording()) : pieces_(std::move(pieces)) {
        // The buffer gets its full size for three row slots before the image is built on it, since
        // the image is handed these bytes to write into.
        memory_.bytes.resize(test::LiveImage::bytes_needed(pieces_, 3));
        image_ = std::make_unique<test::LiveImage>(memory_.bytes, pieces_, 3);
        image_->set_connected(true);
    }
    // Row and tick are independent: the same recorded row can be published again under a higher
    // tick and then counts as new data.
    void publish(std::size_t row, std::int32_t tick) { image_->publish(pieces_.row(row), tick); }
    // Reads the whole header, changes it and writes it back, so fields that the edit leaves alone
    // keep their present values, row ticks included.
    void edit_header(const std::function<void(MemoryHeader&)>& edit) {
        MemoryHeader header = image_->header();
        edit(header);
        image_->write_header(header);
    }
    // Sets a value in every row slot of the image.
    template <class T>
    void set_in_rows(std::size_t channel, T value) {
        // The offset comes from the binding of the last frame, so a frame must have been read
        // before this is called.
        const auto& slot = reader_.tick().binding->scalar(channel);
        const MemoryHeader header = image_->header();
        // Every slot is written because the caller does not know which one holds the newest row. A
        // later publish replaces the value in its slot with the recorded one, so the call belongs
        // after the publish.
        for (std::int32_t i = 0; i < header.num_buf; ++i) {
            std::memcpy(memory_.bytes.data() + header.rows[std::size_t(i)].buf_offset + slot.offset, &value,
                        sizeof value);
        }
    }

    test::IbtPieces pieces_;
    Memory memory_;
    std::unique_ptr<test::LiveImage> image_;
    // Declared last, so it is built after the memory it opens and destroyed before it.
    IracingReader reader_{opener_of(memory_)};
};

// The copied session-info region up to its first zero byte (the fixture's text is ASCII).
std::string_view text_of(const IracingTick& tick) {
    // The result points into the tick's text and is valid only while that text lives. Without a
    // zero byte, find gives npos and the whole region is returned.
    const std::string_view text = *tick.session_info.text;
    return text.substr(0, text.find('\0'));
}

// Ticks 100 to 102 fill the three slots with rows 0 to 2, so the newest row must show Speed 12.
// The polls that follow are a microsecond apart, which shows that a new tick, not elapsed time,
// decides whether there is a frame.
TEST_F(ReaderTest, ReadsTheNewestRowOnceWithItsHeaderFactsAndSessionInfo) {
    publish(0, 100);
    publish(1, 101);
    publish(2, 102);
    ASSERT_EQ(reader_.poll(5 * kSecond).code, LiveReadCode::frame);
    const IracingTick& first = reader_.tick();
    EXPECT_EQ(first.tick, 102);
    EXPECT_EQ(speed_of(first), 12.0F);
    EXPECT_EQ(first.tick_rate, 60u);
    EXPECT_EQ(first.connections, 1u);
    EXPECT_EQ(first.now_us, 5 * kSecond);
    EXPECT_TRUE(first.session_info_changed);
    // The whole region is handed on; the decoder finds the text's end.
    EXPECT_EQ(first.session_info.text->size(), std::size_t(image_->header().session_info_len));
    EXPECT_EQ(text_of(first), kSessionInfo);
    EXPECT_FALSE(first.replay_playing);

    EXPECT_EQ(reader_.poll(5 * kSecond + 1).code, LiveReadCode::no_new_tick);
    publish(3, 103);  // overwrites the oldest slot
    ASSERT_EQ(reader_.poll(5 * kSecond + 2).code, LiveReadCode::frame);
    EXPECT_EQ(reader_.tick().tick, 103);
    EXPECT_EQ(speed_of(reader_.tick()), 13.0F);
    // The counter has not moved since the first frame, so the text counts as unchanged although
    // the row is new.
    EXPECT_FALSE(reader_.tick().session_info_changed);

    // A new text is copied once, under its new counter.
    ASSERT_TRUE(image_->set_session_info("---\nWeekendInfo:\n TrackName: other\n...\n"));
    publish(4, 104);
    ASSERT_EQ(reader_.poll(5 * kSecond + 3).code, LiveReadCode::frame);
    EXPECT_TRUE(reader_.tick().session_info_changed);
    EXPECT_EQ(reader_.tick().session_info.update, 3);
    EXPECT_NE(reader_.tick().session_info.text->find("other"), std::string::npos);
    // One open serves all four polls, so neither a missing tick nor a new text makes the reader
    // drop its view.
    EXPECT_EQ(memory_.opens, 1);
}

// The two rows carry Speed 10 and 11 under the same tick, so the speed that is read shows which
// row won the tie.
TEST_F(ReaderTest, EqualNewestTicksTakeTheLowerRow) {
    publish(0, 7);
    publish(1, 7);
    ASSERT_EQ(reader_.poll(0).code, LiveReadCode::frame);
    EXPECT_EQ(speed_of(reader_.tick()), 10.0F);
}

TEST(ReaderOpenTest, AbsentOrFailingMemoryIsRetriedOncePerSecond) {
    int opens = 0;
    ViewOpenResult answer = ViewNotFound{};
    IracingReader reader([&]() -> ViewOpenResult {
        ++opens;
        // The result type can hold a unique_ptr and so cannot be copied; the answer is rebuilt
        // from the alternative it holds.
        if (std::holds_alternative<ViewNotFound>(answer)) return ViewNotFound{};
        return std::get<ViewOpenFailed>(answer);
    });
    // The attempt at 10 s starts a one-second wait: at 11 s less 1 µs nothing is opened, at 11 s
    // the opener is called again. An absent object is plain idleness without an error.
    EXPECT_EQ(reader.poll(10 * kSecond), (IracingPoll{LiveReadCode::idle, std::nullopt}));
    EXPECT_EQ(reader.poll(11 * kSecond - 1).code, LiveReadCode::idle);
    EXPECT_EQ(opens, 1);

    // System error 13 becomes HRESULT 0x8007000D: the failure bit and the Win32 facility give
    // 0x80070000, and 13 is 0xD in the low bits.
    answer = ViewOpenFailed{hresult_from_error_code(13)};
    const IracingPoll failed = reader.poll(11 * kSecond);
    EXPECT_EQ(failed.code, LiveReadCode::open_failed);
    EXPECT_EQ(failed.error, LiveReadError::of(LiveReadErrorKind::open_failed, 0x8007000D));
    // A failed open starts the same wait as an absent object, so the opener has still been called
    // only twice.
    EXPECT_EQ(reader.poll(12 * kSecond - 1).code, LiveReadCode::idle);
    EXPECT_EQ(opens, 2);
    // Attempts are not connections; no view was ever obtained.
    EXPECT_EQ(reader.connections(), 0u);
}

struct LayoutCase {
    const char* name;
    std::function<void(MemoryHeader&)> edit;
    LiveReadError error;
    // True when the fault makes the reader give up the view, so that the next poll falls into the
    // retry wait even though the header is good again.
    bool releases_view;
};

TEST_F(ReaderTest, LayoutFaultsAreReportedAndOnlyFatalOnesReleaseTheView) {
    const auto bad = [](const char* reason, const char* context) { return LiveReadError::malformed(reason, context); };
    // Used to place areas one byte beyond the end. A row offset of size - buf_len + 1, for
    // instance, makes the row end at size + 1, the smallest overrun there is.
    const std::int32_t size = static_cast<std::int32_t>(memory_.bytes.size());
    const std::vector<LayoutCase> cases = {
        {"version 1", [](MemoryHeader& h) { h.version = 1; },
         LiveReadError::of(LiveReadErrorKind::unsupported_version, 1), true},
        {"text length negative", [](MemoryHeader& h) { h.session_info_len = -1; }, bad("negative", "session_info"),
         false},
        {"text past the end", [=](MemoryHeader& h) { h.session_info_offset = size - h.session_info_len + 1; },
         bad("out_of_bounds", "session_info"), false},
        {"num_vars negative", [](MemoryHeader& h) { h.num_vars = -1; }, bad("negative", "num_vars"), false},
        {"headers offset negative", [](MemoryHeader& h) { h.var_header_offset = -144; }, bad("negative", "var_headers"),
         false},
        {"headers past the end", [=](MemoryHeader& h) { h.var_header_offset = size - 143; },
         bad("out_of_bounds", "var_headers"), false},
        {"num_buf -1", [](MemoryHeader& h) { h.num_buf = -1; }, bad("negative", "num_buf"), false},
        {"num_buf 0", [](MemoryHeader& h) { h.num_buf = 0; }, bad("invalid", "num_buf"), false},
        {"num_buf 5", [](MemoryHeader& h) { h.num_buf = 5; }, bad("invalid", "num_buf"), false},
        {"buf_len -1", [](MemoryHeader& h) { h.buf_len = -1; }, bad("negative", "buf_len"), false},
        {"buf_len 0", [](MemoryHeader& h) { h.buf_len = 0; }, bad("invalid", "buf_len"), false},
        {"row offset negative", [](MemoryHeader& h) { h.rows[2].buf_offset = -1; }, bad("negative", "var_buf"), false},
        {"row past the end", [=](MemoryHeader& h) { h.rows[1].buf_offset = size - h.buf_len + 1; },
         bad("out_of_bounds", "var_buf"), false},
    };
    const MemoryHeader good = image_->header();
    publish(0, 1);
    std::uint64_t now = 0;
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the view left by the previous case, so each case starts with an open of its own
        // and the count can restart at 0.
        reader_.close();
        memory_.opens = 0;
        image_->write_header(good);
        edit_header(c.edit);
        // Ten seconds between cases keep a retry wait started in one case from reaching into the
        // next.
        now += 10 * kSecond;
        const IracingPoll poll = reader_.poll(now);
        EXPECT_EQ(poll.code, read_code_of(c.error));
        EXPECT_EQ(poll.error, c.error);
        // A kept view is read again at once; a released one is reopened a second later.
        image_->write_header(good);
        EXPECT_EQ(reader_.poll(now + 1).code, c.releases_view ? LiveReadCode::idle : LiveReadCode::frame);
        // Both polls together made a single open: a kept view needed no second one, and a released
        // view may not have one yet.
        EXPECT_EQ(memory_.opens, 1);
        if (c.releases_view) {
            // The wait counts from the poll that found the fault, so exactly one second later the
            // object is opened again.
            EXPECT_EQ(reader_.poll(now + kSecond).code, LiveReadCode::frame);
            EXPECT_EQ(memory_.opens, 2);
        }
    }
}

// A header may claim areas far larger than the simulator ever writes, inside
// an object made that large: refused before they are copied, the view kept.
TEST(ReaderCeilingTest, SessionInfoAndVariableCountAboveTheirCeilingsAreRefusedInsideTheView) {
    const test::IbtPieces pieces = recording();
    Memory memory;
    // The added room equals the session-info ceiling, so the oversized areas still end inside the
    // buffer. Otherwise the bounds check against the view would refuse them and the ceilings would
    // go untested.
    memory.bytes.resize(test::LiveImage::bytes_needed(pieces, 3) + kMaxSessionInfoBytes);
    test::LiveImage image(memory.bytes, pieces, 3);
    image.set_connected(true);
    image.publish(pieces.row(0), 1);
    const MemoryHeader good = image.header();
    IracingReader reader(opener_of(memory));
    struct Case {
        const char* name;
        std::function<void(MemoryHeader&)> edit;
        // Empty when the edited header must be accepted and yield a frame. The value at the
        // ceiling passes and the next one up is refused.
        std::optional<LiveReadError> error;
    };
    const std::vector<Case> cases = {
        {"session info at the ceiling", [](MemoryHeader& h) { h.session_info_len = kMaxSessionInfoBytes; },
         std::nullopt},
        {"session info above it", [](MemoryHeader& h) { h.session_info_len = kMaxSessionInfoBytes + 1; },
         LiveReadError::malformed("out_of_bounds", "session_info")},
        {"variables at the ceiling", [](MemoryHeader& h) { h.num_vars = kMaxVariables; }, std::nullopt},
        {"variables above it", [](MemoryHeader& h) { h.num_vars = kMaxVariables + 1; },
         LiveReadError::malformed("out_of_bounds", "var_headers")},
    };
    std::uint64_t now = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without the close, a later case would meet the layout and tick remembered from the case
        // before.
        reader.close();
        MemoryHeader header = good;
        c.edit(header);
        image.write_header(header);
        const IracingPoll poll = reader.poll(now += kSecond);
        EXPECT_EQ(poll.code, c.error ? read_code_of(*c.error) : LiveReadCode::frame);
        EXPECT_EQ(poll.error, c.error);
    }
    // One open per case follows from the close before each poll.
    EXPECT_EQ(memory.opens, static_cast<int>(cases.size()));
}

TEST_F(ReaderTest, AViewShorterThanTheHeaderIsReleased) {
    publish(0, 1);
    // One byte less than the header needs. The view reports the buffer's present size, so the
    // reader can tell this from the length alone.
    memory_.bytes.resize(kHeaderBytes - 1);
    EXPECT_EQ(reader_.poll(0).error, LiveReadError::malformed("view_too_small", "view"));
    // The view is gone and its retry wait runs, so this poll does not call the opener.
    EXPECT_EQ(reader_.poll(kSecond - 1).code, LiveReadCode::idle);
    EXPECT_EQ(memory_.opens, 1);
}

// The disconnect is answered in two ways: idle while the connection has given no frame,
// waiting_for_simulator once it has. Either way the view is released, and the next open comes a
// second or more later.
TEST_F(ReaderTest, ADisconnectedSimulatorEndsTheConnection) {
    publish(0, 1);
    image_->set_connected(false);
    EXPECT_EQ(reader_.poll(0).code, LiveReadCode::idle);  // no frame yet in this connection

    image_->set_connected(true);
    EXPECT_EQ(reader_.poll(kSecond).code, LiveReadCode::frame);
    image_->set_connected(false);
    EXPECT_EQ(reader_.poll(kSecond + 1).code, LiveReadCode::waiting_for_simulator);

    image_->set_connected(true);
    publish(1, 2);
    EXPECT_EQ(reader_.poll(3 * kSecond).code, LiveReadCode::frame);
    EXPECT_EQ(memory_.opens, 3);
    // The first connection counts as well, although it never gave a frame: opens at 0 s, 1 s and 3
    // s make three.
    EXPECT_EQ(reader_.connections(), 3u);
}

TEST_F(ReaderTest, AnObjectShrunkUnderTheReadIsReleasedAndReadAgainAtItsNewSize) {
    publish(0, 1);
    ASSERT_EQ(reader_.poll(0).code, LiveReadCode::frame);
    // A limit one byte into a region fails the copy that starts there, while copies that end
    // before the region still succeed. That pins the failure to the region named by the case.
    const auto after_start = [](std::int32_t offset) { return static_cast<std::uint64_t>(offset) + 1; };
    const auto newest_row = [](const MemoryHeader& header) {
        // On equal ticks max_element keeps the first, the same choice the reader makes. The search
        // stops at num_buf, since later entries are not in use.
        const auto newest = std::ranges::max_element(header.rows.begin(), header.rows.begin() + header.num_buf, {},
                                                     &RowEntry::tick_count);
        return newest->buf_offset;
    };
    struct Cut {
        const char* inside;
        // A function of the header, because the newest row sits in a different slot from one pass
        // to the next.
        std::function<std::uint64_t(const MemoryHeader&)> at;
    };
    const std::vector<Cut> cuts = {
        {"header", [](const MemoryHeader&) { return std::uint64_t{0}; }},
        {"row table", [](const MemoryHeader&) { return std::uint64_t{kRowTableOffset + 4}; }},
        {"variable headers", [&](const MemoryHeader& h) { return after_start(h.var_header_offset); }},
        {"session info", [&](const MemoryHeader& h) { return after_start(h.session_info_offset); }},
        {"newest row", [&](const MemoryHeader& h) { return after_start(newest_row(h)); }},
    };
    std::uint64_t now = 0;
    std::int32_t tick = 1;
    // With a new session-info counter the read copies every region: the row,
    // the text, and the table for a new binding. Under the layout of the last
    // read the view is not measured, and only the copies tell the shrink.
    for (const bool new_layout : {true, false}) {
        for (const Cut& cut : cuts) {
            SCOPED_TRACE(std::string(cut.inside) + (new_layout ? ", new layout" : ", same layout"));
            // Read once whole first, so that the view starts from a checked layout.
            publish(0, ++tick);
            now += kSecond;
            ASSERT_EQ(reader_.poll(now).code, LiveReadCode::frame);
            // A fresh tick gives the failing poll a new row to copy; without it the newest tick
            // would be the one already delivered.
            publish(1, ++tick);
            if (new_layout) edit_header([](MemoryHeader& header) { ++header.session_info_update; });
            // Set after the publish and the header edit, so that the cut is worked out from the
            // header the reader is about to see.
            memory_.shrunk_to = cut.at(image_->header());
            now += kSecond;
            const IracingPoll shrunk = reader_.poll(now);
            EXPECT_EQ(shrunk.code, LiveReadCode::malformed_layout);
            EXPECT_EQ(shrunk.error, LiveReadError::malformed("view_too_small", "view"));
            EXPECT_EQ(reader_.poll(now + kSecond - 1).code, LiveReadCode::idle);

            memory_.shrunk_to.reset();
            now += kSecond;
            EXPECT_EQ(reader_.poll(now).code, LiveReadCode::frame);
            // The tick that was lost to the shrink is not marked as delivered; the reopened view
            // gives it as a frame.
            EXPECT_EQ(reader_.tick().tick, tick);
        }
    }
    // The first open plus one reopening after each cut: five cuts in two layout modes make 1 + 10
    // = 11.
    EXPECT_EQ(memory_.opens, 1 + 2 * static_cast<int>(cuts.size()));
}

// A row outside the first measured length must be accepted once the object has grown. Were the old
// length kept, the third row would be refused as out of bounds.
TEST_F(ReaderTest, AnObjectGrownForANewLayoutIsMeasuredAgain) {
    // Two rows at first, the object ending where the third would lie.
    const MemoryHeader whole = image_->header();
    edit_header([](MemoryHeader& header) { header.num_buf = 2; });
    // The reported end is the start of the third row, so two rows fit exactly and a third would
    // not.
    memory_.length = static_cast<std::uint64_t>(whole.rows[2].buf_offset);
    publish(0, 1);
    ASSERT_EQ(reader_.poll(0).code, LiveReadCode::frame);

    // The writer grows it and names the third row, which holds the newest tick.
    memory_.length.reset();
    const std::span<const std::byte> row = pieces_.row(5);
    // The row is written straight into the third slot, and its tick follows in the same header
    // edit that raises num_buf.
    std::memcpy(memory_.bytes.data() + whole.rows[2].buf_offset, row.data(), row.size());
    edit_header([](MemoryHeader& header) {
        header.num_buf = 3;
        header.rows[2].tick_count = 7;
    });
    ASSERT_EQ(reader_.poll(1).code, LiveReadCode::frame);
    EXPECT_EQ(reader_.tick().tick, 7);
    // Speed 15 belongs to recorded row 5, so the values came from the third slot.
    EXPECT_EQ(speed_of(reader_.tick()), 15.0f);
    // The new length was learned through the open view, without another open.
    EXPECT_EQ(memory_.opens, 1);
}

// A row copy counts only if the row's tick is the same afterwards. The hook moves the tick at each
// copy, so that comparison fails until the rewrites run out.
TEST_F(ReaderTest, ARowRewrittenDuringEachCopyIsIncoherentAndTheViewStays) {
    publish(0, 1);
    publish(1, 2);
    const MemoryHeader header = image_->header();
    const auto row_offset = static_cast<std::uint64_t>(header.rows[1].buf_offset);
    // Three rewrites spoil three copies, after which the reader gives up; the error carries that
    // count of 3.
    int rewrites_left = 3;
    std::int32_t tick = 2;
    memory_.before_copy = [&](std::uint64_t offset, std::uint64_t) {
        // The simulator stamps the row anew while its bytes are being copied.
        if (offset == row_offset && rewrites_left > 0) {
            --rewrites_left;
            ++tick;
            // The tick is patched directly in the table entry of row 1, leaving everything else in
            // the header and the row alone.
            std::memcpy(memory_.bytes.data() + kRowTableOffset + kRowEntryBytes * 1, &tick, sizeof tick);
        }
    };
    const IracingPoll poll = reader_.poll(0);
    EXPECT_EQ(poll.code, LiveReadCode::incoherent);
    EXPECT_EQ(poll.error, LiveReadError::of(LiveReadErrorKind::incoherent, 3));

    // The tick stood at 5 after the first poll. Two more rewrites bring it to 7, and the third
    // copy finds it steady, so 7 is the tick delivered.
    rewrites_left = 2;  // settles on the third copy
    ASSERT_EQ(reader_.poll(1).code, LiveReadCode::frame);
    EXPECT_EQ(reader_.tick().tick, tick);
    EXPECT_EQ(memory_.opens, 1);
}

TEST_F(ReaderTest, ASessionInfoCounterMovingDuringTheReadIsIncoherent) {
    publish(0, 1);
    const MemoryHeader header = image_->header();
    // The counter moves only once, so the following poll finds a settled text and succeeds.
    bool move_counter = true;
    memory_.before_copy = [&](std::uint64_t offset, std::uint64_t) {
        if (offset == static_cast<std::uint64_t>(header.session_info_offset) && move_counter) {
            move_counter = false;
            edit_header([](MemoryHeader& h) { ++h.session_info_update; });
        }
    };
    // The error counts one attempt: a moved counter ends the poll at once, unlike a moved row
    // tick, which is tried three times.
    EXPECT_EQ(reader_.poll(0).error, LiveReadError::of(LiveReadErrorKind::incoherent, 1));
    ASSERT_EQ(reader_.poll(1).code, LiveReadCode::frame);
    EXPECT_EQ(reader_.tick().session_info.update, header.session_info_update + 1);

    // Text bytes changed under an unchanged counter are not read again.
    std::memcpy(memory_.bytes.data() + header.session_info_offset, "XXX", 3);
    publish(1, 2);
    ASSERT_EQ(reader_.poll(2).code, LiveReadCode::frame);
    EXPECT_EQ(text_of(reader_.tick()), kSessionInfo);

    // Moved while the newest row is copied, with the text already held: the
    // counter copied again beside the row's tick tells.
    publish(2, 3);
    // The third publish went to the third slot, so this offset belongs to the newest row. The hook
    // set below replaces the earlier one, which watched the text's offset.
    const auto row_offset = static_cast<std::uint64_t>(header.rows[2].buf_offset);
    bool move_during_row = true;
    memory_.before_copy = [&](std::uint64_t offset, std::uint64_t) {
        if (offset == row_offset && move_during_row) {
            move_during_row = false;
            edit_header([](MemoryHeader& h) { ++h.session_info_update; });
        }
    };
    EXPECT_EQ(reader_.poll(3).error, LiveReadError::of(LiveReadErrorKind::incoherent, 1));
    ASSERT_EQ(reader_.poll(4).code, LiveReadCode::frame);
    // Two moves since the header was saved, one during the text copy and one during the row copy.
    EXPECT_EQ(reader_.tick().session_info.update, header.session_info_update + 2);
}

struct FrozenCase {
    const char* name;
    bool replay = false;
    // Raises Lap from 1 to 2 in the tick that starts the case.
    bool lap_rise = false;
    std::vector<std::uint64_t> reads_us;  // after the tick was delivered
    // Must equal one of the entries in reads_us, the last one here; empty when no read of the case
    // may release the view.
    std::optional<std::uint64_t> released_at_us;
};

// The frozen time adds up only while reads come at most 5 s apart. Each case delivers one tick,
// repeats reads without a new one, and checks at which read, if at all, the reader lets the view
// go.
TEST_F(ReaderTest, AStoppedTickIsReleasedAfterItsLimitAndNeverDeliveredAgain) {
    publish(0, 50);
    ASSERT_EQ(reader_.poll(0).code, LiveReadCode::frame);
    const auto seconds = [](std::initializer_list<std::uint64_t> list) {
        std::vector<std::uint64_t> us;
        for (const std::uint64_t s : list) us.push_back(s * kSecond);
        return us;
    };
    const auto seconds_plus_1us = [&](std::initializer_list<std::uint64_t> list) {
        std::vector<std::uint64_t> us = seconds(list);
        for (std::uint64_t& at : us) at += 1;
        return us;
    };
    // The shifted case works out as follows: the first read comes 5,000,001 µs after the tick,
    // over the 5 s limit, so the clock starts anew there. The next reads are exactly 5 s apart,
    // and 30 s after 5 s + 1 µs is 35 s + 1 µs.
    const std::vector<FrozenCase> cases = {
        {"30 s in steps of exactly 5 s", false, false, seconds({5, 10, 15, 20, 25, 30}), 30 * kSecond},
        {"just below 30 s",
         false,
         false,
         {5 * kSecond, 10 * kSecond, 15 * kSecond, 20 * kSecond, 25 * kSecond, 30 * kSecond - 1},
         std::nullopt},
        {"a pause above 5 s restarts the clock", false, false, seconds_plus_1us({5, 10, 15, 20, 25, 30, 35}),
         35 * kSecond + 1},
        {"in a replay the limit is 600 s", true, false, seconds({5, 10, 15, 20, 25, 30, 35}), std::nullopt},
        {"just after a new lap the limit is 600 s", false, true, seconds({5, 10, 15, 20, 25, 30}), std::nullopt},
    };
    std::uint64_t base = 0;
    std::int32_t tick = 50;
    for (const FrozenCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh tick delivered at `base`.
        base += 1000 * kSecond;
        publish(0, ++tick);
        // Both values are set after the publish, which has just rewritten a slot from the
        // recording, and before the poll that delivers the tick.
        set_in_rows<std::uint8_t>(scalar_index("IsReplayPlaying"), c.replay ? 1 : 0);
        set_in_rows<std::int32_t>(scalar_index("Lap"), c.lap_rise ? 2 : 1);
        // A new capture for each case, so a warning from an earlier release cannot satisfy or
        // break the checks on this one.
        test::LogCapture log("warn");
        ASSERT_EQ(reader_.poll(base).code, LiveReadCode::frame);
        for (const std::uint64_t at : c.reads_us) {
            // An empty release time equals no read time, so every read of such a case expects
            // no_new_tick.
            const bool released = c.released_at_us == at;
            EXPECT_EQ(reader_.poll(base + at).code,
                      released ? LiveReadCode::waiting_for_simulator : LiveReadCode::no_new_tick)
                << at;
            if (!released) continue;
            EXPECT_TRUE(
                log.contains("iRacing reports a connected simulator whose tick has stopped; releasing the view"));
            EXPECT_TRUE(log.contains("tick=" + std::to_string(tick)));
            // The same 30,000 ms holds for both releasing cases: the restarted clock counts from
            // the late read, not from the tick.
            EXPECT_TRUE(log.contains("frozen_for_ms=30000"));
            // Reopened a second later, the same tick is no frame; the next one is.
            EXPECT_EQ(reader_.poll(base + at + kSecond).code, LiveReadCode::no_new_tick);
            publish(0, ++tick);
            EXPECT_EQ(reader_.poll(base + at + kSecond + 1).code, LiveReadCode::frame);
        }
        if (!c.released_at_us) {
            EXPECT_FALSE(log.contains("tick has stopped"));
        }
    }
}

TEST_F(ReaderTest, ARewrittenWatchedHeaderRebindsAndAnUnwatchedOneDoesNot) {
    publish(0, 1);
    ASSERT_EQ(reader_.poll(0).code, LiveReadCode::frame);
    const MemoryHeader header = image_->header();
    // The address of a header inside the image, so the writes below change the table in place
    // without touching the session-info counter.
    const auto header_at = [&](std::size_t index) {
        return memory_.bytes.data() + header.var_header_offset + index * kVarHeaderBytes;
    };
    // Speed (header 0) now points at Lap's offset: read on the next tick.
    std::int32_t lap_offset = 0;
    // In a variable header bytes 0 to 3 hold the type and bytes 4 to 7 the offset; the patches
    // below use that layout.
    std::memcpy(&lap_offset, header_at(1) + 4, 4);
    std::memcpy(header_at(0) + 4, &lap_offset, 4);
    std::memcpy(header_at(0), "\x02\0\0\0", 4);  // and is an int now
    // The next read needs a new tick. The counter stays the same, so only the changed header bytes
    // can cause the new binding.
    publish(1, 2);
    ASSERT_EQ(reader_.poll(1).code, LiveReadCode::frame);
    // The channel is expected to be a float, so a header that now says int shows up as a wrong
    // type.
    EXPECT_EQ(reader_.tick().binding->scalar(scalar_index("Speed")).status, SlotStatus::wrong_type);
}

// Header 3 is read by no one: after the watched headers, or between two of
// them (Gear, header 4), inside the span the reader compares in one piece.
class UnwatchedHeaderTest : public ReaderTest, public ::testing::WithParamInterface<bool> {
protected:
    // The parameter is already available while the base is being built, so it can choose the
    // recording. False puts NotRead last; true adds Gear behind it, leaving the unread header
    // between two watched ones.
    UnwatchedHeaderTest()
        : ReaderTest(GetParam() ? recording({channel("NotRead", test::IbtType::Float), channel("Gear", test::IbtType::Int)})
                                : recording({channel("NotRead", test::IbtType::Float)})) {}
};

INSTANTIATE_TEST_SUITE_P(Places, UnwatchedHeaderTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "BetweenWatched" : "AfterWatched"; });

// Shows the price of comparing only watched headers: a name that becomes interesting in an
// unwatched header goes unseen until something else forces a rebuild.
TEST_P(UnwatchedHeaderTest, ARenamedUnwatchedHeaderIsNotNoticed) {
    publish(0, 1);
    ASSERT_EQ(reader_.poll(0).code, LiveReadCode::frame);
    const MemoryHeader header = image_->header();
    // Header 3 becomes RPM, which a rebuilt binding would find.
    std::byte* name = memory_.bytes.data() + header.var_header_offset + 3 * kVarHeaderBytes + kVarNameOffset;
    // Three letters and four zero bytes cover the seven letters of NotRead, so nothing of the old
    // name is left behind.
    std::memcpy(name, "RPM\0\0\0\0", 7);
    publish(1, 2);
    ASSERT_EQ(reader_.poll(1).code, LiveReadCode::frame);
    EXPECT_EQ(reader_.tick().binding->scalar(scalar_index("RPM")).status, SlotStatus::absent);
    // A changed session-info counter rebuilds, and finds it.
    ASSERT_TRUE(image_->set_session_info("---\n"));
    // A new tick is needed again, so that the poll reads a frame and meets the changed counter.
    publish(2, 3);
    ASSERT_EQ(reader_.poll(2).code, LiveReadCode::frame);
    EXPECT_EQ(reader_.tick().binding->scalar(scalar_index("RPM")).status, SlotStatus::bound);
}

TEST(ChannelBindingTest, NamesTypesAndCountsDecideTheBinding) {
    // With 32 characters the name fills its field completely, leaving no zero byte to end it; it
    // must still be found whole.
    const std::string full_name(32, 'Q');
    const test::IbtPieces pieces = recording({
        channel("Speed", test::IbtType::Int),  // a second Speed: the first wins
        channel("Lap Time", test::IbtType::Float),
        channel(full_name, test::IbtType::Float),
        channel("RPM", test::IbtType::Float, 2),
        channel("Gear", test::IbtType::Float),
        channel("CarIdxPosition", test::IbtType::Int, 63),
        channel("CarIdxLapDistPct", test::IbtType::Float, 64),
        channel("SessionState", test::IbtType::Int),
        channel("SessionFlags", test::IbtType::BitField, 2),
    });
    const ChannelMap map = build_channel_map(pieces.var_headers, pieces.row_length());
    // The second Speed is header 3 and an int; had it replaced the first, the scalar check below
    // would not find Speed bound.
    EXPECT_EQ(map.at("Speed").header_index, 0u);
    EXPECT_FALSE(map.contains("Lap Time"));
    EXPECT_TRUE(map.contains(full_name));

    // Takes name and expected kind from the reader's own channel table, so the checks follow what
    // the reader really asks for.
    const auto scalar = [&](std::size_t channel) {
        return lookup_scalar_channel(map, kScalarChannels[channel].name, kScalarChannels[channel].kind).status;
    };
    EXPECT_EQ(scalar(scalar_index("Speed")), SlotStatus::bound);
    // RPM has the right type but two values; a scalar must have exactly one, and a wrong count is
    // reported like a wrong type.
    EXPECT_EQ(scalar(scalar_index("RPM")), SlotStatus::wrong_type);
    EXPECT_EQ(scalar(scalar_index("Gear")), SlotStatus::wrong_type);
    EXPECT_EQ(scalar(scalar_index("Clutch")), SlotStatus::absent);
    // A per-car array needs 64 entries, so 63 are refused and 64 accepted.
    EXPECT_FALSE(lookup_array_channel(map, "CarIdxPosition", ChannelKind::int_value));
    EXPECT_TRUE(lookup_array_channel(map, "CarIdxLapDistPct", ChannelKind::float_value));
    EXPECT_TRUE(lookup_session_channel(map, "SessionState", ChannelKind::int_value));
    EXPECT_FALSE(lookup_session_channel(map, "SessionFlags", ChannelKind::bit_field));
}

TEST(ChannelBindingTest, GeometryOutsideTheRowIsUnusableAndReadsStayInside) {
    // Hand-made headers: a type above 5, a count of 0, a negative offset, and
    // values that end past the 8-byte row.
    const auto header = [](std::string_view name, std::int32_t type, std::int32_t offset, std::int32_t count) {
        // The array starts zeroed, so the bytes after the copied name end it.
        std::array<std::byte, kVarHeaderBytes> bytes{};
        std::memcpy(bytes.data(), &type, 4);
        std::memcpy(bytes.data() + 4, &offset, 4);
        std::memcpy(bytes.data() + 8, &count, 4);
        std::memcpy(bytes.data() + kVarNameOffset, name.data(), name.size());
        return bytes;
    };
    std::vector<std::byte> table;
    for (const auto& h : {header("Speed", 6, 0, 1), header("Gear", 2, 0, 0), header("Lap", 2, -4, 1),
                          header("RPM", 4, 6, 1), header("FuelLevel", 4, 4, 1), header("CarIdxLapDistPct", 4, 0, 64)}) {
        table.insert(table.end(), h.begin(), h.end());
    }
    // With a row of 8 bytes, RPM would end at 6 + 4 = 10 and the 64 floats at 256, both outside.
    // FuelLevel ends at 4 + 4 = 8 and just fits.
    const ChannelMap map = build_channel_map(table, 8);
    // An unrecognised type has a kind of its own, apart from headers whose type is known but whose
    // place or count cannot be used.
    EXPECT_EQ(map.at("Speed").kind, ChannelKind::unknown_type);
    EXPECT_EQ(map.at("Gear").kind, ChannelKind::unusable);
    EXPECT_EQ(map.at("Lap").kind, ChannelKind::unusable);
    EXPECT_EQ(map.at("RPM").kind, ChannelKind::unusable);
    EXPECT_EQ(map.at("CarIdxLapDistPct").kind, ChannelKind::unusable);

    const ChannelBinding binding = bind_channels(map, table, LayoutKey{});
    // Two little-endian integers, 1 and 2. FuelLevel starts at byte 4, so its raw value must come
    // out as 2.
    const std::array<std::byte, 8> row{std::byte{1}, {}, {}, {}, std::byte{2}, {}, {}, {}};
    // The reason survives to the read: an unknown type gives wrong_type, unusable geometry gives
    // unreadable, and a name missing from the table gives not_published.
    EXPECT_EQ(read_channel_u32(row, binding.scalar(scalar_index("Speed"))), std::unexpected(ChannelIssue::wrong_type));
    EXPECT_EQ(read_channel_u32(row, binding.scalar(scalar_index("Gear"))), std::unexpected(ChannelIssue::unreadable));
    EXPECT_EQ(read_channel_u32(row, binding.scalar(scalar_index("Clutch"))),
              std::unexpected(ChannelIssue::not_published));
    EXPECT_EQ(read_channel_u32(row, binding.scalar(scalar_index("FuelLevel"))), 2u);
    // A bound slot past a shorter row copy is unreadable, never read.
    EXPECT_EQ(read_channel_u32(std::span(row).first(6), binding.scalar(scalar_index("FuelLevel"))),
              std::unexpected(ChannelIssue::unreadable));
    // All six headers are watched, including those that could not be bound, so a later change to
    // one of them can be noticed.
    EXPECT_EQ(binding.watched.size(), 6u);
}

// The binding's key compared in place answers as the built key's equality,
// for each part that may move alone and for parts that do not name the layout.
TEST(IracingLayoutKey, ComparedInPlaceAsBuilt) {
    MemoryHeader base;
    base.version = 2;
    base.session_info_update = 7;
    base.num_vars = 136;
    base.var_header_offset = 144;
    base.buf_len = 3107;
    // Two rows, so that one can be moved and one removed while the other stays as it was.
    const RowList rows{{.offset = 20'000, .length = 3107, .index = 0}, {.offset = 24'000, .length = 3107, .index = 1}};
    const LayoutKey key = layout_key_of(base, rows);

    struct Case {
        const char* name;
        std::function<void(MemoryHeader&, RowList&)> change;
    };
    const std::vector<Case> cases{
        {"unchanged", [](MemoryHeader&, RowList&) {}},
        {"status, tick rate and row ticks", [](MemoryHeader& h, RowList&) {
             h.status = 1;
             h.tick_rate = 60;
             h.rows[0].tick_count = 99;
         }},
        {"session-info counter", [](MemoryHeader& h, RowList&) { h.session_info_update = 8; }},
        {"variable count", [](MemoryHeader& h, RowList&) { h.num_vars = 135; }},
        {"table offset", [](MemoryHeader& h, RowList&) { h.var_header_offset = 288; }},
        {"row length", [](MemoryHeader& h, RowList&) { h.buf_len = 3108; }},
        {"a row moved", [](MemoryHeader&, RowList& r) { r[1].offset = 28'000; }},
        {"a row fewer", [](MemoryHeader&, RowList& r) { r.pop_back(); }},
        {"a negative count", [](MemoryHeader& h, RowList&) { h.num_vars = -1; }},
    };
    for (const Case& c : cases) {
        MemoryHeader header = base;
        RowList now = rows;
        c.change(header, now);
        // The expected answer is taken from the built key, so the check is that both ways agree,
        // whichever fields the key is made of.
        EXPECT_EQ(is_layout_key_of(key, header, now), key == layout_key_of(header, now)) << c.name;
    }
    // Agreement alone would also hold if both ways always said no; this pins the plain positive
    // answer.
    EXPECT_TRUE(is_layout_key_of(key, base, rows));
}

}  // namespace
}  // namespace zv::live::iracing
