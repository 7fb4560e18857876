/*
 * Keeps each cache entry as one file: a prefix holding the magic and the header length, a JSON
 * header, then the payload. Work begins with open_analysis_cache_store, whose folder and lock
 * handles the other store functions use; files are opened, renamed and deleted by name relative to
 * that folder handle, after a check of the store. A write goes to a temporary file that gets its
 * final name as the last step. A read opens the file, reads the header, then the payload, and
 * relies on the descriptor's position moving forward between those calls. Inventory, clearing and
 * purging walk the folder's names and stop at a name the cache does not use.
 */
#include "history/persistent_cache.hpp"

#include "core/atomic_file.hpp"
#include "core/try.hpp"
#include "core/utf8.hpp"
#include "os/file.hpp"
#include "os/folder_entries.hpp"
#include "platform/local_drive.hpp"
#include "platform/owner_only.hpp"

#include <algorithm>
#include <array>
#include <system_error>
#include <utility>

namespace zv::history::persistent_cache {

namespace {

// The fault of a budget that has ended: its cancel flag, else its deadline.
CacheFault budget_end_fault(telemetry::LapReadFailure failure) {
    // Every failure other than cancelled is reported as deadline, so a new LapReadFailure value
    // would also come out as deadline until it gets a case here.
    return failure == telemetry::LapReadFailure::cancelled ? CacheFault::cancelled : CacheFault::deadline;
}

// A relative path is refused before the drive is looked at, because what it names depends on the
// process's working directory.
bool is_cache_local_drive(const std::filesystem::path& path) {
    return path.is_absolute() && platform::on_local_drive(path);
}

// Reads until `out` is full or the file ends; the count read.
std::expected<std::size_t, CacheFault> read_cache_exact(int fd, std::span<std::uint8_t> out) {
    std::size_t done = 0;
    // One read may return fewer bytes than asked, so the loop goes on until the span is full. A
    // file that ends early is no fault here: the caller must compare the returned count with the
    // size it wanted.
    while (done < out.size()) {
        auto got = os::read_some(fd, std::as_writable_bytes(out.subspan(done)));
        // A failed read counts as a bad entry and not as io_failure, so purge_cached_sessions
        // deletes an entry whose header cannot be read.
        if (!got) return std::unexpected(CacheFault::invalid_entry);
        if (*got == 0) break;
        done += *got;
    }
    return done;
}

std::int64_t last_write_of(const os::FileStatus& status) {
    return static_cast<std::int64_t>(status.modified.time_since_epoch().count());
}

// An opened entry's header with its name proven: the name its header gives
// must be the name it has.
std::expected<CacheInventoryEntry, CacheFault> prove_cache_entry(const AnalysisCacheStore& store,
                                                                 const std::string& name,
                                                                 const telemetry::ReadBudget& budget) {
    auto opened = ZV_TRY(open_cache_entry_file(store, name));
    // The name comes from a folder listing, so a file that is gone by now is a fault here and not
    // an ordinary miss.
    if (!opened) return std::unexpected(CacheFault::invalid_entry);
    const os::UniqueFd fd = std::move(*opened);
    auto header = ZV_TRY(read_cache_entry_header(fd.get(), budget));
    // The name is derived again from the identity and payload hash that the header states. The
    // payload itself is neither read nor hashed, so this proves the header and the name agree and
    // says nothing about the payload bytes.
    auto expected_name = ZV_TRY(cache_entry_file_name(header.identity, header.compressed_sha256));
    if (expected_name != name) return std::unexpected(CacheFault::misplaced_entry);
    // The time is taken from the open descriptor, so it belongs to the same file whose header was
    // just read.
    auto status = os::file_status(fd.get());
    if (!status) return std::unexpected(CacheFault::io_failure);
    return CacheInventoryEntry{name, header.compressed_bytes, last_write_of(*status)};
}

// A stale temporary file: checked for its size, then deleted.
std::expected<void, CacheFault> drop_stale_temp_file(const AnalysisCacheStore& store, const std::string& name) {
    auto opened = ZV_TRY(open_cache_entry_file(store, name));
    if (!opened) return std::unexpected(CacheFault::invalid_entry);
    {
        // The descriptor lives in this inner block so that it is closed before the file is deleted
        // below.
        const os::UniqueFd fd = std::move(*opened);
        auto status = os::file_status(fd.get());
        if (!status) return std::unexpected(CacheFault::io_failure);
        // An oversized temporary file is left in place, and its fault ends the whole inventory.
        if (status->size > kMaxEntryFileBytes) return std::unexpected(CacheFault::over_limit);
    }
    return delete_cache_file(store, name);
}

}  // namespace

std::expected<void, CacheFault> check_cache_budget(const telemetry::ReadBudget& budget) {
    auto ok = telemetry::check_read_budget(budget);
    if (ok) return {};
    return std::unexpected(budget_end_fault(ok.error()));
}

// The order matters: the path is checked first, then the folder is opened and secured, then the
// lock is taken through the folder handle. An early return destroys the partly filled store, which
// closes the handles taken so far.
std::expected<AnalysisCacheStore, CacheFault> open_analysis_cache_store(const std::filesystem::path& data_folder) {
    if (!is_cache_local_drive(data_folder)) return std::unexpected(CacheFault::unavailable);
    // The status is that of the path itself, not of a link's target, so a data folder that is a
    // link is refused here, before canonical would resolve it.
    auto data_status = os::link_status(data_folder);
    if (!data_status) return std::unexpected(CacheFault::io_failure);
    if (data_status->kind != os::FileKind::folder) return std::unexpected(CacheFault::unavailable);
    std::error_code error;
    const std::filesystem::path canonical = std::filesystem::canonical(data_folder, error);
    if (error) return std::unexpected(CacheFault::io_failure);
    // Resolving links in the parent folders can lead to another drive, so the drive test is
    // repeated on the resolved path.
    if (!is_cache_local_drive(canonical)) return std::unexpected(CacheFault::unavailable);

    AnalysisCacheStore store;
    store.path = canonical / kCacheFolderName;
    if (!os::create_folder(store.path, core::kPrivateFolderMode)) return std::unexpected(CacheFault::io_failure);
    // A link at this name is refused, and from here on files are reached through this handle
    // instead of the path.
    auto folder = os::open_folder_no_follow(store.path);
    if (!folder) return std::unexpected(CacheFault::unavailable);
    store.folder = std::move(*folder);
    ZV_TRY(secure_cache_handle(store.folder.get(), true));
    auto lock = os::open_in_folder(store.folder.get(), kCacheLockName, os::InFolderOpen::read_write_create);
    if (!lock) return std::unexpected(CacheFault::unavailable);
    store.lock = std::move(*lock);
    // The attempt does not wait: when the lock is held elsewhere the open fails at once. The
    // remaining steps run only in the opener that got the lock.
    if (!os::lock_exclusive_now(store.lock.get())) return std::unexpected(CacheFault::unavailable);
    ZV_TRY(secure_cache_handle(store.lock.get(), false));
    auto lock_status = os::file_status(store.lock.get());
    if (!lock_status) return std::unexpected(CacheFault::io_failure);
    // The lock file carries no data. One with content is not what this code creates, so the cache
    // is refused and the file stays as it is.
    if (lock_status->size != 0) return std::unexpected(CacheFault::unavailable);
    ZV_TRY(check_analysis_cache_store(store));
    return store;
}

std::expected<void, CacheFault> check_analysis_cache_store(const AnalysisCacheStore& store) {
    if (auto secured = secure_cache_handle(store.folder.get(), true); !secured) return secured;
    // A missing path and a path that is not a folder both give unavailable. That fault is not one
    // of the defective entry faults, so a problem with the folder does not get an entry deleted.
    auto status = os::link_status(store.path);
    if (!status || status->kind != os::FileKind::folder) return std::unexpected(CacheFault::unavailable);
    return {};
}

std::expected<void, CacheFault> secure_cache_handle(int fd, bool folder) {
    // The status itself is not used; this call separates a handle that cannot be examined from one
    // that is examined and refused.
    if (!os::file_status(fd)) return std::unexpected(CacheFault::io_failure);
    if (!platform::secure_owner_only(fd, folder)) return std::unexpected(CacheFault::unavailable);
    return {};
}

std::expected<std::vector<std::string>, CacheFault> list_cache_folder(const AnalysisCacheStore& store) {
    auto names = os::folder_names(store.folder.get(), kMaxFolderNames);
    if (!names) return std::unexpected(CacheFault::io_failure);
    for (std::size_t i = 0; i < names->size(); ++i) {
        if (!core::is_valid_utf8((*names)[i])) return std::unexpected(CacheFault::unavailable);
        // Indexes 0 to 9 pass, and index 10, the eleventh name, is over the limit. The UTF-8 test
        // runs first, so an eleventh name with bad bytes gives unavailable instead.
        if (i == kMaxFolderNames) return std::unexpected(CacheFault::over_limit);
    }
    return std::move(*names);
}

std::expected<std::optional<os::UniqueFd>, CacheFault> open_cache_entry_file(const AnalysisCacheStore& store,
                                                                             std::string_view name) {
    ZV_TRY(check_analysis_cache_store(store));
    auto fd = os::open_in_folder(store.folder.get(), name, os::InFolderOpen::read);
    if (!fd) {
        // Absence is an empty optional and not a fault, so a caller can tell a miss from a file
        // that exists but cannot be opened.
        if (fd.error() == std::errc::no_such_file_or_directory) return std::optional<os::UniqueFd>{};
        return std::unexpected(CacheFault::unavailable);
    }
    ZV_TRY(secure_cache_handle(fd->get(), false));
    // The store was checked before the open; this second check notices a folder path that changed
    // while the file was being opened and secured.
    ZV_TRY(check_analysis_cache_store(store));
    return std::optional<os::UniqueFd>(std::move(*fd));
}

std::expected<os::UniqueFd, CacheFault> create_cache_temp_file(const AnalysisCacheStore& store,
                                                               std::string_view name) {
    ZV_TRY(check_analysis_cache_store(store));
    auto fd = os::open_in_folder(store.folder.get(), name, os::InFolderOpen::create_new_write);
    if (!fd) return std::unexpected(CacheFault::unavailable);
    ZV_TRY(secure_cache_handle(fd->get(), false));
    return std::move(*fd);
}

std::expected<void, CacheFault> write_cache_bytes(int fd, std::span<const std::uint8_t> bytes,
                                                  const telemetry::ReadBudget& budget) {
    // The budget is checked before each step, so 20,000 bytes go out as 8,192, 8,192 and 3,616
    // with a check ahead of each. An empty span writes nothing but still reports an ended budget
    // through the final check.
    for (std::size_t done = 0; done < bytes.size();) {
        if (auto in_time = check_cache_budget(budget); !in_time) return in_time;
        const std::size_t step = std::min(kCacheStepBytes, bytes.size() - done);
        if (!os::write_all(fd, std::as_bytes(bytes.subspan(done, step)))) {
            return std::unexpected(CacheFault::io_failure);
        }
        done += step;
    }
    return check_cache_budget(budget);
}

std::expected<void, CacheFault> delete_cache_file(const AnalysisCacheStore& store, std::string_view name) {
    // The check comes first so that nothing is removed once the folder no longer passes it.
    if (auto checked = check_analysis_cache_store(store); !checked) return checked;
    if (!os::remove_in_folder(store.folder.get(), name)) return std::unexpected(CacheFault::io_failure);
    return {};
}

std::expected<void, CacheFault> rename_cache_file(const AnalysisCacheStore& store, std::string_view from,
                                                  std::string_view to) {
    if (auto checked = check_analysis_cache_store(store); !checked) return checked;
    // An entry that already has the target name is kept and the rename fails, so storing under a
    // name in use needs the old file deleted first.
    if (!os::rename_in_folder_no_replace(store.folder.get(), from, to)) return std::unexpected(CacheFault::io_failure);
    return {};
}

std::expected<void, CacheFault> write_cache_entry(const AnalysisCacheStore& store, std::string_view name,
                                                  std::string_view header_json, std::span<const std::uint8_t> payload,
                                                  const telemetry::ReadBudget& budget) {
    // A header of length zero is refused as well, because read_cache_entry_header rejects that
    // length. The upper bound also lets the length fit the 32-bit field below.
    if (header_json.empty() || header_json.size() > kMaxHeaderBytes) return std::unexpected(CacheFault::over_limit);
    const std::string temp_name = new_temp_file_name();
    auto created = ZV_TRY(create_cache_temp_file(store, temp_name));
    os::UniqueFd fd = std::move(created);
    const auto length = static_cast<std::uint32_t>(header_json.size());
    std::array<std::uint8_t, kEntryPrefixBytes> prefix{};
    std::copy(kEntryMagic.begin(), kEntryMagic.end(), prefix.begin());
    // The length is stored with its highest byte first, whatever the machine's byte order: 300
    // becomes 0, 0, 1, 44. read_cache_entry_header puts it together in the same order.
    prefix[8] = static_cast<std::uint8_t>(length >> 24);
    prefix[9] = static_cast<std::uint8_t>(length >> 16);
    prefix[10] = static_cast<std::uint8_t>(length >> 8);
    prefix[11] = static_cast<std::uint8_t>(length);
    // The steps that can fail once the temporary file exists are gathered here, so that one place
    // below handles the cleanup for all of them.
    const auto write_and_commit = [&]() -> std::expected<void, CacheFault> {
        const std::span header_bytes(reinterpret_cast<const std::uint8_t*>(header_json.data()), header_json.size());
        for (const std::span<const std::uint8_t> part : {std::span<const std::uint8_t>(prefix), header_bytes, payload}) {
            if (auto written = write_cache_bytes(fd.get(), part, budget); !written) return written;
        }
        if (auto in_time = check_cache_budget(budget); !in_time) return in_time;
        // The data is flushed before the rename, so the final name appears only after the contents
        // have been handed to the disk. The budget is checked on both sides because a flush can
        // take long and cannot be split into steps.
        if (!os::sync(fd.get())) return std::unexpected(CacheFault::io_failure);
        if (auto in_time = check_cache_budget(budget); !in_time) return in_time;
        if (auto secured = secure_cache_handle(fd.get(), false); !secured) return secured;
        // Some file systems report a delayed write error only at close, so a failed close must
        // stop the commit.
        if (!fd.close()) return std::unexpected(CacheFault::io_failure);
        if (auto checked = check_analysis_cache_store(store); !checked) return checked;
        return rename_cache_file(store, temp_name, name);
    };
    auto committed = write_and_commit();
    if (!committed) {
        // A failure before the close leaves the descriptor open, so it is released before the
        // delete. The result of the delete is dropped to let the caller see the first fault; a
        // file that remains is removed by the next take_cache_inventory.
        fd.reset();
        (void)delete_cache_file(store, temp_name);
        return committed;
    }
    // The entry already has its final name here. A budget that ends during the rename still gives
    // a fault, so a caller must not read cancelled or deadline as proof that nothing was stored.
    return check_cache_budget(budget);
}

std::expected<Header, CacheFault> read_cache_entry_header(int fd, const telemetry::ReadBudget& budget) {
    ZV_TRY(check_cache_budget(budget));
    auto status = os::file_status(fd);
    if (!status) return std::unexpected(CacheFault::io_failure);
    if (status->size > kMaxEntryFileBytes) return std::unexpected(CacheFault::over_limit);

    std::array<std::uint8_t, kEntryPrefixBytes> prefix{};
    auto got = ZV_TRY(read_cache_exact(fd, prefix));
    if (got != prefix.size()) return std::unexpected(CacheFault::invalid_entry);
    if (!std::equal(kEntryMagic.begin(), kEntryMagic.end(), prefix.begin())) {
        return std::unexpected(CacheFault::unsupported_entry);
    }
    // Each byte is widened before its shift, because a plain byte promotes to a signed int and a
    // value of 128 or more shifted by 24 would not fit it.
    const std::uint32_t header_bytes = (std::uint32_t{prefix[8]} << 24) | (std::uint32_t{prefix[9]} << 16) |
                                       (std::uint32_t{prefix[10]} << 8) | std::uint32_t{prefix[11]};
    // The length is bounded before the text is allocated; a damaged field could otherwise ask for
    // up to 4 GiB.
    if (header_bytes == 0 || header_bytes > kMaxHeaderBytes) return std::unexpected(CacheFault::over_limit);

    ZV_TRY(check_cache_budget(budget));
    std::string text(header_bytes, '\0');
    auto text_got = ZV_TRY(read_cache_exact(fd, std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size())));
    if (text_got != text.size()) return std::unexpected(CacheFault::invalid_entry);
    auto header = ZV_TRY(parse_cache_header(text));
    // The size must match exactly: a header of 500 bytes and a payload of 1,000 need
    // kEntryPrefixBytes plus 1,500, so a cut file and one with trailing bytes both fail.
    // parse_cache_header has already capped compressed_bytes, which keeps the sum from wrapping.
    if (status->size != kEntryPrefixBytes + header_bytes + header.compressed_bytes) {
        return std::unexpected(CacheFault::invalid_entry);
    }
    ZV_TRY(check_cache_budget(budget));
    return header;
}

