#include "lmu/internal/library_folders.hpp"

#include <fstream>
#include <system_error>

#include "core/utf8.hpp"

namespace zv::lmu {

namespace {

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::string undouble_backslashes(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        out.push_back(value[i]);
        if (value[i] == '\\' && i + 1 < value.size() && value[i + 1] == '\\') ++i;
    }
    return out;
}

// The line's key and value when it reads `"path" "value"`: the pieces
// between its double quotes, the key second and the value fourth.
std::optional<std::string_view> library_path_of(std::string_view line) {
    std::string_view pieces[4];
    std::size_t count = 0;
    std::size_t start = 0;
    while (count < 4) {
        const std::size_t quote = line.find('"', start);
        pieces[count++] = line.substr(start, quote == std::string_view::npos ? std::string_view::npos : quote - start);
        if (quote == std::string_view::npos) break;
        start = quote + 1;
    }
    if (count < 4 || !equals_ignore_ascii_case(pieces[1], "path")) return std::nullopt;
    return pieces[3];
}

}  // namespace

std::vector<std::string> parse_library_folders(std::string_view text) {
    std::vector<std::string> paths;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (const auto path = library_path_of(line)) paths.push_back(undouble_backslashes(*path));
    }
    return paths;
}

std::optional<std::string> read_library_file(const std::filesystem::path& path) {
    // Only a regular file: a pipe or device at that name could block the read.
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) return std::nullopt;
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    // One byte past the cap tells an oversized file from one exactly at it.
    std::string text(kMaxLibraryFileBytes + 1, '\0');
    file.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (file.bad()) return std::nullopt;
    text.resize(static_cast<std::size_t>(file.gcount()));
    if (text.size() > kMaxLibraryFileBytes || !core::is_valid_utf8(text)) return std::nullopt;
    return text;
}

}  // namespace zv::lmu
