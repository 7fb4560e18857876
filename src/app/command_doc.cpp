/*
 * Parses the compact notation in which a command's row states its arguments and events, and holds
 * the shapes of the named types such texts refer to. split_list cuts a text at its outer commas;
 * command_arguments then cuts each item at its first colon into a name and a type, while
 * command_events returns the items as they are. In the second part ipc_types lends out the table
 * of shapes, and named_types picks the type names out of a text so that they can be looked up
 * there. Nothing here keeps state between calls.
 */
#include "app/command_doc.hpp"

#include <algorithm>

namespace zv::app {

namespace {

// Moves the ends of the view, so nothing is copied and the result still points into the caller's
// text. Only the space counts: a tab or a line break stays. A text of spaces alone is emptied by
// the first loop, and the empty test in both loops keeps front and back from being called on an
// empty view, which is undefined. For example "  lapId " becomes "lapId".
std::string_view trim(std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    return text;
}

// Splits at commas outside braces and brackets, so that a shape's own members stay together.
std::vector<std::string_view> split_list(std::string_view text) {
    // The items are views into text, so they hold good only as long as the characters they were
    // cut from.
    std::vector<std::string_view> items;
    // Counts open braces and brackets together: in "a: {x: [u8, u8], y: u8}" it climbs to 2 and is
    // back at 0 after the last brace. Parentheses and quotes are not counted, so a comma inside
    // "(a, b)" or inside a quoted text does split.
    int depth = 0;
    // Begin of the item being read. It is 0 or one past a splitting comma, so it never exceeds
    // text.size(), the highest offset substr accepts without throwing.
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '{' || c == '[') ++depth;
        // The kinds are not matched against each other, and the text has to be balanced. After an
        // unclosed opener the depth stays above 0, and after a stray closer it falls to -1; in
        // both cases the commas that follow no longer split until the count returns to 0.
        if (c == '}' || c == ']') --depth;
        // In "id: string, box: {a, b}, n: u8" the comma at offset 10 splits, the one at 19 is met
        // at depth 1 and stays inside its item, and the one at 23 splits again because the brace
        // has closed. That gives "id: string" and "box: {a, b}", with "n: u8" left for the step
        // after the loop.
        if (c == ',' && depth == 0) {
            // An item between two commas is kept even when it is empty: "a,,b" gives "a", "" and
            // "b". command_arguments then refuses the empty one, whereas command_events passes it
            // on.
            items.push_back(trim(text.substr(start, i - start)));
            // Steps over the comma alone; a space after it is left for trim.
            start = i + 1;
        }
    }
    // No comma follows the last item, so it is added here. An empty one is dropped, which makes an
    // empty text give an empty list instead of one blank item, and lets a trailing comma pass: "a:
    // u8," gives the single item "a: u8".
    if (auto last = trim(text.substr(start)); !last.empty()) items.push_back(last);
    return items;
}

}  // namespace

// Gives the arguments in the order of the text. The type is kept as written and not looked up in
// ipc_types, and a name that occurs twice comes back twice. The first malformed item ends the
// parse with a message that quotes it, and the arguments read before it are dropped, so a caller
// gets either the whole list or an error.
std::expected<std::vector<CommandArgument>, std::string> command_arguments(const CommandDoc& doc) {
    std::vector<CommandArgument> args;
    for (std::string_view item : split_list(doc.args)) {
        // Only the first colon counts, because a shape has colons of its own: "range: {from: u32,
        // to: u32}" gives the name "range" and the type "{from: u32, to: u32}".
        const auto colon = item.find(':');
        // When there is no colon, substr takes npos as its length and the whole item becomes the
        // name.
        std::string_view name = trim(item.substr(0, colon));
        // Adding 1 to npos wraps to 0, so without this test an item with no colon, such as
        // "lapId", would become its own type and pass the check below. The empty type makes it
        // fail there.
        const std::string_view type = colon == std::string_view::npos ? std::string_view() : trim(item.substr(colon + 1));
        // A fresh record for each item, so the mark of one optional argument does not carry over
        // to the next.
        CommandArgument arg;
        // The mark stands at the end of the name: "limit?: u32" gives the name "limit" with
        // required set to false. In "limit: u32?" it belongs to the type, which stays "u32?", and
        // the argument is not made optional. Without the mark the field keeps the default that
        // CommandArgument gives it.
        if (name.ends_with('?')) {
            arg.required = false;
            name.remove_suffix(1);
        }
        // Tested after the mark is taken off, so that "?: u32" is refused as well and not stored
        // under an empty name. An item such as "lapId:" fails on its empty type.
        if (name.empty() || type.empty()) return std::unexpected("not \"name: type\": \"" + std::string(item) + "\"");
        // Copied into strings, so the result does not depend on the text of doc, as the views
        // above do.
        arg.name = std::string(name);
        arg.type = std::string(type);
        args.push_back(std::move(arg));
    }
    return args;
}

