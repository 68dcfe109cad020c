// The "driver-modbus" service against real Modbus devices: libmodbus's own
// server side over TCP on loopback and over a socat serial-line pair, with
// the framework's broker, definition store and a subscriber of tag updates
// standing in for the rest of the process.
#include "ostrel/testing/DriverTestSupport.hpp"

#include "LibmodbusFunctions.hpp"

#include "ostrel/core/LogText.hpp"
#include "ostrel/core/LowDescriptors.hpp"
#include "ostrel/modbus/Service.hpp"
#include "ostrel/testing/DescriptorFlood.hpp"
#include "ostrel/testing/LogCapture.hpp"
#include "ostrel/testing/ModbusTestServer.hpp"
#include "ostrel/testing/SerialLinePair.hpp"
#include "ostrel/testing/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <iostream>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace OstrelIot {

using namespace OstrelIot::DriverTesting;
using OstrelIot::Testing::LogCapture;
using OstrelIot::Testing::ModbusTestServer;
using Clock = std::chrono::steady_clock;
using OstrelIot::Testing::SerialLinePair;
using OstrelIot::Testing::TempHome;

namespace {

TagDefinition modbusTag(std::string id, TagType type, IOType ioType, int address, std::uint32_t arraySize,
                        std::map<std::string, std::string> parameters) {
    TagDefinition definition;
    definition.id = std::move(id);
    definition.name = definition.id;
    definition.type = type;
    definition.ioType = ioType;
    definition.arraySize = arraySize;
    definition.driver = "driver-modbus";
    definition.driverParameters = {{"Connection", "plc"}, {"Address", std::to_string(address)}};
    for (auto const& [key, value] : parameters) definition.driverParameters[key] = value;
    return definition;
}

TagDefinition numericTag(std::string id, int address, int dataType, std::uint32_t arraySize = 1,
                         IOType ioType = IOType::BiDir) {
    return modbusTag(std::move(id), TagType::Numeric, ioType, address, arraySize,
                     {{"Modbus Objekt", "3"}, {"Datentype", std::to_string(dataType)}});
}

ConfigurationMap flags(ConfigurationMap connection) {
    for (char const* key : {"SwapBytes", "SwapBytesInt8", "SwapWords", "Wago"}) connection.emplace(key, "0");
    return connection;
}

ConfigurationMap tcpConnection(int port, int unitId = 1) {
    return flags({{"HostAddress", "127.0.0.1"}, {"PortNumber", port}, {"UnitId", unitId}});
}

ConfigurationMap rtuConnection(std::filesystem::path const& device, int unitId) {
    return flags({{"SerialPort", device.string()},
                  {"BaudRate", 115200},
                  {"Parity", 78},
                  {"DataBits", 8},
                  {"StopBits", 1},
                  {"UnitId", unitId}});
}

class ModbusPeerTest : public ::testing::Test {
protected:
    // The services and the test host's store hold each other through the
    // broker; the services let go of it first so that nothing outlives the
    // test.
    ~ModbusPeerTest() override {
        for (auto const& loaded : std::vector<std::shared_ptr<IService>>{store, subscriber, service}) {
            loaded->setBroker(nullptr);
        }
    }

    // What the host does: the definitions are published, then the driver
    // service is started and handed the project's connections.
    void startService(std::vector<TagDefinition> const& definitions, Connections connections) {
        host.load({store, subscriber, service});
        store->publish(definitions);
        service->start(service->defaultConfig());
        std::dynamic_pointer_cast<IConnectionConfigurable>(service)->setConnections(std::move(connections));
    }

    // The last published state of one element, if any.
    std::optional<TagFieldValue> latest(std::string const& id, std::uint32_t index = 0) const {
        std::optional<TagFieldValue> found;
        for (auto const& update : subscriber->updates()) {
            if (update.id != id) continue;
            for (auto const& element : update.values) {
                if (element.index == index) found = element;
            }
        }
        return found;
    }
    bool shows(std::string const& id, TagValue const& value, std::uint32_t index = 0) const {
        auto const element = latest(id, index);
        return element && element->state == TagState::OK && element->value == value;
    }
    bool failed(std::string const& id, std::uint32_t index = 0) const {
        auto const element = latest(id, index);
        return element && element->state == TagState::COMMUNICATION_ERROR;
    }
    void write(std::string const& id, TagValue const& value, std::uint64_t index = 0) {
        std::dynamic_pointer_cast<ITagService>(service)->writeTag(id, value, index, std::nullopt);
    }

    TempHome home;
    LogCapture log;
    TestHost host;
    std::shared_ptr<FakeDefinitionStore> store = std::make_shared<FakeDefinitionStore>();
    std::shared_ptr<RecordingSubscriber> subscriber = std::make_shared<RecordingSubscriber>();
    std::shared_ptr<IService> service = DriverModbus::ServicePImpl::create();
};

// Tags of every kind on one device, read and written.
std::vector<TagDefinition> plantTags() {
    auto text = modbusTag("3_1", TagType::String, IOType::BiDir, 20, 1, {{"Modbus Objekt", "3"}, {"Encoding", "1"}});
    text.stringValue = TagDefinitionStringValues{0, 8};
    return {numericTag("2_1", 0, 4),
            numericTag("2_2", 10, 8),
            numericTag("2_3", 30, 5, 3),
            text,
            modbusTag("1_1", TagType::Boolean, IOType::BiDir, 5, 1, {{"Modbus Objekt", "0"}, {"Bit Adresse", "0"}}),
            modbusTag("1_2", TagType::Boolean, IOType::BiDir, 40, 1, {{"Modbus Objekt", "3"}, {"Bit Adresse", "20"}})};
}

void fillPlant(ModbusTestServer& server) {
    server.setHoldingRegisters(0, {static_cast<std::uint16_t>(-1234)});
    server.setHoldingRegisters(10, {0x3FC0, 0x0000});  // 1.5 as a float
    server.setHoldingRegisters(30, {7, 8, 9});
    server.setHoldingRegisters(20, {0x6261, 0x0063});  // "abc"
    server.setHoldingRegisters(41, {1 << 4});          // bit 20 from register 40
    server.setCoils(5, {true});
}

void readAndWritePlant(ModbusPeerTest& test, ModbusTestServer& server,
                       std::function<bool(std::string const&, TagValue const&, std::uint32_t)> const& shows,
                       std::function<void(std::string const&, TagValue const&, std::uint64_t)> const& write) {
    ASSERT_TRUE(eventually([&] {
        return shows("2_1", TagValue(-1234.0), 0) && shows("2_2", TagValue(1.5), 0) && shows("2_3", TagValue(8.0), 1) &&
               shows("3_1", TagValue("abc"), 0) && shows("1_1", TagValue(true), 0) && shows("1_2", TagValue(true), 0);
    }));
    (void)test;

    auto const written = [&] {
        return server.holdingRegisters(0, 1)[0] == 77 && server.holdingRegisters(32, 1)[0] == 65535 &&
               server.holdingRegisters(20, 2) == std::vector<std::uint16_t>{0x7978, 0x007A} && !server.coils(5, 1)[0] &&
               server.holdingRegisters(41, 1)[0] == 0;
    };
    // A write the device does not answer within the driver's time-out (a
    // machine loaded far past its cores) is dropped with a line, as the
    // driver does with it; the writes are sent once more then.
    for (int attempt = 0; attempt < 3 && !written(); ++attempt) {
        write("2_1", TagValue(77.0), 0);
        write("2_3", TagValue(65535.0), 2);
        write("3_1", TagValue("xyz"), 0);
        write("1_1", TagValue(false), 0);
        write("1_2", TagValue(false), 0);
        if (eventually(written)) break;
    }
    ASSERT_TRUE(written());
    // Read back on the next polls.
    ASSERT_TRUE(eventually([&] {
        return shows("2_1", TagValue(77.0), 0) && shows("2_3", TagValue(65535.0), 2) &&
               shows("3_1", TagValue("xyz"), 0) && shows("1_1", TagValue(false), 0);
    }));
}

}  // namespace

