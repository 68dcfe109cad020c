/*
 * Drives a ModbusDriver against a recording fake of the libmodbus functions and checks what it
 * reads, writes, logs and reports. The fixture wires the driver to one shared fake, one logger and
 * a listener that stores tag messages under a mutex. A case usually presets registers, starts the
 * driver with tags and a connection, then waits with eventually() for a message, a register value
 * or a log line, since the driver works on its own thread. Counts taken from the fake or the
 * logger are cumulative, so cases clear them or compare with an earlier count. The last case only
 * asks refusedWrite and starts nothing.
 */
#include "ostrel/testing/DriverTestSupport.hpp"
#include "FakeLibmodbusFunctions.hpp"

#include "ModbusDriver.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <limits>
#include <optional>

using namespace OstrelIot::DriverModbus;
using OstrelIot::DriverModbus::Testing::FakeLibmodbusFunctions;
using OstrelIot::DriverTesting::eventually;
using OstrelIot::DriverTesting::RecordingLogger;
using namespace std::chrono_literals;

namespace {

// Entries in changes overwrite a default or add a key, but cannot remove one. A case that needs a
// missing parameter erases it from the returned map.
DriverParameters tcpConnection(std::map<std::string, std::string> changes = {}) {
    DriverParameters parameters{
        {"HostAddress", "192.0.2.1"}, {"PortNumber", "502"}, {"UnitId", "1"}, {"SwapBytes", "0"},
        {"SwapBytesInt8", "0"},       {"SwapWords", "0"},    {"Wago", "0"}};
    for (auto const& [key, value] : changes) parameters.insert_or_assign(key, value);
    return parameters;
}

// "Parity" is a character code in decimal: 78 is 'N'. As with the TCP settings, changes can
// replace or add keys only.
DriverParameters rtuConnection(std::map<std::string, std::string> changes = {}) {
    DriverParameters parameters{{"SerialPort", "/dev/ttyS9"},
                                {"BaudRate", "19200"},
                                {"Parity", "78"},
                                {"DataBits", "8"},
                                {"StopBits", "1"},
                                {"UnitId", "2"},
                                {"SwapBytes", "0"},
                                {"SwapBytesInt8", "0"},
                                {"SwapWords", "0"},
                                {"Wago", "0"}};
    for (auto const& [key, value] : changes) parameters.insert_or_assign(key, value);
    return parameters;
}

// Builds a definition on connection "c", the only name startWith gives to a connection. "Modbus
// Objekt" is "3" unless extra says otherwise.
DriverTagDefinition tag(std::string id, TagType type, IOType ioType, int address, int arraySize = 1,
                        std::map<std::string, std::string> extra = {}) {
    DriverTagDefinition definition;
    definition.id = std::move(id);
    definition.type = type;
    definition.ioType = ioType;
    definition.arraySize = arraySize;
    definition.parameters = {{"Connection", "c"}, {"Address", std::to_string(address)}, {"Modbus Objekt", "3"}};
    // Only numeric tags get a default "Datentype". "4" is the signed 16-bit type, so each element
    // takes one register and element i of a tag at address a sits at a + i.
    if (type == TagType::Numeric) definition.parameters["Datentype"] = "4";
    // Applied last so that extra wins over the defaults above: {"Modbus Objekt", "4"} replaces the
    // "3", while {"Bit Adresse", "0"} is added.
    for (auto const& [key, value] : extra) definition.parameters.insert_or_assign(key, value);
    return definition;
}

class ModbusDriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The lambda returns the same fake however often it is called, so registers set and calls
        // recorded by a case outlive a stop or a reconnect of the driver.
        driver = std::make_unique<ModbusDriver>(logger, [this] { return fake; });
        // A short poll interval keeps the waits brief; the 50 ms pause in the replaced-plan case
        // relies on spanning several of these intervals.
        driver->setParameters({{"PollInterval", "10"}});
        // Messages arrive while the case is running its own checks, so the vector is only touched
        // under the mutex. The listener must stay free of calls that take the mutex again.
        driver->setTagUpdatedListener([this](TagUpdatedMessage message) {
            std::lock_guard lock(mutex);
            received.push_back(std::move(message));
        });
    }
    // Members are destroyed in reverse order, so received and mutex go before driver. Stopping
    // here keeps the listener from being called on members that are already gone. Some cases have
    // stopped the driver themselves, which makes this a second stop.
    void TearDown() override { driver->stop(); }

    // The order in which the driver service hands a new driver its work.
    void startWith(std::vector<DriverTagDefinition> const& definitions, DriverParameters connection) {
        driver->start();
        define(definitions);
        driver->addConnections({{"c", std::move(connection)}});
    }
    // Adding and registering are separate steps: a tag that was added but not registered is not
    // polled. Cases that look at the state in between call the two driver methods themselves.
    void define(std::vector<DriverTagDefinition> const& definitions) {
        driver->addTagDefinitions(definitions);
        std::vector<std::string> ids;
        for (auto const& definition : definitions) ids.push_back(definition.id);
        driver->registerTagDefinitions(ids);
    }
    // Returns a copy so that callers can loop over it without holding the lock. Don't call this or
    // last() with the mutex held: std::mutex is not recursive.
    std::vector<TagUpdatedMessage> messages() const {
        std::lock_guard lock(mutex);
        return received;
    }
    // Goes through the whole history and keeps the latest match, or returns nullopt if the tag has
    // sent nothing since received was last cleared. Dereference the result only after a wait has
    // seen a message.
    std::optional<TagUpdatedMessage> last(std::string const& id) const {
        std::optional<TagUpdatedMessage> found;
        for (auto const& message : messages()) {
            if (message.tagId == id) found = message;
        }
        return found;
    }
    // Lists the start address of each modbus_read_registers call since the last clearCalls(), in
    // call order. Reads made through other libmodbus functions don't appear.
    std::vector<int> readAddresses() const {
        std::vector<int> addresses;
        for (auto const& call : fake->callsOf("modbus_read_registers")) addresses.push_back(call.address);
        return addresses;
    }

    std::shared_ptr<FakeLibmodbusFunctions> fake = std::make_shared<FakeLibmodbusFunctions>();
    std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
    std::unique_ptr<ModbusDriver> driver;
    // Mutable because the const readers messages() and last() lock it too.
    mutable std::mutex mutex;
    std::vector<TagUpdatedMessage> received;
};

}  // namespace

