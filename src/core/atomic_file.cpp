/*
 * Writes a whole file by filling a temporary file in the target's folder, flushing and closing it,
 * giving it the final name in one step and then flushing the folder. That order matters: the final
 * name must not appear before the content is on disk. The temporary file sits beside the target
 * because neither a rename nor a hard link works across file systems. The writers differ in how
 * they name the temporary file and in the last step, a rename that replaces or a link that
 * refuses. The bounded read checks its cap twice, against the reported size and against the bytes
 * that really arrived.
 */
#include "core/atomic_file.hpp"

#include "core/try.hpp"
#include "core/utf8.hpp"

#include <algorithm>
#include <limits>
#include <system_error>
#include <thread>

#include "os/file.hpp"
#include "os/private_file.hpp"

namespace zv::core {

namespace {

namespace fs = std::filesystem;

// The buffer grows by at most this much ahead of each read, so a generous cap alone does not
// allocate a large string.
constexpr std::size_t kReadChunk = 64 * 1024;

std::string os_error(std::string_view what, const fs::path& p, std::error_code error) {
    return std::string{what} + " " + p.string() + ": " + error.message();
}

// Writes, flushes and closes the temporary file; the caller removes it on failure.
std::expected<void, std::string> fill_temp(os::UniqueFd fd, const fs::path& tmp, std::span<const std::uint8_t> bytes) {
    if (auto r = os::write_all(fd.get(), std::as_bytes(bytes)); !r) return std::unexpected(os_error("cannot write", tmp, r.error()));
    // Flushed before the caller gives the file its final name; otherwise a crash could leave that
    // name on content that never reached the disk.
    if (auto r = os::sync(fd.get()); !r) return std::unexpected(os_error("cannot flush", tmp, r.error()));
    // Closed here so that a failed close (lost delayed write) is seen.
    if (auto r = fd.close(); !r) return std::unexpected(os_error("cannot close", tmp, r.error()));
    return {};
}

// For a name the caller has chosen. The mode is passed at creation rather than set afterwards, and
// the open descriptor then goes to the overload above, which closes it.
std::expected<void, std::string> fill_temp(const fs::path& tmp, std::span<const std::uint8_t> bytes, fs::perms mode) {
    auto fd = os::create_new_file(tmp, mode);
    if (!fd) return std::unexpected(os_error("cannot create", tmp, fd.error()));
    return fill_temp(std::move(*fd), tmp, bytes);
}

// A bare name has an empty parent path, which cannot be opened as a folder: "notes.txt" gives "."
// and "a/notes.txt" gives "a".
fs::path folder_of(const fs::path& path) { return path.has_parent_path() ? path.parent_path() : fs::path{"."}; }

// A temporary file of its own name in `dir` holding `bytes`, flushed and
// closed; nothing is left behind when it fails.
std::expected<fs::path, std::string> filled_temp_file(const fs::path& dir, std::span<const std::uint8_t> bytes,
                                                     std::string_view temp_prefix) {
    auto temp = os::create_temp_file(dir, temp_prefix);
    if (!temp) return std::unexpected(os_error("cannot create a temporary file in", dir, temp.error()));
    fs::path tmp = temp->path;
    if (auto r = fill_temp(std::move(temp->fd), tmp, bytes); !r) {
        (void)os::remove_file(tmp);
        return std::unexpected(std::move(r.error()));
    }
    return tmp;
}

// A rename or link changes the folder's entries, which are stored apart from the file's own data,
// so the new name is sure to survive a crash only once the folder is flushed too.
std::expected<void, std::string> sync_directory(const fs::path& dir) {
    auto fd = os::open_folder(dir);
    if (!fd) return std::unexpected(os_error("cannot open directory", dir, fd.error()));
    // Some file systems cannot flush a directory at all; nothing more can be done there.
    if (auto r = os::sync(fd->get()); !r && r.error() != std::errc::invalid_argument) {
        return std::unexpected(os_error("cannot flush directory", dir, r.error()));
    }
    return {};
}

}  // namespace

// The temporary name follows from `path` alone, so writes to the same path must run one at a time.
std::expected<void, std::string> write_file_atomic(const fs::path& path, std::span<const std::uint8_t> bytes,
                                                   fs::perms mode) {
    // A path such as "dir/" has an empty last part; without this check the temporary file would
    // become "dir/.tmp", inside that folder.
    if (!path.has_filename()) return std::unexpected("no file name in " + path.string());
    fs::path tmp = path;
    // Appends to the text without a separator, so "a/b.json" becomes "a/b.json.tmp"; the operator
    // /= would name a child of the file instead.
    tmp += ".tmp";
    // A .tmp left by an interrupted write is replaced, not reused: reusing it
    // would keep its old mode, and creating exclusively refuses a planted link.
    if (auto removed = os::remove_file(tmp); !removed && removed.error() != std::errc::no_such_file_or_directory) {
        return std::unexpected(os_error("cannot remove", tmp, removed.error()));
    }
    if (auto r = fill_temp(tmp, bytes, mode); !r) {
        (void)os::remove_file(tmp);
        return r;
    }
    if (auto renamed = os::rename_file(tmp, path); !renamed) {
        (void)os::remove_file(tmp);
        return std::unexpected(os_error("cannot replace", path, renamed.error()));
    }
    return sync_directory(folder_of(path));
}

std::expected<void, std::string> replace_file_atomic(const fs::path& path, std::span<const std::uint8_t> bytes,
                                                     const ReplaceOptions& options) {
    if (!path.has_filename()) return std::unexpected("no file name in " + path.string());
    const fs::path dir = folder_of(path);
    auto filled = ZV_TRY(filled_temp_file(dir, bytes, options.temp_prefix));
    const fs::path tmp = filled;
    std::expected<void, std::error_code> renamed;
    // Runs at least once, even with `rename_attempts` at zero, and retries whatever the error was.
    // The thread sleeps only between tries: with 3 attempts and a delay of 10 ms, a rename that
    // keeps failing is called three times with two waits, 20 ms in all.
    for (int attempt = 1;; ++attempt) {
        renamed = options.rename ? options.rename(tmp, path) : os::rename_file(tmp, path);
        if (renamed || attempt >= options.rename_attempts) break;
        std::this_thread::sleep_for(options.rename_retry_delay);
    }
    if (!renamed) {
        (void)os::remove_file(tmp);
        return std::unexpected(os_error("cannot replace", path, renamed.error()));
    }
    return sync_directory(dir);
}

std::expected<void, std::string> create_file_atomic(const fs::path& path, std::span<const std::uint8_t> bytes,
                                                    std::string_view temp_prefix) {
    if (!path.has_filename()) return std::unexpected("no file name in " + path.string());
    const fs::path dir = folder_of(path);
    auto filled = ZV_TRY(filled_temp_file(dir, bytes, temp_prefix));
    const fs::path tmp = filled;
    // A second name for the filled file, then the temporary name goes: the
    // link refuses an existing target, which a rename would replace.
    auto linked = os::hard_link(tmp, path);
    (void)os::remove_file(tmp);
    // Checked only after the temporary name is gone, since it has to go in both outcomes. After a
    // successful link the content lives on under `path`.
    if (!linked) return std::unexpected(os_error("cannot create", path, linked.error()));
    return sync_directory(dir);
}

std::size_t remove_own_temp_files(const fs::path& folder, std::string_view temp_prefix) {
    // The six characters the system's temporary names end in.
    const auto random_tail = [](std::string_view tail) {
        return tail.size() == 6 && std::ranges::all_of(tail, [](char c) {
                   return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
               });
    };
    auto files = os::own_regular_files(folder, temp_prefix);
    if (!files) return 0;
    std::size_t removed = 0;
    for (const auto& file : *files) {
        const std::string name = file.path.filename().string();
        // The substr call relies on the listing returning only names that start with the prefix;
        // it throws on a shorter name. With ".tmp", ".tmpa1B2c3" is removed, while ".tmp-12345"
        // and ".tmpa1B2c3d" stay.
        if (!random_tail(std::string_view(name).substr(temp_prefix.size()))) continue;
        if (os::remove_file(file.path)) ++removed;
    }
    return removed;
}

std::expected<void, std::string> write_file_atomic(const fs::path& path, std::string_view bytes, fs::perms mode) {
    return write_file_atomic(path, std::span{reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, mode);
}

std::expected<std::string, ReadFileError> read_file_limited(const fs::path& path, std::size_t max_bytes,
                                                            ReadFileOptions options) {
    auto fd = options.regular_only ? os::open_private_file(path) : os::open_read(path);
    if (!fd) {
        const std::error_code err = fd.error();
        // Tested first, because a refusal by the private-file check is told apart by its error
        // category, not by a system error code.
        if (err.category() == os::private_file_category()) {
            return std::unexpected(ReadFileError{ReadFileErrorKind::not_regular, os_error("refused", path, err)});
        }
        // not_a_directory counts as missing too: when "a" is a plain file, nothing can exist at
        // "a/b".
        const auto kind = err == std::errc::no_such_file_or_directory || err == std::errc::not_a_directory
                              ? ReadFileErrorKind::not_found
                              : ReadFileErrorKind::io;
        return std::unexpected(ReadFileError{kind, os_error("cannot open", path, err)});
    }
    // Asked of the open descriptor, not the path, so the file checked is the file read even if the
    // path is renamed meanwhile.
    const auto st = os::file_status(fd->get());
    if (!st) return std::unexpected(ReadFileError{ReadFileErrorKind::io, os_error("cannot stat", path, st.error())});
    // On POSIX systems a folder can be opened for reading and only the read fails, so it is turned
    // away here.
    if (st->kind == os::FileKind::folder) {
        return std::unexpected(ReadFileError{ReadFileErrorKind::io,
                                             os_error("cannot read", path, std::make_error_code(std::errc::is_a_directory))});
    }
    const auto too_large = [&] {
        return std::unexpected(ReadFileError{ReadFileErrorKind::too_large,
                                             path.string() + " is larger than " + std::to_string(max_bytes) + " bytes"});
    };
    const auto size = static_cast<std::size_t>(st->size);
    // Only a regular file's size is trusted enough to refuse early; other kinds are measured by
    // reading.
    if (st->kind == os::FileKind::regular && size > max_bytes) return too_large();

    // The reported size can be stale or zero (growing files, pseudo files), so
    // read until the end but never more than one byte past the cap.
    const std::size_t limit = max_bytes == std::numeric_limits<std::size_t>::max() ? max_bytes : max_bytes + 1;
    std::string out;
    out.reserve(std::min(size, max_bytes));
    // The extra byte tells a full file from an oversized one. With a cap of 100 the limit is 101:
    // a file of 100 bytes yields 100, then 0, and is accepted; a longer one reaches 101 and is
    // refused below.
    while (out.size() < limit) {
        const std::size_t want = std::min(kReadChunk, limit - out.size());
        const std::size_t old = out.size();
        out.resize(old + want);
        const auto n = os::read_some(fd->get(), std::as_writable_bytes(std::span(out.data() + old, want)));
        if (!n) return std::unexpected(ReadFileError{ReadFileErrorKind::io, os_error("cannot read", path, n.error())});
        // Cuts off the part of the buffer the read did not fill. A short read does not end the
        // loop; only a read of zero bytes or the limit does.
        out.resize(old + *n);
        if (*n == 0) break;
    }
    if (out.size() > max_bytes) return too_large();
    return out;
}

std::optional<std::filesystem::path> repair_claim_path(const std::filesystem::path& file) {
    if (!file.has_relative_path()) return std::nullopt;
    // Empty for a path that ends in a slash, such as "dir/", which the next line refuses.
    const std::filesystem::path name = file.filename();
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    const std::string text = name.string();
    if (!is_valid_utf8(text)) return std::nullopt;
    // For example, "a/b.db" gives "a/.b.db.repair".
    return file.parent_path() / ("." + text + ".repair");
}

}  // namespace zv::core
