#pragma once

// The guarded moves of a lap's corner generation through its upload life, as
// the generation uploader asks for them: adopt an unowned generation for the
// signed-in account, bind the generation the backend is expected to hold,
// give a generation a new id, acknowledge an accepted one, regenerate one for
// an account. Each runs in a transaction of its own, re-reads the row,
// re-checks owner, state and identity, and rebuilds the payload to make sure
// the stored generation still matches the lap before it writes. A guard that
// no longer holds is an answer (false or none), not an error.

#include "core/clock.hpp"
#include "storage/account_scope.hpp"
#include "storage/connection.hpp"
#include "storage/uploads/corner_generations.hpp"
#include "storage/time_text.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zv::storage {

// The six texts that pin a stored generation, as the uploader holds them from
// a row it loaded earlier: a guarded move goes ahead only while the row read
// again carries the same key.
struct GenerationKey {
    std::string lap_id;
    std::string generation_id;
    std::string compressed_sha256;
    std::string decoded_sha256;
    std::string source_metadata_sha256;
    std::string corner_snapshot_sha256;

    static GenerationKey of(const CornerSnapshotRow& row);
    friend bool operator==(const GenerationKey&, const GenerationKey&) = default;
};

// Whether any of the six texts differs (by bytes).
bool generation_identity_differs(const GenerationKey& a, const GenerationKey& b);

// The uploader's last word before a commit: its account and deadline still hold.
using StillCurrent = std::function<bool()>;

// Binds a pending generation of the scope to the generation the backend is
// expected to hold (or to none). Binding again with the same expectation
// answers true and writes nothing; with another, false.
Result<bool> bind_expected_generation(Connection& connection, const AccountScope& scope,
                                      const GenerationKey& identity,
                                      const std::optional<std::string>& expected_generation_id);

// Gives an unowned, not invalidated generation to the scope. A generation the
// scope already owns answers true without a change.
Result<bool> adopt_corner_snapshot_owner(Connection& connection, std::string_view lap_id,
                                         std::string_view generation_id, const AccountScope& scope);

// A new pending, unbound generation of the scope for a lap whose stored
// generation still matches its data, whatever its state; the reloaded row.
// None when the lap has no generation, another account owns it, or it no
// longer matches.
Result<std::optional<CornerSnapshotRow>> regenerate_corner_generation(Connection& connection, std::string_view lap_id,
                                                                      const AccountScope& scope,
                                                                      const core::Clock& clock = system_clock());

// Marks a pending, bound generation of the scope acknowledged, with its lap
// and the lap's waiting corners uploaded. Commits only when `still_current`
// answers true.
Result<bool> acknowledge_corner_generation(Connection& connection, const AccountScope& scope,
                                           const GenerationKey& identity,
                                           const StillCurrent& still_current,
                                           const core::Clock& clock = system_clock());

// Gives a pending, bound generation of the scope, whose lap still waits, the
// new id; the binding stays. `previous` is the row the caller loaded last.
// A new id equal to the previous one writes nothing and answers false.
// Commits only when `still_current` answers true.
Result<bool> rotate_corner_generation(Connection& connection, const AccountScope& scope,
                                      const CornerSnapshotRow& previous, std::string_view new_generation_id,
                                      const StillCurrent& still_current, const core::Clock& clock = system_clock());

}  // namespace zv::storage