std::expected<std::vector<std::uint8_t>, CacheFault> read_cache_payload(int fd, const Header& header,
                                                                        const telemetry::ReadBudget& budget) {
    std::vector<std::uint8_t> payload;
    // The reservation relies on the cap that parse_cache_header puts on compressed_bytes; a header
    // from elsewhere needs the same bound.
    payload.reserve(header.compressed_bytes);
    std::array<std::uint8_t, kCacheStepBytes> step{};
    while (payload.size() < header.compressed_bytes) {
        ZV_TRY(check_cache_budget(budget));
        // No more than the missing part is requested: a payload of 10,000 bytes asks for 8,192
        // and, if they all arrive, for 1,808.
        const std::size_t want = std::min<std::uint64_t>(step.size(), header.compressed_bytes - payload.size());
        auto got = os::read_some(fd, std::as_writable_bytes(std::span(step).first(want)));
        if (!got || *got == 0) return std::unexpected(CacheFault::invalid_entry);
        payload.insert(payload.end(), step.begin(), step.begin() + static_cast<std::ptrdiff_t>(*got));
    }
    ZV_TRY(check_cache_budget(budget));
    // The bytes are returned without a hash check; comparing them with the header's
    // compressed_sha256 is up to the caller.
    return payload;
}

std::expected<std::string, CacheFault> cache_sha256_hex(std::span<const std::uint8_t> bytes,
                                                        const telemetry::ReadBudget& budget) {
    auto digest = telemetry::sha256_hex_within_budget(bytes, budget);
    if (!digest) return std::unexpected(budget_end_fault(digest.error()));
    return std::move(*digest);
}