TEST_F(ModbusPeerTest, ModbusTcpValuesArePublishedAndWritesChangeTheDevice) {
    auto server = ModbusTestServer::tcp();
    fillPlant(*server);
    startService(plantTags(), {{"plc", tcpConnection(server->port())}});
    readAndWritePlant(
        *this, *server, [this](auto const& id, auto const& value, auto index) { return shows(id, value, index); },
        [this](auto const& id, auto const& value, auto index) { write(id, value, index); });

    // A text Windows-1252 cannot hold is refused before it is queued, and the
    // device keeps its text.
    write("3_1", TagValue("\xE4\xB8\xAD"));
    ASSERT_TRUE(log.waitFor("driver-modbus: write refused: tag \"3_1\" Text cannot be written in Windows-1252: "
                            "U+4E2D has no character there"));
    EXPECT_EQ(server->holdingRegisters(20, 2), (std::vector<std::uint16_t>{0x7978, 0x007A}));
}

TEST_F(ModbusPeerTest, ModbusRtuValuesArePublishedAndWritesChangeTheDevice) {
    SerialLinePair line;
    auto server = ModbusTestServer::rtu(line.second().string(), 3);
    fillPlant(*server);
    startService(plantTags(), {{"plc", rtuConnection(line.first(), 3)}});
    readAndWritePlant(
        *this, *server, [this](auto const& id, auto const& value, auto index) { return shows(id, value, index); },
        [this](auto const& id, auto const& value, auto index) { write(id, value, index); });
}

TEST_F(ModbusPeerTest, AnExceptionReplyToAGroupReadMarksEveryTagAndElementOfTheGroup) {
    auto server = ModbusTestServer::tcp();
    server->setHoldingRegisters(0, {1, 2, 3, 0, 0, 5});
    server->setHoldingRegisters(200, {6});
    startService({numericTag("array", 0, 4, 3), numericTag("single", 5, 4), numericTag("apart", 200, 4)},
                 {{"plc", tcpConnection(server->port())}});
    ASSERT_TRUE(eventually([&] {
        return shows("array", TagValue(3.0), 2) && shows("single", TagValue(5.0)) && shows("apart", TagValue(6.0));
    }));

    server->failReads(5, 1);  // the request for 0..5 is answered with an exception
    ASSERT_TRUE(
        eventually([&] { return failed("array", 0) && failed("array", 1) && failed("array", 2) && failed("single"); }));
    EXPECT_EQ(latest("array", 2)->value, TagValue(0.0));
    EXPECT_TRUE(shows("apart", TagValue(6.0)));
    EXPECT_EQ(log.count("driver-modbus: lost connection plc"), 0u);  // the connection stays
    ASSERT_TRUE(
        log.waitFor("driver-modbus: couldn't read registers 0 to 5: Couldn't read number. Illegal data address"));
    EXPECT_EQ(log.count("driver-modbus: couldn't read"), 1u) << log.dump();

    server->clearFailures();
    ASSERT_TRUE(eventually([&] { return shows("array", TagValue(2.0), 1) && shows("single", TagValue(5.0)); }));
}

TEST_F(ModbusPeerTest, AfterARefusedOrRejectedWriteTheNextPollShowsTheDeviceValue) {
    auto server = ModbusTestServer::tcp();
    server->setHoldingRegisters(0, {11});
    server->setHoldingRegisters(10, {1, 2, 3});
    server->setHoldingRegisters(20, {21});
    server->setHoldingRegisters(30, {4, 5, 6});
    server->setCoils(50, {true, false, true});
    // The marker lies in a group of its own behind all others, so it is the
    // last tag each poll reads.
    startService(
        {numericTag("scalar", 0, 4), numericTag("array", 10, 4, 3), numericTag("input", 20, 4, 1, IOType::Input),
         numericTag("inputs", 30, 4, 3, IOType::Input),
         modbusTag("coils", TagType::Boolean, IOType::BiDir, 50, 3, {{"Modbus Objekt", "0"}, {"Bit Adresse", "0"}}),
         numericTag("marker", 500, 5)},
        {{"plc", tcpConnection(server->port())}});
    auto const deviceValues = [&] {
        return shows("scalar", TagValue(11.0)) && shows("array", TagValue(1.0), 0) &&
               shows("array", TagValue(2.0), 1) && shows("array", TagValue(3.0), 2) && shows("input", TagValue(21.0)) &&
               shows("inputs", TagValue(4.0), 0) && shows("inputs", TagValue(5.0), 1) &&
               shows("inputs", TagValue(6.0), 2) && shows("coils", TagValue(true), 0) &&
               shows("coils", TagValue(false), 1) && shows("coils", TagValue(true), 2);
    };
    ASSERT_TRUE(eventually(deviceValues));
    // Returns once two polls have read the device after everything written
    // so far was handled: the marker changes twice and is seen each time.
    std::uint16_t marker = 0;
    auto const passPolls = [&] {
        for (int i = 0; i < 2; ++i) {
            server->setHoldingRegisters(500, {++marker});
            ASSERT_TRUE(eventually([&] { return shows("marker", TagValue(static_cast<double>(marker))); }));
        }
    };
    auto const errorsSince = [&](std::size_t mark) {
        std::vector<std::string> errors;
        auto const updates = subscriber->updates();
        for (std::size_t i = mark; i < updates.size(); ++i) {
            for (auto const& element : updates[i].values) {
                if (element.state != TagState::OK)
                    errors.push_back(updates[i].id + "_" + std::to_string(element.index));
            }
        }
        return errors;
    };

    // Refused by the driver: Input tags are never written. Nothing changes,
    // the other elements of the array included.
    auto mark = subscriber->updates().size();
    write("input", TagValue(99.0));
    write("inputs", TagValue(99.0), 2);
    passPolls();
    EXPECT_TRUE(deviceValues());
    EXPECT_EQ(errorsSince(mark), std::vector<std::string>{});
    EXPECT_EQ(server->holdingRegisters(20, 1)[0], 21);
    EXPECT_EQ(server->holdingRegisters(32, 1)[0], 6);

    // Rejected by the device with exception 02: the tag shows the error, and
    // the next poll its unchanged value again.
    server->failWrites(0, 1);
    server->failWrites(12, 1);
    server->failWrites(52, 1);
    mark = subscriber->updates().size();
    write("scalar", TagValue(99.0));
    write("array", TagValue(99.0), 2);
    write("coils", TagValue(false), 2);
    ASSERT_TRUE(eventually([&] {
        auto const errors = errorsSince(mark);
        return std::ranges::count(errors, "scalar_0") > 0 && std::ranges::count(errors, "array_2") > 0 &&
               std::ranges::count(errors, "coils_2") > 0;
    }));
    passPolls();
    EXPECT_TRUE(deviceValues()) << "still in error after two polls";
    EXPECT_EQ(server->holdingRegisters(0, 1)[0], 11);
    EXPECT_EQ(server->holdingRegisters(12, 1)[0], 3);
    EXPECT_TRUE(server->coils(52, 1)[0]);

    // A write the device takes is read back as before; a number a front end
    // sends as text is written as the number.
    server->clearFailures();
    write("array", TagValue("42"), 2);
    ASSERT_TRUE(eventually([&] { return shows("array", TagValue(42.0), 2); }));
    EXPECT_TRUE(shows("array", TagValue(1.0), 0));
}

