/*
 * Builds JSON answer bodies from registry entries. Given the same track, both bodies name the same
 * layout and signature, though the signature's key is "sceneSig" in one and "sig" in the other.
 */
#include "support/lmu_service_answers.hpp"

namespace zv::test {

using core::Json;

Json loading_screen_answer(const live::lmu::RegistryCar& car, const live::lmu::RegistryTrack& track) {
    // Created as an array so that a car without classes gives [] and not null.
    Json classes = Json::array();
    for (auto it = car.classes.rbegin(); it != car.classes.rend(); ++it) classes.push_back(*it);
    return Json{
        {"selectedCar",
         {{"vehFile", "C:\\Games\\Sim/Installed\\Vehicles\\" + car.component + "/" + car.version + "\\" + car.filename},
          {"id", car.api_id},
          {"sig", car.component_signature},
          {"classes", classes}}},
        {"trackInfo",
         {{"id", track.api_id},
          {"cmpName", track.track_id},
          {"sceneDesc", track.layout_id},
          {"version", track.version},
          {"sceneSig", track.component_signature}}},
    };
}

Json navigation_state_answer(const live::lmu::RegistryTrack& track) {
    // Loading is fixed to false here; LmuWebService overwrites it from its script.
    return Json{{"loadingStatus",
                 {{"loading", false}, {"track", {{"sceneDesc", track.layout_id}, {"sig", track.component_signature}}}}}};
}

}  // namespace zv::test
