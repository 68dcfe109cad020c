#pragma once

#include "ostrel/core/IDirectoryHelper.hpp"
#include "ostrel/core/IFileHandling.hpp"
#include "ostrel/core/IProjectHelper.hpp"
#include "ostrel/host/IConfigurationLoader.hpp"

#include <filesystem>
#include <memory>
#include <string>

namespace OstrelIot::SystemService {

// The global configuration, the device's file per service and the project's
// file per service. Nothing is cached: every call reads the files again, so
// a change by hand or by another holder takes effect at the next call.
class ConfigurationLoader : public IConfigurationLoader {
public:
    static ConfigurationMap const DEFAULT_GLOBAL_CONFIG;

    ConfigurationLoader(std::unique_ptr<IFileHandling> fileHandling, std::unique_ptr<IProjectHelper> projectHelper,
                        std::unique_ptr<IDirectoryHelper> directoryHelper);

    // Written with the defaults when absent; keys the file lacks are taken
    // from the defaults, without rewriting the file.
    ConfigurationMap getGlobalConfiguration() override;
    void writeGlobalConfig(ConfigurationMap const& configuration) override;
    ConfigurationMap getConfiguration(IService const& service) override;
    ConfigurationMap getServiceConfigWithoutDefaults(std::string const& serviceName) override;
    void writeServiceConfig(std::string const& serviceName, ConfigurationMap const& configuration) override;
    // Replaces the project's parameters of the service; the file's other
    // members, and the lists inside "serviceParameter" (a driver's
    // connections, unless new ones are given), stay as they are. Both files
    // are made before either is written; the project's is written first and
    // gets its old text back when the device's then cannot be written.
    void writeProjectConfiguration(std::string const& serviceName, ConfigurationMap const& configuration,
                                   std::optional<std::map<std::string, ConfigurationMap>> const& connections) override;

    std::filesystem::path getServiceConfigPath(std::string const& serviceName) const;
    std::filesystem::path getProjectConfigPath(std::string const& serviceName) const;
    void writeDefaultGlobalConfig() const;

private:
    std::filesystem::path getGlobalConfigPath() const;

    std::unique_ptr<IFileHandling> fileHandling;
    std::unique_ptr<IProjectHelper> projectHelper;
    std::unique_ptr<IDirectoryHelper> directoryHelper;
};

}  // namespace OstrelIot::SystemService