// A number a register cannot hold is refused with a line and never reaches
// the device as its low-order bits; the tag keeps showing the device's value.
TEST_F(ModbusPeerTest, ANumberTheRegisterCannotHoldIsRefusedAndTheDeviceKeepsItsValue) {
    auto server = ModbusTestServer::tcp();
    server->setHoldingRegisters(0, {11});
    server->setHoldingRegisters(10, {12});
    server->setHoldingRegisters(20, {0x4142});
    server->setHoldingRegisters(30, {0, 13});
    server->setHoldingRegisters(40, {0x41, 0x42});
    // Registers past the protocol's last address: never read, so never
    // written either. A text of two UTF-16 registers.
    auto const utf16 = modbusTag("utf16", TagType::String, IOType::BiDir, 40, 2,
                                 {{"Modbus Objekt", "3"}, {"Encoding", "2"}});
    startService({numericTag("int16", 0, 4), numericTag("uint16", 10, 5), numericTag("bytes", 20, 3, 2),
                  numericTag("uint32", 30, 7), numericTag("far", 65535, 7), utf16},
                 {{"plc", tcpConnection(server->port())}});
    ASSERT_TRUE(eventually([&] {
        return shows("int16", TagValue(11.0)) && shows("uint16", TagValue(12.0)) &&
               shows("bytes", TagValue(0x42 * 1.0), 0) && shows("uint32", TagValue(13.0));
    }));
    struct Refused {
        char const* id;
        double value;
        std::uint64_t index;
        char const* line;
    };
    Refused const refusals[] = {
        {"int16", 70000, 0, "driver-modbus: write refused: tag \"int16\" 70000 is outside -32768 to 32767"},
        {"int16", 131073, 0, "driver-modbus: write refused: tag \"int16\" 131073 is outside -32768 to 32767"},
        {"uint16", 65536, 0, "driver-modbus: write refused: tag \"uint16\" 65536 is outside 0 to 65535"},
        {"uint16", -1, 0, "driver-modbus: write refused: tag \"uint16\" -1 is outside 0 to 65535"},
        {"bytes", 256, 1, "driver-modbus: write refused: tag \"bytes\" 256 is outside 0 to 255"},
        {"uint32", 4294967297.0, 0, "driver-modbus: write refused: tag \"uint32\" 4294967297 is outside 0 to 4294967295"},
    };
    for (auto const& refused : refusals) write(refused.id, TagValue(refused.value), refused.index);
    for (auto const& refused : refusals) EXPECT_TRUE(log.waitFor(refused.line)) << refused.line;
    // Sent, these were answered as written: nothing went out, or a text cut
    // at the registers' end (two characters of two units each).
    write("far", TagValue(7.0));
    EXPECT_TRUE(log.waitFor(
        "driver-modbus: write refused: tag \"far\" Modbus address 65535 with 2 items is outside 0 to 65535"));
    write("utf16", TagValue("\U0001F600\U0001F600"));
    EXPECT_TRUE(
        log.waitFor("driver-modbus: write refused: tag \"utf16\" a text of 4 registers in its encoding is longer "
                    "than the tag's 2"));
    // Writes to the same tags that fit go out behind the refused ones.
    write("int16", TagValue(-32768.0));
    write("uint32", TagValue(4294967295.0));
    ASSERT_TRUE(eventually([&] {
        return shows("int16", TagValue(-32768.0)) && shows("uint32", TagValue(4294967295.0));
    }));
    EXPECT_EQ(server->holdingRegisters(10, 1)[0], 12);
    EXPECT_EQ(server->holdingRegisters(20, 1)[0], 0x4142);
    EXPECT_EQ(server->holdingRegisters(40, 2), (std::vector<std::uint16_t>{0x41, 0x42}));
    EXPECT_TRUE(shows("uint16", TagValue(12.0)));
    EXPECT_TRUE(shows("bytes", TagValue(0x41 * 1.0), 1));
}

TEST_F(ModbusPeerTest, AUnitThatTimesOutDelaysTheOthersOnItsLineByNoMoreThanItsOwnTimeout) {
    SerialLinePair line;
    auto server = ModbusTestServer::rtu(line.second().string(), 1);  // unit 2 never answers
    auto present = numericTag("present", 0, 5);
    auto absent = numericTag("absent", 0, 5);
    absent.driverParameters["Connection"] = "gone";
    startService({present, absent},
                 {{"plc", rtuConnection(line.first(), 1)}, {"gone", rtuConnection(line.first(), 2)}});
    ASSERT_TRUE(eventually([&] { return shows("present", TagValue(0.0)) && failed("absent"); }));

    // A request the absent unit leaves unanswered holds the line for
    // libmodbus's response time-out; the driver then drops that unit's link
    // and tries it again at its retry delay, while the present unit is read
    // in every poll. The line's requests show it in their order, however late
    // a loaded machine runs them: between two reads of the present unit the
    // absent one is asked once at most (a request sent again at once, or a
    // unit that held the line for several time-outs, would show as two in a
    // row). The present unit changes until the absent one was asked twice.
    server->clearRequests();
    auto const asked = [&](int unit) {
        auto const requests = server->requests();
        return std::count_if(requests.begin(), requests.end(),
                             [&](auto const& request) { return request.unitId == unit; });
    };
    for (std::uint16_t value = 1; value <= 4 || (asked(2) < 2 && value <= 200); ++value) {
        server->setHoldingRegisters(0, {value});
        ASSERT_TRUE(eventually([&] { return shows("present", TagValue(static_cast<double>(value))); })) << value;
    }
    EXPECT_TRUE(failed("absent"));
    ASSERT_GE(asked(2), 2) << "the absent unit was not asked: nothing waited for it";
    auto const requests = server->requests();
    std::string units;
    for (auto const& request : requests) units += std::to_string(request.unitId);
    EXPECT_EQ(units.find("22"), std::string::npos) << "the units asked, in order: " << units;
}

