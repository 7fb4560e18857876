// libFuzzer target for the live iRacing session-info reader: any bytes, of
// any size and encoding, as the text the simulator publishes. Whatever it
// reads must keep the promises the live frame relies on: a roster of unique,
// ascending racing cars that agrees with the racing-car bits, a canonical car
// key, bounded lists and names, and orders that sort without breaking.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "core/utf8.hpp"
#include "fuzz_support.hpp"
#include "live/adapters.hpp"
#include "live/camera_numbers.hpp"
#include "live/channel_checks.hpp"
#include "live/iracing/roster.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using zv::fuzz::require;
    namespace ir = zv::live::iracing;
    zv::fuzz::quiet_logs();
    const ir::IracingSessionInfo info = ir::parse_session_info(std::as_bytes(std::span(data, size)));

    require(info.drivers.size() <= ir::kMaxDriverEntries && info.qualify_results.size() <= ir::kMaxQualifyResults);
    require(info.flags_complete || info.racing_cars == 0);
    require(!info.player_car_idx || (*info.player_car_idx >= 0 && *info.player_car_idx < 64));
    for (const ir::DriverEntry& e : info.drivers) {
        require(!e.car_idx || *e.car_idx <= 64);
        require(!e.car_number || (!e.car_number->empty() && e.car_number->size() <= 3));
        require(!e.class_colour || *e.class_colour < 16777216);
        require(!e.user_name || zv::core::is_valid_utf8(*e.user_name));
    }

    if (info.roster) {
        // A roster vouches for every entry's flags, so the bits are its indexes.
        require(info.flags_complete);
        std::uint64_t bits = 0;
        std::set<std::string> numbers;
        std::vector<std::string> sorted;
        for (std::size_t i = 0; i < info.roster->entries.size(); ++i) {
            const auto& car = info.roster->entries[i];
            require(car.car_index < 64 && car.car_number.has_value());
            require(i == 0 || info.roster->entries[i - 1].car_index < car.car_index);
            require(numbers.insert(*car.car_number).second);
            bits |= std::uint64_t{1} << car.car_index;
            sorted.push_back(*car.car_number);
        }
        require(bits == info.racing_cars);
        std::stable_sort(sorted.begin(), sorted.end(), zv::live::car_number_less);
        for (std::size_t i = 1; i < sorted.size(); ++i) require(!zv::live::car_number_less(sorted[i], sorted[i - 1]));
    }

    // The car key form every frame gate checks: the prefix and a u32 without a leading zero.
    require(zv::live::has_prefix_and_u32(info.identity_echo, zv::live::kIracingCarPrefix));
    require(info.session_kinds.size() == info.sessions.size());
    require(info.sessions.size() == info.description.session_types.size());
    for (const auto& session : info.sessions) {
        const zv::live::SessionKind& kind = ir::session_kind_for(info, session.number);
        require(kind.tag != zv::live::SessionKindTag::other ||
                (!kind.label.empty() && zv::core::is_valid_utf8(kind.label)));
        (void)ir::replay_session_type(info, session.number);
    }

    // The description's bounds: a sector layout that rises from 0 to below 1,
    // and camera groups within their caps, each sorted by unique numbers.
    const zv::core::SessionDescription& d = info.description;
    if (d.sector_starts) {
        require(!d.sector_starts->empty() && d.sector_starts->front() >= 0.0 && d.sector_starts->back() < 1.0);
        require(std::ranges::adjacent_find(*d.sector_starts, std::greater_equal<>{}) == d.sector_starts->end());
    }
    require(!d.track_length_m || (*d.track_length_m > 0.0 && *d.track_length_m <= 1'000'000.0));
    require(d.tyre_compounds.size() <= 16);
    if (d.camera_groups) {
        std::size_t cameras = 0;
        require(!d.camera_groups->empty() && d.camera_groups->size() <= 64);
        for (std::size_t g = 0; g < d.camera_groups->size(); ++g) {
            const zv::core::CameraGroup& group = (*d.camera_groups)[g];
            require(g == 0 || (*d.camera_groups)[g - 1].number < group.number);
            require(!group.cameras.empty() && group.cameras.size() <= 32 && !group.name.empty());
            for (std::size_t c = 1; c < group.cameras.size(); ++c) {
                require(group.cameras[c - 1].number < group.cameras[c].number);
            }
            cameras += group.cameras.size();
        }
        require(cameras <= 256);
    }

    require(zv::live::is_canonical_identity(ir::frame_identity(info), false));
    return 0;
}
