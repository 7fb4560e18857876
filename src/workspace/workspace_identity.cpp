/*
 * Gives a data folder one lasting UUID, kept as 36 bytes of text in a file, even when several
 * processes start at once. An attempt looks at the file and either answers, publishes a new file
 * or repairs a damaged one; when another process got in between, it asks for another attempt, up
 * to six in all. Processes coordinate only through the folder: a hard link lets the first
 * publisher win, and a claim file marks a repair under way. A new id comes from the journals if
 * they agree on one, and is random otherwise. An empty answer means no identity could be
 * established.
 */
#include "workspace/workspace_identity.hpp"

#include "workspace/private_store_files.hpp"
#include "storage/stores/private_store_workspaces.hpp"
#include "core/atomic_file.hpp"
#include "core/log_fmt.hpp"
#include "core/utf8.hpp"
#include "os/file.hpp"
#include "os/private_file.hpp"

#include <sqlite3.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace zv::workspace {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::log::logger;

constexpr int kIdentityAttempts = 6;
// 32 hexadecimal digits and 4 hyphens.
constexpr std::size_t kIdentityTextBytes = 36;
// A younger copy may belong to a publication that is still running, and deleting it would make the
// link fail.
constexpr auto kLeftCopyMaxAge = 600s;
// Longer than the pauses of one call, at most 13.2 seconds (6 attempts of 200 ms for an empty file
// and 2 s for a claim), so a claim made after a call began does not turn stale through those
// pauses alone.
constexpr auto kStaleClaimAge = 30s;
constexpr auto kEmptyRecheckEvery = 20ms;
constexpr int kEmptyRechecks = 10;
constexpr auto kClaimPollEvery = 10ms;
constexpr int kClaimPolls = 200;

struct IdentityPaths {
    fs::path folder;
    fs::path file;
    fs::path claim;
    std::string copy_prefix;  // "." + N + "."
};

IdentityPaths identity_paths(const fs::path& data_folder) {
    const std::string name(kWorkspaceIdentityFileName);
    return IdentityPaths{
        .folder = data_folder,
        .file = data_folder / name,
        .claim = core::repair_claim_path(data_folder / name).value_or(data_folder / ("." + name + ".repair")),
        .copy_prefix = "." + name + ".",
    };
}

bool is_identity_copy_name(std::string_view name, std::string_view prefix) {
    constexpr std::string_view suffix = ".tmp";
    if (!name.starts_with(prefix) || !name.ends_with(suffix)) return false;
    const std::string_view middle = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    // Only the exact spelling that publish_identity writes is accepted, so a file of another
    // origin that merely shares the prefix and suffix is not deleted.
    const auto id = core::parse_uuid(middle);
    return id && id->to_string() == middle;
}

bool is_missing(const std::error_code& error) { return error == std::errc::no_such_file_or_directory; }

// A file time ahead of the clock gives a negative age, which counts as young, so such a file is
// kept.
std::chrono::nanoseconds age_of(std::chrono::sys_time<std::chrono::nanoseconds> changed, const core::Clock& clock) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(clock.wall_now().time_since_epoch()) -
           changed.time_since_epoch();
}

void pause_for(core::Clock& clock, std::chrono::milliseconds wait) { (void)clock.sleep_for(wait, std::stop_token{}); }

// Temporary copies a killed publication left (ten minutes old or older) and
// a claim no process has held for 30 seconds.
void tidy_identity_folder(const IdentityPaths& paths, const core::Clock& clock) {
    if (auto copies = os::own_regular_files(paths.folder, paths.copy_prefix)) {
        for (const os::OwnedFile& copy : *copies) {
            if (!is_identity_copy_name(copy.path.filename().string(), paths.copy_prefix)) continue;
            if (age_of(copy.modified, clock) >= kLeftCopyMaxAge) (void)os::remove_file(copy.path);
        }
    }
    const auto claim = os::link_status(paths.claim);
    if (claim && claim->kind == os::FileKind::regular && age_of(claim->modified, clock) >= kStaleClaimAge) {
        (void)os::remove_file(paths.claim);
    }
}

