#pragma once

#include <modbus.h>

#include <chrono>

namespace ExamplePlant {

// The Modbus tables of the example project's filling line, as its tags read
// them (examples/projects/ExamplePlant/Tags.json). Measured values move with
// the time; what an operator writes (setpoint, valve, label, reset) stays
// until it is written again, and the pump also changes on its own.
//
// | table             | address | tag              | content                               |
// |-------------------|---------|------------------|---------------------------------------|
// | coils             | 0       | PumpRunning      | toggles every 10 s                    |
// | coils             | 1       | ResetCommand     | as written                            |
// | discrete inputs   | 0..3    | DoorAlarms       | one door after the other, 3 s each    |
// | input registers   | 0       | TankLevel        | 0..10000, a sine of 60 s (10..90 %)   |
// | input registers   | 10..13  | ZoneTemperatures | 25..65, sines of 120 s, a zone apart  |
// | holding registers | 0..1    | DosingFlow       | float, words swapped: 0 or about 120  |
// | holding registers | 2..3    | Temperature      | float, 60 +- 15, a sine of 90 s       |
// | holding registers | 4       | Setpoint         | as written, 400 at the start          |
// | holding registers | 6       | ValveOpen (bit 2)| as written                            |
// | holding registers | 20..27  | DeviceLabel      | as written, "Filler 1" at the start   |
//
// The tables are the same for every unit id: the "Plant" connection asks
// unit 1, the "Dosing" connection unit 2.
class PlantSimulation {
public:
    PlantSimulation();
    ~PlantSimulation();
    PlantSimulation(PlantSimulation const&) = delete;
    PlantSimulation& operator=(PlantSimulation const&) = delete;

    modbus_mapping_t* mapping() const { return mapping_; }
    // Moves the measured values to the given moment.
    void update(std::chrono::steady_clock::time_point now);

private:
    modbus_mapping_t* mapping_;
    std::chrono::steady_clock::time_point const start_;
    long pumpPeriod_ = 0;
};

}  // namespace ExamplePlant