// A flood of web connections leaves no number below 1024 free; libmodbus
// waits on its descriptors with select(), which aborts the process for a
// higher one. The driver's connections keep to the numbers the program
// reserves at its start, through a first connect and a reconnect, over TCP
// and over a serial line.
TEST_F(ModbusPeerTest, ConnectsAndReconnectsWhileNoDescriptorBelow1024IsFree) {
    ASSERT_GE(LowDescriptors::reserve(8), 8u);
    auto tcp = ModbusTestServer::tcp();
    SerialLinePair line;
    auto rtu = ModbusTestServer::rtu(line.second().string(), 2);
    tcp->setHoldingRegisters(0, {11});
    rtu->setHoldingRegisters(0, {22});
    auto viaTcp = numericTag("viaTcp", 0, 5);
    auto viaRtu = numericTag("viaRtu", 0, 5);
    viaRtu.driverParameters["Connection"] = "line";

    Testing::DescriptorFlood flood;
    ASSERT_TRUE(flood.ok()) << flood.reason();
    startService({viaTcp, viaRtu}, {{"plc", tcpConnection(tcp->port())}, {"line", rtuConnection(line.first(), 2)}});
    ASSERT_TRUE(eventually([&] { return shows("viaTcp", TagValue(11.0)) && shows("viaRtu", TagValue(22.0)); }))
        << log.dump();

    tcp->stop();
    ASSERT_TRUE(eventually([&] { return failed("viaTcp"); }));
    tcp->setHoldingRegisters(0, {12});
    tcp->start();
    rtu->setHoldingRegisters(0, {23});
    ASSERT_TRUE(eventually([&] { return shows("viaTcp", TagValue(12.0)) && shows("viaRtu", TagValue(23.0)); }))
        << log.dump();
}

}  // namespace OstrelIot

namespace OstrelIot {

namespace {

bool isWriteRequest(ModbusTestServer::Request const& request) {
    return request.function == 0x06 || request.function == 0x10;
}

}  // namespace

// A device with many read requests per cycle: a write queued while the
// driver waits for one of them is the next request on the link, before the
// rest of the cycle; writes to one tag keep their order. Held at the last
// read of a cycle, the write still goes out next, before the next cycle.
TEST_F(ModbusPeerTest, AQueuedWriteIsTheNextRequestOnTheLinkNotAfterTheReadCycle) {
    constexpr int groupCount = 50;
    constexpr int spacing = 200;  // more than one request can read: one request per tag
    auto server = ModbusTestServer::tcp();
    std::vector<TagDefinition> definitions;
    for (int group = 0; group < groupCount; ++group) {
        definitions.push_back(numericTag("t" + std::to_string(group), group * spacing, 4));
    }
    startService(definitions, {{"plc", tcpConnection(server->port())}});
    ASSERT_TRUE(eventually([&] {
        return std::ranges::count_if(server->requests(),
                                     [](auto const& request) { return request.function == 0x03; }) >= groupCount;
    }));

    struct Case {
        int heldGroup;
        std::uint16_t value;
    };
    for (auto const [heldGroup, value] : {Case{10, 4242}, Case{groupCount - 1, 4343}}) {
        SCOPED_TRACE("read held at group " + std::to_string(heldGroup));
        int const heldAddress = heldGroup * spacing;
        int const writtenAddress = 40 * spacing;
        server->clearRequests();
        server->holdReads(heldAddress, 1);
        ASSERT_TRUE(eventually([&] { return server->heldReads() == 1; }));
        // The driver waits for the held reply now: these are queued in the
        // middle of its cycle.
        write("t40", TagValue(static_cast<double>(value - 1)));
        write("t40", TagValue(static_cast<double>(value)));
        write("t5", TagValue(static_cast<double>(value)));
        server->releaseHeldReads();
        auto const firstWrite = [&] {
            auto const requests = server->requests();
            return static_cast<std::size_t>(std::ranges::find_if(requests, isWriteRequest) - requests.begin());
        };
        ASSERT_TRUE(eventually([&] {
            return server->holdingRegisters(5 * spacing, 1)[0] == value && server->requests().size() > firstWrite() + 3;
        }));
        auto const requests = server->requests();
        auto const first = firstWrite();
        ASSERT_GE(first, 1u);
        EXPECT_EQ(requests[first - 1].function, 0x03);
        EXPECT_EQ(requests[first - 1].address, heldAddress);
        EXPECT_EQ(requests[first].address, writtenAddress);
        EXPECT_TRUE(isWriteRequest(requests[first + 1]) && requests[first + 1].address == writtenAddress);
        EXPECT_TRUE(isWriteRequest(requests[first + 2]) && requests[first + 2].address == 5 * spacing);
        EXPECT_EQ(server->holdingRegisters(writtenAddress, 1)[0], value);
        // The reads carry on where they were: the rest of this cycle, or the
        // next one.
        int const nextGroup = (heldGroup + 1) % groupCount;
        EXPECT_EQ(requests[first + 3].function, 0x03);
        EXPECT_EQ(requests[first + 3].address, nextGroup * spacing);
        EXPECT_EQ(std::ranges::count_if(requests, isWriteRequest), 3);
    }
}

// A write that finds its device's link broken reconnects it at once and
// goes out on the new link; the writes queued behind it follow it there. All
// of it while another device holds its own connection's read: a device that
// keeps the driver waiting holds up no other device's writes or reads.
TEST_F(ModbusPeerTest, AWriteThatFindsItsLinkBrokenGoesOutOnTheNewLinkWhileAnotherDeviceWaits) {
    constexpr int groupCount = 20;
    constexpr int spacing = 200;
    auto plant = ModbusTestServer::tcp();
    auto other = ModbusTestServer::tcp();
    std::vector<TagDefinition> definitions;
    for (int group = 0; group < groupCount; ++group) {
        definitions.push_back(numericTag("t" + std::to_string(group), group * spacing, 4));
    }
    auto onOther = numericTag("b", 7, 4);
    onOther.driverParameters["Connection"] = "other";
    definitions.push_back(onOther);
    startService(definitions, {{"plc", tcpConnection(plant->port())}, {"other", tcpConnection(other->port())}});
    plant->setHoldingRegisters(0, {11});
    other->setHoldingRegisters(7, {22});
    ASSERT_TRUE(eventually([&] { return shows("t0", TagValue(11.0)) && shows("b", TagValue(22.0)); }));

    plant->holdReads(10 * spacing, 1);
    ASSERT_TRUE(eventually([&] { return plant->heldReads() == 1; }));
    // The device drops the driver's link while the driver waits on the plant.
    other->dropConnections();
    write("b", TagValue(33.0));
    write("b", TagValue(44.0));
    ASSERT_TRUE(eventually([&] { return other->holdingRegisters(7, 1)[0] == 44; })) << log.dump();
    other->setHoldingRegisters(7, {55});
    ASSERT_TRUE(eventually([&] { return shows("b", TagValue(55.0)); }));
    EXPECT_EQ(plant->heldReads(), 1);

    plant->releaseHeldReads();
    plant->setHoldingRegisters(0, {12});
    EXPECT_TRUE(eventually([&] { return shows("t0", TagValue(12.0)) && shows("b", TagValue(55.0)); }));
}

}  // namespace OstrelIot

