// The host of the ostrel-iot program, composed as main composes it, on a
// project with a Modbus TCP and a Modbus RTU connection to real devices
// (libmodbus's server side on loopback and on a socat serial-line pair):
// the devices' values reach the tag cache, tag writes reach the devices, and
// devices that drop off come back without a restart.
#include "ostrel/testing/Eventually.hpp"
#include "ostrel/testing/InHostDriverTest.hpp"
#include "ostrel/testing/ModbusTestServer.hpp"
#include "ostrel/testing/SerialLinePair.hpp"
#include "ostrel/driver/PollDriver.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <thread>

namespace OstrelIot {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using SystemService::Testing::driverTag;
using Testing::ModbusTestServer;
using Testing::SerialLinePair;
using json = nlohmann::json;

constexpr char const* MODBUS_DRIVER_ID = "00000000-0000-1072-0022-100000000000";

json tag(std::string const& type, int fileIndex, std::string const& name, std::string const& ioType,
         std::vector<std::pair<std::string, std::string>> const& parameters, int fieldSize = 1) {
    return driverTag(type, fileIndex, name, ioType, MODBUS_DRIVER_ID, parameters, fieldSize);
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

class ModbusInHostTest : public SystemService::Testing::InHostDriverTest {
protected:
    ModbusInHostTest() {
        useTags({numeric(1, "Speed", "Plant", 0, 4), numeric(2, "Pair", "Plant", 10, 5, "Input", 2),
                 numeric(3, "Setpoint", "Plant", 50, 5, "Output"),
                 tag("String", 4, "Label", "BiDir",
                     {{"Connection", "Plant"}, {"Address", "20"}, {"Modbus Objekt", "3"}, {"Encoding", "1"}}),
                 tag("Boolean", 5, "Pump", "BiDir",
                     {{"Connection", "Plant"}, {"Address", "7"}, {"Modbus Objekt", "0"}, {"Bit Adresse", "0"}}),
                 numeric(6, "Dose", "Line", 100, 8)});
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

    void start() {
        startHost();
        ASSERT_TRUE(log.waitFor("driver-modbus: Connected with Plant", 15s)) << log.dump();
        ASSERT_TRUE(log.waitFor("driver-modbus: Connected with Line", 15s)) << log.dump();
    }
    template <class Condition>
    static bool eventually(Condition condition) {
        return Testing::eventually(condition, 10s);
    }

    std::unique_ptr<ModbusTestServer> plant = ModbusTestServer::tcp();
    SerialLinePair line;
    std::unique_ptr<ModbusTestServer> dosing = ModbusTestServer::rtu(line.second().string(), 4);
};

}  // namespace

TEST_F(ModbusInHostTest, DeviceValuesReachTheTagCacheAndTagWritesReachTheDevices) {
    start();
    ASSERT_TRUE(eventually([&] {
        return shows("2_1", TagValue(-5.0)) && shows("2_2", TagValue(11.0), 0) && shows("2_2", TagValue(12.0), 1) &&
               shows("3_4", TagValue("abc")) && shows("1_5", TagValue(true)) &&
               shows("2_6", TagValue(static_cast<double>(3.1415927f)));
    })) << describeCache()
        << log.dump();

    // An Output tag is never read: its device reached, it is OK without a
    // value until it is written.
    EXPECT_TRUE(eventually([&] {
        auto const element = cached("2_3");
        return element && element->state == TagState::OK && !element->value.hasValue;
    })) << describeCache();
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
    // The Output tag shows the written value in the good state once the
    // device took it.
    ASSERT_TRUE(eventually([&] {
        auto const setpoint = cached("2_3");
        return shows("2_1", TagValue(300.0)) && setpoint && setpoint->value == TagValue(9.0) &&
               setpoint->state == TagState::OK && shows("3_4", TagValue("pump")) && shows("1_5", TagValue(false)) &&
               shows("2_6", TagValue(2.5));
    })) << describeCache()
        << log.dump();
}

// A script floods a device's tag with writes while the device takes its
// time: an operator's write to the same device goes out after a few writes
// of the flood, not behind all of them, and every write of the flood still
// reaches the device, in its order.
TEST_F(ModbusInHostTest, AnOperatorsWriteReachesTheDeviceWhileAScriptsFloodWaits) {
    start();
    ASSERT_TRUE(eventually([&] { return shows("2_1", TagValue(-5.0)); })) << describeCache() << log.dump();
    plant->delayReplies(10ms);
    plant->clearRequests();
    auto const isWrite = [](ModbusTestServer::Request const& request) {
        return request.function == 6 || request.function == 16;
    };
    constexpr int FLOOD = 240;
    for (int order = 0; order < 3; ++order) {
        std::vector<WriteTagRequest> writes;
        for (int i = 0; i < FLOOD / 3; ++i) {
            writes.push_back({"2_1", TagValue(1000.0 + order * (FLOOD / 3) + i), 0, std::nullopt, TagWriter::System});
        }
        host.broker->getTagService()->writeTags(writes);
    }
    host.broker->getTagService()->writeTags({{"2_3", TagValue(9.0), 0, std::uint64_t{7}, TagWriter::Client}});

    ASSERT_TRUE(plant->waitForRequest(
        [&](ModbusTestServer::Request const& request) { return isWrite(request) && request.address == 50; }, 30s))
        << log.dump();
    std::size_t floodFirst = 0;
    for (auto const& request : plant->requests()) {
        if (isWrite(request) && request.address == 50) break;
        if (isWrite(request) && request.address == 0) ++floodFirst;
    }
    // The writes under way to the device when the operator wrote, and one
    // turn of the flood.
    EXPECT_LE(floodFirst, PollDriver::MAX_WRITES_UNDER_WAY_PER_CONNECTION + 2);

    // Nothing of the flood was lost or merged away: the device saw each
    // value, the last one last.
    ASSERT_TRUE(eventually([&] {
        auto const requests = plant->requests();
        return std::count_if(requests.begin(), requests.end(),
                             [&](auto const& request) { return isWrite(request) && request.address == 0; }) == FLOOD;
    }));
    EXPECT_TRUE(eventually([&] { return plant->holdingRegisters(0, 1)[0] == 1000 + FLOOD - 1; }));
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
// while it is away and its values again once it is back, without a restart
// of the driver.
TEST_P(ModbusOutageInHostTest, TagsShowTheErrorWhileTheDeviceIsAwayAndItsValuesSoonAfterItIsBack) {
    auto const outage = GetParam();
    auto& device = outage.serial ? *dosing : *plant;
    std::string const id = outage.serial ? "2_6" : "2_2";
    start();
    ASSERT_TRUE(eventually(
        [&] { return shows("2_2", TagValue(12.0), 1) && shows("2_6", TagValue(static_cast<double>(3.1415927f))); }));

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
    EXPECT_TRUE(outage.serial ? shows("2_2", TagValue(12.0), 1)
                              : shows("2_6", TagValue(static_cast<double>(3.1415927f))));

    // The driver's own attempts bring it back; their pace, also over a long
    // outage, is the polling base's and timed in its own test. The limit is
    // ten retry delays: the pace of a loaded machine.
    device.start();
    ASSERT_TRUE(Testing::eventually(
        [&] {
            return outage.serial ? shows(id, TagValue(10.0))
                                 : shows(id, TagValue(21.0), 0) && shows(id, TagValue(22.0), 1);
        },
        30s))
        << describeCache() << log.dump();
    EXPECT_EQ(log.count("driver-modbus: started. Version: 1.0.0"), 1u);
    EXPECT_EQ(log.count("system: Started service driver-modbus"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Away, ModbusOutageInHostTest,
                         ::testing::Values(Outage{"Tcp5s", false, 5s}, Outage{"Rtu5s", true, 5s},
                                           Outage{"Tcp60s", false, 60s}),
                         [](auto const& info) { return std::string(info.param.name); });

}  // namespace OstrelIot