// Runs twice on the same driver object, so that a plan left over from the first run would show in
// the second. With "Wago" on, the tag at 100 is read at 612 (100 + 512), and the "Modbus Objekt" 4
// tag at 5 is read at 12293 (5 + 12288).
TEST_F(ModbusDriverTest, OffsetsAreInEffectFromTheFirstPollAfterEveryStart) {
    auto const definitions =
        std::vector{tag("bidir", TagType::Numeric, IOType::BiDir, 100),
                    tag("window", TagType::Numeric, IOType::BiDir, 5, 1, {{"Modbus Objekt", "4"}})};
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        // The offset window is read and written at the same register.
        fake->setHolding(612, 42);
        // Set again in each run because the first run leaves 80 in this register through its write
        // to "window".
        fake->setHolding(12293, 43);
        // Drops the calls of the previous run, so the address check below judges this start alone.
        fake->clearCalls();
        startWith(definitions, tcpConnection({{"Wago", "1"}}));
        ASSERT_TRUE(eventually([&] { return last("bidir") && last("window"); }));
        EXPECT_EQ(last("bidir")->value.getNumber(), 42);
        EXPECT_EQ(last("window")->value.getNumber(), 43);
        // Looks at each recorded read and not just the latest: a first poll that still went to 100
        // or 5 would fail here even if later polls were right.
        for (int const address : readAddresses()) {
            EXPECT_TRUE(address == 612 || address == 12293) << address;
        }
        // Writes go where the plan says: a BiDir tag of a Wago coupler is
        // written at its own address, a tag of the offset window inside it.
        driver->write("bidir", TagValue(static_cast<double>(70 + run)), 0);
        driver->write("window", TagValue(static_cast<double>(80 + run)), 0);
        ASSERT_TRUE(eventually([&] { return fake->holdingAt(100) == 70 + run && fake->holdingAt(12293) == 80 + run; }));
        // The write to "bidir" went to 100, so the register it is read from keeps its 42.
        EXPECT_EQ(fake->holdingAt(612), 42);
        driver->stop();
        std::lock_guard lock(mutex);
        // Without this, last() would find the first run's messages and the next wait would end
        // before the new start had read anything.
        received.clear();
    }
}

