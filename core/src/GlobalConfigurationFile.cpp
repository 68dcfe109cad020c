#include "ostrel/core/GlobalConfigurationFile.hpp"

#include "ostrel/core/JsonFileWithin.hpp"

#include <spdlog/spdlog.h>

#include <exception>

namespace OstrelIot {

std::filesystem::path globalConfigurationFile(IDirectoryHelper const& folders) {
    return folders.getFolderLocation(OstrelIotDirectory::UserData) / "configuration" / "global-configuration.json";
}

std::vector<std::string> readAllowedHostNames(IDirectoryHelper const& folders, IFileHandling const& files) {
    std::vector<std::string> names;
    try {
        auto const file = globalConfigurationFile(folders);
        if (!files.exists(file)) return names;
        auto const configuration = readJsonWithin(files, file, ProjectFileBounds::MAX_CONFIGURATION_FILE_BYTES);
        if (!configuration.is_object()) return names;
        auto const list = configuration.find("allowedHostNames");
        if (list == configuration.end() || !list->is_array()) return names;
        for (auto const& name : *list) {
            if (name.is_string() && !name.get_ref<std::string const&>().empty())
                names.push_back(name.get<std::string>());
        }
    } catch (std::exception const& error) {
        spdlog::warn("system: Couldn't read \"allowedHostNames\" of the global configuration: {}", error.what());
    }
    return names;
}

}  // namespace OstrelIot
