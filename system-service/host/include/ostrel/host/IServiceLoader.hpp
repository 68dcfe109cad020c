#pragma once

#include "ostrel/core/IService.hpp"
#include "ostrel/core/TagValue.hpp"

#include <memory>
#include <vector>

namespace OstrelIot::SystemService {

// Creates the services that the global configuration enables, in load order.
class IServiceLoader {
public:
    virtual ~IServiceLoader() = default;
    virtual std::vector<std::shared_ptr<IService>> load(ConfigurationMap const& globalConfiguration) = 0;
};

}  // namespace OstrelIot::SystemService
