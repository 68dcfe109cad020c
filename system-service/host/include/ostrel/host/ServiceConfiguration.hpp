#pragma once

#include "ostrel/core/TagValue.hpp"

#include <cstdint>
#include <string>

namespace OstrelIot::SystemService {

// The flags word of a service in the global configuration: "service_" and
// the service name, a hexadecimal text such as "0x010005".
class ServiceConfiguration {
public:
    // Either load bit makes the service load.
    static constexpr std::int32_t LOAD_BITS = 0x110000;
    static constexpr std::int32_t LOAD_ORDER_BITS = 0xFF;

    explicit ServiceConfiguration(ConfigurationMap configuration) : configuration(std::move(configuration)) {}

    static std::string serviceKey(std::string const& serviceName) { return "service_" + serviceName; }

    // The flags word, or -1 when the service has no entry. Throws
    // std::logic_error for an entry that is not a text, std::invalid_argument
    // for a text without hexadecimal digits and std::out_of_range for a value
    // that does not fit 32 bits; text after the digits is ignored.
    int getServiceFlags(std::string const& name) const;

    static bool isLoaded(int flags) { return flags >= 0 && (flags & LOAD_BITS) != 0; }
    static int loadOrder(int flags) { return flags & LOAD_ORDER_BITS; }

private:
    ConfigurationMap configuration;
};

}  // namespace OstrelIot::SystemService
