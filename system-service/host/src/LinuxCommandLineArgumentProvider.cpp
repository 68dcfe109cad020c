/*
 * Copies the argument array into strings: a count of zero or less gives an empty list, and a null
 * entry becomes an empty string, so later positions do not shift.
 */
#include "ostrel/host/LinuxCommandLineArgumentProvider.hpp"

namespace OstrelIot::SystemService {

std::vector<std::string> LinuxCommandLineArgumentProvider::getArguments() const {
    std::vector<std::string> result;
    result.reserve(argumentCount > 0 ? static_cast<std::size_t>(argumentCount) : 0);
    for (int index = 0; index < argumentCount; ++index) {
        result.emplace_back(arguments[index] != nullptr ? arguments[index] : "");
    }
    return result;
}

}  // namespace OstrelIot::SystemService
