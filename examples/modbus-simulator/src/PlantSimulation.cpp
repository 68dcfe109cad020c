#include "PlantSimulation.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <stdexcept>
#include <string_view>

namespace ExamplePlant {

namespace {

// Room for every address of the table above and a little more; requests
// beyond it are answered with "illegal data address".
constexpr int TABLE_SIZE = 64;

constexpr int PUMP_RUNNING = 0;
constexpr int DOOR_ALARMS = 0;
constexpr int DOOR_COUNT = 4;
constexpr int TANK_LEVEL = 0;
constexpr int ZONE_TEMPERATURES = 10;
constexpr int ZONE_COUNT = 4;
constexpr int DOSING_FLOW = 0;
constexpr int TEMPERATURE = 2;
constexpr int SETPOINT = 4;
constexpr int DEVICE_LABEL = 20;

double wave(double seconds, double periodSeconds, double phase = 0) {
    return std::sin(2 * std::numbers::pi * seconds / periodSeconds + phase);
}

// A float in two registers, high word first as the "Plant" connection reads
// it, or low word first for a connection with swapped words ("Dosing").
void setFloat(std::uint16_t* registers, float value, bool swapWords) {
    auto const bits = std::bit_cast<std::uint32_t>(value);
    auto const high = static_cast<std::uint16_t>(bits >> 16);
    auto const low = static_cast<std::uint16_t>(bits & 0xFFFF);
    registers[0] = swapWords ? low : high;
    registers[1] = swapWords ? high : low;
}

// Windows-1252 text, two characters per register, the first in the low byte.
void setText(std::uint16_t* registers, std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto const byte = static_cast<std::uint16_t>(static_cast<unsigned char>(text[i]));
        registers[i / 2] = static_cast<std::uint16_t>(registers[i / 2] | (i % 2 == 0 ? byte : byte << 8));
    }
}

}  // namespace

PlantSimulation::PlantSimulation()
    : mapping_(modbus_mapping_new(TABLE_SIZE, TABLE_SIZE, TABLE_SIZE, TABLE_SIZE)),
      start_(std::chrono::steady_clock::now()) {
    if (mapping_ == nullptr) {
        throw std::runtime_error("cannot make the Modbus tables");
    }
    mapping_->tab_bits[PUMP_RUNNING] = 1;
    mapping_->tab_registers[SETPOINT] = 400;
    setText(mapping_->tab_registers + DEVICE_LABEL, "Filler 1");
    update(start_);
}

PlantSimulation::~PlantSimulation() { modbus_mapping_free(mapping_); }

void PlantSimulation::update(std::chrono::steady_clock::time_point now) {
    double const seconds = std::chrono::duration<double>(now - start_).count();

    // The pump flips on its own every 10 s; an operator's write in between
    // holds until the next flip.
    long const pumpPeriod = static_cast<long>(seconds / 10);
    if (pumpPeriod != pumpPeriod_) {
        pumpPeriod_ = pumpPeriod;
        mapping_->tab_bits[PUMP_RUNNING] = mapping_->tab_bits[PUMP_RUNNING] ? 0 : 1;
    }
    bool const pumping = mapping_->tab_bits[PUMP_RUNNING] != 0;

    // One door open after the other for 3 s each, then 12 s all closed.
    long const doorStep = static_cast<long>(seconds / 3) % (2 * DOOR_COUNT);
    for (int door = 0; door < DOOR_COUNT; ++door) {
        mapping_->tab_input_bits[DOOR_ALARMS + door] = doorStep == door ? 1 : 0;
    }

    mapping_->tab_input_registers[TANK_LEVEL] =
        static_cast<std::uint16_t>(std::lround(5000 + 4000 * wave(seconds, 60)));
    for (int zone = 0; zone < ZONE_COUNT; ++zone) {
        mapping_->tab_input_registers[ZONE_TEMPERATURES + zone] =
            static_cast<std::uint16_t>(std::lround(45 + 20 * wave(seconds, 120, zone * std::numbers::pi / 2)));
    }

    float const flow = pumping ? static_cast<float>(120 + 10 * wave(seconds, 7)) : 0.0f;
    setFloat(mapping_->tab_registers + DOSING_FLOW, flow, true);
    setFloat(mapping_->tab_registers + TEMPERATURE, static_cast<float>(60 + 15 * wave(seconds, 90)), false);
}

}  // namespace ExamplePlant
