// Writes docs/ipc.md, the reference of every IPC command the program serves,
// from the command table's rows and the description each row carries.
//
//   ipc_reference              the reference on standard output
//   ipc_reference --write FILE writes it to FILE
//   ipc_reference --check FILE exits 1 when FILE differs from it (CI)
//
// A row without a summary or answer, or with an argument it cannot read, is
// an error: the reference must describe every command the table serves.

#include "app/command_table.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using zv::app::CommandRow;
using zv::app::ExecutionClass;

struct Argument {
    std::string name;
    std::string type;
    bool required = true;
};

std::string_view trim(std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    return text;
}

// Splits at ", " outside braces and brackets, so a shape's own members stay together.
std::vector<std::string_view> split_list(std::string_view text) {
    std::vector<std::string_view> items;
    int depth = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '{' || c == '[') ++depth;
        if (c == '}' || c == ']') --depth;
        if (c == ',' && depth == 0) {
            items.push_back(trim(text.substr(start, i - start)));
            start = i + 1;
        }
    }
    if (auto last = trim(text.substr(start)); !last.empty()) items.push_back(last);
    return items;
}

std::optional<std::vector<Argument>> parse_arguments(std::string_view text) {
    std::vector<Argument> args;
    for (std::string_view item : split_list(text)) {
        const auto colon = item.find(':');
        if (colon == std::string_view::npos) return std::nullopt;
        std::string_view name = trim(item.substr(0, colon));
        const std::string_view type = trim(item.substr(colon + 1));
        Argument arg;
        if (name.ends_with('?')) {
            arg.required = false;
            name.remove_suffix(1);
        }
        if (name.empty() || type.empty()) return std::nullopt;
        arg.name = std::string(name);
        arg.type = std::string(type);
        args.push_back(std::move(arg));
    }
    return args;
}

// Record types the rows name, with their JSON keys.
constexpr std::string_view kTypes = R"(## Types

Integers are `u32` (unsigned 32-bit) unless said otherwise; `T | null` may be null;
`T[]` is a JSON array. Times are RFC 3339 texts.

- `IbtSettings`, `LmuSettings`: `{autoProcessNewFiles: bool, autoSyncAfterProcess: bool,
  telemetryPath: string | null, hasSeenFileList: bool, installedAt: string | null,
  autoSyncPaused: bool}`. The four flags are required; unknown keys are ignored. An absent
  or null `telemetryPath` means the default folder.
- `FileFilter`: `{status?: string, errorsOnly?: bool, skippedOnly?: bool, limit?: u32,
  offset?: u32, search?: string, sortBy?: string}`; `status` is one of the file statuses
  ("discovered", "processing", "ready", "syncing", "synced", "parse_error", "sync_error",
  "skipped", ...).
- `IbtFileRecord`, `LmuFileRecord`: one registered file: `{id, filePath, fileName,
  fileSizeBytes, fileModifiedAt, status, uploadState, errorMessage, errorCode, sessionId,
  trackName, carName, lapsCount, discoveredAt, processedAt, syncedAt, ...}`.
- `TelemetryFileCounts`: `{total, discovered, processing, ready, syncing, synced, parseError,
  syncError, skippedTooLarge, skippedTooManyLaps, skipped, preInstallDiscovered, totalLaps,
  pendingLaps, uploadPending, uploadSynced, uploadStuck}`.
- `WatcherStatus`: `{isRunning: bool, watchPath: string, filesProcessed, lastProcessedFile,
  lastError, health}`.
- `IbtProcessResult`: `{filePath, sessionId, trackName, carName, lapsProcessed, totalSamples
  (u64), lapDetails}`; `LmuProcessResult`: the same without `filePath` and `totalSamples`.
- `BatchResult`: `{total, succeeded, failed, errors: string[]}`.
- `OperationBatchResult`: `{operationId: string, total, succeeded, failed, errors}`, given at
  once; the operation then runs in the background.
- `OperationProgress`: `{operationId, total, completed, failed, currentItem, phase, errors, lapsFound,
  sessionsSynced, results}`; `phase` is one of "starting", "processing", "syncing", "paused",
  "deleting", "complete", "cancelled", "failed".

## Events

- `ibt:progress`, `lmu:progress`: an `OperationProgress` at every notable step of a long
  operation.
