/*
 * Runs ModbusClient against an in-memory device and checks both what reaches the registers and
 * which requests were sent to get there. Each test connects a client, sets table entries or a
 * failure, makes one or more client calls, then compares values, exception texts and the call log.
 * The log is cleared after connecting, so counts cover only the requests under test. Clients made
 * within one test share the same device, so register contents and pending failures carry over from
 * one to the next unless they are reset.
 */
#include "FakeLibmodbusFunctions.hpp"

#include "ModbusClient.hpp"
#include "ModbusExceptions.hpp"

#include <gtest/gtest.h>

#include <cerrno>

using namespace OstrelIot::DriverModbus;
using OstrelIot::DriverModbus::Testing::FakeLibmodbusFunctions;
using Words = std::vector<std::uint16_t>;

namespace {

// An aggregate, so a test can name just the option it changes, as in {.swapWords = true}.
// Designated initializers must follow the order of the fields.
struct ClientOptions {
    bool swapBytes = false;
    bool swapBytesInt8 = false;
    bool swapWords = false;
};

// GoogleTest builds a new fixture for each test, so tables, failures and log start out empty every
// time.
class ModbusClientTest : public ::testing::Test {
protected:
    ModbusClient connected(ClientOptions options = {}) {
        ModbusClient client(fake, 7, options.swapBytes, options.swapBytesInt8, options.swapWords, false);
        client.connectTCP("192.0.2.1", 502);
        // Drops the connect from the log; tests that expect exactly one or two calls rely on this.
        fake->clearCalls();
        return client;
    }
    // The requests since the last connect, without the flushes before them.
    std::vector<FakeLibmodbusFunctions::Call> requests() const {
        auto calls = fake->calls();
        std::erase_if(calls, [](auto const& call) { return call.function == "modbus_flush"; });
        return calls;
    }
    // `count` registers from `address` on, copied from the device table itself, so the check does
    // not depend on the client's own decoding.
    Words holding(int address, int count) const {
        return Words(fake->holding.begin() + address, fake->holding.begin() + address + count);
    }

    // Shared with the clients, which leaves the test able to inspect the device after handing it
    // over.
    std::shared_ptr<FakeLibmodbusFunctions> fake = std::make_shared<FakeLibmodbusFunctions>();
};

// Returns the text of the expected exception, or "(no error)" when nothing was thrown, so a
// missing exception shows up as a plain text mismatch. An exception of another type passes through
// and fails the test.
template <typename Exception, typename Action>
std::string messageOf(Action action) {
    try {
        action();
    } catch (Exception const& error) {
        return error.what();
    }
    return "(no error)";
}

}  // namespace

TEST_F(ModbusClientTest, ConnectsWithTheUnitIdAndReportsARefusedConnectAsAReadWriteError) {
    auto client = connected();
    EXPECT_TRUE(client.connected());
    EXPECT_EQ(fake->lastHost, "192.0.2.1:502");
    EXPECT_EQ(fake->unitId, 7);

    // Set after the first client has connected, so only the second one meets the refusal.
    fake->failWith("modbus_connect", ECONNREFUSED);
    ModbusClient refused(fake, 1, false, false, false, false);
    EXPECT_EQ(messageOf<ReadWriteException>([&] { refused.connectTCP("192.0.2.1", 1502); }),
              "Couldn't connect to: 192.0.2.1:1502. Connection refused");
    EXPECT_FALSE(refused.connected());
    // The failed connect must leave the client unconnected: a later read stops with its own
    // message instead of reaching the device.
    EXPECT_EQ(messageOf<std::runtime_error>([&] { refused.readBuffer(0, ModbusObject::HoldingRegisters, 1); }),
              "Not connected");
}

