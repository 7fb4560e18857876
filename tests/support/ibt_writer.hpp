#pragma once

// Writes .ibt telemetry files for tests: the 112-byte main header, the 32-byte
// disk sub-header, 144-byte variable headers, the session-info text and the
// sample rows, in the order recordings have them. Any header field can be
// overridden, and the file cut short, to make damaged files.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zv::test {

enum class IbtType : std::int32_t {
    Char = 0,
    Bool = 1,
    Int = 2,
    BitField = 3,
    Float = 4,
    Double = 5,
};

struct IbtChannel {
    std::string name{};  // raw bytes, NUL-padded to 32 (may hold a byte-order mark)
    IbtType type = IbtType::Float;
    std::int32_t count = 1;
    bool count_as_time = false;
    std::string description{};
    std::string unit{};
    // Value offset inside the row; by default channels are packed in order.
    std::optional<std::int32_t> offset{};
};

// Values given by a test replace what the writer would derive.
struct IbtHeaderOverrides {
    std::optional<std::int32_t> version{};
    std::optional<std::int32_t> status{};
    std::optional<std::int32_t> tick_rate{};
    std::optional<std::int32_t> session_info_update{};
    std::optional<std::int32_t> session_info_length{};
    std::optional<std::int32_t> session_info_offset{};
    std::optional<std::int32_t> variable_count{};
    std::optional<std::int32_t> variable_header_offset{};
    std::optional<std::int32_t> buffer_count{};
    std::optional<std::int32_t> row_length{};
    std::optional<std::int32_t> tick_count{};  // of the one row buffer
    std::optional<std::int32_t> first_row_offset{};
    std::optional<std::int32_t> record_count{};
    // Cut the file to this many bytes after writing it.
    std::optional<std::uint64_t> truncate_to{};
};

struct IbtDiskHeader {
    std::int64_t start_date = 0;  // seconds since 1970
    double start_time = 0.0;      // session time of the first row
    double end_time = 0.0;        // session time of the last row
    std::int32_t lap_count = 0;
};

// One row being filled: values are converted to the channel's type.
class IbtRow {
public:
    IbtRow(std::span<std::byte> bytes, const std::vector<std::int32_t>& offsets,
           const std::vector<IbtChannel>& channels,
           const std::map<std::string, std::size_t, std::less<>>& index);

    // By channel index (as returned by IbtWriter::add_channel) or by name.
    void set(std::size_t channel, double value, std::int32_t element = 0);
    void set(std::string_view name, double value, std::int32_t element = 0);
    // Raw bytes at a row offset.
    void set_bytes(std::size_t offset, std::span<const std::byte> bytes);

private:
    std::span<std::byte> bytes_;
    const std::vector<std::int32_t>& offsets_;
    const std::vector<IbtChannel>& channels_;
    const std::map<std::string, std::size_t, std::less<>>& index_;
};

using IbtRowFill = std::function<void(std::size_t row, IbtRow& values)>;

class IbtWriter {
public:
    // Returns the channel's index.
    std::size_t add_channel(IbtChannel channel);
    void set_session_info(std::string yaml);
    void set_disk_header(IbtDiskHeader disk);
    void set_overrides(IbtHeaderOverrides overrides);

    std::int32_t row_length() const;

    // Rows are produced one by one, so large files never sit in memory.
    void write(std::ostream& out, std::size_t rows, const IbtRowFill& fill) const;
    std::vector<std::byte> bytes(std::size_t rows, const IbtRowFill& fill) const;
    std::expected<void, std::string> write_file(const std::filesystem::path& path,
                                                std::size_t rows, const IbtRowFill& fill) const;

private:
    std::vector<std::int32_t> offsets() const;

    std::vector<IbtChannel> channels_;
    std::map<std::string, std::size_t, std::less<>> index_;
    std::string session_info_;
    IbtDiskHeader disk_;
    IbtHeaderOverrides overrides_;
};

// Writes bytes to a file, replacing it.
std::expected<void, std::string> write_bytes(const std::filesystem::path& path,
                                             std::span<const std::byte> bytes);

}  // namespace zv::test
