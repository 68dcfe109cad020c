/*
 * Carries tag reads and writes to one Modbus device over a single libmodbus context and turns
 * register words into values and back. A connect has to succeed first; it installs the context and
 * sets the flag that the request methods test. A request then passes through argument and address
 * checks, and goes out inside guarded, which flushes the link beforehand and sorts failures
 * afterwards. A lost link clears the flag, so later calls fail without touching the context.
 * RegisterLayout does the byte, word and bit ordering, while this code works out which registers
 * to transfer.
 */
#include "ModbusClient.hpp"

#include "ModbusExceptions.hpp"
#include "ModbusStatusChecker.hpp"
#include "StringEncoder.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace OstrelIot::DriverModbus {

namespace {

// The number of addresses, one more than the highest address, 65535.
constexpr int ADDRESS_SPACE = 0x10000;

// Addresses travel as 16 bits: a request beyond them would silently wrap
// around to the start of the table.
void checkRange(int address, int count) {
    // Subtracting the count from the limit keeps the sum address + count, which could overflow,
    // out of the test. Address 65530 with 6 items passes, since 65530 is not above 65536 - 6; with
    // 7 items it is refused.
    if (address < 0 || count < 0 || address > ADDRESS_SPACE - count) {
        throw std::out_of_range(fmt::format("Modbus address {} with {} items is outside 0 to 65535", address, count));
    }
}

void checkNonNegative(int value, char const* what) {
    if (value < 0) {
        throw std::invalid_argument(fmt::format("Illegal {} {}", what, value));
    }
}

// A bit address past every register of the table: the sums of bit
// positions below would otherwise pass the int's range (2147483647 + 1)
// instead of being refused as outside the table.
void checkBitAddress(int bitAddress) {
    checkNonNegative(bitAddress, "bit address");
    // The limit is 65536 * 16 = 1048576, so the last bit address accepted is 1048575.
    if (bitAddress >= ADDRESS_SPACE * 16) {
        throw std::out_of_range(fmt::format("bit address {} is outside the {} bits of 65536 registers", bitAddress,
                                            ADDRESS_SPACE * 16));
    }
}

bool isOddByteType(DataType type) { return type == DataType::Int8Odd || type == DataType::UInt8Odd; }

bool is8BitType(DataType type) {
    return type == DataType::Int8Odd || type == DataType::UInt8Odd || type == DataType::Int8Even ||
           type == DataType::UInt8Even;
}

}  // namespace

// Opens nothing: the client starts disconnected and refuses requests until a connect succeeds. The
// wago flag is only stored; the swaps that go with such a coupler must already be set in the
// arguments.
ModbusClient::ModbusClient(std::shared_ptr<ILibmodbusFunctions> functions, int unitId, bool swapBytes,
                           bool swapBytesInt8, bool swapWords, bool wago)
    : functions(std::move(functions)),
      unitId(unitId),
      registerLayout{swapBytes, swapBytesInt8, swapWords},
      wagoCoupler(wago) {}

// The source keeps its function table but is marked disconnected, so a request on it ends at
// checkConnected and does not reach the context that was moved away.
ModbusClient::ModbusClient(ModbusClient&& other) noexcept
    : context(std::move(other.context)),
      functions(other.functions),
      isConnected(std::exchange(other.isConnected, false)),
      unitId(other.unitId),
      registerLayout(other.registerLayout),
      wagoCoupler(other.wagoCoupler),
      serialLine(other.serialLine) {}

ModbusClient& ModbusClient::operator=(ModbusClient&& other) noexcept {
    if (this != &other) {
        context = std::move(other.context);
        functions = other.functions;
        isConnected = std::exchange(other.isConnected, false);
        unitId = other.unitId;
        registerLayout = other.registerLayout;
        wagoCoupler = other.wagoCoupler;
        serialLine = other.serialLine;
    }
    return *this;
}

// Returns whatever the request returns. The status check must run inside the request passed in,
// because only exceptions thrown there reach the handlers below. An exception of another type
// passes through with the client still connected, as when a device merely refuses an address.
template <typename Request>
decltype(auto) ModbusClient::guarded(Request&& request) {
    beforeRequest();
    try {
        return request();
    } catch (LostConnectionException const&) {
        isConnected = false;
        throw;
    } catch (FramingException const& error) {
        // What the device sends next (the reply to this request, say) would
        // be taken for the reply to the next request, and so on for ever.
        // A serial line is cleared here and before every request; a TCP link
        // is cleared for good by a new connection, since bytes still on
        // their way cannot be flushed.
        functions->modbus_flush(context);
        // On a serial line the framing error goes on unchanged and the client stays connected, so
        // the next request can use the same context.
        if (serialLine) throw;
        // On TCP the error is turned into a lost connection, keeping its text, so that the caller
        // replaces the client as it does for a broken link.
        isConnected = false;
        throw LostConnectionException(error.what());
    }
}