// The kinds lead to different ends in identity_attempt: `damaged` starts a repair, `missing`
// another attempt, while `not_a_file` and `failed` give up and leave the path untouched.
enum class IdentityReadKind : std::uint8_t { canonical, damaged, missing, not_a_file, failed };

struct IdentityRead {
    IdentityReadKind kind = IdentityReadKind::failed;
    core::Uuid id{};
};

// The file's status, then at most 37 of its bytes.
IdentityRead read_identity_file(const fs::path& file) {
    const auto status = os::link_status(file);
    if (!status) return {is_missing(status.error()) ? IdentityReadKind::missing : IdentityReadKind::failed};
    if (status->kind != os::FileKind::regular) return {IdentityReadKind::not_a_file};
    // Checked again on the open file: something swapped in since is not read.
    auto fd = os::open_private_file(file);
    if (!fd) {
        if (is_missing(fd.error())) return {IdentityReadKind::missing};
        if (fd.error().category() == os::private_file_category()) return {IdentityReadKind::not_a_file};
        return {IdentityReadKind::failed};
    }
    // One byte more than a valid text, so that a longer file shows itself: 36 characters and a
    // line feed fill 37 places and read as damaged.
    std::array<std::byte, kIdentityTextBytes + 1> buffer{};
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        const auto got = os::read_some(fd->get(), std::span(buffer).subspan(filled));
        if (!got) return {IdentityReadKind::failed};
        if (*got == 0) break;
        filled += *got;
    }
    const auto opened = os::file_status(fd->get());
    if (!opened) return {IdentityReadKind::failed};
    // Both sizes must be 36: the count tells what was read, the status of the same open file
    // whether it changed meanwhile.
    if (opened->size != kIdentityTextBytes || filled != kIdentityTextBytes) return {IdentityReadKind::damaged};
    const std::string_view text(reinterpret_cast<const char*>(buffer.data()), filled);
    if (!core::is_valid_utf8(text)) return {IdentityReadKind::damaged};
    const auto id = parse_canonical_workspace_id(text);
    if (!id) return {IdentityReadKind::damaged};
    return {IdentityReadKind::canonical, *id};
}

enum class PublishOutcome : std::uint8_t { published, lost_race, failed };

std::expected<void, std::error_code> write_identity_text(const os::UniqueFd& fd, std::string_view text) {
    if (auto written = os::write_all(fd.get(), std::as_bytes(std::span(text.data(), text.size()))); !written) {
        return written;
    }
    // Without the flush a power loss could leave the published name with missing or partial
    // content.
    return os::sync(fd.get());
}

// The raw operating-system code and the kind of the I/O error.
void log_identity_error(std::string_view message, const std::error_code& error) {
    core::log::event(logger<"analysis::workspace_identity">(), core::log::Level::error, message,
                     {{"os_error", std::to_string(error.value())}, {"kind", error.message()}});
}

// The errors that pick the exclusive create. Linux, for one, answers link() with EPERM on a file
// system that has no hard links. Anything else, such as a full disk, counts as a failed
// publication.
bool hard_links_unavailable(const std::error_code& error) {
    return error == std::errc::permission_denied || error == std::errc::operation_not_permitted ||
           error == std::errc::not_supported || error == std::errc::operation_not_supported ||
           error == std::errc::function_not_supported;
}

// Without hard links: the file itself is created exclusively and written.
PublishOutcome publish_by_exclusive_create(const fs::path& file, std::string_view text,
                                           const std::error_code& link_error) {
    log_identity_error(
        "Hard links are unavailable here; publishing the analysis workspace identity with an exclusive create instead",
        link_error);
    // The name appears before its content does. Another process that looks in between sees an
    // empty file, which is what wait_while_empty allows for.
    auto fd = os::create_new_file(file, core::kPrivateFileMode);
    if (!fd) {
        if (fd.error() == std::errc::file_exists) return PublishOutcome::lost_race;
        log_identity_error("Could not create the analysis workspace identity", fd.error());
        return PublishOutcome::failed;
    }
    auto written = write_identity_text(*fd, text);
    // Closing can be the first to report a failed write on some file systems, so its result counts
    // like the write's.
    if (written) written = fd->close();
    if (!written) {
        // A half-written file would read as damaged by every later start.
        (void)os::remove_file(file);
        log_identity_error("Could not create the analysis workspace identity", written.error());
        return PublishOutcome::failed;
    }
    return PublishOutcome::published;
}

