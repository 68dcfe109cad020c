/*
 * Turns a project's JSON files into definitions for its services, and keeps a driver's connections
 * in that driver's project file. The configure methods for definitions describe their files,
 * converters and setter in a ConfigureOptions; configureTessalAndRuntimeData then reads the
 * designer file and, where one is named, the runtime file through readJsonConfig, picks one and
 * calls the setter. Connections take a path of their own, with one reader and a shared text
 * builder for writing and checking. Read errors with nothing to fall back on are logged and the
 * setter is not called, while the write path raises its errors to the caller.
 */
#include "ostrel/host/ServiceConfigurator.hpp"

#include "ostrel/core/DefinitionBounds.hpp"

#include "ProjectConnections.hpp"

#include "ostrel/core/ConfigurationHelper.hpp"
#include "ostrel/core/JsonFileWithin.hpp"
#include "ostrel/core/LogText.hpp"
#include "ostrel/core/Util.hpp"
#include "ostrel/core/LoggerDefinitionConverter.hpp"
#include "ostrel/core/TagDefinitionConverter.hpp"
#include "ostrel/core/TessalLanguageInformationConverter.hpp"
#include "ostrel/core/TessalWebAlertDefinitionConverter.hpp"
#include "ostrel/core/TessalWebDataManagementDefinitionConverter.hpp"
#include "ostrel/core/TessalWebDataViewDefinitionConverter.hpp"
#include "ostrel/core/TessalWebLoggerDefinitionConverter.hpp"
#include "ostrel/core/TessalWebTagDefinitionConverter.hpp"
#include "ostrel/core/TessalWebTaskDefinitionConverter.hpp"
#include "ostrel/core/TessalWebUserAccountPolicyDefinitionConverter.hpp"
#include "ostrel/core/TessalWebUserDefinitionConverter.hpp"
#include "ostrel/core/TessalWebUserGroupDefinitionConverter.hpp"
#include "ostrel/core/TessalWebUserPasswordPolicyDefinitionConverter.hpp"

#include <fmt/chrono.h>
#include <spdlog/spdlog.h>

#include <ctime>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

