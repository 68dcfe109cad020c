/*
 * Locates and reads the global configuration, a JSON file under the user data folder, and supplies
 * defaults for what it lacks. Both readers open the file anew on each call, so a later call sees
 * an edited file. They treat trouble differently: readGlobalConfiguration lets a read or parse
 * error reach its caller, while readAllowedHostNames logs a warning and returns a list.
 */
#include "ostrel/core/GlobalConfigurationFile.hpp"

#include "ostrel/core/ConfigurationHelper.hpp"
#include "ostrel/core/JsonFileWithin.hpp"

#include <spdlog/spdlog.h>

#include <exception>

namespace OstrelIot {

std::filesystem::path globalConfigurationFile(IDirectoryHelper const& folders) {
    return folders.getFolderLocation(OstrelIotDirectory::UserData) / "configuration" / "global-configuration.json";
}

// The password digest is that of the factory password "admin" (salted as the
// system-state web server does); the administrator changes it there.
ConfigurationMap const& defaultGlobalConfiguration() {
    // Built once, on the first call, and shared from then on; the reference stays valid until the
    // process ends its statics.
    static ConfigurationMap const defaults{
        {"logLevel", "info"},
        {"passwordHash", "WKqKHhFSE8T4H2BgDxPXygt2QBM/W7VCCN2AIKEzj/3="},
        {"service_tag-cache", "0x110001"},
        {"service_tag-definition-store", "0x110001"},
        {"service_system-webserver", "0x010002"},
        {"service_tessal-webserver", "0x010007"},
        {"service_project-streamer", "0x010002"},
        {"service_alert-notifier", "0x010003"},
        {"service_driver-cp8050", "0x010104"},
        {"service_driver-modbus", "0x010004"},
        {"service_driver-opcua", "0x010004"},
        {"service_driver-brimset-studio", "0x010104"},
        {"service_driver-brimset-web", "0x010104"},
        {"service_data-logger", "0x010005"},
        {"service_data-management", "0x010005"},
        {"service_user-management", "0x010005"},
        {"service_scripter", "0x010006"},
        {"service_tag-editor-webserver", "0x000006"},
        {"service_grpc-connector", "0x000005"},
    };
    return defaults;
}

ConfigurationMap readGlobalConfiguration(IDirectoryHelper const& folders, IFileHandling const& files) {
    auto const file = globalConfigurationFile(folders);
    // A missing file is a normal case: the caller gets a copy of the defaults, and no file is
    // created here.
    if (!files.exists(file)) return defaultGlobalConfiguration();
    auto configuration = ConfigurationHelper::jsonToConfig(
        readJsonWithin(files, file, ProjectFileBounds::MAX_CONFIGURATION_FILE_BYTES));
    // try_emplace adds only absent keys, so the file's values win: with "logLevel" set to "debug"
    // in the file, "debug" stays and "info" is not used. Deleting a key from the file therefore
    // brings its default back rather than leaving it unset.
    for (auto const& [key, value] : defaultGlobalConfiguration()) configuration.try_emplace(key, value);
    return configuration;
}

// An empty result has several causes: no file, no such key, a value that is no list, or a failed
// read. Only the last leaves a warning in the log.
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
            // The type test must come first, since get_ref raises on a value that is no string.
            // Unusable entries are passed over singly: ["plant", "", 7] yields just "plant".
            if (name.is_string() && !name.get_ref<std::string const&>().empty())
                names.push_back(name.get<std::string>());
        }
    } catch (std::exception const& error) {
        spdlog::warn("system: Couldn't read \"allowedHostNames\" of the global configuration: {}", error.what());
    }
    return names;
}

}  // namespace OstrelIot
