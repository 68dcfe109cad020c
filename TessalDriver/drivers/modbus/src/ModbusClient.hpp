#pragma once

#include "ostrel/driver/TagValue.hpp"
#include "DriverSideTypes.hpp"
#include "ILibmodbusFunctions.hpp"
#include "ModbusTypes.hpp"
#include "RegisterLayout.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace OstrelIot::DriverModbus {

// The master side of one configured device: one libmodbus context, the
// device's unit id and the connection's byte-order options. Turns the reads
// and writes of tags into requests and register contents into values.
//
// Failed requests raise LostConnectionException (and the client counts as
// disconnected from then on; it is replaced, never reconnected in place) or
// ReadWriteException. A tag configuration the codec cannot serve raises
// std::invalid_argument or std::out_of_range before any request.
//
// Used by the driver thread only; no lock. One context carries one request
// at a time.
class ModbusClient {
public:
    ModbusClient(std::shared_ptr<ILibmodbusFunctions> functions, int unitId, bool swapBytes, bool swapBytesInt8,
                 bool swapWords, bool wago);
    ModbusClient(ModbusClient&& other) noexcept;
    ModbusClient& operator=(ModbusClient&& other) noexcept;
    ModbusClient(ModbusClient const&) = delete;
    ModbusClient& operator=(ModbusClient const&) = delete;
    ~ModbusClient() = default;

    void connectTCP(std::string const& host, int port);
    void connectRTU(std::string const& device, int baudRate, char parity, int dataBits, int stopBits);
    // Raises "Not connected" unless the last connect succeeded and no request
    // has met a lost connection since.
    void checkConnected() const;
    bool connected() const { return isConnected; }
    // For a link nothing is read from: raises LostConnectionException when
    // the device closed it or the system gave it up, without a request
    // (ILibmodbusFunctions::link_check).
    void checkLink();
    bool wago() const { return wagoCoupler; }
    // The context, for a thread that must interrupt a request waiting on it
    // (ILibmodbusFunctions::interrupt); empty before the first connect.
    ModbusContext const& link() const { return context; }
    RegisterLayout const& layout() const { return registerLayout; }

    // count registers of an object (2 input registers, 3 and 4 holding
    // registers).
    std::vector<std::uint16_t> readBuffer(int address, ModbusObject object, int count);
    std::vector<double> readFromBuffer(std::vector<std::uint16_t> const& words, std::size_t offset, DataType type,
                                       int n) const;
    static int dataTypeWordLength(DataType type, int n) { return DriverModbus::dataTypeWordLength(type, n); }
    // The registers a text tag of `length` occupies: one a UTF-16 unit, two
    // Windows-1252 characters a register. Other encodings: invalid_argument.
    static int stringRegisters(Encoding encoding, int length);

    TagValue readNumber(int address, ModbusObject object, DataType type, int n);
    // Element `index` of a numeric tag whose first element is at `address`.
    void writeNumber(int address, DataType type, int index, double value);

    // Coils and discrete inputs bit by bit; registers (objects 2 to 4) from
    // bit `bitAddress` on, counting on into the following registers.
    TagValue readBoolean(int address, ModbusObject object, int n, int bitAddress);
    TagValue readNumberAsBoolean(int address, ModbusObject object, int n, int bitAddress);
    void writeBoolean(int address, ModbusObject object, int index, bool value, int bitAddress);
    // Reads the register, changes the one bit and writes it back; nothing
    // locks the register in between.
    void writeNumberAsBoolean(int address, int index, bool value, int bitAddress);

    // length: the tag's maximum text length in characters.
    TagValue readString(int address, ModbusObject object, Encoding encoding, int length);
    // Writes no more registers than the tag has, so a text that fills the tag
    // goes without its terminating zero.
    void writeString(int address, Encoding encoding, int length, std::string const& text);

private:
    void connect(ModbusContext newContext, std::string const& what);
    // Runs a request on a clean line; a lost connection clears `connected`
    // on its way out.
    template <typename Request>
    decltype(auto) guarded(Request&& request);
    void beforeRequest();
    void writeRegisters(int address, std::vector<std::uint16_t> const& words, std::string const& what);

    ModbusContext context;
    std::shared_ptr<ILibmodbusFunctions> functions;
    bool isConnected = false;
    int unitId;
    RegisterLayout registerLayout;
    bool wagoCoupler;
    bool serialLine = false;
};

}  // namespace OstrelIot::DriverModbus