TEST_F(ModbusDriverTest, NewDefinitionsReplaceThePlanBeforeTheNextPoll) {
    fake->setHolding(0, 1);
    fake->setHolding(200, 2);
    startWith({tag("old", TagType::Numeric, IOType::Input, 0)}, tcpConnection());
    ASSERT_TRUE(eventually([&] { return last("old").has_value(); }));

    // Replaced but not yet registered: nothing is read through the old plan.
    // A write of the new definitions runs on the driver thread after they
    // were taken, and goes to the device behind any read the old plan had
    // sent already: once it is written, every read still to come is planned
    // anew.
    driver->addTagDefinitions(
        {tag("new", TagType::Numeric, IOType::Input, 200), tag("marker", TagType::Numeric, IOType::Output, 300)});
    driver->write("marker", TagValue(9.0), 0);
    ASSERT_TRUE(eventually([&] { return fake->holdingAt(300) == 9; }));
    // Reads at address 0 up to this point were legitimate, so the record starts afresh once the
    // marker has arrived.
    fake->clearCalls();
    // Several poll intervals that read nothing (a slow machine polls fewer
    // times here, never more).
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(readAddresses().empty());

    driver->registerTagDefinitions({"new", "marker"});
    ASSERT_TRUE(eventually([&] { return last("new").has_value(); }));
    EXPECT_EQ(last("new")->value.getNumber(), 2);
    // "marker" is an Output tag and adds no reads, and "old" at address 0 is gone from the plan,
    // which leaves 200 as the one valid address.
    for (int const address : readAddresses()) EXPECT_EQ(address, 200);
}

// The tag has three elements at registers 10 to 12. Index 2 is the last valid one; 3 and -1 lie
// just outside on either side.
TEST_F(ModbusDriverTest, AWriteOutsideTheTagsElementsIsRefused) {
    startWith({tag("array", TagType::Numeric, IOType::BiDir, 10, 3)}, tcpConnection());
    ASSERT_TRUE(eventually([&] { return last("array").has_value(); }));

    driver->write("array", TagValue(7.0), 2);
    ASSERT_TRUE(eventually([&] {
        auto const message = last("array");
        return message->value.isNumberArray && message->value.getNumberArray() == std::vector<double>{0, 0, 7};
    }));

    // Forgets the accepted write to element 2, so that the check for no writes covers the two
    // refused ones only.
    fake->clearCalls();
    {
        // The lock gets a block of its own because the listener and messages() need the mutex
        // again right afterwards.
        std::lock_guard lock(mutex);
        received.clear();
    }
    driver->write("array", TagValue(9.0), 3);
    driver->write("array", TagValue(9.0), -1);
    // The refusal is logged before the writer is answered.
    ASSERT_TRUE(eventually([&] {
        return logger->count("error Couldn't write tag array. element index 3 is outside the tag's 3 elements") == 1 &&
               logger->count("error Couldn't write tag array. element index -1 is outside the tag's 3 elements") == 1 &&
               messages().size() >= 2;
    }));
    EXPECT_TRUE(fake->callsOf("modbus_write_registers").empty());
    // Register 13 is 10 + 3, where index 3 would have landed without the bounds check.
    EXPECT_EQ(fake->holdingAt(13), 0);
    // The writer sees the element's last value again.
    auto const answers = messages();
    // Exactly two, one answer for each refused write: polls go on meanwhile, but finding the array
    // unchanged must not add a message.
    ASSERT_EQ(answers.size(), 2u);
    for (auto const& answer : answers) EXPECT_TRUE(answer.repeated);
}