namespace OstrelIot {

// The driver plans from the definitions it shares with the rest of the
// process: a changed definition must still reach its plan and its writes,
// and planning must leave the shared definitions as they were published.
TEST_F(ModbusPeerTest, AChangedAddressReachesTheReadPlanAndTheWritesAndThePublishedDefinitionsStayAsTheyWere) {
    auto server = ModbusTestServer::tcp();
    server->setHoldingRegisters(0, {11});
    server->setHoldingRegisters(100, {22});
    std::vector<TagDefinition> definitions{numericTag("2_1", 0, 4), numericTag("2_2", 1, 4)};
    startService(definitions, {{"plc", tcpConnection(server->port())}});
    ASSERT_TRUE(eventually([&] { return shows("2_1", TagValue(11.0)); }));

    definitions[0].driverParameters.insert_or_assign("Address", "100");
    store->publish(definitions);
    ASSERT_TRUE(eventually([&] { return shows("2_1", TagValue(22.0)); }));
    write("2_1", TagValue(33.0));
    ASSERT_TRUE(eventually([&] { return server->holdingRegisters(100, 1)[0] == 33; }));
    EXPECT_EQ(server->holdingRegisters(0, 1)[0], 11);

    auto const published = store->getTagDefinitions();
    ASSERT_EQ(published.size(), definitions.size());
    for (std::size_t i = 0; i < published.size(); ++i) {
        EXPECT_EQ(published[i].driverParameters, definitions[i].driverParameters) << published[i].id;
    }
}

}  // namespace OstrelIot

