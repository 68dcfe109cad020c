#include "ostrel/host/ConfigurationLoader.hpp"

#include "ProjectConnections.hpp"

#include "ostrel/core/ConfigurationHelper.hpp"
#include "ostrel/core/FileJournal.hpp"
#include "ostrel/core/GlobalConfigurationFile.hpp"
#include "ostrel/core/JsonBody.hpp"
#include "ostrel/core/JsonFileWithin.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <exception>
#include <stdexcept>

namespace OstrelIot::SystemService {

namespace {

constexpr char const* CONFIGURATION_FOLDER = "configuration";
constexpr char const* PROJECT_CONFIGURATION_FILE = "configuration.json";
constexpr char const* SERVICE_PARAMETER = "serviceParameter";

// Adds the entries of `additions` whose keys `target` lacks.
void addMissing(ConfigurationMap& target, ConfigurationMap const& additions) {
    for (auto const& [key, value] : additions) {
        target.try_emplace(key, value);
    }
}

nlohmann::json readDeviceFile(IFileHandling const& files, std::filesystem::path const& path) {
    return readJsonWithin(files, path, ProjectFileBounds::MAX_CONFIGURATION_FILE_BYTES);
}

bool isScalar(nlohmann::json const& value) { return value.is_string() || value.is_number() || value.is_boolean(); }

}  // namespace

ConfigurationMap const ConfigurationLoader::DEFAULT_GLOBAL_CONFIG{defaultGlobalConfiguration()};

ConfigurationLoader::ConfigurationLoader(std::unique_ptr<IFileHandling> fileHandling,
                                         std::unique_ptr<IProjectHelper> projectHelper,
                                         std::unique_ptr<IDirectoryHelper> directoryHelper)
    : fileHandling(std::move(fileHandling)),
      projectHelper(std::move(projectHelper)),
      directoryHelper(std::move(directoryHelper)) {}

std::filesystem::path ConfigurationLoader::getGlobalConfigPath() const {
    return globalConfigurationFile(*directoryHelper);
}

std::filesystem::path ConfigurationLoader::getServiceConfigPath(std::string const& serviceName) const {
    return directoryHelper->getFolderLocation(OstrelIotDirectory::UserData) / CONFIGURATION_FOLDER /
           fmt::format("{}-configuration.json", serviceName);
}

std::filesystem::path ConfigurationLoader::getProjectConfigPath(std::string const& serviceName) const {
    return projectHelper->getCurrentProjectDirectory() / serviceName / PROJECT_CONFIGURATION_FILE;
}

void ConfigurationLoader::writeDefaultGlobalConfig() const {
    fileHandling->writeJson(ConfigurationHelper::configToJson(DEFAULT_GLOBAL_CONFIG), getGlobalConfigPath());
}

ConfigurationMap ConfigurationLoader::getGlobalConfiguration() {
    if (!fileHandling->exists(getGlobalConfigPath())) {
        writeDefaultGlobalConfig();
        return DEFAULT_GLOBAL_CONFIG;
    }
    // The one reader the project streamer's password check uses too.
    return readGlobalConfiguration(*directoryHelper, *fileHandling);
}

// The file may hold lists a configuration map cannot carry
// ("allowedHostNames"): they stay as they are.
void ConfigurationLoader::writeGlobalConfig(ConfigurationMap const& configuration) {
    auto const path = getGlobalConfigPath();
    auto file = ConfigurationHelper::configToJson(configuration);
    if (fileHandling->exists(path)) {
        auto const stored = readDeviceFile(*fileHandling, path);
        if (stored.is_object()) {
            for (auto const& [key, value] : stored.items()) {
                if (!isScalar(value)) file[key] = value;
            }
        }
    }
    fileHandling->writeJson(file, path);
}

ConfigurationMap ConfigurationLoader::getConfiguration(IService const& service) {
    auto const defaults = service.defaultConfig();
    auto const name = service.serviceName();

    ConfigurationMap result;
    auto const servicePath = getServiceConfigPath(name);
    if (fileHandling->exists(servicePath)) {
        result = ConfigurationHelper::jsonToConfig(readDeviceFile(*fileHandling, servicePath));
        addMissing(result, defaults);
    } else {
        writeServiceConfig(name, defaults);
        result = defaults;
    }

    // The project only brings keys the device does not set itself.
    auto const projectPath = getProjectConfigPath(name);
    if (fileHandling->exists(projectPath)) {
        auto const project = readJsonWithin(*fileHandling, projectPath, ProjectFileBounds::MAX_DEFINITION_FILE_BYTES);
        addMissing(result, ConfigurationHelper::jsonToConfig(project.at(SERVICE_PARAMETER)));
    }
    return result;
}

ConfigurationMap ConfigurationLoader::getServiceConfigWithoutDefaults(std::string const& serviceName) {
    return ConfigurationHelper::jsonToConfig(readDeviceFile(*fileHandling, getServiceConfigPath(serviceName)));
}

void ConfigurationLoader::writeServiceConfig(std::string const& serviceName, ConfigurationMap const& configuration) {
    fileHandling->writeJson(ConfigurationHelper::configToJson(configuration), getServiceConfigPath(serviceName));
}

void ConfigurationLoader::writeProjectConfiguration(
    std::string const& serviceName, ConfigurationMap const& configuration,
    std::optional<std::map<std::string, ConfigurationMap>> const& connections) {
    // The device's own file comes first at every start, and it holds every
    // key that has a default (it is written with the defaults): a
    // reconfiguration kept only in the project would be back to the default
    // at the next start. So its keys go there too. Both files are read
    // before either is written, so that a broken one changes neither.
    auto const servicePath = getServiceConfigPath(serviceName);
    auto device = fileHandling->exists(servicePath)
                      ? ConfigurationHelper::jsonToConfig(readDeviceFile(*fileHandling, servicePath))
                      : ConfigurationMap{};
    for (auto const& [key, value] : configuration) device[key] = value;

    auto const path = getProjectConfigPath(serviceName);
    // A file that cannot be read is not replaced: it may hold a driver's
    // connections or the script tasks, which a configuration map cannot carry.
    nlohmann::json file = nlohmann::json::object();
    if (fileHandling->exists(path)) {
        file = parseJsonBody(readStringWithin(*fileHandling, path, ProjectFileBounds::MAX_DEFINITION_FILE_BYTES));
    }
    if (!file.is_object()) {
        throw std::runtime_error("Not a valid json object");
    }
    auto& parameters = file[SERVICE_PARAMETER];
    if (parameters.is_null()) {
        parameters = nlohmann::json::object();
    } else if (!parameters.is_object()) {
        throw std::runtime_error("Not a valid json object");
    }
    for (auto member = parameters.begin(); member != parameters.end();) {
        member = isScalar(*member) ? parameters.erase(member) : std::next(member);
    }
    auto const replacement = ConfigurationHelper::configToJson(configuration);
    for (auto const& [key, value] : replacement.items()) {
        parameters[key] = value;
    }
    if (connections) parameters[CONNECTIONS_MEMBER] = connectionList(*connections);
    // Both measured before either is written: a reconfiguration that the
    // next start would refuse to read changes neither.
    auto const projectText = jsonTextWithin(file, path, ProjectFileBounds::MAX_DEFINITION_FILE_BYTES);
    auto const deviceText = jsonTextWithin(ConfigurationHelper::configToJson(device), servicePath,
                                           ProjectFileBounds::MAX_DEFINITION_FILE_BYTES);
    // One change of two files: a kill between them must not start the new
    // connections with the old parameters.
    writeFilesTogether({{path, projectText}, {servicePath, deviceText}});
}

}  // namespace OstrelIot::SystemService