TEST_F(ModbusClientTest, FailedRequestsAreLostConnectionsOrReadWriteErrorsByErrno) {
    struct Case {
        int error;
        bool lost;
    };
    // 110 is a time-out; a broken link may show up only on send (EPIPE,
    // EBADF); an exception reply and a request beyond the protocol's limits
    // concern the request alone. A reply that does not fit the request (the
    // wrong transaction id of a reply sent twice, a bad checksum, another
    // unit) leaves the TCP link out of step: a new connection clears it.
    std::vector<Case> const cases{{ETIMEDOUT, true},  {ECONNRESET, true}, {EPIPE, true},      {EBADF, true},
                                  {ENETDOWN, true},   {EMBXILADD, false}, {EMBXSFAIL, false}, {EMBMDATA, false},
                                  {EMBBADDATA, true}, {EMBBADCRC, true},  {EMBBADSLAVE, true}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.error);
        for (char const* function : {"modbus_read_registers", "modbus_write_registers"}) {
            SCOPED_TRACE(function);
            auto client = connected();
            // The failure is set once the client is connected; the write case uses a 16-bit type,
            // which fills a whole register.
            fake->failWith(function, c.error);
            auto const request = [&] {
                if (std::string(function) == "modbus_read_registers") {
                    client.readNumber(0, ModbusObject::HoldingRegisters, DataType::Int16, 1);
                } else {
                    client.writeNumber(0, DataType::Int16, 0, 5);
                }
            };
            if (c.lost) {
                EXPECT_THROW(request(), LostConnectionException);
                // A lost connection must also change the client's state, while an error of the
                // request alone leaves it connected and usable.
                EXPECT_FALSE(client.connected());
            } else {
                EXPECT_THROW(request(), ReadWriteException);
                EXPECT_TRUE(client.connected());
            }
            // Without this the read failure would still be set while the write is being tested.
            fake->clearFailures();
        }
    }
    auto client = connected();
    fake->failWith("modbus_read_registers", EMBXILADD);
    // The message joins the failed operation with libmodbus's own text for the errno.
    EXPECT_EQ(messageOf<ReadWriteException>(
                  [&] { client.readNumber(0, ModbusObject::HoldingRegisters, DataType::Int16, 1); }),
              "Couldn't read number. Illegal data address");
}

TEST_F(ModbusClientTest, NumbersAreWrittenAtTheirElementWithTheConnectionsByteOrder) {
    auto client = connected({.swapBytes = true, .swapWords = true});
    // Element 1 of a 32-bit tag at 10 lies in registers 12 and 13.
    client.writeNumber(10, DataType::UInt32, 1, static_cast<double>(0x34127856));
    // Read back by hand: the last register first gives bytes 56 78 12 34, and reversing all four
    // gives 34 12 78 56, the number written.
    EXPECT_EQ(holding(12, 2), (Words{0x1234, 0x5678}));
    // Element 0 of the same tag stays untouched.
    EXPECT_EQ(holding(10, 2), (Words{0, 0}));
    auto const value = client.readNumber(12, ModbusObject::HoldingRegisters, DataType::UInt32, 1);
    EXPECT_EQ(value.getNumber(), static_cast<double>(0x34127856));

    // swapBytes applies to 16-bit types too: 0xFFFF is -1 in either order, while 0x0002 becomes
    // 0x0200, which is 512.
    fake->input[3] = 0xFFFF;
    fake->input[4] = 0x0002;
    auto const array = client.readNumber(3, ModbusObject::InputRegisters, DataType::Int16, 2);
    EXPECT_EQ(array.getNumberArray(), (std::vector<double>{-1, 512}));
    // Two neighbouring elements come from one request, not one each.
    EXPECT_EQ(fake->callsOf("modbus_read_input_registers").size(), 1u);
}

// A number the register cannot hold goes nowhere: not the write, nor the
// read of the register an 8-bit element shares.
TEST_F(ModbusClientTest, ANumberTheRegisterCannotHoldSendsNoRequest) {
    auto client = connected();
    fake->holding[10] = 0x4142;
    // Each value lies outside its type: 70000 is above 32767, 256 is just above 255, and
    // 4294967297 is 2^32 + 1, which would turn into 1 if it were cut to 32 bits.
    EXPECT_THROW(client.writeNumber(10, DataType::Int16, 0, 70000), std::range_error);
    EXPECT_THROW(client.writeNumber(10, DataType::UInt8Even, 1, 256), std::range_error);
    EXPECT_THROW(client.writeNumber(10, DataType::UInt32, 0, 4294967297.0), std::range_error);
    EXPECT_TRUE(requests().empty());
    EXPECT_EQ(fake->holding[10], 0x4142);
}