- `ibt:file-activity`, `lmu:file-activity`: one step of one file: `{type, fileId, filename}`
  with the step's details beside them; `type` is one of "discovered" (a watcher registered
  it), "processing_started", "lap_detected" (`lapNumber`, `lapTimeMs`, `isValid`),
  "processing_complete" (`trackName`, `carName`, `lapsProcessed`, `lapDetails`, ...),
  "processing_failed", "processing_deferred", "sync_queued".
- `app:log`: a notice for the front end's log: `{message, level, i18nKey, i18nParams,
  action}`.
)";

std::string render(const std::vector<const CommandRow*>& rows, std::string& problems) {
    std::ostringstream out;
    out << "# IPC commands\n\n"
           "<!-- Generated by tools/ipc_reference from the command table; do not edit.\n"
           "     Regenerate: build/ci/tools/ipc_reference/ipc_reference --write docs/ipc.md -->\n\n"
           "Every command the program serves, by name. A request is one JSON line\n"
           "`{\"id\": …, \"cmd\": \"<name>\", \"args\": {…}, \"window\": \"main\"}` (on standard input with\n"
           "`--headless`, or on the socket of `--ipc-socket PATH`); the answer is\n"
           "`{\"id\": …, \"ok\": <answer>}` or `{\"id\": …, \"err\": <rejection>}`, and events arrive as\n"
           "`{\"event\": \"<name>\", \"payload\": …}`. Task commands answer from the shared runtime,\n"
           "so their answers may come in another order than the requests; match them by `id`.\n"
           "A rejection is a plain text, or a text holding a command error's JSON\n"
           "`{\"code\", \"message\", \"context\"?}`. An argument that is missing or of the wrong type\n"
           "is refused before the command runs. A name that is not listed is refused with\n"
           "\"Command <name> not found\".\n\n";
    out << rows.size() << " commands.\n\n";
    for (const CommandRow* row : rows) {
        out << "- [`" << row->name << "`](#" << row->name << ")\n";
    }
    out << "\n";
    for (const CommandRow* row : rows) {
        const auto& doc = row->doc;
        if (doc.summary.empty()) problems += std::string(row->name) + ": no summary\n";
        if (doc.answer.empty()) problems += std::string(row->name) + ": no answer\n";
        const auto args = parse_arguments(doc.args);
        if (!args) problems += std::string(row->name) + ": cannot read the arguments \"" + std::string(doc.args) + "\"\n";

        out << "## " << row->name << "\n\n" << doc.summary << "\n\n";
        out << "- Runs: " << (row->execution == ExecutionClass::in_place ? "in place" : "as a task") << "\n";
        if (!args || args->empty()) {
            out << "- Arguments: none\n";
        } else {
            out << "- Arguments:\n";
            for (const Argument& arg : *args) {
                out << "  - `" << arg.name << "`: `" << arg.type << "`" << (arg.required ? ", required" : ", optional")
                    << "\n";
            }
        }
        out << "- Answer: " << doc.answer << "\n";
        if (!doc.events.empty()) {
            out << "- Events:";
            const char* sep = " ";
            for (std::string_view event : split_list(doc.events)) {
                out << sep << "`" << event << "`";
                sep = ", ";
            }
            out << "\n";
        }
        out << "\n";
    }
    out << kTypes;
    return out.str();
}

std::optional<std::string> read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view mode = argc >= 3 ? argv[1] : "";
    if (!(argc == 1 || (argc == 3 && (mode == "--write" || mode == "--check")))) {
        std::cerr << "usage: ipc_reference [--write FILE | --check FILE]\n";
        return 2;
    }
    std::vector<const CommandRow*> rows;
    for (const CommandRow& row : zv::app::command_table().rows()) rows.push_back(&row);
    std::sort(rows.begin(), rows.end(), [](const CommandRow* a, const CommandRow* b) { return a->name < b->name; });

    std::string problems;
    const std::string text = render(rows, problems);
    if (!problems.empty()) {
        std::cerr << "ipc_reference: rows without a usable description (fill CommandDoc in the row):\n" << problems;
        return 1;
    }
    if (argc == 1) {
        std::cout << text;
        return 0;
    }
    if (mode == "--write") {
        std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
        out << text;
        return out.good() ? 0 : 1;
    }
    const auto current = read_file(argv[2]);
    if (current == text) return 0;
    std::cerr << "ipc_reference: " << argv[2] << " is not the reference of the current command table.\n"
              << "Regenerate it: ipc_reference --write " << argv[2] << "\n";
    return 1;
}
