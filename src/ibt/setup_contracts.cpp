/*
 * Supplies a constant JSON document, compiled into the program as text, that sorts a car's setup
 * parameters into groups. It holds a single contract, for one car. The identity, context and
 * excluded-readout lists share no key, so each listed parameter has exactly one role. Units form a
 * separate table keyed by the same names; it leaves out settings such as brake pads and tire type,
 * and all of the excluded readouts. Nothing is parsed or checked here, so a slip in the text shows
 * up only when a reader parses it.
 */
#include "ibt/internal/setup_snapshot.hpp"

namespace zv::ibt {

// The setup contracts carried inside the program: per supported car, the
// parameters that identify a setup, those that only describe the car's current
// state or are garage readouts, and the base unit of each value. The expected
// vectors are the contracts' acceptance vectors; only `contracts` is read.
std::string_view setup_contract_document() {
    // The view refers to a string literal, so it stays valid for the whole run and needs no owner.
    // In a raw literal the backslashes reach the JSON parser as written, which the quoted text
    // inside "serialized" depends on. Key spelling must be kept exactly: the left tires use
    // lastTempsOmi, the right ones lastTempsImo. Both vectors carry the same serialized text and
    // fingerprint although their channels differ. That text lists the values in the order of
    // identityKeys, as strings without units, for example "-1.1" for frontBrakes.toeIn, whose unit
    // is mm, so a change to identityKeys leaves the vectors out of step.
    return R"json({
  "schemaVersion": 1,
  "sourceContractSha256": "f4314dac5df4a141f57fe9c1c20cdbbe1fc37cc406f1fa2b7c1ff5b4b341fecb",
  "contracts": [
    {
      "schemaVersion": 2,
      "algorithm": "zn-setup-values-v1",
      "adapterId": "iracing-bmwm4evogt4",
      "adapterVersion": 2,
      "sim": "iracing",
      "carKey": "bmwm4evogt4",
      "variantKey": null,
      "valueSpace": "garage-inputs-v1",
      "exactValidatedChannels": [
        "htm",
        "ibt"
      ],
      "identityKeys": [
        "frontBrakes.arbSetting",
        "frontBrakes.brakePads",
        "frontBrakes.toeIn",
        "leftFront.bumpStiffness",
        "leftFront.camber",
        "leftFront.reboundStiffness",
        "leftFront.rideHeight",
        "leftFront.springPerchOffset",
        "leftFront.springRate",
        "leftFront.startingPressure",
        "leftRear.bumpStiffness",
        "leftRear.camber",
        "leftRear.reboundStiffness",
        "leftRear.rideHeight",
        "leftRear.springPerchOffset",
        "leftRear.springRate",
        "leftRear.startingPressure",
        "leftRear.toeIn",
        "rear.arbSetting",
        "rear.wingAngle",
        "rightFront.bumpStiffness",
        "rightFront.camber",
        "rightFront.reboundStiffness",
        "rightFront.rideHeight",
        "rightFront.springPerchOffset",
        "rightFront.springRate",
        "rightFront.startingPressure",
        "rightRear.bumpStiffness",
        "rightRear.camber",
        "rightRear.reboundStiffness",
        "rightRear.rideHeight",
        "rightRear.springPerchOffset",
        "rightRear.springRate",
        "rightRear.startingPressure",
        "rightRear.toeIn",
        "tireType.tireType"
      ],
      "contextKeys": [
        "inCarDials.brakePressureBias",
        "inCarDials.dashDisplayPage",
        "inCarDials.dscSetting",
        "inCarDials.tcSetting",
        "inCarDials.throttleSetting",
        "rear.fuelLevel",
        "rear.fuelLowWarning"
      ],
      "excludedReadoutKeys": [
        "frontBrakes.crossWeight",
        "frontBrakes.noseWeight",
        "leftFront.cornerWeight",
        "leftFront.lastHotPressure",
        "leftFront.lastTempsOmi",
        "leftFront.treadRemaining",
        "leftRear.cornerWeight",
        "leftRear.lastHotPressure",
        "leftRear.lastTempsOmi",
        "leftRear.treadRemaining",
        "rightFront.cornerWeight",
        "rightFront.lastHotPressure",
        "rightFront.lastTempsImo",
        "rightFront.treadRemaining",
        "rightRear.cornerWeight",
        "rightRear.lastHotPressure",
        "rightRear.lastTempsImo",
        "rightRear.treadRemaining"
      ],
      "baseUnits": {
        "frontBrakes.toeIn": "mm",
        "inCarDials.brakePressureBias": "%",
        "leftFront.bumpStiffness": "clicks",
        "leftFront.camber": "deg",
        "leftFront.reboundStiffness": "clicks",
        "leftFront.rideHeight": "mm",
        "leftFront.springPerchOffset": "mm",
        "leftFront.springRate": "N/mm",
        "leftFront.startingPressure": "kPa",
        "leftRear.bumpStiffness": "clicks",
        "leftRear.camber": "deg",
        "leftRear.reboundStiffness": "clicks",
        "leftRear.rideHeight": "mm",
        "leftRear.springPerchOffset": "mm",
        "leftRear.springRate": "N/mm",
        "leftRear.startingPressure": "kPa",
        "leftRear.toeIn": "mm",
        "rear.fuelLevel": "L",
        "rear.fuelLowWarning": "L",
        "rear.wingAngle": "deg",
        "rightFront.bumpStiffness": "clicks",
        "rightFront.camber": "deg",
        "rightFront.reboundStiffness": "clicks",
        "rightFront.rideHeight": "mm",
        "rightFront.springPerchOffset": "mm",
        "rightFront.springRate": "N/mm",
        "rightFront.startingPressure": "kPa",
        "rightRear.bumpStiffness": "clicks",
        "rightRear.camber": "deg",
        "rightRear.reboundStiffness": "clicks",
        "rightRear.rideHeight": "mm",
        "rightRear.springPerchOffset": "mm",
        "rightRear.springRate": "N/mm",
        "rightRear.startingPressure": "kPa",
        "rightRear.toeIn": "mm"
      }
    }
  ],
  "expectedVectors": [
    {
      "name": "iracing-bmwm4evogt4-fixed-metric-htm",
      "channel": "htm",
      "serialized": "{\"algorithm\":\"zn-setup-values-v1\",\"sim\":\"iracing\",\"carKey\":\"bmwm4evogt4\",\"variantKey\":null,\"valueSpace\":\"garage-inputs-v1\",\"values\":[{\"key\":\"frontBrakes.arbSetting\",\"value\":\"4\"},{\"key\":\"frontBrakes.brakePads\",\"value\":\"Endurance\"},{\"key\":\"frontBrakes.toeIn\",\"value\":\"-1.1\"},{\"key\":\"leftFront.bumpStiffness\",\"value\":\"14\"},{\"key\":\"leftFront.camber\",\"value\":\"-3.9\"},{\"key\":\"leftFront.reboundStiffness\",\"value\":\"2\"},{\"key\":\"leftFront.rideHeight\",\"value\":\"139.2\"},{\"key\":\"leftFront.springPerchOffset\",\"value\":\"-4\"},{\"key\":\"leftFront.springRate\",\"value\":\"160\"},{\"key\":\"leftFront.startingPressure\",\"value\":\"176\"},{\"key\":\"leftRear.bumpStiffness\",\"value\":\"12\"},{\"key\":\"leftRear.camber\",\"value\":\"-2.8\"},{\"key\":\"leftRear.reboundStiffness\",\"value\":\"2\"},{\"key\":\"leftRear.rideHeight\",\"value\":\"163.1\"},{\"key\":\"leftRear.springPerchOffset\",\"value\":\"-3\"},{\"key\":\"leftRear.springRate\",\"value\":\"220\"},{\"key\":\"leftRear.startingPressure\",\"value\":\"176\"},{\"key\":\"leftRear.toeIn\",\"value\":\"0.1\"},{\"key\":\"rear.arbSetting\",\"value\":\"1\"},{\"key\":\"rear.wingAngle\",\"value\":\"6\"},{\"key\":\"rightFront.bumpStiffness\",\"value\":\"14\"},{\"key\":\"rightFront.camber\",\"value\":\"-3.9\"},{\"key\":\"rightFront.reboundStiffness\",\"value\":\"2\"},{\"key\":\"rightFront.rideHeight\",\"value\":\"139.2\"},{\"key\":\"rightFront.springPerchOffset\",\"value\":\"-4\"},{\"key\":\"rightFront.springRate\",\"value\":\"160\"},{\"key\":\"rightFront.startingPressure\",\"value\":\"176\"},{\"key\":\"rightRear.bumpStiffness\",\"value\":\"12\"},{\"key\":\"rightRear.camber\",\"value\":\"-2.8\"},{\"key\":\"rightRear.reboundStiffness\",\"value\":\"2\"},{\"key\":\"rightRear.rideHeight\",\"value\":\"163.1\"},{\"key\":\"rightRear.springPerchOffset\",\"value\":\"-3\"},{\"key\":\"rightRear.springRate\",\"value\":\"220\"},{\"key\":\"rightRear.startingPressure\",\"value\":\"176\"},{\"key\":\"rightRear.toeIn\",\"value\":\"0.1\"},{\"key\":\"tireType.tireType\",\"value\":\"Dry\"}]}",
      "fingerprintSha256": "8270eee54473f5d92881b1a63b96080c7693bc322fe6b50b774d5f6a2ff3dd0d",
      "exactEligible": true,
      "mappingCoverage": 1
    },
    {
      "name": "iracing-bmwm4evogt4-fixed-metric-ibt",
      "channel": "ibt",
      "serialized": "{\"algorithm\":\"zn-setup-values-v1\",\"sim\":\"iracing\",\"carKey\":\"bmwm4evogt4\",\"variantKey\":null,\"valueSpace\":\"garage-inputs-v1\",\"values\":[{\"key\":\"frontBrakes.arbSetting\",\"value\":\"4\"},{\"key\":\"frontBrakes.brakePads\",\"value\":\"Endurance\"},{\"key\":\"frontBrakes.toeIn\",\"value\":\"-1.1\"},{\"key\":\"leftFront.bumpStiffness\",\"value\":\"14\"},{\"key\":\"leftFront.camber\",\"value\":\"-3.9\"},{\"key\":\"leftFront.reboundStiffness\",\"value\":\"2\"},{\"key\":\"leftFront.rideHeight\",\"value\":\"139.2\"},{\"key\":\"leftFront.springPerchOffset\",\"value\":\"-4\"},{\"key\":\"leftFront.springRate\",\"value\":\"160\"},{\"key\":\"leftFront.startingPressure\",\"value\":\"176\"},{\"key\":\"leftRear.bumpStiffness\",\"value\":\"12\"},{\"key\":\"leftRear.camber\",\"value\":\"-2.8\"},{\"key\":\"leftRear.reboundStiffness\",\"value\":\"2\"},{\"key\":\"leftRear.rideHeight\",\"value\":\"163.1\"},{\"key\":\"leftRear.springPerchOffset\",\"value\":\"-3\"},{\"key\":\"leftRear.springRate\",\"value\":\"220\"},{\"key\":\"leftRear.startingPressure\",\"value\":\"176\"},{\"key\":\"leftRear.toeIn\",\"value\":\"0.1\"},{\"key\":\"rear.arbSetting\",\"value\":\"1\"},{\"key\":\"rear.wingAngle\",\"value\":\"6\"},{\"key\":\"rightFront.bumpStiffness\",\"value\":\"14\"},{\"key\":\"rightFront.camber\",\"value\":\"-3.9\"},{\"key\":\"rightFront.reboundStiffness\",\"value\":\"2\"},{\"key\":\"rightFront.rideHeight\",\"value\":\"139.2\"},{\"key\":\"rightFront.springPerchOffset\",\"value\":\"-4\"},{\"key\":\"rightFront.springRate\",\"value\":\"160\"},{\"key\":\"rightFront.startingPressure\",\"value\":\"176\"},{\"key\":\"rightRear.bumpStiffness\",\"value\":\"12\"},{\"key\":\"rightRear.camber\",\"value\":\"-2.8\"},{\"key\":\"rightRear.reboundStiffness\",\"value\":\"2\"},{\"key\":\"rightRear.rideHeight\",\"value\":\"163.1\"},{\"key\":\"rightRear.springPerchOffset\",\"value\":\"-3\"},{\"key\":\"rightRear.springRate\",\"value\":\"220\"},{\"key\":\"rightRear.startingPressure\",\"value\":\"176\"},{\"key\":\"rightRear.toeIn\",\"value\":\"0.1\"},{\"key\":\"tireType.tireType\",\"value\":\"Dry\"}]}",
      "fingerprintSha256": "8270eee54473f5d92881b1a63b96080c7693bc322fe6b50b774d5f6a2ff3dd0d",
      "exactEligible": true,
      "mappingCoverage": 1
    }
  ]
})json";
}

}  // namespace zv::ibt