void ModbusClient::connect(ModbusContext newContext, std::string const& what) {
    // Cleared before anything can throw: a connect that fails at a later step leaves the client
    // refusing requests.
    isConnected = false;
    context = std::move(newContext);  // the old context, if any, is closed and freed
    // The response time-out bounds the whole reply: with a time-out between
    // bytes instead, a device that trickles its reply holds the link for as
    // long as it keeps trickling.
    functions->modbus_set_byte_timeout(context, 0, 0);
    ModbusStatusChecker::check(functions->modbus_connect(context), what);
    // The unit id belongs to the context, so it has to be set again for each new one, before the
    // first request.
    functions->modbus_set_slave(context, unitId);
    isConnected = true;
}

void ModbusClient::connectTCP(std::string const& host, int port) {
    // Set along with the new context because guarded picks its framing recovery by it; a stale
    // value after a change from serial to TCP would keep an unsynchronised link in use.
    serialLine = false;
    connect(functions->modbus_new_tcp_pi(host, std::to_string(port)),
            fmt::format("Couldn't connect to: {}:{}", host, port));
}

void ModbusClient::connectRTU(std::string const& device, int baudRate, char parity, int dataBits, int stopBits) {
    serialLine = true;
    connect(functions->modbus_new_rtu(device, baudRate, parity, dataBits, stopBits),
            fmt::format("Couldn't connect to: {}", device));
}

// Tests the flag only. A link that broke since the last request still passes here and is noticed
// by the next request or by checkLink.
void ModbusClient::checkConnected() const {
    if (!isConnected) {
        throw std::runtime_error("Not connected");
    }
}

void ModbusClient::checkLink() {
    checkConnected();
    if (functions->link_check(context) >= 0) return;
    isConnected = false;
    // Copied before the message is built, since formatting may change errno. No call may come
    // between link_check and this line.
    int const error = errno;
    throw LostConnectionException(fmt::format("the link is gone while idle: {}", std::strerror(error)));
}

void ModbusClient::beforeRequest() {
    // Bytes left on the link would otherwise be read as the reply to this
    // request: a reply a device sent twice, or, on a serial line shared by
    // several units, the late reply of a unit that timed out. One read that
    // finds nothing when the link is clean.
    functions->modbus_flush(context);
}

// Takes the address as it stands: HoldingRegistersOffset is read exactly like HoldingRegisters, so
// the caller must have applied any offset already.
std::vector<std::uint16_t> ModbusClient::readBuffer(int address, ModbusObject object, int count) {
    checkConnected();
    if (object != ModbusObject::InputRegisters && object != ModbusObject::HoldingRegisters &&
        object != ModbusObject::HoldingRegistersOffset) {
        throw std::invalid_argument("Illegal modbus object type for number read");
    }
    // Has to come before the buffer is made, because a negative count cast to size_t would ask for
    // an enormous vector.
    checkRange(address, count);
    std::vector<std::uint16_t> words(static_cast<std::size_t>(count), 0);
    guarded([&] {
        int const status = object == ModbusObject::InputRegisters
                               ? functions->modbus_read_input_registers(context, address, count, words.data())
                               : functions->modbus_read_registers(context, address, count, words.data());
        ModbusStatusChecker::check(status, "Couldn't read number");
    });
    return words;
}

// Sends no request, so several tags can be decoded from one block read earlier. The offset counts
// registers from the start of that block, not bytes or elements.
std::vector<double> ModbusClient::readFromBuffer(std::vector<std::uint16_t> const& words, std::size_t offset,
                                                 DataType type, int n) const {
    return registerLayout.decode(words, offset, type, n);
}

// The result is a list even for a single element. The connection and the object type are checked
// in readBuffer.
TagValue ModbusClient::readNumber(int address, ModbusObject object, DataType type, int n) {
    checkNonNegative(n, "element count");
    auto const words = readBuffer(address, object, dataTypeWordLength(type, n));
    return TagValue(readFromBuffer(words, 0, type, n));
}