// With only an Output tag nothing is polled, so a failing write is the only sign of a broken link,
// and the driver has to reconnect because of it.
TEST_F(ModbusDriverTest, ABrokenLinkSeenOnSendReconnectsAConnectionOfOutputTags) {
    startWith({tag("out", TagType::Numeric, IOType::Output, 10)}, tcpConnection());
    ASSERT_TRUE(eventually([&] { return logger->count("info Connected with c") == 1; }));
    for (int const error : {EPIPE, EBADF}) {
        // Taken before the failure is set, so the wait below sees the one connect this error
        // causes and not those of earlier rounds.
        auto const connects = fake->callsOf("modbus_connect").size();
        fake->failWith("modbus_write_registers", error);
        driver->write("out", TagValue(5.0), 0);
        ASSERT_TRUE(eventually([&] { return fake->callsOf("modbus_connect").size() == connects + 1; }));
        // The injected error stays in force until cleared; left in place, it would also break the
        // next round's link or the final write.
        fake->clearFailures();
    }
    EXPECT_EQ(logger->count("error lost connection c"), 2u);
    driver->write("out", TagValue(6.0), 0);
    ASSERT_TRUE(eventually([&] { return fake->holdingAt(10) == 6; }));
}

TEST_F(ModbusDriverTest, ATimedOutReadMarksTheTagsAndReconnectsAtOnce) {
    fake->setHolding(10, 4);
    startWith({tag("t", TagType::Numeric, IOType::Input, 10)}, tcpConnection());
    // Waiting for a good value first makes the later error state a real change, and makes it valid
    // to dereference last("t") from here on.
    ASSERT_TRUE(eventually([&] { return last("t") && last("t")->state == TagState::OK; }));

    fake->failWith("modbus_read_registers", ETIMEDOUT);
    ASSERT_TRUE(eventually([&] { return last("t")->state == TagState::COMMUNICATION_ERROR; }));
    // Along with the error state the tag reports 0, not the 4 it read before.
    EXPECT_EQ(last("t")->value.getNumber(), 0);
    // At least one, because reads keep failing while connects succeed, so the link may be lost
    // several times before the failure is cleared.
    EXPECT_GE(logger->count("error lost connection c"), 1u);
    fake->clearFailures();
    ASSERT_TRUE(eventually([&] { return last("t")->state == TagState::OK; }));
    EXPECT_EQ(last("t")->value.getNumber(), 4);
}

TEST_F(ModbusDriverTest, ConnectionParametersAreReadAsTheDeviceExpectsThem) {
    struct Case {
        std::string name;
        DriverParameters parameters;
        bool connects;
        double expected;  // registers 0x1234 0x5678 as an unsigned 32-bit value
    };
    // "SwapWords" set to "true" counts as off, so the registers 0x1234 0x5678 read as 0x12345678.
    // "Wago" swaps the words even with "SwapWords" at 0, which gives 0x56781234.
    std::vector<Case> const cases{
        {"only 1 is on", tcpConnection({{"SwapWords", "true"}}), true, 0x12345678},
        {"wago swaps words", tcpConnection({{"Wago", "1"}, {"SwapWords", "0"}}), true, 0x56781234},
        {"no address", DriverParameters{{"UnitId", "1"}}, false, 0},
        {"no unit id",
         [] {
             auto p = tcpConnection();
             p.erase("UnitId");
             return p;
         }(),
         false, 0},
        {"empty host", tcpConnection({{"HostAddress", ""}}), false, 0},
    };
    std::string const failure = "error Couldn't connect with c. Will retry every 3000 ms";
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The logger lives through all the cases, so each one waits for one more failure line than
        // there was before.
        auto const failuresBefore = logger->count(failure);
        fake->setHolding(20, 0x1234);
        fake->setHolding(21, 0x5678);
        // "Datentype" 7 is the unsigned 32-bit type and spans two registers, 20 and 21.
        startWith({tag("n", TagType::Numeric, IOType::Input, 20, 1, {{"Datentype", "7"}})}, c.parameters);
        if (c.connects) {
            ASSERT_TRUE(eventually([&] { return last("n") && last("n")->state == TagState::OK; }));
            EXPECT_EQ(last("n")->value.getNumber(), c.expected);
        } else {
            ASSERT_TRUE(eventually([&] { return logger->count(failure) == failuresBefore + 1; }));
        }
        driver->stop();
        std::lock_guard lock(mutex);
        // Every case uses the tag id "n"; an old message would satisfy the next case's wait with
        // the wrong value.
        received.clear();
    }

    // RTU: "Parity" is the character code; a letter is no number.
    auto rtu = DriverParameters{{"SerialPort", "/dev/ttyS1"},
                                {"BaudRate", "19200"},
                                {"Parity", "69"},
                                {"DataBits", "8"},
                                {"StopBits", "1"},
                                {"UnitId", "2"},
                                {"SwapBytes", "0"},
                                {"SwapBytesInt8", "0"},
                                {"SwapWords", "0"},
                                {"Wago", "0"}};
    // No tags are needed, since connecting alone hands the parity to the library: 69 must arrive
    // as 'E'.
    startWith({}, rtu);
    ASSERT_TRUE(eventually([&] { return fake->parity() == 'E'; }));
    driver->stop();
    rtu["Parity"] = "E";
    auto const connects = fake->callsOf("modbus_connect").size();
    auto const failuresBefore = logger->count(failure);
    startWith({}, rtu);
    ASSERT_TRUE(eventually([&] { return logger->count(failure) == failuresBefore + 1; }));
    // The letter is refused while the parameters are read, so modbus_connect is not even tried.
    EXPECT_EQ(fake->callsOf("modbus_connect").size(), connects);
}