// An 8-bit element is half a register, and Modbus writes whole registers, so the client has to
// read the register, replace one byte and write it back. The byte's position is the index for
// UInt8Even in these cases and the index plus one for Int8Odd; half the position, rounded down, is
// the register offset.
TEST_F(ModbusClientTest, EightBitElementsChangeOnlyTheirByteOfTheSharedRegister) {
    struct Case {
        DataType type;
        bool swapBytesInt8;
        int index;
        int changedRegister;
        std::uint16_t expected;
    };
    // Register 10 holds 41 42 and register 11 holds 43 44 before each write.
    std::vector<Case> const cases{
        {DataType::UInt8Even, false, 1, 10, 0x9942},  // odd position: high-order byte
        {DataType::UInt8Even, true, 1, 10, 0x4199},   // ... the low-order byte with swapBytesInt8
        {DataType::UInt8Even, false, 0, 10, 0x4199},  // even position: low-order byte
        {DataType::Int8Odd, false, 1, 11, 0x4399},    // position 2 is register 11's even byte
        {DataType::Int8Odd, false, 0, 10, 0x9942},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << static_cast<int>(c.type) << " index " << c.index);
        // Both registers are set again for each case, since the device outlives the client and
        // still holds the previous write.
        fake->holding[10] = 0x4142;
        fake->holding[11] = 0x4344;
        auto client = connected({.swapBytesInt8 = c.swapBytesInt8});
        // -103 has the same bits as 0x99 (256 - 103 = 153), so signed and unsigned cases can share
        // the expected byte.
        client.writeNumber(10, c.type, c.index, c.type == DataType::Int8Odd ? -103 : 0x99);
        EXPECT_EQ(fake->holding[static_cast<std::size_t>(c.changedRegister)], c.expected);
        auto const calls = requests();
        // An assertion that ends the test here, because the next lines index into the list.
        ASSERT_EQ(calls.size(), 2u);  // read the register, write it back
        EXPECT_EQ(calls[0].function, "modbus_read_registers");
        EXPECT_EQ(calls[1].function, "modbus_write_registers");
        EXPECT_EQ(calls[1].address, c.changedRegister);
        EXPECT_EQ(calls[1].count, 1);
    }
}

// Bit 20 is bit 4 of the second register (20 = 16 + 4). With swapBytes the two bytes of the
// register trade places, which moves it to bit 12.
TEST_F(ModbusClientTest, BitTwentyInRegistersReadsTheSecondRegisterAndMovesWithSwapBytes) {
    for (bool const swapBytes : {false, true}) {
        SCOPED_TRACE(swapBytes);
        auto client = connected({.swapBytes = swapBytes});
        fake->holding[0] = 0;
        fake->holding[1] = swapBytes ? (1 << 12) : (1 << 4);
        EXPECT_TRUE(client.readBoolean(0, ModbusObject::HoldingRegisters, 1, 20).getBool());
        // Taken before the writes below, so that only the request made by readBoolean is counted.
        auto const read = fake->callsOf("modbus_read_registers");
        ASSERT_EQ(read.size(), 1u);
        EXPECT_EQ(read[0].count, 2);  // ceil(21 / 16)

        // Bits 15 and 0 are set and must survive. Neither is the bit under test in either byte
        // order, so setting and then clearing it has to bring back exactly 0x8001.
        fake->holding[1] = 0x8001;
        client.writeBoolean(0, ModbusObject::HoldingRegisters, 0, true, 20);
        EXPECT_EQ(fake->holding[1], 0x8001 | (swapBytes ? (1 << 12) : (1 << 4)));
        client.writeBoolean(0, ModbusObject::HoldingRegisters, 0, false, 20);
        EXPECT_EQ(fake->holding[1], 0x8001);
    }
}

TEST_F(ModbusClientTest, CoilsAndDiscreteInputsAreReadBitByBit) {
    auto client = connected();
    fake->coils[5] = 1;
    fake->coils[7] = 1;
    // The bit number 9 has no effect on coils: three coils from address 5 on are read, giving 5, 6
    // and 7.
    EXPECT_EQ(client.readBoolean(5, ModbusObject::Coils, 3, 9).getBoolArray(), (std::vector<bool>{true, false, true}));
    client.writeBoolean(5, ModbusObject::Coils, 1, true, 9);
    // Index 1 from address 5 is coil 6; the bit number is again without effect.
    EXPECT_EQ(fake->coils[6], 1);
    fake->discrete[2] = 1;
    EXPECT_TRUE(client.readBoolean(2, ModbusObject::DiscreteInputs, 1, 0).getBool());
}

