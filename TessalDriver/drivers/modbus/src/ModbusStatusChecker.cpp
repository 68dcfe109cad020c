#include "ModbusStatusChecker.hpp"

#include "ModbusExceptions.hpp"

#include <fmt/format.h>
#include <modbus.h>

#include <cerrno>

namespace OstrelIot::DriverModbus {

void ModbusStatusChecker::check(int status, std::string const& context) {
    int const error = errno;
    if (status >= 0) {
        return;
    }
    std::string message = fmt::format("{}. {}", context, ::modbus_strerror(error));
    errno = error;
    checkLinuxAndModernWindows(message);
}

void ModbusStatusChecker::checkLinuxAndModernWindows(std::string const& message) {
    switch (errno) {
        case ENETDOWN:
        case ECONNABORTED:
        case ECONNRESET:
        case ETIMEDOUT:
        case EINPROGRESS:
        // A link that broke while nothing was read (only writes, for instance)
        // shows up on the next send; it is as gone as one that timed out.
        case EPIPE:
        case EBADF: throw LostConnectionException(message);
        case EMBBADDATA:
        case EMBBADCRC:
        case EMBBADSLAVE:
        case EMBBADEXC: throw FramingException(message);
        case EMBXILADD:
        case EMBXILVAL: throw AddressRefusedException(message);
        default: throw ReadWriteException(message);
    }
}

}  // namespace OstrelIot::DriverModbus