// libmodbus takes whatever number it is given: a port beyond 16 bits or a
// baud rate no serial line has would fail silently at every retry. The
// connection's failure line says what to mend; the other connections run.
TEST_F(ModbusDriverTest, AConnectionWithABadPortOrBaudRateSaysWhyAndTheOthersRun) {
    // The reason is the text expected after the connection's name and a colon in the log line,
    // quoted exactly.
    struct Case {
        char const* name;
        DriverParameters parameters;
        char const* reason;
    };
    auto withoutPort = tcpConnection();
    withoutPort.erase("PortNumber");
    std::vector<Case> const cases{
        {"port-0", tcpConnection({{"PortNumber", "0"}}), "\"PortNumber\" 0 is outside 1 to 65535"},
        {"port-70000", tcpConnection({{"PortNumber", "70000"}}), "\"PortNumber\" 70000 is outside 1 to 65535"},
        {"port-negative", tcpConnection({{"PortNumber", "-502"}}), "\"PortNumber\" -502 is outside 1 to 65535"},
        {"port-huge", tcpConnection({{"PortNumber", "99999999999999999999"}}),
         "\"PortNumber\" 99999999999999999999 is outside 1 to 65535"},
        {"port-text", tcpConnection({{"PortNumber", "http"}}), "\"PortNumber\" \"http\" is not a whole decimal number"},
        {"port-empty", tcpConnection({{"PortNumber", ""}}), "\"PortNumber\" \"\" is not a whole decimal number"},
        {"port-missing", withoutPort, "\"PortNumber\" is missing"},
        // Read by their leading digits these went to port 3 and 502.
        {"port-exponent", tcpConnection({{"PortNumber", "3.413e4"}}),
         "\"PortNumber\" \"3.413e4\" is not a whole decimal number"},
        {"port-suffix", tcpConnection({{"PortNumber", "502abc"}}),
         "\"PortNumber\" \"502abc\" is not a whole decimal number"},
        {"port-hex", tcpConnection({{"PortNumber", "0x1F6"}}), "\"PortNumber\" \"0x1F6\" is not a whole decimal number"},
        {"baud-0", rtuConnection({{"BaudRate", "0"}}), "\"BaudRate\" 0 is outside 50 to 4000000"},
        {"baud-5000000", rtuConnection({{"BaudRate", "5000000"}}), "\"BaudRate\" 5000000 is outside 50 to 4000000"},
        {"baud-text", rtuConnection({{"BaudRate", "fast"}}), "\"BaudRate\" \"fast\" is not a whole decimal number"},
        {"unit-text", tcpConnection({{"UnitId", "one"}}), "\"UnitId\" \"one\" is not a whole decimal number"},
        {"unit-300", tcpConnection({{"UnitId", "300"}}), "\"UnitId\" 300 is outside 0 to 255"},
        {"unit-256", tcpConnection({{"UnitId", "256"}}), "\"UnitId\" 256 is outside 0 to 255"},
        {"unit-negative", tcpConnection({{"UnitId", "-5"}}), "\"UnitId\" -5 is outside 0 to 255"},
        {"unit-4294967297", rtuConnection({{"UnitId", "4294967297"}}), "\"UnitId\" 4294967297 is outside 0 to 255"},
        {"parity-334", rtuConnection({{"Parity", "334"}}), "\"Parity\" 334 is outside 0 to 255"},
    };
    // Blanks around a number are accepted: " 1502 " must connect, unlike "502abc". Good and bad
    // connections go in through one call, so one bad entry must not hold up the rest.
    DriverConnections connections{{"c", tcpConnection({{"PortNumber", " 1502 "}})}, {"line", rtuConnection()}};
    for (auto const& entry : cases) connections.emplace(entry.name, entry.parameters);
    // A name is the client's: a line break in it forges no line of its own.
    connections.emplace("forged\nerror Couldn't connect with x", tcpConnection({{"PortNumber", "0"}}));
    fake->setHolding(0, 5);
    driver->start();
    define({tag("good", TagType::Numeric, IOType::Input, 0)});
    driver->addConnections(connections);

    ASSERT_TRUE(eventually([&] { return last("good") && last("good")->value.getNumber() == 5; }))
        << ::testing::PrintToString(logger->lines());
    ASSERT_TRUE(eventually([&] { return logger->count("info Connected with line") == 1; }));
    for (auto const& entry : cases) {
        SCOPED_TRACE(entry.name);
        // Expects rather than asserts, so that one wrong message does not hide the results of the
        // remaining cases.
        EXPECT_TRUE(eventually([&] {
            return logger->count(std::string("error Couldn't connect with ") + entry.name + ": " + entry.reason) == 1;
        })) << ::testing::PrintToString(logger->lines());
        EXPECT_EQ(logger->count(std::string("info Connected with ") + entry.name), 0u);
    }
    EXPECT_EQ(logger->count("info Connected with c"), 1u);
    // In the raw string \n is a backslash and an n: the log has to show the line break in the name
    // escaped, within a single line.
    EXPECT_TRUE(eventually([&] {
        return logger->count(R"(error Couldn't connect with forged\nerror Couldn't connect with x: "PortNumber" 0 is )"
                             "outside 1 to 65535") == 1;
    })) << ::testing::PrintToString(logger->lines());
}

