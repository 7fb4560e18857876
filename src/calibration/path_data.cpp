/*
 * Turns path text into commands with absolute coordinates through a cursor that yields one command
 * per call. The Reader keeps the text position, the letter in force, the current point and the
 * start of the subpath, and each command is resolved against that state, so commands must be read
 * strictly in order. read_path_data runs one Reader over the text to count and check it, then a
 * fresh one to fill the vector. The first error ends the reading and carries the offset at which
 * the cursor stood.
 */
#include "calibration/internal/path_data.hpp"

#include "core/try.hpp"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <optional>

namespace zv::calibration {

namespace {

bool is_separator(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ','; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool starts_number(char c) { return is_digit(c) || c == '.' || c == '+' || c == '-'; }

// Gives 0 both for a close and for letters that are no command, so next() tests for a close before
// it treats 0 as an error.
std::size_t argument_count(char command) {
    switch (std::toupper(static_cast<unsigned char>(command))) {
        case 'M':
        case 'L':
        case 'T':
            return 2;
        case 'H':
        case 'V':
            return 1;
        case 'S':
        case 'Q':
            return 4;
        case 'C':
            return 6;
        case 'A':
            return 7;
        default:
            return 0;
    }
}

class Reader {
public:
    explicit Reader(std::string_view data) : data_(data) {}

    // The next command; nullopt at the end of the data.
    std::expected<std::optional<PathCommand>, std::string> next() {
        skip_separators();
        if (pos_ == data_.size()) return std::optional<PathCommand>{};
        const char c = data_[pos_];
        if (std::isalpha(static_cast<unsigned char>(c)) != 0) {
            const bool close = c == 'Z' || c == 'z';
            if (!close && argument_count(c) == 0) return fail(fmt::format("unexpected command '{}'", c));
            // command_ stays 0 until the first letter is accepted, so both a leading "L" and
            // leading bare numbers are refused.
            if (command_ == 0 && c != 'M' && c != 'm') return fail("path data must start with a move command");
            ++pos_;
            command_ = c;
            if (close) {
                // Drawing goes on from the subpath's start after a close: in "m 10 10 l 5 0 z l 1
                // 1" the last line ends at (11, 11), not (16, 11).
                current_ = subpath_start_;
                PathCommand cmd;
                cmd.kind = PathCommand::Kind::close;
                cmd.end = subpath_start_;
                return cmd;
            }
        } else if (starts_number(c)) {
            if (command_ == 0) return fail("path data must start with a move command");
            if (command_ == 'Z' || command_ == 'z') return fail("number after a close command");
        } else {
            return fail(fmt::format("unexpected character '{}'", c));
        }
        return read_arguments();
    }

private:
    std::unexpected<std::string> fail(std::string_view what) const {
        // number() and flag() move pos_ past an argument only once it is accepted, so the offset
        // is where the bad argument begins, not the character inside it that broke it.
        return std::unexpected(fmt::format("{} at offset {}", what, pos_));
    }

    void skip_separators() {
        while (pos_ < data_.size() && is_separator(data_[pos_])) ++pos_;
    }

    // Finds the longest number first and converts it afterwards, so numbers may touch: "10-20"
    // gives 10 and -20, and "1.5.5" gives 1.5 and .5. A sign or a point without a digit is an
    // error.
    std::expected<double, std::string> number() {
        skip_separators();
        const std::size_t start = pos_;
        std::size_t p = pos_;
        if (p < data_.size() && (data_[p] == '+' || data_[p] == '-')) ++p;
        std::size_t digits = 0;
        while (p < data_.size() && is_digit(data_[p])) ++p, ++digits;
        if (p < data_.size() && data_[p] == '.') {
            ++p;
            while (p < data_.size() && is_digit(data_[p])) ++p, ++digits;
        }
        if (digits == 0) return fail("expected a number");
        // An exponent counts only when a digit follows it. Otherwise the number ends before the
        // "e", which is then left for the next read.
        if (p < data_.size() && (data_[p] == 'e' || data_[p] == 'E')) {
            std::size_t q = p + 1;
            if (q < data_.size() && (data_[q] == '+' || data_[q] == '-')) ++q;
            if (q < data_.size() && is_digit(data_[q])) {
                while (q < data_.size() && is_digit(data_[q])) ++q;
                p = q;
            }
        }
        std::string_view text = data_.substr(start, p - start);
        // std::from_chars takes a leading minus but no leading plus.
        if (text.front() == '+') text.remove_prefix(1);
        double value = 0.0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
            return fail("number out of range");
        }
        pos_ = p;
        return value;
    }

    // Takes exactly one character, because flags may be written without separators: "0110 20"
    // holds the flags 0 and 1, then the numbers 10 and 20. number() would read 0110 as one value.
    std::expected<bool, std::string> flag() {
        skip_separators();
        if (pos_ < data_.size() && (data_[pos_] == '0' || data_[pos_] == '1')) return data_[pos_++] == '1';
        return fail("expected a flag (0 or 1)");
    }

    // Reads as many arguments as the letter in force needs, whether the letter was just read or is
    // being repeated. Data that ends in the middle of a command fails here.
    std::expected<std::optional<PathCommand>, std::string> read_arguments() {
        const char letter = command_;
        const bool relative = std::islower(static_cast<unsigned char>(letter)) != 0;
        const char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
        double values[7] = {};
        bool flags[2] = {};
        for (std::size_t i = 0; i < argument_count(letter); ++i) {
            // Slots 3 and 4 of an arc are its flags. They go into flags, so values[3] and
            // values[4] stay 0 and the end point keeps its slots 5 and 6.
            if (upper == 'A' && (i == 3 || i == 4)) {
                auto f = ZV_TRY(flag());
                flags[i - 3] = f;
                continue;
            }
            auto v = ZV_TRY(number());
            values[i] = v;
        }
        // Absolute commands add to (0, 0), so one formula serves both forms. In a relative curve
        // each point is an offset from where the command starts, not from the point before it.
        const Point origin = relative ? current_ : Point{};
        auto at = [&](std::size_t i) { return Point{origin.x + values[i], origin.y + values[i + 1]}; };

        PathCommand cmd;
        switch (upper) {
            case 'M':
                cmd.kind = PathCommand::Kind::move;
                cmd.end = at(0);
                subpath_start_ = cmd.end;
                // Further pairs become lines of the same case: "m 1 1 2 2" moves to (1, 1) and
                // draws a line to (3, 3).
                command_ = relative ? 'l' : 'L';
                break;
            case 'L':
                cmd.kind = PathCommand::Kind::line;
                cmd.end = at(0);
                break;
            case 'H':
                cmd.kind = PathCommand::Kind::line;
                // The missing coordinate comes from current_, since origin is (0, 0) for an
                // absolute command: from (3, 4), "H 10" ends at (10, 4) and "h 10" at (13, 4).
                cmd.end = {origin.x + values[0], current_.y};
                break;
            case 'V':
                cmd.kind = PathCommand::Kind::line;
                cmd.end = {current_.x, origin.y + values[0]};
                break;
            case 'T':
                cmd.kind = PathCommand::Kind::smooth_quad;
                cmd.end = at(0);
                break;
            case 'Q':
                cmd.kind = PathCommand::Kind::quad;
                cmd.control1 = at(0);
                cmd.end = at(2);
                break;
            case 'S':
                cmd.kind = PathCommand::Kind::smooth_cubic;
                cmd.control2 = at(0);
                cmd.end = at(2);
                break;
            case 'C':
                cmd.kind = PathCommand::Kind::cubic;
                cmd.control1 = at(0);
                cmd.control2 = at(2);
                cmd.end = at(4);
                break;
            default:  // 'A'
                cmd.kind = PathCommand::Kind::arc;
                cmd.rx = values[0];
                cmd.ry = values[1];
                cmd.rotation = values[2];
                cmd.large_arc = flags[0];
                cmd.sweep = flags[1];
                cmd.end = at(5);
                break;
        }
        current_ = cmd.end;
        return cmd;
    }

    std::string_view data_;
    std::size_t pos_ = 0;
    char command_ = 0;  // the command that bare numbers repeat
    Point current_;
    // Set by a move only, so it outlasts a close and serves again if drawing goes on without a new
    // move.
    Point subpath_start_;
};

}  // namespace

// Data that is empty or holds only separators gives an empty vector, not an error. Exactly
// kMaxPathCommands commands still pass.
std::expected<std::vector<PathCommand>, std::string> read_path_data(std::string_view data) {
    std::size_t count = 0;
    for (Reader reader(data);;) {
        auto cmd = ZV_TRY(reader.next());
        if (!cmd) break;
        if (++count > kMaxPathCommands) {
            return std::unexpected(fmt::format("path data has more than {} commands", kMaxPathCommands));
        }
    }
    // The second pass reads the same text from the same starting state, so it yields exactly count
    // commands and the vector never grows.
    std::vector<PathCommand> commands;
    commands.reserve(count);
    for (Reader reader(data);;) {
        auto cmd = ZV_TRY(reader.next());
        if (!cmd) break;
        commands.push_back(*cmd);
    }
    return commands;
}

}  // namespace zv::calibration