// A fully written and flushed temporary copy becomes the file by a hard
// link, so the file is never seen half written.
PublishOutcome publish_identity(const IdentityPaths& paths, const core::Uuid& id) {
    const std::string text = id.to_string();
    // Lies in the same folder because a hard link cannot cross file systems, and has a random name
    // so that concurrent starts do not meet. The name must keep the form is_identity_copy_name
    // expects, or leftovers would stay for good.
    const fs::path copy = paths.folder / (paths.copy_prefix + core::new_uuid_v4().to_string() + ".tmp");
    auto fd = os::create_new_file(copy, core::kPrivateFileMode);
    if (!fd) {
        log_identity_error("Could not publish the analysis workspace identity", fd.error());
        return PublishOutcome::failed;
    }
    auto written = write_identity_text(*fd, text);
    if (written) written = fd->close();
    if (!written) {
        (void)os::remove_file(copy);
        log_identity_error("Could not publish the analysis workspace identity", written.error());
        return PublishOutcome::failed;
    }
    // Unlike a rename, a link fails when the name already exists, so the first publisher wins and
    // its id is not overwritten. The copy can go at once either way: after a success the content
    // lives on under the other name.
    const auto linked = os::hard_link(copy, paths.file);
    (void)os::remove_file(copy);
    if (linked) {
        // Flushes the folder entry too, so the new name outlasts a power loss. A failure here does
        // not undo the publication, as the file is already visible.
        if (auto folder = os::open_folder(paths.folder)) (void)os::sync(folder->get());
        return PublishOutcome::published;
    }
    if (linked.error() == std::errc::file_exists) return PublishOutcome::lost_race;
    if (hard_links_unavailable(linked.error())) return publish_by_exclusive_create(paths.file, text, linked.error());
    log_identity_error("Could not publish the analysis workspace identity", linked.error());
    return PublishOutcome::failed;
}

core::Uuid choose_workspace_id(const fs::path& data_folder) {
    // Taking over the journals' id keeps them reachable after the identity file was lost or
    // damaged; a random one would cut them off.
    if (auto found = find_journal_workspace(data_folder)) return *found;
    return core::new_uuid_v4();
}

// What one attempt ends in: an answer, or another attempt.
struct AttemptEnd {
    bool again = false;
    WorkspaceIdentity identity;
};

AttemptEnd attempt_again() { return AttemptEnd{.again = true, .identity = {}}; }
AttemptEnd identity_answer(std::optional<core::Uuid> id) { return AttemptEnd{.again = false, .identity = {id}}; }

AttemptEnd publish_new_identity(const IdentityPaths& paths, const fs::path& data_folder) {
    const core::Uuid id = choose_workspace_id(data_folder);
    switch (publish_identity(paths, id)) {
        case PublishOutcome::published:
            return identity_answer(id);
        case PublishOutcome::lost_race:
            return attempt_again();
        case PublishOutcome::failed:
            break;
    }
    return identity_answer(std::nullopt);
}

// Deletes the claim file when the repair ends, whatever the outcome.
class IdentityRepairClaim {
public:
    explicit IdentityRepairClaim(fs::path claim) : claim_(std::move(claim)) {}
    IdentityRepairClaim(const IdentityRepairClaim&) = delete;
    IdentityRepairClaim& operator=(const IdentityRepairClaim&) = delete;
    // Create this object only after try_claim_repair returned `claimed`; otherwise this would
    // delete the claim of another process.
    ~IdentityRepairClaim() { (void)os::remove_file(claim_); }

private:
    fs::path claim_;
};

