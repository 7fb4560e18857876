#pragma once

// The setup contracts of the cars and the setup snapshot of an iRacing
// session-info text. Building a snapshot never fails; every problem ends up in
// the snapshot's state and issues.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "files/setup_snapshot.hpp"

namespace zv::ibt {

struct AdapterContract {
    std::string algorithm;
    std::string adapter_id;
    std::uint32_t adapter_version = 0;
    std::string sim;
    std::string car_key;
    std::optional<std::string> variant_key;
    std::string value_space;
    std::vector<std::string> exact_validated_channels;
    std::vector<std::string> identity_keys;
    std::vector<std::string> context_keys;
    std::vector<std::string> excluded_readout_keys;
    std::vector<std::pair<std::string, std::string>> base_units;
};

// The embedded contract document.
std::string_view setup_contract_document();
// Every contract of a document, or none at all when any part is unreadable.
std::vector<AdapterContract> read_adapter_contracts(std::string_view document);



// The snapshot of an iRacing session-info text. `spans_several_sessions`: the
// text lists two or more session numbers.
files::SetupSnapshot build_setup_snapshot(std::string_view session_info, bool spans_several_sessions);

}  // namespace zv::ibt