namespace OstrelIot {

// A device that sent one reply twice: the copy waits on the link and would
// be read as the reply to the next request, and so on for ever. The link is
// cleared before each request (and, should a copy arrive late, renewed), so
// the device's values and writes are right again from the next request on.
TEST_F(ModbusPeerTest, AReplySentTwiceLeavesTheLinkInStepForTheNextRequests) {
    auto server = ModbusTestServer::tcp();
    server->setHoldingRegisters(0, {11});
    server->setHoldingRegisters(200, {21});
    startService({numericTag("t", 0, 4), numericTag("u", 200, 4), numericTag("out", 300, 4, 1, IOType::Output)},
                 {{"plc", tcpConnection(server->port())}});
    ASSERT_TRUE(eventually([&] { return shows("t", TagValue(11.0)) && shows("u", TagValue(21.0)); }));

    for (std::uint16_t round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        server->clearRequests();
        server->doubleReplies(1);
        // Two requests after the doubled one have been answered.
        ASSERT_TRUE(eventually([&] { return server->requests().size() >= 3; }));
        server->setHoldingRegisters(0, {static_cast<std::uint16_t>(11 + round)});
        server->setHoldingRegisters(200, {static_cast<std::uint16_t>(21 + round)});
        ASSERT_TRUE(eventually([&] {
            return shows("t", TagValue(11.0 + round)) && shows("u", TagValue(21.0 + round));
        })) << log.dump();
        // An Output tag shows a write once the device confirmed it.
        write("out", TagValue(40.0 + round));
        ASSERT_TRUE(eventually([&] { return shows("out", TagValue(40.0 + round)); })) << log.dump();
        EXPECT_EQ(server->holdingRegisters(300, 1)[0], 40 + round);
    }
}

// An Output tag is never read: its link up, it shows OK without a value
// (not the error the tag cache gives a tag before its driver reports, which
// it once kept until its first write), a write's value once written, the
// error while the device is gone, and OK without a value again once the
// device is back. So does an Output tag defined while the link is up.
TEST_F(ModbusPeerTest, AnOutputTagShowsOkWithoutValueWhileItsDeviceIsReachable) {
    auto const patience = std::chrono::seconds(30);
    auto server = ModbusTestServer::tcp();
    server->setHoldingRegisters(0, {11});
    auto const coil = modbusTag("coil", TagType::Boolean, IOType::Output, 1, 1, {{"Modbus Objekt", "0"}, {"Bit Adresse", "0"}});
    std::vector<TagDefinition> definitions{numericTag("t", 0, 4), coil, numericTag("outs", 300, 4, 3, IOType::Output)};
    startService(definitions, {{"plc", tcpConnection(server->port())}});
    auto const withoutValue = [&](std::string const& id, std::uint32_t index = 0) {
        auto const element = latest(id, index);
        return element && element->state == TagState::OK && !element->value.hasValue;
    };
    auto const outputsWithoutValue = [&](std::vector<std::string> const& ids) {
        return std::all_of(ids.begin(), ids.end(), [&](std::string const& id) {
            auto const elements = id == "outs" ? 3u : 1u;
            for (std::uint32_t index = 0; index < elements; ++index) {
                if (!withoutValue(id, index)) return false;
            }
            return true;
        });
    };
    ASSERT_TRUE(eventually([&] { return shows("t", TagValue(11.0)) && outputsWithoutValue({"coil", "outs"}); }, patience))
        << log.dump();

    write("coil", TagValue(true));
    write("outs", TagValue(9.0), 1);
    ASSERT_TRUE(eventually([&] { return shows("coil", TagValue(true)) && shows("outs", TagValue(9.0), 1); }, patience))
        << log.dump();
    EXPECT_TRUE(server->coils(1, 1)[0]);
    EXPECT_TRUE(withoutValue("outs", 0) && withoutValue("outs", 2));

    // Defined while the link is up; the written ones keep what was written.
    definitions.push_back(numericTag("later", 310, 4, 1, IOType::Output));
    store->publish(definitions);
    ASSERT_TRUE(eventually([&] { return withoutValue("later"); }, patience)) << log.dump();
    EXPECT_TRUE(shows("coil", TagValue(true)) && shows("outs", TagValue(9.0), 1));

    server->stop();
    ASSERT_TRUE(eventually([&] { return failed("t") && failed("coil") && failed("outs") && failed("later"); }, patience))
        << log.dump();
    server->start();
    ASSERT_TRUE(eventually([&] { return shows("t", TagValue(11.0)) && outputsWithoutValue({"coil", "outs", "later"}); },
                           patience))
        << log.dump();
}

// A connection whose tags are all written only sends nothing between two
// writes. It still notices its device go (a link the device closed, or one
// it dropped while the device keeps listening): its tags show the error,
// the line says so, and the link is made again, the tags OK without a value
// once more; a write then reaches the device.
TEST_F(ModbusPeerTest, AConnectionOfOutputTagsOnlyNoticesItsDeviceGoneWithoutAWrite) {
    auto const patience = std::chrono::seconds(30);
    auto server = ModbusTestServer::tcp();
    startService({numericTag("out", 7, 4, 2, IOType::Output),
                  modbusTag("coil", TagType::Boolean, IOType::Output, 3, 1, {{"Modbus Objekt", "0"}, {"Bit Adresse", "0"}})},
                 {{"plc", tcpConnection(server->port())}});
    auto const withoutValue = [&](std::string const& id) {
        auto const element = latest(id);
        return element && element->state == TagState::OK && !element->value.hasValue;
    };
    ASSERT_TRUE(eventually([&] { return withoutValue("out") && withoutValue("coil"); }, patience)) << log.dump();

    struct Case {
        char const* how;
        std::function<void()> go;
        std::function<void()> back;
    };
    for (auto const& [how, go, back] : std::vector<Case>{
             {"the device stops", [&] { server->stop(); }, [&] { server->start(); }},
             {"the device drops the link and keeps listening", [&] { server->dropConnections(); }, [] {}},
         }) {
        SCOPED_TRACE(how);
        log.clear();
        go();
        EXPECT_TRUE(log.waitFor("lost connection plc", patience)) << log.dump();
        if (std::string(how) == "the device stops") {
            EXPECT_TRUE(eventually([&] { return failed("out") && failed("out", 1) && failed("coil"); }, patience))
                << log.dump();
        }
        back();
        ASSERT_TRUE(log.waitFor("Connected with plc", patience)) << log.dump();
        ASSERT_TRUE(eventually([&] { return withoutValue("out") && withoutValue("coil"); }, patience)) << log.dump();
    }
    write("out", TagValue(513.0), 1);
    EXPECT_TRUE(eventually([&] { return server->holdingRegisters(8, 1)[0] == 513; }, patience)) << log.dump();
}

// A float register that holds NaN or an infinity holds no value the tag can
// show: the element shows an error (not OK without a value, nor the range's
// end as a reading), a line says so once while it lasts, and the next number
// is OK again.
TEST_F(ModbusPeerTest, AFloatThatIsNoNumberShowsAnErrorAndALineUntilTheDeviceHasANumberAgain) {
    auto const patience = std::chrono::seconds(30);
    auto server = ModbusTestServer::tcp();
    auto ranged = numericTag("ranged", 10, 8, 1, IOType::Input);
    ranged.numericValue = TagDefinitionNumericValues{0, 100, 0, 100, 1};
    startService({numericTag("plain", 0, 8, 1, IOType::Input), ranged, numericTag("array", 20, 8, 2, IOType::Input)},
                 {{"plc", tcpConnection(server->port())}});
    auto const error = [&](std::string const& id, std::uint32_t index = 0) {
        auto const element = latest(id, index);
        return element && element->state == TagState::INTERNAL_ERROR;
    };
    struct Case {
        char const* name;
        std::uint16_t high;
        char const* line;
    };
    for (auto const& [name, high, line] : std::vector<Case>{
             {"NaN", 0x7FC0, "the device sent NaN for element 0 of tag \"plain\""},
             {"+Inf", 0x7F80, "the device sent +Inf for element 0 of tag \"plain\""},
             {"-Inf", 0xFF80, "the device sent -Inf for element 0 of tag \"plain\""},
         }) {
        SCOPED_TRACE(name);
        // 2.5, then the value that is none; the array's second element keeps its number.
        for (int address : {0, 10, 20}) server->setHoldingRegisters(address, {0x4020, 0x0000});
        server->setHoldingRegisters(22, {0x4020, 0x0000});
        ASSERT_TRUE(eventually([&] {
            return shows("plain", TagValue(2.5)) && shows("ranged", TagValue(2.5)) && shows("array", TagValue(2.5), 0) &&
                   shows("array", TagValue(2.5), 1);
        }, patience)) << log.dump();
        log.clear();
        for (int address : {0, 10, 20}) server->setHoldingRegisters(address, {high, 0x0000});
        ASSERT_TRUE(eventually([&] { return error("plain") && error("ranged") && error("array", 0); }, patience))
            << log.dump();
        EXPECT_TRUE(shows("array", TagValue(2.5), 1));
        EXPECT_TRUE(log.waitFor(line, patience)) << log.dump();
        for (auto const& update : subscriber->updates()) {
            for (auto const& element : update.values) {
                if (element.state == TagState::OK) continue;
                EXPECT_TRUE(element.value == TagValue(0.0)) << update.id << " " << element.value.toString();
            }
        }
        // Said once while it lasts.
        server->setHoldingRegisters(0, {high, 0x0001});
        server->setHoldingRegisters(22, {0x4060, 0x0000});  // 3.5
        ASSERT_TRUE(eventually([&] { return shows("array", TagValue(3.5), 1); }, patience)) << log.dump();
        EXPECT_EQ(log.count("of tag \"plain\""), 1u) << log.dump();
    }
}

// A device without the registers between the tags refuses their block read
// with "illegal data address": the tags are then read one by one, from the
// next poll on and for good (the block is not asked for again), so that
// every tag the device has shows its value and only the one it lacks the
// error.
TEST_F(ModbusPeerTest, ABlockReadTheDeviceRefusesForItsGapsIsSplitIntoTheTagsOnce) {
    auto const patience = std::chrono::seconds(30);
    auto server = ModbusTestServer::tcp();
    server->setHoldingRegisters(0, {100});
    server->setHoldingRegisters(20, {120});
    server->setHoldingRegisters(40, {140});
    server->failReads(5, 10);  // registers 5 to 14 are not the device's
    startService({numericTag("a", 0, 4), numericTag("gap", 10, 4), numericTag("b", 20, 4), numericTag("c", 40, 4)},
                 {{"plc", tcpConnection(server->port())}});
    ASSERT_TRUE(eventually([&] {
        return shows("a", TagValue(100.0)) && shows("b", TagValue(120.0)) && shows("c", TagValue(140.0)) &&
               failed("gap");
    }, patience)) << log.dump();
    EXPECT_TRUE(log.contains("refused registers 0 to 40 as one read: their 4 tags are read one by one")) << log.dump();
    // Some polls later the block is still not asked for.
    server->clearRequests();
    server->setHoldingRegisters(40, {141});
    ASSERT_TRUE(eventually([&] { return shows("c", TagValue(141.0)); }, patience)) << log.dump();
    server->setHoldingRegisters(40, {142});
    ASSERT_TRUE(eventually([&] { return shows("c", TagValue(142.0)); }, patience)) << log.dump();
    for (auto const& request : server->requests()) {
        EXPECT_EQ(request.count, 1) << "a read of " << request.count << " registers from " << request.address;
    }
    EXPECT_EQ(log.count("as one read"), 1u) << log.dump();
}

// A device that trickles its reply a byte at a time, each byte within
// libmodbus's time-out between bytes: the connection's response time-out
// bounds the whole reply, so the device counts as lost, and is read again
// once it answers in time.
TEST_F(ModbusPeerTest, AReplyThatTricklesInPastTheResponseTimeOutLosesTheConnection) {
    auto server = ModbusTestServer::tcp();
    server->setHoldingRegisters(0, {11});
    startService({numericTag("t", 0, 4)}, {{"plc", tcpConnection(server->port())}});
    ASSERT_TRUE(eventually([&] { return shows("t", TagValue(11.0)); }));

    server->trickleReplies(std::chrono::milliseconds(300));
    ASSERT_TRUE(eventually([&] { return failed("t"); })) << log.dump();
    EXPECT_TRUE(log.contains("driver-modbus: lost connection plc"));

    server->trickleReplies(std::chrono::milliseconds(0));
    server->setHoldingRegisters(0, {12});
    EXPECT_TRUE(eventually([&] { return shows("t", TagValue(12.0)); })) << log.dump();
}

// A device that trickles one long reply (29 bytes, 0.4 s apart: about 12 s)
// keeps neither another device's values and writes nor the stop of the
// driver waiting: each happens while that one reply is still trickling in.
TEST_F(ModbusPeerTest, ATricklingDeviceHoldsUpNeitherTheOtherDevicesNorTheStop) {
    auto healthy = ModbusTestServer::tcp();
    auto trickling = ModbusTestServer::tcp();
    healthy->setHoldingRegisters(0, {11});
    trickling->setHoldingRegisters(0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    auto slow = numericTag("slow", 0, 4, 10);
    slow.driverParameters["Connection"] = "slow";
    startService({numericTag("h", 0, 4), slow},
                 {{"plc", tcpConnection(healthy->port())}, {"slow", tcpConnection(trickling->port())}});
    ASSERT_TRUE(eventually([&] { return shows("h", TagValue(11.0)) && shows("slow", TagValue(10.0), 9); }));

    trickling->trickleReplies(std::chrono::milliseconds(400));
    ASSERT_TRUE(eventually([&] { return trickling->trickling(); }));
    healthy->setHoldingRegisters(0, {12});
    ASSERT_TRUE(eventually([&] { return shows("h", TagValue(12.0)); }));
    EXPECT_TRUE(trickling->trickling()) << "the healthy device's value waited for the trickling reply";
    write("h", TagValue(13.0));
    ASSERT_TRUE(eventually([&] { return healthy->holdingRegisters(0, 1)[0] == 13; }));
    EXPECT_TRUE(trickling->trickling()) << "the healthy device's write waited for the trickling reply";

    service->stop();
    EXPECT_TRUE(trickling->trickling()) << "the stop waited for the trickling reply";
}

// A device slower than the response time-out drops its link on every poll:
// its "lost connection" and "Connected with" lines keep to the budget of
// repeated lines instead of two per poll for as long as it is slow.
TEST_F(ModbusPeerTest, ADeviceSlowerThanTheTimeOutLogsItsLostLinkWithinABudget) {
    auto server = ModbusTestServer::tcp();
    startService({numericTag("t", 0, 4)}, {{"plc", tcpConnection(server->port())}});
    ASSERT_TRUE(eventually([&] { return shows("t", TagValue(0.0)); }));

    server->clearRequests();
    server->delayReplies(std::chrono::milliseconds(600));
    constexpr std::size_t slowRequests = LogRepeatLimiter::MAX_LINES + 3;
    // A link lost right after its connect is made again every 3 s.
    ASSERT_TRUE(eventually([&] { return server->requests().size() >= slowRequests; }, std::chrono::seconds(90)));
    // Each request timed out: one loss and one reconnect apiece.
    ASSERT_TRUE(log.waitFor("driver-modbus: lost connection plc"));
    EXPECT_LE(log.count("driver-modbus: lost connection plc"), LogRepeatLimiter::MAX_LINES);
    EXPECT_LE(log.count("driver-modbus: Connected with plc"), LogRepeatLimiter::MAX_LINES);
    EXPECT_TRUE(failed("t"));
}

// A tag whose registers do not lie within the addresses 0 to 65535 is left
// out of the plan with one line; the tags beside it are read in their group.
TEST_F(ModbusPeerTest, ATagOutsideTheAddressesIsRefusedAloneAndItsNeighboursAreRead) {
    auto server = ModbusTestServer::tcp();
    server->setHoldingRegisters(65530, {1});
    server->setHoldingRegisters(65534, {2});
    startService({numericTag("a", 65530, 4), numericTag("b", 65534, 5), numericTag("past", 65535, 6),
                  numericTag("far", 70000, 4), numericTag("negative", -3, 4)},
                 {{"plc", tcpConnection(server->port())}});
    ASSERT_TRUE(eventually([&] { return shows("a", TagValue(1.0)) && shows("b", TagValue(2.0)); })) << log.dump();
    EXPECT_TRUE(failed("past") && failed("far") && failed("negative"));
    // Planned again after every connect, said once.
    EXPECT_EQ(log.count("driver-modbus: tag past is not read: Modbus address 65535 with 2 items is outside 0 to 65535"),
              1u)
        << log.dump();
    EXPECT_EQ(log.count("driver-modbus: tag far is not read"), 1u);
    EXPECT_EQ(log.count("driver-modbus: tag negative is not read"), 1u);
    EXPECT_EQ(log.count("couldn't read registers"), 0u) << log.dump();
}

// A tag the driver cannot read (a "Datentype" it does not know, an array
// larger than one request, a number parameter that is not a whole decimal
// number in its range) is refused alone with one line naming it, at the
// start and when it is added later: the other tags are still read, and
// their values move with the device's, never held at the last one as OK.
TEST_F(ModbusPeerTest, ATagTheDriverCannotReadIsRefusedAloneAndTheOthersGoOnBeingRead) {
    auto server = ModbusTestServer::tcp();
    server->setHoldingRegisters(0, {11});
    server->setHoldingRegisters(10, {0x0100});  // register 10's bit 8; 16 holds 0
    server->setHoldingRegisters(16, {0});
    auto const withParameter = [](TagDefinition definition, std::string const& key, std::string const& value) {
        definition.driverParameters.insert_or_assign(key, value);
        return definition;
    };
    auto bit = modbusTag("bit", TagType::Boolean, IOType::Input, 10, 1, {{"Modbus Objekt", "3"}, {"Bit Adresse", "8"}});
    std::vector<TagDefinition> definitions{
        numericTag("good", 0, 4, 1, IOType::Input),
        bit,
        withParameter(numericTag("type99", 40, 5), "Datentype", "99"),
        numericTag("array126", 1000, 5, 126),
        withParameter(numericTag("hex", 0, 5), "Address", "0x10"),
        withParameter(numericTag("type5x", 0, 5), "Datentype", "5x"),
        withParameter(bit, "Bit Adresse", "8x"),
    };
    definitions.back().id = definitions.back().name = "bit8x";
    startService(definitions, {{"plc", tcpConnection(server->port())}});
    ASSERT_TRUE(eventually([&] { return shows("good", TagValue(11.0)) && shows("bit", TagValue(true)); }))
        << log.dump();
    for (auto const* id : {"type99", "array126", "hex", "type5x", "bit8x"}) {
        EXPECT_TRUE(eventually([&] { return failed(id); })) << id;
    }
    EXPECT_TRUE(log.waitFor("driver-modbus: tag type99 is not read: \"Datentype\" \"99\" is not a whole number from 0 "
                            "to 9"))
        << log.dump();
    EXPECT_TRUE(log.waitFor("driver-modbus: tag array126 is not read: Illegal variable size! It takes 126 registers"));
    EXPECT_TRUE(log.waitFor("driver-modbus: tag hex is not read: \"Address\" \"0x10\" is not a whole number"));
    EXPECT_EQ(log.count("couldn't register tag definitions"), 0u) << log.dump();

    // The device's values move on, and so do the tags.
    server->setHoldingRegisters(0, {12});
    ASSERT_TRUE(eventually([&] { return shows("good", TagValue(12.0)); })) << log.dump();

    // A tag added while the driver runs is refused alone, too; a valid one
    // added with it is read.
    server->setHoldingRegisters(50, {1050});
    definitions.push_back(withParameter(numericTag("later99", 44, 5), "Datentype", "99"));
    definitions.push_back(numericTag("valid50", 50, 5, 1, IOType::Input));
    store->publish(definitions);
    server->setHoldingRegisters(0, {13});
    ASSERT_TRUE(eventually([&] { return shows("good", TagValue(13.0)) && shows("valid50", TagValue(1050.0)); }))
        << log.dump();
    EXPECT_TRUE(eventually([&] { return failed("later99"); }));
    EXPECT_EQ(log.count("couldn't register tag definitions"), 0u) << log.dump();
    // Said once each, though planned again since.
    EXPECT_EQ(log.count("driver-modbus: tag type99 is not read"), 1u) << log.dump();
}

// Texts are decoded whole: a byte Windows-1252 leaves undefined and a lone
// UTF-16 surrogate each show as U+FFFD, and the characters after them stay.
TEST_F(ModbusPeerTest, ATextWithAByteOrUnitItsEncodingLacksIsShownWholeWithAReplacementCharacter) {
    auto server = ModbusTestServer::tcp();
    server->setHoldingRegisters(330, {0x4241, 0x8143, 0x4544, 0x0000});  // "ABC" 0x81 "DE"
    server->setHoldingRegisters(300, {0x8181, 0x0041});
    server->setHoldingRegisters(310, {0xD800, 0x0041, 0xDFFF, 0x0000});
    auto const textTag = [](std::string id, int address, std::string const& encoding) {
        auto definition = modbusTag(std::move(id), TagType::String, IOType::Input, address, 8,
                                    {{"Modbus Objekt", "3"}, {"Encoding", encoding}});
        definition.stringValue = TagDefinitionStringValues{0, 8};
        return definition;
    };
    startService({textTag("one81", 330, "1"), textTag("first81", 300, "1"), textTag("utf16", 310, "2")},
                 {{"plc", tcpConnection(server->port())}});
    std::string const replacement = "\xEF\xBF\xBD";
    ASSERT_TRUE(eventually([&] {
        return shows("one81", TagValue("ABC" + replacement + "DE")) &&
               shows("first81", TagValue(replacement + replacement + "A")) &&
               shows("utf16", TagValue(replacement + "A" + replacement));
    })) << log.dump();
}

// A write the device refuses, and one that finds no link to its device, is
// said in the log: the writer's screen shows only the value it had.
TEST_F(ModbusPeerTest, AWriteTheDeviceRefusesOrThatFindsNoLinkIsLogged) {
    auto server = ModbusTestServer::tcp();
    startService({numericTag("t", 0, 4)}, {{"plc", tcpConnection(server->port())}});
    ASSERT_TRUE(eventually([&] { return shows("t", TagValue(0.0)); }));

    server->failWrites(0, 1);
    write("t", TagValue(5.0));
    ASSERT_TRUE(log.waitFor("driver-modbus: Couldn't write tag t. Couldn't write number.")) << log.dump();

    server->stop();
    ASSERT_TRUE(log.waitFor("driver-modbus: lost connection plc")) << log.dump();
    write("t", TagValue(6.0));
    ASSERT_TRUE(log.waitFor("driver-modbus: Couldn't write tag t. Not connected with plc")) << log.dump();
}

// A device that takes the connection but drops it at its first request is
// reconnected at once the first time, then once per retry delay, not at
// every poll.
TEST_F(ModbusPeerTest, ADeviceThatDropsEveryRequestIsReconnectedOncePerRetryDelay) {
    auto server = ModbusTestServer::tcp();
    startService({numericTag("t", 0, 4)}, {{"plc", tcpConnection(server->port())}});
    ASSERT_TRUE(eventually([&] { return shows("t", TagValue(0.0)); }));

    server->clearRequests();
    server->dropEveryRequest(true);
    // One request per connection.
    ASSERT_TRUE(eventually([&] { return server->requests().size() >= 4; }, std::chrono::seconds(60)));
    auto const requests = server->requests();
    // Each reconnect waits the retry delay after the loss, which came after
    // the request that caused it.
    for (std::size_t i = 2; i < 4; ++i) {
        EXPECT_GE(requests[i].at - requests[i - 1].at, std::chrono::milliseconds(3000)) << "request " << i;
    }
    EXPECT_EQ(log.count("driver-modbus: lost plc again right after its reconnect: reconnects every 3000 ms"), 1u)
        << log.dump();
    EXPECT_TRUE(failed("t"));

    // A device that holds its links again is read again.
    server->dropEveryRequest(false);
    server->setHoldingRegisters(0, {7});
    ASSERT_TRUE(eventually([&] { return shows("t", TagValue(7.0)); }));
}

// A gateway that answers for another unit than the one asked: its reply is
// no value of this device. The link is renewed with a line that says why,
// and the tag shows the error until the right unit answers again.
TEST_F(ModbusPeerTest, AReplyFromAnotherUnitIsNoValueAndRenewsTheLink) {
    auto server = ModbusTestServer::tcp();
    server->setHoldingRegisters(0, {5});
    startService({numericTag("t", 0, 4)}, {{"plc", tcpConnection(server->port(), 1)}});
    ASSERT_TRUE(eventually([&] { return shows("t", TagValue(5.0)); }));

    server->replyAsUnit(2);
    server->setHoldingRegisters(0, {6});
    ASSERT_TRUE(eventually([&] { return failed("t"); })) << log.dump();
    ASSERT_TRUE(
        log.waitFor("driver-modbus: dropped the link to plc: Couldn't read number. Response not from requested slave"))
        << log.dump();
    server->replyAsUnit(std::nullopt);
    ASSERT_TRUE(eventually([&] { return shows("t", TagValue(6.0)); })) << log.dump();
    // Only the right unit's reply was taken: 6 is shown once, after the
    // mode ended, and never as a value of unit 2 before it.
    std::size_t shown = 0;
    for (auto const& update : subscriber->updates()) {
        if (update.id != "t") continue;
        for (auto const& element : update.values) {
            if (element.state == TagState::OK && element.value == TagValue(6.0)) ++shown;
        }
    }
    EXPECT_EQ(shown, 1u);
}

}  // namespace OstrelIot

namespace OstrelIot {
namespace {

// A device that never answers the connect: a loopback listener whose queue
// of connections is full drops the handshake of the next one, which then
// waits for its response time-out (here 30 s, so that only the interrupt can
// end it soon). The interrupt, as a stop gives it from another thread, ends
// the wait at once, and every later connect of the same functions too.
TEST(ModbusConnect, AnInterruptEndsAConnectWaitingForADeviceThatNeverAnswers) {
    int const listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    std::shared_ptr<void> const closeListener(nullptr, [listener](void*) { ::close(listener); });
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    // One connection waits in the queue, never accepted: the queue is full.
    int const queued = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::shared_ptr<void> const closeQueued(nullptr, [queued](void*) { ::close(queued); });
    ASSERT_EQ(::connect(queued, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    DriverModbus::LibmodbusFunctions functions;
    auto const context = functions.modbus_new_tcp_pi("127.0.0.1", std::to_string(ntohs(address.sin_port)));
    ASSERT_TRUE(context);
    ::modbus_set_response_timeout(context.get(), 30, 0);
    auto connecting = std::async(std::launch::async, [&] { return functions.modbus_connect(context); });
    EXPECT_EQ(connecting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
        << "the connect did not wait: the listener took it";
    auto const interrupted = Clock::now();
    functions.interrupt(context);
    ASSERT_EQ(connecting.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto const took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - interrupted);
    std::cout << "the interrupted connect returned after " << took.count() << " ms\n";
    EXPECT_EQ(connecting.get(), -1);
    // Far below the 30 s it would have waited; the rest is a loaded machine.
    EXPECT_LT(took, std::chrono::seconds(5));

    auto const again = Clock::now();
    EXPECT_EQ(functions.modbus_connect(context), -1);
    EXPECT_LT(Clock::now() - again, std::chrono::seconds(5));
}

}  // namespace
}  // namespace OstrelIot