enum class ClaimOutcome : std::uint8_t { claimed, held_elsewhere, failed };

// Exclusive creation is the lock. Nothing is written and the file is closed on return, so its mere
// presence is the claim and its time of change is when the claim was made.
ClaimOutcome try_claim_repair(const IdentityPaths& paths, const core::Clock& clock, bool may_break_stale) {
    auto fd = os::create_new_file(paths.claim, core::kPrivateFileMode);
    if (fd) return ClaimOutcome::claimed;
    if (fd.error() != std::errc::file_exists) {
        log_identity_error("Could not claim the analysis workspace identity repair", fd.error());
        return ClaimOutcome::failed;
    }
    if (may_break_stale) {
        const auto claim = os::link_status(paths.claim);
        if (claim && claim->kind != os::FileKind::folder && age_of(claim->modified, clock) >= kStaleClaimAge) {
            (void)os::remove_file(paths.claim);
            // The flag is now false, so a stale claim is removed at most once per call; if another
            // process claims first, the answer is `held_elsewhere`.
            return try_claim_repair(paths, clock, false);
        }
    }
    return ClaimOutcome::held_elsewhere;
}

// Another process repairs: wait (bounded) until its claim is gone.
void wait_for_claim_release(const IdentityPaths& paths, core::Clock& clock) {
    // At most 200 polls of 10 ms, about 2 seconds. Only a claim known to be missing ends the wait
    // early; any other status error goes on polling. The caller tries again in both cases.
    for (int poll = 0; poll < kClaimPolls; ++poll) {
        pause_for(clock, kClaimPollEvery);
        const auto claim = os::link_status(paths.claim);
        if (!claim && is_missing(claim.error())) return;
    }
}

AttemptEnd repair_identity(const IdentityPaths& paths, const fs::path& data_folder, core::Clock& clock) {
    switch (try_claim_repair(paths, clock, true)) {
        case ClaimOutcome::claimed:
            break;
        case ClaimOutcome::held_elsewhere:
            wait_for_claim_release(paths, clock);
            return attempt_again();
        case ClaimOutcome::failed:
            return identity_answer(std::nullopt);
    }
    // Held until the return value is complete, so the claim covers the second read, the move and
    // the new publication.
    const IdentityRepairClaim held(paths.claim);
    // Another process may have repaired it meanwhile.
    const IdentityRead again = read_identity_file(paths.file);
    switch (again.kind) {
        case IdentityReadKind::canonical:
            return identity_answer(again.id);
        case IdentityReadKind::missing:
        case IdentityReadKind::not_a_file:
            return attempt_again();
        case IdentityReadKind::failed:
            return identity_answer(std::nullopt);
        case IdentityReadKind::damaged:
            break;
    }
    const fs::path aside = paths.folder / (std::string(kWorkspaceIdentityFileName) + ".damaged." +
                                           core::new_uuid_v4().to_string());
    // The old file has to leave the name first, as publishing refuses a name that exists. The
    // random suffix keeps files set aside earlier from being replaced.
    if (auto moved = os::rename_file(paths.file, aside); !moved) {
        log_identity_error("Could not move the damaged analysis workspace identity aside", moved.error());
        return identity_answer(std::nullopt);
    }
    core::log::event(logger<"analysis::workspace_identity">(), core::log::Level::error,
                     "Analysis workspace identity file is not a canonical UUID; replacing it. Journals keyed by a "
                     "different workspace id are no longer reachable.",
                     {{"moved_to", aside.filename().string()}});
    return publish_new_identity(paths, data_folder);
}

// While the file stays empty another process may be writing it.
bool wait_while_empty(const IdentityPaths& paths, core::Clock& clock) {
    for (int check = 0; check < kEmptyRechecks; ++check) {
        pause_for(clock, kEmptyRecheckEvery);
        const auto status = os::link_status(paths.file);
        if (!status) return false;
        if (status->size != 0) return true;
    }
    // Still empty after 10 checks of 20 ms: its writer is taken for dead, and the 0 bytes then
    // read as damaged and lead to the repair.
    return true;
}

