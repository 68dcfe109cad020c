#pragma once

// The example project at plant scale, as the whole-program benchmarks run
// it: a Modbus connection "Load" to a test device and 10,000 numeric tags on
// its holding registers 0..9,999 ("2_1000_0" ... "2_10999_0"), plus one
// written tag "LoadWritten" ("2_999_0") on register 10,000. The example's
// own Modbus connections point at the same device. Header only.

#include "ostrel/testing/ExampleModbusDevice.hpp"
#include "ostrel/testing/TempDirectory.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

namespace OstrelIot::Testing::LoadProject {

inline constexpr int REGISTERS = 10'000;
inline constexpr int FIRST_INDEX = 1000;         // FileIndex of the first load tag: "2_1000"
inline constexpr int WRITE_INDEX = 999;          // FileIndex of the written tag: "2_999"
inline constexpr int WRITE_ADDRESS = REGISTERS;  // its holding register

inline nlohmann::json numericTag(int fileIndex, int uniqueId, std::string name, char const* ioType, int address) {
    return {{"Type", "Numeric"},
            {"FileIndex", fileIndex},
            {"UniqueId", uniqueId},
            {"Name", std::move(name)},
            {"FieldSize", 1},
            {"IOType", ioType},
            {"Global", true},
            {"Driver", {{"ID", "00000000-0000-1072-0022-100000000000"}}},
            {"ParamValueName0", "Connection"},
            {"ParamValueName1", "Address"},
            {"ParamValueName2", "Modbus Objekt"},
            {"ParamValueName3", "Datentype"},
            {"ParamValueName4", ""},
            {"ParamValue0", "Load"},
            {"ParamValue1", std::to_string(address)},
            {"ParamValue2", "3"},
            {"ParamValue3", "5"},
            {"ParamValue4", ""},
            {"NumericValues",
             {{"DefaultValue", 0},
              {"MinIntern", 0},
              {"MaxIntern", 65535},
              {"MinExtern", 0},
              {"MaxExtern", 65535},
              {"DecimalCount", 0}}}};
}

// The element id of load tag i (0 ... REGISTERS - 1).
inline std::string loadTagId(int i) { return "2_" + std::to_string(FIRST_INDEX + i) + "_0"; }

inline void write(std::filesystem::path const& project, int devicePort) {
    pointExampleModbusConnectionsAt(project, devicePort);
    auto const driverFile = project / "driver-modbus" / "configuration.json";
    auto driver = nlohmann::json::parse(readTextFile(driverFile));
    driver["serviceParameter"]["connections"].push_back({{"name", "Load"},
                                                         {"parameters",
                                                          {{"HostAddress", "127.0.0.1"},
                                                           {"PortNumber", std::to_string(devicePort)},
                                                           {"UnitId", "1"},
                                                           {"SwapBytes", "0"},
                                                           {"SwapBytesInt8", "0"},
                                                           {"SwapWords", "0"},
                                                           {"Wago", "0"}}}});
    writeTextFile(driverFile, driver.dump(4));

    auto const tagsFile = project / "Tags.json";
    auto tags = nlohmann::json::parse(readTextFile(tagsFile));
    auto& list = tags.at("Tags");
    list.push_back(numericTag(WRITE_INDEX, 99'999, "LoadWritten", "BiDir", WRITE_ADDRESS));
    for (int i = 0; i < REGISTERS; ++i) {
        list.push_back(numericTag(FIRST_INDEX + i, 100'000 + i, "Load" + std::to_string(i), "Input", i));
    }
    writeTextFile(tagsFile, tags.dump());
}

}  // namespace OstrelIot::Testing::LoadProject
