/*
 * Sets spdlog's global level from the "logLevel" entry; a missing entry and an unlisted or
 * differently cased name, such as "Info", both log an error and leave "info" in force.
 */
#include "ostrel/host/LogLevel.hpp"

#include <spdlog/spdlog.h>

#include <map>
#include <string>

namespace OstrelIot::SystemService {

void configureLogLevel(ConfigurationMap const& globalConfiguration) {
    static std::map<std::string, spdlog::level::level_enum> const logLevels{
        {"error", spdlog::level::err},
        {"warning", spdlog::level::warn},
        {"info", spdlog::level::info},
        {"verbose", spdlog::level::trace},
    };
    std::string name = "info";
    auto const entry = globalConfiguration.find("logLevel");
    if (entry != globalConfiguration.end() && logLevels.contains(entry->second.toString())) {
        name = entry->second.toString();
    } else {
        spdlog::error(
            "system: log level configuration is invalid. Valid options are: error, warning, info, "
            "verbose. Will use {}",
            name);
    }
    // name is a key of the map on both paths, so at cannot throw.
    spdlog::set_level(logLevels.at(name));
}

}  // namespace OstrelIot::SystemService
