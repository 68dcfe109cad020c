#include "LibmodbusFunctions.hpp"

#include <cerrno>

namespace OstrelIot::DriverModbus {

namespace {

void closeAndFree(modbus_t* context) {
    if (context != nullptr) {
        ::modbus_close(context);
        ::modbus_free(context);
    }
}

ModbusContext wrap(modbus_t* context) {
    try {
        return ModbusContext(context, &closeAndFree);
    } catch (...) {
        closeAndFree(context);
        throw;
    }
}

// A call on a missing context (the factory failed) fails like libmodbus
// fails a call on a closed one, instead of crashing inside the library.
int noContext() {
    errno = EINVAL;
    return -1;
}

}  // namespace

ModbusContext LibmodbusFunctions::modbus_new_tcp_pi(std::string const& host, std::string const& service) {
    return wrap(::modbus_new_tcp_pi(host.c_str(), service.c_str()));
}

ModbusContext LibmodbusFunctions::modbus_new_rtu(std::string const& device, int baud, char parity, int dataBits,
                                                 int stopBits) {
    return wrap(::modbus_new_rtu(device.c_str(), baud, parity, dataBits, stopBits));
}

int LibmodbusFunctions::modbus_connect(ModbusContext const& context) {
    return context ? ::modbus_connect(context.get()) : noContext();
}

int LibmodbusFunctions::modbus_set_slave(ModbusContext const& context, int unitId) {
    return context ? ::modbus_set_slave(context.get(), unitId) : noContext();
}

int LibmodbusFunctions::modbus_read_bits(ModbusContext const& context, int address, int count, std::uint8_t* bits) {
    return context ? ::modbus_read_bits(context.get(), address, count, bits) : noContext();
}

int LibmodbusFunctions::modbus_read_input_bits(ModbusContext const& context, int address, int count,
                                               std::uint8_t* bits) {
    return context ? ::modbus_read_input_bits(context.get(), address, count, bits) : noContext();
}

int LibmodbusFunctions::modbus_read_registers(ModbusContext const& context, int address, int count,
                                              std::uint16_t* words) {
    return context ? ::modbus_read_registers(context.get(), address, count, words) : noContext();
}

int LibmodbusFunctions::modbus_read_input_registers(ModbusContext const& context, int address, int count,
                                                    std::uint16_t* words) {
    return context ? ::modbus_read_input_registers(context.get(), address, count, words) : noContext();
}

int LibmodbusFunctions::modbus_write_bit(ModbusContext const& context, int address, int value) {
    return context ? ::modbus_write_bit(context.get(), address, value) : noContext();
}

int LibmodbusFunctions::modbus_write_registers(ModbusContext const& context, int address, int count,
                                               std::uint16_t const* words) {
    return context ? ::modbus_write_registers(context.get(), address, count, words) : noContext();
}

int LibmodbusFunctions::modbus_flush(ModbusContext const& context) {
    return context ? ::modbus_flush(context.get()) : noContext();
}

}  // namespace OstrelIot::DriverModbus
