// The host of the ostrel-iot program, composed as main composes it, on a
// project with a Modbus TCP and a Modbus RTU connection to real devices
// (libmodbus's server side on loopback and on a socat serial-line pair):
// the devices' values reach the tag cache, tag writes reach the devices, and
// devices that drop off come back without a restart.
#include "ostrel/testing/HostTestSupport.hpp"
#include "ostrel/testing/LogCapture.hpp"
#include "ostrel/testing/ModbusTestServer.hpp"
#include "ostrel/testing/SerialLinePair.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <future>
#include <thread>

namespace OstrelIot {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Testing::ModbusTestServer;
using Testing::SerialLinePair;
using json = nlohmann::json;

constexpr char const* MODBUS_DRIVER_ID = "00000000-0000-1072-0022-100000000000";

// A tag of the engineering tool's "Tags.json" on a Modbus connection; its id
// at runtime is the type digit and the file index ("2_3").
json tag(std::string const& type, int fileIndex, std::string const& name, std::string const& ioType,
         std::vector<std::pair<std::string, std::string>> const& parameters, int fieldSize = 1) {
    json entry{{"Type", type},     {"FileIndex", fileIndex}, {"UniqueId", 2000 + fileIndex},
               {"Name", name},     {"FieldSize", fieldSize}, {"IOType", ioType},
               {"Global", true},   {"Driver", {{"ID", MODBUS_DRIVER_ID}}}};
    for (std::size_t i = 0; i < 5; ++i) {
        entry["ParamValueName" + std::to_string(i)] = i < parameters.size() ? parameters[i].first : "";
        entry["ParamValue" + std::to_string(i)] = i < parameters.size() ? parameters[i].second : "";
    }
    if (type == "Numeric") {
        // Equal ranges: the device's values unscaled.
        entry["NumericValues"] = {{"DefaultValue", 0},       {"MinIntern", -100000}, {"MaxIntern", 100000},
                                  {"MinExtern", -100000},    {"MaxExtern", 100000},  {"DecimalCount", 2}};
    } else if (type == "String") {
        entry["StringValues"] = {{"DefaultValue", {{"DefaultValue", {{"Value", ""}}}}}, {"MinLength", 0}, {"MaxLength", 8}};
    } else {
        entry["BooleanValues"] = {{"DefaultValue", false}};
    }
    return entry;
}

json numeric(int fileIndex, std::string const& name, std::string const& connection, int address, int dataType,
             std::string const& ioType = "BiDir", int fieldSize = 1) {
    return tag("Numeric", fileIndex, name, ioType,
               {{"Connection", connection},
                {"Address", std::to_string(address)},
                {"Modbus Objekt", "3"},
                {"Datentype", std::to_string(dataType)}},
               fieldSize);
}

json connection(std::string const& name, json parameters) {
    for (char const* flag : {"SwapBytes", "SwapBytesInt8", "SwapWords", "Wago"}) parameters[flag] = "0";
    return {{"name", name}, {"parameters", parameters}};
}

class ModbusInHostTest : public ::testing::Test {
protected:
    ModbusInHostTest() {
        // The example project's visualisation and configuration, with tags
        // and connections of this test.
        std::filesystem::copy(Testing::sourceDirectory() / "examples" / "projects" / "ExamplePlant", folders.project(),
                              std::filesystem::copy_options::recursive |
                                  std::filesystem::copy_options::overwrite_existing);
        std::filesystem::remove(folders.project() / "DataLoggerConfig.json");
        std::filesystem::remove(folders.project() / "Messages.json");
        folders.writeJson(folders.project() / "Tags.json",
                          {{"Tags",
                            {numeric(1, "Speed", "Plant", 0, 4), numeric(2, "Pair", "Plant", 10, 5, "Input", 2),
                             numeric(3, "Setpoint", "Plant", 50, 5, "Output"),
                             tag("String", 4, "Label", "BiDir",
                                 {{"Connection", "Plant"}, {"Address", "20"}, {"Modbus Objekt", "3"}, {"Encoding", "1"}}),
                             tag("Boolean", 5, "Pump", "BiDir",
                                 {{"Connection", "Plant"}, {"Address", "7"}, {"Modbus Objekt", "0"}, {"Bit Adresse", "0"}}),
                             numeric(6, "Dose", "Line", 100, 8)}}});
        folders.writeJson(folders.project() / "driver-modbus" / "configuration.json",
                          {{"serviceParameter",
                            {{"connections",
                              {connection("Plant", {{"HostAddress", "127.0.0.1"},
                                                    {"PortNumber", std::to_string(plant->port())},
                                                    {"UnitId", "1"}}),
                               connection("Line", {{"SerialPort", line.first().string()},
                                                   {"BaudRate", "115200"},
                                                   {"Parity", "78"},
                                                   {"DataBits", "8"},
                                                   {"StopBits", "1"},
                                                   {"UnitId", "4"}})}}}}});
        plant->setHoldingRegisters(0, {static_cast<std::uint16_t>(-5)});
        plant->setHoldingRegisters(10, {11, 12});
        plant->setHoldingRegisters(20, {0x6261, 0x0063});
        plant->setCoils(7, {true});
        dosing->setHoldingRegisters(100, {0x4049, 0x0FDB});  // 3.1415927f
    }
    ~ModbusInHostTest() override {
        if (running.valid()) {
            host.systemService->stop();
            running.wait_for(10s);
        }
    }

