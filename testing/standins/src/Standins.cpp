#include "ostrel/standins/Standins.hpp"

#include "ostrel/standins/AlertNotifierStandin.hpp"
#include "ostrel/standins/DataLoggerStandin.hpp"
#include "ostrel/standins/DataManagementStandin.hpp"
#include "ostrel/standins/DriverStandin.hpp"
#include "ostrel/standins/GrpcConnectorStandin.hpp"
#include "ostrel/standins/ProjectStreamerStandin.hpp"
#include "ostrel/standins/ScripterStandin.hpp"
#include "ostrel/standins/TagCacheStandin.hpp"
#include "ostrel/standins/TagDefinitionStoreStandin.hpp"
#include "ostrel/standins/TagEditorWebserverStandin.hpp"
#include "ostrel/standins/TessalWebserverStandin.hpp"
#include "ostrel/standins/UserManagementStandin.hpp"

#include <functional>
#include <map>
#include <stdexcept>

namespace OstrelIot::Standins {

std::shared_ptr<IService> createStandin(std::string const& serviceName) {
    static std::map<std::string, std::function<std::shared_ptr<IService>()>> const factories{
        {"tag-cache", &TagCacheStandin::create},
        {"tag-definition-store", &TagDefinitionStoreStandin::create},
        {"driver-modbus", &DriverStandin::createModbus},
        {"driver-opcua", &DriverStandin::createOpcua},
        {"driver-cp8050", &DriverStandin::createCp8050},
        {"driver-brimset-web", &DriverStandin::createBrimsetWeb},
        {"driver-brimset-studio", &DriverStandin::createBrimsetStudio},
        {"tessal-webserver", &TessalWebserverStandin::create},
        {"user-management", &UserManagementStandin::create},
        {"alert-notifier", &AlertNotifierStandin::create},
        {"data-logger", &DataLoggerStandin::create},
        {"scripter", &ScripterStandin::create},
        {"data-management", &DataManagementStandin::create},
        {"tag-editor-webserver", &TagEditorWebserverStandin::create},
        {"project-streamer", &ProjectStreamerStandin::create},
        {"grpc-connector", &GrpcConnectorStandin::create},
    };
    auto found = factories.find(serviceName);
    // For example, driver-opcua runs DriverStandin::createOpcua, while system-webserver has no
    // entry and gives nullptr.
    return found == factories.end() ? nullptr : found->second();
}

}  // namespace OstrelIot::Standins