// Does not test the connection itself, so callers must have called checkConnected. The text in
// what becomes the message of a failed write.
void ModbusClient::writeRegisters(int address, std::vector<std::uint16_t> const& words, std::string const& what) {
    int const count = static_cast<int>(words.size());
    checkRange(address, count);
    guarded([&] {
        ModbusStatusChecker::check(functions->modbus_write_registers(context, address, count, words.data()), what);
    });
}

void ModbusClient::writeNumber(int address, DataType type, int index, double value) {
    checkConnected();
    checkNonNegative(index, "element index");
    if (is8BitType(type)) {
        // Two elements share a register: keep the neighbour's byte as the
        // device has it now.
        // A byte that cannot hold the value is refused before the read.
        std::uint8_t const byte = byteElement(value, type);
        // Counts bytes from the tag's first register, with odd types starting one byte later. At
        // address 100, index 3 of an even type is position 3, the second byte of register 101;
        // index 1 of an odd type is position 2, the first byte of register 101.
        int const position = index + (isOddByteType(type) ? 1 : 0);
        int const registerAddress = address + position / 2;
        auto const current = readBuffer(registerAddress, ModbusObject::HoldingRegisters, 1);
        // An even position names the first byte of the pair; the layout decides which half of the
        // word that is.
        std::uint16_t const word = registerLayout.replaceByte(current[0], position % 2 == 0, byte);
        writeRegisters(registerAddress, {word}, "Couldn't write number");
        return;
    }
    auto const words = registerLayout.encode(value, type);
    // The encoded size is the stride between elements: for a type that takes two registers, index
    // 3 at address 100 starts at register 106.
    writeRegisters(address + index * static_cast<int>(words.size()), words, "Couldn't write number");
}

// Registers are handed on to readNumberAsBoolean. For coils and discrete inputs bitAddress has no
// effect, since each address is already one bit.
TagValue ModbusClient::readBoolean(int address, ModbusObject object, int n, int bitAddress) {
    checkConnected();
    checkNonNegative(n, "element count");
    if (object == ModbusObject::InputRegisters || object == ModbusObject::HoldingRegisters ||
        object == ModbusObject::HoldingRegistersOffset) {
        return readNumberAsBoolean(address, object, n, bitAddress);
    }
    if (object != ModbusObject::Coils && object != ModbusObject::DiscreteInputs) {
        throw std::invalid_argument("Illegal modbus object type for boolean read");
    }
    checkRange(address, n);
    // libmodbus stores one bit per byte, and a packed vector<bool> has no array to hand it, so the
    // bits are read here and converted afterwards.
    std::vector<std::uint8_t> bits(static_cast<std::size_t>(n), 0);
    guarded([&] {
        int const status = object == ModbusObject::Coils
                               ? functions->modbus_read_bits(context, address, n, bits.data())
                               : functions->modbus_read_input_bits(context, address, n, bits.data());
        ModbusStatusChecker::check(status, "Couldn't read boolean");
    });
    std::vector<bool> values(bits.size());
    for (std::size_t i = 0; i < bits.size(); ++i) {
        values[i] = bits[i] != 0;
    }
    return TagValue(std::move(values));
}

// Repeats the checks of readBoolean because it can also be called directly.
TagValue ModbusClient::readNumberAsBoolean(int address, ModbusObject object, int n, int bitAddress) {
    checkConnected();
    checkNonNegative(n, "element count");
    checkBitAddress(bitAddress);
    if (object != ModbusObject::InputRegisters && object != ModbusObject::HoldingRegisters &&
        object != ModbusObject::HoldingRegistersOffset) {
        throw std::invalid_argument("Illegal modbus object type for boolean read");
    }
    // Rounds up to whole registers, counted from the tag's address and not from the first wanted
    // bit. Ten bits from bit 12 give (10 + 12 + 15) / 16 = 2 registers; one bit at 40 gives 3, of
    // which only the last is used.
    int const count = (n + bitAddress + 15) / 16;
    checkRange(address, count);
    std::vector<std::uint16_t> words(static_cast<std::size_t>(count), 0);
    guarded([&] {
        int const status = object == ModbusObject::InputRegisters
                               ? functions->modbus_read_input_registers(context, address, count, words.data())
                               : functions->modbus_read_registers(context, address, count, words.data());
        ModbusStatusChecker::check(status, "Couldn't read boolean");
    });
    std::vector<bool> values(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        // The layout maps the running bit number to a register index and a shift, so bits follow
        // the connection's byte order.
        auto const [word, bit] = registerLayout.bitPosition(bitAddress + i);
        values[static_cast<std::size_t>(i)] = ((words[static_cast<std::size_t>(word)] >> bit) & 1) != 0;
    }
    return TagValue(std::move(values));
}