    void start() {
        running = std::async(std::launch::async, [this] { host.systemService->start({}); });
        ASSERT_TRUE(log.waitFor("driver-modbus: Connected with Plant", 15s)) << log.dump();
        ASSERT_TRUE(log.waitFor("driver-modbus: Connected with Line", 15s)) << log.dump();
    }

    std::optional<TagFieldValue> cached(std::string const& id, std::uint32_t index = 0) const {
        for (auto const& tag : host.broker->getTagCacheService()->readAll(std::nullopt)) {
            if (tag.id == id && index < tag.values.size()) return tag.values[index];
        }
        return std::nullopt;
    }
    bool shows(std::string const& id, TagValue const& value, std::uint32_t index = 0) const {
        auto const element = cached(id, index);
        return element && element->state == TagState::OK && element->value == value;
    }
    bool failed(std::string const& id, std::uint32_t index = 0) const {
        auto const element = cached(id, index);
        return element && element->state == TagState::COMMUNICATION_ERROR;
    }
    // Every cached element, for failure messages.
    std::string describeCache() const {
        std::string text;
        for (auto const& tag : host.broker->getTagCacheService()->readAll(std::nullopt)) {
            for (auto const& element : tag.values) {
                text += tag.id + "[" + std::to_string(element.index) + "] " + element.value.toString() + " state " +
                        std::to_string(static_cast<int>(element.state)) + "\n";
            }
        }
        return text;
    }
    template <class Condition>
    static bool eventually(Condition condition, std::chrono::milliseconds limit = 10s) {
        auto const until = Clock::now() + limit;
        while (!condition()) {
            if (Clock::now() > until) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }
    void write(std::string const& id, TagValue const& value, std::uint64_t index = 0) {
        host.broker->getTagService()->writeTag(id, value, index, std::nullopt);
    }

    SystemService::Testing::HostFolders folders;
    std::unique_ptr<ModbusTestServer> plant = ModbusTestServer::tcp();
    SerialLinePair line;
    std::unique_ptr<ModbusTestServer> dosing = ModbusTestServer::rtu(line.second().string(), 4);
    Testing::LogCapture log;
    SystemService::Host host = SystemService::composeHost(std::make_shared<ServiceAsioHandler>(ServiceName{"system"}));
    std::future<void> running;
};

}  // namespace

TEST_F(ModbusInHostTest, DeviceValuesReachTheTagCacheAndTagWritesReachTheDevices) {
    start();
    ASSERT_TRUE(eventually([&] {
        return shows("2_1", TagValue(-5.0)) && shows("2_2", TagValue(11.0), 0) && shows("2_2", TagValue(12.0), 1) &&
               shows("3_4", TagValue("abc")) && shows("1_5", TagValue(true)) &&
               shows("2_6", TagValue(static_cast<double>(3.1415927f)));
    })) << describeCache() << log.dump();

    write("2_1", TagValue(300.0));
    write("2_3", TagValue(9.0));  // an Output tag: written, shown as written, never read
    write("3_4", TagValue("pump"));
    write("1_5", TagValue(false));
    write("2_6", TagValue(2.5));  // over the serial line
    ASSERT_TRUE(eventually([&] {
        return plant->holdingRegisters(0, 1)[0] == 300 && plant->holdingRegisters(50, 1)[0] == 9 &&
               plant->holdingRegisters(20, 3) == std::vector<std::uint16_t>{0x7570, 0x706D, 0x0000} &&
               !plant->coils(7, 1)[0] && dosing->holdingRegisters(100, 2) == std::vector<std::uint16_t>{0x4020, 0x0000};
    }));
    ASSERT_TRUE(eventually([&] {
        return shows("2_1", TagValue(300.0)) && shows("2_3", TagValue(9.0)) && shows("3_4", TagValue("pump")) &&
               shows("1_5", TagValue(false)) && shows("2_6", TagValue(2.5));
    })) << log.dump();
}

namespace {

struct Outage {
    char const* name;
    bool serial;
    std::chrono::seconds away;
};

void PrintTo(Outage const& outage, std::ostream* out) { *out << outage.name; }

class ModbusOutageInHostTest : public ModbusInHostTest, public ::testing::WithParamInterface<Outage> {};

}  // namespace

// The device drops off the link and comes back: its tags show the error
// while it is away and its values within 4 s after it is back, without a
// restart of the driver.
TEST_P(ModbusOutageInHostTest, TagsShowTheErrorWhileTheDeviceIsAwayAndItsValuesSoonAfterItIsBack) {
    auto const outage = GetParam();
    auto& device = outage.serial ? *dosing : *plant;
    std::string const id = outage.serial ? "2_6" : "2_2";
    start();
    ASSERT_TRUE(eventually([&] { return shows("2_2", TagValue(12.0), 1) && shows("2_6", TagValue(static_cast<double>(3.1415927f))); }));

    auto const stopped = Clock::now();
    device.stop();
    ASSERT_TRUE(eventually([&] { return failed(id, 0) && (outage.serial || failed(id, 1)); }));
    if (outage.serial) {
        device.setHoldingRegisters(100, {0x4120, 0x0000});  // 10.0f
    } else {
        device.setHoldingRegisters(10, {21, 22});
    }
    std::this_thread::sleep_until(stopped + outage.away);
    EXPECT_TRUE(failed(id, 0));
    // The other device stays unaffected.
    EXPECT_TRUE(outage.serial ? shows("2_2", TagValue(12.0), 1) : shows("2_6", TagValue(static_cast<double>(3.1415927f))));

    auto const back = Clock::now();
    device.start();
    ASSERT_TRUE(eventually([&] {
        return outage.serial ? shows(id, TagValue(10.0)) : shows(id, TagValue(21.0), 0) && shows(id, TagValue(22.0), 1);
    }));
    EXPECT_LT(Clock::now() - back, 4s);
    EXPECT_EQ(log.count("driver-modbus: started. Version: 1.0.0"), 1u);
    EXPECT_EQ(log.count("system: Started service driver-modbus"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Away, ModbusOutageInHostTest,
                         ::testing::Values(Outage{"Tcp5s", false, 5s}, Outage{"Rtu5s", true, 5s},
                                           Outage{"Tcp60s", false, 60s}),
                         [](auto const& info) { return std::string(info.param.name); });

}  // namespace OstrelIot
