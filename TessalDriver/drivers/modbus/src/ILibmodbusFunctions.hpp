#pragma once

#include <modbus.h>

#include <cstdint>
#include <memory>
#include <string>

namespace OstrelIot::DriverModbus {

// A libmodbus context; releasing the last reference closes and frees it.
using ModbusContext = std::shared_ptr<modbus_t>;

// Every libmodbus call the driver makes, so that the codec can be tested
// against a fake and the real library is called in one place. A failed call
// returns -1 and leaves its reason in errno, as libmodbus does.
class ILibmodbusFunctions {
public:
    virtual ~ILibmodbusFunctions() = default;

    virtual ModbusContext modbus_new_tcp_pi(std::string const& host, std::string const& service) = 0;
    virtual ModbusContext modbus_new_rtu(std::string const& device, int baud, char parity, int dataBits,
                                         int stopBits) = 0;
    virtual int modbus_connect(ModbusContext const& context) = 0;
    virtual int modbus_set_slave(ModbusContext const& context, int unitId) = 0;
    virtual int modbus_read_bits(ModbusContext const& context, int address, int count, std::uint8_t* bits) = 0;
    virtual int modbus_read_input_bits(ModbusContext const& context, int address, int count, std::uint8_t* bits) = 0;
    virtual int modbus_read_registers(ModbusContext const& context, int address, int count, std::uint16_t* words) = 0;
    virtual int modbus_read_input_registers(ModbusContext const& context, int address, int count,
                                            std::uint16_t* words) = 0;
    virtual int modbus_write_bit(ModbusContext const& context, int address, int value) = 0;
    virtual int modbus_write_registers(ModbusContext const& context, int address, int count,
                                       std::uint16_t const* words) = 0;
    // Discards bytes that wait unread on the link: on a serial line shared by
    // several units, a late reply of one unit must not be taken as the reply
    // to the next request.
    virtual int modbus_flush(ModbusContext const& context) = 0;
    // Zero: no time-out between two bytes, so that the response time-out
    // bounds the whole reply.
    virtual int modbus_set_byte_timeout(ModbusContext const& context, std::uint32_t seconds,
                                        std::uint32_t microseconds) = 0;
    // Not a libmodbus call: shuts the context's TCP link down, so that a
    // request waiting on it from another thread returns at once (with a
    // lost link), and ends a TCP connect under way on these functions (its
    // name lookup, its wait for the device), with an empty context too;
    // every later connect fails at once. May be called from any thread
    // while the context lives. A serial line cannot be shut down: -1, and
    // its wait ends by the response time-out.
    virtual int interrupt(ModbusContext const& context) = 0;
    // Not a libmodbus call: asks, without sending or waiting, whether the
    // context's TCP link still stands. -1 with errno when the device closed
    // it (ECONNRESET) or the system gave it up (the error it holds, such as
    // ETIMEDOUT once its keep-alive probes went unanswered); 0 otherwise,
    // and always for a serial line, which has no link to lose. Bytes that
    // wait on the link are left for the next request's flush.
    virtual int link_check(ModbusContext const& context) = 0;
};

}  // namespace OstrelIot::DriverModbus
