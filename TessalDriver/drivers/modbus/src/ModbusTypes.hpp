#pragma once

#include <cstdint>

namespace OstrelIot::DriverModbus {

// The Modbus table a tag lives in, as the tag parameter "Modbus Objekt"
// numbers it. Object 4 is the holding-register table seen through the
// 0x3000 address window of some couplers; the read planning adds that offset.
enum class ModbusObject : std::int32_t {
    Coils = 0,
    DiscreteInputs = 1,
    InputRegisters = 2,
    HoldingRegisters = 3,
    HoldingRegistersOffset = 4,
};

// The register layout of a numeric tag's elements, as the tag parameter
// "Datentype" numbers it. The "odd" 8-bit types start their byte sequence at
// the second byte of the first register.
enum class DataType : std::int32_t {
    Int8Odd = 0,
    UInt8Odd = 1,
    Int8Even = 2,
    UInt8Even = 3,
    Int16 = 4,
    UInt16 = 5,
    Int32 = 6,
    UInt32 = 7,
    Float32 = 8,
    Float64 = 9,
};

// The text layout of a string tag, as the tag parameter "Encoding" numbers
// it: two Windows-1252 characters per register, or one UTF-16 code unit.
enum class Encoding : std::int32_t {
    Windows1252 = 1,
    Utf16 = 2,
};

// The registers that n elements of a data type occupy. Any other type fails
// with "Illegal Data type!".
int dataTypeWordLength(DataType type, int n);

}  // namespace OstrelIot::DriverModbus