AttemptEnd identity_attempt(const IdentityPaths& paths, const fs::path& data_folder, core::Clock& clock) {
    const auto status = os::link_status(paths.file);
    if (!status) {
        if (is_missing(status.error())) return publish_new_identity(paths, data_folder);
        log_identity_error("Could not read the analysis workspace identity", status.error());
        return identity_answer(std::nullopt);
    }
    if (status->kind != os::FileKind::regular) return identity_answer(std::nullopt);
    if (status->size == 0 && !wait_while_empty(paths, clock)) return attempt_again();
    const IdentityRead read = read_identity_file(paths.file);
    switch (read.kind) {
        case IdentityReadKind::canonical:
            return identity_answer(read.id);
        case IdentityReadKind::missing:
            return attempt_again();
        case IdentityReadKind::not_a_file:
        case IdentityReadKind::failed:
            return identity_answer(std::nullopt);
        case IdentityReadKind::damaged:
            break;
    }
    return repair_identity(paths, data_folder, clock);
}

// One store's dispatched workspaces, read without following links; a store
// that is not there, too large or unreadable adds nothing.
void collect_store_workspaces(const fs::path& folder, std::string_view database,
                              void (*read)(storage::Connection&, std::vector<std::string>&),
                              std::vector<std::string>& found) {
    const auto folder_status = os::link_status(folder);
    if (!folder_status || folder_status->kind != os::FileKind::folder) return;
    const fs::path file = folder / database;
    const auto file_status = os::link_status(file);
    if (!file_status || file_status->kind != os::FileKind::regular || file_status->size > kImportedSaveStoreMaxBytes) {
        return;
    }
    // Without the create flag a missing database is not made by looking for it.
    // SQLITE_OPEN_NOMUTEX is enough because the connection stays in this call on one thread.
    auto connection = storage::Connection::open(file, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX);
    if (!connection || !connection->set_busy_timeout(100ms)) return;
    read(*connection, found);
}

}  // namespace

std::optional<core::Uuid> parse_canonical_workspace_id(std::string_view text) {
    const auto id = core::parse_uuid(text);
    if (!id || *id == core::Uuid{} || id->to_string() != text) return std::nullopt;
    return id;
}

std::optional<core::Uuid> find_journal_workspace(const fs::path& data_folder) {
    std::vector<std::string> found;
    collect_store_workspaces(data_folder / kImportedSaveFolder, kImportedSaveDatabase,
                             storage::read_dispatched_save_workspaces, found);
    collect_store_workspaces(data_folder / kIntentionsFolder, kIntentionsDatabase,
                             storage::read_dispatched_intention_workspaces, found);
    std::set<core::Uuid> distinct;
    for (const std::string& text : found) {
        const auto id = parse_canonical_workspace_id(text);
        // One text that is not canonical spoils the answer, because it may stand for a second
        // workspace.
        if (!id) return std::nullopt;
        distinct.insert(*id);
    }
    // Texts A and A from the two stores give one id, A; with A and B there is no telling which
    // belongs to this folder, and no text at all gives none either.
    if (distinct.size() != 1) return std::nullopt;
    return *distinct.begin();
}

WorkspaceIdentity establish_workspace_identity(const fs::path& data_folder, core::Clock& clock) {
    const IdentityPaths paths = identity_paths(data_folder);
    // Goes first so that a stale claim left by a killed process does not make the attempts wait
    // for it.
    tidy_identity_folder(paths, clock);
    for (int attempt = 0; attempt < kIdentityAttempts; ++attempt) {
        AttemptEnd end = identity_attempt(paths, data_folder, clock);
        if (!end.again) return end.identity;
    }
    core::log::event(logger<"analysis::workspace_identity">(), core::log::Level::error,
                     "Analysis workspace identity unavailable after repeated attempts");
    return WorkspaceIdentity{};
}

}  // namespace zv::workspace
