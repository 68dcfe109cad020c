#pragma once

#include "ostrel/core/ConfigurationHelper.hpp"
#include "ostrel/core/FileHandling.hpp"
#include "ostrel/host/IConfigurationLoader.hpp"

#include <filesystem>
#include <stdexcept>

namespace OstrelIot::SystemService::Testing {

// The global configuration as one JSON file, as the host keeps it; the
// other configurations are not used by the system-state web server.
class GlobalConfigurationFile : public IConfigurationLoader {
public:
    explicit GlobalConfigurationFile(std::filesystem::path file) : file(std::move(file)) {}

    ConfigurationMap getGlobalConfiguration() override {
        return ConfigurationHelper::jsonToConfig(FileHandling().readJson(file));
    }
    void writeGlobalConfig(ConfigurationMap const& configuration) override {
        if (failWrites) throw std::runtime_error("No space left on device");
        FileHandling().writeJson(ConfigurationHelper::configToJson(configuration), file);
    }
    ConfigurationMap getConfiguration(IService const&) override { return {}; }
    ConfigurationMap getServiceConfigWithoutDefaults(std::string const&) override { return {}; }
    void writeServiceConfig(std::string const&, ConfigurationMap const&) override {}
    void writeProjectConfiguration(std::string const&, ConfigurationMap const&,
                                   std::optional<std::map<std::string, ConfigurationMap>> const&) override {}

    // A disk that refuses the write; the file stays readable.
    bool failWrites = false;

private:
    std::filesystem::path file;
};

}  // namespace OstrelIot::SystemService::Testing