// Events have no form to check, so there is no error to return. The views point into the text
// behind doc.events, which must outlive them. Since the split respects braces, an entry such as
// "done {id, lap}" would stay one item.
std::vector<std::string_view> command_events(const CommandDoc& doc) { return split_list(doc.events); }

}  // namespace zv::app

namespace zv::app {

namespace {

// Kept by hand beside the codecs they describe; a test checks that every
// name a row uses is here and that nothing here is left unused.
constexpr IpcType kIpcTypes[] = {
    {"IbtSettings, LmuSettings",
     "`{autoProcessNewFiles: bool, autoSyncAfterProcess: bool, telemetryPath: string | null, hasSeenFileList: "
     "bool, installedAt: string | null, autoSyncPaused: bool}`. The four flags are required; unknown keys are "
     "ignored. An absent or null `telemetryPath` means the default folder."},
    {"FileFilter",
     "`{status?: string, errorsOnly?: bool, skippedOnly?: bool, limit?: u32, offset?: u32, search?: string, "
     "sortBy?: string}`; `status` is one of the file statuses (\"discovered\", \"processing\", \"ready\", "
     "\"syncing\", \"synced\", \"parse_error\", \"sync_error\", \"skipped\", ...)."},
    {"IbtFileRecord, LmuFileRecord",
     "one registered file: `{id, filePath, fileName, fileSizeBytes, fileModifiedAt, status, uploadState, "
     "errorMessage, errorCode, sessionId, trackName, carName, lapsCount, discoveredAt, processedAt, syncedAt, "
     "...}`."},
    {"TelemetryFileCounts",
     "`{total, discovered, processing, ready, syncing, synced, parseError, syncError, skippedTooLarge, "
     "skippedTooManyLaps, skipped, preInstallDiscovered, totalLaps, pendingLaps, uploadPending, uploadSynced, "
     "uploadStuck}`."},
    {"WatcherStatus", "`{isRunning: bool, watchPath: string, filesProcessed, lastProcessedFile, lastError, health}`."},
    {"IbtProcessResult",
     "`{filePath, sessionId, trackName, carName, lapsProcessed, totalSamples (u64), lapDetails}`."},
    {"LmuProcessResult", "as `IbtProcessResult` without `filePath` and `totalSamples`."},
    {"ControlBinding",
     "`{deviceStableId: string, controlId: string}` (exactly these keys) or the array `[deviceStableId, "
     "controlId]`, a button of one input device. "
     "`deviceStableId` is \"raw:\" and 64 lower-case hexadecimal digits. `controlId` (at most 128 bytes) is "
     "a key, \"key:<scan code 1..254>:<normal | e0 | e1>\", or a button, \"hid:<0..255>:9:<1..65535>:<0..65535>\" "
     "(\"hid:0:9:<n>:0\" for the device's n-th button), its numbers plain decimals without a sign or a "
     "leading zero. Any other form is \"invalidBinding\"; a typing key (letters, digits, punctuation, space, "
     "Enter, Backspace, Tab, the keypad's) is \"typingKey\"."},
    {"ProgramPlan",
     "`{origin: {type: \"preset\", presetId} | {type: \"preparation\", preparationId, raceEventId, phaseId, "
     "revision}, title, sessionType: \"fp1\" … \"fp10\" | \"quali\", onMiss: \"retry\" | \"advance\", stints: "
     "[{index: u8, id, label, primary: {itemId, label, measure: object}, conditions: [...], notes: [{itemId, label, "
     "done?: bool}]}], notes: [...]}`; every record may also be an array of its values in this order, and no "
     "other key is read."},
    {"ProgrammeView",
     "`{origin, title, sessionType, plan, status, suspendedReason, stageIndex, stages, onMiss, run, verdict, hold, "
     "runLaps?}`, the programme card's view."},
    {"ProgrammeStatus",
     "`{active: null | {source, title, sessionType, prepare, view: ProgrammeView, planSync, laps}, suggestion, "
     "suggestionPending: bool, noPreparation, driving, sessionKind, activationBlocked, combo}`, what the "
     "programme panel shows of the live session."},
    {"ProgrammeResultView",
     "one stored stint result: `{id, sessionId, liveSessionId, practiceType, raceEventId, preparationId, phaseId, "
     "stintIndex, attempt, run, origin, outcome, closeReason, result, plan, sectorSplits, trackSurfaceTempC, "
     "conditions, openedAt, closedAt, isSynced, syncRejected, identityPending}`."},
    {"DashboardEnableRequest", "`{enabled: bool, revision: u64}`, exactly these two keys."},
    {"DeckDeviceSettingsUpdate",
     "`{revision: u64, effects?: {dark, limiter, starter, reducedMotion, ...}, contentSize?: string, "
     "devicePolicy?: {enabled, restorePrevious, mappings}}`."},
    {"BatchResult", "`{total, succeeded, failed, errors: string[]}`."},
    {"OperationBatchResult",
     "`{operationId: string, total, succeeded, failed, errors}`, given at once; the operation then runs in the "
     "background."},
    {"OperationProgress",
     "`{operationId, total, completed, failed, currentItem, phase, errors, lapsFound, sessionsSynced, results}`; "
     "`phase` is one of \"starting\", \"processing\", \"syncing\", \"paused\", \"deleting\", \"complete\", "
     "\"cancelled\", \"failed\"."},
    {"SimulatorKind", "the text \"iracing\" or \"lmu\"."},
    {"SessionHistoryRow",
     "`{id: string, trackName: string, trackConfig: string | null, carName: string, sessionType: string, "
     "startedAt: string, totalLaps, bestLapTime: string | null (\"m:ss.mmm\"), isSynced: bool, uploadComplete: "
     "bool, cloudDeleted: bool, sim: SimulatorKind}`."},
    {"LapHistoryRow",
     "`{id: string, lapNumber, lapTimeMs, isValid: bool, isOutLap: bool, isInLap: bool, isSynced: bool, "
     "uploadState: string | null}`."},
    {"UpdateCheckResult",
     "`{available: bool, currentVersion: string, newVersion: string | null, error: string | null, notes: string "
     "| null}`."},
    // Lap reads.
    {"ScopeInput",
     "the account scope a read is made under: `{ownerId: string | null, environment: string, workspaceId: "
     "string, accountEpoch: u64}` or the array of the four in that order; the ids are UUID texts. `ownerId` "
     "may be null or left out of the object; the other three keys are required."},
    {"LapReadRequest",
     "`{schemaVersion: 1, scope: ScopeInput, source: \"local\" | \"cloud\", snapshotId: string, sessionId: "
     "string, lapId: string, sim: SimulatorKind, expectedMetadataRevision?: string | null, "
     "expectedCompressedSha256?: string | null}`; the ids are UUID texts, the digest 64 lower-case hex digits. "
     "An unknown, repeated or missing key or a wrong type refuses the argument; a value that fails the checks "
     "is \"invalidSelection\". `expectedMetadataRevision` is the backend's revision a cloud read must still find; "
     "a local lap has none, so a local read that names one answers the reason \"metadataChanged\". A detail read "
     "of a cloud lap asks the backend for the lap's detail document at `inventoryOffset` and answers "
     "\"unsupportedVersion\" when the backend sends none."},
    {"HistoryMetadataRequest",
     "`{schemaVersion: 1, scope: ScopeInput, source: \"local\" | \"cloud\", snapshotId: string, sessionId: "
     "string, sim: SimulatorKind, lapId: string | null, inventoryOffset: u64, expectedInventorySha256: string | "
     "null, expectedMetadataRevision: string | null}`; every key is required, the last three may be null."},
    {"HistoryTraceOptions",
     "`{startFraction: number, endFraction: number, limit: u64}` or the array `[startFraction, endFraction, "
     "limit]`: the window of lap distance (fractions from 0 to 1) and the most points."},
    {"HistoryDetailOptions", "`{inventoryOffset: u64}` or `[inventoryOffset]`: where the sample inventory starts."},
    {"LapReadReply",
     "`{schemaVersion: 1, selection, state: string, reason: string, artifact: object | null, metadataRevision: "
     "string | null, owner: string}`; `selection` echoes the checked request: its `LapReadRequest` keys "
     "less `expectedCompressedSha256`."},
    {"ExerciseWireRequest",
     "`{schemaVersion: 1, action: \"create\" | \"status\", operationId: string, sessionId: string, lapId: string, "
     "sim: SimulatorKind, expectedMetadataRevision: string, compressedSha256: string, decodedSha256: string, "
     "zoneIndex: u32, expectedZone: {startDistPct: number, endDistPct: number}, name: string, duration: number, "
     "tolerance: number}`: one historical exercise as this computer keeps it and the exercise service receives it; "
     "the ids are UUID texts, the digests 64 lower-case hex digits, the revision a UTC time with six fractional "
     "digits."},
    {"EngineerScope",
     "the account scope of an engineer command: `{accountId: string, environment: string, workspaceId: string, "
     "accountEpoch: u64}` or the array of the four in that order, exactly as the engineer was given it: a scope "
     "that is not the signed-in account's own is \"scopeChanged\"."},
    {"HistoryDetailReply",
     "`{descriptor: object | null, samples: object | null, viewer}`: the stored lap's descriptor, a page of its "
     "sample inventory from `inventoryOffset`, and how the viewer may show it."},
    {"HistorySamplesReply", "`{descriptor: object, samples?: object}`; `samples` is left out when none are stored."},
    {"HistoryTraceReply",
     "`{descriptor: object, model: object, samples?: object, viewer?: object}`: the thinned trace of the window "
     "in `HistoryTraceOptions`."},
    {"HistoryMetadataReply",
     "`{schemaVersion: 1, selection, reason: string, metadata: object | null}`; `selection` echoes the checked "
     "`HistoryMetadataRequest`."},
    {"AnalysisIndex",
     "`{schemaVersion, scope: {ownerId, environment, workspaceId, accountEpoch}, localSnapshotId: string | "
     "null, cloudSnapshotId: string | null, localCompleteness: string, cloudCompleteness: string, localIssue: "
     "string | null, cloudIssue: string | null, localSessionCount: u32 | null, localLapCount: u32 | null, "
     "cloudSessionCount: u32 | null, cloudLapCount: u32 | null, entries: object[]}`; an issue is "
     "\"truncation\", \"notRequested\", \"offline\", \"cancelled\", \"deadline\", \"failed\" or "
     "\"invalidData\"."},
    {"SaveReply",
     "`{schemaVersion: 1, contract: string, state: \"reserved\" | \"completed\" | \"rejected\" | \"expired\", "
     "ownerId: string, operationId: string, lapId: string, requestSha256: string, deadline: string, "
     "uploadAuthorizationExpiresAt: string | null, metadata: object, receipt: object | null}`; `receipt` is the "
     "saved lap's record once the save completed."},
    {"AbsenceReply",
     "`{schemaVersion: 1, contract: string, state: \"unrecorded\" | \"fenced\" | \"absent\", ownerId: string, "
     "operationId: string, lapId: string, fencedAt: string | null, absenceVerifiedAt: string | null}`."},
    // Overlay scenes.
    {"SceneAction",
     "an object tagged by `type`: `create {id, sim, name}`, `setWidget {id, widget}`, `setEnabled {enabled: "
     "bool}` (the overlays' switch), `clearWidgets {id}`, `setDescription {id, description}`, `rename {id, "
     "name}`, `setText {id, text}`, `assign {id, kind, assigned: bool}`, `duplicate {id, newId, targetSim, "
     "name}`, `applyRecommended {id, session, confirmReplace: bool}` or `delete {id}`; a store refusal is "
     "`{store: \"invalidSettings\" | \"conflict\" | \"notFound\" | ... | \"unavailable\"}`."},
    {"ProposalView",
     "`{id, conversationId, turnId, createdAtMs: u64, kind: \"scene\" | \"runtime\", runtimeAction?: \"arm\" | "
     "\"hide\", baseRevision?: u64, sceneIds: string[], changes: object[], destructive: bool, note?: string, "
     "state: \"pending\" | \"applied\" | \"discarded\" | \"stale\" | \"superseded\" | \"withdrawn\" | "
     "\"failed\" | \"expired\", issues: {code, action?, sceneId?, widget?, with?, detail?}[], "
     "observedRuntime?: object}`; each change is `{change, ...}` with the fields of its kind."},
    // Overlay placement.
    {"OverlayEditState",
     "`{schemaVersion: 1, state: \"available\" | \"waitingForGame\" | \"editing\" | \"unavailable\", reason: "
     "OverlayEditRefusal | null, context: {sim, generation, contextRevision, monitorId, width, height, scaleFactor} "
     "| null, draft: {editId, sceneId, baseSettingsRevision, baseSceneRevision, draftRevision, widgets: object[], "
     "dirty: bool, canUndo: bool, text: object} | null}`."},
    {"OverlayEditRefusal",
     "one of \"permissionDenied\", \"unsupportedPlatform\", \"sourceInactive\", \"sourceStale\", "
     "\"viewportUnavailable\", \"displayUnverified\", \"contextLost\", \"sceneChanged\", \"invalidRequest\", "
     "\"invalidGeometry\", \"conflict\", \"busy\", \"notEditing\", \"deadline\", \"cancelled\", "
     "\"unavailable\", \"windowClosed\", \"liveRestarted\", \"overlaysHidden\", \"noScene\"."},
    // Live reads.
    {"LiveStatus",
     "`{schemaVersion, generation: u64, revision: u64, contextRevision: u64, selectedSource: SimulatorKind | "
     "null, sourceChanged: bool, capabilities: object, state: object, session: object | null, channels: "
     "object, freshness: object, quality: object, lastLap: object | null}`; each channel is `{availability, "
     "reason?, ...}` with its value (speed, gear, pedals, lap position, fuel, energy)."},
    {"StrategyPolicy",
     "`{schemaVersion: 1, policyVersion: \"divuved-explicit-live-strategy-v1\", revision: u64, consumption, "
     "reserveLaps: number, extraRacingLaps: u32, overtimeSeconds: number, horizon, tank, maximumFutureLegLaps?: "
     "u32 | null, requiredRemainingStops: u8, maximumStops: u8, stopWindows: {stop: u8, earliestLapFromNow: "
     "u32, latestLapFromNow: u32}[], refuelAllowed: bool, rounding, service}`, all keys required but "
     "`maximumFutureLegLaps`. The choices carry a `kind` and its own keys: `consumption` "
     "`{kind: \"nativeEligibleLast\" | \"partialObservedLast\", count: u8}` or `{kind: "
     "\"explicitLitresPerLap\", value: number}`; `horizon` `{kind: \"nativeLapLimit\"}`, `{kind: "
     "\"nativeTimeLimit\" | \"earlierOfNativeLimits\", pace}`, `{kind: \"explicitRemainingLaps\", value: u32}` "
     "or `{kind: \"explicitRemainingSeconds\", value: number, pace}`, where `pace` is `{kind: "
     "\"observedCrossingPopulation\"}` or `{kind: \"explicitSeconds\", value: number}`; `tank` `{kind: "
     "\"nativeOnly\"}` or `{kind: \"explicitLitres\", value: number}`; `rounding` `{kind: \"exactLitres\"}` or "
     "`{kind: \"ceilingIncrement\", litres: number}`; `service` `{fuelRateLitresPerSecond?: number, "
     "fixedStationarySeconds?: number, changeTyresEachStop: bool, tyreServiceSeconds?: number, overlap: "
     "\"sequential\" | \"fuelAndTyresSimultaneous\", pitLaneLossSeconds?: number}`. Unknown or repeated keys "
     "refuse the argument."},
    {"StrategyPolicyContext",
     "the live context a policy belongs to: `{sim: SimulatorKind, generation: u64, contextRevision: u64}`."},
    {"ApplyStrategyPolicyRequest",
     "`{expectedAccountEpoch: u64, expectedPolicyRevision: u64, expectedContext: StrategyPolicyContext, policy: "
     "StrategyPolicy}`, all required."},
    {"ClearStrategyPolicyRequest",
     "`{expectedAccountEpoch: u64, expectedPolicyRevision: u64, expectedContext: StrategyPolicyContext}`, all "
     "required."},
    {"StrategyPolicyReply",
     "`{schemaVersion: 1, context: StrategyPolicyContext, snapshotRevision: u64, accountEpoch: u64, "
     "policyRevision: u64, retention: \"currentNativeContextMemoryOnly\", identityComplete: bool, status: "
     "\"missing\" | \"applied\" | \"sourceStale\" | \"ownerUnavailable\", policyDigest?: string, appliedPolicy: "
     "StrategyPolicy | null}`."},
    {"LiveStrategyReply",
     "`{schemaVersion, algorithm: string, policyVersion: string, policyRevision: u64, policyDigest: string | "
     "null, appliedPolicy: StrategyPolicy | null, consumptionEvidenceDigest: string | null, "
     "consumptionPopulation: string | null, sim: SimulatorKind, generation: u64, contextRevision: u64, "
     "snapshotRevision: u64, state: string, reason: string, assumptions: string[], telemetryFreshness: object, "
     "sessionFreshness: object, adapter: object | null, nativeContinuity, coherence, plan: object | null, "
     "recommendation: string, recommendationReason: string, virtualEnergyRatio: object, energyPlan, "
     "tyreAgeLaps, refuelEventKnown: bool, tyreChangeEventKnown: bool}`. An estimate (`energyPlan`, "
     "`tyreAgeLaps`, the plan's seconds) is `{origin: \"estimated\", value: number | null}` or `{origin: "
     "\"unknown\", reason: string}`. `plan` is `{racingLapsFromNow, reserveLitres, consumptionLitresPerLap, "
     "currentFuelLitres, tankCapacityLitres, rawRangeLaps, reserveProtectedRangeLaps, totalRacingFuelLitres, "
     "totalPlannedAddLitres, minimumFuelStops, stops: {stop, earliestLapFromNow, latestLapFromNow, "
     "plannedLapFromNow, fuelBeforeLitres, addLitres, fuelAfterLitres, stationarySeconds, "
     "totalLossSeconds}[], legLaps, totalPitLossSeconds, estimatedDrivingSeconds, windowBasis, "
     "relativeLapBasis}`; litres are numbers, null when not finite."},
    {"FuelPitObservations",
     "`{schemaVersion, sim: SimulatorKind, generation: u64, contextRevision: u64, snapshotRevision: u64, "
     "algorithm: string, policy: string, telemetryFreshness: object, sessionFreshness: object, adapter, "
     "nativeContinuity, coherence, fuel: {currentLitres, capacityLitres, tankFillRatio, virtualEnergyRatio, "
     "energyPlanning, adjacentObservedDecreaseLitres, eligibleLapWindows, meanConsumptionLitresPerLap, "
     "observedFuelIncreases, refuelEvent, tyreChangeEvent}, pitCurrent, pitObservations: object[], "
     "interruptedWindows, sessionLimits, limitations: string[]}`."},
    {"ObservedPopulation",
     "`{schemaVersion, kind: string, policy: string, state: string, reason: string, sim: SimulatorKind, "
     "generation: u64, contextRevision: u64, snapshotRevision: u64, population, retainedObservations, "
     "eligibleObservations, officialUnknownObservations, excludedObservations, observations: object[], "
     "bestObservedSeconds, bestLowerSeconds, bestUpperSeconds, meanObservedSeconds, meanLowerSeconds, "
     "meanUpperSeconds, observedStandardDeviationSeconds}`, the seconds numbers or null, with `partial` and "
     "`observationalOnly` flags."},
    {"ScoringSpatialWindow",
     "`{schemaVersion, kind: string, sourceDomain: string, sim: SimulatorKind, generation: u64, "
     "contextRevision: u64, snapshotRevision: u64, state: string, reason: string, adapter, coherence, "
     "nativeContinuity, freshness: object, coverageEpoch, retainedPointCount, exportedPointCount, "
     "evictedPointCount, projectionTruncated: bool, observedCadence: object | null, points: object[]}`."},
    {"LiveAnalysisBlock",
     "`{schemaVersion, blockType: string, state: string, reason: string, readModelRevision: u64, refs: "
     "object[], inputDigests: string[], evidence: object, algorithm: string, policy: string, "
     "compatibilityPolicy: string, comparability: object}`."},
    {"ObjectiveReason",
     "the text \"none\", \"invalidConfiguration\", \"referenceMissing\", \"referenceUnbound\", "
     "\"scopeMismatch\", \"compatibilityUnavailable\", \"coverageInsufficient\", \"pitCoverageUnknown\", "
     "\"pitVisited\", \"officialValidityUnknown\", \"officiallyInvalid\", \"beforeFrozenReference\", "
     "\"duplicateEvidence\", \"nativeContinuityUnknown\", \"coherenceUnverified\", \"segmentUnavailable\" or "
     "\"insufficientObservations\"."},
    {"LiveEvidenceRef",
     "a retained live lap: `{kind: \"live\", sim: SimulatorKind, generation: u64, contextRevision: u64, "
     "snapshotRevision: u64, lapOrdinal?: u32, segmentId?: string}`; a reference of another `kind` "
     "(\"local\", \"cloud\", \"setupVersion\") is read but matches no retained lap."},
    {"ObjectiveSetRequest",
     "`{expectedAccountEpoch: u64, expectedObjectiveRevision: u64, reference: LiveEvidenceRef, inputDigest: "
     "string, startFraction: number, endFraction: number, maxDeltaSeconds: number, requiredObservations: u64, "
     "population: \"officiallyValid\" | \"observedComplete\", compatibilityPolicy: \"canonicalExact\" | "
     "\"sameVerifiedSourceContext\"}`, all required; also as the array of these values in this order."},
    {"ObjectiveReply",
     "`{schemaVersion: 1, sim: SimulatorKind, generation: u64, contextRevision: u64, snapshotRevision: u64, "
     "accountEpoch: u64, objectiveRevision: u64, active: bool, reason: \"none\" | \"inactive\" | \"missing\" | "
     "\"scopeChanged\", model: object | null}`; `model` is the objective's read model: `{schemaVersion, policy, "
     "readModelRevision, state, reason: ObjectiveReason, compatibilityPolicy, compatibilityLimitations, "
     "population, segment: {startFraction, endFraction}, maxDeltaSeconds, requiredObservations, "
     "eligibleObservations, matchingObservations, officialUnknownObservations, frozenReference: "
     "LiveEvidenceRef, frozenReferenceDigest, frozenReferenceCoverage, frozenReferenceOfficialValidity, "
     "frozenReferenceAdapter, observations: object[], verdictScope}`."},
    {"NativeVoiceError",
     "a bare JSON string, one of \"unavailable\", \"busy\", \"invalidConfiguration\", \"contextUnavailable\", "
     "\"contextChanged\", \"microphoneLost\", \"inputLost\", \"modelIntegrity\", \"sttFailed\", "
     "\"providerFailed\", \"ttsFailed\", \"cancelled\", \"deadline\", \"noSpeech\", \"downloadFailed\", "
     "\"downloadTimeout\", \"modelStorage\", \"modelFolderLinked\"; the voice commands reject with it."},
    {"VoiceConfiguration",
     "`{binding: {deviceStableId: string, controlId: string, mode: \"hold\" | \"toggle\"}, microphoneId: string, "
     "voiceId: string, language: \"en\" | \"es\", autoRead: bool, silenceOnBraking: bool}`, every key required "
     "and no other; also as the array of these values in this order."},
    {"NativeVoiceState",
     "`{schemaVersion: 1, enabled: bool, contextGeneration: u64 | null, inputGestureId: u64 | null, phase: "
     "\"idle\" | \"listening\" | \"transcribing\" | \"thinking\" | \"speaking\" | \"interrupted\" | "
     "\"cancelled\" | \"error\", preparing: bool, modelInstalled: bool, modelVerified: bool, nativeInput: bool, "
     "ttsAvailable: bool, binding: {deviceStableId, controlId, mode} | null, detectedControl: {deviceStableId, controlId} | null, error: "
     "NativeVoiceError | null, completedTurns: u64, cancelledGestures: u64, qualificationsPending: true, "
     "configuration: VoiceConfiguration | null, notSpeaking: string | null, savedPreference: \"pending\" | "
     "\"retrying\" | \"unavailable\" | null}`."},
    {"NativeVoiceDeliveryState",
     "`{schemaVersion: 1, contextGeneration: u64 | null, pending: bool, speaking: bool, capacityReached: bool, "
     "counts: {admitted, delivered, expired, cancelled, duplicates, replays, capacityRejections}}`."},
    {"NativeVoiceMessages",
     "`{schemaVersion: 1, contextGeneration: u64, messages: {messageId: string, remainingMs: u64}[]}`, the "
     "messages asked for that have 1 to 120,000 ms left, in the order asked."},
    {"NativeVoiceModelState",
     "`{schemaVersion: 1, modelId: string, expectedBytes: u64, sha256: string, languages: [\"en\", \"es\"], "
     "runtime: string, installed: bool, verified: bool, phase: \"absent\" | \"downloading\" | \"importing\" | "
     "\"ready\" | \"cancelled\" | \"error\", receivedBytes: u64, error: NativeVoiceError | null, "
     "qualificationPending: true}`."},
    {"NativeVoiceDevices",
     "`{schemaVersion: 1, microphones: {id, label, default: bool}[], voices: {id, label}[], inputs: {id, label, "
     "kind: \"keyboard\" | \"hidButtons\"}[], nativeInputAvailable: true, qualificationsPending: true}`."},
    {"DeckAudioConfiguration",
     "`{voiceId: string, rate: i32, volume: i32, language: string, autoRead: bool, silenceOnBraking: bool}`, "
     "every key required and no other; also as the array of these values in this order."},
    {"ConfigureRadar",
     "`{revision: u64, configuration: RadarConfiguration}`, both required and no other; also as the array of "
     "these values in this order."},
    {"RadarConfiguration",
     "`{enabled: bool, volume: u8, deviceId: string}`, every key required and no other; also as the array of "
     "these values in this order."},
    {"DriverAddressRequest",
     "`{revision: u64, addressName: string}`, exactly these keys; `revision` at most 2^53 - 1 and `addressName` a "
     "name the voice may address the driver by."},
    {"PressSoundsRequest",
     "`{revision: u64, mode: \"none\" | \"tap\" | \"long\" | \"both\"}`, exactly these keys; `revision` at "
     "most 2^53 - 1."},
    {"PressSoundTestRequest",
     "`{preferenceRevision: u64, outputRevision: u64, radarRevision: u64, kind: \"tap\" | \"long\"}`, exactly "
     "these keys; each revision at most 2^53 - 1."},
    {"RadioEffectsRequest",
     "`{revision: u64, radioCues: bool, radioNoise: bool, backgroundVolume: u8}`, exactly these keys; `revision` "
     "at most 2^53 - 1 and `backgroundVolume` at most 100."},
    {"RadioEffectsTestRequest",
     "`{revision: u64, outputRevision: u64, radarRevision: u64}`, exactly these keys; each at most 2^53 - 1."},
    {"TelemetryNoticeRequest",
     "`{revision: u64, enabled: bool}`, exactly these keys; `revision` at most 2^53 - 1."},
    {"AudioNoticeRequest",
     "`{revision: u64, toggleAcknowledgment: bool}`, exactly these keys; `revision` at most 2^53 - 1."},
};

// Compares plain ranges, so the answer does not change with the locale and a negative char is no
// special case, as it would be for std::isalnum. The bytes of a character outside ASCII, such as
// the ellipsis in the table above, fall in none of the ranges and so end a word; a hyphen does
// too.
bool type_name_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

// The array is a constant with static storage, so the span stays valid for the life of the
// program. One entry can cover several types, as "IbtSettings, LmuSettings" does, so a lookup has
// to compare with each name in that text and not with the whole of it. Shapes name further types:
// the one of LapReadRequest mentions ScopeInput and SimulatorKind, so finding everything a command
// refers to means running named_types over the shapes found as well.
std::span<const IpcType> ipc_types() { return kIpcTypes; }

// Goes by the form of a word alone and does not consult the table, so a name without an entry is
// returned too. Each name comes back once, in the order of its first mention: "scope: ScopeInput,
// sim: SimulatorKind, last: ScopeInput" gives "ScopeInput" and "SimulatorKind".
std::vector<std::string> named_types(std::string_view text) {
    std::vector<std::string> names;
    // A text in double quotes stands for a literal value and not for a type, so its words are
    // passed over: in "mode: \"AutoRead\" | VoiceMode" only VoiceMode is found. Each quote flips
    // the flag and a backslash is no escape, so the quotes have to come in pairs; after an odd one
    // the remaining text would be skipped.
    bool quoted = false;
    // The header has no step because each branch moves i itself, by one for a quote or a skipped
    // character and by its length for a word. A new branch has to do the same, or the loop would
    // not end.
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        // Has to come before the next test: a quote is not a word character, so it would be
        // skipped there as a separator and the flag would never flip.
        if (c == '"') {
            quoted = !quoted;
            ++i;
            continue;
        }
        // Inside quotes even word characters are stepped over one at a time, until the closing
        // quote is met above.
        if (quoted || !type_name_char(c)) {
            ++i;
            continue;
        }
        // At this point text[i] is a word character outside quotes, so the loop below runs at
        // least once and the word is never empty, which front() and begin() + 1 rely on. It stops
        // at the first other character and leaves it for the next round, so a quote directly
        // behind a word still flips the flag.
        const std::size_t start = i;
        while (i < text.size() && type_name_char(text[i])) ++i;
        // The word reaches as far as it can: "LapHistoryRow[]" gives "LapHistoryRow", while
        // "_LapRow" is one word that begins with an underscore and therefore fails the next test.
        const std::string_view word = text.substr(start, i - start);
        // Rules out keys and plain types, such as "sessionId", "string" and "u64", which begin in
        // lower case.
        const bool capital = word.front() >= 'A' && word.front() <= 'Z';
        // Looks from the second character on, since the first has been tested by itself. This
        // rules out an ordinary word that merely begins a sentence, such as "Unknown", while
        // "LapReadRequest" passes on its R. For a word of one letter the range is empty and the
        // answer is false.
        const bool second_capital = std::any_of(word.begin() + 1, word.end(), [](char w) { return w >= 'A' && w <= 'Z'; });
        // Rules out abbreviations in capitals: "UUID" passes both tests above and fails this one.
        const bool lower = std::any_of(word.begin(), word.end(), [](char w) { return w >= 'a' && w <= 'z'; });
        // All three tests must hold, so a type called "Scope" or "UUID" would never be reported; a
        // new entry in the table needs a name of the mixed form to be found. The search through
        // the names found so far drops repeats and keeps the order of first mention, which a
        // sorted set would lose.
        if (capital && second_capital && lower && std::find(names.begin(), names.end(), word) == names.end()) {
            // Builds a string from the view, so the names stay valid after the text they were
            // found in is gone.
            names.emplace_back(word);
        }
    }
    return names;
}

}  // namespace zv::app