std::expected<std::vector<CacheInventoryEntry>, CacheFault> take_cache_inventory(
    const AnalysisCacheStore& store, const telemetry::ReadBudget& budget) {
    ZV_TRY(check_analysis_cache_store(store));
    auto names = ZV_TRY(list_cache_folder(store));
    std::vector<CacheInventoryEntry> entries;
    for (const std::string& name : names) {
        ZV_TRY(check_cache_budget(budget));
        if (name == kCacheLockName) continue;
        // A temporary file counts as stale because the lock keeps other processes out. Within this
        // process an inventory must not run between the creation and the rename in
        // write_cache_entry, or it would delete the file being written.
        if (is_temp_file_name(name)) {
            ZV_TRY(drop_stale_temp_file(store, name));
            continue;
        }
        if (!is_entry_file_name(name)) return std::unexpected(CacheFault::unavailable);
        // One entry that cannot be proven ends the whole inventory, so the caller gets a complete
        // list or a fault.
        auto entry = ZV_TRY(prove_cache_entry(store, name, budget));
        entries.push_back(std::move(entry));
    }
    std::uint64_t total = 0;
    for (const CacheInventoryEntry& entry : entries) total += entry.compressed_bytes;
    // With the default limits, eight entries totalling exactly 33,554,432 bytes pass; a ninth
    // entry or one more byte does not.
    if (entries.size() > store.max_entries || total > store.max_total_bytes) {
        return std::unexpected(CacheFault::over_limit);
    }
    // Names are unique within the folder, so the tie-break gives one fixed order even when several
    // files share a time.
    std::sort(entries.begin(), entries.end(), [](const CacheInventoryEntry& a, const CacheInventoryEntry& b) {
        return a.last_write != b.last_write ? a.last_write < b.last_write : a.name < b.name;
    });
    ZV_TRY(check_cache_budget(budget));
    return entries;
}