// Coils are written directly and bitAddress is ignored for them; holding registers need a read and
// a write. Discrete inputs and input registers cannot be written and end in the exception.
void ModbusClient::writeBoolean(int address, ModbusObject object, int index, bool value, int bitAddress) {
    checkConnected();
    checkNonNegative(index, "element index");
    if (object == ModbusObject::Coils) {
        checkRange(address + index, 1);
        guarded([&] {
            ModbusStatusChecker::check(functions->modbus_write_bit(context, address + index, value ? 1 : 0),
                                       "Couldn't write boolean");
        });
        return;
    }
    if (object == ModbusObject::HoldingRegisters || object == ModbusObject::HoldingRegistersOffset) {
        writeNumberAsBoolean(address, index, value, bitAddress);
        return;
    }
    throw std::invalid_argument("Illegal modbus object type for boolean write");
}

void ModbusClient::writeNumberAsBoolean(int address, int index, bool value, int bitAddress) {
    checkConnected();
    checkNonNegative(index, "element index");
    checkBitAddress(bitAddress);
    // Index and bit address add up to one running bit number: index 5 with bit address 14 is bit
    // 19, which the layout then places in a register.
    auto const [word, bit] = registerLayout.bitPosition(index + bitAddress);
    int const registerAddress = address + word;
    checkRange(registerAddress, 1);
    std::uint16_t current = 0;
    // A failed read throws here, before anything is written, so the other 15 bits are never
    // overwritten with the zero that current starts with.
    guarded([&] {
        ModbusStatusChecker::check(functions->modbus_read_registers(context, registerAddress, 1, &current),
                                   "Couldn't write boolean");
    });
    auto const mask = static_cast<std::uint16_t>(1u << bit);
    // Bit operations on 16-bit values are done as int, hence the casts back. With current 0x00F0,
    // setting bit 3 gives 0x00F8 and clearing bit 4 gives 0x00E0.
    std::uint16_t const changed =
        value ? static_cast<std::uint16_t>(current | mask) : static_cast<std::uint16_t>(current & ~mask);
    writeRegisters(registerAddress, {changed}, "Couldn't write boolean");
}

// An odd number of Windows-1252 characters still takes a whole last register: 5 characters need (5
// + 1) / 2 = 3, while 5 UTF-16 units need 5.
int ModbusClient::stringRegisters(Encoding encoding, int length) {
    if (encoding != Encoding::Windows1252 && encoding != Encoding::Utf16) {
        throw std::invalid_argument("Illegal argument");
    }
    return encoding == Encoding::Utf16 ? length : (length + 1) / 2;
}

TagValue ModbusClient::readString(int address, ModbusObject object, Encoding encoding, int length) {
    checkConnected();
    checkNonNegative(length, "text length");
    if (object != ModbusObject::InputRegisters && object != ModbusObject::HoldingRegisters &&
        object != ModbusObject::HoldingRegistersOffset) {
        throw std::invalid_argument("Illegal modbus object type for string read");
    }
    // Refuses an unknown encoding before any request goes out.
    int const count = stringRegisters(encoding, length);
    checkRange(address, count);
    std::vector<std::uint16_t> words(static_cast<std::size_t>(count), 0);
    guarded([&] {
        int const status = object == ModbusObject::InputRegisters
                               ? functions->modbus_read_input_registers(context, address, count, words.data())
                               : functions->modbus_read_registers(context, address, count, words.data());
        ModbusStatusChecker::check(status, "Couldn't read string");
    });
    return TagValue(StringEncoder::toUtf8String(words, encoding));
}

void ModbusClient::writeString(int address, Encoding encoding, int length, std::string const& text) {
    checkConnected();
    checkNonNegative(length, "text length");
    int const count = stringRegisters(encoding, length);
    auto words = StringEncoder::fromUtf8String(text, encoding);
    // A UTF-16 text of 5 units encodes to 6 words with its zero; in a tag of length 5 the zero is
    // dropped. A shorter text is not padded, so registers behind its zero keep their old contents.
    if (static_cast<int>(words.size()) > count) {
        words.resize(static_cast<std::size_t>(count));
    }
    if (words.empty()) {
        return;  // a tag without room for a character
    }
    writeRegisters(address, words, "Couldn't write number");
}

}  // namespace OstrelIot::DriverModbus