TEST_F(ModbusClientTest, TextsAreReadAndWrittenWithinTheTagsRegisters) {
    auto client = connected();
    // The first character sits in the low-order byte: 0x6261 is "a" then "b", and 0x0063 is "c"
    // followed by the terminating zero.
    fake->holding[20] = 0x6261;
    fake->holding[21] = 0x0063;
    EXPECT_EQ(client.readString(20, ModbusObject::HoldingRegisters, Encoding::Windows1252, 4).getString(), "abc");

    struct Case {
        std::string text;
        Encoding encoding;
        int length;
        Words written;
    };
    // The length counts characters, two per register for Windows-1252 and one for UTF-16. Text
    // plus zero is written up to that limit: "abcd" needs five bytes and so three registers,
    // whereas the euro sign is the single byte 0x80 and fills one register although the tag has
    // two.
    std::vector<Case> const cases{
        {"abc", Encoding::Windows1252, 4, {0x6261, 0x0063}},
        {"abcd", Encoding::Windows1252, 6, {0x6261, 0x6463, 0x0000}},
        {"abcdef", Encoding::Windows1252, 4, {0x6261, 0x6463}},  // too long: cut, no terminating zero
        {"\xE2\x82\xAC", Encoding::Windows1252, 4, {0x0080}},
        {"abc", Encoding::Utf16, 4, {0x0061, 0x0062, 0x0063, 0x0000}},
        {"abc", Encoding::Utf16, 3, {0x0061, 0x0062, 0x0063}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        // Cleared for each case, as one client serves them all and exactly one write is expected.
        fake->clearCalls();
        client.writeString(30, c.encoding, c.length, c.text);
        auto const written = fake->callsOf("modbus_write_registers");
        ASSERT_EQ(written.size(), 1u);
        EXPECT_EQ(written[0].address, 30);
        EXPECT_EQ(written[0].words, c.written);
    }

    // A character Windows-1252 cannot hold is refused before any request,
    // instead of blanking the device's text.
    fake->clearCalls();
    // The "x" converts and the character after it does not, so the message has to name the second
    // character, not the start of the text.
    EXPECT_EQ(
        messageOf<std::invalid_argument>([&] { client.writeString(30, Encoding::Windows1252, 8, "x\xE4\xB8\xAD"); }),
        "Text cannot be written in Windows-1252: U+4E2D has no character there");
    EXPECT_TRUE(fake->calls().empty());
}

// Checks the whole log rather than `requests`, so not even a flush may have been sent when an
// argument is refused.
TEST_F(ModbusClientTest, ObjectsThatCannotServeTheValueKindFailBeforeAnyRequest) {
    auto client = connected();
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { client.readBuffer(0, ModbusObject::Coils, 1); }),
              "Illegal modbus object type for number read");
    EXPECT_EQ(
        messageOf<std::invalid_argument>([&] { client.writeBoolean(0, ModbusObject::DiscreteInputs, 0, true, 0); }),
        "Illegal modbus object type for boolean write");
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { client.readString(0, ModbusObject::Coils, Encoding::Utf16, 2); }),
              "Illegal modbus object type for string read");
    // A number cast to the enum gets the same refusal as a named object that does not fit.
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { client.readBoolean(0, static_cast<ModbusObject>(7), 1, 0); }),
              "Illegal modbus object type for boolean read");
    // Addresses travel as 16 bits: nothing wraps around to register 0.
    EXPECT_THROW(client.readBuffer(65530, ModbusObject::HoldingRegisters, 10), std::out_of_range);
    EXPECT_TRUE(fake->calls().empty());
}

TEST_F(ModbusClientTest, EveryLinkIsFlushedBeforeEveryRequest) {
    for (bool const serial : {true, false}) {
        SCOPED_TRACE(serial ? "serial line" : "TCP");
        ModbusClient client(fake, 3, false, false, false, false);
        if (serial) {
            // Both kinds of connection go through the same check, since bytes left over from an
            // earlier reply can wait on either.
            client.connectRTU("/dev/ttyS1", 19200, 'E', 8, 1);
        } else {
            client.connectTCP("192.0.2.1", 502);
        }
        fake->clearCalls();
        client.readNumber(0, ModbusObject::HoldingRegisters, DataType::Int16, 1);
        auto const calls = fake->calls();
        ASSERT_EQ(calls.size(), 2u);
        // The order matters: a flush after the request could throw away the reply itself.
        EXPECT_EQ(calls[0].function, "modbus_flush");
        EXPECT_EQ(calls[1].function, "modbus_read_registers");
    }
}

// On a serial line a new connection clears nothing that a flush does not:
// a reply that does not fit the request fails that request alone, and the
// line is flushed at once.
TEST_F(ModbusClientTest, AReplyOutOfStepOnASerialLineFailsItsRequestAndFlushesTheLine) {
    ModbusClient client(fake, 3, false, false, false, false);
    client.connectRTU("/dev/ttyS1", 19200, 'E', 8, 1);
    fake->clearCalls();
    fake->failWith("modbus_read_registers", EMBBADDATA);
    // The same errno costs a TCP client its connection; here it is an error of this one read.
    EXPECT_THROW(client.readNumber(0, ModbusObject::HoldingRegisters, DataType::Int16, 1), ReadWriteException);
    EXPECT_TRUE(client.connected());
    auto const calls = fake->calls();
    // The flush before the request, the failed read, and the flush that follows the failure.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[2].function, "modbus_flush");
}