namespace OstrelIot::SystemService {

namespace {

constexpr char const* PROJECT_CONFIGURATION_FILE = "configuration.json";
constexpr char const* SERVICE_PARAMETER = "serviceParameter";

// A preprocessor that takes one member of the file's top-level object.
template <class T>
typename ConfigureOptions<T>::JsonPreprocessor member(char const* name) {
    // The file is taken by value, so the member can be moved out instead of copied. A missing
    // member makes at throw, which the caller treats as an unreadable file.
    return [name](nlohmann::json file) { return std::move(file.at(name)); };
}

constexpr std::size_t MAX_LEFT_OUT_LINES = 10;

// How an error line names an element of a project file: by its own id or
// name where it has one, else by its place in the file.
std::string elementName(nlohmann::json const& element, std::size_t index) {
    if (element.is_object()) {
        // The first key in this order that holds a string wins; a numeric id is passed over.
        // {"id": 7, "name": "Pump"} is named by its quoted Pump, and an element at index 2 without
        // such a string becomes "number 3".
        for (auto const* key : {"guid", "ID", "id", "name", "Name"}) {
            if (auto const found = element.find(key); found != element.end() && found->is_string()) {
                return quotedForLog(found->get_ref<std::string const&>());
            }
        }
    }
    return fmt::format("number {}", index + 1);
}

// Renames a file that cannot be read to "<name>.broken-<UTC time>" beside
// it, with a number added when that name is taken: an earlier kept file is
// never replaced. Raises when the file cannot be renamed, so that nothing
// is written over it.
std::filesystem::path keepAside(std::filesystem::path const& file) {
    auto const stamp = fmt::format("{:%Y%m%dT%H%M%SZ}", fmt::gmtime(std::time(nullptr)));
    auto const base = file.filename().string() + ".broken-" + stamp;
    // Bounded: a folder with this many kept files in one second is not a
    // folder worth filling further.
    for (int attempt = 1; attempt <= 100; ++attempt) {
        // The first try uses the bare stamp, later ones add a number from 2 on: with base and
        // base-2 taken, the file becomes base-3.
        auto const kept = file.parent_path() / (attempt == 1 ? base : base + "-" + std::to_string(attempt));
        if (!std::filesystem::exists(kept)) {
            std::filesystem::rename(file, kept);
            return kept;
        }
    }
    throw std::runtime_error(fmt::format("no free name to keep {} aside", Util::pathToUtf8String(file)));
}

}  // namespace

ServiceConfigurator::ServiceConfigurator(std::unique_ptr<IFileHandling> fileHandling,
                                         std::unique_ptr<IProjectHelper> projectHelper)
    : fileHandling(std::move(fileHandling)), projectHelper(std::move(projectHelper)) {}

std::filesystem::path ServiceConfigurator::projectServiceFile(std::string const& serviceName) const {
    return projectHelper->getCurrentProjectDirectory() / serviceName / PROJECT_CONFIGURATION_FILE;
}

// Reads one file into a list of T. With a preprocessor the whole file is parsed and the elements
// come from what it returns; without one they are converted as they are read. leftOutKind sets the
// strictness: without a kind the first broken element raises and the whole file fails, with a kind
// broken elements are logged and skipped as long as one good element remains.
template <class T>
std::vector<T> ServiceConfigurator::readJsonConfig(typename ConfigureOptions<T>::JsonConverter const& converter,
                                                   typename ConfigureOptions<T>::JsonPreprocessor const& preprocessor,
                                                   std::filesystem::path const& path,
                                                   std::string const& leftOutKind) const {
    // A missing file is no error: the caller gets an empty list, the same as from a file without
    // elements.
    if (path.empty() || !fileHandling->exists(path)) {
        return {};
    }
    std::vector<T> result;
    std::size_t leftOut = 0;
    std::exception_ptr firstFault;
    std::size_t at = 0;
    auto const take = [&](nlohmann::json const& element) {
        // Counts broken elements too, so the number in an error line is the place in the file.
        auto const i = at++;
        if (leftOutKind.empty()) {
            result.push_back(converter(element));
            return;
        }
        try {
            result.push_back(converter(element));
        } catch (std::exception const& error) {
            if (!firstFault) firstFault = std::current_exception();
            // A project of thousands of broken elements gets a few lines
            // and a count, not a line each.
            if (++leftOut <= MAX_LEFT_OUT_LINES) {
                spdlog::error("system: {} {} in {} is left out: {}", leftOutKind, elementName(element, i),
                              Util::pathToUtf8String(path.filename()), cutForLog(error.what()));
            }
        }
    };
    if (preprocessor) {
        auto elements = preprocessor(readJsonWithin(*fileHandling, path, ProjectFileBounds::MAX_DEFINITION_FILE_BYTES));
        // A project may hold thousands of tags: sized once, never regrown.
        result.reserve(elements.size());
        for (auto& element : elements) {
            take(element);
            // The tree of a converted element goes at once: the start's peak
            // holds the file's tree or the converted list, not both whole.
            element = nullptr;
        }
    } else {
        // The list's tree never stands whole: only the converted list and
        // the element at hand.
        auto const notAList = readJsonElementsWithin(*fileHandling, path, ProjectFileBounds::MAX_DEFINITION_FILE_BYTES,
                                                     [&take](nlohmann::json&& element) { take(element); });
        // A top level that is not a list comes back as a value and is walked here: an object gives
        // its member values, null gives nothing.
        if (!notAList.is_discarded()) {
            for (auto const& element : notAList) take(element);
        }
    }
    // With 12 broken elements, ten lines were logged above and this one reports 2 more.
    if (leftOut > MAX_LEFT_OUT_LINES) {
        spdlog::error("system: {} more {} elements in {} are left out", leftOut - MAX_LEFT_OUT_LINES, leftOutKind,
                      Util::pathToUtf8String(path.filename()));
    }
    // Faults without a single good element make the file unusable, so the first fault is raised;
    // an empty list without a fault is a valid result. The choice between designer and runtime
    // file rests on that difference.
    if (result.empty() && firstFault) std::rethrow_exception(firstFault);
    return result;
}

// Chooses between the two files and applies the result. A runtime file with at least one
// definition wins, even over a readable designer file. Otherwise the designer file is used, and if
// that cannot be read, the service is not touched. So an empty runtime list beside three designer
// tags applies the three, while a runtime list of two applies those two.
template <class T>
void ServiceConfigurator::configureTessalAndRuntimeData(std::string const& serviceName,
                                                        ConfigureOptions<T> const& options) {
    std::vector<T> definitions;
    try {
        auto const folder = projectHelper->getCurrentProjectDirectory();
        auto const designerPath = folder / options.designerFile;
        auto const runtimePath = options.runtimeFile.empty() ? std::filesystem::path() : folder / options.runtimeFile;

        // Keeps three outcomes apart: no value means the file could not be read, an empty list
        // means it is missing or holds nothing, and a filled list is usable.
        std::optional<std::vector<T>> designer;
        std::string designerError;
        try {
            designer = readJsonConfig<T>(options.designerConverter, options.designerPreprocessor, designerPath,
                                         options.name + " definition");
        } catch (std::exception const& error) {
            designerError = cutForLog(error.what());
        }
        std::vector<T> runtime;
        std::optional<std::string> runtimeError;
        // Without a runtime file both runtime and runtimeError stay empty, and the choice below
        // rests on the designer file alone.
        if (!options.runtimeFile.empty()) {
            try {
                runtime = readJsonConfig<T>(options.runtimeConverter, {}, runtimePath);
            } catch (std::exception const& error) {
                runtimeError = cutForLog(error.what());
            }
        }

        if (!runtime.empty()) {
            if (!designer) {
                spdlog::error("system: Couldn't read {} for {}, {} is used. Error: {}", options.designerFile,
                              serviceName, options.runtimeFile, designerError);
            }
            definitions = std::move(runtime);
        } else if (!designer) {
            // Nothing to fall back on: the service keeps what it has, and a
            // broken runtime file stays where it is.
            spdlog::error("system: Couldn't configure {} definitions for {}. Error: {}", options.name, serviceName,
                          runtimeError ? *runtimeError : designerError);
            return;
        } else {
            // The rename has to come before the setter runs below. If it fails, it raises into the
            // outer catch and the setter is not called.
            if (runtimeError) {
                // Without definitions the drivers would wait for the next
                // project switch, so the designer's file takes over. The
                // service writes its runtime file anew from what it is handed:
                // the broken one is kept beside it, for whoever repairs it.
                auto const kept = keepAside(runtimePath);
                spdlog::error(
                    "system: Couldn't read {} for {}, {} is used; the unreadable file is kept as {}. "
                    "Error: {}",
                    options.runtimeFile, serviceName, options.designerFile, Util::pathToUtf8String(kept.filename()),
                    *runtimeError);
            }
            definitions = std::move(*designer);
            // An empty list is only traced, and still goes to the setter, so the service is told
            // that the project has no definitions.
            if (definitions.empty()) {
                spdlog::trace(
                    "system: Couldn't configure {} definitions for {}. {} and {} in {} do not contain {} "
                    "definitions",
                    options.name, serviceName, options.designerFile, options.runtimeFile,
                    Util::pathToUtf8String(folder), options.name);
            }
        }
    } catch (std::exception const& error) {
        spdlog::error("system: Couldn't configure {} definitions for {}. Error: {}", options.name, serviceName,
                      cutForLog(error.what()));
        return;
    }

    // Kept apart from the reading: an error raised by the service is logged here and does not stop
    // the caller from configuring the next kind.
    try {
        options.apply(definitions);
    } catch (std::exception const& error) {
        spdlog::error("system: Couldn't configure {} definitions for {}. Error: {}", options.name, serviceName,
                      cutForLog(error.what()));
    }
}

// Tags.json wraps its list in an object, hence the preprocessor; TagsRuntime.json gets none and is
// read element by element. The setter captures service by reference, which is enough because the
// options are used only during this call.
void ServiceConfigurator::configureTagDefinitions(std::string const& serviceName, ITagDefinitionService& service) {
    configureTessalAndRuntimeData<TagDefinition>(
        serviceName, {.designerFile = "Tags.json",
                      .runtimeFile = "TagsRuntime.json",
                      .designerConverter = &TessalWebTagDefinitionConverter::fromJson,
                      .designerPreprocessor = member<TagDefinition>("Tags"),
                      .runtimeConverter = &TagDefinitionConverter::fromJson,
                      .name = "tag",
                      .apply = [&service](auto const& list) { service.setTagDefinitions(list); }});
}

// The two files have different element forms, so each needs its own converter; the designer's list
// sits under "dataLoggers".
void ServiceConfigurator::configureLoggerDefinitions(std::string const& serviceName, IDataLoggerService& service) {
    configureTessalAndRuntimeData<LoggerDefinition>(
        serviceName, {.designerFile = "DataLoggerConfig.json",
                      .runtimeFile = "DataLoggerConfigRuntime.json",
                      .designerConverter = &TessalWebLoggerDefinitionConverter::fromJson,
                      .designerPreprocessor = member<LoggerDefinition>("dataLoggers"),
                      .runtimeConverter = &LoggerDefinitionConverter::fromJson,
                      .name = "logger",
                      .apply = [&service](auto const& list) { service.setLoggerDefinitions(list); }});
}

// Reads the languages first because the converter needs them for each alert. If they cannot be
// read, the method ends before the setter and the service keeps its alerts.
void ServiceConfigurator::configureAlertDefinitions(std::string const& serviceName, IAlertService& service) {
    std::vector<LanguageInformation> languages;
    try {
        languages = readJsonConfig<LanguageInformation>(
            &TessalLanguageInformationConverter::fromJson, member<LanguageInformation>("Languages"),
            projectHelper->getCurrentProjectDirectory() / "LanguageConfig.json");
    } catch (std::exception const& error) {
        // Alert texts without their languages would be wrong, not just fewer.
        spdlog::error("system: Couldn't configure alerts definitions for {}. Error: {}", serviceName,
                      cutForLog(error.what()));
        return;
    }
    // Holds languages by reference, so it must not outlive this call. It serves both files, as
    // their alert elements have the same form; only the designer file wraps them in "messages".
    auto const convert = [&languages](nlohmann::json const& element) {
        return TessalWebAlertDefinitionConverter::fromJson(element, languages);
    };
    configureTessalAndRuntimeData<AlertDefinition>(
        serviceName, {.designerFile = "Messages.json",
                      .runtimeFile = "MessagesRuntime.json",
                      .designerConverter = convert,
                      .designerPreprocessor = member<AlertDefinition>("messages"),
                      .runtimeConverter = convert,
                      .name = "alerts",
                      .apply = [&service](auto const& list) { service.setAlertDefinitions(list); }});
}

// Two separate runs: an error with the data managements is logged and the data views are still
// configured. Neither names a runtime file, so an unreadable designer file leaves that part of the
// service as it was.
void ServiceConfigurator::configureDataManagement(std::string const& serviceName, IDataManagementService& service) {
    configureTessalAndRuntimeData<DataManagementDefinition>(
        serviceName, {.designerFile = "DataManagementConfig.json",
                      .designerConverter = &TessalWebDataManagementDefinitionConverter::fromJson,
                      .designerPreprocessor = member<DataManagementDefinition>("dataManagements"),
                      .name = "datamanagement",
                      .apply = [&service](auto const& list) { service.setDataManagementDefinitions(list); }});
    configureTessalAndRuntimeData<DataViewDefinition>(
        serviceName, {.designerFile = "DataViewConfig.json",
                      .designerConverter = &TessalWebDataViewDefinitionConverter::fromJson,
                      .designerPreprocessor = member<DataViewDefinition>("dataViews"),
                      .name = "dataview",
                      .apply = [&service](auto const& list) { service.setDataViewDefinitions(list); }});
}

// One of four methods that read UserManagementConfig.json, each for its own member. The file is
// parsed anew each time, and a missing member, "Users" here, fails this part alone.
void ServiceConfigurator::configureUserManagement(std::string const& serviceName, IUserManagementService& service) {
    configureTessalAndRuntimeData<UserDefinition>(
        serviceName, {.designerFile = "UserManagementConfig.json",
                      .designerConverter = &TessalWebUserDefinitionConverter::fromJson,
                      .designerPreprocessor = member<UserDefinition>("Users"),
                      .name = "user",
                      .apply = [&service](auto const& list) { service.setUserDefinitions(list); }});
}

// A missing "Groups" raises in the preprocessor, so the error is logged and setUserGroups is not
// called. An empty "Groups" list, in contrast, is applied.
void ServiceConfigurator::configureUserManagementGroups(std::string const& serviceName,
                                                        IUserManagementService& service) {
    configureTessalAndRuntimeData<UserGroup>(serviceName,
                                             {.designerFile = "UserManagementConfig.json",
                                              .designerConverter = &TessalWebUserGroupDefinitionConverter::fromJson,
                                              .designerPreprocessor = member<UserGroup>("Groups"),
                                              .name = "group",
                                              .apply = [&service](auto const& list) { service.setUserGroups(list); }});
}

// A policy that cannot be converted is left out with a log line as long as another one is good; if
// none is, setUserAccountPolicies is not called.
void ServiceConfigurator::configureUserManagementAccountPolicies(std::string const& serviceName,
                                                                 IUserManagementService& service) {
    configureTessalAndRuntimeData<UserAccountPolicy>(
        serviceName, {.designerFile = "UserManagementConfig.json",
                      .designerConverter = &TessalWebUserAccountPolicyDefinitionConverter::fromJson,
                      .designerPreprocessor = member<UserAccountPolicy>("AccountPolicies"),
                      .name = "accountPolicy",
                      .apply = [&service](auto const& list) { service.setUserAccountPolicies(list); }});
}

// The name given here appears only in log lines; the member "PasswordPolicies" decides what is
// read.
void ServiceConfigurator::configureUserManagementPasswordPolicies(std::string const& serviceName,
                                                                  IUserManagementService& service) {
    configureTessalAndRuntimeData<UserPasswordPolicy>(
        serviceName, {.designerFile = "UserManagementConfig.json",
                      .designerConverter = &TessalWebUserPasswordPolicyDefinitionConverter::fromJson,
                      .designerPreprocessor = member<UserPasswordPolicy>("PasswordPolicies"),
                      .name = "passwordPolicy",
                      .apply = [&service](auto const& list) { service.setUserPasswordPolicies(list); }});
}

// The tasks come from the service's own folder, so the designer file is a path below the project,
// such as scripter/configuration.json for a service named scripter. The list has one element: if
// that cannot be converted, the read fails and the service keeps its tasks.
void ServiceConfigurator::configureScripterTaskDefinitions(std::string const& serviceName, IScripterService& service) {
    configureTessalAndRuntimeData<TaskDefinition>(
        serviceName,
        {.designerFile = Util::pathToUtf8String(std::filesystem::path(serviceName) / PROJECT_CONFIGURATION_FILE),
         .designerConverter = &TessalWebTaskDefinitionConverter::fromJson,
         // The whole file is one task definition.
         .designerPreprocessor = [](nlohmann::json const& file) { return nlohmann::json::array({file}); },
         .name = "scripter-tasks",
         .apply = [&service](auto const& list) { service.setTaskDefinitions(list); }});
}

// Hands a driver the connections stored in its project file. A missing file, or one without the
// member, returns without touching the service, while a null or empty list is applied as no
// connections. An entry without "name" or "parameters" raises and gives up the whole read; an
// entry over a limit is only skipped and counted.
void ServiceConfigurator::configureConnections(std::string const& serviceName, IConnectionConfigurable& service) {
    Connections connections;
    try {
        auto const path = projectServiceFile(serviceName);
        if (!fileHandling->exists(path)) {
            return;
        }
        auto const file = readJsonWithin(*fileHandling, path, ProjectFileBounds::MAX_DEFINITION_FILE_BYTES);
        // Tested step by step, as at would throw on a missing member and turn a file that merely
        // has no connections into an error.
        if (!file.is_object() || !file.contains(SERVICE_PARAMETER) || !file.at(SERVICE_PARAMETER).is_object() ||
            !file.at(SERVICE_PARAMETER).contains(CONNECTIONS_MEMBER)) {
            return;
        }
        auto const& elements = file.at(SERVICE_PARAMETER).at(CONNECTIONS_MEMBER);
        if (!elements.is_null() && !elements.is_array()) {
            throw std::runtime_error("\"connections\" is not a list");
        }
        if (elements.is_array()) {
            std::size_t leftOut = 0;
            std::uint64_t bytes = 0;
            for (auto const& element : elements) {
                auto const& parameters = element.at("parameters");
                if (connections.size() >= DefinitionBounds::MAX_DRIVER_CONNECTIONS ||
                    parameters.size() > DefinitionBounds::MAX_CONNECTION_PARAMETERS) {
                    ++leftOut;
                    continue;
                }
                auto const name = element.at("name").get<std::string>();
                auto converted = ConfigurationHelper::jsonToConfig(parameters);
                // Worked out before converted is moved from. It is added to bytes only when the
                // name is new, so a repeated name uses up none of the limit.
                auto const more = name.size() + DefinitionBounds::settingsBytes(converted);
                // Skips this entry but goes on: with a limit of 100 and 90 bytes used, an entry of
                // 20 is left out and a later one of 8 still fits.
                if (bytes + more > DefinitionBounds::MAX_DRIVER_SETTINGS_BYTES) {
                    ++leftOut;
                    continue;
                }
                // The first connection of a name wins.
                if (connections.try_emplace(name, std::move(converted)).second) bytes += more;
            }
            if (leftOut > 0) {
                spdlog::error(
                    "system: {} connection(s) of {} are left out: a driver has at most {} connections of at "
                    "most {} parameters each, and at most {} bytes of settings",
                    leftOut, serviceName, DefinitionBounds::MAX_DRIVER_CONNECTIONS,
                    DefinitionBounds::MAX_CONNECTION_PARAMETERS, DefinitionBounds::MAX_DRIVER_SETTINGS_BYTES);
            }
        }
    } catch (std::exception const& error) {
        // The driver keeps the connections it has rather than losing all of
        // them to one broken entry.
        spdlog::error("system: Couldn't configure connections for {}. Error: {}", serviceName, cutForLog(error.what()));
        return;
    }
    // Stands outside the try block, so an error raised by the driver reaches the caller.
    service.setConnections(std::move(connections));
}

// The text is complete before writeString is called, so an error in reading the old file or
// building the new text leaves the old file as it was.
void ServiceConfigurator::writeConnections(std::string const& serviceName, Connections const& connections) {
    fileHandling->writeString(connectionsFileText(serviceName, connections), projectServiceFile(serviceName));
}

// Builds the same text as writeConnections and drops it, so a caller learns of an error in the
// content before anything is changed. Whether the file can be written is not tested.
void ServiceConfigurator::checkConnections(std::string const& serviceName, Connections const& connections) const {
    connectionsFileText(serviceName, connections);
}

// Replaces just the connections in the existing file, so its other members are kept. An existing
// file that cannot be read raises instead of being replaced by a fresh one.
std::string ServiceConfigurator::connectionsFileText(std::string const& serviceName,
                                                     Connections const& connections) const {
    auto const path = projectServiceFile(serviceName);
    // A missing file starts as null, which the subscripts below turn into nested objects. Without
    // connections the result is {"serviceParameter": {"connections": null}}, which
    // configureConnections reads back as an empty set.
    nlohmann::json file = fileHandling->exists(path)
                              ? readJsonWithin(*fileHandling, path, ProjectFileBounds::MAX_DEFINITION_FILE_BYTES)
                              : nlohmann::json();

    // A top-level value or "serviceParameter" that is neither an object nor
    // null throws here, before anything is written.
    file[SERVICE_PARAMETER][CONNECTIONS_MEMBER] = connectionList(connections);
    // Uses the same limit as the reads, so that what is written can be read back at the next
    // start.
    return jsonTextWithin(file, path, ProjectFileBounds::MAX_DEFINITION_FILE_BYTES);
}

}  // namespace OstrelIot::SystemService
