#pragma once

#include "ostrel/host/IServiceLoader.hpp"

#include <functional>
#include <map>
#include <string>

namespace OstrelIot::SystemService {

// Every service is linked into the program; the table maps each service's
// key in the global configuration to its factory.
class StaticServiceLoader : public IServiceLoader {
public:
    using Factory = std::function<std::shared_ptr<IService>()>;

    StaticServiceLoader();

    // The enabled services, created in load order.
    std::vector<std::shared_ptr<IService>> load(ConfigurationMap const& globalConfiguration) override;

    // The keys of the enabled services in load order; equal orders keep the
    // table's (byte) order of the keys.
    std::vector<std::string> sortFactoryMapByLoadOrder(ConfigurationMap const& globalConfiguration) const;
    void loadEnabledServices(std::vector<std::shared_ptr<IService>>& services,
                             std::vector<std::string> const& keys) const;
    void logLoadedServices(std::vector<std::shared_ptr<IService>> const& services) const;

private:
    std::map<std::string, Factory> factories;
};

}  // namespace OstrelIot::SystemService