std::expected<void, CacheFault> clear_analysis_cache(const AnalysisCacheStore& store,
                                                     const telemetry::ReadBudget& budget) {
    if (auto checked = check_analysis_cache_store(store); !checked) return checked;
    auto names = ZV_TRY(list_cache_folder(store));
    // Nothing goes unless everything here is the cache's own and secure.
    for (const std::string& name : names) {
        if (auto in_time = check_cache_budget(budget); !in_time) return in_time;
        if (name == kCacheLockName) continue;
        if (!is_entry_file_name(name) && !is_temp_file_name(name)) return std::unexpected(CacheFault::unavailable);
        // The file is opened for the checks this makes and closed again at the end of the round.
        auto opened = ZV_TRY(open_cache_entry_file(store, name));
        if (!opened) return std::unexpected(CacheFault::invalid_entry);
    }
    for (const std::string& name : names) {
        // An end of the budget during the first pass leaves every file in place; from here on it
        // leaves the folder partly cleared, and calling again removes the rest.
        if (auto in_time = check_cache_budget(budget); !in_time) return in_time;
        if (name == kCacheLockName) continue;
        if (auto deleted = delete_cache_file(store, name); !deleted) return deleted;
    }
    return check_cache_budget(budget);
}

std::expected<std::size_t, CacheFault> purge_cached_sessions(const AnalysisCacheStore& store,
                                                             const std::set<core::Uuid>& sessions,
                                                             const telemetry::ReadBudget& budget) {
    ZV_TRY(check_analysis_cache_store(store));
    auto names = ZV_TRY(list_cache_folder(store));
    std::size_t deleted = 0;
    for (const std::string& name : names) {
        ZV_TRY(check_cache_budget(budget));
        if (name == kCacheLockName || is_temp_file_name(name)) continue;
        if (!is_entry_file_name(name)) return std::unexpected(CacheFault::unavailable);
        // The decision is carried out of the block so that the descriptor is closed before the
        // file is deleted.
        bool goes = false;
        {
            auto opened = ZV_TRY(open_cache_entry_file(store, name));
            if (!opened) return std::unexpected(CacheFault::invalid_entry);
            const os::UniqueFd fd = std::move(*opened);
            // The result is kept instead of being passed on at once, because the kind of fault
            // decides between deleting the entry and stopping. The name is not recomputed, so an
            // entry with a sound header is judged by its session alone.
            auto header = read_cache_entry_header(fd.get(), budget);
            if (header) {
                goes = sessions.contains(header->identity.session);
            } else if (is_defective_entry_fault(header.error())) {
                goes = true;
            } else {
                // An ended budget or an io_failure says nothing about the entry, so the purge
                // stops. Entries deleted before this stay deleted, though their number is not
                // returned.
                return std::unexpected(header.error());
            }
        }
        if (!goes) continue;
        ZV_TRY(delete_cache_file(store, name));
        ++deleted;
    }
    ZV_TRY(check_cache_budget(budget));
    return deleted;
}

bool is_defective_entry_fault(CacheFault fault) {
    // over_limit belongs here when it comes from one entry's file or header size.
    // list_cache_folder and take_cache_inventory use the same fault for the folder as a whole, so
    // their results must not be passed to this test.
    return fault == CacheFault::invalid_entry || fault == CacheFault::unsupported_entry ||
           fault == CacheFault::misplaced_entry || fault == CacheFault::over_limit;
}

}  // namespace zv::history::persistent_cache
