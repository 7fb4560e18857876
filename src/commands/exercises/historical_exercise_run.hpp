#pragma once

// Carrying a prepared historical exercise to the remote engineer server: the
// execution presents the preparation's nonce (which it consumes), moves the
// journal row to "dispatched" before anything is sent and asks the server to
// create the exercise; the status asks what became of a dispatched one. Both
// run the one exchange in the historical frame under the exercise operation
// lock, and remember a completed exercise for its acknowledgement. A failure
// is {"error", "outcome"}: "uncertain" once the request may have reached the
// server (and always for an execution of a row already dispatched).

#include "commands/exercises/historical_exercise.hpp"
#include "core/async.hpp"
#include "core/json.hpp"
#include "engineer/historical_exercise_reply.hpp"

#include <cstdint>
#include <expected>
#include <string>

namespace zv::commands {

// The request of the execution: the status request's four keys and the
// nonce the preparation returned, every key required, nothing else.
struct ExecuteHistoricalExerciseRequest {
    HistoricalExerciseRequest exercise;
    std::string nonce;
};

std::expected<ExecuteHistoricalExerciseRequest, core::JsonError> read_execute_historical_exercise_request(
    const core::Json& value);

// {schemaVersion, contract, ownerId, operationId, sessionId, lapId, state,
// exercise: {id, name, duration, tolerance, curvePoints} or null}.
core::Json serialize_exercise_reply(const engineer::HistoricalExerciseReply& reply);

// The server's checked reply. A failure of the exchange that left the
// request unsent puts the row back to "prepared" (the nonce stays consumed);
// every other end leaves it "dispatched".
core::async::Task<ExerciseCommandReply> execute_historical_exercise(ExecuteHistoricalExerciseRequest request,
                                                                    std::string window_label,
                                                                    ExerciseServices services);

// The server's checked reply for a dispatched row ("invalidData" for a
// prepared one); the journal is not changed.
core::async::Task<ExerciseCommandReply> get_historical_exercise_status(HistoricalExerciseRequest request,
                                                                       std::string window_label,
                                                                       ExerciseServices services);

}  // namespace zv::commands
