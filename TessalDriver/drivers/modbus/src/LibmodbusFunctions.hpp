#pragma once

#include "ILibmodbusFunctions.hpp"

#include "ostrel/waits/WaitInterrupt.hpp"

namespace OstrelIot::DriverModbus {

// Forwards every call to libmodbus; a TCP context is connected here (the
// name looked up and the connect awaited within the interrupt).
class LibmodbusFunctions : public ILibmodbusFunctions {
public:
    ModbusContext modbus_new_tcp_pi(std::string const& host, std::string const& service) override;
    ModbusContext modbus_new_rtu(std::string const& device, int baud, char parity, int dataBits, int stopBits) override;
    int modbus_connect(ModbusContext const& context) override;
    int modbus_set_slave(ModbusContext const& context, int unitId) override;
    int modbus_read_bits(ModbusContext const& context, int address, int count, std::uint8_t* bits) override;
    int modbus_read_input_bits(ModbusContext const& context, int address, int count, std::uint8_t* bits) override;
    int modbus_read_registers(ModbusContext const& context, int address, int count, std::uint16_t* words) override;
    int modbus_read_input_registers(ModbusContext const& context, int address, int count,
                                    std::uint16_t* words) override;
    int modbus_write_bit(ModbusContext const& context, int address, int value) override;
    int modbus_write_registers(ModbusContext const& context, int address, int count,
                               std::uint16_t const* words) override;
    int modbus_flush(ModbusContext const& context) override;
    int modbus_set_byte_timeout(ModbusContext const& context, std::uint32_t seconds,
                                std::uint32_t microseconds) override;
    int interrupt(ModbusContext const& context) override;
    int link_check(ModbusContext const& context) override;

private:
    // Given by interrupt(): ends a connect under way, and every later one.
    WaitInterrupt stopping;
};

}  // namespace OstrelIot::DriverModbus
