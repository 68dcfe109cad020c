#include "ostrel/host/ServiceConfiguration.hpp"

#include <limits>
#include <stdexcept>

namespace OstrelIot::SystemService {

int ServiceConfiguration::getServiceFlags(std::string const& name) const {
    auto const entry = configuration.find(serviceKey(name));
    if (entry == configuration.end()) {
        return -1;
    }
    // long is 64 bits wide here, so stol alone would let 0x80000000 through
    // and the narrowing would turn it into a negative word.
    long const value = std::stol(entry->second.get<std::string>(), nullptr, 16);
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
        throw std::out_of_range("stol");
    }
    return static_cast<int>(value);
}

}  // namespace OstrelIot::SystemService
