#pragma once

#include "ostrel/broker/IAlertService.hpp"
#include "ostrel/broker/IConnectionConfigurable.hpp"
#include "ostrel/broker/IDataLoggerService.hpp"
#include "ostrel/broker/IDataManagementService.hpp"
#include "ostrel/broker/IScripterService.hpp"
#include "ostrel/broker/ITagDefinitionService.hpp"
#include "ostrel/broker/IUserManagementService.hpp"
#include "ostrel/core/IFileHandling.hpp"
#include "ostrel/core/IProjectHelper.hpp"
#include "ostrel/host/ConfigureOptions.hpp"
#include "ostrel/host/IServiceConfigurator.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace OstrelIot::SystemService {

// Hands the started services the definitions and connections of the
// current project, and stores a driver's connections in the project.
//
// A file that cannot be read is logged and the service is left as it is:
// handing it an empty list instead would make the tag store and the data
// logger overwrite their runtime files, and with them the definitions
// changed at run time, because of a broken designer file.
class ServiceConfigurator : public IServiceConfigurator {
public:
    ServiceConfigurator(std::unique_ptr<IFileHandling> fileHandling, std::unique_ptr<IProjectHelper> projectHelper);
    ServiceConfigurator(ServiceConfigurator&&) = default;
    ServiceConfigurator& operator=(ServiceConfigurator&&) = default;

    void configureTagDefinitions(std::string const& serviceName, ITagDefinitionService& service);
    void configureConnections(std::string const& serviceName, IConnectionConfigurable& service);
    void configureLoggerDefinitions(std::string const& serviceName, IDataLoggerService& service);
    void configureAlertDefinitions(std::string const& serviceName, IAlertService& service);
    void configureDataManagement(std::string const& serviceName, IDataManagementService& service);
    void configureUserManagement(std::string const& serviceName, IUserManagementService& service);
    void configureUserManagementGroups(std::string const& serviceName, IUserManagementService& service);
    void configureUserManagementAccountPolicies(std::string const& serviceName, IUserManagementService& service);
    void configureUserManagementPasswordPolicies(std::string const& serviceName, IUserManagementService& service);
    void configureScripterTaskDefinitions(std::string const& serviceName, IScripterService& service);

    void writeConnections(std::string const& serviceName, Connections const& connections) override;
    void checkConnections(std::string const& serviceName, Connections const& connections) const override;

    // Picks the runtime file when it yields a definition, else the designer
    // file, and hands the list to the service.
    template <class T>
    void configureTessalAndRuntimeData(std::string const& serviceName, ConfigureOptions<T> const& options);

    // The converted elements of a file; empty when the file does not exist.
    // The file is read whole and `preprocessor` finds the elements in it;
    // without one (a runtime file) the file is the list, read one element
    // at a time. With a kind named (a designer's file), an element that does not
    // convert is left out with an error line naming it, so that one bad
    // logger or tag does not cost the others; when none converts the file
    // fails whole, as an unreadable one does.
    template <class T>
    std::vector<T> readJsonConfig(typename ConfigureOptions<T>::JsonConverter const& converter,
                                  typename ConfigureOptions<T>::JsonPreprocessor const& preprocessor,
                                  std::filesystem::path const& path, std::string const& leftOutKind = {}) const;

private:
    std::filesystem::path projectServiceFile(std::string const& serviceName) const;
    // The text of the service's project file with these connections, or
    // FileTooLarge.
    std::string connectionsFileText(std::string const& serviceName, Connections const& connections) const;

    std::unique_ptr<IFileHandling> fileHandling;
    std::unique_ptr<IProjectHelper> projectHelper;
};

}  // namespace OstrelIot::SystemService
