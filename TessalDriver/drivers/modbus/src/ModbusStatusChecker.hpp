#pragma once

#include <string>

namespace OstrelIot::DriverModbus {

// Turns the result of a libmodbus request into nothing (success) or one of
// the two request exceptions, by the errno the request left.
class ModbusStatusChecker {
public:
    // Reads errno at once, so call it right after the request. The message is
    // "<context>. <library text for errno>".
    static void check(int status, std::string const& context);
    // Raises LostConnectionException when errno says the link is gone,
    // FramingException for a reply that does not fit the request,
    // ReadWriteException otherwise (a Modbus exception reply included).
    static void checkLinuxAndModernWindows(std::string const& message);
};

}  // namespace OstrelIot::DriverModbus