// What a writer is told before it writes, from the definition alone: a
// number the tag's "Datentype" cannot hold, with the value and the range (a
// fraction's whole part is written, as documented); a Boolean on discrete
// inputs or the bits of input registers, which no request writes; a text
// with a character its registers' encoding has not.
TEST_F(ModbusDriverTest, AWriteTheRegistersCannotHoldOrAnInputsIsRefusedBeforeItIsQueued) {
    // A reason of nullopt means that the write is accepted.
    struct Case {
        char const* dataType;
        double value;
        std::optional<std::string> reason;
    };
    // Both powers of two are exact as doubles and lie one past the largest signed and unsigned
    // 64-bit integers. Converting them to those types is undefined in C++, so the range must be
    // checked on the double itself.
    double const twoTo63 = 9223372036854775808.0;
    double const twoTo64 = 18446744073709551616.0;
    // Limits are tried on both sides. Values such as 70000 and 4294967297 would turn into 4464 and
    // 1 if cut to 16 bits, so they show that the check comes before any narrowing. For type 8,
    // 3.4e38 is just below the largest float and 3.5e38 above it.
    Case const cases[] = {
        {"4", 32767, std::nullopt},
        {"4", 32768, "32768 is outside -32768 to 32767"},
        {"4", -32768, std::nullopt},
        {"4", -32769, "-32769 is outside -32768 to 32767"},
        {"4", 70000, "70000 is outside -32768 to 32767"},
        {"4", 4294967297.0, "4294967297 is outside -32768 to 32767"},
        {"4", twoTo63, "9.223372036854776e+18 is outside -32768 to 32767"},
        {"4", -0.0, std::nullopt},
        {"4", 2.9, std::nullopt},
        // Rounded to the nearest whole number first: -32768.9 is -32769.
        {"4", -32768.9, "-32768.9 is outside -32768 to 32767"},
        {"4", -32768.4, std::nullopt},
        {"4", 1e300, "1e+300 is outside -32768 to 32767"},
        {"4", std::numeric_limits<double>::infinity(), "inf is outside -32768 to 32767"},
        {"5", 65535, std::nullopt},
        {"5", 65536, "65536 is outside 0 to 65535"},
        {"5", -1, "-1 is outside 0 to 65535"},
        {"6", 2147483648.0, "2147483648 is outside -2147483648 to 2147483647"},
        {"7", 4294967295.0, std::nullopt},
        {"7", 4294967296.0, "4294967296 is outside 0 to 4294967295"},
        {"7", twoTo64, "1.8446744073709552e+19 is outside 0 to 4294967295"},
        {"0", 127, std::nullopt},
        {"0", 128, "128 is outside -128 to 127"},
        {"3", 256, "256 is outside 0 to 255"},
        {"8", 3.4e38, std::nullopt},
        {"8", 3.5e38, "3.5e+38 is outside the range of a float"},
        {"9", 1e300, std::nullopt},
    };
    for (auto const& c : cases) {
        // The definition is passed in directly and not added to the driver, which has neither been
        // started nor given a connection.
        auto const definition = tag("n", TagType::Numeric, IOType::BiDir, 10, 1, {{"Datentype", c.dataType}});
        EXPECT_EQ(driver->refusedWrite(definition, TagValue(c.value), 0), c.reason)
            << "Datentype " << c.dataType << ", " << c.value;
    }
    struct BooleanCase {
        char const* object;
        std::optional<std::string> reason;
    };
    // Objects 1 and 2 are inputs and refuse even a BiDir tag; 0, 3 and 4 accept the write.
    BooleanCase const booleans[] = {
        {"0", std::nullopt},
        {"1", "is read-only (a discrete input)"},
        {"2", "is read-only (a bit of an input register)"},
        {"3", std::nullopt},
        {"4", std::nullopt},
    };
    for (auto const& c : booleans) {
        auto const definition =
            tag("b", TagType::Boolean, IOType::BiDir, 10, 1, {{"Modbus Objekt", c.object}, {"Bit Adresse", "0"}});
        EXPECT_EQ(driver->refusedWrite(definition, TagValue(true), 0), c.reason) << "Modbus Objekt " << c.object;
    }
    struct TextCase {
        char const* encoding;
        std::string text;
        std::optional<std::string> reason;
    };
    // The bytes E2 82 AC are the euro sign, which Windows-1252 has; CE A9 is U+03A9, which it
    // lacks. A lone CE opens a two-byte sequence that never ends, hence the error at byte 0. A \x
    // escape takes in all hex digits that follow, so the text after one must not begin with a
    // digit or a to f; the m of "mega" is fine.
    TextCase const texts[] = {
        {"1", "Ventil 3 \xE2\x82\xAC", std::nullopt},
        {"1", "\xCE\xA9mega", "Text cannot be written in Windows-1252: U+03A9 has no character there"},
        {"2", "\xCE\xA9mega", std::nullopt},
        {"2", "\xCE", "Text is not valid UTF-8 at byte 0"},
    };
    for (auto const& c : texts) {
        auto const definition = tag("s", TagType::String, IOType::BiDir, 10, 32, {{"Encoding", c.encoding}});
        EXPECT_EQ(driver->refusedWrite(definition, TagValue(c.text), 0), c.reason)
            << "Encoding " << c.encoding << ", " << c.text;
    }
    // A parameter that is not a whole number in its range makes every write
    // of the tag fail: the writer is told why.
    EXPECT_EQ(driver->refusedWrite(tag("n", TagType::Numeric, IOType::BiDir, 10, 1, {{"Datentype", "x"}}),
                                   TagValue(1.0), 0),
              "\"Datentype\" \"x\" is not a whole number from 0 to 9");
    // A proper number outside the known types gets the same message as text does.
    EXPECT_EQ(driver->refusedWrite(tag("n", TagType::Numeric, IOType::BiDir, 10, 1, {{"Datentype", "99"}}),
                                   TagValue(1.0), 0),
              "\"Datentype\" \"99\" is not a whole number from 0 to 9");
    // The leading 3 would be a valid object, but the value has to be a number as a whole.
    EXPECT_EQ(driver->refusedWrite(tag("b", TagType::Boolean, IOType::BiDir, 10, 1, {{"Modbus Objekt", "3x"}}),
                                   TagValue(true), 0),
              "\"Modbus Objekt\" \"3x\" is not a whole number from 0 to 4");
}
